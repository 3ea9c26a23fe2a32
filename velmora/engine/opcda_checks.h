// The client's property checks and its "EventLogMax" listener. The client
// adds them to its container when it is given its host and server id; the
// container owns them. They run on the host thread, before (checks) or
// after (the listener) a new value is stored.
#pragma once

#include <cmath>

#include "opcda_client.h"
#include "qelobjsys.h"
#include "qelzek.h"
#include "velmora_ids.h"

// "Host" cannot change while the client is connected.
class CCheckHost : public qelobjsys::IPropCheckFcn {
 public:
  explicit CCheckHost(COpcda* client) : client_(client) {}
  void check(RYInterface*, const char*, const RYValue&) override {
    if (client_->isConnected())
      throw qelzek::QLGeneralException(velmora_ids::kHostConnected, velmora_texts::kChangeHostProperty);
  }

 private:
  COpcda* client_;
};

// "LocaleID": the new value goes to the server as its locale (nothing while
// disconnected). A refusal of the server refuses the value.
class CCheckLocaleID : public qelobjsys::IPropCheckFcn {
 public:
  explicit CCheckLocaleID(COpcda* client) : client_(client) {}
  void check(RYInterface*, const char*, const RYValue& value) override {
    const double v = value.asDouble();
    if (!std::isfinite(v) || v < 0 || v > 4294967295.0 || v != std::floor(v))
      throw qelzek::QLGeneralException(velmora_ids::kSetServerLocaleIdInvalidArg,
                                       velmora_texts::kLocaleidMustWhole);
    client_->setServerLocaleId(static_cast<LCID>(v));
  }

 private:
  COpcda* client_;
};

// Applies a new "EventLogMax" to the client's event log.
class CListenEvLogMax : public qelobjsys::ZQIPropSetListener {
 public:
  explicit CListenEvLogMax(COpcda* client) : client_(client) {}
  void propertySet(const char*, const RYValue& value) override { client_->setEventLogMax(value.asDouble()); }

 private:
  COpcda* client_;
};

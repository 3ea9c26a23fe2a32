// The event records of the callbacks: what the callback sink (and the
// shutdown handler) hands the host's object system for a user callback, and
// what the client's event log shows.
//
// Each record owns its entries (strings, VARIANTs) and frees them once. A
// record is shared by the host's event queue and the event log through the
// object system's reference count (MCallbackEventInfo::retain/release), so
// it is deleted exactly once, by whichever lets it go last.
//
// toStruct builds a new 1-by-1 host structure; it runs on the host thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "converter.h"
#include "qelobjsys.h"

// One item value of a data change or an asynchronous read.
struct ValueEntry {
  ValueEntry() { VariantInit(&value); }
  ~ValueEntry() { VariantClear(&value); }
  ValueEntry(const ValueEntry&) = delete;
  ValueEntry& operator=(const ValueEntry&) = delete;
  ValueEntry(ValueEntry&& o) noexcept
      : eventTime(o.eventTime), transactionId(o.transactionId), groupName(std::move(o.groupName)),
        itemId(std::move(o.itemId)), qualityText(std::move(o.qualityText)), quality(o.quality),
        timeStamp(o.timeStamp), locale(o.locale) {
    value = o.value;
    VariantInit(&o.value);
  }
  double eventTime = 0;
  DWORD transactionId = 0;
  std::string groupName, itemId;
  VARIANT value;
  std::string qualityText;
  WORD quality = 0;
  double timeStamp = 0;  // local serial date
  LCID locale = 0;       // for currency values
};

struct ErrorEntry {
  DWORD transactionId = 0;
  std::string groupName, itemId, message;
  HRESULT error = S_OK;
  double eventTime = 0;
};

struct WriteEntry {
  DWORD transactionId = 0;
  std::string groupName, itemId;
  double eventTime = 0;
};

// "DataChange" (false, false) and "ReadAsync" (true, false).
class CDataChangeEventInfo : public CConverter, public qelobjsys::MCallbackEventInfo {
 public:
  explicit CDataChangeEventInfo(std::vector<ValueEntry> entries, bool read = false);
  vkArray toStruct() override;
  const std::vector<ValueEntry>& entries() const { return entries_; }

 private:
  std::vector<ValueEntry> entries_;
  bool read_;
};

class CReadAsyncEventInfo : public CDataChangeEventInfo {
 public:
  explicit CReadAsyncEventInfo(std::vector<ValueEntry> entries) : CDataChangeEventInfo(std::move(entries), true) {}
};

// "WriteAsync" (true, false).
class CWriteAsyncEvent : public CConverter, public qelobjsys::MCallbackEventInfo {
 public:
  explicit CWriteAsyncEvent(std::vector<WriteEntry> entries);
  vkArray toStruct() override;

 private:
  std::vector<WriteEntry> entries_;
};

// "CancelAsync" (true, false).
class CCancelAsyncEvent : public CConverter, public qelobjsys::MCallbackEventInfo {
 public:
  CCancelAsyncEvent(DWORD transactionId, std::string groupName, double eventTime);
  vkArray toStruct() override;

 private:
  DWORD transactionId_;
  std::string groupName_;
  double eventTime_;
};

// "Error" (true, false).
class CErrorEvent : public qelobjsys::MCallbackEventInfo, public CConverter {
 public:
  explicit CErrorEvent(std::vector<ErrorEntry> entries);
  vkArray toStruct() override;
  const std::vector<ErrorEntry>& entries() const { return entries_; }

 private:
  std::vector<ErrorEntry> entries_;
};

// "ShutDown" (true, false).
class CShutDownEvent : public CConverter, public qelobjsys::MCallbackEventInfo {
 public:
  CShutDownEvent(std::string reason, double eventTime);
  vkArray toStruct() override;

 private:
  std::string reason_;
  double eventTime_;
};

// Hands `info` to the object system as an event on the callback property
// `property` of `owner`, which owns it from then on. Queued (any thread),
// or with `atOnce` serviced at once: on the host thread, for an event whose
// first flag allows it, the callback has run when this returns (unless
// another event's callback is being prepared, see serviceEvent).
void queueEvent(qelobjsys::PropertyContainer* container, const char* property, RYInterface* owner,
                qelobjsys::MCallbackEventInfo* info, const char* className, bool flag1, bool flag2,
                bool atOnce = false);
// The event of queueEvent, made (the callback taken from the property) but
// not yet handed over: the caller services it once, or deletes it.
qelobjsys::MCallbackEvent* makeEvent(qelobjsys::PropertyContainer* container, const char* property,
                                     RYInterface* owner, qelobjsys::MCallbackEventInfo* info, const char* className,
                                     bool flag1, bool flag2);

// An event made off the host thread that the host thread may have to raise
// before it reaches the host's queue, or even after, ahead of the events
// queued behind it (a Stop that a start on the host thread must not pass).
// HostWork queues it unless the host thread has claimed it; the host thread
// claims it, once, and learns where it stands. The event is queued under
// the claim's lock, so a claim never misses a queuing under way. Any thread.
class EventClaim {
 public:
  enum class State { kOpen, kQueued, kClaimed };

  EventClaim() = default;
  ~EventClaim() {
    delete event_;
    if (record_) record_->release();
  }
  EventClaim(const EventClaim&) = delete;
  EventClaim& operator=(const EventClaim&) = delete;

  // Takes the made event (see makeEvent) and shares its record, before the
  // claim is handed on.
  void hold(qelobjsys::MCallbackEvent* made, qelobjsys::MCallbackEventInfo* record) {
    event_ = made;
    record_ = record;
    record_->retain();
  }
  // The event's record, for the claimer's own event.
  qelobjsys::MCallbackEventInfo* record() const { return record_; }
  // Queues the held event unless the claim was claimed (it is then freed).
  void queue();
  // Claims it: kOpen, the event never reaches the queue; kQueued, it is in
  // the queue, is being prepared or has run; kClaimed, claimed before.
  State claim();
  // The event's callback has begun (its record was told so, see
  // MCallbackEventInfo::callbackBegins). Host thread.
  void markDelivered() { delivered_ = true; }
  bool delivered() const { return delivered_; }

 private:
  std::mutex mu_;
  qelobjsys::MCallbackEvent* event_ = nullptr;  // guarded by mu_
  qelobjsys::MCallbackEventInfo* record_ = nullptr;
  State state_ = State::kOpen;                  // guarded by mu_
  bool delivered_ = false;                      // host thread
};

// Host events and warnings made while a lock is held, handed to the host in
// the order made once the lock is released: by run() or the destructor. The
// events are queued (serviceEvent(false)). Any thread.
class HostWork {
 public:
  HostWork() = default;
  ~HostWork() { run(); }
  HostWork(const HostWork&) = delete;
  HostWork& operator=(const HostWork&) = delete;

  // Takes a made event (see makeEvent).
  void event(qelobjsys::MCallbackEvent* made);
  // Queues a claim's event unless the host thread claimed it first.
  void event(std::shared_ptr<EventClaim> claim);
  void warning(std::string id, std::string text);
  void run();

 private:
  struct Item {
    qelobjsys::MCallbackEvent* event;  // or, when null, a claim's event or a warning
    std::shared_ptr<EventClaim> claim;
    std::string id, text;
  };
  std::vector<Item> work_;
};

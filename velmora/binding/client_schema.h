// COPCClientSchema: the host class "opcda" (the OPC DA client object): its
// constructor signatures, properties, methods, and the creation and
// destruction of its engine objects (COpcda). Host thread.
#pragma once

#include <map>

#include "opcda_client.h"
#include "qelobjsys.h"
#include "request.h"

class COPCClientSchema : public qelobjsys::SchemaDefinition, public CKvConversions {
 public:
  COPCClientSchema();
  ~COPCClientSchema() override;

  bool acceptsParent(RYClass* parent) override;
  bool acceptsChild(RYClass* child) override;
  void destroyObject(RYInterface* object) override;
  const char* getDescription() override { return "OPCDA class."; }
  RYInterface* createObject(RYInterface* parent, int nargs, const vkArray_tag* const* args) override;
  double getDefaultTimerPeriod() override { return 10.0; }

  void registerProperties();
  void registerMethods();

  // A new client below the product "opc". With three arguments (the
  // command name, host, server id) the client gets its host and server id.
  // Returns the client's host handle (a new array).
  vkArray createClient(int nargs, const vkArray_tag* const* args);
  // Destroys every live client (connected ones are disconnected first).
  void destroyAllClients();
  std::size_t liveClients() const { return live_.size(); }

  // The engine object behind a client handle (null for anything else).
  static COpcda* clientOf(RYInterface* object);

 private:
  std::map<COpcda*, RYInterface*> live_;
  bool tracking_ = true;
};

// Hands a method's result to the host as its one output when one is asked
// for; otherwise frees it and reports no output.
void setMethodOutput(vkArray result, int& nout, vkArray* outputs);

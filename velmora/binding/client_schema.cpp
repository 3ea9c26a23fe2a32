// The client class "opcda": schema, properties and methods.
#include "client_schema.h"

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "converter.h"
#include "libzek.h"
#include "qelzek.h"
#include "velmora_ids.h"

namespace {

using qelobjsys::PropDefinition;

// Compares case-insensitively; a null class never matches, so callers can pass getClass() results
// without checking them first.
bool sameClass(RYClass* c, const char* name) { return c && _stricmp(c->getFullName(), name) == 0; }

// The text of a char array of any length; false for anything else.
bool readText(const vkArray_tag* a, std::string& out) {
  if (!a || !vkIsChar(a)) return false;
  char* s = vkArrayToString(a);
  if (!s) return false;
  out = s;
  vkFree(s);
  return true;
}

// The text goes in as the argument to "%s", so a percent sign in it is printed as is and never
// read as a format directive. Does not return, so callers need no code after a refusal.
[[noreturn]] void refuse(const char* id, const char* text) { zekErrMsgIdAndTxt(id, "%s", text); }

COpcda* clientArg(void* in) {
  // Refuses rather than returning null, so every method body can use the client without checking
  // it.
  COpcda* c = COPCClientSchema::clientOf(static_cast<RYInterface*>(in));
  if (!c) refuse(velmora_ids::kFunctionInvalidClient, velmora_texts::kInvalidClientObject);
  return c;
}

void requireConnected(COpcda* c, const char* operation) {
  if (!c->isConnected()) {
    // For example, operation "getnamespace" gives the id "opc:getnamespace:disconnected".
    std::string id = std::string("opc:") + operation + ":disconnected";
    refuse(id.c_str(), "Object is disconnected.");
  }
}

RYMethodSignature* signature(std::initializer_list<const char*> args, std::initializer_list<const char*> returns = {}) {
  auto* s = new RYMethodSignature;
  for (const char* a : args) s->addArgument(a);
  for (const char* r : returns) s->addReturnType(r);
  return s;
}

// A method with one body; `Body` gets (client, nin, inputs) and returns the
// output array or null.
template <class Body>
class ClientMethod : public RYMethodInfo {
 public:
  // Each signature is handed to addMethodSignature; one method can accept several argument lists,
  // as rynamespace does.
  ClientMethod(const char* name, std::vector<RYMethodSignature*> signatures, Body body)
      : RYMethodInfo(false), body_(body) {
    setName(name, true);
    for (auto* s : signatures) addMethodSignature(s);
  }
  void invokeMethod(RYMethodSignature*, int& nout, vkArray* outputs, int nin, void** inputs) override {
    // The handle is inputs[0], so a call with no inputs is refused before that slot is read.
    if (nin < 1) refuse(velmora_ids::kFunctionInvalidClient, velmora_texts::kInvalidClientObject);
    COpcda* client = clientArg(inputs[0]);
    // The body's result goes through setMethodOutput, which frees it when the caller asked for no
    // output.
    setMethodOutput(body_(client, nin, inputs), nout, outputs);
  }

 private:
  Body body_;
};

template <class Body>
RYMethodInfo* method(const char* name, std::vector<RYMethodSignature*> signatures, Body body) {
  // Lets the lambda's type be deduced, since it cannot be named where ClientMethod is
  // instantiated.
  return new ClientMethod<Body>(name, std::move(signatures), body);
}

// ---- rynamespace options --------------------------------------------------

void readOptions(const vkArray_tag* options, NamespaceBrowseOptions& o) {
  // A null or empty option list leaves every default in o untouched.
  if (!options || vkIsEmpty(options)) return;
  if (!vkIsCell(options)) refuse(velmora_ids::kGetNamespacePropertynameString, velmora_texts::kPropertyNameMust);
  const vkSize n = vkGetNumberOfElements(options);
  // The list is read as (name, value) pairs, so an odd count such as 3 is refused before any pair
  // is read.
  if (n % 2 != 0) refuse(velmora_ids::kGetNamespaceInvalidInputArgs, velmora_texts::kInvalidNumberInput);
  for (vkSize i = 0; i < n; i += 2) {
    const vkArray_tag* nameArray = vkGetCell(options, i);
    const vkArray_tag* value = vkGetCell(options, i + 1);
    std::string name;
    if (!nameArray || !vkIsChar(nameArray)) refuse(velmora_ids::kGetNamespacePropertynameString, velmora_texts::kPropertyNameMust);
    if (!readText(nameArray, name)) refuse(velmora_ids::kGetNamespacePropnameRetrieval, velmora_texts::kErrorRetrievingProperty);
    std::string text;
    // Names are matched case-insensitively. When a name appears twice, the later pair overwrites
    // the earlier value.
    if (_stricmp(name.c_str(), "datatype") == 0) {
      if (!value || !vkIsChar(value)) refuse(velmora_ids::kGetNamespaceDatatypeString, velmora_texts::kDatatypeValueMust);
      if (!readText(value, text)) refuse(velmora_ids::kGetNamespaceDatatypeRetrieval, velmora_texts::kErrorRetrievingDatatype);
      VARTYPE vt = CConverter::typeNameToVarType(text.c_str(), true);
      if (vt == VT_UNKNOWN) refuse(velmora_ids::kGetNamespaceDatatypeInvalid, velmora_texts::kDatatypeValueInvalid);
      o.dataType = vt;
    } else if (_stricmp(name.c_str(), "accessrights") == 0) {
      if (!value || !vkIsChar(value))
        refuse(velmora_ids::kGetNamespaceAccessrightsString, velmora_texts::kAccessrightsValueMust);
      if (!readText(value, text) && !vkIsEmpty(value))
        refuse(velmora_ids::kGetNamespaceAccessrightsRetrieval, velmora_texts::kErrorRetrievingAccessrights);
      // The empty text maps to 0, "read" to 1 and "write" to 2. Any other text is refused.
      if (text.empty()) o.accessRights = 0;
      else if (_stricmp(text.c_str(), "read") == 0) o.accessRights = 1;
      else if (_stricmp(text.c_str(), "write") == 0) o.accessRights = 2;
      else refuse(velmora_ids::kGetNamespaceAccessrightsInvalid, velmora_texts::kAccessrightsValueInvalid);
    } else if (_stricmp(name.c_str(), "startitemid") == 0) {
      if (!value || !vkIsChar(value)) refuse(velmora_ids::kGetNamespaceStartitemidString, velmora_texts::kStartitemidValueMust);
      if (!readText(value, o.startItemId) && !vkIsEmpty(value))
        refuse(velmora_ids::kGetNamespaceStartitemidRetrieval, velmora_texts::kErrorRetrievingStartitemid);
    } else if (_stricmp(name.c_str(), "depth") == 0) {
      // Logical values pass this check, so true reads as depth 1.
      if (!value || !(vkIsNumeric(value) || vkIsLogical(value)) || vkIsEmpty(value))
        refuse(velmora_ids::kGetNamespaceDepthScalar, velmora_texts::kDepthValueMust);
      const double d = vkGetScalar(value);
      // Accepts whole numbers above zero or either infinity. For example, 3 passes, while 2.5, 0
      // and NaN are refused.
      if (!(std::isinf(d) || (d > 0 && d == std::floor(d))))
        refuse(velmora_ids::kGetNamespaceDepthInvalid, velmora_texts::kDepthValueMustPositive);
      // Both infinities are stored as positive INFINITY, so -Inf ends up as unlimited depth.
      o.depth = std::isinf(d) ? INFINITY : d;
    } else if (_stricmp(name.c_str(), "filter") == 0) {
      if (!value || !vkIsChar(value)) refuse(velmora_ids::kGetNamespaceFilterString, velmora_texts::kFilterValueMust);
      if (!readText(value, o.filter) && !vkIsEmpty(value))
        refuse(velmora_ids::kGetNamespaceFilterRetrieval, velmora_texts::kErrorRetrievingFilter);
    } else {
      refuse(velmora_ids::kGetNamespacePropertynameInvalid, velmora_texts::kInvalidPropertyName);
    }
  }
}

// Property ids: a double array of whole numbers 0 .. 2^32-1.
std::vector<DWORD> readPropertyIds(const vkArray_tag* ids) {
  // Complex arrays are refused as well, because only the real parts would be read through vkGetPr.
  if (!ids || !vkIsDouble(ids) || vkIsComplex(ids)) refuse(velmora_ids::kServerItemPropsInvalidArg, velmora_texts::kWrongArgumentType);
  const vkSize n = vkGetNumberOfElements(ids);
  std::vector<DWORD> out;
  out.reserve(n);
  const double* d = vkGetPr(ids);
  for (vkSize i = 0; i < n; ++i) {
    // A fraction is refused: cut off, it would name another property.
    if (!std::isfinite(d[i]) || d[i] < 0 || d[i] >= 4294967296.0 || d[i] != std::floor(d[i]))
      refuse(velmora_ids::kServerItemPropsInvalidArg, velmora_texts::kPropertyIdsMust);
    out.push_back(static_cast<DWORD>(d[i]));
  }
  // An empty id array gives an empty vector here. The caller refuses that case.
  return out;
}

// "EventLog": the client's event log as a structure array.
class CEventLogGetFcn : public qelobjsys::IGetFcn {
 public:
  RYValue get(RYInterface* object) override {
    COpcda* client = COPCClientSchema::clientOf(object);
    // Without a valid client, a null array is converted. The log array is freed here once toValue
    // has returned.
    vkArray log = client ? client->getEventLog() : nullptr;
    RYValue v = RYTypeRepository::getType("Korvane array")->toValue(log);
    if (log) vkDestroyArray(log);
    return v;
  }
};

}  // namespace

COPCClientSchema::COPCClientSchema() {
  setName("opcda", true);
  // Two constructor forms are registered: one with no arguments, and one taking Host and ServerID.
  addConstructorSignature(new RYMethodSignature);
  auto* s = new RYMethodSignature;
  s->addArgument("string", "Host");
  s->addArgument("string", "ServerID");
  s->addReturnType("Korvane array");
  addConstructorSignature(s);
}

COPCClientSchema::~COPCClientSchema() = default;

// A client object is never placed below another object of this class system.
bool COPCClientSchema::acceptsParent(RYClass*) { return false; }

// Only "dagroup" objects, compared case-insensitively, may sit below a client.
bool COPCClientSchema::acceptsChild(RYClass* child) { return sameClass(child, "dagroup"); }

COpcda* COPCClientSchema::clientOf(RYInterface* object) {
  if (!object || !object->isValid() || !object->getClass() || !sameClass(object->getClass(), "opcda")) return nullptr;
  void* o = object->getObject();
  // The host holds the pointer as IOpcda*, the type it was created with, so it is cast back
  // through IOpcda to reach the COpcda address.
  return o ? static_cast<COpcda*>(static_cast<IOpcda*>(o)) : nullptr;
}

RYInterface* COPCClientSchema::createObject(RYInterface*, int, const vkArray_tag* const*) {
  // With nothrow, a failed allocation reaches the refusal below instead of throwing bad_alloc.
  auto* client = new (std::nothrow) COpcda;
  if (!client) refuse(velmora_ids::kOpcDaCreationError, velmora_texts::kErrorCreatingClient);
  auto* object = new RYInterface(static_cast<IOpcda*>(client), this, nullptr, 1);
  // Each client is recorded against its interface so destroyAllClients can find every live client
  // later.
  live_[client] = object;
  client->setSelf(object);
  auto* container = new qelobjsys::PropertyContainer(object);
  client->setPropertyContainer(container);
  // Ties the read-only value "whileConnected" to the "Status" property having the value
  // "connected".
  container->configureReadOnlyCheckFcn(container, "whileConnected", "Status", "connected");
  return object;
}

void COPCClientSchema::destroyObject(RYInterface* object) {
  void* o = object ? object->getObject() : nullptr;
  if (!o) return;
  auto* client = static_cast<COpcda*>(static_cast<IOpcda*>(o));
  // A failed disconnect does not stop destruction; the exception is swallowed and the client is
  // still deleted.
  if (client->isConnected()) {
    try {
      client->disconnect();
    } catch (...) {
      // The object goes all the same; its thread, if any, ends by itself.
    }
  }
  // During destroyAllClients the entry has already left the map and tracking_ is false, so nothing
  // is erased twice.
  if (tracking_) live_.erase(client);
  delete client;
}

void COPCClientSchema::registerProperties() {
  auto* pim = qelobjsys::PropInfoManager::getInstance();
  pim->hideField("opc", "opcda", "DeviceSpecific");
  // Only the whileConnected id is kept. It is used for Host and ServerID below.
  const int whileConnected = pim->addReadOnlyValue("whileConnected");
  pim->addReadOnlyValue("whileLogging");
  pim->addReadOnlyValue("whilePublic");
  pim->addCategoryValue("logging");
  const int groupType = pim->addTypeValue("dagroup");
  constexpr int kNever = 0, kAlways = 1;
  qelobjsys::TPropertyFactory<IOpcda> f(this, "");
  auto add = [&f](PropDefinition* p, int readOnly, int category) {
    f.setPropReadOnly(p, readOnly);
    f.setPropCategory(p, category);
    f.addProperty(p, false);
  };
  // EventLog is added by hand rather than through add, because it also needs a custom getter.
  PropDefinition* eventLog = f.createVkArrayProperty("EventLog");
  f.setPropReadOnly(eventLog, kAlways);
  f.setPropCategory(eventLog, 0);
  f.setCustomGetFcn(eventLog, new CEventLogGetFcn);
  f.addProperty(eventLog, false);
  add(f.createCallbackProperty("ErrorFcn", "opccallback"), kNever, 1);
  add(f.createVkArrayProperty("Group", nullptr, groupType), kAlways, 0);
  add(f.createCallbackProperty("ShutdownFcn", "opccallback"), kNever, 1);
  addGenericProperty(&f, "TimerFcn");
  add(f.createZeroInfPosIntProperty("EventLogMax", 1000), kNever, 0);
  add(f.createStringProperty("Host", ""), whileConnected, 0);
  // The locale of the server connection; a new value is sent to a connected
  // server (checked by the client).
  add(f.createIntProperty("LocaleID", 0, 4294967295.0, 1033), kNever, 0);
  add(f.createStringProperty("Name", "OPC"), kNever, 0);
  add(f.createStringProperty("ServerID", ""), whileConnected, 0);
  // The enum has two values: "disconnected" as 0, which is also the default, and "connected" as 1.
  PropDefinition* status = f.createEnumProperty("Status", "disconnected", 0);
  f.addEnumValue(status, "connected", 1);
  add(status, kAlways, 0);
  add(f.createStringProperty("Tag", ""), kNever, 0);
  addGenericProperty(&f, "Timeout");
  addGenericProperty(&f, "TimerPeriod");
  add(f.createStringProperty("Type", "opcda"), kAlways, 0);
  add(f.createVkArrayProperty("UserData"), kNever, 0);
}

void COPCClientSchema::registerMethods() {
  // Registers each host method. Each lambda receives a client already checked by clientArg.
  addMethod(method("ryconnect", {signature({"handle"})}, [](COpcda* c, int, void**) -> vkArray {
    // Also when connected: it may be the script's SIGINT handler's, inside
    // a disconnect's wait (see COpcda::connect).
    c->connect();
    return nullptr;
  }));
  addMethod(method("rydisconnect", {signature({"handle"})}, [](COpcda* c, int, void**) -> vkArray {
    // On a client that is not connected, this cancels a pending connect attempt instead.
    if (c->isConnected()) c->disconnect();
    else c->cancelConnect();
    return nullptr;
  }));
  // Without options (the handle alone) the defaults apply; the option list
  // itself must hold (name, value) pairs.
  addMethod(method("rynamespace",
                   {signature({"handle", "Korvane array"}, {"Korvane array"}), signature({"handle"}, {"Korvane array"})},
                   [](COpcda* c, int nin, void** in) -> vkArray {
                     // The connection is checked before the options are parsed, so a disconnected
                     // client reports that error even when its options are bad.
                     if (nin > 2) refuse(velmora_ids::kGetNamespaceInvalidInputArgs, velmora_texts::kInvalidNumberInput);
                     requireConnected(c, "getnamespace");
                     NamespaceBrowseOptions o;
                     if (nin > 1) readOptions(static_cast<const vkArray_tag*>(in[1]), o);
                     return c->getNamespace(o);
                   }));
  addMethod(method("ryserveritemprops", {signature({"handle", "string", "Korvane array"}, {"Korvane array"})},
                   [](COpcda* c, int nin, void** in) -> vkArray {
                     if (nin != 3) refuse(velmora_ids::kServerItemPropsInvalidArg, velmora_texts::kWrongArgumentType);
                     requireConnected(c, "serveritemprops");
                     // The ids are checked first, so a wrongly typed id array is refused before
                     // the item id is looked at.
                     std::vector<DWORD> ids = readPropertyIds(static_cast<const vkArray_tag*>(in[2]));
                     const char* itemId = static_cast<const char*>(in[1]);
                     // An empty id list, a null item id or an empty item id all get the same
                     // refusal.
                     if (ids.empty() || !itemId || !*itemId)
                       refuse(velmora_ids::kServerItemPropsInvalidArg, velmora_texts::kFailedRetrieveProperty);
                     return c->serverItemProps(itemId, ids);
                   }));
  addMethod(method("ryopcserverinfo", {signature({"handle"}, {"Korvane array"})}, [](COpcda* c, int, void**) -> vkArray {
    requireConnected(c, "opcserverinfo");
    return c->opcServerInfo();
  }));
  addMethod(method("ryserveritempropids", {signature({"handle", "string"}, {"Korvane array"})},
                   [](COpcda* c, int nin, void** in) -> vkArray {
                     if (nin != 2) refuse(velmora_ids::kServerItemPropIdsInvalidArg, velmora_texts::kWrongArgumentType);
                     requireConnected(c, "serveritempropids");
                     return c->serverItemPropIds(static_cast<const char*>(in[1]));
                   }));
  addMethod(method("rycleareventlog", {signature({"handle"})}, [](COpcda* c, int, void**) -> vkArray {
    c->clearEventLog();
    return nullptr;
  }));
  addMethod(method("rysetoops", {signature({"handle", "Korvane array"})}, [](COpcda* c, int nin, void** in) -> vkArray {
    if (nin != 2) refuse(velmora_ids::kFunctionInvalidArg, velmora_texts::kWrongArgumentType);
    c->setOops(static_cast<const vkArray_tag*>(in[1]));
    return nullptr;
  }));
  addMethod(method("rysetchild", {signature({"handle", "Korvane array"})}, [](COpcda* c, int nin, void** in) -> vkArray {
    if (nin != 2) refuse(velmora_ids::kFunctionInvalidArg, velmora_texts::kWrongArgumentType);
    c->setChild(static_cast<const vkArray_tag*>(in[1]));
    return nullptr;
  }));
  addMethod(method("ryremovepublicgroup", {signature({"handle", "string"})}, [](COpcda* c, int nin, void** in) -> vkArray {
    if (nin != 2) refuse(velmora_ids::kRemovePublicGroupInvalidArg, velmora_texts::kWrongArgumentType);
    // The name is copied into a std::string before the connection check and the call.
    std::string name = static_cast<const char*>(in[1]);
    requireConnected(c, "removepublicgroup");
    c->removePublicGroup(name);
    return nullptr;
  }));
  addGenericMethod("GetToolbarName");
}

vkArray COPCClientSchema::createClient(int nargs, const vkArray_tag* const* args) {
  RYClass* cls = this;
  // The internal client acts as the creator of the object.
  RYInterface* object = cls->createObject(RYDatabaseClient::getInternalClient(), nullptr, nargs, args);
  if (!object) refuse(velmora_ids::kOpcDaCreationError, velmora_texts::kErrorCreatingClient);
  qelobjsys::ProductApplication* product = qelobjsys::ApplicationManager::getInstance()->getProductApplication("opc");
  // Without the "opc" product or its node, the client is created unattached.
  if (product && product->getNode()) object->addBelow(product->getNode());
  // The arguments are (command name, host, server id), so args[0] is skipped. A host or server id
  // that cannot be read stays as empty text.
  if (nargs == 3) {
    std::string host, serverId;
    readText(args[1], host);
    readText(args[2], serverId);
    clientOf(object)->addCheckFcns(host, serverId, object);
  }
  // Returns a new handle array for the host rather than the interface pointer.
  return ryx::interfaceToHandle(object);
}

void COPCClientSchema::destroyAllClients() {
  // Each entry leaves the map before its client is destroyed, so a throw
  // part-way leaves no entry that a later call would destroy again.
  struct Tracking {
    // Refers to tracking_ so that the destructor can restore it.
    bool& flag;
    // Runs on normal exit and when an exception escapes, so tracking resumes either way.
    ~Tracking() { flag = true; }
  } restore{tracking_};
  // Switched off so that destroyObject, reached through destroy, does not erase from the map being
  // emptied here.
  tracking_ = false;
  while (!live_.empty()) {
    // Takes begin() on each pass, so the loop never holds an iterator across destroy.
    auto it = live_.begin();
    RYInterface* object = it->second;
    live_.erase(it);
    if (object) object->destroy(RYDatabaseClient::getInternalClient());
  }
}

void setMethodOutput(vkArray result, int& nout, vkArray* outputs) {
  // For example, with nout 0 and a result, the result is freed and nout stays 0. With nout 2, only
  // outputs[0] is set and nout becomes 1.
  if (result && nout >= 1) {
    outputs[0] = result;
    nout = 1;
  } else {
    if (result) vkDestroyArray(result);
    nout = 0;
  }
}

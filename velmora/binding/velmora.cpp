// The velmora plug-in: zekFunction, the one-time start-up, the exit hook,
// the command table and the command handlers of the client side.
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "kvwin/files.h"
#include "lifetime.h"
#include "log_writer.h"
#include "libzek.h"
#include "opc_exception.h"
#include "opc_server.h"
#include "qelobjsys.h"
#include "qelutil.h"
#include "qelzek.h"
#include "zek_funcs.h"
#include "velmora_ids.h"

namespace {

CVelmora* g_plugin = nullptr;  // null until start-up creates it
bool g_started = false;
bool g_exitHookRegistered = false;
// "reset" asked for the unlock while a log file writer given up on may
// still run this library's code.
bool g_unlockWanted = false;

// Unlocks as "reset" asked once no writer thread given up on still runs
// (unloading the library under one would crash the host); else the next
// command or the exit hook tries again.
void settleLock() {
  if (!g_unlockWanted || !DataLogWriter::departedEnded()) return;
  g_unlockWanted = false;
  if (zekIsLocked()) zekUnlock();
}

[[noreturn]] void refuse(const char* id, const char* text) { zekErrMsgIdAndTxt(id, "%s", text); }

bool fileExists(const std::string& path) {
  struct _stat64 st;
  return _stat64(path.c_str(), &st) == 0;
}

// The preference "OPC_Internal"/"CheckFoundationFiles" (true by default); a
// "getpref" that fails or gives nothing counts as false.
bool checkFoundationFiles() {
  vkArray in[3] = {vkCreateString("OPC_Internal"), vkCreateString("CheckFoundationFiles"), vkCreateLogicalScalar(true)};
  vkArray out[1] = {nullptr};
  const int rc = zekCallKorvane(1, out, 3, in, "getpref");
  const bool check = rc == 0 && out[0] && vkIsLogicalScalarTrue(out[0]);
  if (out[0]) vkDestroyArray(out[0]);
  for (vkArray a : in) vkDestroyArray(a);
  return check;
}

void pluginExitHook();

void pluginStartUp() {
  if (!g_plugin) g_plugin = new CVelmora;
  if (!g_exitHookRegistered) {
    zekAtExit(pluginExitHook);
    g_exitHookRegistered = true;
  }
  qelobjsys::ApplicationManager::getInstance();
  if (checkFoundationFiles()) {
    // An unset SYSTEMROOT means the files are not there.
    const char* root = std::getenv("SYSTEMROOT");
    const bool found = root && *root &&
                       (fileExists(std::string(root) + "\\system32\\opcenum.exe") ||
                        fileExists(std::string(root) + "\\sysWOW64\\opcenum.exe"));
    if (!found)
      refuse(velmora_ids::kInstallNotRegistered,
             velmora_texts::kOpcCoreComponents);
  }
  if (!zekIsLocked()) zekLock();
  g_started = true;
}

void pluginExitHook() {
  CVelmora* plugin = g_plugin;
  g_plugin = nullptr;
  g_started = false;
  g_exitHookRegistered = false;
  if (!plugin) return;
  try {
    plugin->reset(0, 0, nullptr);
  } catch (...) {
    // The host is going: nothing can be reported any more.
  }
  delete plugin;
}

}  // namespace

// ---------------------------------------------------------------------------
// The command table

const CZekFuncs::Command CZekFuncs::kCommands[kCommandCount] = {
    {"start", nullptr},
    {"addgroup", &CZekFuncs::addgroup},
    {"additem", &CZekFuncs::additem},
    {"opcda", &CZekFuncs::opcda},
    {"opcserverinfo", &CZekFuncs::opcserverinfo},
    {"reset", &CZekFuncs::reset},
    {"version", &CZekFuncs::version},
    {"versionstring", &CZekFuncs::versionstring},
    {"opcread", &CZekFuncs::opcread},
    {"clonegroup", &CZekFuncs::clonegroup},
};

CZekFuncs::CZekFuncs() = default;
CZekFuncs::~CZekFuncs() = default;

void CZekFuncs::registerClientSchema() {
  if (clientSchema_ || !clientUnregistered_) return;
  auto* schema = new COPCClientSchema;
  auto* am = qelobjsys::ApplicationManager::getInstance();
  am->addProductApplication("opc");
  if (!am->isProductClass("opc", "opcda")) {
    am->addProductClass("opc", schema);
  } else {
    delete schema;
    schema = static_cast<COPCClientSchema*>(am->findClass("opc.opcda"));
  }
  clientSchema_ = schema;
  schema->registerProperties();
  schema->registerMethods();
  clientUnregistered_ = false;
}

void CZekFuncs::registerGroupSchemas() {
  registerClientSchema();
  auto* am = qelobjsys::ApplicationManager::getInstance();
  if (!groupSchema_) {
    if (auto* existing = am->findClass("opc.dagroup")) {
      groupSchema_ = static_cast<COPCGroupSchema*>(existing);
    } else {
      auto* schema = new COPCGroupSchema;
      am->addProductClass("opc", schema);
      schema->registerProperties();
      schema->registerMethods();
      groupSchema_ = schema;
    }
  }
  if (!itemSchema_) {
    if (auto* existing = am->findClass("opc.daitem")) {
      itemSchema_ = static_cast<COPCItemSchema*>(existing);
    } else {
      auto* schema = new COPCItemSchema;
      am->addProductClass("opc", schema);
      schema->registerProperties();
      schema->registerMethods();
      itemSchema_ = schema;
    }
  }
}

namespace {

bool readString(const vkArray_tag* a, std::string& out) {
  if (!a || !vkIsChar(a)) return false;
  char* s = vkArrayToString(a);
  out = s ? s : "";
  vkFree(s);
  return true;
}

// Destroys a half-made object before an error leaves the command.
struct Undo {
  RYInterface* object;
  ~Undo() {
    if (object) object->destroy(RYDatabaseClient::getInternalClient());
  }
};

}  // namespace

vkArray CZekFuncs::secondOutputFor(int nlhs, const std::vector<RYInterface*>& items) {
  if (nlhs < 2) return nullptr;
  return ryx::createHandleArray(items);
}

RYInterface* CZekFuncs::createServerItemObject(const ServerItem& a, RYInterface* groupObject, CGroup* group,
                                               OPCHANDLE* clientHandle) {
  RYInterface* object = itemSchema_->createItem(groupObject, group, a.itemId, a.requested, a.active != FALSE);
  CItem* item = COPCItemSchema::itemOf(object);
  *clientHandle = item->clientHandle();
  item->setAccessRights(a.accessRights);
  item->setCanonicalDataType(a.canonical);
  item->setDataTypeQuietly(varTypeToTypeName(a.requested == VT_EMPTY ? a.canonical : a.requested));
  item->setServerHandle(a.serverHandle);
  item->setOnServer(true);
  if (group->getOops()) item->setParent(group->getOops());
  return object;
}

ErrorPair CZekFuncs::makeServerItems(const std::vector<ServerItem>& serverItems, RYInterface* groupObject,
                                     CGroup* group, std::vector<RYInterface*>* made) {
  std::vector<OPCHANDLE> serverHandles, clientHandles;
  for (const ServerItem& a : serverItems) {
    OPCHANDLE client = 0;
    made->push_back(createServerItemObject(a, groupObject, group, &client));
    serverHandles.push_back(a.serverHandle);
    clientHandles.push_back(client);
  }
  if (serverItems.empty()) return ErrorPair{};
  return group->setServerClientHandles(serverHandles, clientHandles);
}

vkArray CZekFuncs::addgroup(int nlhs, int nrhs, const vkArray prhs[]) {
  if (nrhs < 2 || nrhs > 4) refuse(velmora_ids::kAddGroupInvalidArg, velmora_texts::kInvalidNumberInput);
  registerGroupSchemas();
  RYInterface* clientObject = ryx::handleToInterface(prhs[1]);
  COpcda* client = COPCClientSchema::clientOf(clientObject);
  if (!client) refuse(velmora_ids::kFunctionInvalidClient, velmora_texts::kInvalidClientObject);
  // Every input is checked, in the order of the command's forms (the type
  // before the name), before the group object is made.
  std::string name, type;
  const bool named = nrhs >= 3;
  bool isPublic = false;
  if (nrhs == 4) {
    if (!readString(prhs[3], type)) refuse(velmora_ids::kFunctionGroupNameArg, "");
    isPublic = _stricmp(type.c_str(), "public") == 0;
    if (isPublic && !client->isConnected())
      refuse(velmora_ids::kAddPublicGroupDisconnected, velmora_texts::kUnableAddPublic);
    if (!isPublic && _stricmp(type.c_str(), "private") != 0)
      qelzek::fcns::warn(velmora_ids::kAddGroupInvalidGroupType,
                         velmora_texts::kGroupTypeSpecified);
  }
  if (named && !readString(prhs[2], name)) refuse(velmora_ids::kFunctionGroupNameArg, "");
  RYInterface* groupObject = groupSchema_->createGroup(clientObject, client, named ? &name : nullptr);
  Undo undo{groupObject};
  CGroup* group = COPCGroupSchema::groupOf(groupObject);
  std::vector<RYInterface*> items;
  ErrorPair pair;
  if (isPublic) {
    std::vector<ServerItem> serverItems;
    pair = group->addPublicGroup(name, &serverItems);
    if (pair.empty()) pair = makeServerItems(serverItems, groupObject, group, &items);
  } else {
    pair = group->createServerGroup(named ? &name : nullptr);
  }
  if (!pair.empty()) raise(pair);
  undo.object = nullptr;
  if (client->getOops()) group->setParent(client->getOops());
  second_ = secondOutputFor(nlhs, items);
  return ryx::interfaceToHandle(groupObject);
}

vkArray CZekFuncs::clonegroup(int nlhs, int nrhs, const vkArray prhs[]) {
  if (nrhs != 3) refuse(velmora_ids::kCloneGroupInvalidArg, velmora_texts::kInvalidNumberInput);
  registerGroupSchemas();
  CGroup* source = COPCGroupSchema::groupOf(ryx::handleToInterface(prhs[1]));
  if (!source || !source->client()) refuse(velmora_ids::kFunctionInvalidGroup, velmora_texts::kInvalidGroupObject);
  std::string name;
  if (!readString(prhs[2], name)) refuse(velmora_ids::kFunctionGroupNameArg, "");
  COpcda* client = source->client();
  RYInterface* groupObject = groupSchema_->createGroup(client->registryHandle(), client, &name);
  Undo undo{groupObject};
  CGroup* group = COPCGroupSchema::groupOf(groupObject);
  std::vector<RYInterface*> items;
  if (client->isConnected() && source->onServer()) {
    std::vector<ServerItem> serverItems;
    ErrorPair pair = group->cloneGroup(source, &serverItems);
    if (pair.empty()) {
      group->copyProperties(source);
      pair = makeServerItems(serverItems, groupObject, group, &items);
    }
    if (!pair.empty()) raise(pair);
  } else {
    // Disconnected: the items are copied as they are, without a server.
    group->copyProperties(source);
    for (CItem* from : source->items()) {
      RYInterface* object = itemSchema_->createItem(groupObject, group, from->itemId(), VT_EMPTY, true);
      CItem* item = COPCItemSchema::itemOf(object);
      item->getPropertyContainer()->setPropValue("AccessRights",
                                                 from->getPropertyContainer()->getPropValue("AccessRights"), false);
      item->setDataTypeQuietly(from->dataTypeName().c_str());
      item->setCanonicalDataType(from->canonicalType());
      if (group->getOops()) item->setParent(group->getOops());
      items.push_back(object);
    }
  }
  undo.object = nullptr;
  if (client->getOops()) group->setParent(client->getOops());
  second_ = secondOutputFor(nlhs, items);
  return ryx::interfaceToHandle(groupObject);
}

vkArray CZekFuncs::additem(int, int nrhs, const vkArray prhs[]) {
  if (nrhs < 3 || nrhs > 5) refuse(velmora_ids::kAddItemInvalidArg, velmora_texts::kInvalidNumberInput);
  registerGroupSchemas();
  bool active = true;
  if (nrhs == 5) {
    std::string text;
    if (!readString(prhs[4], text)) refuse(velmora_ids::kFunctionActiveArg, velmora_texts::kActiveMustString);
    if (_stricmp(text.c_str(), "off") == 0) active = false;
    else if (_stricmp(text.c_str(), "on") == 0) active = true;
    else refuse(velmora_ids::kFunctionActiveInvalid, velmora_texts::kInvalidActiveStatus);
  }
  VARTYPE vt = VT_EMPTY;
  if (nrhs >= 4) {
    std::string text;
    if (!readString(prhs[3], text)) refuse(velmora_ids::kFunctionDataTypeArg, velmora_texts::kDatatypeMustString);
    vt = CStringParser::typeNameToVarType(text.c_str());
    if (vt == VT_UNKNOWN) refuse(velmora_ids::kFunctionDataTypeInvalid, velmora_texts::kUnknownDataType);
  }
  std::string itemId;
  if (!readString(prhs[2], itemId)) refuse(velmora_ids::kFunctionItemIdArg, velmora_texts::kItemidMustString);
  RYInterface* groupObject = ryx::handleToInterface(prhs[1]);
  CGroup* group = COPCGroupSchema::groupOf(groupObject);
  if (!group) refuse(velmora_ids::kFunctionInvalidGroup, velmora_texts::kInvalidGroupObject);
  RYInterface* object = itemSchema_->createItem(groupObject, group, itemId, vt, active);
  Undo undo{object};
  CItem* item = COPCItemSchema::itemOf(object);
  ErrorPair pair = item->addToServer(itemId, vt, active);
  if (!pair.empty()) raise(pair);
  undo.object = nullptr;
  if (group->getOops()) item->setParent(group->getOops());
  return ryx::interfaceToHandle(object);
}

vkArray CZekFuncs::opcda(int, int nrhs, const vkArray prhs[]) {
  // With more inputs than host and server id the client keeps its default
  // settings.
  if (nrhs < 3 || !vkIsChar(prhs[1]) || !vkIsChar(prhs[2])) refuse(velmora_ids::kOpcDaInvalidInputType, velmora_texts::kInvalidInputType);
  // The group and item classes come with the client's: a new client's
  // "Group" is typed with the group class, which makes it a list of the
  // client's groups (empty) before any group was made.
  registerGroupSchemas();
  vkArray handle = clientSchema_->createClient(nrhs, prhs);
  if (!handle) refuse(velmora_ids::kOpcDaCreationError, velmora_texts::kErrorCreatingClient);
  // A client's threads run this library's code: locked again after a
  // "reset" that unlocked it.
  g_unlockWanted = false;
  if (!zekIsLocked()) zekLock();
  return handle;
}

vkArray CZekFuncs::opcserverinfo(int, int nrhs, const vkArray prhs[]) {
  if (nrhs == 2) {
    if (!vkIsChar(prhs[1])) refuse(velmora_ids::kOpcServerInfoInvalidInputType, velmora_texts::kInvalidInputType);
    char* host = vkArrayToString(prhs[1]);
    std::string name = host ? host : "";
    vkFree(host);
    return getHostServerList(name);
  }
  const char* fields[] = {"KorvaneVersion", "ModletName", "ModletVersion"};
  vkArray s = vkCreateStructMatrix(1, 1, 3, fields);
  vkSetFieldByNumber(s, 0, 0, vkCreateString(qelzek::fcns::getKorvaneVersionStr().c_str()));
  vkSetFieldByNumber(s, 0, 1, vkCreateString("OPC Modlet"));
  vkSetFieldByNumber(s, 0, 2, vkCreateString(qelzek::fcns::getProductVersionStr("opc").c_str()));
  return s;
}

vkArray CZekFuncs::getHostServerList(const std::string& host) {
  HRESULT hr = CoInitialize(nullptr);
  if (FAILED(hr)) raise(velmora_ids::kOpcServerInfoServerError, COPCException(hr).getMessage());
  std::vector<std::string> ids, descriptions;
  std::string failure;
  bool invalidHost = false;
  {
    COPCServer server;
    server.setHost(host);
    try {
      hr = server.enumerateServers();
      ids = server.progIds();
      descriptions = server.descriptions();
    } catch (COPCException& e) {
      invalidHost = true;
      failure = e.getMessage();
    }
  }
  // COM stays initialised on the host thread, as the host expects.
  if (invalidHost) raise(velmora_ids::kOpcServerInfoInvalidHost, failure);
  if (FAILED(hr)) raise(velmora_ids::kOpcServerInfoServerError, COPCException(hr).getMessage());
  const std::size_t n = ids.size();
  vkArray idCell = vkCreateCellMatrix(1, n);
  vkArray descCell = vkCreateCellMatrix(1, n);
  vkArray specCell = vkCreateCellMatrix(1, n);
  vkArray ctorCell = vkCreateCellMatrix(1, n);
  for (std::size_t i = 0; i < n; ++i) {
    vkSetCell(idCell, i, vkCreateString(ids[i].c_str()));
    vkSetCell(descCell, i, vkCreateString(descriptions[i].c_str()));
    vkSetCell(specCell, i, vkCreateString("DA2"));
    // Built without a fixed buffer: long host names and ids stay whole.
    const std::string ctor = "opcda('" + host + "', '" + ids[i] + "')";
    vkSetCell(ctorCell, i, vkCreateString(ctor.c_str()));
  }
  const char* fields[] = {"Host", "ServerID", "ServerDescription", "OPCSpecification", "ObjectConstructor"};
  vkArray s = vkCreateStructMatrix(1, 1, 5, fields);
  vkSetFieldByNumber(s, 0, 0, vkCreateString(host.c_str()));
  vkSetFieldByNumber(s, 0, 1, idCell);
  vkSetFieldByNumber(s, 0, 2, descCell);
  vkSetFieldByNumber(s, 0, 3, specCell);
  vkSetFieldByNumber(s, 0, 4, ctorCell);
  return s;
}

vkArray CZekFuncs::reset(int, int, const vkArray[]) {
  // Called again from a callback of its own destructions: the running reset
  // destroys every client and unregisters the classes under the caller's
  // feet, so this one has nothing left to do (and doing it twice would free
  // the classes whose code is still on the stack).
  if (resetting_) return nullptr;
  // A script's SIGINT handler runs inside a command's wait (see HostWait):
  // the objects that command works on cannot be destroyed under it.
  if (HostWait::any()) refuse(velmora_ids::kResetBusy, velmora_texts::kObjectsInUseWait);
  struct Resetting {
    bool& flag;
    ~Resetting() { flag = false; }
  } resetting{resetting_};
  resetting_ = true;
  if (clientSchema_) {
    try {
      clientSchema_->destroyAllClients();
    } catch (ryx::Exception* e) {
      std::string message = e->getTempStaticMessage();
      delete e;
      raise(velmora_ids::kResetExceptionError, message);
    } catch (const COPCException&) {
      // The engine's and the library's own failures; a host error passes.
      raise(velmora_ids::kResetUnhandledError, velmora_texts::kUnhandledOpcError);
    } catch (const qelutil::QLException&) {
      raise(velmora_ids::kResetUnhandledError, velmora_texts::kUnhandledOpcError);
    } catch (const std::bad_alloc&) {
      raise(velmora_ids::kResetUnhandledError, velmora_texts::kUnhandledOpcError);
    } catch (const std::logic_error&) {
      raise(velmora_ids::kResetUnhandledError, velmora_texts::kUnhandledOpcError);
    }
  }
  qelobjsys::ApplicationManager::getInstance()->removeProductApplication("opc");
  clientSchema_ = nullptr;
  groupSchema_ = nullptr;
  itemSchema_ = nullptr;
  clientUnregistered_ = true;
  g_unlockWanted = true;
  settleLock();
  return nullptr;
}

vkArray CZekFuncs::version(int, int, const vkArray[]) {
  return vkCreateString(qelzek::fcns::getProductVersionStr("opc").c_str());
}

vkArray CZekFuncs::versionstring(int, int, const vkArray[]) {
  const std::string text = "OPC Modlet Engine, Version " + qelzek::fcns::getProductVersionStr("opc");
  return vkCreateString(text.c_str());
}

// ---------------------------------------------------------------------------

extern "C" void zekFunction(int nlhs, vkArray plhs[], int nrhs, const vkArray prhs[]) {
  if (!g_started) pluginStartUp();
  settleLock();
  // The command name: a missing or unreadable one falls back to
  // "VersionString".
  char buffer[64] = "";
  const bool fallback = nrhs < 1 || !prhs || vkGetString(prhs[0], buffer, sizeof buffer) != 0;
  const char* name = fallback ? "VersionString" : buffer;
  int index = 0;
  while (index < CZekFuncs::kCommandCount && _stricmp(name, CZekFuncs::kCommands[index].name) != 0) ++index;
  if (index == CZekFuncs::kCommandCount || !CZekFuncs::kCommands[index].handler)
    refuse(velmora_ids::kVelmoraNoSuchFunction, velmora_texts::kFunctionFound);
  vkArray result = (g_plugin->*CZekFuncs::kCommands[index].handler)(nlhs, nrhs, prhs);
  vkArray second = g_plugin->takeSecondOutput();
  if (plhs) plhs[0] = result;
  if (plhs && nlhs >= 2) plhs[1] = second;
  else if (second) vkDestroyArray(second);
  std::vector<vkArray> more = g_plugin->takeMoreOutputs();
  for (std::size_t k = 0; k < more.size(); ++k) {
    if (plhs && nlhs >= static_cast<int>(k) + 3) plhs[k + 2] = more[k];
    else vkDestroyArray(more[k]);
  }
}

// A seam for tests: the bound (seconds) of a log file write before the
// host's wait for its writer gives up, which tests shorten to see a pipe
// nobody reads given up quickly; 0 restores the default (300 s). Tests reach
// it by looking the symbol up in the loaded plug-in; no command, input or
// environment of a user's session reaches it.
extern "C" void velmora_SetTestLogWriteLimit(unsigned int seconds) { DataLogWriter::setTestWriteSeconds(seconds); }
// Test seams: the number of waits that ask the interrupt state on the host
// thread now, and of those begun so far (see HostWait), so that a test sends
// its SIGINT once a command waits in the wait it means. Any thread.
extern "C" int velmora_HostWaitsInProgress() { return HostWait::inProgress(); }
extern "C" long long velmora_HostWaitsBegun() { return HostWait::begun(); }

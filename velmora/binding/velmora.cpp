// The velmora plug-in: zekFunction, the one-time start-up, the exit hook,
// the command table and the command handlers of the client side.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kvwin/files.h"
#include "libzek.h"
#include "opc_exception.h"
#include "opc_server.h"
#include "qelobjsys.h"
#include "qelzek.h"
#include "zek_funcs.h"

namespace {

CVelmora* g_plugin = nullptr;  // null until start-up creates it
bool g_started = false;
bool g_exitHookRegistered = false;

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
      refuse("opc:install:notregistered",
             "OPC Core Components not installed. Install and register the OPC Core Components.");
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
    {"addgroup", nullptr},  // groups and items come with their own handlers
    {"additem", nullptr},
    {"opcda", &CZekFuncs::opcda},
    {"opcserverinfo", &CZekFuncs::opcserverinfo},
    {"reset", &CZekFuncs::reset},
    {"version", &CZekFuncs::version},
    {"versionstring", &CZekFuncs::versionstring},
    {"opcread", nullptr},
    {"clonegroup", nullptr},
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

vkArray CZekFuncs::opcda(int, int nrhs, const vkArray prhs[]) {
  if (nrhs != 3 || !vkIsChar(prhs[1]) || !vkIsChar(prhs[2])) refuse("opc:opcda:invalidinputtype", "Invalid input type.");
  registerClientSchema();
  vkArray handle = clientSchema_->createClient(nrhs, prhs);
  if (!handle) refuse("opc:opcda:creationerror", "Error creating client object.");
  return handle;
}

vkArray CZekFuncs::opcserverinfo(int, int nrhs, const vkArray prhs[]) {
  if (nrhs == 2) {
    if (!vkIsChar(prhs[1])) refuse("opc:opcserverinfo:invalidinputtype", "Invalid input type.");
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
  if (FAILED(hr)) raise("opc:opcserverinfo:servererror", COPCException(hr).getMessage());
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
  if (invalidHost) raise("opc:opcserverinfo:invalidhost", failure);
  if (FAILED(hr)) raise("opc:opcserverinfo:servererror", COPCException(hr).getMessage());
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
  if (clientSchema_) {
    try {
      clientSchema_->destroyAllClients();
    } catch (ryx::Exception* e) {
      std::string message = e->getTempStaticMessage();
      delete e;
      raise("opc:reset:exceptionerror", message);
    }
  }
  qelobjsys::ApplicationManager::getInstance()->removeProductApplication("opc");
  clientSchema_ = nullptr;
  clientUnregistered_ = true;
  if (zekIsLocked()) zekUnlock();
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
  // The command name: a missing or unreadable one falls back to
  // "VersionString".
  char buffer[64] = "";
  const bool fallback = nrhs < 1 || !prhs || vkGetString(prhs[0], buffer, sizeof buffer) != 0;
  const char* name = fallback ? "VersionString" : buffer;
  int index = 0;
  while (index < CZekFuncs::kCommandCount && _stricmp(name, CZekFuncs::kCommands[index].name) != 0) ++index;
  if (index == CZekFuncs::kCommandCount || !CZekFuncs::kCommands[index].handler)
    refuse("opc:velmora:nosuchfunction", "Function not found.");
  vkArray result = (g_plugin->*CZekFuncs::kCommands[index].handler)(nlhs, nrhs, prhs);
  if (plhs) plhs[0] = result;
}

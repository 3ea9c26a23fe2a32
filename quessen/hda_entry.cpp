// The plug-in's entry point: start-up on the first call, the exit hook and
// the command table.
#include <cstring>

#include "hda_ids.h"
#include "hda_plugin.h"
#include "kvwin/win32.h"
#include "libzek.h"

namespace quessen {

namespace {

bool g_started = false;

void hdaExitHook() { resetAll(); }

void hdaStartUp() {
  clientTable().clear();
  // Locked while clients may exist, so the host does not unload the
  // library under their workers.
  if (!zekIsLocked()) zekLock();
  zekAtExit(&hdaExitHook);
  CoInitialize(nullptr);
}

struct Command {
  const char* name;
  Handler handler;
};

// Names compare case-sensitively, in this order.
constexpr Command kCommands[] = {
    {"createClient", &handleCreateClient},
    {"connect", &connectClient},
    {"getStatus", &handleGetStatus},
    {"getItemAttributes", &handleGetItemAttributes},
    {"getAggregateTypes", &handleGetAggregateTypes},
    {"getServerList", &GetServerList},
    {"getNamespace", &handleGetNamespace},
    {"readRaw", &handleReadRaw},
    {"readAtTime", &handleReadAtTime},
    {"readProcessed", &handleReadProcessed},
    {"readModified", &handleReadModified},
    {"readItemAttribute", &handleReadItemAttribute},
    {"disconnect", &handleDisconnect},
    {"deleteClient", &handleDeleteClient},
    {"reset", &handleReset},
};

struct HostText {
  char* p;
  ~HostText() { vkFree(p); }
};

}  // namespace

}  // namespace quessen

extern "C" void zekFunction(int nlhs, vkArray plhs[], int nrhs, const vkArray prhs[]) {
  using namespace quessen;
  if (!g_started) {
    hdaStartUp();
    g_started = true;
  }
  // An unlock that "reset" asked for while a departed worker still ran.
  settleLock(0);
  if (nrhs < 1 || !prhs[0] || !vkIsChar(prhs[0]))
    zekErrMsgIdAndTxt(ids::kArgumentInvalid, "Unknown function call: %s.", "");
  const HostText name{vkArrayToString(prhs[0])};
  const char* text = name.p ? name.p : "";
  for (const Command& c : kCommands) {
    if (std::strcmp(text, c.name) == 0) {
      c.handler(nlhs, plhs, nrhs, prhs);
      return;
    }
  }
  zekErrMsgIdAndTxt(ids::kArgumentInvalid, "Unknown function call: %s.", text);
}

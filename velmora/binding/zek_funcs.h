// CZekFuncs: the command handlers of velmora, and CVelmora, the plug-in
// object that holds them with the class schemas. One plug-in object per
// load, used on the host thread only.
#pragma once

#include <string>

#include "client_schema.h"
#include "converter.h"
#include "libvk.h"
#include "request.h"
#include "string_parser.h"

class CZekFuncs : public CKvConversions, public CConverter, public CStringParser {
 public:
  // A handler: (outputs requested, inputs after the command name counted
  // with it, the inputs) -> the result array (or null).
  using Handler = vkArray (CZekFuncs::*)(int nlhs, int nrhs, const vkArray prhs[]);

  // The command table, in order; an entry without a handler (null) is
  // refused like an unknown command.
  struct Command {
    const char* name;
    Handler handler;
  };
  static constexpr int kCommandCount = 10;
  static const Command kCommands[kCommandCount];

  CZekFuncs();
  ~CZekFuncs() override;

  vkArray opcda(int nlhs, int nrhs, const vkArray prhs[]);
  vkArray opcserverinfo(int nlhs, int nrhs, const vkArray prhs[]);
  vkArray reset(int nlhs, int nrhs, const vkArray prhs[]);
  vkArray version(int nlhs, int nrhs, const vkArray prhs[]);
  vkArray versionstring(int nlhs, int nrhs, const vkArray prhs[]);

  // The server list of a host: a structure with "Host", "ServerID",
  // "ServerDescription", "OPCSpecification" and "ObjectConstructor".
  vkArray getHostServerList(const std::string& host);

  void registerClientSchema();
  COPCClientSchema* clientSchema() const { return clientSchema_; }

 private:
  COPCClientSchema* clientSchema_ = nullptr;  // owned by the host's registry
  bool clientUnregistered_ = true;
};

class CVelmora : public CZekFuncs {
 public:
  ~CVelmora() override = default;
};

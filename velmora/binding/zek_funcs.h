// CZekFuncs: the command handlers of velmora, and CVelmora, the plug-in
// object that holds them with the class schemas. One plug-in object per
// load, used on the host thread only.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "client_schema.h"
#include "group_schema.h"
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
  // "addgroup" (client, [name], [type]) and "clonegroup" (group, name): the
  // group's handle; with two outputs asked for, the handles of the items
  // made in it as the second (takeSecondOutput).
  vkArray addgroup(int nlhs, int nrhs, const vkArray prhs[]);
  vkArray clonegroup(int nlhs, int nrhs, const vkArray prhs[]);
  // "additem" (group, item id, [data type], [active]): the item's handle.
  vkArray additem(int nlhs, int nrhs, const vkArray prhs[]);
  // The second output of the last command (null when none was asked for);
  // the caller owns it.
  vkArray takeSecondOutput() {
    vkArray a = second_;
    second_ = nullptr;
    return a;
  }
  vkArray opcserverinfo(int nlhs, int nrhs, const vkArray prhs[]);
  vkArray reset(int nlhs, int nrhs, const vkArray prhs[]);
  vkArray version(int nlhs, int nrhs, const vkArray prhs[]);
  vkArray versionstring(int nlhs, int nrhs, const vkArray prhs[]);
  // "opcread" (file name, options): up to five outputs; the first is the
  // result, the second takeSecondOutput, the others takeMoreOutputs.
  vkArray opcread(int nlhs, int nrhs, const vkArray prhs[]);
  // Outputs 3 and on of the last command; the caller owns them.
  std::vector<vkArray> takeMoreOutputs() { return std::exchange(rest_, {}); }

  // The server list of a host: a structure with "Host", "ServerID",
  // "ServerDescription", "OPCSpecification" and "ObjectConstructor".
  vkArray getHostServerList(const std::string& host);

  void registerClientSchema();
  void registerGroupSchemas();
  COPCClientSchema* clientSchema() const { return clientSchema_; }

 private:
  // A new item for an item the server group already has (a public group or
  // a clone), with its properties from the server's attributes.
  RYInterface* createServerItemObject(const ServerItem& attributes, RYInterface* groupObject, CGroup* group,
                                      OPCHANDLE* clientHandle);
  // Makes the item objects of the server items and gives the server their
  // client handles.
  ErrorPair makeServerItems(const std::vector<ServerItem>& serverItems, RYInterface* groupObject, CGroup* group,
                            std::vector<RYInterface*>* made);
  vkArray secondOutputFor(int nlhs, const std::vector<RYInterface*>& items);

  COPCClientSchema* clientSchema_ = nullptr;  // owned by the host's registry
  COPCGroupSchema* groupSchema_ = nullptr;
  COPCItemSchema* itemSchema_ = nullptr;
  vkArray second_ = nullptr;
  std::vector<vkArray> rest_;
  bool clientUnregistered_ = true;
  // "reset" is destroying the clients: a "reset" from a callback that this
  // runs (a group's Stop callback) finds the work under way.
  bool resetting_ = false;
};

class CVelmora : public CZekFuncs {
 public:
  ~CVelmora() override = default;
};

// The server thread of a connected client and the records it serves.
//
// Each connected client owns one server thread. The thread initialises COM
// as a single-threaded apartment, creates its server connection
// (COPCServer) and its callback sink, and then serves request records
// (request.h) posted to it as thread messages WM_USER+1 .. WM_USER+33, one
// at a time in posting order, until a disconnect (kDisconnect), a server shutdown
// (kShutdown) or the end of its queue. Every COM call to the server and every
// server callback of that client runs on it.
//
// The client and the thread meet in a ServerLink, shared by both:
//   - posts go through the link; once the thread stops accepting (at its
//     end) a post fails, so no record is left in a queue that nobody reads;
//     records still queued then are completed with an error (or freed when
//     their poster gave up);
//   - the thread reaches the client only through the link, under its lock;
//     a client that gives up on its thread (connect time-out, a disconnect
//     that does not end) detaches, and the thread then ends on its own and
//     frees its own state.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "group_requests.h"
#include "opc_server.h"
#include "request.h"

class COpcda;

// Request message numbers.
namespace msg {
inline constexpr UINT kFirst = WM_USER + 1;  // 1025
inline constexpr UINT kItemProps = 1031;
inline constexpr UINT kItemPropIds = 1032;
inline constexpr UINT kNamespace = 1033;
inline constexpr UINT kServerError = 1036;
inline constexpr UINT kSetLocale = 1037;
inline constexpr UINT kScanRate = 1038;
inline constexpr UINT kServerInfo = 1039;
inline constexpr UINT kDisconnect = 1042;
inline constexpr UINT kShutdown = 1049;
inline constexpr UINT kRemovePublicGroup = 1054;
inline constexpr UINT kLast = WM_USER + 33;  // 1057
}  // namespace msg

// What a client and its server thread share. Any thread.
class ServerLink {
 public:
  explicit ServerLink(COpcda* client) : client_(client) {}

  // Posts a record to the thread. True when it was queued: the record then
  // belongs to the protocol (request.h). False when the thread no longer
  // accepts requests or the post failed (the last error says why); the
  // record stays the caller's.
  bool post(UINT message, WPARAM wParam, Request* record);
  // Posts a message that carries no record (the shutdown notice).
  bool postRaw(UINT message, WPARAM wParam, LPARAM lParam);

  void setThreadId(DWORD id);
  DWORD threadId() const;
  // Thread side: stop accepting posts (at the thread's end).
  void close();
  // Client side: the client no longer listens to this thread.
  void detach();

  // Runs `fn(client)` under the link's lock while the client is attached.
  template <class F>
  void withClient(F&& fn) {
    std::lock_guard<std::mutex> lock(mu_);
    if (client_) fn(client_);
  }

 private:
  mutable std::mutex mu_;
  COpcda* client_;
  DWORD threadId_ = 0;
  bool accepting_ = true;
};

// The start record: the thread's parameter, waited on by connect.
struct StartRequest : Request {
  StartRequest() : Request("opcda:connect") {}
  std::shared_ptr<ServerLink> link;
  std::string host, progId;
  // Outputs.
  DWORD serverState = 0;
  BYTE missingMask = 0;
  std::vector<LCID> locales;
};

// Disconnect, server information, server text of an error, locale and scan
// rate.
struct ServerRequest : Request {
  explicit ServerRequest(const char* family) : Request(family) {}
  // Inputs.
  LCID locale = 0;           // kSetLocale
  HRESULT codeToLookUp = 0;  // kServerError
  std::string itemId;        // kScanRate
  // Outputs.
  std::string resultText;  // kServerError
  float scanRate = 0;      // kScanRate, milliseconds
  // kServerInfo: the status texts, bandwidth, public group names and mask.
  std::string vendorInfo, softwareVersion, startTime, currentTime, lastUpdateTime, serverState;
  double bandwidth = 0;
  std::vector<std::string> publicGroups;
  BYTE missingMask = 0;
};

// A node of the browsed address space.
struct NamespaceNode {
  enum Kind { kRoot = 0, kBranch = 1, kLeaf = 2 };
  std::string name, itemId;
  int kind = kRoot;
  std::vector<std::unique_ptr<NamespaceNode>> children;
};

struct NamespaceBrowseOptions {
  VARTYPE dataType = VT_EMPTY;  // 0: any
  DWORD accessRights = 0;       // 0 any, 1 readable, 2 writable
  std::string startItemId, filter;
  double depth = 1.0 / 0.0;  // +Inf: no limit
};

struct NamespaceRequest : Request {
  NamespaceRequest() : Request("opc:getnamespace") {}
  NamespaceBrowseOptions options;
  NamespaceNode root;
  // Branch levels below which the browse does not descend, whatever the
  // depth option: bounds a cyclic or absurdly deep address space.
  static constexpr int kMaxLevels = 256;
};

// Item properties (kItemProps) and property ids (kItemPropIds).
struct ItemPropsRequest : Request {
  explicit ItemPropsRequest(const char* family) : Request(family) {}
  ~ItemPropsRequest() override;
  std::string itemId;
  std::vector<DWORD> requested;  // kItemProps
  // Outputs: what the server lists...
  std::vector<DWORD> availableIds;
  std::vector<std::string> descriptions;
  std::vector<VARTYPE> types;
  // ...and, for kItemProps, one entry per requested id.
  std::vector<VARIANT> values;
  std::vector<HRESULT> valueErrors;
  std::vector<std::string> propItemIds;
  std::vector<HRESULT> itemIdErrors;
};

// Remove a public group by name (kRemovePublicGroup).
struct PublicGroupRequest : Request {
  PublicGroupRequest() : Request("opc:removepublicgroup") {}
  std::string name;
};

// The thread's own state, handed to every handler.
struct ServerContext {
  std::shared_ptr<ServerLink> link;
  COPCServer server;
  class COPCDataCallback* sink = nullptr;  // shutdown notices and data callbacks
  ServerGroups groups;  // the groups made on the server, by client group handle
  ComPtr<IConnectionPoint> shutdownPoint;
  DWORD cookie = 0;
  BYTE mask = 0;  // missing-interface mask from the connect
  std::string progId;
};

// A handler serves one message; it owns the message's record and hands it
// back with Request::complete. Returns true to end the thread's loop.
using RequestHandler = bool (*)(ServerContext& context, const MSG& message);

namespace group_handlers {
// The handler of a group, item or I/O request message (null for the
// others); the thread's table takes them when it is built.
RequestHandler handlerFor(UINT message);
// Removes every group of the context from the server and releases it (the
// end of a connection).
void removeAll(ServerContext& context);
}  // namespace group_handlers

namespace server_thread {
// The thread's start routine; `param` is a StartRequest.
DWORD WINAPI run(LPVOID param);
// Installs the handler of a request message (kReadAsync..kSetClientHandles). Called before any
// thread starts (the engine's handlers install themselves at load).
void setHandler(UINT message, RequestHandler handler);
}  // namespace server_thread

// COpcda: the engine object behind a host client object of class "opcda":
// one connection to one OPC DA server on one host.
//
// The client owns its server thread (server_thread.h) while connected and
// reaches the server only by posting requests to it (request.h). Every
// operation here runs on the host thread; the server thread touches the
// client only through the ServerLink (connected flag, "Status", clean-up
// flag), under the link's lock, and never once the client has detached.
//
// Host errors are raised with zekErrMsgIdAndTxt (which does not return);
// every record and temporary is held by an owner, so nothing leaks on the
// way out.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "converter.h"
#include "event_records.h"
#include "lifetime.h"
#include "qelobjsys.h"
#include "qelzek.h"
#include "request.h"
#include "server_thread.h"
#include "string_parser.h"

// The client's host-facing interface (the property factory's type).
class IOpcda : public qelobjsys::IPropertyClient {
 public:
  void setPropertyContainer(qelobjsys::PropertyContainer* container) override { container_ = container; }
  qelobjsys::PropertyContainer* getPropertyContainer() override { return container_; }

 protected:
  qelobjsys::PropertyContainer* container_ = nullptr;
};

class CGroup;

class COpcda : public IOpcda, public CConverter, public CStringParser, public CKvConversions {
 public:
  COpcda();
  ~COpcda() override;
  COpcda(const COpcda&) = delete;
  COpcda& operator=(const COpcda&) = delete;

  // Sets "Host", "ServerID" and "Name" (host + "/" + server id), keeps the
  // host interface and adds the "EventLogMax" listener and the checks of
  // "Host" and "LocaleID".
  void addCheckFcns(const std::string& host, const std::string& serverId, RYInterface* self);
  // Keeps a persistent copy of the array and creates the timer.
  void setOops(const vkArray_tag* array);
  const vkArray_tag* getOops() const { return oops_; }
  RYInterface* self() const { return self_; }
  void setSelf(RYInterface* self) { self_ = self; }

  // Starts the server thread and waits until the server is reached. Does
  // nothing when already connected, unless a disconnect of this connection
  // is under way further up the stack (the connect is then the script's
  // SIGINT handler's, or a Stop callback's, inside it): that disconnect is
  // completed first, and a new connection made. A disconnect made inside
  // this connect's wait ends it without connecting. Raises the connect's
  // errors (request.h time-out and interrupt, the start-up's identifiers).
  void connect();
  // Ends the server thread. A thread that does not end within "Timeout" + 2
  // seconds (never with Inf), or when the user interrupts, is abandoned: the
  // client is disconnected at once and warns "opc:disconnect:failed"; the
  // thread frees itself later. Decided by whether the thread still runs.
  // The groups' Stop callbacks run first, while the connection stands; one
  // that ends the client ("reset") or this connection (disconnect, connect)
  // ends the disconnect at once: what it did stands, and nothing destroyed
  // is touched.
  void disconnect();
  // The "disconnect" command of a client that is not connected: a connect
  // waiting further up the stack for its server (this command is the
  // script's SIGINT handler's, inside it) then ends without connecting.
  void cancelConnect() { ++disconnects_; }
  bool isConnected() const { return connected_.load(); }
  // A number that changes whenever a connection is made or ended: a call
  // that waits can tell from it that the script's SIGINT handler, run
  // inside the wait, ended the connection (and maybe made a new one).
  // Host thread.
  std::uint64_t connection() const { return connections_; }

  // ---- Server queries (client connected; the methods check that) ---------

  // The browse tree as an N-by-1 structure array, or null for an empty root.
  vkArray getNamespace(const NamespaceBrowseOptions& options);
  // Item properties by id (an M-by-1 structure array); warns for ids the
  // server does not list, raises when it lists none.
  vkArray serverItemProps(const std::string& itemId, const std::vector<DWORD>& ids);
  // The available property ids, a count-by-1 double column.
  vkArray serverItemPropIds(const std::string& itemId);
  // The server status structure.
  vkArray opcServerInfo();
  // Sets the server's locale; nothing when disconnected.
  void setServerLocaleId(LCID locale);
  // Removes a public group by name; nothing when disconnected.
  void removePublicGroup(const std::string& name);

  // ---- Groups ----------------------------------------------------------------

  // Enters a group in the group map under the next group handle (1, 2, ...)
  // and returns the handle; removes it again. Host thread.
  DWORD registerGroup(CGroup* group);
  void unregisterGroup(DWORD handle);
  // The groups' handles in order, and the group of a handle (null once it
  // has left the map): for loops whose callbacks may delete groups.
  std::vector<DWORD> groupHandles() const;
  CGroup* findGroup(DWORD handle) const;
  // Runs fn(group) under the client's lock while the group is in the map
  // (the callback sink, on the server thread). False when it is not.
  template <class F>
  bool withGroup(DWORD handle, F&& fn) {
    std::lock_guard<std::mutex> lock(groupsMu_);
    auto it = groups_.find(handle);
    if (it == groups_.end()) return false;
    fn(it->second);
    return true;
  }
  // Posts a record to the server thread (see ServerLink::post); false when
  // not connected or the post failed (the last error says why).
  bool post(UINT message, Request* record);
  RYInterface* registryHandle() const { return self_; }

  // ---- Event log ------------------------------------------------------------

  // The log as an N-by-1 structure array ("Type", "Data"), oldest first;
  // 0-by-1 when empty, so that an empty log is an empty sequence of events
  // like any other. The caller owns the array.
  vkArray getEventLog() const;
  void clearEventLog() { eventLog_.clear(); }
  void appendEvent(qelobjsys::MCallbackEventInfo* info) { eventLog_.append(info); }
  void setEventLogMax(double value);
  std::uint32_t eventsLogged() const { return eventLog_.getNumberLogged(); }

  // ---- Properties ------------------------------------------------------------

  double getTimeout() const;
  std::string getServerID() const { return serverId_; }
  static int getLocaleIndex() { return 1; }
  void setChild(const vkArray_tag* value);
  // The interface mask of the connection (valid while connected).
  BYTE missingMask() const { return mask_; }

  // ---- Called by the server thread, under the link's lock -------------------

  void onServerDisconnected();
  // Stops the logging of every group (the server shuts down); the Stop
  // events join `later`. Server thread; the groups stay in the map
  // meanwhile.
  void stopLoggingOfGroups(HostWork& later);
  // The server shut down: disconnected, "ShutdownFcn" queued with the
  // reason, the event logged. Server thread.
  void onServerShutdown(const std::string& reason);
  void onCleanupFailed() { cleanupError_ = true; }

 private:
  void setStatus(bool connected);
  void forgetThread();
  // Forgets the server group of each group (the connection ended); stops
  // at once when a Stop callback of it destroys this client or connects it
  // again.
  void forgetServerGroups();
  // Posts a record and waits for it (request.h); raises the operation's
  // internalerror with the system text when posting fails.
  template <class T>
  void postAndWait(UINT message, std::unique_ptr<T>& record, const char* internalErrorId);

  qelzek::MEventInfoLog eventLog_{1000};
  DWORD serverState_ = 0;
  HANDLE thread_ = nullptr;
  std::shared_ptr<ServerLink> link_;
  std::uint64_t connections_ = 0;  // see connection()
  // The disconnects so far: a connect that waits for its server tells from
  // it that the wait's handler disconnected the client. Host thread.
  std::uint64_t disconnects_ = 0;
  // The connection whose disconnect is under way on the host thread's
  // stack, if any: a connect made inside it completes that disconnect
  // first. Host thread.
  const ServerLink* disconnecting_ = nullptr;
  std::atomic<bool> cleanupError_{false};
  std::unique_ptr<qelobjsys::TimerEventManager> timer_;
  std::atomic<bool> connected_{false};
  std::string name_, serverId_;
  RYInterface* self_ = nullptr;
  vkArray oops_ = nullptr;
  BYTE mask_ = 0;
  std::vector<LCID> locales_;
  mutable std::mutex groupsMu_;
  std::map<DWORD, CGroup*> groups_;  // guarded by groupsMu_
  DWORD nextGroup_ = 1;
  Lifetime life_;
};

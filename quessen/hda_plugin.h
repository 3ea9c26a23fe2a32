// The host side of the HDA plug-in: the table of client objects, waiting
// for a client's worker with time-out and interrupt, replacing a worker
// that does not answer, and the command handlers. Everything here runs on
// the host thread inside zekFunction (or the exit hook); failures are
// raised as host errors (zekErrMsgIdAndTxt, which does not return), so every
// resource is held by an owner that frees it on the way out.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "hda_client.h"
#include "libvk.h"
#include "libzek.h"

namespace quessen {

// ---- Client table -----------------------------------------------------------

// The table's clients by id, ascending. The table owns its clients; a client
// replaced by abandonThreadReconnect is released to its worker.
std::map<int, HdaClient*>& clientTable();
// Adds a client under the largest id + 1 (0 for an empty table); -1 when
// no id is left.
int addClient(HdaClient* client);
bool findClient(int id);
// The client of an id taken from input `a`; raises
// "opc:hda:Zek:InvalidClientObject" when there is none, and
// "opc:hda:Zek:Busy" when a command (one that a host callback interrupted)
// still waits for it.
HdaClient* lookupClient(const vkArray_tag* a);
// Raises "opc:hda:Zek:Busy" while a wait for the client is in progress.
void requireIdle(const HdaClient* client);

// How long the host waits for a worker to end after its quit message.
inline constexpr DWORD kJoinMs = 1000;
// How long "createClient" waits for the new worker to run its loop.
inline constexpr DWORD kReadyMs = 5000;

// Starts a new client with its worker; null when no thread could be made.
HdaClient* startClient();
// Tells a client's worker to quit and lets go of the client (see
// HdaClient::release).
void stopClient(HdaClient* client);

// ---- The plug-in lock --------------------------------------------------------------
// The plug-in stays locked while a client exists or a worker it let go of
// may still run this library's code. "reset" asks for the unlock; it
// happens as soon as the table is empty and every departed worker has
// ended, seen by that reset or by the next command or exit hook.

// Locks the plug-in (a client exists) and drops an unlock asked for earlier.
void keepLocked();
// Asks for the unlock once the table is empty.
void wantUnlock();
// After a client that never made it into the table was stopped: an
// unlocked plug-in is locked again while its worker may still run, and
// unlocks as "reset" asked once it has ended.
void lockWhileDeparted();
// Unlocks when the unlock was asked for, the table is empty and every
// departed worker has ended, waiting at most `waitMs` for them.
void settleLock(DWORD waitMs);

// ---- Waiting ------------------------------------------------------------------

// A request handed to a worker: the host's claim on it. Posting hands the
// record to the worker; complete() takes it back once the wait ended
// normally. An owner that goes out of scope otherwise (time-out,
// interrupt, any error) gives the record up, and it is freed once the
// worker is done with it.
template <class T>
class Posted {
 public:
  explicit Posted(std::unique_ptr<T> request) : request_(std::move(request)) {}
  ~Posted() {
    if (posted_ && request_) request_.release()->giveUp();
  }
  Posted(const Posted&) = delete;
  Posted& operator=(const Posted&) = delete;
  T* operator->() const { return request_.get(); }
  T& operator*() const { return *request_; }
  T* get() const { return request_.get(); }
  void markPosted() { posted_ = true; }
  void complete() { posted_ = false; }

 private:
  std::unique_ptr<T> request_;
  bool posted_ = false;
};

// What a wait that ends by time-out or interrupt does with the client
// before it raises: replace it by a fresh worker reconnected to the same
// server when it was connected (commands), replace it without reconnecting
// (the reconnection's own wait, so a hung server costs one time-out more,
// not an endless chain), or remove it from the table ("reset").
enum class OnGiveUp { kReconnect, kReplace, kRemove };

// Waits for the worker of client `id` with its time-out and the host's
// interrupt. Returns on completion; otherwise treats the client as `mode`
// says and raises "opc:hda:Zek:Timeout" or "opc:hda:Zek:CtrlC". Host
// callbacks and the script's SIGINT handler run inside the wait; a command
// of theirs on this client, and "reset", is refused as busy (see
// requireIdle), so the client and its completion signal stay the wait's.
void waitForWorker(int id, OnGiveUp mode = OnGiveUp::kReconnect);

// Resets the client's signal, posts the message with its request and waits.
// Raises `threadIdError` when the message cannot be posted.
template <class T>
void postAndWait(int id, HdaClient* client, UINT message, Posted<T>& request, const char* threadIdError,
                 OnGiveUp mode = OnGiveUp::kReconnect);
void postAndWait(int id, HdaClient* client, UINT message, const char* threadIdError,
                 OnGiveUp mode = OnGiveUp::kReconnect);

// Replaces client `id` by a fresh one under the same id (the old one is
// told to quit and left to its worker), reconnecting it when the old one
// was connected and `reconnect` is set.
void abandonThreadReconnect(int id, bool reconnect);
// Abandons client `id` and removes it from the table.
void abandonAndRemove(int id);

// Raises the identifier of a failed connection.
[[noreturn]] void raiseConnectError(HRESULT hr, const HdaClient& client);
[[noreturn]] void raiseReconnectError(HRESULT hr);
[[noreturn]] void raiseServerListError(HRESULT hr);

// ---- Commands --------------------------------------------------------------------

using Handler = void (*)(int nlhs, vkArray plhs[], int nrhs, const vkArray prhs[]);
void handleCreateClient(int nlhs, vkArray plhs[], int nrhs, const vkArray prhs[]);
void handleDeleteClient(int nlhs, vkArray plhs[], int nrhs, const vkArray prhs[]);
void handleReset(int nlhs, vkArray plhs[], int nrhs, const vkArray prhs[]);
void connectClient(int nlhs, vkArray plhs[], int nrhs, const vkArray prhs[]);
void handleDisconnect(int nlhs, vkArray plhs[], int nrhs, const vkArray prhs[]);
void GetServerList(int nlhs, vkArray plhs[], int nrhs, const vkArray prhs[]);
void handleGetNamespace(int nlhs, vkArray plhs[], int nrhs, const vkArray prhs[]);
void handleGetStatus(int nlhs, vkArray plhs[], int nrhs, const vkArray prhs[]);
void handleGetItemAttributes(int nlhs, vkArray plhs[], int nrhs, const vkArray prhs[]);
void handleGetAggregateTypes(int nlhs, vkArray plhs[], int nrhs, const vkArray prhs[]);
void handleReadRaw(int nlhs, vkArray plhs[], int nrhs, const vkArray prhs[]);
void handleReadAtTime(int nlhs, vkArray plhs[], int nrhs, const vkArray prhs[]);
void handleReadProcessed(int nlhs, vkArray plhs[], int nrhs, const vkArray prhs[]);
void handleReadModified(int nlhs, vkArray plhs[], int nrhs, const vkArray prhs[]);
void handleReadItemAttribute(int nlhs, vkArray plhs[], int nrhs, const vkArray prhs[]);

// Runs "reset" (the exit hook).
void resetAll();

}  // namespace quessen

// ---- Template definitions ---------------------------------------------------------

namespace quessen {

template <class T>
void postAndWait(int id, HdaClient* client, UINT message, Posted<T>& request, const char* threadIdError,
                 OnGiveUp mode) {
  client->signal.reset();
  if (!client->post(message, request.get())) zekErrMsgIdAndTxt(threadIdError, "%s", "");
  request.markPosted();
  waitForWorker(id, mode);
  request.complete();
}

}  // namespace quessen

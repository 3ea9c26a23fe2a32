// The server thread's handlers of the group, item and I/O requests. Each
// makes its OPC calls in a guard, turns a failure into the record's HRESULT
// and ErrorPair, stores its outputs in the record, and completes it
// (request.h). A group's interfaces live in the context's ServerGroups.
#include <cmath>
#include <functional>

#include "callback_sink.h"
#include "opc_exception.h"
#include "server_thread.h"
#include "shared_bstr.h"
#include "transactions.h"
#include "velmora_ids.h"

// Creates, connects, changes and removes OPC groups and items, and runs synchronous and
// asynchronous reads, writes, refreshes and cancels on them, all on the server thread. handlerFor
// maps a message to its handler. Most handlers run their body through serveRecord, which takes the
// record from the message's lParam, stores its result and error, and completes it. Groups live in
// the context's groups map, keyed by the client group handle; removeGroup takes a group out of
// that map, and the destructor here unadvises the data callback before the group's interfaces are
// released. Handlers that make something on the server (groups, clones, items) set an Undo that
// takes it back when the record's poster has given up.
ServerGroup::~ServerGroup() {
  // Unadvise runs only with both a connection point and a nonzero cookie; adviseDataCallback
  // clears both when an advise fails, so a group that was never advised skips it. The interfaces
  // are then released one by one, the group's IUnknown last.
  if (dataPoint && cookie) dataPoint->Unadvise(cookie);
  cookie = 0;
  dataPoint.reset();
  asyncIO.reset();
  syncIO.reset();
  items.reset();
  publicState.reset();
  state.reset();
  unknown.reset();
}

namespace {

// Task memory returned by a server call, freed on scope exit.
template <class T>
struct TaskArray {
  // Null until out() hands its address to a server call; CoTaskMemFree of null does nothing, so an
  // unused TaskArray is harmless.
  T* p = nullptr;
  TaskArray() = default;
  TaskArray(const TaskArray&) = delete;
  TaskArray& operator=(const TaskArray&) = delete;
  ~TaskArray() { CoTaskMemFree(p); }
  // Frees whatever an earlier call returned before handing out the address again, so one TaskArray
  // can serve a second call, as in the retry of onAddItems.
  T** out() {
    CoTaskMemFree(p);
    p = nullptr;
    return &p;
  }
};

// What a handler made on the server and must take back when its poster gave
// up (after a time-out or Ctrl-C): no host object will ever own it.
using Undo = std::function<void()>;

// The completion rule around a handler body. A body that made something on
// the server sets `undo`; it runs when the record's poster turns out to
// have given up, which complete() decides at once with the give-up.
template <class T, class Body>
bool serveRecord(const MSG& m, const char* fixedText, Body body, Undo* undo = nullptr) {
  // The record pointer travels in lParam; a message without one is ignored. Every path of
  // serveRecord returns false.
  auto* r = reinterpret_cast<T*>(m.lParam);
  if (!r) return false;
  try {
    const HRESULT hr = body(*r);
    r->hr = hr;
    // A body that already set a more specific identifier keeps it; only an empty error gets the
    // generic servererror text for the HRESULT.
    if (FAILED(hr) && r->error.id.empty())
      r->error.set(r->family() + ":servererror", COPCException::failureText(hr, fixedText));
    // A failed body cancels its undo, even one it set itself: onAddItems runs its undo before
    // failing, and clearing it here keeps it from running a second time.
    if (FAILED(hr) && undo) *undo = nullptr;
  } catch (...) {
    r->hr = E_FAIL;
    r->error.set(r->family() + ":serverexception", fixedText ? fixedText : "");
    if (undo) *undo = nullptr;
  }
  // complete() reports whether the poster has given up; only then does the undo take back what the
  // successful body made.
  if (Request::complete(r) && undo && *undo) (*undo)();
  return false;
}

// Returns null for a handle not in the context; most handlers then answer E_NOINTERFACE, while
// onRemoveItems and onCancelAsync answer S_OK.
ServerGroup* findGroup(ServerContext& c, DWORD handle) {
  auto it = c.groups.find(handle);
  return it == c.groups.end() ? nullptr : it->second.get();
}

// Converts seconds to a DWORD of milliseconds, clamped at both ends. For example, 0.5 gives 500,
// and 0.0004 gives 0.4, which truncates to 0. A negative value or NaN gives 0, because !(ms > 0)
// is also true for NaN. 5e6 seconds is 5e9 ms, which is clamped to 0xFFFFFFFF.
DWORD toMilliseconds(double seconds) {
  const double ms = seconds * 1000.0;
  if (!(ms > 0)) return 0;
  if (ms >= 4294967295.0) return 0xFFFFFFFFu;
  return static_cast<DWORD>(ms);
}

// Fills the record's GroupState from GetState. The locale and client handle are read into locals
// and dropped. The server allocates the name, which is freed whether or not it was converted; on
// failure or a null name, out.name is left unchanged.
HRESULT readState(ServerGroup& g, GroupState& out) {
  if (!g.state) return E_NOINTERFACE;
  LPWSTR name = nullptr;
  DWORD lcid = 0;
  OPCHANDLE client = 0;
  HRESULT hr = g.state->GetState(&out.updateRate, &out.active, &name, &out.timeBias, &out.deadband, &lcid, &client,
                                 &out.serverHandle);
  if (SUCCEEDED(hr) && name) out.name = CConverter::toNarrow(name);
  CoTaskMemFree(name);
  return hr;
}

// Runs one step of connecting a group. A server call that throws in it
// fails the step with E_FAIL and the operation's serverexception identifier
// with the step's own text.
template <class Step>
HRESULT connectStep(GroupRequest& r, const char* exceptionText, Step step) {
  try {
    // The step's own HRESULT, with any error it set, passes through unchanged; only a throw is
    // turned into E_FAIL.
    return step();
  } catch (...) {
    r.error.set(r.family() + ":serverexception", exceptionText);
    return E_FAIL;
  }
}

// The group's mandatory interfaces, then the optional public-state one.
HRESULT queryInterfaces(ServerGroup& g, GroupRequest& r) {
  const std::string serverError = r.family() + ":servererror";
  struct Query {
    REFIID iid;
    void** out;
    const char* name;
  };
  // Queried in this order. The first refusal stops the loop with an error naming that interface,
  // and the ComPtrs after it stay empty.
  const Query queries[] = {
      {IID_IOPCGroupStateMgt, g.state.outVoid(), "IID_IOPCGroupStateMgt"},
      {IID_IOPCItemMgt, g.items.outVoid(), "IID_IOPCItemMgt"},
      {IID_IOPCSyncIO, g.syncIO.outVoid(), "IID_IOPCSyncIO"},
      {IID_IOPCAsyncIO2, g.asyncIO.outVoid(), "IID_IOPCAsyncIO2"},
  };
  for (const Query& q : queries) {
    HRESULT hr = g.unknown->QueryInterface(q.iid, q.out);
    if (FAILED(hr)) {
      r.error.set(serverError, std::string(velmora_texts::kErrorWhilstQueryingInterface) + q.name);
      return hr;
    }
  }
  // A server without public groups answers E_NOINTERFACE, which is not an error; any other failure
  // is.
  HRESULT hr = g.unknown->QueryInterface(IID_IOPCPublicGroupStateMgt, g.publicState.outVoid());
  if (FAILED(hr) && hr != E_NOINTERFACE) {
    r.error.set(serverError, velmora_texts::kErrorQueryingServerInterfaces);
    return hr;
  }
  // Tells the poster whether MakePublic can work; onMakePublic needs publicState.
  r.havePublicState = static_cast<bool>(g.publicState);
  return S_OK;
}

// Advises the data callback. A refused advise fails when `failAdvise`; else
// it only warns, clears the record's callbackAdvised and succeeds: the group
// then works without asynchronous operations.
HRESULT adviseDataCallback(ServerContext& c, ServerGroup& g, GroupRequest& r, bool failAdvise) {
  ComPtr<IConnectionPointContainer> points;
  // Each step of the advise runs only when the step before it succeeded, so hr holds the first
  // failure.
  HRESULT hr = g.unknown->QueryInterface(IID_IConnectionPointContainer, points.outVoid());
  if (SUCCEEDED(hr)) hr = points->FindConnectionPoint(IID_IOPCDataCallback, g.dataPoint.out());
  if (SUCCEEDED(hr) && c.sink) hr = g.dataPoint->Advise(c.sink->unknown(), &g.cookie);
  else if (SUCCEEDED(hr)) hr = E_FAIL;
  if (SUCCEEDED(hr)) return hr;
  // Partial state is cleared so that the destructor never unadvises a cookie that was not granted.
  g.dataPoint.reset();
  g.cookie = 0;
  r.callbackAdvised = false;
  // connectInterfaces passes true for public and cloned groups and false for newly added ones.
  if (failAdvise) {
    r.error.set(r.family() + ":servererror", velmora_texts::kErrorQueryingDataCallback);
    return hr;
  }
  r.warnings.push_back(
      {velmora_ids::kAddGroupNoDataCallback,
       "OPC Data Callback is not available for this group.\nReason: " + COPCException::messageOf(hr) +
           "\nAsynchronous operations (READASYNC, WRITEASYNC, REFRESH), logging (START) and Data Change "
           "events will not work for this group. Only synchronous operations (READ, WRITE) will be "
           "supported."});
  return S_OK;
}

// Reads the group's state back into the record and takes its server handle.
HRESULT readBackState(ServerGroup& g, GroupRequest& r) {
  HRESULT hr = readState(g, r.state);
  if (FAILED(hr)) {
    r.error.set(r.family() + ":servererror", velmora_texts::kErrorOccurredWhilstRetrieving);
    return hr;
  }
  // removeGroup later removes the group from the server by this handle.
  g.serverHandle = r.state.serverHandle;
  return hr;
}

// Queries the group's interfaces, advises the data callback, reads the state
// back and enables the subscription. `failAdvise`: a refused advise is an
// error (else the group works without asynchronous operations).
HRESULT connectInterfaces(ServerContext& c, ServerGroup& g, GroupRequest& r, bool failAdvise) {
  // Order matters: the advise and the state read both need the interfaces from the first step, and
  // SetEnable needs asyncIO.
  HRESULT hr = connectStep(r, velmora_texts::kErrorQueryingServerInterfaces, [&] { return queryInterfaces(g, r); });
  if (FAILED(hr)) return hr;
  hr = connectStep(r, velmora_texts::kErrorQueryingDataCallback,
                   [&] { return adviseDataCallback(c, g, r, failAdvise); });
  if (FAILED(hr)) return hr;
  return connectStep(r, velmora_texts::kErrorOccurredWhilstRetrieving, [&] {
    const HRESULT stateHr = readBackState(g, r);
    if (FAILED(stateHr)) return stateHr;
    // Without a data callback there is no subscription to enable.
    if (!r.callbackAdvised) return S_OK;
    // The record's subscription flag is applied only once the callback is in place.
    return g.asyncIO->SetEnable(r.subscription);
  });
}

// Takes a group out of the context, unadvises and releases it, and removes a
// private group from the server (with FORCE when it must). A public group
// (added as public, or made public by this client) stays on the server: the
// other clients that use it keep it.
HRESULT removeGroup(ServerContext& c, DWORD handle, ErrorPair* pair) {
  auto it = c.groups.find(handle);
  // An unknown handle is not an error, which lets the add and clone handlers clear a possibly
  // stale entry unconditionally.
  if (it == c.groups.end()) return S_OK;
  // The group leaves the map before it is released, so its destructor (unadvise and releases) runs
  // with no entry left that points at it. Its handle and public flag are copied first, because the
  // object is gone after reset.
  std::unique_ptr<ServerGroup> g = std::move(it->second);
  c.groups.erase(it);
  const OPCHANDLE serverHandle = g->serverHandle;
  const bool isPublic = g->isPublic;
  g.reset();
  // Without a server connection the group is only dropped locally.
  if (isPublic || !c.server.server()) return S_OK;
  HRESULT hr = c.server.server()->RemoveGroup(serverHandle, FALSE);
  // RPC_E_DISCONNECTED means the server is gone, so there is no forced retry. Any other refusal is
  // retried with FORCE, and that is reported through pair when one is given.
  if (FAILED(hr) && hr != RPC_E_DISCONNECTED) {
    hr = c.server.server()->RemoveGroup(serverHandle, TRUE);
    if (pair)
      pair->set(velmora_ids::kRemoverServerGroupForcedRemoveGroup, velmora_texts::kGroupHadRemoved);
  }
  // Always S_OK, whatever the forced remove returned.
  return S_OK;
}

// ---------------------------------------------------------------------------
// Groups

// A new group stays in the context only once every step succeeded: a group
// the server made but that cannot be used is removed again at once.
bool keepOrRemove(ServerContext& c, GroupRequest& r, std::unique_ptr<ServerGroup> g, HRESULT hr, bool isPublic) {
  // The group enters the map even when a step failed, so that removeGroup can find it and remove
  // it from the server by its server handle. isPublic is set first, so a failed public group is
  // only dropped locally. Returns true only on success, and only then is an undo set.
  g->isPublic = isPublic;
  c.groups[r.group] = std::move(g);
  if (FAILED(hr)) removeGroup(c, r.group, nullptr);
  return SUCCEEDED(hr);
}

// Takes back a group whose adding poster gave up.
Undo undoGroup(ServerContext& c, DWORD handle) {
  // Captures the context by reference and the handle by value; the undo runs while complete() is
  // being handled, with the context still alive.
  return [&c, handle] { removeGroup(c, handle, nullptr); };
}

bool onAddGroup(ServerContext& c, const MSG& m) {
  Undo undo;
  return serveRecord<GroupRequest>(m, "Failed to add group object to server.", [&](GroupRequest& r) -> HRESULT {
    IOPCServer* server = c.server.server();
    if (!server) return E_NOINTERFACE;
    // Any entry already under this client handle is removed first, so the map's insert in
    // keepOrRemove replaces nothing still connected.
    removeGroup(c, r.group, nullptr);  // a stale entry of an earlier connection
    auto g = std::make_unique<ServerGroup>();
    SharedBstr name(r.name.c_str());
    // Bias and deadband are passed in and may be revised by the server. The revised update rate is
    // received but not stored.
    LONG bias = r.timeBias;
    FLOAT deadband = r.deadband;
    OPCHANDLE serverHandle = 0;
    DWORD revised = 0;
    HRESULT hr = server->AddGroup(name.wide(), r.active, toMilliseconds(r.updateRateSeconds), r.group, &bias,
                                  &deadband, localeIndexToLcid(1), &serverHandle, &revised, IID_IUnknown,
                                  g->unknown.out());
    // A duplicate name gets its own identifier; other failures get serveRecord's generic text.
    if (hr == OPC_E_DUPLICATENAME) r.error.set(velmora_ids::kAddGroupServerError, COPCException::messageOf(hr));
    if (FAILED(hr)) return hr;
    // Set before connectInterfaces, so that a group that fails to connect can still be removed
    // from the server.
    g->serverHandle = serverHandle;
    ServerGroup& sg = *g;
    // false: a refused data callback only warns, and the group still works for synchronous reads
    // and writes.
    hr = connectInterfaces(c, sg, r, false);
    if (keepOrRemove(c, r, std::move(g), hr, false)) undo = undoGroup(c, r.group);
    return hr;
  }, &undo);
}

bool onAddPublicGroup(ServerContext& c, const MSG& m) {
  // Written without serveRecord so that it can use its own identifiers, but it keeps the same
  // completion and undo rule.
  auto* r = reinterpret_cast<GroupRequest*>(m.lParam);
  if (!r) return false;
  Undo undo;
  try {
    IOPCServerPublicGroups* groups = c.server.publicGroups();
    auto g = std::make_unique<ServerGroup>();
    SharedBstr name(r->name.c_str());
    // A server without the public-groups interface gives E_NOINTERFACE, which is reported as not
    // supported.
    HRESULT hr = groups ? groups->GetPublicGroupByName(name.wide(), IID_IUnknown, g->unknown.out()) : E_NOINTERFACE;
    // E_INVALIDARG is treated like a missing group, and both report the OPC_E_NOTFOUND message.
    if (hr == OPC_E_NOTFOUND || hr == E_INVALIDARG) {
      r->error.set(velmora_ids::kAddPublicGroupServerError, COPCException::messageOf(OPC_E_NOTFOUND));
    } else if (FAILED(hr)) {
      if (!groups) r->error.set(velmora_ids::kAddPublicGroupNotSupported, velmora_texts::kServerDoesSupport);
      else r->error.set(velmora_ids::kAddPublicGroupServerError, velmora_texts::kFailedAddPublic);
    } else {
      ServerGroup& sg = *g;
      // true: a public group without a data callback is not kept.
      hr = connectInterfaces(c, sg, *r, true);
      // The group reports this client's handle in its callbacks.
      if (SUCCEEDED(hr)) {
        DWORD revised = 0;
        OPCHANDLE client = r->group;
        // Only the client handle is passed; the null pointers leave the rest of the group's state
        // as it is.
        hr = sg.state->SetState(nullptr, &revised, nullptr, nullptr, nullptr, nullptr, &client);
        if (FAILED(hr)) r->error.set(velmora_ids::kAddPublicGroupServerError, velmora_texts::kFailedAddPublic);
      }
      // isPublic true: a public group that fails is only dropped locally, never removed from the
      // server.
      if (keepOrRemove(c, *r, std::move(g), hr, true)) undo = undoGroup(c, r->group);
    }
    r->hr = hr;
  } catch (...) {
    r->hr = E_FAIL;
    r->error.set(velmora_ids::kAddPublicGroupServerException, velmora_texts::kFailedAddPublic);
    // A throw clears any undo already set, so the group is not taken back even if the poster has
    // given up.
    undo = nullptr;
  }
  if (Request::complete(r) && undo) undo();
  return false;
}

bool onCloneGroup(ServerContext& c, const MSG& m) {
  Undo undo;
  return serveRecord<GroupRequest>(m, "Error occurred whilst cloning group.", [&](GroupRequest& r) -> HRESULT {
    ServerGroup* source = findGroup(c, r.sourceGroup);
    // The source must exist and have its state interface, since the clone is made through that
    // interface.
    if (!source || !source->state) return E_NOINTERFACE;
    removeGroup(c, r.group, nullptr);
    auto g = std::make_unique<ServerGroup>();
    SharedBstr name(r.name.c_str());
    HRESULT hr = source->state->CloneGroup(name.wide(), IID_IUnknown, g->unknown.out());
    if (hr == OPC_E_DUPLICATENAME) r.error.set(velmora_ids::kCloneGroupServerError, COPCException::messageOf(hr));
    if (FAILED(hr)) return hr;
    ServerGroup& sg = *g;
    hr = connectStep(r, velmora_texts::kErrorQueryingServerInterfaces, [&] {
      // Only the state interface is taken here, since the server handle read and SetState that
      // follow need nothing else.
      const HRESULT queried = sg.unknown->QueryInterface(IID_IOPCGroupStateMgt, sg.state.outVoid());
      if (FAILED(queried))
        r.error.set(velmora_ids::kCloneGroupServerError,
                    std::string(velmora_texts::kErrorWhilstQueryingInterface) + "IID_IOPCGroupStateMgt");
      return queried;
    });
    // The clone's server handle before anything else can fail: a clone that
    // cannot be used is removed again by that handle.
    if (SUCCEEDED(hr))
      hr = connectStep(r, velmora_texts::kErrorOccurredWhilstRetrieving, [&] { return readBackState(sg, r); });
    // Advised with the clone's own client handle set first, so that no
    // callback of the clone carries the source's handle.
    if (SUCCEEDED(hr))
      hr = connectStep(r, velmora_texts::kErrorOccurredWhilstRetrieving, [&] {
        DWORD revised = 0;
        OPCHANDLE client = r.group;
        return sg.state->SetState(nullptr, &revised, nullptr, nullptr, nullptr, nullptr, &client);
      });
    // true: a clone without a data callback is not kept.
    if (SUCCEEDED(hr)) hr = connectInterfaces(c, sg, r, true);
    // A clone is always private, so a failed one is removed from the server.
    if (keepOrRemove(c, r, std::move(g), hr, false)) undo = undoGroup(c, r.group);
    return hr;
  }, &undo);
}

bool onMakePublic(ServerContext& c, const MSG& m) {
  return serveRecord<GroupRequest>(m, "Error occurred whilst making the group public.", [&](GroupRequest& r) -> HRESULT {
    ServerGroup* g = findGroup(c, r.group);
    // publicState is present only when the group's server offered it, as reported in
    // havePublicState.
    if (!g || !g->publicState) return E_NOINTERFACE;
    HRESULT hr = g->publicState->MoveToPublic();
    if (hr == OPC_E_DUPLICATENAME) {
      r.error.set(velmora_ids::kMakePublicAlreadyPublic, COPCException::messageOf(hr));
      return hr;
    }
    if (FAILED(hr)) {
      r.error.set(velmora_ids::kMakePublicServerError, velmora_texts::kErrorOccurredWhilst);
      return hr;
    }
    // Public on the server from here on, whatever fails below: the group is
    // never removed from the server by this client again.
    g->isPublic = true;
    hr = connectStep(r, velmora_texts::kErrorOccurredWhilstRetrieving, [&] {
      // The state is read again so the record shows the group as it now is on the server.
      const HRESULT read = readState(*g, r.state);
      if (FAILED(read)) r.error.set(velmora_ids::kMakePublicServerError, velmora_texts::kErrorOccurredWhilstRetrieving);
      return read;
    });
    if (FAILED(hr)) return hr;
    // asyncIO is checked again here: unlike the connect path, nothing here guarantees it.
    return g->asyncIO ? g->asyncIO->SetEnable(r.subscription) : S_OK;
  });
}

bool onRemoveGroup(ServerContext& c, const MSG& m) {
  // removeGroup always returns S_OK, so this record never gets the generic error. Any forced
  // remove is reported through r.error.
  return serveRecord<GroupRequest>(m, nullptr, [&](GroupRequest& r) {
    // A group whose "GroupType" is public stays on the server.
    if (ServerGroup* g = findGroup(c, r.group); g && !r.isPrivate) g->isPublic = true;
    return removeGroup(c, r.group, &r.error);
  });
}

bool onEnumerateItems(ServerContext& c, const MSG& m) {
  return serveRecord<GroupRequest>(m, "Error creating 1 or more group server items.", [&](GroupRequest& r) -> HRESULT {
    ServerGroup* g = findGroup(c, r.group);
    if (!g || !g->items) return E_NOINTERFACE;
    ComPtr<IUnknown> unknown;
    HRESULT hr = g->items->CreateEnumerator(IID_IEnumOPCItemAttributes, unknown.out());
    if (FAILED(hr)) {
      r.error.set(velmora_ids::kFunctionServer, COPCException::failureText(hr, "Error creating 1 or more group server items."));
      return hr;
    }
    // S_FALSE means the group has no items: the empty list is the result.
    if (hr == S_FALSE || !unknown) return S_OK;
    ComPtr<IEnumOPCItemAttributes> e;
    hr = unknown->QueryInterface(IID_IEnumOPCItemAttributes, e.outVoid());
    if (FAILED(hr)) {
      r.error.set(velmora_ids::kFunctionServer, velmora_texts::kErrorOccurredWhilstQuerying);
      return E_FAIL;
    }
    // One at a time until the enumerator ends: no count is trusted.
    for (;;) {
      // A fresh TaskArray in each pass frees that pass's array. The strings, blob and VARIANT
      // inside it are freed by hand, because freeing the array does not free what its members
      // point to.
      TaskArray<OPCITEMATTRIBUTES> a;
      ULONG fetched = 0;
      hr = e->Next(1, a.out(), &fetched);
      // A failed Next, a fetch of nothing, or a null array ends the list; the items gathered so
      // far are kept and the handler returns S_OK.
      if (FAILED(hr) || fetched < 1 || !a.p) break;
      OPCITEMATTRIBUTES& at = a.p[0];
      ServerItem item;
      // A null item ID becomes an empty string.
      item.itemId = at.szItemID ? CConverter::toNarrow(at.szItemID) : std::string();
      item.active = at.bActive;
      item.serverHandle = at.hServer;
      item.accessRights = at.dwAccessRights;
      item.requested = at.vtRequestedDataType;
      item.canonical = at.vtCanonicalDataType;
      CoTaskMemFree(at.szAccessPath);
      CoTaskMemFree(at.szItemID);
      CoTaskMemFree(at.pBlob);
      VariantClear(&at.vEUInfo);
      r.serverItems.push_back(std::move(item));
    }
    return S_OK;
  });
}

bool onSetName(ServerContext& c, const MSG& m) {
  return serveRecord<GroupRequest>(m, "Failed to change the server group name.", [&](GroupRequest& r) -> HRESULT {
    ServerGroup* g = findGroup(c, r.group);
    if (!g || !g->state) return E_NOINTERFACE;
    SharedBstr name(r.name.c_str());
    HRESULT hr = g->state->SetName(name.wide());
    // A duplicate name is reported with the server's own message; any other failure uses the fixed
    // text.
    if (hr == OPC_E_DUPLICATENAME) r.error.set(velmora_ids::kSetServerGroupNameServerError, COPCException::messageOf(hr));
    else if (FAILED(hr)) r.error.set(velmora_ids::kSetServerGroupNameServerError, velmora_texts::kFailedChangeServer);
    return hr;
  });
}

bool onSetClientHandles(ServerContext& c, const MSG& m) {
  return serveRecord<GroupRequest>(m, "Failed to add public group object to server.", [&](GroupRequest& r) -> HRESULT {
    ServerGroup* g = findGroup(c, r.group);
    if (!g || !g->items) return E_NOINTERFACE;
    const DWORD n = static_cast<DWORD>(r.serverHandles.size());
    // No handles, or a count of client handles that differs from the count of server handles,
    // returns S_OK without calling the server.
    if (n == 0 || r.clientHandles.size() != n) return S_OK;
    TaskArray<HRESULT> errors;
    HRESULT hr = g->items->SetClientHandles(n, r.serverHandles.data(), r.clientHandles.data(), errors.out());
    if (FAILED(hr)) return hr;
    // Any failed item turns the whole call into E_FAIL, which serveRecord reports with the generic
    // text.
    for (DWORD i = 0; errors.p && i < n; ++i)
      if (FAILED(errors.p[i])) return E_FAIL;
    return S_OK;
  });
}

bool onSetSubscription(ServerContext& c, const MSG& m) {
  return serveRecord<GroupRequest>(m, "Failed to set server subscription.", [&](GroupRequest& r) -> HRESULT {
    ServerGroup* g = findGroup(c, r.group);
    if (!g || !g->asyncIO) return E_NOINTERFACE;
    // Fails with E_NOINTERFACE for a group that has no asyncIO.
    return g->asyncIO->SetEnable(r.subscription);
  });
}

bool onSetGroupState(ServerContext& c, const MSG& m) {
  auto* r = reinterpret_cast<GroupRequest*>(m.lParam);
  // The text is copied out of the record first, so the pointer handed to serveRecord stays valid
  // for the whole call. A null record gives an empty text, and serveRecord then returns at once.
  const std::string failText = r ? r->failText : std::string();
  return serveRecord<GroupRequest>(m, failText.c_str(), [&](GroupRequest& r) -> HRESULT {
    ServerGroup* g = findGroup(c, r.group);
    if (!g || !g->state) return E_NOINTERFACE;
    DWORD revised = 0;
    OPCHANDLE client = r.group;
    LONG bias = r.timeBias;
    FLOAT deadband = r.deadband;
    BOOL active = r.active;
    DWORD rate = r.rateMs;
    // Only the fields whose change flag is set are passed; a null pointer leaves that field
    // unchanged. The client handle is always set back to r.group.
    HRESULT hr = g->state->SetState(r.changeRate ? &rate : nullptr, &revised, r.changeActive ? &active : nullptr,
                                    r.changeBias ? &bias : nullptr, r.changeDeadband ? &deadband : nullptr, nullptr,
                                    &client);
    // The revised rate is stored even when SetState failed.
    r.state.updateRate = revised;
    return hr;
  });
}

// ---------------------------------------------------------------------------
// Items

bool onAddItems(ServerContext& c, const MSG& m) {
  Undo undo;
  return serveRecord<ItemRequest>(m, "Failed to add item object to server.", [&](ItemRequest& r) -> HRESULT {
    ServerGroup* g = findGroup(c, r.group);
    if (!g || !g->items) return E_NOINTERFACE;
    SharedBstr id(r.itemId.c_str());
    // An empty access path: the item is found by its ID alone.
    WCHAR emptyPath[1] = {0};
    OPCITEMDEF def{};
    def.szAccessPath = emptyPath;
    def.szItemID = const_cast<LPWSTR>(id.wide());
    def.bActive = r.active;
    def.hClient = r.clientHandle;
    def.vtRequestedDataType = r.requested;
    TaskArray<OPCITEMRESULT> results;
    TaskArray<HRESULT> errors;
    HRESULT hr = g->items->AddItems(1, &def, results.out(), errors.out());
    // A type refusal can come back as the call's result or as the item's own error. For example,
    // VT_R8 (5) requested for an array item is retried as VT_R8 | VT_ARRAY, which is 0x2005.
    auto typeRefused = [&](HRESULT h) { return h == DISP_E_TYPEMISMATCH || h == OPC_E_BADTYPE; };
    if (typeRefused(hr) || (SUCCEEDED(hr) && errors.p && typeRefused(errors.p[0]))) {
      // An array item asked for by its element type: ask again for the
      // array (the first call's arrays are freed by out()).
      if (results.p && SUCCEEDED(hr)) CoTaskMemFree(results.p[0].pBlob);
      // The record keeps the widened type, so the poster sees what was actually asked for.
      r.requested = static_cast<VARTYPE>(r.requested | VT_ARRAY);
      def.vtRequestedDataType = r.requested;
      hr = g->items->AddItems(1, &def, results.out(), errors.out());
    }
    if (FAILED(hr)) return hr;
    // A call that returned no error array counts as success for the item.
    const HRESULT itemHr = errors.p ? errors.p[0] : S_OK;
    // An item error, or a successful call with no results, fails the add with the item's own code,
    // or E_FAIL when there is none.
    if (FAILED(itemHr) || !results.p) {
      r.error.set(velmora_ids::kAddItemServerError,
                  COPCException::failureText(FAILED(itemHr) ? itemHr : E_FAIL, "Failed to add item object to server."));
      return E_FAIL;
    }
    OPCITEMRESULT& res = results.p[0];
    r.serverHandle = res.hServer;
    r.canonical = res.vtCanonicalDataType;
    r.accessRights = res.dwAccessRights;
    CoTaskMemFree(res.pBlob);
    res.pBlob = nullptr;
    // The undo looks the group up again when it runs, so a group removed in the meantime is
    // skipped. The handle is captured by value because the record may be gone by then.
    undo = [&c, group = r.group, handle = r.serverHandle] {
      ServerGroup* owner = findGroup(c, group);
      if (!owner || !owner->items) return;
      TaskArray<HRESULT> removeErrors;
      OPCHANDLE h = handle;
      owner->items->RemoveItems(1, &h, removeErrors.out());
    };
    // VT_EMPTY asks for the canonical type, which is then fixed on the server with SetDatatypes.
    if (r.requested == VT_EMPTY) {
      TaskArray<HRESULT> typeErrors;
      VARTYPE canonical = r.canonical;
      OPCHANDLE handle = r.serverHandle;
      hr = g->items->SetDatatypes(1, &handle, &canonical, typeErrors.out());
      // The add fails as a whole: the item does not stay on the server.
      if (FAILED(hr)) undo();
    }
    return hr;
  }, &undo);
}

bool onRemoveItems(ServerContext& c, const MSG& m) {
  return serveRecord<ItemRequest>(m, nullptr, [&](ItemRequest& r) -> HRESULT {
    ServerGroup* g = findGroup(c, r.group);
    // Requests that are not private, unknown groups, groups without item management, and public
    // groups all return S_OK without touching the server.
    if (!r.isPrivate || !g || !g->items || g->isPublic) return S_OK;
    TaskArray<HRESULT> errors;
    OPCHANDLE handle = r.serverHandle;
    return g->items->RemoveItems(1, &handle, errors.out());
  });
}

// A failed item of a successful call is reported with the call's result.
HRESULT itemResult(ItemRequest& r, HRESULT hr, const HRESULT* errors, const char* id, const char* failText) {
  // The call's success does not cover a failed single item. For example, with hr S_OK and
  // errors[0] OPC_E_INVALIDHANDLE, that code is reported and returned.
  if (SUCCEEDED(hr) && errors && FAILED(errors[0])) {
    r.error.set(id, COPCException::failureText(errors[0], failText));
    return errors[0];
  }
  return hr;
}

bool onSetItemActive(ServerContext& c, const MSG& m) {
  constexpr const char* kText = "Failed to set Active property for server item.";
  return serveRecord<ItemRequest>(m, kText, [&](ItemRequest& r) -> HRESULT {
    ServerGroup* g = findGroup(c, r.group);
    if (!g || !g->items) return E_NOINTERFACE;
    TaskArray<HRESULT> errors;
    OPCHANDLE handle = r.serverHandle;
    HRESULT hr = g->items->SetActiveState(1, &handle, r.active, errors.out());
    return itemResult(r, hr, errors.p, velmora_ids::kSetServerGroupActiveServerError, kText);
  });
}

bool onSetItemDataType(ServerContext& c, const MSG& m) {
  constexpr const char* kText = "Failed to set DataType property for server item.";
  return serveRecord<ItemRequest>(m, kText, [&](ItemRequest& r) -> HRESULT {
    ServerGroup* g = findGroup(c, r.group);
    if (!g || !g->items) return E_NOINTERFACE;
    TaskArray<HRESULT> errors;
    OPCHANDLE handle = r.serverHandle;
    VARTYPE vt = r.requested;
    HRESULT hr = g->items->SetDatatypes(1, &handle, &vt, errors.out());
    return itemResult(r, hr, errors.p, velmora_ids::kSetServerDataTypeServerError, kText);
  });
}

// ---------------------------------------------------------------------------
// Reads and writes

void keepItemErrors(IoRequest& r, const HRESULT* errors) {
  // One entry per handle, S_OK throughout when the server returned no array. When there is an
  // array, it is read for handles.size() entries.
  r.itemErrors.assign(r.handles.size(), S_OK);
  for (std::size_t i = 0; errors && i < r.handles.size(); ++i) r.itemErrors[i] = errors[i];
}

bool onReadAsync(ServerContext& c, const MSG& m) {
  return serveRecord<IoRequest>(m, "Error reading items.", [&](IoRequest& r) -> HRESULT {
    ServerGroup* g = findGroup(c, r.group);
    if (!g || !g->asyncIO) return E_NOINTERFACE;
    TaskArray<HRESULT> errors;
    HRESULT hr = g->asyncIO->Read(static_cast<DWORD>(r.handles.size()), r.handles.data(), r.transactionId,
                                  &r.cancelId, errors.out());
    keepItemErrors(r, errors.p);
    // Only a started transaction gets its cancel ID recorded, so a later cancel can find it.
    if (SUCCEEDED(hr)) transactions::setCancelId(r.transactionId, r.cancelId);
    return hr;
  });
}

bool onWriteAsync(ServerContext& c, const MSG& m) {
  return serveRecord<IoRequest>(m, "Error writing to items.", [&](IoRequest& r) -> HRESULT {
    ServerGroup* g = findGroup(c, r.group);
    if (!g || !g->asyncIO) return E_NOINTERFACE;
    TaskArray<HRESULT> errors;
    HRESULT hr = g->asyncIO->Write(static_cast<DWORD>(r.handles.size()), r.handles.data(), r.values.data(),
                                   r.transactionId, &r.cancelId, errors.out());
    keepItemErrors(r, errors.p);
    if (SUCCEEDED(hr)) transactions::setCancelId(r.transactionId, r.cancelId);
    return hr;
  });
}

bool onRead(ServerContext& c, const MSG& m) {
  return serveRecord<IoRequest>(m, "Error reading items.", [&](IoRequest& r) -> HRESULT {
    ServerGroup* g = findGroup(c, r.group);
    if (!g || !g->syncIO) return E_NOINTERFACE;
    TaskArray<OPCITEMSTATE> states;
    TaskArray<HRESULT> errors;
    const DWORD n = static_cast<DWORD>(r.handles.size());
    HRESULT hr = g->syncIO->Read(r.source, n, r.handles.data(), states.out(), errors.out());
    if (SUCCEEDED(hr)) {
      // Item errors and states are kept only when the call succeeded; on failure both lists are
      // left as they were.
      keepItemErrors(r, errors.p);
      r.states.resize(n);
      for (DWORD i = 0; states.p && i < n; ++i) {
        ItemState& s = r.states[i];
        s.clientHandle = states.p[i].hClient;
        s.stamp = states.p[i].ftTimeStamp;
        s.quality = states.p[i].wQuality;
        s.value = states.p[i].vDataValue;  // moved: not cleared here
        // Leaves the source VARIANT empty, so the value it held now belongs only to the ItemState.
        VariantInit(&states.p[i].vDataValue);
      }
    }
    return hr;
  });
}

bool onWrite(ServerContext& c, const MSG& m) {
  return serveRecord<IoRequest>(m, "Error writing to items.", [&](IoRequest& r) -> HRESULT {
    ServerGroup* g = findGroup(c, r.group);
    if (!g || !g->syncIO) return E_NOINTERFACE;
    TaskArray<HRESULT> errors;
    // Per-item errors are kept whether or not the call succeeded.
    HRESULT hr = g->syncIO->Write(static_cast<DWORD>(r.handles.size()), r.handles.data(), r.values.data(), errors.out());
    keepItemErrors(r, errors.p);
    return hr;
  });
}

bool onCancelAsync(ServerContext& c, const MSG& m) {
  return serveRecord<IoRequest>(m, nullptr, [&](IoRequest& r) -> HRESULT {
    ServerGroup* g = findGroup(c, r.group);
    if (!g || !g->asyncIO) return S_OK;
    HRESULT hr = S_OK;
    // Here r.handles holds cancel IDs, not item handles. Each one is cancelled, and only the last
    // result is kept.
    for (DWORD cancelId : r.handles) hr = g->asyncIO->Cancel2(cancelId);
    // The result of a cancel is not examined by the poster.
    return SUCCEEDED(hr) ? hr : S_FALSE;
  });
}

bool onRefresh(ServerContext& c, const MSG& m) {
  return serveRecord<IoRequest>(m, "Error reading items.", [&](IoRequest& r) -> HRESULT {
    ServerGroup* g = findGroup(c, r.group);
    if (!g || !g->asyncIO) return E_NOINTERFACE;
    // A refresh has no per-item errors; the source chooses between cached and device values.
    HRESULT hr = g->asyncIO->Refresh2(r.source, r.transactionId, &r.cancelId);
    if (SUCCEEDED(hr)) transactions::setCancelId(r.transactionId, r.cancelId);
    return hr;
  });
}

}  // namespace

namespace group_handlers {

RequestHandler handlerFor(UINT message) {
  // Any message not listed returns nullptr: there is no handler in this set.
  switch (message) {
    case msg::kReadAsync: return onReadAsync;
    case msg::kWriteAsync: return onWriteAsync;
    case msg::kRead: return onRead;
    case msg::kWrite: return onWrite;
    case msg::kCancelAsync: return onCancelAsync;
    case msg::kRefresh: return onRefresh;
    case msg::kRemoveGroup: return onRemoveGroup;
    case msg::kAddGroup: return onAddGroup;
    case msg::kAddItems: return onAddItems;
    case msg::kSetSubscription: return onSetSubscription;
    case msg::kSetGroupState: return onSetGroupState;
    case msg::kSetItemActive: return onSetItemActive;
    case msg::kSetItemDataType: return onSetItemDataType;
    case msg::kRemoveItems: return onRemoveItems;
    case msg::kAddPublicGroup: return onAddPublicGroup;
    case msg::kEnumerateItems: return onEnumerateItems;
    case msg::kMakePublic: return onMakePublic;
    case msg::kCloneGroup: return onCloneGroup;
    case msg::kSetGroupName: return onSetName;
    case msg::kSetClientHandles: return onSetClientHandles;
    default: return nullptr;
  }
}

// Each pass removes the first entry, which removeGroup erases, so the loop ends. begin() is taken
// again on every pass because the erase invalidates iterators.
void removeAll(ServerContext& c) {
  while (!c.groups.empty()) removeGroup(c, c.groups.begin()->first, nullptr);
}

}  // namespace group_handlers

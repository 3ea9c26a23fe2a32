// The server thread: start-up, message loop, end, and the handlers of the
// client's own requests (disconnect, browse, item properties, server
// queries, public group removal).
#include "server_thread.h"

#include <array>
#include <atomic>

#include "callback_sink.h"
#include "event_records.h"
#include "opc_exception.h"
#include "opcda_client.h"
#include "velmora_ids.h"

// ---------------------------------------------------------------------------
// ServerLink

bool ServerLink::post(UINT message, WPARAM wParam, Request* record) {
  // The record pointer travels as the message's LPARAM, and the handler casts it back to its own
  // record type, so the message number and the record type must match the handler table. On false
  // the message was not queued, and the record is still the caller's.
  return postRaw(message, wParam, reinterpret_cast<LPARAM>(record));
}

bool ServerLink::postRaw(UINT message, WPARAM wParam, LPARAM lParam) {
  // The lock makes the check and the post one step against close(): once close() has returned, no
  // further message enters the queue, which drain() relies on to answer everything already queued.
  std::lock_guard<std::mutex> lock(mu_);
  // threadId_ stays 0 until setThreadId runs. The refusal sets the same last error that
  // PostThreadMessageW gives for a bad thread, so callers read one error either way.
  if (!accepting_ || threadId_ == 0) {
    SetLastError(ERROR_INVALID_THREAD_ID);
    return false;
  }
  return PostThreadMessageW(threadId_, message, wParam, lParam) != FALSE;
}

void ServerLink::setThreadId(DWORD id) {
  std::lock_guard<std::mutex> lock(mu_);
  threadId_ = id;
}

DWORD ServerLink::threadId() const {
  std::lock_guard<std::mutex> lock(mu_);
  return threadId_;
}

// drain() calls this before emptying the queue; after it, postRaw refuses every message.
void ServerLink::close() {
  std::lock_guard<std::mutex> lock(mu_);
  accepting_ = false;
}

// run() calls this when the poster gave up the start record.
void ServerLink::detach() {
  std::lock_guard<std::mutex> lock(mu_);
  client_ = nullptr;
}

ItemPropsRequest::~ItemPropsRequest() {
  // onItemProps copies the server's VARIANTs into the record bitwise, so the record owns them and
  // clearing them here frees any strings or arrays they hold.
  for (auto& v : values) VariantClear(&v);
}

namespace {

// ---------------------------------------------------------------------------
// Helpers for handlers


// The completion rule: an empty identifier becomes the operation's
// servererror identifier; the text is the fixed text for E_FAIL, else the
// message of the HRESULT.
void failWith(Request& r, HRESULT hr, const char* fixedText) {
  // An error the body already set, such as onItemPropIds' own identifier, is kept; only hr is
  // overwritten.
  r.hr = hr;
  if (r.error.id.empty()) r.error.set(r.family() + ":servererror", COPCException::failureText(hr, fixedText));
}

// Any other failure: the operation's serverexception identifier with its
// fixed text.
void exceptionIn(Request& r, const char* fixedText) {
  // Unlike failWith, this overwrites any error the body had set.
  r.hr = E_FAIL;
  r.error.set(r.family() + ":serverexception", fixedText ? fixedText : "");
}

// Runs a handler body with the completion rule around it.
template <class T, class Body>
bool serve(const MSG& m, const char* fixedText, Body body) {
  // The cast is unchecked, so T must be the type the poster sent with this message. A null LPARAM
  // is ignored and the loop goes on.
  auto* r = reinterpret_cast<T*>(m.lParam);
  if (!r) return false;
  try {
    // Example: a body returns E_NOINTERFACE with no error set, giving hr = E_NOINTERFACE, id =
    // family + ":servererror", and text from failureText(E_NOINTERFACE, fixedText).
    HRESULT hr = body(*r);
    if (FAILED(hr)) failWith(*r, hr, fixedText);
    else r->hr = hr;
  } catch (COPCException& e) {
    // A COPCException that carries a success code still counts as a failure: hr becomes E_FAIL, so
    // the poster sees FAILED(hr).
    r->hr = FAILED(e.getHResult()) ? e.getHResult() : E_FAIL;
    if (r->error.id.empty()) r->error.set(r->family() + ":servererror", e.getMessage());
  } catch (...) {
    exceptionIn(*r, fixedText);
  }
  // This is the handler's last use of r. If the poster already gave up, the record is deleted
  // inside complete().
  Request::complete(r);
  return false;
}

template <class T>
HRESULT need(T* p) {
  return p ? S_OK : E_NOINTERFACE;
}

// ---------------------------------------------------------------------------
// kDisconnect disconnect

bool onDisconnect(ServerContext& c, const MSG& m) {
  // Unlike the serve-wrapped handlers, a null record does not skip the work. Returning true ends
  // serve(c), so run() goes on to drain and tear down.
  auto* r = reinterpret_cast<ServerRequest*>(m.lParam);
  HRESULT hr = S_OK;
  try {
    // Groups are removed before the server reference is released, and the client is told only
    // after both.
    group_handlers::removeAll(c);
    c.server.release();
    c.link->withClient([](COpcda* client) { client->onServerDisconnected(); });
  } catch (...) {
    hr = E_FAIL;
    if (r) r->error.set(velmora_ids::kDisconnectServerException, velmora_texts::kFailedDisconnectFrom);
  }
  if (r) {
    r->hr = hr;
    Request::complete(r);
  }
  return true;
}

// kShutdown shutdown notice from the server
bool onShutdown(ServerContext& c, const MSG& m) {
  // Here LPARAM is a BSTR reason, not a record, so this handler frees it; SysFreeString accepts
  // null. drain() frees the reasons of notices that were never handled.
  auto* reason = reinterpret_cast<BSTR>(m.lParam);
  std::string text = reason ? CConverter::toNarrow(reason) : std::string();
  SysFreeString(reason);
  // Logging ends before the groups go: nothing waits for records that can
  // no longer come.
  {
    HostWork later;  // handed to the host once the client's lock is released
    c.link->withClient([&](COpcda* client) { client->stopLoggingOfGroups(later); });
  }
  // A failure here is swallowed, so the server reference is still released and the client is still
  // told.
  try {
    group_handlers::removeAll(c);
  } catch (...) {
    // The server is going anyway.
  }
  c.server.release();
  c.link->withClient([&](COpcda* client) { client->onServerShutdown(text); });
  // Like a disconnect, this ends the message loop.
  return true;
}

// ---------------------------------------------------------------------------
// kNamespace namespace browse

struct BrowseError {
  std::string text;
};

// Example text: "Failed to retrieve flat namespace. Server error: " followed by the message of hr.
std::string serverError(HRESULT hr) { return ". Server error: " + COPCException::messageOf(hr); }

// Reads one name from an enumerator (false at the end or on failure).
bool nextName(IEnumString* e, std::string& out) {
  // Each call fetches one string and frees it on every path, including a failed Next that still
  // returned one. The end of the list and a failure both return false.
  LPOLESTR name = nullptr;
  ULONG fetched = 0;
  HRESULT hr = e->Next(1, &name, &fetched);
  if (FAILED(hr) || fetched == 0 || !name) {
    CoTaskMemFree(name);
    return false;
  }
  out = CConverter::toNarrow(name);
  CoTaskMemFree(name);
  return true;
}

// When the server cannot map a browse name to an item id, the name itself is used.
std::string itemIdOf(IOPCBrowseServerAddressSpace* b, const std::string& name) {
  SharedBstr wide(name.c_str());
  TaskString id;
  HRESULT hr = b->GetItemID(const_cast<LPWSTR>(wide.wide()), id.out());
  if (FAILED(hr) || !id.p) return name;
  return CConverter::toNarrow(id.p);
}

// Lists names of one kind into `node`; stops when the poster gives up
// (returns false then).
bool listLeaves(IOPCBrowseServerAddressSpace* b, NamespaceRequest& r, NamespaceNode& node, OPCBROWSETYPE type) {
  // Leaves are listed at the server's current browse position, so browseTree must already have
  // moved there. A successful call that returns no enumerator lists nothing.
  const NamespaceBrowseOptions& o = r.options;
  SharedBstr filter(o.filter.c_str());
  ComPtr<IEnumString> names;
  HRESULT hr = b->BrowseOPCItemIDs(type, filter.wide(), o.dataType, o.accessRights, names.out());
  if (FAILED(hr)) {
    if (type == OPC_FLAT) throw BrowseError{"Failed to retrieve flat namespace." + serverError(hr)};
    throw BrowseError{"Failed to retrieve leaf nodes from " + node.itemId + serverError(hr)};
  }
  std::string name;
  // The give-up check runs before each fetch, so a long list stops soon after a time-out;
  // complete() then frees the partial result with the record.
  while (names && !r.posterGaveUp() && nextName(names.p, name)) {
    auto child = std::make_unique<NamespaceNode>();
    child->name = name;
    child->itemId = itemIdOf(b, name);
    child->kind = NamespaceNode::kLeaf;
    node.children.push_back(std::move(child));
  }
  return !r.posterGaveUp();
}

// A hierarchical browse from the current position with an explicit stack:
// each frame is a branch whose sub-branches are being walked.
void browseTree(IOPCBrowseServerAddressSpace* b, NamespaceRequest& r, std::vector<ErrorPair>& warnings) {
  // The root frame has depth 1, and a frame of depth d opens its sub-branches only when d <
  // o.depth or depth is +-Inf. Example: depth 1 lists the root's branches and leaves but opens
  // none of its branches; depth 2 also lists what lies inside each root branch.
  const NamespaceBrowseOptions& o = r.options;
  const bool unlimited = CKvConversions::isInf(o.depth);
  struct Frame {
    Frame(NamespaceNode* n, int d) : node(n), depth(d) {}
    NamespaceNode* node;
    int depth;
    // The enumerator is kept in the frame, so the frame resumes listing once its child frames are
    // popped.
    ComPtr<IEnumString> branches;
    bool opened = false;
  };
  // The stack size equals how many levels the browse position lies below the start. Each push
  // follows one OPC_BROWSE_DOWN, and each pop except the root's is followed by one OPC_BROWSE_UP.
  std::vector<std::unique_ptr<Frame>> stack;
  stack.push_back(std::make_unique<Frame>(&r.root, 1));
  bool warnedDepth = false;
  SharedBstr filter(o.filter.c_str());
  while (!stack.empty()) {
    if (r.posterGaveUp()) return;
    Frame& f = *stack.back();
    if (!f.opened) {
      f.opened = true;
      // The enumerator is opened once per frame, on its first turn, after the position has moved
      // to this frame's branch.
      HRESULT hr = b->BrowseOPCItemIDs(OPC_BRANCH, filter.wide(), o.dataType, o.accessRights, f.branches.out());
      if (FAILED(hr)) throw BrowseError{"Failed to retrieve branch nodes from " + f.node->itemId + serverError(hr)};
    }
    std::string name;
    if (f.branches && nextName(f.branches.p, name)) {
      auto child = std::make_unique<NamespaceNode>();
      child->name = name;
      child->itemId = itemIdOf(b, name);
      child->kind = NamespaceNode::kBranch;
      NamespaceNode* added = child.get();
      f.node->children.push_back(std::move(child));
      // Branches past the depth limit stay in the tree but are not opened.
      if (!(unlimited || f.depth < o.depth)) continue;
      // At the level cap the branch is kept but not entered, and the warning is added once per
      // browse however many branches reach the cap.
      if (static_cast<int>(stack.size()) >= NamespaceRequest::kMaxLevels) {
        if (!warnedDepth) {
          warnings.push_back({velmora_ids::kGetNamespaceDepthLimit,
                              "The namespace is deeper than 256 levels; deeper branches are listed without their "
                              "contents."});
          warnedDepth = true;
        }
        continue;
      }
      SharedBstr wide(name.c_str());
      // The child is recorded before the move, so a failed move throws with its item id in the
      // text. The pushed frame opens its enumerator on the next turn.
      HRESULT hr = b->ChangeBrowsePosition(OPC_BROWSE_DOWN, wide.wide());
      if (FAILED(hr))
        throw BrowseError{"ChangeBrowsePosition failed browsing down to " + added->itemId + serverError(hr)};
      const int depth = f.depth + 1;
      stack.push_back(std::make_unique<Frame>(added, depth));
      continue;
    }
    // All sub-branches are done, so the enumerator is released and the leaves are then listed at
    // this same position.
    f.branches.reset();
    if (r.posterGaveUp()) return;
    // When the poster gives up during the leaf listing, the walk ends without moving back up.
    if (!listLeaves(b, r, *f.node, OPC_LEAF)) return;
    NamespaceNode* done = f.node;
    stack.pop_back();
    // Popping the root makes no move up, so the server stays at the start position.
    if (!stack.empty()) {
      HRESULT hr = b->ChangeBrowsePosition(OPC_BROWSE_UP, u"");
      if (FAILED(hr))
        throw BrowseError{"Failed browsing up in tree recursion from " + done->itemId + " to " +
                          stack.back()->node->itemId + serverError(hr)};
    }
  }
}

bool onNamespace(ServerContext& c, const MSG& m) {
  // A hierarchical server is walked from startItemId. A flat server accepts only an empty start
  // and gets one flat list.
  auto* r = reinterpret_cast<NamespaceRequest*>(m.lParam);
  if (!r) return false;
  try {
    IOPCBrowseServerAddressSpace* b = c.server.browse();
    if (!b) throw COPCException(E_NOINTERFACE);
    OPCNAMESPACETYPE organisation = OPC_NS_FLAT;
    HRESULT hr = b->QueryOrganization(&organisation);
    if (FAILED(hr)) throw COPCException(hr);
    const std::string& start = r->options.startItemId;
    r->root.itemId = start;
    r->root.kind = NamespaceNode::kRoot;
    if (organisation == OPC_NS_HIERARCHIAL) {
      SharedBstr wide(start.c_str());
      hr = b->ChangeBrowsePosition(OPC_BROWSE_TO, wide.wide());
      // A failed move to a nonempty start means the start was not found. With an empty start,
      // E_INVALIDARG is accepted and the walk begins at the current position; any other failure is
      // reported.
      if (FAILED(hr) && !start.empty()) {
        r->hr = E_FAIL;
        r->error.set(velmora_ids::kGetNamespaceStartitemidNotFound, velmora_texts::kStartitemidBranchServer);
      } else if (FAILED(hr) && hr != E_INVALIDARG) {
        r->hr = E_FAIL;
        r->error.set(velmora_ids::kGetNamespaceFailed, velmora_texts::kErrorRetrievingNamespace);
      }
      // browseTree reports its failures as BrowseError. When the poster gives up it returns
      // normally and leaves a partial tree.
      if (r->error.empty()) browseTree(b, *r, r->warnings);
    } else if (!start.empty()) {
      r->hr = E_FAIL;
      r->error.set(velmora_ids::kGetNamespaceStartitemidNotSupported, velmora_texts::kServerDosSupport);
    } else {
      listLeaves(b, *r, r->root, OPC_FLAT);
    }
  } catch (COPCException& e) {
    r->hr = E_FAIL;
    r->error.set(velmora_ids::kGetNamespaceServerError, e.getMessage());
  } catch (BrowseError& e) {
    r->hr = E_FAIL;
    r->warnings.push_back({velmora_ids::kGetNamespaceFailed, e.text});
    r->error.set(velmora_ids::kGetNamespaceServerError, e.text);
  } catch (...) {
    r->hr = E_FAIL;
    r->error.set(velmora_ids::kGetNamespaceServerException, velmora_texts::kCatchAll);
  }
  Request::complete(r);
  return false;
}

// ---------------------------------------------------------------------------
// kItemProps, kItemPropIds item properties

HRESULT queryAvailable(IOPCItemProperties* p, ItemPropsRequest& r) {
  // The server's three parallel arrays are copied, using 0, empty text or VT_EMPTY where an array
  // came back null. Every block is freed whether or not the call succeeded. A success that lists
  // no properties becomes OPC_E_INVALIDITEMID.
  SharedBstr id(r.itemId.c_str());
  DWORD count = 0;
  DWORD* ids = nullptr;
  LPWSTR* descriptions = nullptr;
  VARTYPE* types = nullptr;
  HRESULT hr = p->QueryAvailableProperties(const_cast<LPWSTR>(id.wide()), &count, &ids, &descriptions, &types);
  if (SUCCEEDED(hr)) {
    for (DWORD i = 0; i < count; ++i) {
      r.availableIds.push_back(ids ? ids[i] : 0);
      r.descriptions.push_back(descriptions ? CConverter::toNarrow(descriptions[i]) : std::string());
      r.types.push_back(types ? types[i] : static_cast<VARTYPE>(VT_EMPTY));
    }
  }
  // Each description string is freed before the array that holds them.
  for (DWORD i = 0; descriptions && i < count; ++i) CoTaskMemFree(descriptions[i]);
  CoTaskMemFree(ids);
  CoTaskMemFree(descriptions);
  CoTaskMemFree(types);
  if (SUCCEEDED(hr) && count == 0) return OPC_E_INVALIDITEMID;
  return hr;
}

bool onItemProps(ServerContext& c, const MSG& m) {
  return serve<ItemPropsRequest>(m, "Failed to retrieve property information.", [&](ItemPropsRequest& r) {
    IOPCItemProperties* p = c.server.itemProperties();
    if (!p) return E_NOINTERFACE;
    HRESULT hr = queryAvailable(p, r);
    // With no property ids requested, only the list of available properties is filled.
    if (FAILED(hr) || r.requested.empty()) return hr;
    SharedBstr id(r.itemId.c_str());
    const DWORD n = static_cast<DWORD>(r.requested.size());
    VARIANT* values = nullptr;
    HRESULT* errors = nullptr;
    hr = p->GetItemProperties(const_cast<LPWSTR>(id.wide()), n, r.requested.data(), &values, &errors);
    if (SUCCEEDED(hr)) {
      // Errors default to E_FAIL, so a null errors array marks every value as failed. Values stay
      // VT_EMPTY when the values array is null.
      r.values.resize(n);
      r.valueErrors.assign(n, E_FAIL);
      for (DWORD i = 0; i < n; ++i) {
        VariantInit(&r.values[i]);
        if (values) {
          r.values[i] = values[i];  // moved: the server's copy is not cleared
        }
        if (errors) r.valueErrors[i] = errors[i];
      }
    }
    CoTaskMemFree(values);
    CoTaskMemFree(errors);
    // Item ids are looked up only after the values were read; a failed read ends the handler with
    // that HRESULT.
    if (FAILED(hr)) return hr;
    LPWSTR* itemIds = nullptr;
    errors = nullptr;
    // The same n ids are used. propItemIds defaults to empty strings and itemIdErrors to E_FAIL.
    hr = p->LookupItemIDs(const_cast<LPWSTR>(id.wide()), n, r.requested.data(), &itemIds, &errors);
    if (SUCCEEDED(hr)) {
      r.propItemIds.assign(n, std::string());
      r.itemIdErrors.assign(n, E_FAIL);
      for (DWORD i = 0; i < n; ++i) {
        if (itemIds) r.propItemIds[i] = CConverter::toNarrow(itemIds[i]);
        if (errors) r.itemIdErrors[i] = errors[i];
      }
    }
    for (DWORD i = 0; itemIds && i < n; ++i) CoTaskMemFree(itemIds[i]);
    CoTaskMemFree(itemIds);
    CoTaskMemFree(errors);
    return hr;
  });
}

bool onItemPropIds(ServerContext& c, const MSG& m) {
  return serve<ItemPropsRequest>(m, "Failed to query property information.", [&](ItemPropsRequest& r) {
    IOPCItemProperties* p = c.server.itemProperties();
    if (!p) return E_NOINTERFACE;
    HRESULT hr = queryAvailable(p, r);
    // This identifier survives, because failWith keeps a set id and only adds hr.
    if (hr == OPC_E_UNKNOWNITEMID || hr == OPC_E_INVALIDITEMID)
      r.error.set(velmora_ids::kServerItemPropIdsServerError, COPCException::messageOf(hr));
    return hr;
  });
}

// ---------------------------------------------------------------------------
// kServerError, kSetLocale, kScanRate, kServerInfo server queries

bool onServerError(ServerContext& c, const MSG& m) {
  // The error text is asked for in the server's locale, or in the system default when the locale
  // query fails.
  return serve<ServerRequest>(m, "Failed to retrieve server error.", [&](ServerRequest& r) {
    if (!c.server.server()) return E_NOINTERFACE;
    LCID locale = LOCALE_SYSTEM_DEFAULT;
    if (FAILED(c.server.common()->GetLocaleID(&locale))) locale = LOCALE_SYSTEM_DEFAULT;
    TaskString text;
    HRESULT hr = c.server.server()->GetErrorString(r.codeToLookUp, locale, text.out());
    if (SUCCEEDED(hr)) r.resultText = CConverter::toNarrow(text.p);
    return hr;
  });
}

bool onSetLocale(ServerContext& c, const MSG& m) {
  return serve<ServerRequest>(m, "Failed to set LocaleID for client.",
                              [&](ServerRequest& r) { return c.server.common()->SetLocaleID(r.locale); });
}

bool onScanRate(ServerContext& c, const MSG& m) {
  // A failure of this one property becomes the handler's HRESULT under its own identifier, which
  // failWith keeps. A value that does not convert to float leaves r.scanRate unchanged.
  return serve<ServerRequest>(m, "Failed to retrieve Scanrate property for server item.", [&](ServerRequest& r) {
    IOPCItemProperties* p = c.server.itemProperties();
    if (!p) return E_NOINTERFACE;
    SharedBstr id(r.itemId.c_str());
    DWORD property = 6;
    VARIANT* values = nullptr;
    HRESULT* errors = nullptr;
    HRESULT hr = p->GetItemProperties(const_cast<LPWSTR>(id.wide()), 1, &property, &values, &errors);
    if (SUCCEEDED(hr) && errors && FAILED(errors[0])) {
      r.error.set(velmora_ids::kGetServerScanRateServerError,
                  COPCException::failureText(errors[0], "Failed to retrieve Scanrate property for server item."));
      hr = errors[0];
    } else if (SUCCEEDED(hr) && values) {
      VARIANT f;
      VariantInit(&f);
      if (SUCCEEDED(VariantChangeType(&f, &values[0], 0, VT_R4))) r.scanRate = f.fltVal;
    }
    // Only one property was asked for, so only the first VARIANT is cleared.
    if (values) VariantClear(&values[0]);
    CoTaskMemFree(values);
    CoTaskMemFree(errors);
    return hr;
  });
}

bool onServerInfo(ServerContext& c, const MSG& m) {
  // This handler is not wrapped in serve. The hr of refreshStatus is the result, the getters are
  // read even when it failed, and any failure gets a fixed identifier and text rather than the
  // family's servererror.
  auto* r = reinterpret_cast<ServerRequest*>(m.lParam);
  if (!r) return false;
  try {
    r->hr = c.server.refreshStatus();
    r->vendorInfo = c.server.vendorInfo();
    r->softwareVersion = c.server.softwareVersion();
    r->startTime = c.server.startTime();
    r->currentTime = c.server.currentTime();
    r->lastUpdateTime = c.server.lastUpdateTime();
    r->serverState = CStringParser::serverStateName(static_cast<int>(c.server.serverState())).narrow();
    r->bandwidth = c.server.bandwidth();
    r->publicGroups = c.server.publicGroupNames();
    // The mask of the live connection, taken at connect: the server is never
    // activated a second time over it.
    r->missingMask = c.mask;
  } catch (...) {
    r->hr = E_FAIL;
  }
  if (FAILED(r->hr)) r->error.set(velmora_ids::kOpcServerInfoServerError, velmora_texts::kErrorObtainingInformation);
  Request::complete(r);
  return false;
}

// ---------------------------------------------------------------------------
// kRemovePublicGroup remove public group

bool onRemovePublicGroup(ServerContext& c, const MSG& m) {
  // The group is looked up by name to learn the server handle that RemovePublicGroup needs.
  // OPC_E_NOTFOUND and E_INVALIDARG from the lookup both report OPC_E_NOTFOUND's message.
  auto* r = reinterpret_cast<PublicGroupRequest*>(m.lParam);
  if (!r) return false;
  const char* notFound = velmora_ids::kRemovePublicGroupServerError;
  try {
    IOPCServerPublicGroups* groups = c.server.publicGroups();
    ComPtr<IUnknown> group;
    SharedBstr name(r->name.c_str());
    // A server without the public-groups interface gets E_NOINTERFACE here and the not-supported
    // identifier below.
    HRESULT hr = groups ? groups->GetPublicGroupByName(name.wide(), IID_IUnknown, group.out()) : E_NOINTERFACE;
    if (hr == OPC_E_NOTFOUND || hr == E_INVALIDARG) {
      r->hr = hr;
      r->error.set(notFound, COPCException::messageOf(OPC_E_NOTFOUND));
    } else if (FAILED(hr)) {
      r->hr = hr;
      if (!groups) r->error.set(velmora_ids::kRemovePublicGroupNotSupported, velmora_texts::kServerDoesSupport);
      else r->error.set(notFound, "Failed to remove public group from the server.");
    } else {
      OPCHANDLE handle = 0;
      {
        ComPtr<IOPCGroupStateMgt> state;
        hr = group->QueryInterface(IID_IOPCGroupStateMgt, state.outVoid());
        if (SUCCEEDED(hr)) {
          DWORD rate = 0;
          BOOL active = FALSE;
          LPWSTR groupName = nullptr;
          LONG bias = 0;
          FLOAT deadband = 0;
          DWORD lcid = 0;
          OPCHANDLE client = 0;
          hr = state->GetState(&rate, &active, &groupName, &bias, &deadband, &lcid, &client, &handle);
          CoTaskMemFree(groupName);
        }
      }
      // The handler's own reference to the group is released before the removal is asked for.
      group.reset();
      // FALSE does not force the removal, so the server may answer OPC_S_INUSE while references
      // remain.
      if (SUCCEEDED(hr)) hr = groups->RemovePublicGroup(handle, FALSE);
      // OPC_S_INUSE gives the poster hr S_OK together with a nonempty error pair that holds the
      // explanation.
      if (hr == OPC_S_INUSE) {
        r->hr = S_OK;
        r->error.set(notFound,
                     "The public group was not removed because references exist.\nGroup will be marked as deleted "
                     "and will be removed by the server when all references to this object are released.");
      } else if (FAILED(hr)) {
        r->hr = hr;
        r->error.set(notFound, "Failed to remove public group from the server.");
      } else {
        r->hr = hr;
      }
    }
  } catch (...) {
    r->hr = E_FAIL;
    r->error.set(velmora_ids::kRemovePublicGroupServerException, "");
  }
  Request::complete(r);
  return false;
}

// ---------------------------------------------------------------------------
// The handler table

bool notHandled(ServerContext&, const MSG& m) {
  // Any request message without a handler of its own is completed with E_NOTIMPL and the family's
  // internalerror identifier, so its poster is woken at once.
  if (auto* r = reinterpret_cast<Request*>(m.lParam)) {
    r->hr = E_NOTIMPL;
    r->error.set(r->family() + ":internalerror", "The request is not supported.");
    Request::complete(r);
  }
  return false;
}

// There is one slot for each message from msg::kFirst to msg::kLast inclusive, indexed by message
// - kFirst.
constexpr std::size_t kTableSize = msg::kLast - msg::kFirst + 1;

std::array<RequestHandler, kTableSize>& table() {
  // The table is built once, on first use. Later at() calls win: notHandled first, then the null
  // slots, then this file's handlers, then the group handlers, which replace any earlier entry for
  // the messages they claim.
  static std::array<RequestHandler, kTableSize> t = [] {
    std::array<RequestHandler, kTableSize> init{};
    auto at = [&](UINT message, RequestHandler h) { init[message - msg::kFirst] = h; };
    for (UINT message = msg::kFirst; message <= msg::kLast; ++message) at(message, notHandled);
    // Messages without a request.
    at(1041, nullptr);
    at(1044, nullptr);
    at(1055, nullptr);
    at(msg::kItemProps, onItemProps);
    at(msg::kItemPropIds, onItemPropIds);
    at(msg::kNamespace, onNamespace);
    at(msg::kServerError, onServerError);
    at(msg::kSetLocale, onSetLocale);
    at(msg::kScanRate, onScanRate);
    at(msg::kServerInfo, onServerInfo);
    at(msg::kDisconnect, onDisconnect);
    at(msg::kShutdown, onShutdown);
    at(msg::kRemovePublicGroup, onRemovePublicGroup);
    for (UINT message = msg::kFirst; message <= msg::kLast; ++message)
      if (RequestHandler h = group_handlers::handlerFor(message)) at(message, h);
    return init;
  }();
  return t;
}

bool isRequest(UINT message) {
  return message >= msg::kFirst && message <= msg::kLast && table()[message - msg::kFirst] != nullptr;
}

// ---------------------------------------------------------------------------
// Start-up, loop and end

void startUp(ServerContext& c, StartRequest& s) {
  // The steps run in order. The first failure stores hr and error in the start record and returns,
  // and whatever was already built in c is left for tearDown.
  s.hr = S_OK;
  try {
    c.sink = new (std::nothrow) COPCDataCallback(c.link);
    if (!c.sink) {
      s.hr = E_FAIL;
      s.error.set(velmora_ids::kDaConnectServerError, velmora_texts::kFailedInitializeCallback);
      return;
    }
    c.server.setHost(s.host);
    c.progId = s.progId;
    s.hr = c.server.createInstance(s.progId, s.error);
    if (FAILED(s.hr)) return;
    DWORD count = 0;
    LCID* locales = nullptr;
    // A failed locale query is not an error; the locale list stays empty.
    if (SUCCEEDED(c.server.common()->QueryAvailableLocaleIDs(&count, &locales)) && locales)
      s.locales.assign(locales, locales + count);
    CoTaskMemFree(locales);
    OPCSERVERSTATUS* status = nullptr;
    HRESULT hr = c.server.server()->GetStatus(&status);
    if (FAILED(hr) || !status) {
      s.hr = FAILED(hr) ? hr : E_FAIL;
      s.error.set(velmora_ids::kDaConnectServerError, COPCException::messageOf(s.hr));
      return;
    }
    s.serverState = static_cast<DWORD>(status->dwServerState);
    CoTaskMemFree(status->szVendorInfo);
    CoTaskMemFree(status);
    // The mask is also kept in c, and onServerInfo reports it later without asking the server
    // again.
    c.mask = c.server.missingMask();
    s.missingMask = c.mask;
    // The shutdown notice: a server without its connection point fails the
    // connect; one that refuses the advise still connects.
    IConnectionPointContainer* points = c.server.connectionPoints();
    hr = points ? points->FindConnectionPoint(IID_IOPCShutdown, c.shutdownPoint.out()) : E_NOINTERFACE;
    // A success that yields no connection point counts as E_FAIL.
    if (SUCCEEDED(hr) && !c.shutdownPoint) hr = E_FAIL;
    if (FAILED(hr)) {
      s.hr = hr;
      s.error.set(velmora_ids::kDaConnectServerError, COPCException::messageOf(hr));
      return;
    }
    // On failure the cookie and the point are cleared, so tearDown makes no Unadvise.
    hr = c.shutdownPoint->Advise(c.sink->unknown(), &c.cookie);
    if (FAILED(hr)) {
      c.cookie = 0;
      c.shutdownPoint.reset();
      s.warnings.push_back(
          {velmora_ids::kDaConnectShutdown,
           "Shutdown callback will not work for this server:\nReason: " + COPCException::messageOf(hr) +
               "\nEnsure that the OPC server's running identity is included in the DCOM default access permissions "
               "for this machine."});
    }
  } catch (...) {
    s.hr = E_FAIL;
    s.error.set(velmora_ids::kDaConnectServerError, velmora_texts::kErrorConnectingServer);
  }
}

// GetMessageW returns 0 for WM_QUIT and -1 on error, and both end the loop. A handler that returns
// true (disconnect, shutdown) also ends it.
void serve(ServerContext& c) {
  MSG m;
  for (;;) {
    BOOL got = GetMessageW(&m, nullptr, 0, 0);
    if (got <= 0) return;
    if (!isRequest(m.message)) {
      DispatchMessageW(&m);
      continue;
    }
    if (table()[m.message - msg::kFirst](c, m)) return;
  }
}

// At the end: no more posts, then everything still queued is answered
// (a record whose poster gave up is freed by its completion).
void drain(ServerContext& c) {
  // After close(), each record still queued is completed with RPC_E_DISCONNECTED. That wakes its
  // poster, or frees the record if the poster gave up. A queued shutdown notice's BSTR is freed
  // instead.
  c.link->close();
  MSG m;
  while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
    if (m.message == msg::kShutdown) {
      SysFreeString(reinterpret_cast<BSTR>(m.lParam));
    } else if (isRequest(m.message) && m.lParam) {
      Request::completeUnhandled(reinterpret_cast<Request*>(m.lParam));
    }
  }
}

void tearDown(ServerContext& c) {
  // Teardown order is groups, shutdown advise, server, then the sink, and the cookie and pointers
  // are reset.
  group_handlers::removeAll(c);
  if (c.cookie && c.shutdownPoint) c.shutdownPoint->Unadvise(c.cookie);
  c.cookie = 0;
  c.shutdownPoint.reset();
  c.server.release();
  if (c.sink) c.sink->Release();
  c.sink = nullptr;
}

}  // namespace

namespace server_thread {

void setHandler(UINT message, RequestHandler handler) {
  // Messages outside the range are ignored. A null handler turns the message into one that is
  // dispatched.
  if (message >= msg::kFirst && message <= msg::kLast) table()[message - msg::kFirst] = handler;
}

// Thread entry. param is the start record, and its completion reports the connect's result to the
// poster.
DWORD WINAPI run(LPVOID param) {
  auto* start = static_cast<StartRequest*>(param);
  if (!start) return 1;
  // The queue exists before the start record is answered, so every post
  // that follows a successful connect finds it.
  MSG peek;
  PeekMessageW(&peek, nullptr, 0, 0, PM_NOREMOVE);
  // Any successful result, S_FALSE included, is matched by the CoUninitialize at the end.
  HRESULT init = CoInitialize(nullptr);
  bool cleanupFailed = false;
  {
    // The scope ends c's lifetime, so its COM references go before CoUninitialize.
    ServerContext c;
    c.link = start->link;
    if (FAILED(init)) {
      start->hr = init;
      start->error.set(velmora_ids::kDaConnectServerError, COPCException::messageOf(init));
    } else {
      startUp(c, *start);
    }
    // This is read before complete(), since afterwards the record may be freed or back with the
    // poster.
    const bool failed = FAILED(start->hr);
    // A connect that gave up owns nothing of this thread any more: complete()
    // then frees the start record, and the thread tears itself down.
    const bool abandoned = Request::complete(start);
    if (abandoned) c.link->detach();
    // A failed or abandoned connect skips the loop but still drains and tears down, so queued
    // records are answered and a partly created server is released.
    if (!abandoned && !failed) serve(c);
    drain(c);
    try {
      tearDown(c);
    } catch (...) {
      cleanupFailed = true;
    }
    if (cleanupFailed) c.link->withClient([](COpcda* client) { client->onCleanupFailed(); });
  }
  if (SUCCEEDED(init)) CoUninitialize();
  return 0;
}

}  // namespace server_thread

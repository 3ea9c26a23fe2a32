/*
 * Implements the browse-tree helpers, the text and VARIANT helpers used by the call log and
 * counters, and the gate methods of a simulation's shared State. Every call is recorded by a
 * LogStart/LogFinish pair, matched through a serial number. Enter applies the delay, then the
 * block, then the injected result of a method, and wakes waiters on cv. InterfaceFault and
 * ItemError look up the other fault tables. Each gate method takes mu itself; Resolve expects the
 * caller to hold it.
 */
#include "state.h"

#include <chrono>

#include "kvwin/text.h"

namespace kvsim::hda {

// A linear search that returns the first match in insertion order. The branch flag must match too,
// so a leaf and a branch may share a name.
TreeNode* TreeNode::Child(std::u16string_view childName, bool wantBranch) {
  for (auto& c : children)
    if (c->branch == wantBranch && c->name == childName) return c.get();
  return nullptr;
}

// For example, "A.B.C" gives A, B, C; "A..B" gives A, "", B; a trailing dot gives a trailing empty
// name; an empty path gives no names at all.
std::vector<std::u16string> SplitPath(std::u16string_view path) {
  std::vector<std::u16string> out;
  if (path.empty()) return out;
  std::size_t from = 0;
  for (;;) {
    std::size_t dot = path.find(u'.', from);
    out.emplace_back(path.substr(from, dot == std::u16string_view::npos ? std::u16string_view::npos : dot - from));
    if (dot == std::u16string_view::npos) return out;
    from = dot + 1;
  }
}

// Joining "" and "X" gives "X"; joining "A" and "B" gives "A.B".
std::u16string JoinPath(std::u16string_view parent, std::u16string_view name) {
  std::u16string out(parent);
  if (!out.empty()) out += u'.';
  out += name;
  return out;
}

// Each item id is split at its first dot, so "Random.Int4" becomes branch Random with leaf Int4,
// which keeps the full id. Branches are reused, so items sharing a prefix land under one branch.
// An id without a dot has npos as dot, which makes npos + 1 wrap to 0, so the leaf takes the whole
// id under a branch of the same name.
std::unique_ptr<TreeNode> DefaultTree() {
  auto root = std::make_unique<TreeNode>();
  for (const auto& item : Items()) {
    std::u16string_view id = item.id;
    std::size_t dot = id.find(u'.');
    std::u16string branchName(id.substr(0, dot));
    TreeNode* branch = root->Child(branchName, true);
    if (!branch) {
      root->children.push_back(std::make_unique<TreeNode>());
      branch = root->children.back().get();
      branch->name = branchName;
    }
    auto leaf = std::make_unique<TreeNode>();
    leaf->name = std::u16string(id.substr(dot + 1));
    leaf->branch = false;
    leaf->itemId = std::u16string(id);
    branch->children.push_back(std::move(leaf));
  }
  return root;
}

// The first call returns the needed size including the terminator. A size of 1 or less (empty text
// or a failed conversion) gives "". pop_back removes the copied terminator.
std::string Narrow(const char16_t* text) {
  if (!text) return "(null)";
  int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return {};
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  out.pop_back();
  return out;
}

// A non-null BSTR counts one. Any non-null array counts one SAFEARRAY, and for BSTR arrays each
// non-null element of the first bound also counts one.
void CountInside(const VARIANT& v, std::uint64_t* bstrs, std::uint64_t* safeArrays) {
  if (v.vt == VT_BSTR && v.bstrVal) ++*bstrs;
  if ((v.vt & VT_ARRAY) && v.parray) {
    ++*safeArrays;
    if ((v.vt & VT_TYPEMASK) == VT_BSTR) {
      SAFEARRAY* sa = v.parray;
      for (ULONG k = 0; k < sa->rgsabound[0].cElements; ++k)
        if (static_cast<BSTR*>(sa->pvData)[k]) ++*bstrs;
    }
  }
}

}  // namespace kvsim::hda

namespace kvsim {

using namespace hda;

// The offer starts with every aggregate and attribute id from the tables; SetAggregates and
// SetAttributes replace these lists.
HdaSimulation::State::State() {
  for (const auto& a : hda::Aggregates()) aggregates.push_back(a.id);
  for (const auto& a : hda::Attributes()) attributes.push_back(a.id);
}

namespace {
// Walks real branches only (link targets are real paths).
TreeNode* ResolveReal(TreeNode* root, std::u16string_view path) {
  // Fails on a link, so a link target cannot lead through another link: such a target resolves to
  // null.
  TreeNode* node = root;
  for (const auto& name : SplitPath(path)) {
    node = node->Child(name, true);
    if (!node || node->isLink) return nullptr;
  }
  return node;
}
}  // namespace

// A link is followed by resolving its target from the root, and the walk then continues from
// there. For example, "L.X" with L linked to "A.B" walks A, B and then X under B. An empty path
// gives the root.
TreeNode* HdaSimulation::State::Resolve(std::u16string_view path) const {
  TreeNode* node = tree.get();
  for (const auto& name : SplitPath(path)) {
    node = node->Child(name, true);
    if (!node) return nullptr;
    if (node->isLink) {
      node = ResolveReal(tree.get(), node->linkTarget);
      if (!node) return nullptr;
    }
  }
  return node;
}

// At kCallLogLimit the oldest entry and its serial are dropped together to keep both deques
// parallel. Serials grow from 1 and are never reused, so LogFinish still finds a call after the
// log has shifted.
std::uint64_t HdaSimulation::State::LogStart(std::string_view method, DWORD thread, DWORD apartmentThread,
                                             std::string detail) {
  std::lock_guard lock(mu);
  HdaCall call;
  call.method = std::string(method);
  call.detail = std::move(detail);
  call.threadId = thread;
  call.apartmentThread = apartmentThread;
  if (log.size() >= HdaSimulation::kCallLogLimit) {
    log.pop_front();
    logSerials.pop_front();
  }
  log.push_back(std::move(call));
  logSerials.push_back(nextSerial);
  return nextSerial++;
}

void HdaSimulation::State::LogFinish(std::uint64_t serial, HRESULT hr) {
  {
    std::lock_guard lock(mu);
    // Searched from the newest entry backwards. When the entry has already been dropped or
    // cleared, nothing is updated, but cv is still notified.
    for (std::size_t k = logSerials.size(); k-- > 0;) {
      if (logSerials[k] == serial) {
        log[k].result = hr;
        log[k].finished = true;
        break;
      }
    }
  }
  cv.notify_all();
}

// The order of steps is: the stopped check, the delay, the block, a second stopped check, and then
// the injected result. The epoch is captured on entry, so a Stop or ClearFaults that bumps
// releaseEpoch ends both the delay and the block early.
HRESULT HdaSimulation::State::Enter(const Run& r, std::string_view method) {
  std::unique_lock lock(mu);
  if (r.stopped) return RPC_E_DISCONNECTED;
  std::uint64_t epoch = releaseEpoch;
  auto released = [&] { return r.stopped.load() || releaseEpoch != epoch; };
  auto delay = delays.find(method);
  if (delay != delays.end() && delay->second) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(delay->second);
    cv.wait_until(lock, until, released);
  }
  // Skipped when the delay was ended by a release. While blocked, the method is counted in
  // waitingInBlock and cv is notified so WaitForBlockedCalls can see the count.
  if (!released() && blocked.count(method)) {
    auto waiting = waitingInBlock.try_emplace(std::string(method), 0).first;
    ++waiting->second;
    cv.notify_all();
    cv.wait(lock, [&] { return released() || !blocked.count(method); });
    --waiting->second;
  }
  if (r.stopped) return RPC_E_DISCONNECTED;
  auto error = errors.find(method);
  if (error == errors.end()) return S_OK;
  HRESULT hr = error->second.hr;
  // A positive times counts down and erases the fault at zero; for example, times 2 fails two
  // calls. A times of zero or below keeps the fault until it is cleared.
  if (error->second.times > 0 && --error->second.times == 0) errors.erase(error);
  return hr;
}

// Uses the first entry for the iid and counts it down in the same way as Enter.
HRESULT HdaSimulation::State::InterfaceFault(REFIID iid) {
  std::lock_guard lock(mu);
  for (auto it = interfaces.begin(); it != interfaces.end(); ++it) {
    if (it->first != iid) continue;
    HRESULT hr = it->second.hr;
    if (it->second.times > 0 && --it->second.times == 0) interfaces.erase(it);
    return hr;
  }
  return S_OK;
}

HRESULT HdaSimulation::State::ItemError(std::u16string_view itemId) const {
  std::lock_guard lock(mu);
  auto it = itemErrors.find(itemId);
  return it == itemErrors.end() ? S_OK : it->second;
}

// Totals accumulate until ResetCounters clears handedOut.
void HdaSimulation::State::CountHandedOut(std::uint64_t taskBlocks, std::uint64_t bstrs, std::uint64_t safeArrays) {
  std::lock_guard lock(mu);
  handedOut.taskBlocks += taskBlocks;
  handedOut.bstrs += bstrs;
  handedOut.safeArrays += safeArrays;
}

}  // namespace kvsim

// The historian's browser: a position in the configured tree, kept as the
// stack of branch paths walked to reach it (so UP from a link branch comes
// back to where DOWN was taken).
#include "state.h"

namespace kvsim::hda {

namespace {

// Adds the item ids of every leaf below node, depth first in child order; non-link branches are
// walked, link branches are not followed.
void CollectLeaves(const TreeNode& node, std::vector<std::u16string>* out) {
  for (const auto& c : node.children) {
    if (!c->branch)
      out->push_back(c->itemId);
    else if (!c->isLink)  // a link would walk a cycle
      CollectLeaves(*c, out);
  }
}

// A browser over the shared tree; every access to the tree and to the position stack happens under
// state_->mu, and the stack's last entry is the current path.
class Browser final : public kvwin::SingleInterface<Browser, IOPCHDA_Browser, IID_IOPCHDA_Browser>, public Bound {
 public:
  // Counts live browsers in the shared state; the destructor undoes it.
  Browser(std::shared_ptr<State> state, std::shared_ptr<Run> run) : Bound(std::move(state), std::move(run)) {
    std::lock_guard lock(state_->mu);
    ++state_->browsers;
  }

  HRESULT STDMETHODCALLTYPE GetEnum(OPCHDA_BROWSETYPE type, LPENUMSTRING* names) override {
    if (names) *names = nullptr;
    return Invoke("IOPCHDA_Browser::GetEnum", [&]() -> HRESULT {
      if (!names || type < OPCHDA_BRANCH || type > OPCHDA_ITEMS) return E_INVALIDARG;
      std::vector<std::u16string> found;
      HRESULT hr;
      {
        std::lock_guard lock(state_->mu);
        TreeNode* node = state_->Resolve(Position());
        if (!node) return E_FAIL;  // the tree changed under the browser
        // BRANCH and LEAF list the names of direct children of that kind; any other type in range
        // lists the item ids of all leaves below the position.
        if (type == OPCHDA_BRANCH || type == OPCHDA_LEAF) {
          for (const auto& c : node->children)
            if (c->branch == (type == OPCHDA_BRANCH)) found.push_back(c->name);
        } else {
          CollectLeaves(*node, &found);
        }
        // A result code configured on the node for this type wins; otherwise an empty list answers
        // with the state's configured empty result.
        auto forced = node->enumResults.find(type);
        if (forced != node->enumResults.end())
          hr = forced->second;
        else
          hr = found.empty() ? state_->emptyEnumResult : S_OK;
      }
      // A failing code returns no enumerator; a success code such as S_FALSE still comes with one.
      if (FAILED(hr)) return hr;
      IEnumString* e = nullptr;
      // The enumerator is built after the lock is released.
      HRESULT made = kvwin::CreateEnumString(found, &e);
      if (FAILED(made)) return made;
      *names = e;
      return hr;
    }, "type=" + std::to_string(static_cast<DWORD>(type)));
  }

  HRESULT STDMETHODCALLTYPE ChangeBrowsePosition(OPCHDA_BROWSEDIRECTION direction, LPCWSTR name) override {
    return Invoke("IOPCHDA_Browser::ChangeBrowsePosition", [&]() -> HRESULT {
      std::lock_guard lock(state_->mu);
      switch (direction) {
        case OPCHDA_BROWSE_UP:
          // The stack always keeps the root entry, so UP at the root fails.
          if (stack_.size() <= 1) return E_FAIL;
          stack_.pop_back();
          return S_OK;
        case OPCHDA_BROWSE_DOWN: {
          if (!name || !*name) return E_INVALIDARG;
          TreeNode* node = state_->Resolve(Position());
          if (!node) return E_FAIL;
          TreeNode* child = node->Child(name, true);
          if (!child) return E_INVALIDARG;
          // A link is resolved through its full joined path rather than used as the node itself.
          TreeNode* target = child->isLink ? state_->Resolve(JoinPath(Position(), name)) : child;
          // Nodes configured to refuse DOWN fail with E_FAIL, as does a link that resolves to
          // nothing.
          if (!target || child->refuseDown || target->refuseDown) return E_FAIL;
          stack_.push_back(JoinPath(Position(), name));
          return S_OK;
        }
        case OPCHDA_BROWSE_DIRECT: {
          if (!name) return E_INVALIDARG;
          std::u16string_view path(name);
          // An empty path returns to the root.
          if (path.empty()) {
            stack_.assign(1, std::u16string());
            return S_OK;
          }
          TreeNode* target = state_->Resolve(path);
          if (!target) return E_INVALIDARG;
          if (target->refuseDown) return E_FAIL;
          // Rebuilds the stack with one entry per ancestor: for parts P and Q it holds the root,
          // JoinPath(root, P) and that joined with Q, so UP after a direct move steps to the
          // parent.
          std::vector<std::u16string> fresh(1);
          for (const auto& part : SplitPath(path)) fresh.push_back(JoinPath(fresh.back(), part));
          stack_ = std::move(fresh);
          return S_OK;
        }
      }
      return E_INVALIDARG;
    }, "direction=" + std::to_string(static_cast<DWORD>(direction)) + " name=" + Narrow(name));
  }

  HRESULT STDMETHODCALLTYPE GetItemID(LPCWSTR node, LPWSTR* itemId) override {
    if (itemId) *itemId = nullptr;
    return Invoke("IOPCHDA_Browser::GetItemID", [&]() -> HRESULT {
      if (!node || !itemId) return E_INVALIDARG;
      std::u16string id;
      {
        std::lock_guard lock(state_->mu);
        TreeNode* here = state_->Resolve(Position());
        if (!here) return E_FAIL;
        // A leaf answers with its own item id, a branch with the current path joined to the name.
        if (TreeNode* leaf = here->Child(node, false))
          id = leaf->itemId;
        else if (here->Child(node, true))
          id = JoinPath(Position(), node);
        else
          return E_INVALIDARG;
      }
      // Allocated outside the lock.
      return HandOut(id, itemId);
    }, "node=" + Narrow(node));
  }

  HRESULT STDMETHODCALLTYPE GetBranchPosition(LPWSTR* branchPosition) override {
    if (branchPosition) *branchPosition = nullptr;
    return Invoke("IOPCHDA_Browser::GetBranchPosition", [&]() -> HRESULT {
      if (!branchPosition) return E_INVALIDARG;
      std::u16string position;
      {
        std::lock_guard lock(state_->mu);
        position = Position();
      }
      return HandOut(position, branchPosition);
    });
  }

 private:
  friend class kvwin::SingleInterface<Browser, IOPCHDA_Browser, IID_IOPCHDA_Browser>;
  // Private so only the reference count ends the object; decrements the live browser count.
  ~Browser() override {
    std::lock_guard lock(state_->mu);
    --state_->browsers;
  }

  // Bound's hooks map onto the COM reference count.
  void Keep() override { AddRef(); }
  void Drop() override { Release(); }

  // Caller holds state_->mu.
  const std::u16string& Position() const { return stack_.back(); }

  // Copies text into task memory for the caller and counts one block handed out.
  HRESULT HandOut(const std::u16string& text, LPWSTR* out) {
    *out = da::TaskString(text);
    if (!*out) return E_OUTOFMEMORY;
    state_->CountHandedOut(1, 0, 0);
    return S_OK;
  }

  // Starts with the root, the empty path.
  std::vector<std::u16string> stack_{std::u16string()};  // guarded by state_->mu
};

}  // namespace

// Creates a browser positioned at the root.
IOPCHDA_Browser* CreateBrowser(const std::shared_ptr<State>& state, const std::shared_ptr<Run>& run) {
  return new Browser(state, run);
}

}  // namespace kvsim::hda

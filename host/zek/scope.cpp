// Call scopes and the ownership transitions of arrays.
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "kv_host.h"
#include "ownership.h"
#include "vk_array.h"

namespace kv::host {

struct CallScope::Frame {
  Plugin* plugin = nullptr;
  Frame* outer = nullptr;  // the enclosing scope on this thread
  bool givenUp = false;    // see give_up_current_call
  std::unordered_set<ArrayImpl*> temporaries;
  struct Saved {
    ArrayImpl* array;
    Owner owner;
    CallScope::Frame* frame;
  };
  std::vector<Saved> borrowed;
};

namespace {

std::mutex g_owner_mu;  // guards owner/frame/parent of every array and frames' sets
// The innermost scope of this thread. A plain pointer (scopes link to their
// outer one), so it stays usable in exit handlers after thread-local objects
// were destroyed.
thread_local CallScope::Frame* t_top = nullptr;
std::recursive_mutex g_host_mu;

// The call scopes open on every thread, counted by plug-in (see
// plugin_running). Keyed by address only: a scope's plug-in is never read
// through it here.
std::mutex g_running_mu;
std::unordered_map<const Plugin*, int> g_running;

// May throw (out of memory): called before anything else of a scope is set.
void enter_running(const Plugin* plugin) {
  if (plugin == nullptr) return;
  std::lock_guard<std::mutex> lock(g_running_mu);
  ++g_running[plugin];
}

void leave_running(const Plugin* plugin) {
  if (plugin == nullptr) return;
  std::lock_guard<std::mutex> lock(g_running_mu);
  auto it = g_running.find(plugin);
  if (it != g_running.end() && --it->second == 0) g_running.erase(it);
}

void leave_frame(ArrayImpl* a) {
  if (a->owner == Owner::Temporary && a->frame != nullptr) a->frame->temporaries.erase(a);
  a->frame = nullptr;
}

}  // namespace

void register_new(ArrayImpl* a) {
  CallScope::Frame* f = t_top;
  if (f == nullptr) return;
  std::lock_guard<std::mutex> lock(g_owner_mu);
  a->owner = Owner::Temporary;
  a->frame = f;
  f->temporaries.insert(a);
}

void take_into(ArrayImpl* container, ArrayImpl* value) {
  std::lock_guard<std::mutex> lock(g_owner_mu);
  if (value->owner == Owner::Borrowed)
    raise("Korvane:vk:inputArray", "An input array of the call cannot be placed in a container.");
  if (value->owner == Owner::Contained)
    raise("Korvane:vk:alreadyContained", "The array is already an element of a cell or structure array.");
  for (ArrayImpl* p = container; p != nullptr; p = p->parent)
    if (p == value) raise("Korvane:vk:cycle", "An array cannot be placed inside itself.");
  leave_frame(value);
  value->owner = Owner::Contained;
  value->parent = container;
}

void make_persistent(ArrayImpl* a) {
  std::lock_guard<std::mutex> lock(g_owner_mu);
  // Elements live as long as their container and inputs belong to the host.
  if (a->owner != Owner::Temporary && a->owner != Owner::Free) return;
  leave_frame(a);
  a->owner = Owner::Persistent;
}

void destroy_array(ArrayImpl* a) {
  {
    std::lock_guard<std::mutex> lock(g_owner_mu);
    if (a->owner == Owner::Borrowed)
      raise("Korvane:vk:inputArray", "An input array of the call belongs to the host and cannot be destroyed.");
    if (a->owner == Owner::Contained && a->parent != nullptr) {
      for (vkArray& e : a->parent->elems)
        if (e == a) e = nullptr;
      a->parent = nullptr;
    }
    leave_frame(a);
    a->owner = Owner::Free;
  }
  delete a;
}

CallScope::CallScope(Plugin* plugin) : plugin_(plugin), frame_(new Frame) {
  enter_running(plugin);
  frame_->plugin = plugin;
  frame_->outer = t_top;
  t_top = frame_.get();
}

CallScope::~CallScope() {
  std::vector<ArrayImpl*> doomed;
  {
    std::lock_guard<std::mutex> lock(g_owner_mu);
    for (ArrayImpl* a : frame_->temporaries) {
      a->owner = Owner::Free;
      a->frame = nullptr;
      doomed.push_back(a);
    }
    frame_->temporaries.clear();
    // Restore in reverse, so an input given twice ends as it began.
    for (auto it = frame_->borrowed.rbegin(); it != frame_->borrowed.rend(); ++it) {
      it->array->owner = it->owner;
      it->array->frame = it->frame;
    }
  }
  for (ArrayImpl* a : doomed) delete a;
  // Scopes end in reverse order of their start on their thread.
  if (t_top == frame_.get()) t_top = frame_->outer;
  leave_running(plugin_);
}

void CallScope::borrow(vkArray a) {
  if (a == nullptr) return;
  ArrayImpl* x = impl(a);
  std::lock_guard<std::mutex> lock(g_owner_mu);
  frame_->borrowed.push_back({x, x->owner, x->frame});
  x->owner = Owner::Borrowed;
  x->frame = frame_.get();
}

ArrayPtr CallScope::adopt(vkArray a) {
  if (a == nullptr) return nullptr;
  ArrayImpl* x = impl(a);
  {
    std::lock_guard<std::mutex> lock(g_owner_mu);
    if (x->owner == Owner::Temporary && x->frame == frame_.get()) {
      frame_->temporaries.erase(x);
      x->owner = Owner::Free;
      x->frame = nullptr;
      return ArrayPtr(x);
    }
  }
  ArrayImpl* copy = impl(vkDuplicateArray(x));
  std::lock_guard<std::mutex> lock(g_owner_mu);
  leave_frame(copy);
  copy->owner = Owner::Free;
  return ArrayPtr(copy);
}

Plugin* current_plugin() { return t_top == nullptr ? nullptr : t_top->plugin; }

bool plugin_running(const Plugin* plugin) {
  std::lock_guard<std::mutex> lock(g_running_mu);
  return g_running.count(plugin) != 0;
}

std::size_t call_scope_depth() {
  std::size_t n = 0;
  for (const CallScope::Frame* f = t_top; f != nullptr; f = f->outer) ++n;
  return n;
}

void give_up_current_call() {
  if (t_top != nullptr) t_top->givenUp = true;
}

bool current_call_given_up() { return t_top != nullptr && t_top->givenUp; }

void lock_host() { g_host_mu.lock(); }
void unlock_host() { g_host_mu.unlock(); }

}  // namespace kv::host

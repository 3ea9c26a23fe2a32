// The plug-in loader over dlopen.
#include <dlfcn.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <new>

#include "libpw.h"
#include "plugin.h"

#ifndef KV_DEFAULT_PLUGIN_DIR
#define KV_DEFAULT_PLUGIN_DIR "plugins"
#endif

namespace kv::host {

namespace {

std::mutex g_reg_mu;
std::map<std::string, std::shared_ptr<Plugin>> g_plugins;

bool valid_name(const std::string& name) {
  if (name.empty() || name.size() > 63) return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

bool is_file(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

struct HostLock {
  HostLock() { lock_host(); }
  ~HostLock() { unlock_host(); }
};

std::atomic<unsigned> g_sigints{0};
static_assert(std::atomic<unsigned>::is_always_lock_free);

// When the host process exits, every plug-in still loaded runs its exit
// routine. Registered on the first load, after the registry was built, so
// it runs before the registry is destroyed.
void at_process_exit() {
  try {
    unload_all_plugins();
  } catch (...) {
  }
}

void add_to_registry(std::shared_ptr<Plugin> p) {
  static std::once_flag once;
  std::call_once(once, [] { std::atexit(at_process_exit); });
  std::lock_guard<std::mutex> lock(g_reg_mu);
  g_plugins[p->name()] = std::move(p);
}

std::atomic<void (*)(SigintMode)> g_sigint_listener{nullptr};
static_assert(std::atomic<void (*)(SigintMode)>::is_always_lock_free);

// What a SIGINT that reaches the guards' handler while nothing takes it is
// handed to (set_sigint_pass_on), and the process's handler the guards'
// handler stands in for between guards.
std::atomic<void (*)()> g_pass_on{nullptr};
std::atomic<std::uintptr_t> g_stands_for{0};
static_assert(std::atomic<void (*)()>::is_always_lock_free && std::atomic<std::uintptr_t>::is_always_lock_free);

// How the guards alive take SIGINT: the mode of the first of them (or the
// one retake_sigint set since).
std::atomic<SigintMode> g_mode{SigintMode::kInterrupt};
static_assert(std::atomic<SigintMode>::is_always_lock_free);
// True while guards are alive in a mode that takes SIGINT.
std::atomic<bool> g_taking{false};
static_assert(std::atomic<bool>::is_always_lock_free);

// The action the guards' handler replaced when it was last installed: what
// is given back when nothing needs the handler any more, and what a SIGINT
// is passed on to when no pass-on function is set. Two slots, the one in use
// published by its index: a new one is written into the other before it is
// published, so a handler running on another thread meanwhile reads a whole
// action.
struct sigaction g_found[2];
std::atomic<int> g_found_slot{-1};
static_assert(std::atomic<int>::is_always_lock_free);

// True while the guards' handler is passing a SIGINT on to the action it
// replaced: that action may lead back into the handler (a handler that
// chains to the one it found, which was ours), which then drops the signal
// instead of looping. The signal is blocked while its handler runs, so only
// such a call comes back here meanwhile.
std::atomic<bool> g_passing{false};
static_assert(std::atomic<bool>::is_always_lock_free);

std::uintptr_t handler_of(const struct sigaction& action) {
  return (action.sa_flags & SA_SIGINFO) != 0 ? reinterpret_cast<std::uintptr_t>(action.sa_sigaction)
                                             : reinterpret_cast<std::uintptr_t>(action.sa_handler);
}

// A SIGINT that nothing takes (no guard takes it, no hold keeps it): the
// guards' handler was left as someone's previous action, or stands in for
// the process's own handler between guards. It goes to the pass-on
// function, which does what the process's setting says; without one, to the
// action the handler last replaced, as if that action had taken it: its
// handler runs, an ignored signal is dropped, and the default action (ending
// the process) happens once this handler returns. SIG_DFL and SIG_IGN mean
// what they say with SA_SIGINFO set as well (the system reads the handler's
// field alike for both kinds): only a handler is called.
void pass_on(int sig, siginfo_t* info, void* context);

// The holds alive (SigintHold), and whether a SIGINT came under them.
std::atomic<int> g_holds{0};
std::atomic<bool> g_held{false};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

void on_sigint(int sig, siginfo_t* info, void* context) {
  const int saved = errno;  // the interrupted code may be about to read its own
  if (g_holds.load() > 0) {
    g_held.store(true);
  } else if (g_taking.load()) {
    const SigintMode mode = g_mode.load();
    if (mode == SigintMode::kInterrupt) note_interrupt();
    if (void (*listener)(SigintMode) = g_sigint_listener.load()) listener(mode);
  } else {
    pass_on(sig, info, context);
  }
  errno = saved;
}

void pass_on(int sig, siginfo_t* info, void* context) {
  if (void (*fn)() = g_pass_on.load()) {
    fn();
    return;
  }
  const int slot = g_found_slot.load(std::memory_order_acquire);
  if (slot < 0 || g_passing.exchange(true)) return;
  const struct sigaction& action = g_found[slot];
  if (handler_of(action) == reinterpret_cast<std::uintptr_t>(&on_sigint)) {
    // nothing else to pass it on to
  } else if (action.sa_handler == SIG_DFL) {
    ::sigaction(sig, &action, nullptr);
    ::raise(sig);  // blocked while this handler runs
  } else if (action.sa_handler == SIG_IGN) {
  } else if ((action.sa_flags & SA_SIGINFO) != 0) {
    action.sa_sigaction(sig, info, context);
  } else {
    action.sa_handler(sig);
  }
  g_passing.store(false);
}

}  // namespace

Plugin::Plugin(std::string name, std::string path, void* handle, zekFunctionType* entry)
    : name_(std::move(name)), path_(std::move(path)), handle_(handle), entry_(entry) {}

Plugin::~Plugin() {
  if (handle_ != nullptr) ::dlclose(handle_);
}

std::vector<ArrayPtr> Plugin::call(int nlhs, int nrhs, const vkArray* prhs) {
  if (nlhs < 0 || nrhs < 0 || (nrhs > 0 && prhs == nullptr))
    raise("Korvane:plugin:invalidCall", "Invalid argument counts.");
  // Checked before the slots are allocated: no plug-in fills more.
  if (nlhs > kMaxOutputs)
    raise("Korvane:plugin:invalidCall", "%d outputs requested; at most %d can be.", nlhs, kMaxOutputs);
  for (int i = 0; i < nrhs; ++i)
    if (prhs[i] == nullptr) raise("Korvane:plugin:invalidCall", "Input %d is null.", i + 1);
  HostLock host;
  if (unloaded_) raise("Korvane:plugin:unloaded", "Plug-in \"%s\" has been unloaded.", name_.c_str());
  CallScope scope(this);
  // The plug-in gets its own copy of the input list, so it cannot rewrite
  // the caller's.
  std::vector<vkArray> inputs(prhs, prhs + nrhs);
  for (vkArray a : inputs) scope.borrow(a);
  std::vector<vkArray> slots(static_cast<std::size_t>(nlhs > 0 ? nlhs : 1), nullptr);
  try {
    entry_(nlhs, slots.data(), nrhs, inputs.data());
  } catch (const HostError&) {
    throw;
  } catch (const std::bad_alloc&) {
    raise("Korvane:plugin:outOfMemory", "Out of memory in plug-in \"%s\".", name_.c_str());
  } catch (const std::exception& e) {
    raise("Korvane:plugin:unhandledException", "Unhandled exception in plug-in \"%s\": %s", name_.c_str(), e.what());
  } catch (...) {
    raise("Korvane:plugin:unhandledException", "Unhandled exception in plug-in \"%s\".", name_.c_str());
  }
  std::vector<ArrayPtr> out;
  out.reserve(slots.size());
  for (vkArray a : slots) out.push_back(scope.adopt(a));
  for (std::size_t i = 1; i < static_cast<std::size_t>(nlhs); ++i)
    if (!out[i])
      raise("Korvane:plugin:outputNotAssigned", "Output %zu was not assigned by plug-in \"%s\".", i + 1,
            name_.c_str());
  return out;
}

void Plugin::run_exit_hook() {
  void (*hook)() = exit_hook_.exchange(nullptr);
  if (hook == nullptr) return;
  HostLock host;
  try {
    CallScope scope(this);
    hook();
  } catch (const HostError& e) {
    warn("Korvane:plugin:exitHookFailed", "Exit routine of \"" + name_ + "\" failed: " + e.what());
  } catch (const std::exception& e) {
    warn("Korvane:plugin:exitHookFailed", "Exit routine of \"" + name_ + "\" failed: " + e.what());
  } catch (...) {
    warn("Korvane:plugin:exitHookFailed", "Exit routine of \"" + name_ + "\" failed.");
  }
}

void Plugin::close() {
  run_exit_hook();
  HostLock host;
  unloaded_ = true;
  if (handle_ != nullptr) {
    // A plug-in still locked after its exit routine has threads of its own
    // that it could not end (abandoned workers blocked in a server call):
    // its code stays mapped so they can return into it.
    if (!locked()) ::dlclose(handle_);
    handle_ = nullptr;
  }
}

std::vector<std::string> plugin_search_path() {
  std::vector<std::string> dirs;
  const char* env = std::getenv("KORVANE_PLUGIN_PATH");
  if (env != nullptr && env[0] != '\0') {
    std::string s(env);
    std::size_t start = 0;
    while (start <= s.size()) {
      std::size_t end = s.find(':', start);
      if (end == std::string::npos) end = s.size();
      if (end > start) dirs.push_back(s.substr(start, end - start));
      start = end + 1;
    }
  }
  if (dirs.empty()) dirs.emplace_back(KV_DEFAULT_PLUGIN_DIR);
  return dirs;
}

std::shared_ptr<Plugin> load_plugin(const std::string& name) {
  if (!valid_name(name))
    raise("Korvane:plugin:invalidName", "\"%s\" is no valid plug-in name.", name.c_str());
  HostLock host;
  if (auto p = find_plugin(name)) return p;
  std::string path;
  for (const std::string& dir : plugin_search_path()) {
    std::string candidate = dir + "/lib" + name + ".so";
    if (is_file(candidate)) {
      path = candidate;
      break;
    }
  }
  if (path.empty()) raise("Korvane:plugin:notFound", "Plug-in \"%s\" was not found.", name.c_str());
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* err = ::dlerror();
    raise("Korvane:plugin:loadFailed", "Plug-in \"%s\" could not be loaded: %s", name.c_str(), err ? err : "");
  }
  void* sym = ::dlsym(handle, "zekFunction");
  if (sym == nullptr) {
    ::dlclose(handle);
    raise("Korvane:plugin:noEntry", "Plug-in \"%s\" exports no zekFunction.", name.c_str());
  }
  auto p = std::make_shared<Plugin>(name, path, handle, reinterpret_cast<zekFunctionType*>(sym));
  add_to_registry(p);
  return p;
}

std::shared_ptr<Plugin> add_linked_plugin(const std::string& name, zekFunctionType* entry) {
  if (!valid_name(name)) raise("Korvane:plugin:invalidName", "\"%s\" is no valid plug-in name.", name.c_str());
  if (entry == nullptr) raise("Korvane:plugin:noEntry", "Plug-in \"%s\" has no entry point.", name.c_str());
  HostLock host;
  if (find_plugin(name)) raise("Korvane:plugin:alreadyLoaded", "Plug-in \"%s\" is already loaded.", name.c_str());
  auto p = std::make_shared<Plugin>(name, std::string(), nullptr, entry);
  add_to_registry(p);
  return p;
}

std::shared_ptr<Plugin> find_plugin(const std::string& name) {
  std::lock_guard<std::mutex> lock(g_reg_mu);
  auto it = g_plugins.find(name);
  return it == g_plugins.end() ? nullptr : it->second;
}

std::vector<std::string> loaded_plugins() {
  std::lock_guard<std::mutex> lock(g_reg_mu);
  std::vector<std::string> names;
  for (const auto& [name, p] : g_plugins) names.push_back(name);
  return names;
}

void unload_plugin(const std::string& name) {
  HostLock host;
  std::shared_ptr<Plugin> p = find_plugin(name);
  if (!p) raise("Korvane:plugin:notLoaded", "Plug-in \"%s\" is not loaded.", name.c_str());
  if (p->in_call()) raise("Korvane:plugin:inUse", "Plug-in \"%s\" is running and cannot be unloaded.", name.c_str());
  if (p->locked()) raise("Korvane:plugin:locked", "Plug-in \"%s\" is locked and cannot be unloaded.", name.c_str());
  {
    std::lock_guard<std::mutex> lock(g_reg_mu);
    g_plugins.erase(name);
  }
  p->close();
}

void unload_all_plugins() {
  HostLock host;
  std::map<std::string, std::shared_ptr<Plugin>> all;
  {
    std::lock_guard<std::mutex> lock(g_reg_mu);
    all.swap(g_plugins);
  }
  for (auto& [name, p] : all) p->close();
}

namespace {
// Guards may live on several threads at once and end in any order: the
// first one decides the mode and makes the guards' handler SIGINT's action
// in the modes that take SIGINT; so does a hold. When nothing needs the
// handler any more the action it replaced is given back, unless that action
// was the handler the guards' handler stands in for (set_sigint_pass_on):
// then it stays, doing what that handler does, so that a guard costs no
// system call while nobody else changes the action. An action that someone
// else set meanwhile is left as it is.
std::mutex g_guard_mu;
int g_guards = 0;
// Whether the outermost hold alive takes SIGINT (it was not ignored).
bool g_hold_takes = false;
// SIGINT's action as the guards last saw or set it: its handler (the
// guards' own, or the one that was left in place).
bool g_seen_known = false;
std::uintptr_t g_seen = 0;

std::uintptr_t guards_handler() { return reinterpret_cast<std::uintptr_t>(&on_sigint); }

bool in_place() { return g_seen_known && g_seen == guards_handler(); }

// True while the guards' handler must be SIGINT's action. g_guard_mu held.
bool needed() {
  return (g_guards > 0 && g_mode.load() != SigintMode::kLeave) || (g_holds.load() > 0 && g_hold_takes);
}

void keep_found(const struct sigaction& action) {
  const int next = g_found_slot.load() == 0 ? 1 : 0;
  g_found[next] = action;
  g_found_slot.store(next, std::memory_order_release);
}

// The flags of SIGINT's action that the guards' handler takes over from
// the action it replaces: whether the system calls a SIGINT interrupts are
// restarted (signal.siginterrupt) and the stack its handler runs on. They
// are the process's settings: where the handler stays in place of the
// process's own (set_sigint_pass_on), a setting dropped here would be lost
// for the rest of the process.
constexpr int kKeptFlags = SA_RESTART | SA_ONSTACK;

// Makes the guards' handler SIGINT's action, with the kept flags of the
// action it replaces (a second system call where they differ from the
// ones it was installed with). What it replaces is kept to be given back:
// the action someone set over the handler since, or the one found in place
// when the handler was not (the handler itself, when someone put it back as
// their previous action). g_guard_mu held.
void install_handler() {
  static int flags = 0;  // the kept flags the handler was last installed with
  struct sigaction ours = {};
  ours.sa_sigaction = on_sigint;
  ours.sa_flags = SA_SIGINFO | flags;
  sigemptyset(&ours.sa_mask);
  const bool was = in_place();
  struct sigaction before = {};
  g_seen_known = ::sigaction(SIGINT, &ours, &before) == 0;
  if (!g_seen_known) return;
  g_seen = guards_handler();
  if (!was || handler_of(before) != guards_handler()) keep_found(before);
  if ((before.sa_flags & kKeptFlags) != flags) {
    flags = before.sa_flags & kKeptFlags;
    ours.sa_flags = SA_SIGINFO | flags;
    ::sigaction(SIGINT, &ours, nullptr);
  }
}

// Nothing needs the guards' handler: gives back the action it replaced,
// unless the handler stands in for that one. An action someone set over the
// handler since the guards last looked stays. g_guard_mu held.
void give_back() {
  if (!in_place()) return;
  const int slot = g_found_slot.load();
  if (slot < 0) return;
  const struct sigaction found = g_found[slot];
  const std::uintptr_t handler = handler_of(found);
  const std::uintptr_t stands_for = g_stands_for.load();
  if (handler == guards_handler() || (stands_for != 0 && handler == stands_for)) return;
  struct sigaction now = {};
  g_seen_known = ::sigaction(SIGINT, &found, &now) == 0;
  if (!g_seen_known) return;
  g_seen = handler;
  if (handler_of(now) != guards_handler()) {
    g_seen_known = ::sigaction(SIGINT, &now, nullptr) == 0;
    g_seen = handler_of(now);
  }
}

// Takes SIGINT in `mode` for the guards alive; `look`: reads the action
// from the system rather than trusting g_seen. g_guard_mu held.
void take(SigintMode mode, bool look) {
  g_mode.store(mode);
  g_taking.store(mode != SigintMode::kLeave);
  if (needed()) {
    if (look || !in_place()) install_handler();
    return;
  }
  give_back();
  if (look || !g_seen_known) {
    struct sigaction now = {};
    g_seen_known = ::sigaction(SIGINT, nullptr, &now) == 0;
    g_seen = handler_of(now);
  }
}
}  // namespace

void note_interrupt() {
  g_sigints.fetch_add(1);
  pwInterruptState::SetInterruptPending(true);
}

void set_sigint_listener(void (*listener)(SigintMode)) { g_sigint_listener.store(listener); }

void set_sigint_pass_on(void (*pass_on)(), void (*stands_for)(int)) {
  std::lock_guard<std::mutex> lock(g_guard_mu);
  g_stands_for.store(pass_on != nullptr ? reinterpret_cast<std::uintptr_t>(stands_for) : 0);
  g_pass_on.store(pass_on);
  if (g_guards == 0 && g_holds.load() == 0) give_back();
}

SigintGuard::SigintGuard(SigintMode mode, bool look) : start_(g_sigints.load()) {
  std::lock_guard<std::mutex> lock(g_guard_mu);
  if (g_guards++ > 0) return;
  take(mode, look);
}

bool SigintGuard::interrupted() const { return end_.value_or(g_sigints.load()) != start_; }

bool SigintGuard::end() {
  if (!end_) {
    release();
    end_ = g_sigints.load();
  }
  return interrupted();
}

SigintGuard::~SigintGuard() {
  if (!end_) release();
}

void SigintGuard::release() {
  std::lock_guard<std::mutex> lock(g_guard_mu);
  if (--g_guards > 0) return;
  g_taking.store(false);
  if (!needed()) give_back();
}

bool sigint_action_intact() {
  std::lock_guard<std::mutex> lock(g_guard_mu);
  if (g_guards == 0) return true;
  struct sigaction now = {};
  if (::sigaction(SIGINT, nullptr, &now) != 0) return true;
  return g_seen_known && handler_of(now) == g_seen;
}

void retake_sigint(SigintMode mode) {
  std::lock_guard<std::mutex> lock(g_guard_mu);
  if (g_guards > 0) take(mode, true);
}

SigintHold::SigintHold() {
  std::lock_guard<std::mutex> lock(g_guard_mu);
  if (g_holds.fetch_add(1) > 0) return;
  // The action is read every time: the script may have set one over the
  // guards' handler during the call this hold is part of.
  struct sigaction now = {};
  if (::sigaction(SIGINT, nullptr, &now) != 0) return;
  g_hold_takes = now.sa_handler != SIG_IGN;
  if (g_hold_takes && (handler_of(now) != guards_handler() || !in_place())) install_handler();
}

SigintHold::~SigintHold() {
  {
    std::lock_guard<std::mutex> lock(g_guard_mu);
    if (g_holds.fetch_sub(1) > 1) return;
    if (!needed()) give_back();
    g_hold_takes = false;
  }
  if (g_held.exchange(false)) ::raise(SIGINT);
}

}  // namespace kv::host

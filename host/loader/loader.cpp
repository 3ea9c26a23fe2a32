// The plug-in loader over dlopen.
#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <new>

#include "libpw.h"
#include "plugin.h"

#ifndef KV_DEFAULT_PLUGIN_DIR
// The folder searched when KORVANE_PLUGIN_PATH names none; a relative path is resolved against the
// process's working directory.
#define KV_DEFAULT_PLUGIN_DIR "plugins"
#endif

namespace kv::host {

namespace {

// Guards only g_plugins; the host lock is taken separately by the functions that change the
// registry.
std::mutex g_reg_mu;
// Keyed by plug-in name and holding shared pointers, so a Plugin that a caller still holds
// outlives its removal from the map.
std::map<std::string, std::shared_ptr<Plugin>> g_plugins;

// Accepts 1 to 63 ASCII letters, digits or '_', so the name cannot carry '/' or '.' into the path
// built in load_plugin; for example "my_plug2" passes and "../x" fails.
bool valid_name(const std::string& name) {
  if (name.empty() || name.size() > 63) return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

// stat follows symbolic links; a directory or a missing entry is false, so the search moves on to
// the next folder.
bool is_file(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Scoped host lock: it is released even when raise leaves the function early.
struct HostLock {
  HostLock() { lock_host(); }
  ~HostLock() { unlock_host(); }
};

// The user's interrupt requests noted so far (note_interrupt).
std::atomic<unsigned> g_interrupts{0};
// note_interrupt must be async-signal-safe, which a lock-based atomic would not be.
static_assert(std::atomic<unsigned>::is_always_lock_free);

// When the host process exits, every plug-in still loaded runs its exit
// routine. Registered on the first load, after the registry was built, so
// it runs before the registry is destroyed.
void at_process_exit() {
  // An exception escaping a function registered with atexit would call std::terminate, so every
  // exception is dropped here.
  try {
    unload_all_plugins();
  } catch (...) {
  }
}

void add_to_registry(std::shared_ptr<Plugin> p) {
  static std::once_flag once;
  // Registers the exit handler once, however many plug-ins are loaded.
  std::call_once(once, [] { std::atexit(at_process_exit); });
  std::lock_guard<std::mutex> lock(g_reg_mu);
  // operator[] would replace an entry with the same name; the callers check find_plugin under the
  // host lock first.
  g_plugins[p->name()] = std::move(p);
}

}  // namespace

Plugin::Plugin(std::string name, std::string path, void* handle, zekFunctionType* entry)
    : name_(std::move(name)), path_(std::move(path)), handle_(handle), entry_(entry) {}

Plugin::~Plugin() {
  // A linked plug-in has a null handle; close() nulls the handle, so a closed library is not
  // closed again here.
  if (handle_ != nullptr) ::dlclose(handle_);
}

std::vector<ArrayPtr> Plugin::call(int nlhs, int nrhs, const vkArray* prhs) {
  // With no inputs, a null prhs is allowed.
  if (nlhs < 0 || nrhs < 0 || (nrhs > 0 && prhs == nullptr))
    raise("Korvane:plugin:invalidCall", "Invalid argument counts.");
  // Checked before the slots are allocated: no plug-in fills more.
  if (nlhs > kMaxOutputs)
    raise("Korvane:plugin:invalidCall", "%d outputs requested; at most %d can be.", nlhs, kMaxOutputs);
  for (int i = 0; i < nrhs; ++i)
    if (prhs[i] == nullptr) raise("Korvane:plugin:invalidCall", "Input %d is null.", i + 1);
  HostLock host;
  // Tested under the host lock, which close() also holds when it sets the flag, so a call never
  // enters an unmapped entry.
  if (unloaded_) raise("Korvane:plugin:unloaded", "Plug-in \"%s\" has been unloaded.", name_.c_str());
  CallScope scope(this);
  // The plug-in gets its own copy of the input list, so it cannot rewrite
  // the caller's.
  std::vector<vkArray> inputs(prhs, prhs + nrhs);
  for (vkArray a : inputs) scope.borrow(a);
  // At least one slot, since the plug-in may set the first output even when none is requested:
  // nlhs 0 gives 1 slot.
  std::vector<vkArray> slots(static_cast<std::size_t>(nlhs > 0 ? nlhs : 1), nullptr);
  // Any exception other than HostError is turned into a HostError; the scope's destructor runs as
  // the raise unwinds.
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
  // Every slot is adopted before the check below, so if it raises, the outputs already stored are
  // freed with `out`.
  for (vkArray a : slots) out.push_back(scope.adopt(a));
  // Starts at 1 because the first output may stay empty: with nlhs 3 and slot 2 null, the error
  // names "Output 3".
  for (std::size_t i = 1; i < static_cast<std::size_t>(nlhs); ++i)
    if (!out[i])
      raise("Korvane:plugin:outputNotAssigned", "Output %zu was not assigned by plug-in \"%s\".", i + 1,
            name_.c_str());
  return out;
}

void Plugin::run_exit_hook() {
  // The atomic exchange clears the hook, so repeated or concurrent closes run it at most once.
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
  // Set before the library is closed, so later calls raise "unloaded" instead of jumping into
  // freed code.
  unloaded_ = true;
  if (handle_ != nullptr) {
    // A plug-in still locked after its exit routine has threads of its own
    // that it could not end (abandoned workers blocked in a server call):
    // its code stays mapped so they can return into it.
    if (!locked()) ::dlclose(handle_);
    // Nulled even when the library stays mapped, so the destructor never closes it.
    handle_ = nullptr;
  }
}

std::vector<std::string> plugin_search_path() {
  std::vector<std::string> dirs;
  const char* env = std::getenv("KORVANE_PLUGIN_PATH");
  if (env != nullptr && env[0] != '\0') {
    std::string s(env);
    std::size_t start = 0;
    // `<=` lets the text after the last ':' be read; empty segments are skipped: "a::b:" gives
    // {"a", "b"}.
    while (start <= s.size()) {
      std::size_t end = s.find(':', start);
      if (end == std::string::npos) end = s.size();
      if (end > start) dirs.push_back(s.substr(start, end - start));
      start = end + 1;
    }
  }
  // Used when the variable is unset, empty or holds only colons.
  if (dirs.empty()) dirs.emplace_back(KV_DEFAULT_PLUGIN_DIR);
  return dirs;
}

std::shared_ptr<Plugin> load_plugin(const std::string& name) {
  if (!valid_name(name))
    raise("Korvane:plugin:invalidName", "\"%s\" is no valid plug-in name.", name.c_str());
  HostLock host;
  // Under the host lock, the lookup and the registration cannot interleave with another load of
  // the same name.
  if (auto p = find_plugin(name)) return p;
  std::string path;
  for (const std::string& dir : plugin_search_path()) {
    // The first folder holding a regular file wins: "plugins" and "foo" give "plugins/libfoo.so".
    std::string candidate = dir + "/lib" + name + ".so";
    if (is_file(candidate)) {
      path = candidate;
      break;
    }
  }
  if (path.empty()) raise("Korvane:plugin:notFound", "Plug-in \"%s\" was not found.", name.c_str());
  // RTLD_NOW makes unresolved symbols fail here rather than in the middle of a call; RTLD_LOCAL
  // keeps the plug-in's symbols from other plug-ins.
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
  // A running plug-in is reported before a locked one.
  if (p->in_call()) raise("Korvane:plugin:inUse", "Plug-in \"%s\" is running and cannot be unloaded.", name.c_str());
  if (p->locked()) raise("Korvane:plugin:locked", "Plug-in \"%s\" is locked and cannot be unloaded.", name.c_str());
  {
    std::lock_guard<std::mutex> lock(g_reg_mu);
    // Erased, and the registry mutex released, before close() runs the exit hook, which could
    // otherwise block on that non-recursive mutex through find_plugin.
    g_plugins.erase(name);
  }
  p->close();
}

void unload_all_plugins() {
  HostLock host;
  std::map<std::string, std::shared_ptr<Plugin>> all;
  {
    std::lock_guard<std::mutex> lock(g_reg_mu);
    // Empties the registry in one step; the plug-ins are closed in name order outside the mutex.
    all.swap(g_plugins);
  }
  for (auto& [name, p] : all) p->close();
}

void note_interrupt() {
  g_interrupts.fetch_add(1);
  // Counts first, then sets the interrupt state, with no lock, so that a signal handler may call
  // this.
  pwInterruptState::SetInterruptPending(true);
}

unsigned interrupts_noted() { return g_interrupts.load(); }

}  // namespace kv::host

// libzek: errors, warnings, printing, exit hooks, locks, host functions and
// the preference store behind "getpref".
#include <cstdarg>
#include <cstdio>
#include <map>
#include <mutex>
#include <unordered_map>

#include "kv_host.h"
#include "libzek.h"
#include "ownership.h"
#include "plugin.h"
#include "vk_array.h"

namespace kv::host {

namespace {

// Two passes: the first measures the text on a copy of the list, since vsnprintf consumes what it
// reads. A null format, a format error or empty output gives an empty string.
std::string vformat(const char* format, va_list ap) {
  if (format == nullptr) return {};
  va_list copy;
  va_copy(copy, ap);
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (n <= 0) return {};
  // The extra byte is room for vsnprintf's terminator; the resize then drops it.
  std::string s(static_cast<std::size_t>(n) + 1, '\0');
  std::vsnprintf(s.data(), s.size(), format, ap);
  s.resize(static_cast<std::size_t>(n));
  return s;
}

// Guards the print sink, the warning sink and the last warning.
std::mutex g_out_mu;
PrintSink g_print_sink;
WarningSink g_warning_sink;
std::pair<std::string, std::string> g_last_warning;

std::mutex g_fn_mu;
std::unordered_map<std::string, HostFunction> g_functions;

std::mutex g_pref_mu;
// Each (group, name) key owns a persistent deep copy, destroyed by its ArrayPtr when replaced or
// erased.
std::map<std::pair<std::string, std::string>, ArrayPtr> g_prefs;

std::string text_of(const vkArray_tag* a) {
  // Non-char input gives null and is raised as invalidInput. The tracked block is freed right
  // after copying.
  char* s = vkArrayToString(a);
  if (s == nullptr) raise("Korvane:getpref:invalidInput", "Group and preference names must be text.");
  std::string out(s);
  vkFree(s);
  return out;
}

// getpref(group, name, default): the stored preference, else the default.
void getpref(int nlhs, vkArray plhs[], int nrhs, vkArray prhs[]) {
  if (nrhs < 2 || nrhs > 3) raise("Korvane:getpref:invalidInput", "getpref takes a group, a name and a default.");
  if (nlhs > 1) raise("Korvane:getpref:tooManyOutputs", "getpref gives one output.");
  std::string group = text_of(prhs[0]);
  std::string name = text_of(prhs[1]);
  // get_preference gives a persistent host copy, which its ArrayPtr destroys when getpref returns.
  ArrayPtr stored = get_preference(group, name);
  if (stored) {
    // The host copy becomes the caller's temporary.
    plhs[0] = vkDuplicateArray(stored.get());
    return;
  }
  if (nrhs < 3)
    raise("Korvane:getpref:noPreference", "Preference \"%s\" of group \"%s\" does not exist.", name.c_str(),
          group.c_str());
  // The default is duplicated, not passed through, because the inputs stay owned by the host.
  plhs[0] = vkDuplicateArray(prhs[2]);
}

struct Registrar {
  // Runs during static initialisation, before any call can reach g_functions.
  Registrar() { g_functions["getpref"] = getpref; }
} g_registrar;

}  // namespace

HostError::~HostError() = default;

void raise(const char* identifier, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::string msg = vformat(format, ap);
  va_end(ap);
  // A null identifier becomes an empty one.
  throw HostError(identifier ? identifier : "", msg);
}

void register_host_function(const std::string& name, HostFunction fn) {
  std::lock_guard<std::mutex> lock(g_fn_mu);
  // An empty function removes the name instead of storing it.
  if (fn)
    g_functions[name] = std::move(fn);
  else
    g_functions.erase(name);
}

void set_preference(const std::string& group, const std::string& name, const vkArray_tag* value) {
  if (value == nullptr) raise("Korvane:setpref:invalidInput", "The preference value is null.");
  // The deep copy is made before the lock is taken. An existing entry is replaced, and its old
  // copy is destroyed.
  ArrayImpl* copy = impl(vkDuplicateArray(value));
  make_persistent(copy);
  ArrayPtr owned(copy);
  std::lock_guard<std::mutex> lock(g_pref_mu);
  g_prefs[{group, name}] = std::move(owned);
}

ArrayPtr get_preference(const std::string& group, const std::string& name) {
  std::lock_guard<std::mutex> lock(g_pref_mu);
  auto it = g_prefs.find({group, name});
  if (it == g_prefs.end()) return nullptr;
  // Hands out a copy, so callers cannot change the stored value; gives null when the key is
  // absent.
  ArrayImpl* copy = impl(vkDuplicateArray(it->second.get()));
  make_persistent(copy);  // the host's copy, not the running call's temporary
  return ArrayPtr(copy);
}

bool remove_preference(const std::string& group, const std::string& name) {
  std::lock_guard<std::mutex> lock(g_pref_mu);
  // An empty name removes the whole group. Returns whether anything was removed.
  if (!name.empty()) return g_prefs.erase({group, name}) > 0;
  bool any = false;
  for (auto it = g_prefs.begin(); it != g_prefs.end();) {
    if (it->first.first == group) {
      it = g_prefs.erase(it);
      any = true;
    } else {
      ++it;
    }
  }
  return any;
}

void clear_preferences() {
  std::lock_guard<std::mutex> lock(g_pref_mu);
  g_prefs.clear();
}

void set_print_sink(PrintSink sink) {
  std::lock_guard<std::mutex> lock(g_out_mu);
  g_print_sink = std::move(sink);
}

void set_warning_sink(WarningSink sink) {
  std::lock_guard<std::mutex> lock(g_out_mu);
  g_warning_sink = std::move(sink);
}

void warn(const std::string& identifier, const std::string& message) {
  WarningSink sink;
  {
    std::lock_guard<std::mutex> lock(g_out_mu);
    g_last_warning = {identifier, message};
    // The sink is copied under the lock and called after it is released, so a sink can call warn
    // or zekPrintf without deadlocking on the non-recursive mutex.
    sink = g_warning_sink;
  }
  if (sink) {
    sink(identifier, message);
  } else {
    // The last warning is recorded even when no sink is set.
    std::fprintf(stderr, "Warning: %s\n", message.c_str());
    std::fflush(stderr);
  }
}

std::pair<std::string, std::string> last_warning() {
  std::lock_guard<std::mutex> lock(g_out_mu);
  return g_last_warning;
}

}  // namespace kv::host

using namespace kv::host;

void zekErrMsgIdAndTxt(const char* identifier, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::string msg = vformat(format, ap);
  va_end(ap);
  // Never returns: every call ends in a throw.
  throw HostError(identifier ? identifier : "", msg);
}

void zekWarnMsgIdAndTxt(const char* identifier, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::string msg = vformat(format, ap);
  va_end(ap);
  warn(identifier ? identifier : "", msg);
}

int zekPrintf(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::string text = vformat(format, ap);
  va_end(ap);
  PrintSink sink;
  {
    std::lock_guard<std::mutex> lock(g_out_mu);
    sink = g_print_sink;
  }
  if (sink) {
    sink(text);
  } else {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  }
  // Returns the byte length of the formatted text.
  return static_cast<int>(text.size());
}

int zekAtExit(void (*exitfcn)(void)) {
  Plugin* p = current_plugin();
  // Returns 1 when no plug-in is current.
  if (p == nullptr) return 1;
  p->set_exit_hook(exitfcn);
  return 0;
}

bool zekIsLocked(void) {
  Plugin* p = current_plugin();
  return p != nullptr && p->locked();
}

void zekLock(void) {
  if (Plugin* p = current_plugin()) p->set_locked(true);
}

void zekUnlock(void) {
  if (Plugin* p = current_plugin()) p->set_locked(false);
}

int zekCallKorvane(int nlhs, vkArray plhs[], int nrhs, vkArray prhs[], const char* name) {
  // Returns 1 for bad arguments, an unknown name, a null input or a failing function, and 0 on
  // success.
  if (name == nullptr || nlhs < 0 || nrhs < 0 || (nlhs > 0 && plhs == nullptr) || (nrhs > 0 && prhs == nullptr))
    return 1;
  HostFunction fn;
  {
    std::lock_guard<std::mutex> lock(g_fn_mu);
    auto it = g_functions.find(name);
    if (it == g_functions.end()) return 1;
    fn = it->second;
  }
  for (int i = 0; i < nrhs; ++i)
    if (prhs[i] == nullptr) return 1;
  // The host function writes into its own slots; the caller's slots are
  // filled only when it succeeds, so a failure leaves them untouched.
  std::vector<vkArray> out(static_cast<std::size_t>(nlhs > 0 ? nlhs : 1), nullptr);
  try {
    fn(nlhs, out.data(), nrhs, prhs);
  } catch (const std::exception&) {
    // Destroys outputs made before the failure; null slots are ignored.
    for (vkArray a : out) vkDestroyArray(a);
    return 1;
  }
  for (int i = 0; i < nlhs; ++i) plhs[i] = out[static_cast<std::size_t>(i)];
  // Destroys the spare slot's output when nlhs is 0.
  for (std::size_t i = static_cast<std::size_t>(nlhs); i < out.size(); ++i) vkDestroyArray(out[i]);
  return 0;
}

void zekMakeArrayPersistent(vkArray a) {
  // Null is ignored.
  if (a != nullptr) make_persistent(impl(a));
}

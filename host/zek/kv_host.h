// The host's own C++ interface: what the loader, the object system and the
// Python module use around the plug-in API of libzek/libvk/libpw. Plug-ins
// use only the headers in host/include.
//
// Threads: plug-in calls run on one thread at a time (the caller serialises
// them, see host_lock()); arrays may be created and destroyed on any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "libvk.h"

namespace kv::host {

// A host error: what zekErrMsgIdAndTxt throws and what every misuse of the
// array API raises. Identifiers read "family:operation:reason".
class HostError : public std::runtime_error {
 public:
  HostError(std::string identifier, const std::string& message)
      : std::runtime_error(message), identifier_(std::move(identifier)) {}
  // Defined in the host library, so that the type has one identity in every
  // plug-in and module that throws or catches it.
  ~HostError() override;
  const std::string& identifier() const noexcept { return identifier_; }

 private:
  std::string identifier_;
};

// Throws HostError(identifier, printf-formatted text).
[[noreturn]] void raise(const char* identifier, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// Owner of an array held by host code (not a call's temporary).
struct ArrayDeleter {
  void operator()(vkArray a) const noexcept;
};
using ArrayPtr = std::unique_ptr<vkArray_tag, ArrayDeleter>;

// Number of arrays alive in the process, and of vkCalloc blocks not yet
// freed or installed: leak tests compare them before and after a call.
std::size_t live_arrays();
std::size_t live_blocks();

// Fault seam for tests: after `count` more successful array creations (or
// vkCalloc blocks), the next one raises "Korvane:vk:outOfMemory" as if
// memory ran out; a negative count switches the fault off (the default).
void fail_allocation_after(long count);

// ---- Plug-in calls -------------------------------------------------------

class Plugin;  // host/loader

// Marks the span of one call into a plug-in on the calling thread: arrays
// created meanwhile on this thread are the call's temporaries and are freed
// when the scope ends, unless released by the host API's ownership rules;
// zekAtExit/zekLock act on `plugin`. Scopes nest (a plug-in method calling
// back into the host which calls a plug-in again). Every run of a plug-in's
// code opens one (its command, its exit routine, and the host's calls of
// its classes' code: an object's method, property access, event record and
// destruction), so `plugin` counts as running while it lives (see
// plugin_running).
class CallScope {
 public:
  explicit CallScope(Plugin* plugin);
  ~CallScope();
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;

  // Takes an array out of the scope's temporaries and gives it to the host
  // (e.g. an output slot's array). An array that is not one of this scope's
  // temporaries (contained, persistent, an input, given twice) is copied
  // instead, so the host never shares ownership with the plug-in.
  ArrayPtr adopt(vkArray a);

  // Marks an input array as borrowed by the call: the plug-in cannot
  // destroy it or put it in a container.
  void borrow(vkArray a);

  Plugin* plugin() const { return plugin_; }
  struct Frame;

 private:
  Plugin* plugin_;
  std::unique_ptr<Frame> frame_;
};

// The plug-in whose call is running on this thread (innermost scope), or
// null.
Plugin* current_plugin();
// True while a call scope of `plugin` is open on any thread: the plug-in's
// code may be on a stack. Compares addresses only. Any thread.
bool plugin_running(const Plugin* plugin);
// Number of call scopes open on this thread.
std::size_t call_scope_depth();

// A call that has given up (a wait of its ended by time-out or interrupt)
// only finishes: what it still waits for (a worker replaced, a reconnect)
// runs no further user callbacks, so the failure reaches the caller as soon
// as that work is done. Marks the innermost scope on this thread (none: no
// effect); the mark ends with the scope.
void give_up_current_call();
// Whether the innermost scope on this thread has given up.
bool current_call_given_up();

// The lock that serialises plug-in calls (the "host thread"). Recursive, so
// that a callback running inside a call may call the host again.
void lock_host();
void unlock_host();

// ---- Host functions (zekCallKorvane) -------------------------------------

using HostFunction = std::function<void(int nlhs, vkArray plhs[], int nrhs, vkArray prhs[])>;
// Registers (or replaces, or with an empty function removes) a host function.
void register_host_function(const std::string& name, HostFunction fn);

// ---- Preferences ("getpref") ---------------------------------------------

// Stores a copy of `value` as preference group/name (replacing any).
void set_preference(const std::string& group, const std::string& name, const vkArray_tag* value);
// A copy of the stored preference, or null when none is stored.
ArrayPtr get_preference(const std::string& group, const std::string& name);
// Removes one preference (name empty: the whole group); true if any was.
bool remove_preference(const std::string& group, const std::string& name);
void clear_preferences();

// ---- Output: zekPrintf and warnings --------------------------------------

// Where zekPrintf text goes (default: the process's stdout).
using PrintSink = std::function<void(const std::string& text)>;
void set_print_sink(PrintSink sink);
// Where host warnings go (default: "Warning: <message>" on stderr).
using WarningSink = std::function<void(const std::string& identifier, const std::string& message)>;
void set_warning_sink(WarningSink sink);
// Issues a host warning through the sink and records it as the last one.
void warn(const std::string& identifier, const std::string& message);
std::pair<std::string, std::string> last_warning();

// ---- Text ----------------------------------------------------------------

// UTF-8 to UTF-16: malformed input becomes U+FFFD, one per maximal
// malformed subpart.
std::u16string utf8_to_utf16(const char* text, std::size_t length);
// UTF-16 to UTF-8: unpaired surrogates become U+FFFD.
std::string utf16_to_utf8(const char16_t* text, std::size_t length);

}  // namespace kv::host

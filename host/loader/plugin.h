// The plug-in loader: finds a plug-in by name in the plug-in folder, loads
// it with dlopen, calls its zekFunction inside a call scope, runs its exit
// hook once when it is unloaded or the host exits, and refuses to unload a
// locked plug-in.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kv_host.h"
#include "libzek.h"

namespace kv::host {

class Plugin {
 public:
  // Wraps an entry point; `handle` is the dlopen handle (null for a plug-in
  // linked into the host, as tests use).
  Plugin(std::string name, std::string path, void* handle, zekFunctionType* entry);
  ~Plugin();
  Plugin(const Plugin&) = delete;
  Plugin& operator=(const Plugin&) = delete;

  const std::string& name() const { return name_; }
  const std::string& path() const { return path_; }

  // Most outputs a call may request.
  static constexpr int kMaxOutputs = 1024;

  // Calls zekFunction with `nlhs` requested outputs and the inputs (the
  // caller keeps them; they are read-only to the plug-in). Takes the host
  // lock for the call. Returns max(nlhs, 1) slots: the arrays the plug-in
  // stored, now owned by the caller, null where it stored nothing; raises
  // "Korvane:plugin:outputNotAssigned" when a requested output (beyond the
  // first) is missing, "Korvane:plugin:invalidCall" for more than
  // kMaxOutputs or a null input. A host error raised by the plug-in, and any other
  // exception, is rethrown as HostError after the call's temporaries are
  // freed.
  std::vector<ArrayPtr> call(int nlhs, int nrhs, const vkArray* prhs);

  bool locked() const { return locked_.load(); }
  void set_locked(bool locked) { locked_.store(locked); }
  void set_exit_hook(void (*hook)()) { exit_hook_.store(hook); }
  bool has_exit_hook() const { return exit_hook_.load() != nullptr; }
  // True while any of its code runs: a command, its exit routine, or the
  // host's call of its classes' code (see CallScope).
  bool in_call() const { return plugin_running(this); }
  bool unloaded() const { return unloaded_.load(); }

  // Runs the exit hook, if one is registered, inside a call scope of this
  // plug-in; clears it first so it runs once. A failure of the hook becomes
  // the warning "Korvane:plugin:exitHookFailed".
  void run_exit_hook();
  // Runs the exit hook and closes the library; the entry is no longer
  // callable ("Korvane:plugin:unloaded").
  void close();

 private:
  std::string name_;
  std::string path_;
  void* handle_;
  zekFunctionType* entry_;
  std::atomic<bool> locked_{false};
  std::atomic<void (*)()> exit_hook_{nullptr};
  std::atomic<bool> unloaded_{false};
};

// The folders searched for plug-ins: KORVANE_PLUGIN_PATH (':'-separated),
// else the build's plug-in folder.
std::vector<std::string> plugin_search_path();

// The loaded plug-in of that name, loading lib<name>.so on first use.
// Names are letters, digits and '_'. Errors: "Korvane:plugin:invalidName",
// "Korvane:plugin:notFound", "Korvane:plugin:loadFailed",
// "Korvane:plugin:noEntry".
std::shared_ptr<Plugin> load_plugin(const std::string& name);
// Registers an entry point linked into the process as plug-in `name`
// (replacing none: "Korvane:plugin:alreadyLoaded" when the name is taken).
std::shared_ptr<Plugin> add_linked_plugin(const std::string& name, zekFunctionType* entry);
// The loaded plug-in of that name, or null.
std::shared_ptr<Plugin> find_plugin(const std::string& name);
std::vector<std::string> loaded_plugins();
// Unloads a plug-in: "Korvane:plugin:locked" when it is locked,
// "Korvane:plugin:inUse" while any of its code runs (in_call: also an
// object's method or property access further up the stack, from which a
// callback or the script's SIGINT handler asks), "Korvane:plugin:notLoaded".
void unload_plugin(const std::string& name);
// At exit: runs every plug-in's exit hook (locked or not) and closes them;
// one still locked after its exit hook keeps its code mapped, since threads
// it could not end may still return into it.
// Registered with atexit on the first load; the Python module runs it from
// the interpreter's own exit handlers.
void unload_all_plugins();

// Takes a user's interrupt request (a Ctrl-C that Python's handler turned
// into a KeyboardInterrupt, a KeyboardInterrupt or SystemExit out of a user
// callback, what the script's SIGINT handler raised during a host call):
// sets the interrupt state, which ends the wait or pause running, and counts
// it (interrupts_noted). Async-signal-safe.
void note_interrupt();
// How many interrupt requests note_interrupt took so far: a host call
// compares the count at its start and its end to learn whether it was
// interrupted.
unsigned interrupts_noted();

}  // namespace kv::host

// The plug-in loader: finds a plug-in by name in the plug-in folder, loads
// it with dlopen, calls its zekFunction inside a call scope, runs its exit
// hook once when it is unloaded or the host exits, and refuses to unload a
// locked plug-in.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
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

// Takes a user's interrupt request as a SIGINT under a guard in the mode
// kInterrupt does: sets the interrupt state and counts for every guard alive
// (interrupted()). For a request that comes other than by the signal (a
// KeyboardInterrupt out of a user callback). Async-signal-safe.
void note_interrupt();

// How a SigintGuard takes SIGINT.
enum class SigintMode {
  kInterrupt,  // as a Ctrl-C of the host: sets the interrupt state
  kNotify,     // only tells the listener: the process's own handler decides
  kLeave,      // not at all: the action set before the guard stays
};

// Called by the guards' SIGINT handler (after it noted the interrupt in the
// mode kInterrupt) with the guards' mode, while guards take SIGINT; null:
// none. It runs in the signal handler: it must be async-signal-safe (the
// handler gives the interrupted code back its errno).
void set_sigint_listener(void (*listener)(SigintMode mode));

// While alive, SIGINT is taken in the guard's mode instead of by its
// previous action. Guards may overlap (also on different threads, ending in
// any order): the first decides the mode for all.
//
// In the modes that take SIGINT the first guard makes the guards' handler
// SIGINT's action. The handler stays installed when the last guard ends and
// then passes the signal on to the action it replaced (that action's handler
// runs; an ignored signal is dropped; the default action ends the process),
// so a guard makes no system call while nobody else sets the action. An
// action someone sets meanwhile (during a guard or after) replaces the
// handler and stays; the next guard installs the handler again only when it
// looks (`look`, or after sigint_action_intact() found it gone: see
// retake_sigint).
class SigintGuard {
 public:
  // `look`: the first guard reads SIGINT's action from the system (one
  // system call) rather than trusting what the guards saw last; false is
  // for a caller that knows when the process may have set the action and
  // asks sigint_action_intact() while the guard lives.
  explicit SigintGuard(SigintMode mode = SigintMode::kInterrupt, bool look = true);
  ~SigintGuard();
  SigintGuard(const SigintGuard&) = delete;
  SigintGuard& operator=(const SigintGuard&) = delete;
  // True when the interrupt state was noted while the guard was alive.
  bool interrupted() const;
  // Ends the guard now, as its destruction would, and returns interrupted()
  // as of its end: a SIGINT that its handler takes after a last look at
  // interrupted() and before the guards stop taking SIGINT counts too. The
  // guard then stays ended; its destruction does nothing more.
  bool end();

 private:
  void release();

  unsigned start_;
  std::optional<unsigned> end_;  // the count of interrupts at end()
};

// While alive, SIGINT is held back, so that work that must not stop halfway
// (joining what a call made to the object tree) runs to its end: a SIGINT
// meanwhile neither sets the interrupt state nor reaches the listener or the
// action from before. When the last hold ends, after the guard it made has
// ended, a SIGINT held meanwhile is raised again on the ending thread, and is
// taken as one that came then (by the guards of an outer call, or passed on
// to the process's own action). Holds nest, with each other and inside guards; made and ended on one
// thread.
class SigintHold {
 public:
  SigintHold();
  ~SigintHold();
  SigintHold(const SigintHold&) = delete;
  SigintHold& operator=(const SigintHold&) = delete;

 private:
  std::optional<SigintGuard> guard_;
};

// While guards are alive: false when SIGINT's action is no longer the one
// the guards set or left (someone set another, or set the same again over
// the guards' handler). One system call. True with no guard alive.
bool sigint_action_intact();

// While guards are alive: from now on they take SIGINT in `mode`, as the
// first guard does with `look` (the guards' handler is installed again if
// it was replaced). With no guard alive: nothing.
void retake_sigint(SigintMode mode);

}  // namespace kv::host

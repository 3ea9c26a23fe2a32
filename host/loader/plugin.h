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

// `pass_on` is called by the guards' SIGINT handler for a SIGINT that no
// guard takes and no hold keeps: one that reaches the handler between
// guards, or during guards in the mode kLeave. That happens when someone
// put the handler back as their own previous action (a handler that chains
// to the action it found while a guard was alive), or where the handler
// stands in for `stands_for`. It must do what the process's own SIGINT
// setting does with the signal, and never call an action that may lead back
// into the guards' handler. Async-signal-safe, as the listener.
//
// `stands_for` is the process's own handler that `pass_on` does the work
// of: when the guards' handler replaced that one, it stays installed after
// the guards (no system call to give the action back, and none to install
// it again), since it then takes SIGINT just as that handler would. Every
// other action is given back.
//
// Without `pass_on` (null: the default), such a SIGINT is passed on to the
// action the handler last replaced, as if that action had taken it (its
// handler runs; an ignored signal is dropped; the default action ends the
// process), once: an action that leads back into the guards' handler drops
// it there.
void set_sigint_pass_on(void (*pass_on)(), void (*stands_for)(int));

// While alive, SIGINT is taken in the guard's mode instead of by its
// previous action. Guards may overlap (also on different threads, ending in
// any order): the first decides the mode for all.
//
// In the modes that take SIGINT the first guard makes the guards' handler
// SIGINT's action. When the last guard ends, the action it replaced is
// given back (see set_sigint_pass_on for the one exception), so that
// between guards SIGINT's action is what the process made it; an action
// someone set meanwhile stays in place instead. In the mode kLeave no
// guard touches the action: an ignored SIGINT stays ignored, also for the
// child processes started meanwhile. A guard that does not `look` trusts
// what the guards saw last: an action set over the handler while it stands
// in is seen where sigint_action_intact() finds it gone (see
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
// process's own action. The first hold reads SIGINT's action (one system
// call) and makes the guards' handler the action, also over one that the
// process set during a guard (the guards alive take SIGINT from then on);
// an ignored SIGINT stays ignored. When the last hold ends, the action is
// given back unless guards take SIGINT, as after the last guard, and a
// SIGINT held meanwhile is raised again on the ending thread, taken as one
// that came then (by the guards of an outer call, or by the process's own
// action). Holds nest, with each other and with guards; made and ended on
// one thread.
class SigintHold {
 public:
  SigintHold();
  ~SigintHold();
  SigintHold(const SigintHold&) = delete;
  SigintHold& operator=(const SigintHold&) = delete;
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

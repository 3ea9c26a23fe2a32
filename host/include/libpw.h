// The host's utility library (libpw): the interrupt state behind Ctrl-C.
#pragma once

class pwInterruptState {
 public:
  // True while the user's interrupt request is pending. Runs the poller
  // (see SetPoller) first, so every wait that asks gives the host its
  // chance to deliver a Ctrl-C. Any thread.
  static bool IsInterruptPending();
  // Sets the function that IsInterruptPending runs before it answers, on
  // the asking thread: the host's front end runs there what its own Ctrl-C
  // setting asks for (a script's SIGINT handler), which may set the request.
  // It must return at once when it has nothing to do. Null: none.
  static void SetPoller(void (*poller)());
  // Sets or clears the request (waits clear it once honoured).
  static void SetInterruptPending(bool pending);
};

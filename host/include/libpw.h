// The host's utility library (libpw): the interrupt state behind Ctrl-C.
#pragma once

class pwInterruptState {
 public:
  // True while the user's interrupt request is pending.
  static bool IsInterruptPending();
  // Sets or clears the request (waits clear it once honoured).
  static void SetInterruptPending(bool pending);
};

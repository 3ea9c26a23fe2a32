// Test support: the checks of what a thread started by our code inherits.
// Ctrl-C belongs to the host's thread, so every thread the stand-ins, the
// stack or the plug-ins start must block SIGINT, and otherwise keep its
// creator's mask.
#pragma once

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

namespace kvtest {

// What the calling thread blocks.
inline sigset_t OwnSignalMask() {
  sigset_t mask;
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  return mask;
}

// Gives the calling thread a creator's mask for the life of the object:
// SIGINT unblocked, SIGUSR2 blocked, SIGUSR1 unblocked. Restores the mask
// it found.
class CreatorSignalMask {
 public:
  CreatorSignalMask() {
    sigset_t change;
    sigemptyset(&change);
    sigaddset(&change, SIGUSR2);
    pthread_sigmask(SIG_BLOCK, &change, &saved_);
    sigemptyset(&change);
    sigaddset(&change, SIGINT);
    sigaddset(&change, SIGUSR1);
    pthread_sigmask(SIG_UNBLOCK, &change, nullptr);
  }
  ~CreatorSignalMask() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
  CreatorSignalMask(const CreatorSignalMask&) = delete;
  CreatorSignalMask& operator=(const CreatorSignalMask&) = delete;

  // `started` (a mask read by a thread started under this object) blocks
  // SIGINT and has the creator's other signals; the creator's own mask is
  // as this object set it.
  static void ExpectStartedWithoutSigint(const sigset_t& started) {
    EXPECT_EQ(sigismember(&started, SIGINT), 1);
    EXPECT_EQ(sigismember(&started, SIGUSR2), 1);
    EXPECT_EQ(sigismember(&started, SIGUSR1), 0);
    const sigset_t creator = OwnSignalMask();
    EXPECT_EQ(sigismember(&creator, SIGINT), 0);
    EXPECT_EQ(sigismember(&creator, SIGUSR2), 1);
  }

 private:
  sigset_t saved_;
};

}  // namespace kvtest

// libpw: the interrupt state. A lock-free atomic flag, so that a signal
// handler may set it.
#include <atomic>

#include "libpw.h"

namespace {
std::atomic<bool> g_interrupt{false};
static_assert(std::atomic<bool>::is_always_lock_free);
std::atomic<void (*)()> g_poller{nullptr};
}  // namespace

bool pwInterruptState::IsInterruptPending() {
  if (void (*poller)() = g_poller.load()) poller();
  return g_interrupt.load();
}

void pwInterruptState::SetPoller(void (*poller)()) { g_poller.store(poller); }
void pwInterruptState::SetInterruptPending(bool pending) { g_interrupt.store(pending); }

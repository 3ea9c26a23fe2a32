// libpw: the interrupt state. A lock-free atomic flag, so that a signal
// handler may set it.
#include <atomic>

#include "libpw.h"

namespace {
std::atomic<bool> g_interrupt{false};
static_assert(std::atomic<bool>::is_always_lock_free);
}  // namespace

bool pwInterruptState::IsInterruptPending() { return g_interrupt.load(); }
void pwInterruptState::SetInterruptPending(bool pending) { g_interrupt.store(pending); }

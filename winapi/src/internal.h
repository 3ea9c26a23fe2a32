// Shared inside the stand-in only.
#pragma once

#include <atomic>
#include <string>
#include <string_view>

#include "kvwin/base.h"
#include "kvwin/guid.h"

namespace kvwin::detail {

// True when an allocation must fail now (consumes one injected failure).
bool AllocationShouldFail();
// True when a CreateThread call must fail now (consumes one injected
// failure, see kvwin::fault::FailThreadCreations).
bool ThreadCreationShouldFail();
// Live-block counters behind kvwin::fault::CountLiveAllocations.
extern std::atomic<long long> g_liveTaskBlocks;
extern std::atomic<long long> g_liveBstrs;
extern std::atomic<long long> g_liveSafeArrays;
// Milliseconds added to the monotonic tick.
DWORD TickShift();
void SetTickShift(DWORD shift);
// The instant the wall clock stands at (100 ns ticks since 1601), or -1
// when it runs.
long long FrozenSystemTime();

std::u16string ToU16(std::string_view utf8);
std::string ToUtf8(std::u16string_view utf16);
// ASCII case folding, for host names, ProgIDs and file names.
std::u16string FoldCase(std::u16string_view s);

// Blocks while the host is switched unresponsive; false when the wait timed
// out (the caller fails with RPC_S_SERVER_UNAVAILABLE).
bool WaitHostAnswers(std::u16string_view host);
// The failure fault::FailActivationWithoutEntries set for the class, else
// S_OK.
HRESULT ActivationFault(REFCLSID clsid);

}  // namespace kvwin::detail

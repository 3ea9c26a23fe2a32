// Fault switches of the stand-in, for tests. Production code never calls
// these; every switch is off by default and safe to flip from any thread.
#pragma once

#include <string_view>

#include "kvwin/base.h"
#include "kvwin/guid.h"
#include "kvwin/wintime.h"

namespace kvwin::fault {

// The next `count` allocations of task memory (CoTaskMemAlloc and its
// IMalloc) and of BSTRs (SysAlloc*) fail; -1 makes every one fail until
// reset with 0.
void FailAllocations(int count);
// A host whose activation never answers: CoCreateInstanceEx (and the other
// registry calls) towards it block until the switch is cleared or
// `timeoutMs` pass, then fail with RPC_S_SERVER_UNAVAILABLE. Names compare
// as activation compares them: every name of this machine is the one host.
void SetHostUnresponsive(std::u16string_view host, bool unresponsive, DWORD timeoutMs = 60000);
// Shifts timeGetTime and GetTickCount so their next value is about `value`:
// lets tests cross the 32-bit wrap.
void SetTickBase(DWORD value);
// Stops the wall clock at `at` (UTC): GetSystemTimeAsFileTime, GetSystemTime
// and GetLocalTime give that instant until the switch is cleared with null.
// The monotonic ticks run on. Lets tests make time stamps of a chosen time.
void FreezeSystemTime(const FILETIME* at);
// CoCreateInstanceEx of `clsid` (on any host) fails with `hr` while every
// MULTI_QI entry keeps a non-negative result (S_OK, pItf null): a failure
// COM reports for some activation errors, which callers must handle without
// a failing entry. S_OK clears the switch.
void FailActivationWithoutEntries(REFCLSID clsid, HRESULT hr);
// Threads made by CreateThread from now on wait, before their routine runs,
// until the switch is cleared: a thread the system is slow to start. Those
// already waiting start when it is cleared (also by Reset).
void HoldThreadStarts(bool hold);
// The next `count` CreateThread calls fail as when the system refuses a
// thread (null, ERROR_NOT_ENOUGH_MEMORY); -1 makes every one fail until
// reset with 0.
void FailThreadCreations(int count);
// Restores all switches.
void Reset();

// Blocks of each kind of memory COM hands across interfaces that are
// allocated and not yet freed, process-wide: task memory (CoTaskMemAlloc,
// its IMalloc, CoTaskMemRealloc), BSTRs (SysAlloc*) and SAFEARRAYs
// (SafeArrayCreate*). Tests take the figures before and after a call to
// see that every block a server handed out was given back.
struct LiveAllocations {
  long long taskBlocks = 0;
  long long bstrs = 0;
  long long safeArrays = 0;
  bool operator==(const LiveAllocations&) const = default;
};
LiveAllocations CountLiveAllocations();

}  // namespace kvwin::fault

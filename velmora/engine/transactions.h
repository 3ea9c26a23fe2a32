// The plug-in-wide transaction ids of asynchronous reads, writes and
// refreshes, and the map from a pending transaction id to the cancel id the
// server returned for it.
//
// Ids come from one counter that starts at 1 and rises across all groups
// and clients. Every entry records its owning group (a serial number that is
// never reused), so a group's clean-up, destruction or "cancel all" touches
// only its own entries. A completion whose id is in no entry is dropped by
// the callback sink.
//
// Threads: any; one mutex guards the counter and the map.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "kvwin/win32.h"

namespace transactions {

// The next transaction id (post-increment of the counter; 0 is skipped when
// the counter wraps).
DWORD next();
// Enters a pending transaction of `owner` with cancel id 0.
void insert(DWORD transactionId, std::uint64_t owner);
// Sets the cancel id of a pending transaction; false (nothing inserted) for
// an id not in the map.
bool setCancelId(DWORD transactionId, DWORD cancelId);
// Whether the id is pending (for any group).
bool known(DWORD transactionId);
// Erases one entry; false when it was not there.
bool erase(DWORD transactionId);
// The cancel id of a pending transaction of `owner`; false when the id is
// not pending or belongs to another group.
bool cancelIdOf(DWORD transactionId, std::uint64_t owner, DWORD* cancelId);
// Every pending (transaction id, cancel id) of `owner`, in ascending id order.
std::vector<std::pair<DWORD, DWORD>> ofOwner(std::uint64_t owner);
// Erases every entry of `owner`.
void eraseOwner(std::uint64_t owner);
// Entries in the map (tests).
std::size_t size();

}  // namespace transactions

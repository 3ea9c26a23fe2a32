/*
 * Keeps one process-wide table of pending asynchronous transactions. next() hands out ids from a
 * shared counter, and insert() enters an id under its owner with cancel id 0. setCancelId() then
 * stores the server's cancel id, and the lookup, listing and erase calls read or prune the table.
 * The mutex and map are function-local statics built on first use, and every call takes the one
 * lock, so each call sees the counter and map in one consistent state.
 */
#include "transactions.h"

#include <map>
#include <mutex>

namespace transactions {
namespace {

struct Entry {
  DWORD cancelId;
  std::uint64_t owner;
};

std::mutex& mu() {
  static std::mutex m;
  return m;
}

DWORD g_next = 1;                      // guarded by mu()
std::map<DWORD, Entry>& map() {        // guarded by mu()
  static std::map<DWORD, Entry> m;
  return m;
}

}  // namespace

DWORD next() {
  std::lock_guard<std::mutex> lock(mu());
  DWORD id = g_next++;
  // Example: with g_next at 0xFFFFFFFF, that id is returned and the counter wraps to 0, then is
  // set to 1.
  if (g_next == 0) g_next = 1;
  return id;
}

void insert(DWORD transactionId, std::uint64_t owner) {
  std::lock_guard<std::mutex> lock(mu());
  map()[transactionId] = Entry{0, owner};
}

bool setCancelId(DWORD transactionId, DWORD cancelId) {
  std::lock_guard<std::mutex> lock(mu());
  auto it = map().find(transactionId);
  if (it == map().end()) return false;
  it->second.cancelId = cancelId;
  return true;
}

bool known(DWORD transactionId) {
  std::lock_guard<std::mutex> lock(mu());
  return map().count(transactionId) != 0;
}

bool erase(DWORD transactionId) {
  std::lock_guard<std::mutex> lock(mu());
  return map().erase(transactionId) != 0;
}

bool cancelIdOf(DWORD transactionId, std::uint64_t owner, DWORD* cancelId) {
  std::lock_guard<std::mutex> lock(mu());
  auto it = map().find(transactionId);
  if (it == map().end() || it->second.owner != owner) return false;
  *cancelId = it->second.cancelId;
  return true;
}

std::vector<std::pair<DWORD, DWORD>> ofOwner(std::uint64_t owner) {
  std::lock_guard<std::mutex> lock(mu());
  std::vector<std::pair<DWORD, DWORD>> out;
  for (const auto& [id, e] : map())
    if (e.owner == owner) out.emplace_back(id, e.cancelId);
  return out;
}

void eraseOwner(std::uint64_t owner) {
  std::lock_guard<std::mutex> lock(mu());
  for (auto it = map().begin(); it != map().end();) {
    if (it->second.owner == owner) it = map().erase(it);
    else ++it;
  }
}

std::size_t size() {
  std::lock_guard<std::mutex> lock(mu());
  return map().size();
}

}  // namespace transactions

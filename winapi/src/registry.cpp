// The class registry: classes per host, with ProgIDs, descriptions and
// component categories; what activation and the server browsers consult.
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <vector>

#include "internal.h"
#include "kvwin/com.h"

namespace {

// Guards every read and write of `hosts`. Lookups wait for an unresponsive host before taking it,
// so a blocked host never holds up callers of other hosts.
struct Registry {
  std::mutex lock;
  // Folded host name -> classes in registration order. "" is this machine.
  std::map<std::u16string, std::vector<kvwin::ClassRegistration>> hosts{{u"", {}}};
};

Registry& R() {
  // Allocated and never freed, so the registry outlives static destruction and stays usable from
  // code that runs during process exit.
  static Registry* r = new Registry;
  return *r;
}

std::u16string MachineName() {
  char name[256] = {};
  // Passing one byte less than the buffer keeps the zero-filled last byte as a terminator even
  // when the name is truncated. On failure, only the literal local names count as local.
  if (gethostname(name, sizeof name - 1) != 0) return u"";
  return kvwin::detail::FoldCase(kvwin::detail::ToU16(name));
}

// The registry key of a host name; local names all map to "".
std::u16string HostKey(std::u16string_view host) {
  // Mapping every local alias to "" means classes registered under "localhost", "." or the machine
  // name all land in, and are found in, the same list.
  return kvwin::IsLocalHostName(host) ? std::u16string() : kvwin::detail::FoldCase(host);
}

// Classes of a host, or null for an unknown host. R().lock held.
std::vector<kvwin::ClassRegistration>* FindHost(std::u16string_view host) {
  auto it = R().hosts.find(HostKey(host));
  return it == R().hosts.end() ? nullptr : &it->second;
}

kvwin::ClassRegistration* FindClass(std::vector<kvwin::ClassRegistration>& classes, REFCLSID clsid) {
  for (auto& c : classes)
    if (IsEqualGUID(c.clsid, clsid)) return &c;
  return nullptr;
}

bool HasCategory(const kvwin::ClassRegistration& c, REFCATID cat) {
  return std::any_of(c.categories.begin(), c.categories.end(), [&](const CATID& x) { return IsEqualGUID(x, cat); });
}

}  // namespace

namespace kvwin {

bool IsLocalHostName(std::u16string_view host) {
  std::u16string h = detail::FoldCase(host);
  if (h.empty() || h == u"localhost" || h == u"127.0.0.1" || h == u"::1" || h == u".") return true;
  // Computed once, on the first call that gets past the literal names. Later changes to the
  // machine name are not seen.
  static const std::u16string self = MachineName();
  return !self.empty() && h == self;
}

HRESULT RegisterComClass(std::u16string_view host, ClassRegistration reg) {
  if (!reg.factory) return E_INVALIDARG;
  std::lock_guard<std::mutex> lock(R().lock);
  // `operator[]` creates the host entry if it is missing, so registering a class also makes an
  // unknown host known.
  auto& classes = R().hosts[HostKey(host)];
  // A class already registered under this CLSID is replaced in place, which keeps its position in
  // registration order. ProgID lookups see that order.
  if (auto* existing = FindClass(classes, reg.clsid))
    *existing = std::move(reg);
  else
    classes.push_back(std::move(reg));
  return S_OK;
}

HRESULT UnregisterComClass(std::u16string_view host, REFCLSID clsid) {
  // Declared before the guard, so it is destroyed after the mutex is released. The old factory's
  // destructor then runs without the registry lock, and could call back into the registry without
  // deadlocking on the non-recursive mutex.
  ClassFactoryFn dropped;  // destroyed after the lock
  std::lock_guard<std::mutex> lock(R().lock);
  auto* classes = FindHost(host);
  if (!classes) return REGDB_E_CLASSNOTREG;
  for (auto it = classes->begin(); it != classes->end(); ++it) {
    if (IsEqualGUID(it->clsid, clsid)) {
      dropped = std::move(it->factory);
      classes->erase(it);
      return S_OK;
    }
  }
  return REGDB_E_CLASSNOTREG;
}

void RegisterHost(std::u16string_view host) {
  std::lock_guard<std::mutex> lock(R().lock);
  R().hosts[HostKey(host)];
}

void UnregisterHost(std::u16string_view host) {
  std::vector<ClassRegistration> dropped;
  std::lock_guard<std::mutex> lock(R().lock);
  std::u16string key = HostKey(host);
  // This machine's entry can never be removed; only remote hosts can.
  if (key.empty()) return;
  auto it = R().hosts.find(key);
  if (it == R().hosts.end()) return;
  // The classes are moved out and destroyed after the lock is released, for the same reason as in
  // UnregisterComClass.
  dropped = std::move(it->second);
  R().hosts.erase(it);
}

HRESULT ProgIdToClsid(std::u16string_view host, std::u16string_view progId, CLSID* clsid) {
  // `*clsid` is cleared before any failure return, so every failing path leaves CLSID_NULL behind.
  if (!clsid) return E_INVALIDARG;
  *clsid = CLSID_NULL;
  // The wait happens before the registry lock is taken. A host switched unresponsive therefore
  // stalls only this caller.
  if (!detail::WaitHostAnswers(HostKey(host))) return RPC_S_SERVER_UNAVAILABLE;
  std::lock_guard<std::mutex> lock(R().lock);
  auto* classes = FindHost(host);
  // An unknown host answers like an unreachable server, not like a missing class.
  if (!classes) return RPC_S_SERVER_UNAVAILABLE;
  std::u16string want = detail::FoldCase(progId);
  for (auto& c : *classes) {
    // Matching ignores ASCII case and takes the first class in registration order. Classes without
    // a ProgID are skipped, so an empty `progId` never matches them.
    if (!c.progId.empty() && detail::FoldCase(c.progId) == want) {
      *clsid = c.clsid;
      return S_OK;
    }
  }
  return CO_E_CLASSSTRING;
}

HRESULT ClassDetails(std::u16string_view host, REFCLSID clsid, std::u16string* progId, std::u16string* userTypeName) {
  if (!detail::WaitHostAnswers(HostKey(host))) return RPC_S_SERVER_UNAVAILABLE;
  std::lock_guard<std::mutex> lock(R().lock);
  auto* classes = FindHost(host);
  if (!classes) return RPC_S_SERVER_UNAVAILABLE;
  auto* c = FindClass(*classes, clsid);
  if (!c) return REGDB_E_CLASSNOTREG;
  if (progId) *progId = c->progId;
  if (userTypeName) *userTypeName = c->userTypeName;
  return S_OK;
}

HRESULT ClassesOfCategories(std::u16string_view host, const std::vector<CATID>& implemented,
                            const std::vector<CATID>& required, std::vector<CLSID>* out) {
  if (!out) return E_INVALIDARG;
  out->clear();
  if (!detail::WaitHostAnswers(HostKey(host))) return RPC_S_SERVER_UNAVAILABLE;
  std::lock_guard<std::mutex> lock(R().lock);
  auto* classes = FindHost(host);
  if (!classes) return RPC_S_SERVER_UNAVAILABLE;
  for (auto& c : *classes) {
    // An empty `implemented` list accepts every class, and an empty `required` list also passes,
    // since `all_of` over nothing is true. With implemented {A,B} and required {C}, a class in
    // {B,C} is listed, and a class in {A} is not.
    bool any = implemented.empty() ||
               std::any_of(implemented.begin(), implemented.end(), [&](const CATID& x) { return HasCategory(c, x); });
    bool all = std::all_of(required.begin(), required.end(), [&](const CATID& x) { return HasCategory(c, x); });
    if (any && all) out->push_back(c.clsid);
  }
  return S_OK;
}

namespace detail {
// The factory of a class on a host (a copy, called without the lock).
HRESULT FindFactory(std::u16string_view host, REFCLSID clsid, ClassFactoryFn* factory) {
  if (!WaitHostAnswers(HostKey(host))) return RPC_S_SERVER_UNAVAILABLE;
  std::lock_guard<std::mutex> lock(R().lock);
  auto* classes = FindHost(host);
  if (!classes) return RPC_S_SERVER_UNAVAILABLE;
  auto* c = FindClass(*classes, clsid);
  if (!c) return REGDB_E_CLASSNOTREG;
  *factory = c->factory;
  return S_OK;
}
}  // namespace detail

}  // namespace kvwin

#include "core.h"

namespace kvsim::da {

namespace {
thread_local int tCallbackDepth = 0;
}  // namespace

bool SinkPoint::InsideCallback() { return tCallbackDepth > 0; }

HRESULT Faults::InterfaceResult(REFIID iid) const {
  std::lock_guard lock(mu);
  for (const auto& [i, hr] : interfaces)
    if (i == iid) return hr;
  return S_OK;
}

HRESULT Faults::AdviseResult(REFIID iid) const {
  std::lock_guard lock(mu);
  for (const auto& [i, hr] : advise)
    if (i == iid) return hr;
  return S_OK;
}

HRESULT Faults::ItemResult(std::u16string_view itemId) const {
  std::lock_guard lock(mu);
  auto it = items.find(itemId);
  return it == items.end() ? S_OK : it->second;
}

void Faults::ThrowIfSet(std::string_view method) const {
  std::lock_guard lock(mu);
  if (throwing.count(method)) throw ServerFault(std::string(method) + " faulted");
}

void Faults::ThrowIfSet(REFIID iid) const {
  std::lock_guard lock(mu);
  for (const IID& i : throwingInterfaces)
    if (i == iid) throw ServerFault("QueryInterface faulted");
}

SinkPoint::SinkPoint(REFIID iid, std::shared_ptr<Faults> faults) : iid_(iid), faults_(std::move(faults)) {}

SinkPoint::~SinkPoint() { Close(); }

HRESULT SinkPoint::GetConnectionInterface(IID* iid) {
  if (!iid) return E_POINTER;
  *iid = iid_;
  return S_OK;
}

HRESULT SinkPoint::GetConnectionPointContainer(IConnectionPointContainer** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  return E_NOTIMPL;
}

HRESULT SinkPoint::Advise(IUnknown* sink, DWORD* cookie) {
  if (!cookie) return E_POINTER;
  *cookie = 0;
  if (!sink) return E_POINTER;
  faults_->ThrowIfSet("IConnectionPoint::Advise");
  HRESULT refused = faults_->AdviseResult(iid_);
  if (FAILED(refused)) return refused;
  void* itf = nullptr;
  if (FAILED(sink->QueryInterface(iid_, &itf)) || !itf) return CONNECT_E_CANNOTCONNECT;
  std::lock_guard lock(mu_);
  if (closed_) {
    static_cast<IUnknown*>(itf)->Release();
    return CONNECT_E_ADVISELIMIT;
  }
  DWORD c = nextCookie_++;
  sinks_[c] = Sink{static_cast<IUnknown*>(itf), kvwin::CurrentApartment()};
  *cookie = c;
  return S_OK;
}

HRESULT SinkPoint::Unadvise(DWORD cookie) {
  IUnknown* itf = nullptr;
  {
    // A callback running on another thread finishes first.
    std::lock_guard deliver(deliver_);
    std::lock_guard lock(mu_);
    auto it = sinks_.find(cookie);
    if (it == sinks_.end()) return CONNECT_E_NOCONNECTION;
    itf = it->second.itf;
    sinks_.erase(it);
  }
  itf->Release();
  return S_OK;
}

HRESULT SinkPoint::EnumConnections(IEnumConnections** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  return E_NOTIMPL;
}

bool SinkPoint::HasSinks() const {
  std::lock_guard lock(mu_);
  return !sinks_.empty();
}

void SinkPoint::Deliver(const std::function<void(IUnknown*)>& call, DWORD timeoutMs) {
  // The snapshot holds no references: a sink is only touched (AddRef,
  // Release, the call) in its own apartment and while it is still advised,
  // since a client may destroy it as soon as Unadvise returns.
  std::vector<std::pair<DWORD, Sink>> snapshot;
  {
    std::lock_guard lock(mu_);
    for (const auto& [cookie, sink] : sinks_) snapshot.emplace_back(cookie, sink);
  }
  for (auto& [cookie, sink] : snapshot) {
    IUnknown* itf = sink.itf;
    DWORD c = cookie;
    const HRESULT hr = kvwin::CallInApartment(
        sink.apartment,
        [this, itf, c, &call]() -> HRESULT {
          // Runs in the sink's apartment: an Unadvise made there before this
          // turn is seen here, and one made elsewhere waits for the call.
          std::lock_guard deliver(deliver_);
          {
            std::lock_guard lock(mu_);
            auto it = sinks_.find(c);
            if (it == sinks_.end() || it->second.itf != itf) return S_OK;
            itf->AddRef();  // a Close meanwhile does not end it mid-call
          }
          // The depth and the reference are restored however the sink
          // leaves; an exception stays on this side of the connection.
          struct Turn {
            IUnknown* itf;
            Turn(IUnknown* i) : itf(i) { ++tCallbackDepth; }
            ~Turn() {
              --tCallbackDepth;
              itf->Release();
            }
          } turn(itf);
          try {
            call(itf);
          } catch (...) {
            faults_->failedCallbacks.fetch_add(1);
          }
          return S_OK;
        },
        timeoutMs);
    // A call that never started (the apartment is busy past the bound or
    // has ended with the sink still advised) is counted, never lost unseen.
    if (FAILED(hr)) {
      bool stillAdvised = false;
      {
        std::lock_guard lock(mu_);
        auto it = sinks_.find(c);
        stillAdvised = it != sinks_.end() && it->second.itf == itf;
      }
      if (stillAdvised) faults_->undelivered.fetch_add(1);
    }
  }
}

void SinkPoint::Close() {
  // Held until the dropped sinks are released: an Unadvise that races with
  // the close returns only once the point has let go of the sink, since its
  // client may destroy the sink then (not every sink counts references).
  std::lock_guard deliver(deliver_);
  std::map<DWORD, Sink> dropped;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    dropped.swap(sinks_);
  }
  for (auto& [cookie, sink] : dropped) sink.itf->Release();
}

}  // namespace kvsim::da

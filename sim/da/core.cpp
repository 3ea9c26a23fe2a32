#include "core.h"

#include "group.h"
#include "server.h"

namespace kvsim::da {

const LCID kLocales[3] = {1033, 2057, 1031};

namespace {
// The server's threads stand in for threads of another process, which the
// host's Ctrl-C never reaches: they start with SIGINT blocked.
template <class Fn>
std::thread StartThread(Fn&& fn) {
  kvwin::SigintBlocked forTheNewThread;
  return std::thread(std::forward<Fn>(fn));
}
}  // namespace

Core::Core(std::shared_ptr<Faults> f, bool isFlat, std::shared_ptr<Status> s)
    : faults(std::move(f)), status(std::move(s)), flat(isFlat), startTime(NowUtc()) {
  worker_ = StartThread([this] { Run(); });
}

Core::~Core() { Stop(u""); }

HRESULT Core::Enter(std::string_view method) {
  DWORD thread = GetCurrentThreadId();
  std::unique_lock lock(faults->mu);
  if (faults->calls.size() >= DaSimulation::kCallLogLimit) faults->calls.pop_front();
  faults->calls.push_back(DaSimulation::Call{std::string(method), thread});
  if (stopped_) return RPC_E_DISCONNECTED;
  // Stop sets stopped_ before it takes faults->mu to wake the waiters, so a
  // call that arrives here after that wake-up sees stopped_ and does not wait.
  std::uint64_t epoch = faults->releaseEpoch;
  auto released = [&] { return stopped_.load() || faults->releaseEpoch != epoch; };
  // The caller waits as in a call to another process: its apartment keeps
  // taking calls (this server's own callbacks among them).
  auto delay = faults->delays.find(method);
  if (delay != faults->delays.end() && delay->second) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(delay->second);
    kvwin::WaitInOutgoingCall(lock, faults->cv, until, released);
  }
  kvwin::WaitInOutgoingCall(lock, faults->cv, std::chrono::steady_clock::time_point::max(),
                            [&] { return released() || !faults->hangs.count(method); });
  if (stopped_) return RPC_E_DISCONNECTED;
  auto error = faults->errors.find(method);
  return error == faults->errors.end() ? S_OK : error->second;
}

void Core::Kick() {
  {
    std::lock_guard lock(mu);
    kicked_ = true;
  }
  wake_.notify_all();
}

void Core::NotifyShutdown(std::u16string_view reason) {
  std::vector<ComRef<SinkPoint>> points;
  {
    std::lock_guard lock(mu);
    for (Server* s : servers) points.push_back(s->ShutdownPoint());
  }
  std::u16string text(reason);
  for (auto& p : points)
    p->Deliver([&text](IUnknown* sink) { static_cast<IOPCShutdown*>(sink)->ShutdownRequest(text.c_str()); });
}

void Core::Stop(std::u16string_view reason) {
  // From inside a callback, a Stop already under way (on this thread, or on
  // another one that may be waiting for this very callback, its shutdown
  // notice) is left to finish the job.
  bool inCallback = SinkPoint::InsideCallback();
  if (inCallback && stopping_.load()) return;
  std::unique_lock stopLock(stopMu_, std::defer_lock);
  if (!inCallback)
    stopLock.lock();
  else if (!stopLock.try_lock())
    return;
  if (stopped_) return;
  stopping_ = true;
  if (!reason.empty()) NotifyShutdown(reason);
  stopped_ = true;
  {
    std::lock_guard lock(faults->mu);
    ++faults->releaseEpoch;
  }
  faults->cv.notify_all();
  {
    std::lock_guard lock(mu);
    quitting_ = true;
  }
  wake_.notify_all();
  if (worker_.joinable()) {
    if (worker_.get_id() == std::this_thread::get_id() || SinkPoint::InsideCallback()) {
      // The timer thread is (or may be) waiting for the callback this thread
      // runs: it cannot be joined here. Every sink is closed below, so it
      // calls no one any more and ends once the callback returns; a helper
      // joins it and keeps the core alive until then.
      if (auto self = weak_from_this().lock())
        StartThread([self] { self->worker_.join(); }).detach();
      else
        worker_.detach();
    } else if (kvwin::CurrentApartment().threadId != 0) {
      // The timer thread may be waiting to call into this apartment: serve
      // such calls until it ends (the message filter matches nothing).
      std::atomic<bool> done{false};
      std::thread joiner = StartThread([&] {
        worker_.join();
        done = true;
      });
      while (!done) {
        MSG msg;
        PeekMessageW(&msg, nullptr, 0xBFFF, 0xBFFF, PM_REMOVE);
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 5, QS_ALLINPUT);
      }
      joiner.join();
    } else {
      worker_.join();
    }
  }
  // Disconnect: no more callbacks, public groups dropped.
  std::vector<ComRef<SinkPoint>> points;
  std::vector<Group*> publics;
  {
    std::lock_guard lock(mu);
    for (auto& [h, g] : groups) points.push_back(g->Point());
    for (Server* s : servers) points.push_back(s->ShutdownPoint());
    for (auto& [name, g] : publicGroups) publics.push_back(g);
    publicGroups.clear();
    jobs.clear();
  }
  for (auto& p : points) p->Close();
  for (Group* g : publics) g->Release();
}

void Core::Run() {
  using Clock = std::chrono::steady_clock;
  std::unique_lock lock(mu);
  while (!quitting_) {
    auto now = Clock::now();
    FILETIME utc = NowUtc();
    std::vector<Delivery> out;
    bool hold;
    {
      std::lock_guard f(faults->mu);
      hold = faults->holdAsync;
    }
    auto next = now + std::chrono::milliseconds(500);
    // Cancel confirmations go out even while completions are held.
    while (!jobs.empty() && jobs.front().kind == AsyncJob::Cancel) {
      AsyncJob job = std::move(jobs.front());
      jobs.pop_front();
      CompleteJob(*this, job, &out);
    }
    if (!hold) {
      while (!jobs.empty() && jobs.front().due <= now) {
        AsyncJob job = std::move(jobs.front());
        jobs.pop_front();
        CompleteJob(*this, job, &out);
      }
    }
    if (!jobs.empty() && !hold) next = std::min(next, jobs.front().due);
    for (auto& [h, g] : groups) {
      g->Scan(now, utc, &out);
      next = std::min(next, g->NextDue());
    }
    if (!out.empty()) {
      lock.unlock();
      for (auto& d : out) d.point->Deliver(d.call);
      out.clear();
      lock.lock();
      continue;
    }
    wake_.wait_until(lock, next, [&] { return quitting_ || kicked_; });
    kicked_ = false;
  }
}

std::u16string ErrorText(HRESULT hr) {
  struct Entry {
    HRESULT hr;
    const char16_t* text;
  };
  static const Entry kTexts[] = {
      {S_OK, u"The operation succeeded."},
      {S_FALSE, u"The operation succeeded for some items only."},
      {E_FAIL, u"Unspecified error."},
      {E_INVALIDARG, u"The parameter is incorrect."},
      {E_OUTOFMEMORY, u"Not enough memory to complete the operation."},
      {E_NOINTERFACE, u"No such interface supported."},
      {E_NOTIMPL, u"Not implemented."},
      {E_ACCESSDENIED, u"Access is denied."},
      {RPC_E_DISCONNECTED, u"The object invoked has disconnected from its clients."},
      {CONNECT_E_NOCONNECTION, u"There is no connection for this connection id."},
      {OPC_E_INVALIDHANDLE, u"The value of the handle is invalid."},
      {OPC_E_BADTYPE, u"The server cannot convert the data between the requested data type and the canonical data type."},
      {OPC_E_PUBLIC, u"The requested operation cannot be done on a public group."},
      {OPC_E_BADRIGHTS, u"The item's access rights do not allow the operation."},
      {OPC_E_UNKNOWNITEMID, u"The item is no longer available in the server address space."},
      {OPC_E_INVALIDITEMID, u"The item definition does not conform to the server's syntax."},
      {OPC_E_INVALIDFILTER, u"The filter string is not valid."},
      {OPC_E_UNKNOWNPATH, u"The item's access path is not known to the server."},
      {OPC_E_RANGE, u"The value was out of range."},
      {OPC_E_DUPLICATENAME, u"Duplicate name not allowed."},
      {OPC_S_UNSUPPORTEDRATE, u"The server does not support the requested data rate but will use the closest available rate."},
      {OPC_S_CLAMP, u"A value passed to write was accepted but the output was clamped."},
      {OPC_S_INUSE, u"The operation cannot be performed because the object is being referenced."},
      {OPC_E_INVALIDCONFIGFILE, u"The server's configuration file is an invalid format."},
      {OPC_E_NOTFOUND, u"The requested object was not found."},
      {OPC_E_INVALID_PID, u"The specified property ID is not valid for the item."},
  };
  for (const auto& e : kTexts)
    if (e.hr == hr) return e.text;
  return {};
}

}  // namespace kvsim::da

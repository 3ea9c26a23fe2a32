// Internals of the simulated DA server: the address space, the server
// "process" (Core) with its timer thread, and the COM objects on top.
//
// Locking: one mutex per Core (Core::mu) guards the address space values,
// every group's and server object's mutable state and the queues. It is
// never held while calling into a client (callbacks go out after it is
// released) or while releasing a COM reference whose destructor may take it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kvsim/da_sim.h"
#include "kvwin/threads.h"
#include "values.h"

namespace kvsim::da {

// Reference holder for COM objects.
template <class T>
class ComRef {
 public:
  ComRef() = default;
  explicit ComRef(T* p, bool addRef = true) : p_(p) {
    if (p_ && addRef) p_->AddRef();
  }
  ComRef(const ComRef& o) : ComRef(o.p_) {}
  ComRef& operator=(const ComRef& o) {
    ComRef(o).swap(*this);
    return *this;
  }
  ~ComRef() {
    if (p_) p_->Release();
  }
  void swap(ComRef& o) { std::swap(p_, o.p_); }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

// ---------------------------------------------------------------------------
// Fault switches, shared by every run of a simulation.

struct Faults {
  mutable std::mutex mu;
  std::condition_variable cv;  // hang released
  std::map<std::string, HRESULT, std::less<>> errors;
  std::map<std::string, DWORD, std::less<>> delays;
  std::set<std::string, std::less<>> hangs;
  std::set<std::string, std::less<>> throwing;  // methods that raise ServerFault
  std::vector<std::pair<IID, HRESULT>> interfaces;
  std::vector<IID> throwingInterfaces;  // QueryInterface raises ServerFault
  std::vector<std::pair<IID, HRESULT>> advise;
  std::map<std::u16string, HRESULT, std::less<>> items;
  std::vector<std::pair<CLSID, HRESULT>> classDetails;  // server enumerator, per class
  HRESULT activation = S_OK;
  std::u16string renameSuffix;
  DWORD asyncDelay = 0;
  bool holdAsync = false;
  bool rejectBrowseToRoot = false;
  std::uint64_t releaseEpoch = 0;  // bumped to release every hang (stop)
  std::deque<DaSimulation::Call> calls;  // the newest DaSimulation::kCallLogLimit method calls
  // Callbacks that could not be delivered (the sink's apartment did not run
  // them in time or had ended), and sinks that threw.
  std::atomic<std::uint64_t> undelivered{0};
  std::atomic<std::uint64_t> failedCallbacks{0};
  // Item values handed to sinks in OnDataChange (benchmarks count both ends).
  std::atomic<std::uint64_t> dataChangeItems{0};

  HRESULT InterfaceResult(REFIID iid) const;
  HRESULT AdviseResult(REFIID iid) const;
  HRESULT ItemResult(std::u16string_view itemId) const;
  // Raise ServerFault when the method, or QueryInterface for the interface,
  // is switched to throw.
  void ThrowIfSet(std::string_view method) const;
  void ThrowIfSet(REFIID iid) const;
};

// What a method switched to throw raises: a server that faults inside a
// call instead of returning a result.
struct ServerFault : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// ---------------------------------------------------------------------------
// A connection point for one callback interface whose calls are delivered in
// each sink's own apartment.

class SinkPoint final : public kvwin::SingleInterface<SinkPoint, IConnectionPoint, IID_IConnectionPoint> {
 public:
  SinkPoint(REFIID iid, std::shared_ptr<Faults> faults);
  HRESULT STDMETHODCALLTYPE GetConnectionInterface(IID* iid) override;
  HRESULT STDMETHODCALLTYPE GetConnectionPointContainer(IConnectionPointContainer** out) override;
  HRESULT STDMETHODCALLTYPE Advise(IUnknown* sink, DWORD* cookie) override;
  // Waits for a callback into the sink that is running on another thread;
  // nothing is delivered to the sink once it returns.
  HRESULT STDMETHODCALLTYPE Unadvise(DWORD cookie) override;
  HRESULT STDMETHODCALLTYPE EnumConnections(IEnumConnections** out) override;

  bool HasSinks() const;
  // The calling thread is running a callback delivered by a sink point.
  static bool InsideCallback();
  // Calls `call` with each sink (the interface `iid`) in the sink's
  // apartment, one after the other. A sink unadvised before its turn is
  // skipped; a call that cannot start within `timeoutMs` is dropped.
  void Deliver(const std::function<void(IUnknown*)>& call, DWORD timeoutMs = 10000);
  // Drops every sink and refuses new ones; waits for a callback running on
  // another thread, like Unadvise.
  void Close();

 private:
  ~SinkPoint();
  struct Sink {
    IUnknown* itf;
    kvwin::ApartmentRef apartment;
  };
  IID iid_;
  std::shared_ptr<Faults> faults_;
  std::recursive_mutex deliver_;
  mutable std::mutex mu_;
  std::map<DWORD, Sink> sinks_;
  DWORD nextCookie_ = 1;
  bool closed_ = false;
};

// ---------------------------------------------------------------------------
// Address space

enum class Source { Random, Ramp, Sine, Square, Triangle, Clock, Register };

struct Item {
  std::u16string id;
  std::u16string name;
  VARTYPE vt = VT_EMPTY;
  DWORD access = OPC_READABLE;
  Source source = Source::Register;
  bool analog = false;
  double euLow = 0, euHigh = 0;
  bool limited = false;  // writes outside the EU range fail
  bool failRead = false, failWrite = false;
  std::u16string units, description;
  // Guarded by Core::mu.
  Var value;
  WORD quality = OPC_QUALITY_GOOD;
  FILETIME stamp{};
};

struct Branch {
  std::u16string name, id;
  Branch* parent = nullptr;
  std::vector<std::unique_ptr<Branch>> branches;
  std::vector<Item*> leaves;
};

class AddressSpace {
 public:
  AddressSpace();  // the standard items, initial values
  Item* Find(std::u16string_view id) const;
  Branch* FindBranch(std::u16string_view id) const;  // "" is the root
  Branch* Root() { return &root_; }
  const std::vector<std::unique_ptr<Item>>& Items() const { return items_; }
  // Current value, quality and time stamp (device read). Caller holds Core::mu.
  void Sample(const Item& item, const FILETIME& now, VARIANT* value, WORD* quality, FILETIME* stamp) const;
  // Stores a value into a register as a write does: OPC_E_BADRIGHTS,
  // OPC_E_BADTYPE, OPC_E_RANGE, E_FAIL (failing item).
  HRESULT Write(Item& item, const VARIANT& value, const FILETIME& now);

 private:
  Item* Add(std::u16string_view branchPath, std::u16string_view name, VARTYPE vt, DWORD access, Source source);
  Branch* MakeBranch(std::u16string_view path);
  Branch root_;
  std::vector<std::unique_ptr<Item>> items_;
  std::map<std::u16string, Item*, std::less<>> byId_;
  std::map<std::u16string, Branch*, std::less<>> branchById_;
};

// ---------------------------------------------------------------------------

class Group;
class Server;

struct Status {
  OPCSERVERSTATE state = OPC_STATUS_RUNNING;
  std::u16string vendor = u"Korvane simulated OPC DA server";
  WORD major = 2, minor = 5, build = 1;
  DWORD bandwidth = 0xFFFFFFFFu;
  FLOAT scanRate = 100.0f;
};

// One asynchronous request waiting for its completion.
struct AsyncJob {
  enum Kind { Read, Write, Refresh, Cancel } kind;  // Cancel: a cancelled request's confirmation
  DWORD cancelId;
  DWORD transactionId;
  OPCHANDLE hServerGroup;
  std::chrono::steady_clock::time_point due;
  std::vector<OPCHANDLE> items;  // item server handles
  std::vector<Var> values;       // writes
  OPCDATASOURCE source = OPC_DS_DEVICE;
};

// A callback to send once Core::mu is released.
struct Delivery {
  ComRef<SinkPoint> point;
  std::function<void(IUnknown*)> call;
};

class Core : public std::enable_shared_from_this<Core> {
 public:
  Core(std::shared_ptr<Faults> faults, bool flat, std::shared_ptr<Status> status);
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // Fault gate at the top of every method: records the call (method and
  // calling thread), then delay, hang, injected result. RPC_E_DISCONNECTED
  // once the core has stopped.
  HRESULT Enter(std::string_view method);
  bool Stopped() const { return stopped_.load(); }
  // Shutdown notice (when reason is not empty), then disconnect; joins the
  // timer thread. Idempotent. Called from inside a callback (the timer
  // thread may be waiting for it to return) it does not wait: the timer
  // thread ends by itself once the callback returns and is joined then by a
  // helper thread that keeps the core alive until it has; and when another
  // Stop is already under way it returns at once.
  void Stop(std::u16string_view reason);
  void NotifyShutdown(std::u16string_view reason);
  // Wakes the timer thread (new job, state change).
  void Kick();

  const std::shared_ptr<Faults> faults;
  const std::shared_ptr<Status> status;
  const bool flat;
  const FILETIME startTime;

  std::mutex mu;
  AddressSpace space;                                // values guarded by mu
  std::map<OPCHANDLE, Group*> groups;                // every live group (not referenced)
  std::map<std::u16string, Group*, std::less<>> publicGroups;  // referenced
  std::set<Server*> servers;                         // live server objects
  OPCHANDLE nextGroupHandle = 1;
  DWORD nextCancelId = 1;
  std::deque<AsyncJob> jobs;

 private:
  void Run();
  std::atomic<bool> stopped_{false};
  std::atomic<bool> stopping_{false};  // a Stop holds stopMu_
  bool kicked_ = false;     // guarded by mu
  bool quitting_ = false;   // guarded by mu
  std::condition_variable wake_;
  std::thread worker_;
  std::mutex stopMu_;
};

// Builds the callback of an asynchronous job or returns false when its group
// is gone. Caller holds Core::mu.
bool CompleteJob(Core& core, const AsyncJob& job, std::vector<Delivery>* out);

// Creates a server object (one reference) on the core.
HRESULT CreateServer(std::shared_ptr<Core> core, REFIID riid, void** out);
// Creates the enumerator of a host (one reference).
HRESULT CreateServerList(std::u16string host, std::shared_ptr<Faults> faults, REFIID riid, void** out);

// Text of a result code; empty for an unknown code.
std::u16string ErrorText(HRESULT hr);
extern const LCID kLocales[3];

}  // namespace kvsim::da

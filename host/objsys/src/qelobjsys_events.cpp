// qelobjsys: the host thread, the event queue with its timers, waits, and the
// host's access to objects.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "internal.h"
#include "kv_host.h"
#include "libpw.h"
#include "libzek.h"
#include "qelobjsys.h"
#include "qelzek.h"

namespace kv::objsys {

bool sameName(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

void raise(const std::string& identifier, const std::string& message) {
  qelzek::fcns::error(identifier.c_str(), message.c_str());
}

}  // namespace kv::objsys

namespace qelobjsys {

using Clock = std::chrono::steady_clock;
using kv::objsys::raise;

// What a pass has run so far: the stop test asked before each event or
// timer says from it whether the pass ends there.
struct PassCount {
  int events = 0;  // queued events run
  int timers = 0;  // timers fired
  int total() const { return events + timers; }
};
using StopTest = std::function<bool(const PassCount& ran)>;

class RunningLane;

// One process-wide queue of events, the running timers and the warnings
// issued off the host thread. Handed over under one mutex; the host thread
// takes the work out and runs it with no lock held.
//
// The queue keeps one lane per callback property (an object's "DataFcn", its
// "TimerFcn"), in the order queued, and a callback is not re-entered by its
// own queued events: while a property's callback runs, its lane waits, and
// event processing inside that callback (a pause, a wait) runs only the
// other lanes. So every event runs once, each property's events in order,
// and nesting is bounded by the number of callbacks running, not by the
// length of the queue.
class EventLoop {
 public:
  static EventLoop& get() {
    static EventLoop* loop = new EventLoop;  // outlives every static destructor
    return *loop;
  }

  struct Timer {
    TimerEventManager* manager;
    Clock::time_point due;
    std::uint64_t serial;  // tells a timer from a later one at the same address
  };
  std::uint64_t nextSerial = 1;

  // A callback property: the object that holds it and its name.
  using LaneKey = std::pair<std::uint64_t, std::string>;
  struct Lane {
    std::deque<std::unique_ptr<MCallbackEvent>> events;  // in serial order
    int running = 0;                                     // callbacks of the property running
  };

  std::mutex mutex;
  std::condition_variable wake;
  std::map<LaneKey, Lane> lanes;  // the lanes with events queued or a callback running
  // The lanes whose first event may run (none of their callbacks runs), by
  // the serial of that event: the first is the event to run next.
  std::set<std::pair<std::uint64_t, Lane*>> ready;
  std::size_t pending = 0;   // events queued in all lanes
  std::uint64_t queued = 0;  // serial of the last event queued
  bool closed = false;       // see closeEventQueue
  std::vector<std::pair<std::string, std::string>> warnings;
  std::vector<Timer> timers;
  std::uint64_t armed = 0;  // counts the timers started and re-armed: a sleep wakes for a change
  std::map<std::string, std::shared_ptr<RYCallable>> named;
  std::atomic<std::thread::id> host{};

  void push(std::unique_ptr<MCallbackEvent> e) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (!closed) {
        e->serial_ = ++queued;
        Lane& lane = lanes[e->laneKey()];
        if (lane.events.empty() && lane.running == 0) ready.emplace(e->serial_, &lane);
        lane.events.push_back(std::move(e));
        ++pending;
      }
    }
    if (!e) wake.notify_all();
    // An event the closed queue refused is freed here, with no lock held.
  }

  // The next event that may run, if it was queued by serial `last`, taken
  // out of the queue; its lane counts as running while `running` lives.
  std::unique_ptr<MCallbackEvent> takeUpTo(std::uint64_t last, std::optional<RunningLane>& running);

  // Marks a property's callback as running (events run at once, timers).
  void started(const LaneKey& key) {
    std::lock_guard<std::mutex> lock(mutex);
    Lane& lane = lanes[key];
    if (lane.running++ == 0 && !lane.events.empty()) ready.erase({lane.events.front()->serial_, &lane});
  }

  // A property's callback returned: its lane may run again.
  void finished(const LaneKey& key) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = lanes.find(key);
    if (it == lanes.end() || --it->second.running > 0) return;
    settle(it);
  }

  // Puts a lane whose callback is not running back among the ready ones, or
  // forgets it when it is empty. Mutex held.
  void settle(std::map<LaneKey, Lane>::iterator it) {
    Lane& lane = it->second;
    if (lane.running > 0) return;
    if (lane.events.empty()) {
      lanes.erase(it);
    } else {
      ready.emplace(lane.events.front()->serial_, &lane);
    }
  }

  // Puts an event that takeUpTo took out, and whose callback did not begin,
  // back first in its lane; the lane still counts as running, and is ready
  // again when that ends. A closed queue frees it, with no lock held.
  void putBack(std::unique_ptr<MCallbackEvent> e) {
    std::unique_ptr<MCallbackEvent> refused;
    std::lock_guard<std::mutex> lock(mutex);
    if (closed) {
      refused = std::move(e);
      return;
    }
    lanes[e->laneKey()].events.push_front(std::move(e));
    ++pending;
  }

  // The serial of an event run at once: its place among the events raised.
  std::uint64_t reserveSerial() {
    std::lock_guard<std::mutex> lock(mutex);
    return ++queued;
  }

  // Queues an event that was run at once and whose callback did not begin,
  // in its place by serial: ahead of the events raised while it was being
  // prepared. A closed queue frees it, with no lock held.
  void requeue(std::unique_ptr<MCallbackEvent> e) {
    std::unique_ptr<MCallbackEvent> refused;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (closed) {
        refused = std::move(e);
        return;
      }
      Lane& lane = lanes[e->laneKey()];
      if (lane.running == 0 && !lane.events.empty()) ready.erase({lane.events.front()->serial_, &lane});
      auto at = lane.events.end();
      while (at != lane.events.begin() && (*std::prev(at))->serial_ > e->serial_) --at;
      lane.events.insert(at, std::move(e));
      if (lane.running == 0) ready.emplace(lane.events.front()->serial_, &lane);
      ++pending;
    }
    wake.notify_all();
  }

  // Takes out the queued events that `drop` picks, keeping the rest in order.
  std::deque<std::unique_ptr<MCallbackEvent>> takeOut(const std::function<bool(const MCallbackEvent&)>& drop) {
    std::deque<std::unique_ptr<MCallbackEvent>> dropped;
    std::lock_guard<std::mutex> lock(mutex);
    for (auto it = lanes.begin(); it != lanes.end();) {
      auto next = std::next(it);
      Lane& lane = it->second;
      if (!lane.events.empty()) ready.erase({lane.events.front()->serial_, &lane});
      std::deque<std::unique_ptr<MCallbackEvent>> kept;
      for (auto& e : lane.events) (drop(*e) ? dropped : kept).push_back(std::move(e));
      lane.events.swap(kept);
      settle(it);
      it = next;
    }
    pending -= dropped.size();
    return dropped;
  }

  // Time until the next timer that may fire is due (capped at `cap`). A
  // closed queue fires none, and a timer whose callback runs waits for it.
  // Mutex held.
  Clock::duration untilNextTimer(Clock::duration cap) const {
    if (closed) return cap;
    const Clock::time_point now = Clock::now();
    Clock::duration d = cap;
    for (const Timer& t : timers) {
      if (timerRunning(t)) continue;
      d = std::min(d, t.due > now ? t.due - now : Clock::duration::zero());
    }
    return d;
  }

  // What wakes a sleep besides its time.
  struct Wakers {
    std::uint64_t seen;  // an event queued after this serial
    bool warnings;       // a warning waiting: the waker issues them
    bool timers;         // the next timer's due time, or a timer started or re-armed
  };

  // Sleeps for `d` at most, until what `wakers` names happens. Events queued
  // by then that may not run now (their callback is running) do not wake
  // it, nor does a timer whose callback runs.
  void sleep(Clock::duration d, const Wakers& wakers) {
    std::unique_lock<std::mutex> lock(mutex);
    if (wakers.timers) d = untilNextTimer(d);
    const std::uint64_t armedBefore = armed;
    wake.wait_for(lock, d, [&] {
      return queued > wakers.seen || (wakers.warnings && !warnings.empty()) || (wakers.timers && armed != armedBefore);
    });
  }

  // Runs one pass; `seen` gets the serial of the last event it could run.
  int runOnce(const StopTest& stop, std::uint64_t* seen = nullptr);
  // Runs one firing of the timer's callback. False when nothing ran: its
  // object is gone, or an interrupt came before the callback began (the
  // firing is then due again at once).
  bool fireTimer(TimerEventManager* t);
  // Fires the timers due now, each once; false when `stop` ended the pass.
  bool fireDueTimers(const StopTest& stop, PassCount& ran, std::exception_ptr& failure);
  // The timers of `owner` whose period is the property `periodName` are due
  // one (new) `period` from now: the period counts from the change. Any
  // thread.
  void rearm(std::uint64_t owner, const std::string& periodName, double period);
  void dropTimersOf(std::uint64_t owner) {
    std::lock_guard<std::mutex> lock(mutex);
    timers.erase(std::remove_if(timers.begin(), timers.end(), [owner](const Timer& t) { return t.manager->owner_ == owner; }),
                 timers.end());
  }

 private:
  bool timerRunning(const Timer& t) const {
    auto it = lanes.find({t.manager->owner_, t.manager->fcnName_});
    return it != lanes.end() && it->second.running > 0;
  }
};

// Counts a property's callback as running while alive. `taken`: takeUpTo
// already counted it.
class RunningLane {
 public:
  explicit RunningLane(EventLoop::LaneKey key, bool taken = false) : key_(std::move(key)) {
    if (!taken) EventLoop::get().started(key_);
  }
  ~RunningLane() { EventLoop::get().finished(key_); }
  RunningLane(const RunningLane&) = delete;
  RunningLane& operator=(const RunningLane&) = delete;

 private:
  EventLoop::LaneKey key_;
};

std::unique_ptr<MCallbackEvent> EventLoop::takeUpTo(std::uint64_t last, std::optional<RunningLane>& running) {
  std::lock_guard<std::mutex> lock(mutex);
  if (ready.empty() || ready.begin()->first > last) return nullptr;
  Lane* lane = ready.begin()->second;
  LaneKey key = lane->events.front()->laneKey();  // copied before anything changes
  ready.erase(ready.begin());
  std::unique_ptr<MCallbackEvent> e = std::move(lane->events.front());
  lane->events.pop_front();
  --pending;
  ++lane->running;
  running.emplace(std::move(key), true);
  return e;
}

namespace {

// Keeps the last record each thread queued alive until that thread queues
// the next one or ends, so the thread may still log the record after
// handing it over.
struct RecentRecord {
  MCallbackEventInfo* info = nullptr;
  ~RecentRecord() {
    if (info != nullptr) info->release();
  }
  void drop() { hold(nullptr); }
  void hold(MCallbackEventInfo* next) {
    if (next != nullptr) next->retain();
    if (info != nullptr) info->release();
    info = next;
  }
};
thread_local RecentRecord recentRecord;

// An event whose callback runs on this (the host) thread, from the moment
// its callback is found until the call returns; they nest, innermost first.
// Until the callback begins, the event is being prepared: it has not been
// delivered, and an interrupt may still put it back (RYCallNotBegun).
struct InFlight {
  InFlight(std::uint64_t owner, std::string type, bool ordered, MCallbackEventInfo* info, const RYCallable* fn)
      : owner(owner), type(std::move(type)), ordered(ordered), info(info), fn(fn), outer(current) {
    current = this;
  }
  ~InFlight() { current = outer; }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;

  // The callback begins: the record learns it, unless the event was dropped.
  void begins() {
    if (begun || dropped) return;
    begun = true;
    if (info != nullptr) info->callbackBegins();
  }

  // Whether an event that keeps the order of raising (not a timer's firing)
  // is being prepared on this thread, and will begin or wait to run again.
  static bool preparing() {
    for (const InFlight* f = current; f != nullptr; f = f->outer) {
      if (f->ordered && !f->begun && !f->dropped) return true;
    }
    return false;
  }

  const std::uint64_t owner;
  const std::string type;
  const bool ordered;  // a queued event or one run at once; not a timer's firing
  MCallbackEventInfo* const info;
  const RYCallable* const fn;
  bool begun = false;
  bool dropped = false;  // see MCallbackEvent::flushEvents
  InFlight* const outer;
  static thread_local InFlight* current;
};
thread_local InFlight* InFlight::current = nullptr;

// The built-in "opccallback": prints the event type and the object's class.
class PrintCallback : public RYCallable {
 public:
  void call(RYInterface* owner, const vkArray_tag* event) override {
    if (!RYCallBegins(this)) return;
    char type[128] = "";
    vkArray t = vkGetField(event, 0, "Type");
    if (t != nullptr) vkGetString(t, type, sizeof type);
    const std::string cls = ryx::hostClassName(owner->getClass());
    zekPrintf("%s event occurred for the %s object.\n", type, cls.c_str());
  }
  std::string describe() const override { return "opccallback"; }
};

// The record of a timer firing without a record of its own.
class TimerRecord : public MCallbackEventInfo {
 public:
  TimerRecord() : MCallbackEventInfo("Timer", false, false), time_(qelutil::fcns::time::getCurrentTimestamp()) {}
  vkArray toStruct() override {
    const char* fields[] = {"LocalEventTime"};
    vkArray s = vkCreateStructMatrix(1, 1, 1, fields);
    vkSetFieldByNumber(s, 0, 0, qelzek::fcns::time::createTimeArray(time_));
    return s;
  }

 private:
  double time_;
};

std::string describeFailure() {
  try {
    throw;
  } catch (const kv::host::HostError& e) {
    return e.identifier() + ": " + e.what();
  } catch (const qelutil::QLException& e) {
    return e.getIdentifier() + ": " + e.getMessage();
  } catch (ryx::Exception* e) {
    std::string s = std::string(e->getIdentifier()) + ": " + e->getTempStaticMessage();
    delete e;
    return s;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

double secondsOf(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

Clock::duration durationOf(double seconds) {
  if (!(seconds > 0)) return Clock::duration::zero();
  if (seconds > 1e6) seconds = 1e6;
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

}  // namespace

// ---- Host thread --------------------------------------------------------------

namespace fcns {

void bindHostThread() { EventLoop::get().host = std::this_thread::get_id(); }

bool isHostThread() { return EventLoop::get().host.load() == std::this_thread::get_id(); }

void requireHostThread(const char* operation) {
  // Unbound: the first thread that performs a host operation becomes the
  // host thread.
  kv::objsys::bindHostThreadIfUnbound();
  if (isHostThread()) return;
  std::fprintf(stderr, "korvane: %s refused: it may run only on the host thread.\n", operation ? operation : "operation");
  throw qelzek::QLGeneralException("Korvane:thread:notHostThread",
                                   (std::string(operation ? operation : "This operation") +
                                    " may run only on the host thread.")
                                       .c_str());
}


void registerCallbackFunction(const std::string& name, std::shared_ptr<RYCallable> fn) {
  EventLoop& loop = EventLoop::get();
  std::shared_ptr<RYCallable> replaced;  // let go with no lock held: its
                                         // destructor may wait (for Python)
  std::lock_guard<std::mutex> lock(loop.mutex);
  auto it = loop.named.find(name);
  if (it != loop.named.end()) {
    replaced = std::move(it->second);
    loop.named.erase(it);
  }
  if (fn) loop.named[name] = std::move(fn);
}

std::shared_ptr<RYCallable> findCallbackFunction(const std::string& name) {
  EventLoop& loop = EventLoop::get();
  std::lock_guard<std::mutex> lock(loop.mutex);
  if (loop.named.empty()) loop.named["opccallback"] = std::make_shared<PrintCallback>();
  auto it = loop.named.find(name);
  return it == loop.named.end() ? nullptr : it->second;
}

}  // namespace fcns

// ---- Events -------------------------------------------------------------------

void MCallbackEventInfo::release() {
  if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

MCallbackEvent::MCallbackEvent(Property* callback, RYInterface* owner, MCallbackEventInfo* info,
                               const char* className, bool flag1, bool flag2)
    : property_(callback != nullptr ? callback->getName() : ""),
      callback_(callback != nullptr ? callback->getValue() : RYValue()),
      propertyOwner_(callback != nullptr && callback->getContainer() != nullptr &&
                             callback->getContainer()->getInterface() != nullptr
                         ? callback->getContainer()->getInterface()->getId()
                         : 0),
      owner_(owner != nullptr ? owner->getId() : 0),
      info_(info),
      className_(className != nullptr ? className : ""),
      type_(info != nullptr ? info->getEventType() : ""),
      flag1_(flag1),
      flag2_(flag2) {
  if (info_ != nullptr) info_->retain();
}

MCallbackEvent::~MCallbackEvent() {
  if (info_ != nullptr) info_->release();
}

void MCallbackEvent::serviceEvent(bool onHostThread) {
  std::unique_ptr<MCallbackEvent> self(this);
  EventLoop& loop = EventLoop::get();
  // Raised while an earlier event's callback is being prepared (by code
  // that the preparation runs: the script's SIGINT handler, a conversion):
  // queued behind it, so that the callbacks begin in the order raised.
  if (onHostThread && flag1_ && fcns::isHostThread() && !InFlight::preparing()) {
    serial_ = loop.reserveSerial();
    bool begun = false;
    {
      RYCallGuard guard;
      RunningLane running(laneKey());
      begun = self->run();
    }
    // Held after the callback, which may have queued events of its own.
    recentRecord.hold(info_);
    // An interrupt came before the callback began: the event is queued, in
    // its place.
    if (!begun) loop.requeue(std::move(self));
    return;
  }
  recentRecord.hold(info_);
  loop.push(std::move(self));
}

bool MCallbackEvent::isExecutable(Property* callback) {
  if (callback == nullptr) return false;
  const RYValue v = callback->getValue();
  if (v.kind() == RYValue::Kind::Callable) return true;
  return v.kind() == RYValue::Kind::String && !v.asString().empty() && fcns::findCallbackFunction(v.asString()) != nullptr;
}

void MCallbackEvent::flushEvents(RYInterface* object, const char* eventType, bool) {
  if (object == nullptr) return;
  const std::uint64_t id = object->getId();
  const std::string type = eventType != nullptr ? eventType : "";
  // One being prepared on this thread has not been delivered: it is
  // dropped as a queued one is (see RYCallBegins).
  for (InFlight* f = InFlight::current; f != nullptr; f = f->outer) {
    if (!f->begun && f->owner == id && (type.empty() || f->type == type)) f->dropped = true;
  }
  // The dropped events (and their records) are freed with no lock held.
  EventLoop::get().takeOut([&](const MCallbackEvent& e) { return e.owner_ == id && (type.empty() || e.type_ == type); });
}

RYValue MCallbackEvent::callback() const {
  RYInterface* holder = RYInterface::fromId(propertyOwner_);
  auto* c = holder != nullptr ? static_cast<PropertyContainer*>(holder->getPropertyContainerSlot()) : nullptr;
  Property* p = c != nullptr ? c->getProperty(property_.c_str()) : nullptr;
  return p != nullptr ? p->getValue() : callback_;
}

bool MCallbackEvent::run() {
  RYInterface* owner = RYInterface::fromId(owner_);
  // An object that is gone gets no more callbacks; one being deleted only
  // those that ask for it.
  if (owner == nullptr || (!owner->isValid() && !flag2_)) return true;
  const RYValue callback = this->callback();
  std::shared_ptr<RYCallable> fn = callback.callable();
  if (!fn && callback.kind() == RYValue::Kind::String && !callback.asString().empty()) {
    fn = fcns::findCallbackFunction(callback.asString());
    if (!fn) {
      kv::objsys::warnAnywhere("Korvane:callback:undefined", "The " + property_ + " callback '" + callback.asString() +
                                                                 "' of the " + className_ + " object is not defined.");
      return true;
    }
  }
  if (!fn) return true;
  // The callback's frames hold the owner (its preparation reads it, and
  // the Python code run meanwhile may delete it, its client or reset its
  // plug-in): its destruction, and that of the objects above and below
  // it, waits until the callback is done.
  RYCallGuard holds(owner);
  InFlight flight(owner_, type_, serial_ != 0, info_, fn.get());
  // The record's structure is the plug-in's code: it runs in a call of the
  // plug-in that made the owner's class.
  kv::objsys::PluginCall call(owner->getClass());
  const char* fields[] = {"Type", "Data"};
  vkArray event = vkCreateStructMatrix(1, 1, 2, fields);
  try {
    vkSetFieldByNumber(event, 0, 0, vkCreateString(type_.c_str()));
    vkSetFieldByNumber(event, 0, 1, info_ != nullptr ? info_->toStruct() : vkCreateDoubleMatrix(0, 0, vkREAL));
    fn->call(owner, event);
  } catch (const RYCallNotBegun&) {
    vkDestroyArray(event);
    // A dropped event is gone: it does not wait to run again.
    return flight.dropped;
  } catch (...) {
    flight.begins();
    // A failing user callback becomes a warning; event processing goes on.
    const std::string why = describeFailure();
    vkDestroyArray(event);
    kv::objsys::warnAnywhere("Korvane:callback:error",
                             "Error in the " + property_ + " callback of the " + className_ + " object: " + why);
    return true;
  }
  flight.begins();
  vkDestroyArray(event);
  return true;
}

// ---- Timers -------------------------------------------------------------------

TimerEventManager::TimerEventManager(Property* timerFcn, Property* timerPeriod, RYInterface* owner,
                                     const char* className, MCallbackEventInfo* info)
    : fcnName_(timerFcn != nullptr ? timerFcn->getName() : "TimerFcn"),
      periodName_(timerPeriod != nullptr ? timerPeriod->getName() : "TimerPeriod"),
      owner_(owner != nullptr ? owner->getId() : 0),
      className_(className != nullptr ? className : ""),
      info_(info) {
  if (info_ != nullptr) info_->retain();
}

TimerEventManager::~TimerEventManager() {
  stop();
  if (info_ != nullptr) info_->release();
}

namespace {
double periodOf(std::uint64_t owner, const std::string& name) {
  RYInterface* o = RYInterface::fromId(owner);
  auto* c = o != nullptr ? static_cast<PropertyContainer*>(o->getPropertyContainerSlot()) : nullptr;
  double p = 1.0;
  if (c != nullptr && c->hasProperty(name.c_str())) p = c->getPropValueAsDouble(name.c_str());
  return p > 0.001 ? p : 0.001;
}
}  // namespace

void TimerEventManager::start() {
  const double period = periodOf(owner_, periodName_);
  EventLoop& loop = EventLoop::get();
  {
    std::lock_guard<std::mutex> lock(loop.mutex);
    const Clock::time_point due = Clock::now() + durationOf(period);
    auto it = std::find_if(loop.timers.begin(), loop.timers.end(), [this](const auto& t) { return t.manager == this; });
    if (it != loop.timers.end()) {
      it->due = due;
    } else {
      loop.timers.push_back({this, due, loop.nextSerial++});
    }
    ++loop.armed;
  }
  loop.wake.notify_all();
}

void TimerEventManager::stop() {
  EventLoop& loop = EventLoop::get();
  std::lock_guard<std::mutex> lock(loop.mutex);
  loop.timers.erase(std::remove_if(loop.timers.begin(), loop.timers.end(), [this](const auto& t) { return t.manager == this; }),
                    loop.timers.end());
}

bool TimerEventManager::isRunning() const {
  EventLoop& loop = EventLoop::get();
  std::lock_guard<std::mutex> lock(loop.mutex);
  return std::any_of(loop.timers.begin(), loop.timers.end(), [this](const auto& t) { return t.manager == this; });
}

bool EventLoop::fireTimer(TimerEventManager* t) {
  RYInterface* owner = RYInterface::fromId(t->owner_);
  if (owner == nullptr || !owner->isValid()) return false;
  auto* c = static_cast<PropertyContainer*>(owner->getPropertyContainerSlot());
  if (c == nullptr) return false;
  MCallbackEventInfo* info = t->info_ != nullptr ? t->info_ : new TimerRecord;
  info->retain();
  bool begun = false;
  {
    MCallbackEvent event(c->getProperty(t->fcnName_.c_str()), owner, info, t->className_.c_str(), false, false);
    RunningLane running(event.laneKey());
    begun = event.run();
  }
  info->release();
  if (begun) return true;
  // An interrupt came before the callback began: the firing is due at once,
  // for the next pass.
  std::lock_guard<std::mutex> lock(mutex);
  for (Timer& x : timers) {
    if (x.manager == t) x.due = Clock::now();
  }
  return false;
}

void EventLoop::rearm(std::uint64_t owner, const std::string& periodName, double period) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    const Clock::time_point due = Clock::now() + durationOf(period);
    for (Timer& t : timers) {
      if (t.manager->owner_ == owner && kv::objsys::sameName(t.manager->periodName_, periodName)) t.due = due;
    }
    ++armed;
  }
  wake.notify_all();
}

bool EventLoop::fireDueTimers(const StopTest& stop, PassCount& ran, std::exception_ptr& failure) {
  std::vector<std::uint64_t> due;
  Clock::time_point now;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (closed) return true;
    now = Clock::now();
    for (const Timer& t : timers) {
      if (t.due <= now && !timerRunning(t)) due.push_back(t.serial);
    }
  }
  // The timer found due, by its serial: the time it was due and what its
  // period is read from.
  const auto find = [this, now](std::uint64_t serial) -> Timer* {
    for (Timer& x : timers) {
      if (x.serial == serial) return x.due <= now && !timerRunning(x) ? &x : nullptr;
    }
    return nullptr;
  };
  for (std::uint64_t serial : due) {
    if (stop(ran)) return false;
    // A callback before this one may have stopped or deleted it, fired it
    // in event processing of its own (it is then due later) or be running
    // it now.
    Clock::time_point wasDue;
    std::uint64_t owner = 0;
    std::string periodName;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (closed) return true;
      Timer* x = find(serial);
      if (x == nullptr) continue;
      wasDue = x->due;
      owner = x->manager->owner_;
      periodName = x->manager->periodName_;
    }
    // Read with no lock held: the property's container has its own.
    const Clock::duration period = durationOf(periodOf(owner, periodName));
    TimerEventManager* t = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (closed) return true;
      Timer* x = find(serial);
      // A re-arm meanwhile (another thread set the period, or the timer was
      // restarted) made it due one period from then: it wins.
      if (x == nullptr || x->due != wasDue) continue;
      // The next firing is one period after the one that was due, so a late
      // firing makes the next no later; the slots already past when this
      // one fires are skipped, not fired in a burst.
      const auto missed = (Clock::now() - x->due) / period;
      x->due += (missed + 1) * period;
      t = x->manager;
    }
    try {
      RYCallGuard guard;
      if (fireTimer(t)) ++ran.timers;
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  return true;
}

int EventLoop::runOnce(const StopTest& stop, std::uint64_t* seen) {
  PassCount ran;
  std::exception_ptr failure;
  std::vector<std::pair<std::string, std::string>> pendingWarnings;
  std::uint64_t last = 0;
  {
    std::lock_guard<std::mutex> lock(mutex);
    pendingWarnings.swap(warnings);
    last = queued;
  }
  if (seen != nullptr) *seen = last;
  for (auto& w : pendingWarnings) {
    try {
      kv::host::warn(w.first, w.second);
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  // The events queued before this pass, one at a time, the next that may
  // run first: the queue keeps those not yet run, in order, when the pass
  // stops early, and an event a callback drops (deleting its owner) is gone
  // from it. Events queued meanwhile wait for the next pass, so a steady
  // stream cannot keep a pass going. Before each event, the timers due then
  // fire, each once: a timer keeps its period behind any backlog, and one
  // slower than its period still lets an event run between its firings.
  for (;;) {
    if (stop(ran)) break;
    if (!fireDueTimers(stop, ran, failure)) break;
    std::optional<RunningLane> running;
    std::unique_ptr<MCallbackEvent> e = takeUpTo(last, running);
    if (!e) break;
    try {
      RYCallGuard guard;
      if (!e->run()) {
        // An interrupt came before its callback began: the event stays first
        // in its lane, and the pass ends here.
        putBack(std::move(e));
        break;
      }
      ++ran.events;
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
  return ran.total();
}

// ---- Waits --------------------------------------------------------------------

namespace fcns {

namespace {
// Entered by the host's own event processing (pause, processEvents): between
// host calls the host thread's last record is no longer needed by it (inside
// one, the code that queued it may still log it).
bool dropIfTopLevel() {
  if (kv::objsys::hostCallDepth() != 0) return false;
  recentRecord.drop();
  return true;
}
struct TopLevel {
  bool top = dropIfTopLevel();  // before the guard counts this call
  RYCallGuard guard;
};

// The event processing calls (pause, processEvents, waitAndProcessEvents)
// running on this thread, one inside a callback of the other: the depth of
// the nesting, each level a callback's frames and its call's.
thread_local int processingDepth = 0;

// Counts a call that processes events while alive. Past kMaxEventNesting
// levels the call runs no events, timers or warnings: they stay queued for
// the levels above, and the stack never holds more than that many levels of
// callbacks.
class Nesting {
 public:
  Nesting() { ++processingDepth; }
  ~Nesting() { --processingDepth; }
  Nesting(const Nesting&) = delete;
  Nesting& operator=(const Nesting&) = delete;
  bool runs() const { return processingDepth <= kMaxEventNesting; }
};

bool interrupted() { return pwInterruptState::IsInterruptPending(); }
}  // namespace

int processEvents() {
  requireHostThread("processEvents");
  TopLevel top;
  Nesting level;
  if (!level.runs()) return 0;
  return EventLoop::get().runOnce([](const PassCount&) { return interrupted(); });
}

std::size_t pendingEvents() {
  EventLoop& loop = EventLoop::get();
  std::lock_guard<std::mutex> lock(loop.mutex);
  return loop.pending;
}

std::size_t closeEventQueue() {
  EventLoop& loop = EventLoop::get();
  {
    std::lock_guard<std::mutex> lock(loop.mutex);
    loop.closed = true;
  }
  // Freed with no lock held.
  return loop.takeOut([](const MCallbackEvent&) { return true; }).size();
}

void pause(double seconds) {
  requireHostThread("pause");
  TopLevel top;
  Nesting level;
  EventLoop& loop = EventLoop::get();
  const Clock::time_point end = Clock::now() + durationOf(seconds);
  // At least one event runs, so that even a pause shorter than every
  // callback moves the queue on.
  const auto stop = [end](const PassCount& ran) { return interrupted() || (ran.events > 0 && Clock::now() >= end); };
  for (;;) {
    std::uint64_t seen = std::numeric_limits<std::uint64_t>::max();
    if (level.runs()) loop.runOnce(stop, &seen);
    if (interrupted()) return;
    const Clock::time_point now = Clock::now();
    if (now >= end) return;
    // Slices of 10 ms at most: the interrupt state is polled between them.
    loop.sleep(std::min<Clock::duration>(end - now, std::chrono::milliseconds(10)),
               {seen, level.runs(), level.runs()});
  }
}

WaitStatus waitAndProcessEvents(IWaitCompleteFcn* complete, double timeoutSeconds, RYInterface* object) {
  requireHostThread("waitAndProcessEvents");
  // Deletions of the object (or of one above or below it) asked for by
  // callbacks during the wait are deferred to its end, so the object stays
  // addressable and reports itself invalid.
  RYCallGuard guard(object);
  Nesting level;
  EventLoop& loop = EventLoop::get();
  const std::uint64_t id = object != nullptr ? object->getId() : 0;
  const bool unlimited = std::isinf(timeoutSeconds);
  const Clock::time_point start = Clock::now();
  const double limit = unlimited ? 0.0 : (timeoutSeconds > 0 ? timeoutSeconds : 0.0);
  // A call that gave up finishes without running user callbacks (see
  // kv::host::give_up_current_call), and so does a wait nested too deep:
  // either still sees its completion, object, interrupt and time-out.
  const bool quiet = kv::host::current_call_given_up() || !level.runs();
  const auto objectGone = [id] {
    if (id == 0) return false;
    RYInterface* o = RYInterface::fromId(id);
    return o == nullptr || !o->isValid();
  };
  // A completion test may change state when it says true (a signal it
  // consumes): it is asked once more only after a false.
  bool completed = false;
  const auto done = [&] {
    completed = completed || (complete != nullptr && complete->isComplete());
    return completed;
  };
  const auto timedOut = [&] { return !unlimited && secondsOf(Clock::now() - start) >= limit; };
  // Between the events it runs, the wait looks at what ends it; before the
  // first, the loop below has just looked.
  const auto stop = [&](const PassCount& ran) {
    return ran.total() > 0 && (objectGone() || done() || interrupted() || timedOut());
  };
  const auto status = [&]() -> std::optional<WaitStatus> {
    if (objectGone()) return WAIT_INVALID_OBJECT;
    if (done()) return WAIT_COMPLETE;
    if (interrupted()) {
      pwInterruptState::SetInterruptPending(false);
      return WAIT_INTERRUPTED;
    }
    if (timedOut()) return WAIT_TIMEOUT;
    return std::nullopt;
  };
  int round = 0;
  for (;;) {
    if (std::optional<WaitStatus> s = status()) {
      // The call that waited gives up: what it still waits for before it
      // reports the failure runs no more callbacks.
      if (*s == WAIT_INTERRUPTED || *s == WAIT_TIMEOUT) kv::host::give_up_current_call();
      return *s;
    }
    std::uint64_t seen = std::numeric_limits<std::uint64_t>::max();
    if (!quiet) {
      loop.runOnce(stop, &seen);
      if (objectGone() || completed || interrupted() || timedOut()) continue;
    }
    Clock::duration slice = kv::objsys::waitSlice(round++);
    if (!unlimited) slice = std::min(slice, durationOf(limit - secondsOf(Clock::now() - start)));
    // A quiet wait leaves the warnings queued for later: waking for them
    // would only find them still there.
    loop.sleep(slice, {seen, !quiet, !quiet});
  }
}

}  // namespace fcns

}  // namespace qelobjsys

// ---- Shared helpers -------------------------------------------------------------

namespace kv::objsys {

std::chrono::microseconds waitSlice(int round) {
  // A completion test can only be asked, not waited on: the work it tests
  // (another thread's request, say) gives the host no signal. Most such
  // work ends within a millisecond, so the first pauses are short and each
  // doubles up to 10 ms; a quick completion is seen within a fraction of a
  // millisecond, and a long wait wakes no more often than every 10 ms.
  constexpr std::chrono::microseconds kFirst{50}, kLongest{10000};
  if (round < 0) round = 0;
  if (round >= 8) return kLongest;
  return std::min(kFirst * (1 << round), kLongest);
}

void bindHostThreadIfUnbound() {
  std::thread::id none;
  qelobjsys::EventLoop::get().host.compare_exchange_strong(none, std::this_thread::get_id());
}

void rearmTimers(std::uint64_t owner, const std::string& periodName, double period) {
  qelobjsys::EventLoop::get().rearm(owner, periodName, period);
}

void dropObjectWork(RYInterface* object) {
  qelobjsys::MCallbackEvent::flushEvents(object, "", false);
  qelobjsys::EventLoop::get().dropTimersOf(object->getId());
}

void warnAnywhere(const std::string& identifier, const std::string& message) {
  // Before any host thread exists there is nobody to hand the warning to:
  // issue it at once.
  if (qelobjsys::fcns::isHostThread() || qelobjsys::EventLoop::get().host.load() == std::thread::id()) {
    kv::host::warn(identifier, message);
    return;
  }
  qelobjsys::EventLoop& loop = qelobjsys::EventLoop::get();
  {
    std::lock_guard<std::mutex> lock(loop.mutex);
    loop.warnings.emplace_back(identifier, message);
  }
  loop.wake.notify_all();
}

}  // namespace kv::objsys

bool RYCallBegins(const RYCallable* callable) {
  qelobjsys::InFlight* f = qelobjsys::InFlight::current;
  if (f == nullptr || f->fn != callable || f->begun) return true;
  if (f->dropped) return false;
  f->begins();
  return true;
}

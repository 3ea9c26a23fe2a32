// The object system through a small test class ("widget"): property kinds,
// enumerations, read-only modes, checks, custom get/set, listeners, method
// signatures, events, waits, timers, the event log and clean deletion.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <thread>
#include <utility>

#include "internal.h"
#include "kv_host.h"
#include "libpw.h"
#include "signal_masks.h"
#include "widget.h"

using kv::host::HostError;
using qelobjsys::fcns::getHostProperty;
using qelobjsys::fcns::setHostProperty;

namespace {

// A C++ callable standing in for a user callback.
class FnCallable : public RYCallable {
 public:
  explicit FnCallable(std::function<void(RYInterface*, const vkArray_tag*)> fn) : fn_(std::move(fn)) {}
  void call(RYInterface* o, const vkArray_tag* e) override {
    if (RYCallBegins(this)) fn_(o, e);
  }
  std::string describe() const override { return "@test"; }

 private:
  std::function<void(RYInterface*, const vkArray_tag*)> fn_;
};

RYValue callable(std::function<void(RYInterface*, const vkArray_tag*)> fn) {
  return RYValue(std::make_shared<FnCallable>(std::move(fn)));
}

// A callable that, as the Python one does, first prepares the call (code
// that may raise events, drop them, or end with RYCallNotBegun) and then
// asks RYCallBegins before it runs the user's code.
class PreparedCallable : public RYCallable {
 public:
  PreparedCallable(std::function<void()> prepare, std::function<void(const vkArray_tag*)> fn)
      : prepare_(std::move(prepare)), fn_(std::move(fn)) {}
  void call(RYInterface*, const vkArray_tag* e) override {
    prepare_();
    if (RYCallBegins(this)) fn_(e);
  }
  std::string describe() const override { return "@prepared"; }

 private:
  std::function<void()> prepare_;
  std::function<void(const vkArray_tag*)> fn_;
};

double numberOf(const vkArray_tag* e) { return vkGetScalar(vkGetField(vkGetField(e, 0, "Data"), 0, "Number")); }

std::string errorId(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const HostError& e) {
    return e.identifier();
  } catch (const qelutil::QLException& e) {
    return e.getIdentifier();
  }
  return "(none)";
}

class ObjsysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qelobjsys::fcns::bindHostThread();
    schema_ = kvtest::WidgetSchema::registerOnce();
    arrays_ = kv::host::live_arrays();
    objects_ = RYInterface::liveCount();
    kv::host::set_warning_sink([this](const std::string& id, const std::string& msg) { warnings_.emplace_back(id, msg); });
    w_ = schema_->create();
    wid_ = w_->getId();
  }
  void TearDown() override {
    if (RYInterface* w = RYInterface::fromId(wid_)) w->destroy(RYDatabaseClient::getInternalClient());
    qelobjsys::fcns::processEvents();
    pwInterruptState::SetInterruptPending(false);
    kv::host::set_warning_sink(nullptr);
    EXPECT_EQ(RYInterface::liveCount(), objects_);
    EXPECT_EQ(kv::host::live_arrays(), arrays_);
    EXPECT_EQ(kvtest::WidgetEventInfo::live().load(), 0);
  }
  qelobjsys::PropertyContainer* c() { return kvtest::widgetOf(w_)->getPropertyContainer(); }
  void set(const char* name, const RYValue& v) { setHostProperty(w_, name, v); }
  RYValue get(const char* name) { return getHostProperty(w_, name); }

  std::size_t arrays_ = 0, objects_ = 0;
  kvtest::WidgetSchema* schema_ = nullptr;
  RYInterface* w_ = nullptr;
  std::uint64_t wid_ = 0;
  std::vector<std::pair<std::string, std::string>> warnings_;
};

TEST_F(ObjsysTest, NewObjectReadsItsDefaults) {
  EXPECT_EQ(get("Rate").asDouble(), 0.5);
  EXPECT_EQ(get("Limit").asDouble(), 120);
  EXPECT_EQ(get("Name").asString(), "W");
  EXPECT_EQ(get("Mode").asString(), "on");
  EXPECT_EQ(get("Status").asString(), "stopped");
  EXPECT_EQ(get("TimerPeriod").asDouble(), 0.05);  // the class's default period
  EXPECT_EQ(get("Timeout").asDouble(), 10);
  EXPECT_TRUE(get("UserData").isEmpty());
  EXPECT_EQ(get("rate").asDouble(), 0.5);  // names ignore case
}

TEST_F(ObjsysTest, ValuesAreCheckedAgainstTheirKind) {
  struct Case {
    const char* prop;
    RYValue value;
    const char* error;  // null: accepted
  };
  const Case cases[] = {
      {"Rate", 0.0, nullptr},
      {"Rate", 100.0, nullptr},
      {"Rate", 100.5, "Korvane:property:outOfRange"},
      {"Rate", INFINITY, "Korvane:property:outOfRange"},
      {"Rate", NAN, "Korvane:property:invalidValue"},
      {"Rate", "fast", "Korvane:property:invalidValue"},
      {"Bias", -10, nullptr},
      {"Bias", 1.5, "Korvane:property:invalidValue"},
      {"Bias", 11, "Korvane:property:outOfRange"},
      {"Count", 0, nullptr},
      {"Count", -1, "Korvane:property:outOfRange"},
      {"Count", INFINITY, "Korvane:property:invalidValue"},
      {"Limit", INFINITY, nullptr},
      {"Limit", -INFINITY, "Korvane:property:invalidValue"},
      {"Limit", 2.5, "Korvane:property:invalidValue"},
      {"Guarded", -INFINITY, "kvtest:guarded:negative"},
      {"Name", 3.0, "Korvane:property:invalidValue"},
      {"Mode", "sideways", "Korvane:property:invalidEnum"},
      {"Mode", 7, "Korvane:property:invalidEnum"},
      {"DataFcn", 1.0, "Korvane:property:invalidValue"},
      {"Nonexistent", 1.0, "Korvane:property:unknown"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.prop) + " = " + k.value.toDisplayString());
    const RYValue before = c()->hasProperty(k.prop) ? get(k.prop) : RYValue();
    const std::string got = errorId([&] { set(k.prop, k.value); });
    if (k.error == nullptr) {
      EXPECT_EQ(got, "(none)");
      EXPECT_EQ(get(k.prop).asDouble(), k.value.asDouble());
    } else {
      EXPECT_EQ(got, k.error);
      if (c()->hasProperty(k.prop)) {
        EXPECT_EQ(get(k.prop).toDisplayString(), before.toDisplayString());
      }
    }
  }
}

TEST_F(ObjsysTest, EnumerationTextsIgnoreCase) {
  set("Mode", "OFF");
  EXPECT_EQ(get("Mode").asString(), "off");
  EXPECT_EQ(c()->getPropValueAsInt("Mode"), 0);
  EXPECT_EQ(c()->getEnumID("Mode", "On"), 1);
  EXPECT_EQ(c()->getEnumID("Mode", "maybe"), -1);
  EXPECT_EQ(c()->getEnumString("Mode", 1), "on");
  c()->setPropValue("Mode", 1, true);  // the engine may write the index
  EXPECT_EQ(get("Mode").asString(), "on");
}

TEST_F(ObjsysTest, ReadOnlyAlwaysAndWhileTriggerHolds) {
  EXPECT_EQ(errorId([&] { set("Status", "running"); }), "Korvane:property:readOnly");
  set("Level", 2.0);
  c()->setPropValue("Status", "RUNNING", true);  // the engine writes read-only properties
  EXPECT_EQ(errorId([&] { set("Level", 3.0); }), "Korvane:property:readOnly");
  EXPECT_EQ(get("Level").asDouble(), 2);
  c()->setPropValue("Status", "stopped", true);
  set("Level", 3.0);
  EXPECT_EQ(get("Level").asDouble(), 3);
}

// A user's value for a property with a read-only mode passes the object's
// checks first and the mode's trigger is read once, after them: a check
// that sees the trigger hold may refuse on its own, and one during which it
// stops holding (a state another thread ends) gets its value stored, so a
// check never acts on a value the host then refuses.
TEST_F(ObjsysTest, AModeTriggerIsReadOnceAfterTheChecks) {
  class EndsRunning : public qelobjsys::IPropCheckFcn {
   public:
    EndsRunning(qelobjsys::PropertyContainer* c, int* runs) : c_(c), runs_(runs) {}
    void check(RYInterface*, const char*, const RYValue&) override {
      ++*runs_;
      c_->setPropValue("Status", "stopped", true);
    }

   private:
    qelobjsys::PropertyContainer* c_;
    int* runs_;
  };
  int runs = 0;
  c()->addCheckFcn("Level", new EndsRunning(c(), &runs));
  c()->setPropValue("Status", "running", true);
  set("Level", 5.0);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(get("Level").asDouble(), 5);
  set("Level", 6.0);  // not read-only: the checks still run once
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(get("Level").asDouble(), 6);
}

TEST_F(ObjsysTest, ReadOnlyTriggerMayWatchAnotherObject) {
  RYInterface* child = schema_->create(w_);
  auto* cc = kvtest::widgetOf(child)->getPropertyContainer();
  cc->configureReadOnlyCheckFcn(c(), "whileRunning", "Status", "running");
  c()->setPropValue("Status", "running", true);
  EXPECT_EQ(errorId([&] { setHostProperty(child, "Level", 4.0); }), "Korvane:property:readOnly");
  // Once the watched object is gone its trigger no longer applies.
  RYInterface* other = schema_->create();
  auto* oc = kvtest::widgetOf(other)->getPropertyContainer();
  oc->setPropValue("Status", "running", true);
  cc->configureReadOnlyCheckFcn(oc, "whileRunning", "Status", "running");
  c()->setPropValue("Status", "stopped", true);
  EXPECT_TRUE(cc->isReadOnly("Level"));
  other->destroy(RYDatabaseClient::getInternalClient());
  EXPECT_FALSE(cc->isReadOnly("Level"));
}

TEST_F(ObjsysTest, ChecksRefuseWithTheirIdentifierAndKeepTheValue) {
  set("Checked", 5.0);
  EXPECT_EQ(errorId([&] { set("Checked", 6.0); }), "kvtest:checked:tooBig");
  EXPECT_EQ(get("Checked").asDouble(), 5);
  try {
    c()->setPropValue("Guarded", -1.0, true);
    ADD_FAILURE() << "accepted";
  } catch (const HostError& e) {  // a throwing check refuses as a host error too
    EXPECT_EQ(e.identifier(), "kvtest:guarded:negative");
  }
}

TEST_F(ObjsysTest, CustomGetAndSetFunctionsReplaceTheStore) {
  set("Doubled", 4);
  EXPECT_EQ(kvtest::widgetOf(w_)->doubled, 8);
  EXPECT_EQ(get("Doubled").asDouble(), 8);
  EXPECT_EQ(get("Doubled").kind(), RYValue::Kind::Int);
}

TEST_F(ObjsysTest, ListenersHearNotifiedSetsOnly) {
  const int before = kvtest::stats().listened;
  c()->setPropValue("Listened", 5, false);
  EXPECT_EQ(kvtest::stats().listened, before);
  set("Listened", INFINITY);
  EXPECT_EQ(kvtest::stats().listened, before + 1);
  EXPECT_TRUE(std::isinf(kvtest::stats().lastListened.load()));
}

TEST_F(ObjsysTest, MethodsPickTheFirstFittingSignature) {
  auto call = [&](const char* name, vkArray in) {
    kv::host::ArrayPtr arg(in);
    std::vector<vkArray> out = qelobjsys::fcns::invokeHostMethod(w_, name, 1, {arg.get()});
    EXPECT_EQ(out.size(), 1u);
    return kv::host::ArrayPtr(out.at(0));
  };
  EXPECT_EQ(vkGetScalar(call("ryecho", vkCreateDoubleScalar(21)).get()), 42);
  EXPECT_EQ(kvtest::stats().lastSignature, 0);
  auto text = call("echo", vkCreateString("abc"));  // the plain name finds "ryecho"
  EXPECT_EQ(kvtest::stats().lastSignature, 1);
  char buf[8];
  ASSERT_EQ(vkGetString(text.get(), buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "ABC");
  call("ryecho", vkCreateCellMatrix(1, 2));
  EXPECT_EQ(kvtest::stats().lastSignature, 2);
  EXPECT_EQ(vkGetScalar(call("rylong", vkCreateDoubleScalar(7)).get()), 7);
  EXPECT_EQ(errorId([&] { call("rylong", vkCreateDoubleScalar(7.5)); }), "ryx:method:invalidArguments");
  EXPECT_EQ(errorId([&] { call("rylong", vkCreateDoubleScalar(13)); }), "kvtest:long:unlucky");
  EXPECT_EQ(errorId([&] { call("nosuch", vkCreateDoubleScalar(1)); }), "Korvane:method:unknown");
}

TEST_F(ObjsysTest, HandleVectorsReachTheMethodAsAnIterator) {
  RYInterface* a = schema_->create(w_);
  RYInterface* b = schema_->create(w_);
  kv::host::ArrayPtr handles(ryx::createHandleArray({w_, a, b}));
  EXPECT_STREQ(vkGetClassName(handles.get()), "kvtest.widget");
  vkArray out = nullptr;
  RYMethodInfo* m = schema_->findMethod("rycount");
  const vkArray_tag* in[] = {handles.get()};
  ASSERT_EQ(m->invokeMethodE(1, &out, 1, in), 1);
  EXPECT_EQ(vkGetScalar(out), 3);
  vkDestroyArray(out);
  // A handle of a deleted object no longer fits a handle argument.
  b->destroy(RYDatabaseClient::getInternalClient());
  EXPECT_EQ(errorId([&] { m->invokeMethodE(1, &out, 1, in); }), "ryx:method:invalidArguments");
}

TEST_F(ObjsysTest, GenericMethodAndTypesConvert) {
  auto out = qelobjsys::fcns::invokeHostMethod(w_, "GetToolbarName", 1, {});
  ASSERT_EQ(out.size(), 1u);
  kv::host::ArrayPtr owned(out[0]);
  char buf[32];
  vkGetString(owned.get(), buf, sizeof buf);
  EXPECT_STREQ(buf, "WIDGET class.");
  RYValue h = RYTypeRepository::getType("handle")->toValue(w_);
  std::vector<std::uint64_t> ids;
  ASSERT_TRUE(ryx::readHandleArray(h.array(), ids));
  EXPECT_EQ(ids, std::vector<std::uint64_t>{w_->getId()});
  try {
    RYTypeRepository::getType("no such type");
    ADD_FAILURE() << "no exception";
  } catch (ryx::Exception* e) {
    EXPECT_STREQ(e->getIdentifier(), "ryx:type:unknown");
    delete e;
  }
}

TEST_F(ObjsysTest, RegistryTypesAcceptWhatTheyCanConvert) {
  RYInterface* other = schema_->create(w_);
  auto cellOf = [](vkArray a, vkArray b) {
    vkArray c = vkCreateCellMatrix(1, 2);
    vkSetCell(c, 0, a);
    vkSetCell(c, 1, b);
    return c;
  };
  const vkSize twoByTwo[] = {2, 2};
  struct Case {
    const char* type;
    vkArray value;
    bool accepted;
  };
  const Case cases[] = {
      {"double", vkCreateDoubleScalar(2.5), true},
      {"double", vkCreateLogicalScalar(true), true},
      {"double", vkCreateDoubleMatrix(1, 2, vkREAL), false},
      {"double", vkCreateDoubleMatrix(1, 1, vkCOMPLEX), false},
      {"double", vkCreateString("a"), false},
      {"long", vkCreateDoubleScalar(3), true},
      {"long", vkCreateDoubleScalar(2.5), false},
      {"long", vkCreateDoubleScalar(3e10), false},
      {"string", vkCreateString("abc"), true},
      {"string", vkCreateString(""), true},
      {"string", vkCreateCharArray(2, twoByTwo), false},
      {"string", vkCreateDoubleScalar(1), false},
      {"string vector", cellOf(vkCreateString("a"), vkCreateString("b")), true},
      {"string vector", cellOf(vkCreateString("a"), vkCreateDoubleScalar(1)), false},
      {"string vector", vkCreateString("a"), false},
      {"handle", ryx::interfaceToHandle(w_), true},
      {"handle", ryx::createHandleArray({w_, other}), false},
      {"handle vector", ryx::createHandleArray({w_, other}), true},
      {"handle vector", vkCreateDoubleScalar(1), false},
      {"Korvane array", vkCreateCellMatrix(0, 0), true},
  };
  for (const Case& k : cases) {
    kv::host::ArrayPtr owned(k.value);
    EXPECT_EQ(RYTypeRepository::getType(k.type)->accepts(owned.get()), k.accepted)
        << k.type << " of a " << vkGetClassName(owned.get());
  }
  EXPECT_EQ(ryx::handleToInterface(kv::host::ArrayPtr(ryx::interfaceToHandle(other)).get()), other);
}

TEST_F(ObjsysTest, TypedArrayPropertyHoldsHandlesOfItsClass) {
  RYInterface* child = schema_->create(w_);
  c()->setPropValue("Child", RYTypeRepository::getType("handle")->toValue(child), true);
  std::vector<std::uint64_t> ids;
  ASSERT_TRUE(ryx::readHandleArray(get("Child").array(), ids));
  EXPECT_EQ(ids.at(0), child->getId());
  EXPECT_EQ(errorId([&] { c()->setPropValue("Child", 5.0, true); }), "Korvane:property:invalidValue");
}

TEST_F(ObjsysTest, EventsRunOnlyWhenTheHostProcessesThem) {
  int seen = 0;
  double lastNumber = 0;
  set("DataFcn", callable([&](RYInterface* o, const vkArray_tag* e) {
        EXPECT_EQ(o, w_);
        ++seen;
        lastNumber = vkGetScalar(vkGetField(vkGetField(e, 0, "Data"), 0, "Number"));
      }));
  EXPECT_TRUE(qelobjsys::MCallbackEvent::isExecutable(c()->getProperty("DataFcn")));
  kvtest::Widget* w = kvtest::widgetOf(w_);
  std::thread server([w] {
    for (int i = 1; i <= 5; ++i) w->queueEvent(i);
  });
  server.join();
  EXPECT_EQ(seen, 0);
  EXPECT_EQ(qelobjsys::fcns::pendingEvents(), 5u);
  EXPECT_EQ(qelobjsys::fcns::processEvents(), 5);
  EXPECT_EQ(seen, 5);
  EXPECT_EQ(lastNumber, 5);
  EXPECT_EQ(w->log().getNumberLogged(), 3u);  // the server thread logged them too
  // On the host thread with the flag true the callback runs at once; the
  // record stays usable for the log afterwards even when the callback
  // processed events itself.
  set("DataFcn", callable([&](RYInterface*, const vkArray_tag*) {
        ++seen;
        qelobjsys::fcns::processEvents();
      }));
  w->queueEvent(9, true);
  EXPECT_EQ(seen, 6);
}

// The event's flags: without the first an event asked to run at once waits
// for the host; the second lets a callback reach an owner being deleted.
TEST_F(ObjsysTest, EventFlagsDecideRunningAtOnceAndReachingADeletedOwner) {
  std::vector<double> seen;
  set("DataFcn", callable([&](RYInterface*, const vkArray_tag* e) {
        seen.push_back(vkGetScalar(vkGetField(vkGetField(e, 0, "Data"), 0, "Number")));
      }));
  kvtest::Widget* w = kvtest::widgetOf(w_);
  w->queueEvent(1, true, /*atOnce=*/false);
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(qelobjsys::fcns::processEvents(), 1);
  EXPECT_EQ(seen, std::vector<double>{1});
  // The callback of event 4 deletes the object (a user deletion while a call
  // runs: the object is marked at once) and raises two events at once, one
  // with each second flag.
  set("DataFcn", callable([&](RYInterface* o, const vkArray_tag* e) {
        const double n = vkGetScalar(vkGetField(vkGetField(e, 0, "Data"), 0, "Number"));
        seen.push_back(n);
        if (n != 4) return;
        o->destroy(RYDatabaseClient::getUserClient());
        kvtest::widgetOf(o)->queueEvent(2, true, true, /*toDeleted=*/false);
        kvtest::widgetOf(o)->queueEvent(3, true, true, /*toDeleted=*/true);
      }));
  {
    // A command runs (inside a host call): the deletion waits for its end.
    RYCallGuard call;
    kv::host::CallScope command(nullptr);
    w->queueEvent(4, true);
  }
  EXPECT_EQ(seen, (std::vector<double>{1, 4, 3}));
}

// Server threads write properties and queue events while the host reads
// and processes them (a ThreadSanitizer target).
TEST_F(ObjsysTest, PropertiesAndEventQueueAreSafeFromAnyThread) {
  constexpr int kThreads = 4, kEach = 200;
  int seen = 0;
  set("DataFcn", callable([&](RYInterface*, const vkArray_tag*) { ++seen; }));
  kvtest::Widget* w = kvtest::widgetOf(w_);
  std::vector<std::thread> servers;
  for (int t = 0; t < kThreads; ++t) {
    servers.emplace_back([w, t] {
      for (int i = 0; i < kEach; ++i) {
        w->getPropertyContainer()->setPropValue("Rate", (i * 7 + t) % 100, true);
        w->getPropertyContainer()->setPropValue("Status", i % 2 ? "running" : "stopped", true);
        w->queueEvent(i);
      }
    });
  }
  struct All : qelobjsys::IWaitCompleteFcn {
    int* seen;
    qelobjsys::PropertyContainer* c;
    bool isComplete() override {
      (void)c->getPropValue("Rate");
      (void)c->isReadOnly("Level");
      return *seen == kThreads * kEach;
    }
  } all;
  all.seen = &seen;
  all.c = c();
  EXPECT_EQ(qelobjsys::fcns::waitAndProcessEvents(&all, 60, w_), qelobjsys::fcns::WAIT_COMPLETE);
  for (auto& t : servers) t.join();
  EXPECT_EQ(kvtest::widgetOf(w_)->log().getNumberLogged(), 3u);
}

TEST_F(ObjsysTest, RaisingCallbackBecomesAWarningAndProcessingGoesOn) {
  int seen = 0;
  set("DataFcn", callable([&](RYInterface*, const vkArray_tag*) {
        if (++seen == 1) qelzek::fcns::error("kvtest:callback:boom", "boom");
      }));
  kvtest::widgetOf(w_)->queueEvent(1);
  kvtest::widgetOf(w_)->queueEvent(2);
  qelobjsys::fcns::processEvents();
  EXPECT_EQ(seen, 2);
  ASSERT_EQ(warnings_.size(), 1u);
  EXPECT_EQ(warnings_[0].first, "Korvane:callback:error");
  EXPECT_NE(warnings_[0].second.find("boom"), std::string::npos);
}

TEST_F(ObjsysTest, WarningsFromOtherThreadsWaitForTheHost) {
  std::thread([] { qelzek::fcns::warn("kvtest:server:note", "from the server"); }).join();
  EXPECT_TRUE(warnings_.empty());
  qelobjsys::fcns::processEvents();
  ASSERT_EQ(warnings_.size(), 1u);
  EXPECT_EQ(warnings_[0].first, "kvtest:server:note");
  // Raising off the host thread is refused loudly, not turned into a host
  // error on the wrong thread.
  std::string id;
  std::thread([&] { id = errorId([] { qelzek::fcns::error("kvtest:server:fail", "x"); }); }).join();
  EXPECT_EQ(id, "kvtest:server:fail");
  std::thread([&] { id = errorId([] { qelobjsys::fcns::processEvents(); }); }).join();
  EXPECT_EQ(id, "Korvane:thread:notHostThread");
}

struct Never : qelobjsys::IWaitCompleteFcn {
  int asked = 0;
  std::function<void(int)> onAsk;
  bool isComplete() override {
    ++asked;
    if (onAsk) onAsk(asked);
    return false;
  }
};

// Complete from its second ask on: a wait with it runs one pass that stops
// after the first event or timer.
struct SecondAsk : qelobjsys::IWaitCompleteFcn {
  int asked = 0;
  bool isComplete() override { return ++asked > 1; }
};

TEST_F(ObjsysTest, WaitReportsCompletionFromAnotherThread) {
  kvtest::Widget* w = kvtest::widgetOf(w_);
  c()->setPropValue("Status", "running", true);
  std::thread server([w] { w->getPropertyContainer()->setPropValue("Status", "stopped", true); });
  struct Stopped : qelobjsys::IWaitCompleteFcn {
    qelobjsys::PropertyContainer* c;
    bool isComplete() override { return c->getPropValueAsInt("Status") == 0; }
  } done;
  done.c = c();
  EXPECT_EQ(qelobjsys::fcns::waitAndProcessEvents(&done, INFINITY, w_), qelobjsys::fcns::WAIT_COMPLETE);
  server.join();
}

TEST_F(ObjsysTest, WaitTimesOutAndIsInterrupted) {
  Never never;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(qelobjsys::fcns::waitAndProcessEvents(&never, 0.05, nullptr), qelobjsys::fcns::WAIT_TIMEOUT);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(50));
  EXPECT_EQ(qelobjsys::fcns::waitAndProcessEvents(&never, 0, nullptr), qelobjsys::fcns::WAIT_TIMEOUT);
  Never interrupted;
  interrupted.onAsk = [](int n) {
    if (n == 3) pwInterruptState::SetInterruptPending(true);
  };
  EXPECT_EQ(qelobjsys::fcns::waitAndProcessEvents(&interrupted, INFINITY, nullptr), qelobjsys::fcns::WAIT_INTERRUPTED);
  EXPECT_FALSE(pwInterruptState::IsInterruptPending());
}

// A callback slower than the events that call it: each way of processing
// events looks between callbacks at what ends it, and leaves the events it
// did not run queued, in order, for the next.
TEST_F(ObjsysTest, ProcessingLooksBetweenCallbacksAtWhatEndsIt) {
  std::vector<double> seen;
  std::function<void()> after;
  const RYValue slow = callable([&](RYInterface*, const vkArray_tag* e) {
    seen.push_back(vkGetScalar(vkGetField(vkGetField(e, 0, "Data"), 0, "Number")));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // slower than the pauses below
    if (after) after();
  });
  struct AfterTwo : qelobjsys::IWaitCompleteFcn {
    std::vector<double>* seen;
    bool isComplete() override { return seen->size() >= 2; }
  } afterTwo;
  afterTwo.seen = &seen;
  Never never;
  std::chrono::steady_clock::time_point timeoutEnd;
  const std::uint64_t wid = wid_;
  struct Row {
    const char* what;
    std::function<void()> process;
    std::function<void()> afterCallback;
    std::size_t ran;
  } rows[] = {
      {"a pause ends after the callback running when its time is up", [] { qelobjsys::fcns::pause(0.001); }, nullptr, 1},
      {"a zero pause still runs one", [] { qelobjsys::fcns::pause(0); }, nullptr, 1},
      {"a wait ends when complete",
       [&] { EXPECT_EQ(qelobjsys::fcns::waitAndProcessEvents(&afterTwo, 60, nullptr), qelobjsys::fcns::WAIT_COMPLETE); },
       nullptr, 2},
      // The time-out passes during the first callback, however slowly the
      // wait got to it: a time-out short enough to pass before the wait
      // first looks would run no callback at all on a loaded machine.
      {"a wait ends at its time-out",
       [&] {
         // Well past the wait's own end, which starts counting a moment later.
         timeoutEnd = std::chrono::steady_clock::now() + std::chrono::seconds(2);
         EXPECT_EQ(qelobjsys::fcns::waitAndProcessEvents(&never, 1, nullptr), qelobjsys::fcns::WAIT_TIMEOUT);
       },
       [&] {
         while (std::chrono::steady_clock::now() < timeoutEnd) std::this_thread::sleep_for(std::chrono::milliseconds(10));
       },
       1},
      {"a wait ends when interrupted",
       [&] {
         EXPECT_EQ(qelobjsys::fcns::waitAndProcessEvents(&never, 60, nullptr), qelobjsys::fcns::WAIT_INTERRUPTED);
       },
       [] { pwInterruptState::SetInterruptPending(true); }, 1},
      {"a wait ends when its object is deleted",
       [&] {
         RYCallGuard call;  // the deletion waits for the call's end
         EXPECT_EQ(qelobjsys::fcns::waitAndProcessEvents(&never, 60, RYInterface::fromId(wid)),
                   qelobjsys::fcns::WAIT_INVALID_OBJECT);
       },
       [&] { RYInterface::fromId(wid)->destroy(RYDatabaseClient::getUserClient()); }, 1},
      {"processing the queue ends when interrupted",
       [] {
         EXPECT_EQ(qelobjsys::fcns::processEvents(), 1);
         pwInterruptState::SetInterruptPending(false);
       },
       [] { pwInterruptState::SetInterruptPending(true); }, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    if (RYInterface::fromId(wid_) == nullptr) {
      w_ = schema_->create();
      wid_ = w_->getId();
    }
    set("DataFcn", slow);
    seen.clear();
    after = row.afterCallback;
    for (int i = 1; i <= 4; ++i) kvtest::widgetOf(w_)->queueEvent(i);
    row.process();
    after = nullptr;
    EXPECT_EQ(seen.size(), row.ran);
    if (RYInterface::fromId(wid_) == nullptr) continue;  // its events went with it
    EXPECT_EQ(qelobjsys::fcns::pendingEvents(), 4 - row.ran);
    EXPECT_EQ(qelobjsys::fcns::processEvents(), static_cast<int>(4 - row.ran));
    EXPECT_EQ(seen, (std::vector<double>{1, 2, 3, 4}));
  }
}

// A callback that did not begin because an interrupt came first leaves its
// event first in its lane: the call that processes events ends there, and
// the next one runs it, every lane in its order.
TEST_F(ObjsysTest, AnEventWhoseCallbackDidNotBeginStaysFirstInItsLane) {
  RYInterface* other = schema_->create();
  std::vector<std::string> seen;
  bool holdNext = false;  // the next callback does not begin, as after a Ctrl-C
  const auto record = [&](const char* lane) {
    return callable([&, lane](RYInterface*, const vkArray_tag* e) {
      if (std::exchange(holdNext, false)) {
        pwInterruptState::SetInterruptPending(true);
        throw RYCallNotBegun();
      }
      const double n = vkGetScalar(vkGetField(vkGetField(e, 0, "Data"), 0, "Number"));
      seen.push_back(lane + std::to_string(static_cast<int>(n)));
      if (seen.size() == 1) holdNext = true;
    });
  };
  set("DataFcn", record("a"));
  setHostProperty(other, "DataFcn", record("b"));
  Never never;
  struct Row {
    const char* what;
    std::function<void()> process;
  } rows[] = {
      {"processing the queue", [] { EXPECT_EQ(qelobjsys::fcns::processEvents(), 1); }},
      {"a pause", [] { qelobjsys::fcns::pause(60); }},
      {"a wait",
       [&] {
         EXPECT_EQ(qelobjsys::fcns::waitAndProcessEvents(&never, 60, nullptr), qelobjsys::fcns::WAIT_INTERRUPTED);
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    seen.clear();
    for (int i = 1; i <= 2; ++i) {
      kvtest::widgetOf(w_)->queueEvent(i);
      kvtest::widgetOf(other)->queueEvent(i);
    }
    row.process();
    EXPECT_EQ(seen, (std::vector<std::string>{"a1"}));
    EXPECT_EQ(qelobjsys::fcns::pendingEvents(), 3u);
    pwInterruptState::SetInterruptPending(false);
    EXPECT_EQ(qelobjsys::fcns::processEvents(), 3);
    EXPECT_EQ(seen, (std::vector<std::string>{"a1", "b1", "a2", "b2"}));
  }
  // One run at once on the host thread is queued instead.
  seen = {"x"};
  holdNext = true;
  kvtest::widgetOf(w_)->queueEvent(1, true);
  EXPECT_EQ(qelobjsys::fcns::pendingEvents(), 1u);
  pwInterruptState::SetInterruptPending(false);
  EXPECT_EQ(qelobjsys::fcns::processEvents(), 1);
  EXPECT_EQ(seen, (std::vector<std::string>{"x", "a1"}));
  EXPECT_TRUE(warnings_.empty());
  other->destroy(RYDatabaseClient::getInternalClient());
}

// An event is delivered when its callback begins, not when its record's
// structure is made: what the preparation of the callback runs may drop the
// event (it then never begins and is not put back, even when an interrupt
// ends the preparation), or raise events of its own, which wait behind it
// whether it begins or is put back; an event run at once and put back keeps
// its place ahead of them.
TEST_F(ObjsysTest, EventsRaisedOrDroppedWhileACallbackIsPreparedKeepTheOrderRaised) {
  RYInterface* other = schema_->create();
  kvtest::Widget* w = kvtest::widgetOf(w_);
  kvtest::Widget* o = kvtest::widgetOf(other);
  std::vector<std::string> seen;
  std::function<void()> prepare;  // run once, by the next preparation of "a"
  set("DataFcn", RYValue(std::make_shared<PreparedCallable>(
                     [&] {
                       if (auto p = std::exchange(prepare, nullptr)) p();
                     },
                     [&](const vkArray_tag* e) { seen.push_back("a" + std::to_string(static_cast<int>(numberOf(e)))); })));
  setHostProperty(other, "DataFcn", callable([&](RYInterface*, const vkArray_tag* e) {
                    seen.push_back("b" + std::to_string(static_cast<int>(numberOf(e))));
                  }));
  const auto interrupt = [] {
    pwInterruptState::SetInterruptPending(true);
    throw RYCallNotBegun();
  };
  struct Row {
    const char* what;
    bool atOnce;                    // "a1" raised at once on the host thread, else queued
    std::function<void()> prepare;  // what the preparation of "a1" does
    std::vector<std::string> first, then;  // callbacks run by raising or processing, then by processing again
    int begun;                             // records told their callback began
  } rows[] = {
      {"an interrupt", false, interrupt, {}, {"a1"}, 1},
      {"a drop", false, [&] { qelobjsys::MCallbackEvent::flushEvents(w_, "Data", false); }, {}, {}, 0},
      {"a drop, then an interrupt", false,
       [&] {
         qelobjsys::MCallbackEvent::flushEvents(w_, "", false);
         interrupt();
       },
       {},
       {},
       0},
      {"an event raised at once", false, [&] { o->queueEvent(2, true); }, {"a1"}, {"b2"}, 1},
      {"an event raised at once, then an interrupt", false,
       [&] {
         o->queueEvent(2, true);
         interrupt();
       },
       {},
       {"a1", "b2"},
       1},
      {"at once: an event raised at once", true, [&] { o->queueEvent(2, true); }, {"a1"}, {"b2"}, 1},
      {"at once: an event raised at once, then an interrupt", true,
       [&] {
         o->queueEvent(2, true);
         interrupt();
       },
       {},
       {"a1", "b2"},
       1},
      {"at once: a drop", true, [&] { qelobjsys::MCallbackEvent::flushEvents(w_, "", false); }, {}, {}, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    seen.clear();
    kvtest::WidgetEventInfo::begun() = 0;
    prepare = row.prepare;
    w->queueEvent(1, row.atOnce);
    if (!row.atOnce) qelobjsys::fcns::processEvents();
    EXPECT_EQ(seen, row.first);
    pwInterruptState::SetInterruptPending(false);
    while (qelobjsys::fcns::pendingEvents() > 0) qelobjsys::fcns::processEvents();
    std::vector<std::string> all = row.first;
    all.insert(all.end(), row.then.begin(), row.then.end());
    EXPECT_EQ(seen, all);
    EXPECT_EQ(kvtest::WidgetEventInfo::begun(), row.begun + static_cast<int>(std::count(all.begin(), all.end(), "b2")));
  }
  EXPECT_TRUE(warnings_.empty());
  other->destroy(RYDatabaseClient::getInternalClient());
}

// A timer firing whose callback did not begin (a Ctrl-C came first) is not
// counted as run; it is due again at once and counts when it runs.
TEST_F(ObjsysTest, ATimerFiringWhoseCallbackDidNotBeginIsNotCounted) {
  int began = 0;
  bool holdNext = true;
  set("TimerFcn", callable([&](RYInterface*, const vkArray_tag*) {
        if (std::exchange(holdNext, false)) {
          pwInterruptState::SetInterruptPending(true);
          throw RYCallNotBegun();
        }
        ++began;
        set("TimerPeriod", 1000.0);  // due again only long after this test
      }));
  set("TimerPeriod", 0.001);
  qelobjsys::fcns::invokeHostMethod(w_, "rystart", 0, {});
  // No other thread: only time has to pass for the timer to be due.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(qelobjsys::fcns::processEvents(), 0);
  EXPECT_EQ(began, 0);
  pwInterruptState::SetInterruptPending(false);
  EXPECT_EQ(qelobjsys::fcns::processEvents(), 1);
  EXPECT_EQ(began, 1);
}

// An event holds its callback property, not the value the property had when
// the event was queued.
TEST_F(ObjsysTest, AQueuedEventRunsWhatItsPropertyHoldsWhenItRuns) {
  int first = 0, second = 0;
  set("DataFcn", callable([&](RYInterface*, const vkArray_tag*) { ++first; }));
  kvtest::Widget* w = kvtest::widgetOf(w_);
  for (int i = 1; i <= 3; ++i) w->queueEvent(i);
  set("DataFcn", callable([&](RYInterface*, const vkArray_tag*) { ++second; }));
  EXPECT_EQ(qelobjsys::fcns::processEvents(), 3);
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 3);
  for (int i = 1; i <= 3; ++i) w->queueEvent(i);
  set("DataFcn", RYValue());
  qelobjsys::fcns::processEvents();
  EXPECT_EQ(second, 3);
  EXPECT_EQ(qelobjsys::fcns::pendingEvents(), 0u);
  EXPECT_TRUE(warnings_.empty());
}

// A callback is not re-entered by its own queued events: event processing
// inside it runs only the other properties' events, so however long the
// backlog, nesting is bounded by the callbacks running and each property's
// events run once, in order.
TEST_F(ObjsysTest, ACallbackThatProcessesEventsIsNotReenteredByItsOwnEvents) {
  RYInterface* other = schema_->create();
  std::vector<double> mine, others;
  int depth = 0, deepest = 0;
  const auto number = [](const vkArray_tag* e) { return vkGetScalar(vkGetField(vkGetField(e, 0, "Data"), 0, "Number")); };
  const auto nested = [&](std::vector<double>& seen, const std::function<void()>& process) {
    return callable([&, process](RYInterface*, const vkArray_tag* e) {
      seen.push_back(number(e));
      deepest = std::max(deepest, ++depth);
      process();
      --depth;
    });
  };
  struct Row {
    const char* what;
    std::function<void()> process;
  } rows[] = {
      {"processing the queue", [] { qelobjsys::fcns::processEvents(); }},
      {"a zero pause", [] { qelobjsys::fcns::pause(0); }},
      {"a wait that ends after one", [] {
         SecondAsk once;
         qelobjsys::fcns::waitAndProcessEvents(&once, 60, nullptr);
       }},
  };
  constexpr int kQueued = 1500;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    mine.clear();
    others.clear();
    deepest = 0;
    set("DataFcn", nested(mine, row.process));
    setHostProperty(other, "DataFcn", nested(others, row.process));
    std::thread server([&] {
      for (int i = 1; i <= kQueued; ++i) {
        kvtest::widgetOf(w_)->queueEvent(i);
        kvtest::widgetOf(other)->queueEvent(i);
      }
    });
    server.join();
    while (qelobjsys::fcns::pendingEvents() > 0) qelobjsys::fcns::processEvents();
    std::vector<double> all(kQueued);
    for (int i = 0; i < kQueued; ++i) all[i] = i + 1;
    EXPECT_EQ(mine, all);
    EXPECT_EQ(others, all);
    EXPECT_LE(deepest, 2);  // one callback of each property at most
    EXPECT_TRUE(warnings_.empty());
  }
  other->destroy(RYDatabaseClient::getInternalClient());
}

// A backlog spread over more callback properties than the nesting cap, each
// callback processing events: the levels past the cap run nothing (a pause
// just waits its time, a wait still sees its completion and time-out), and
// every event still runs once, from a level above.
TEST_F(ObjsysTest, ProcessingNestedPastTheCapRunsNothingAndLeavesTheEventsQueued) {
  constexpr int kWidgets = qelobjsys::fcns::kMaxEventNesting + 50;
  std::vector<RYInterface*> objects;
  for (int i = 0; i < kWidgets; ++i) objects.push_back(schema_->create());
  int depth = 0, deepest = 0, ran = 0, ranPastTheCap = 0;
  std::chrono::steady_clock::duration shortestPastTheCap = std::chrono::hours(1);
  struct Row {
    const char* what;
    std::function<void()> process;
    std::chrono::milliseconds waits;  // at least, past the cap
  } rows[] = {
      {"processing the queue", [] { qelobjsys::fcns::processEvents(); }, {}},
      {"a zero pause", [] { qelobjsys::fcns::pause(0); }, {}},
      {"a pause", [] { qelobjsys::fcns::pause(0.005); }, std::chrono::milliseconds(5)},
      {"a wait that ends after one",
       [] {
         SecondAsk once;
         EXPECT_EQ(qelobjsys::fcns::waitAndProcessEvents(&once, 60, nullptr), qelobjsys::fcns::WAIT_COMPLETE);
       },
       {}},
      // Long enough that no level's time-out passes before it first looks,
      // on any machine: each level then runs one event, whose nested wait
      // outlasts it.
      {"a wait that times out",
       [] {
         Never never;
         EXPECT_EQ(qelobjsys::fcns::waitAndProcessEvents(&never, 0.5, nullptr), qelobjsys::fcns::WAIT_TIMEOUT);
       },
       std::chrono::milliseconds(500)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    depth = deepest = ran = ranPastTheCap = 0;
    shortestPastTheCap = std::chrono::hours(1);
    const RYValue nested = callable([&](RYInterface*, const vkArray_tag*) {
      ++ran;
      deepest = std::max(deepest, ++depth);
      const int before = ran;
      const auto t0 = std::chrono::steady_clock::now();
      // Processing called here is at level depth + 1.
      if (depth == qelobjsys::fcns::kMaxEventNesting) {
        row.process();
        ranPastTheCap += ran - before;
        shortestPastTheCap = std::min(shortestPastTheCap, std::chrono::steady_clock::now() - t0);
      } else {
        row.process();
      }
      --depth;
    });
    for (RYInterface* o : objects) {
      setHostProperty(o, "DataFcn", nested);
      kvtest::widgetOf(o)->queueEvent(1);
    }
    while (qelobjsys::fcns::pendingEvents() > 0) qelobjsys::fcns::processEvents();
    EXPECT_EQ(ran, kWidgets);
    EXPECT_EQ(deepest, qelobjsys::fcns::kMaxEventNesting);
    EXPECT_EQ(ranPastTheCap, 0);
    EXPECT_GE(shortestPastTheCap, row.waits);
    EXPECT_TRUE(warnings_.empty());
  }
  for (RYInterface* o : objects) o->destroy(RYDatabaseClient::getInternalClient());
}

// A due timer fires before the next queued event, so behind a backlog of
// callbacks slower than its period it fires between each two of them.
TEST_F(ObjsysTest, ATimerFiresBetweenTheEventsOfABacklog) {
  RYInterface* other = schema_->create();
  std::vector<std::string> order;
  set("DataFcn", callable([&](RYInterface*, const vkArray_tag*) {
        order.push_back("event");
        std::this_thread::sleep_for(std::chrono::milliseconds(5));  // longer than the timer's period
      }));
  setHostProperty(other, "TimerFcn", callable([&](RYInterface*, const vkArray_tag*) { order.push_back("timer"); }));
  setHostProperty(other, "TimerPeriod", 0.001);
  for (int i = 1; i <= 4; ++i) kvtest::widgetOf(w_)->queueEvent(i);
  qelobjsys::fcns::invokeHostMethod(other, "rystart", 0, {});
  qelobjsys::fcns::processEvents();
  // Whether it was due before the first event depends on the machine.
  if (!order.empty() && order.front() == "timer") order.erase(order.begin());
  EXPECT_EQ(order, (std::vector<std::string>{"event", "timer", "event", "timer", "event", "timer", "event", "timer"}));
  other->destroy(RYDatabaseClient::getInternalClient());
}

// A new period applies from the moment it is set, not after the period
// already armed.
TEST_F(ObjsysTest, ANewTimerPeriodAppliesAtOnce) {
  int fired = 0;
  set("TimerFcn", callable([&](RYInterface*, const vkArray_tag*) { ++fired; }));
  set("TimerPeriod", 1000.0);
  qelobjsys::fcns::invokeHostMethod(w_, "rystart", 0, {});
  set("TimerPeriod", 0.001);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  qelobjsys::fcns::processEvents();
  EXPECT_EQ(fired, 1);
  set("TimerPeriod", 1000.0);  // and the other way: no firing before the new period
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  qelobjsys::fcns::processEvents();
  EXPECT_EQ(fired, 1);
  // Setting the period it has changes nothing: the timer due stays due.
  set("TimerPeriod", 0.05);
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  set("TimerPeriod", 0.05);
  qelobjsys::fcns::processEvents();
  EXPECT_EQ(fired, 2);
}

// Once a call's wait ended by time-out or interrupt, the waits that finish
// the call run no callbacks; the next call runs them again.
TEST_F(ObjsysTest, WaitsOfACallThatGaveUpRunNoCallbacks) {
  int seen = 0;
  set("DataFcn", callable([&](RYInterface*, const vkArray_tag*) { ++seen; }));
  struct Row {
    const char* what;
    std::function<void()> giveUp;
  } rows[] = {
      {"time-out", [] {
         Never never;
         EXPECT_EQ(qelobjsys::fcns::waitAndProcessEvents(&never, 0, nullptr), qelobjsys::fcns::WAIT_TIMEOUT);
       }},
      {"interrupt", [] {
         Never never;
         pwInterruptState::SetInterruptPending(true);
         EXPECT_EQ(qelobjsys::fcns::waitAndProcessEvents(&never, 60, nullptr), qelobjsys::fcns::WAIT_INTERRUPTED);
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    seen = 0;
    {
      kv::host::CallScope command(nullptr);
      row.giveUp();
      kvtest::widgetOf(w_)->queueEvent(1);
      SecondAsk finishing;
      EXPECT_EQ(qelobjsys::fcns::waitAndProcessEvents(&finishing, 60, nullptr), qelobjsys::fcns::WAIT_COMPLETE);
      Never never;
      EXPECT_EQ(qelobjsys::fcns::waitAndProcessEvents(&never, 0.001, nullptr), qelobjsys::fcns::WAIT_TIMEOUT);
      EXPECT_EQ(seen, 0);
    }
    kv::host::CallScope next(nullptr);
    SecondAsk once;
    EXPECT_EQ(qelobjsys::fcns::waitAndProcessEvents(&once, 60, nullptr), qelobjsys::fcns::WAIT_COMPLETE);
    EXPECT_EQ(seen, 1);
  }
}

// A quiet wait leaves a thread's warning queued; it still sleeps between its
// asks rather than waking at once for the warning again and again.
TEST_F(ObjsysTest, AWaitOfACallThatGaveUpSleepsWhileAWarningIsQueued) {
  {
    kv::host::CallScope command(nullptr);
    Never never;
    EXPECT_EQ(qelobjsys::fcns::waitAndProcessEvents(&never, 0, nullptr), qelobjsys::fcns::WAIT_TIMEOUT);
    std::thread([] { qelzek::fcns::warn("kvtest:server:note", "from the server"); }).join();
    Never finishing;
    EXPECT_EQ(qelobjsys::fcns::waitAndProcessEvents(&finishing, 0.05, nullptr), qelobjsys::fcns::WAIT_TIMEOUT);
    // Its slices grow to 10 ms: a few dozen asks at most in 50 ms.
    EXPECT_LT(finishing.asked, 100);
    EXPECT_TRUE(warnings_.empty());
  }
  qelobjsys::fcns::processEvents();
  ASSERT_EQ(warnings_.size(), 1u);
  EXPECT_EQ(warnings_[0].first, "kvtest:server:note");
}

TEST(WaitSlices, StartBelowAMillisecondAndGrowToTenMilliseconds) {
  // A test that turns true right after the first ask is seen well within a
  // millisecond, yet a long wait does not wake more often than every 10 ms.
  using std::chrono::microseconds;
  EXPECT_LE(kv::objsys::waitSlice(0), microseconds(100));
  microseconds total{0};
  for (int round = 0; round < 4; ++round) total += kv::objsys::waitSlice(round);
  EXPECT_LT(total, microseconds(1000));
  for (int round = 1; round < 40; ++round) EXPECT_GE(kv::objsys::waitSlice(round), kv::objsys::waitSlice(round - 1));
  EXPECT_EQ(kv::objsys::waitSlice(12), microseconds(10000));
  EXPECT_EQ(kv::objsys::waitSlice(1 << 30), microseconds(10000));
}

TEST_F(ObjsysTest, DeletingTheObjectEndsItsWaitWithThree) {
  // A user callback deletes the object the method waits on: the deletion
  // waits for the method to end, the wait reports 3.
  const std::uint64_t wid = w_->getId();
  set("DataFcn", callable([](RYInterface* o, const vkArray_tag*) { o->destroy(RYDatabaseClient::getUserClient()); }));
  c()->setPropValue("Status", "running", true);
  kvtest::widgetOf(w_)->queueEvent(1);
  kv::host::ArrayPtr t(vkCreateDoubleScalar(INFINITY));
  auto out = qelobjsys::fcns::invokeHostMethod(w_, "rywait", 1, {t.get()});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(vkGetScalar(out[0]), 3);
  vkDestroyArray(out[0]);
  EXPECT_EQ(RYInterface::fromId(wid), nullptr);  // destroyed once the method ended
}

TEST_F(ObjsysTest, TimersFireAtTheirPeriodAndStopWithTheirObject) {
  int fired = 0;
  std::string type;
  set("TimerFcn", callable([&](RYInterface*, const vkArray_tag* e) {
        ++fired;
        char buf[16];
        vkGetString(vkGetField(e, 0, "Type"), buf, sizeof buf);
        type = buf;
      }));
  const auto t0 = std::chrono::steady_clock::now();
  qelobjsys::fcns::invokeHostMethod(w_, "rystart", 0, {});
  struct Three : qelobjsys::IWaitCompleteFcn {
    int* n;
    bool isComplete() override { return *n >= 3; }
  } three;
  three.n = &fired;
  ASSERT_EQ(qelobjsys::fcns::waitAndProcessEvents(&three, 10, nullptr), qelobjsys::fcns::WAIT_COMPLETE);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(150));  // 3 periods of 0.05 s
  EXPECT_EQ(type, "Timer");
  w_->destroy(RYDatabaseClient::getInternalClient());
  const int after = fired;
  qelobjsys::fcns::pause(0.12);
  EXPECT_EQ(fired, after);
}

// Each due timer fires once in a pass: one that a callback's own event
// processing fired (and set due again) is not fired again by the pass that
// ran the callback, and the running callback's own timer is not fired by it.
TEST_F(ObjsysTest, ATimerFiredByNestedProcessingIsNotFiredAgainByThePassThatRanTheCallback) {
  RYInterface* other = schema_->create();
  int outer = 0, inner = 0;
  // Each callback makes its timer due again only long after this test.
  set("TimerFcn", callable([&](RYInterface*, const vkArray_tag*) {
        ++outer;
        setHostProperty(w_, "TimerPeriod", 1000.0);
        qelobjsys::fcns::processEvents();
      }));
  setHostProperty(other, "TimerFcn", callable([&](RYInterface*, const vkArray_tag*) {
                    ++inner;
                    setHostProperty(other, "TimerPeriod", 1000.0);
                  }));
  for (RYInterface* o : {w_, other}) {
    setHostProperty(o, "TimerPeriod", 0.001);
    qelobjsys::fcns::invokeHostMethod(o, "rystart", 0, {});
  }
  // No other thread: only time has to pass for both timers to be due.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  qelobjsys::fcns::processEvents();
  EXPECT_EQ(outer, 1);
  EXPECT_EQ(inner, 1);
  other->destroy(RYDatabaseClient::getInternalClient());
}

TEST_F(ObjsysTest, EventLogKeepsTheNewestWithinItsBound) {
  qelzek::MEventInfoLog log(3);
  for (int i = 1; i <= 5; ++i) log.append(new kvtest::WidgetEventInfo("Data", i));
  EXPECT_EQ(log.getNumberLogged(), 3u);
  kv::host::ArrayPtr s(log.convertToKorvaneArray());
  ASSERT_EQ(vkGetM(s.get()), 3u);
  EXPECT_EQ(vkGetScalar(vkGetField(vkGetField(s.get(), 0, "Data"), 0, "Number")), 3);  // oldest kept first
  log.setMaxToLog(1);
  EXPECT_EQ(log.getNumberLogged(), 1u);
  log.setMaxToLog(0);
  log.append(new kvtest::WidgetEventInfo("Data", 6));
  EXPECT_EQ(log.getNumberLogged(), 0u);
  log.setMaxToLog(0xFFFFFFFFu);
  for (int i = 0; i < 1200; ++i) log.append(new kvtest::WidgetEventInfo("Data", i));
  EXPECT_EQ(log.getNumberLogged(), 1200u);
  log.clear();
  kv::host::ArrayPtr empty(log.convertToKorvaneArray());
  EXPECT_TRUE(vkIsStruct(empty.get()));
  EXPECT_EQ(vkGetNumberOfElements(empty.get()), 0u);
}

TEST_F(ObjsysTest, DeletionFreesObjectsArraysEventsAndTimers) {
  RYInterface* child = schema_->create(w_);
  schema_->create(child);
  set("UserData", RYValue::adoptArray(vkCreateDoubleMatrix(3, 3, vkREAL)));
  set("DataFcn", callable([](RYInterface*, const vkArray_tag*) { ADD_FAILURE() << "ran after deletion"; }));
  kvtest::widgetOf(w_)->queueEvent(1);
  kvtest::widgetOf(w_)->startTimer();
  const int destroyed = kvtest::stats().destroyed;
  w_->destroy(RYDatabaseClient::getUserClient());  // no call runs: at once
  EXPECT_EQ(kvtest::stats().destroyed, destroyed + 3);  // children go first
  EXPECT_EQ(qelobjsys::fcns::pendingEvents(), 0u);
  qelobjsys::fcns::pause(0.1);
  // TearDown checks objects, arrays and event records are back to before.
}

// A timer thread that signals an event on its third tick, stopped from the
// host thread.
TEST(QelutilTest, TimerThreadTicksUntilStopped) {
  struct Ticker : qelutil::TimerThread {
    Ticker() : TimerThread(0.005) {}
    ~Ticker() override { stop(); }
    void onTimer() override {
      if (++ticks == 3) third.set();
    }
    std::atomic<int> ticks{0};
    qelutil::QLEvent third;
  } t;
  ASSERT_TRUE(t.start());
  EXPECT_FALSE(t.start());
  EXPECT_TRUE(t.third.wait(10));
  t.stop();
  EXPECT_FALSE(t.isRunning());
  const int ticks = t.ticks;
  EXPECT_GE(ticks, 3);
  EXPECT_FALSE(qelutil::QLEvent().wait(0.01));
  EXPECT_FALSE(qelutil::QLEvent().wait(NAN));  // no waiting, and no undefined time

  // An infinite period never ticks (rather than overflowing into no pause).
  struct InfinitePeriod : qelutil::TimerThread {
    InfinitePeriod() : TimerThread(INFINITY) {}
    ~InfinitePeriod() override { stop(); }
    void onTimer() override { ++ticks; }
    std::atomic<int> ticks{0};
  } never;
  ASSERT_TRUE(never.start());
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  never.stop();
  EXPECT_EQ(never.ticks, 0);
}

TEST(QelutilTest, WorkThreadRunsWithSigintBlockedAndTheStartersOtherSignals) {
  struct ReadsItsMask : qelutil::WorkThread {
    ~ReadsItsMask() override { join(); }
    void run() override { seen = kvtest::OwnSignalMask(); }
    sigset_t seen;
  } t;
  kvtest::CreatorSignalMask starter;
  ASSERT_TRUE(t.start());
  t.join();
  kvtest::CreatorSignalMask::ExpectStartedWithoutSigint(t.seen);
}

// Python threads other than the host's ask whether objects are valid while
// the host thread deletes them (a sanitizer target).
TEST_F(ObjsysTest, ValidityOfAnIdIsSafeToAskFromAnyThread) {
  std::vector<std::uint64_t> ids;
  for (int i = 0; i < 50; ++i) ids.push_back(schema_->create()->getId());
  std::atomic<bool> done{false};
  std::atomic<int> asked{0};
  std::thread asker([&] {
    while (!done) {
      for (std::uint64_t id : ids) (void)RYInterface::isValidId(id);
      ++asked;
    }
  });
  while (asked == 0) std::this_thread::yield();
  for (std::uint64_t id : ids) RYInterface::fromId(id)->destroy(RYDatabaseClient::getInternalClient());
  done = true;
  asker.join();
  for (std::uint64_t id : ids) EXPECT_FALSE(RYInterface::isValidId(id));
  EXPECT_TRUE(RYInterface::isValidId(wid_));
}

TEST_F(ObjsysTest, AReplacedCallbackFunctionIsLetGoWithNoLockHeld) {
  // Its destructor may call back into the event loop (a Python callable
  // takes the interpreter's lock, whose holder may be asking the loop).
  struct AsksTheLoop : RYCallable {
    std::size_t* pending;
    ~AsksTheLoop() override { *pending = qelobjsys::fcns::pendingEvents() + 1; }
    void call(RYInterface*, const vkArray_tag*) override {}
    std::string describe() const override { return "asks"; }
  };
  std::size_t pending = 0;
  auto fn = std::make_shared<AsksTheLoop>();
  fn->pending = &pending;
  qelobjsys::fcns::registerCallbackFunction("kvtestAsks", std::move(fn));
  qelobjsys::fcns::registerCallbackFunction("kvtestAsks", nullptr);
  EXPECT_EQ(pending, 1u);
  EXPECT_EQ(qelobjsys::fcns::findCallbackFunction("kvtestAsks"), nullptr);
}

TEST_F(ObjsysTest, AFailingWorkThreadBecomesAWarningAndCanRunAgain) {
  struct Failing : qelutil::WorkThread {
    ~Failing() override { join(); }
    void run() override {
      if (++runs == 1) throw qelzek::QLGeneralException("kvtest:worker:failed", "no server");
      throw 7;
    }
    std::atomic<int> runs{0};
  } t;
  ASSERT_TRUE(t.start());
  t.join();
  ASSERT_TRUE(t.start());  // the ended run does not block the next
  t.join();
  EXPECT_EQ(t.runs, 2);
  EXPECT_TRUE(warnings_.empty());  // issued on the host thread only
  qelobjsys::fcns::processEvents();
  ASSERT_EQ(warnings_.size(), 2u);
  EXPECT_EQ(warnings_[0].first, "kvtest:worker:failed");
  EXPECT_EQ(warnings_[1].first, "Korvane:thread:failed");
}

TEST_F(ObjsysTest, DateVectorsAndTimestamps) {
  kv::host::ArrayPtr v(qelzek::fcns::time::createTimeArray(730486.5));
  const double* d = vkGetPr(v.get());
  EXPECT_EQ(std::vector<double>(d, d + 6), (std::vector<double>{2000, 1, 1, 12, 0, 0}));
  for (double bad : {1e300, -1e300, std::nan("")}) {
    kv::host::ArrayPtr n(qelzek::fcns::time::createTimeArray(bad));
    EXPECT_TRUE(std::isnan(vkGetPr(n.get())[0]) && std::isnan(vkGetPr(n.get())[5]));
  }
  EXPECT_EQ(qelutil::fcns::time::toSerialDate(2000, 1, 1, 12, 0, 0), 730486.5);
  const double now = qelutil::fcns::time::getCurrentTimestamp();
  EXPECT_GT(now, qelutil::fcns::time::toSerialDate(2020, 1, 1, 0, 0, 0));
  qelutil::QLCriticalSection cs;
  {
    qelutil::QLAutoCriticalSection outer(cs);
    qelutil::QLAutoCriticalSection inner(cs);  // recursive
  }
  EXPECT_TRUE(cs.tryEnter());
  cs.leave();
}

}  // namespace

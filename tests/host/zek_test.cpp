// The plug-in API around a call: temporaries, outputs, inputs, errors,
// exit hooks, locks, host functions and preferences. Plug-ins here are entry
// points linked into the test and registered with the loader.
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <functional>
#include <string>

#include "kv_host.h"
#include "libpw.h"
#include "libzek.h"
#include "plugin.h"

using kv::host::ArrayPtr;
using kv::host::HostError;
using kv::host::Plugin;

namespace {

// The body the linked plug-in "zt" runs; set by each test.
std::function<void(int, vkArray*, int, const vkArray*)> g_body;
// Every call is forwarded to g_body, so each test must set g_body before it calls the plug-in; an
// empty std::function would throw std::bad_function_call.
extern "C" void zt_entry(int nlhs, vkArray plhs[], int nrhs, const vkArray prhs[]) { g_body(nlhs, plhs, nrhs, prhs); }

// Counts how many times the exit hook has run. SetUp resets it to 0.
std::atomic<int> g_exit_runs{0};
void count_exit() { ++g_exit_runs; }

// Each test gets a freshly registered "zt". Because TearDown unloads "zt", a test that unloads it
// itself must register it again before it ends.
class HostZekTest : public ::testing::Test {
 protected:
  void SetUp() override {
    start_ = kv::host::live_arrays();
    plugin_ = kv::host::add_linked_plugin("zt", zt_entry);
    g_exit_runs = 0;
  }
  void TearDown() override {
    // Unlocking first lets the unload succeed even when a test left the plug-in locked.
    plugin_->set_locked(false);
    kv::host::unload_plugin("zt");
    plugin_.reset();
    kv::host::clear_preferences();
    kv::host::set_warning_sink(nullptr);
    kv::host::set_print_sink(nullptr);
    EXPECT_EQ(kv::host::live_arrays(), start_);
    EXPECT_EQ(kv::host::live_blocks(), 0u);
  }
  // Inputs are passed as a vector, so in.data() stays valid for the whole call; with no inputs the
  // count is 0.
  std::vector<ArrayPtr> call(int nlhs, std::vector<vkArray> in = {}) {
    return plugin_->call(nlhs, static_cast<int>(in.size()), in.data());
  }
  std::size_t start_ = 0;
  std::shared_ptr<Plugin> plugin_;
};

std::string error_id(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const HostError& e) {
    return e.identifier();
  }
  return "(no error)";
}

TEST_F(HostZekTest, TemporariesAreFreedAndOutputsPassToTheHost) {
  vkArray kept = nullptr;
  g_body = [&](int, vkArray* plhs, int, const vkArray*) {
    vkCreateDoubleMatrix(10, 10, vkREAL);  // dropped: freed at the end of the call
    vkArray cell = vkCreateCellMatrix(1, 1);
    vkSetCell(cell, 0, vkCreateString("in a cell"));
    plhs[0] = cell;
    plhs[1] = vkCreateDoubleScalar(2);
    kept = vkCreateDoubleScalar(3);
    // A persistent array survives the end of the call, so the test destroys kept itself.
    zekMakeArrayPersistent(kept);
    char* loose = static_cast<char*>(vkCalloc(4, 1));
    // A block allocated and freed within the call leaves no loose block behind.
    vkFree(loose);
  };
  std::vector<ArrayPtr> out = call(2);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_TRUE(vkIsCell(out[0].get()));
  EXPECT_EQ(vkGetScalar(out[1].get()), 2.0);
  // Outputs, the cell's element and the persistent array are what is left.
  EXPECT_EQ(kv::host::live_arrays(), start_ + 4);
  EXPECT_EQ(vkGetScalar(kept), 3.0);
  vkDestroyArray(kept);
}

TEST_F(HostZekTest, OutputsThatThePluginStillOwnsAreCopied) {
  vkArray persistent = nullptr;
  g_body = [&](int, vkArray* plhs, int, const vkArray* prhs) {
    persistent = vkCreateDoubleScalar(5);
    zekMakeArrayPersistent(persistent);
    vkArray cell = vkCreateCellMatrix(1, 1);
    vkArray element = vkCreateDoubleScalar(6);
    vkSetCell(cell, 0, element);
    plhs[0] = persistent;             // still the plug-in's
    plhs[1] = element;                // still the cell's
    plhs[2] = const_cast<vkArray>(prhs[0]);  // the host's own input
    plhs[3] = plhs[1];                // the same array twice
  };
  ArrayPtr input(vkCreateDoubleScalar(7));
  std::vector<ArrayPtr> out = call(4, {input.get()});
  // Each of these outputs comes back as a new array with the same value, so the host never
  // receives an array that something else still owns.
  EXPECT_NE(out[0].get(), persistent);
  EXPECT_EQ(vkGetScalar(out[0].get()), 5.0);
  EXPECT_EQ(vkGetScalar(out[1].get()), 6.0);
  EXPECT_NE(out[2].get(), input.get());
  EXPECT_EQ(vkGetScalar(out[2].get()), 7.0);
  // The repeated output is copied again instead of showing up twice.
  EXPECT_NE(out[3].get(), out[1].get());
  EXPECT_EQ(vkGetScalar(persistent), 5.0);
  vkDestroyArray(persistent);
}

TEST_F(HostZekTest, InputsAreTheHostsAndCannotBeDestroyedOrTaken) {
  g_body = [&](int, vkArray*, int, const vkArray* prhs) {
    // Inside the call, an input can be neither destroyed nor put into a container; both attempts
    // raise inputArray.
    EXPECT_EQ(error_id([&] { vkDestroyArray(const_cast<vkArray>(prhs[0])); }), "Korvane:vk:inputArray");
    vkArray cell = vkCreateCellMatrix(1, 1);
    EXPECT_EQ(error_id([&] { vkSetCell(cell, 0, const_cast<vkArray>(prhs[0])); }), "Korvane:vk:inputArray");
  };
  ArrayPtr input(vkCreateDoubleScalar(1));
  call(0, {input.get()});
  vkDestroyArray(input.release());  // the host's again after the call
  // A null input handle is refused as invalidCall.
  EXPECT_EQ(error_id([&] { call(0, {nullptr}); }), "Korvane:plugin:invalidCall");
  // An absurd output count is refused before room for it is allocated.
  EXPECT_EQ(error_id([&] { call(INT_MAX); }), "Korvane:plugin:invalidCall");
}

// Raises the counter when built and lowers it when destroyed, which shows whether the plug-in's
// stack frames were unwound.
struct Guard {
  explicit Guard(int& n) : n_(n) { ++n_; }
  ~Guard() { --n_; }
  int& n_;
};

TEST_F(HostZekTest, AnErrorUnwindsThroughPluginCodeAndFreesTheCall) {
  int held = 0;
  bool after = false;
  g_body = [&](int, vkArray* plhs, int, const vkArray*) {
    Guard guard(held);
    plhs[0] = vkCreateDoubleScalar(1);
    vkCreateCellMatrix(3, 3);
    // The text is formatted printf-style into e.what(), while the identifier passes through
    // unchanged.
    zekErrMsgIdAndTxt("opc:test:failed", "Failed with %d and %s.", 42, "text");
    after = true;
  };
  try {
    call(1);
    FAIL() << "no error";
  } catch (const HostError& e) {
    EXPECT_EQ(e.identifier(), "opc:test:failed");
    EXPECT_STREQ(e.what(), "Failed with 42 and text.");
  }
  // after stays false, so control left the body at the raise. held being back at 0 shows that
  // Guard's destructor ran during the unwinding.
  EXPECT_FALSE(after);
  EXPECT_EQ(held, 0);
  EXPECT_EQ(kv::host::live_arrays(), start_);  // the output slot's array too
}

TEST_F(HostZekTest, OtherExceptionsBecomeHostErrorsAndMissingOutputsAreRefused) {
  g_body = [](int, vkArray*, int, const vkArray*) { throw std::runtime_error("boom"); };
  // A non-HostError exception, whether a standard exception or an int, surfaces as
  // unhandledException.
  EXPECT_EQ(error_id([&] { call(1); }), "Korvane:plugin:unhandledException");
  g_body = [](int, vkArray*, int, const vkArray*) { throw 7; };
  EXPECT_EQ(error_id([&] { call(1); }), "Korvane:plugin:unhandledException");
  g_body = [](int, vkArray* plhs, int, const vkArray*) { plhs[0] = vkCreateDoubleScalar(1); };
  // Asking for two outputs when only the first is assigned raises outputNotAssigned.
  EXPECT_EQ(error_id([&] { call(2); }), "Korvane:plugin:outputNotAssigned");
  // With no output requested the first slot still carries an answer.
  std::vector<ArrayPtr> out = call(0);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0]);
}

TEST_F(HostZekTest, ExitHookRunsOnceWhenUnloadedAndLockedPluginsStay) {
  g_body = [](int, vkArray*, int, const vkArray*) {
    zekAtExit(count_exit);
    if (!zekIsLocked()) zekLock();
  };
  call(0);
  call(0);  // registering again replaces, it does not add
  EXPECT_TRUE(plugin_->locked());
  // While the plug-in is locked, unloading is refused and the exit hook does not run.
  EXPECT_EQ(error_id([] { kv::host::unload_plugin("zt"); }), "Korvane:plugin:locked");
  EXPECT_EQ(g_exit_runs, 0);

  g_body = [](int, vkArray*, int, const vkArray*) { zekUnlock(); };
  call(0);
  EXPECT_FALSE(plugin_->locked());
  // Once unlocked, the unload runs the hook once, even though the hook was registered by two
  // calls.
  kv::host::unload_plugin("zt");
  EXPECT_EQ(g_exit_runs, 1);
  // The old Plugin object refuses calls after the unload, and a second unload finds no "zt".
  EXPECT_EQ(error_id([&] { call(0); }), "Korvane:plugin:unloaded");
  EXPECT_EQ(error_id([] { kv::host::unload_plugin("zt"); }), "Korvane:plugin:notLoaded");
  plugin_ = kv::host::add_linked_plugin("zt", zt_entry);  // for TearDown
  EXPECT_EQ(g_exit_runs, 1);
}

TEST_F(HostZekTest, ExitHooksRunAtExitEvenWhenLockedAndTheirErrorsWarn) {
  static std::pair<std::string, std::string> warned;
  // The variable is static so that the captureless lambda can write to it; only the latest warning
  // is kept.
  kv::host::set_warning_sink([](const std::string& id, const std::string& msg) { warned = {id, msg}; });
  g_body = [](int, vkArray*, int, const vkArray*) {
    // The unary plus converts the captureless lambda into a plain function pointer for zekAtExit.
    zekAtExit(+[] {
      vkCreateDoubleScalar(1);  // a temporary of the exit routine
      zekErrMsgIdAndTxt("opc:test:exit", "cannot clean up");
    });
    zekLock();
  };
  call(0);
  // Unloading everything removes even the locked plug-in and runs its hook. The hook's error is
  // reported through the warning sink, with its message, instead of being thrown.
  kv::host::unload_all_plugins();
  EXPECT_EQ(warned.first, "Korvane:plugin:exitHookFailed");
  EXPECT_NE(warned.second.find("cannot clean up"), std::string::npos);
  EXPECT_TRUE(kv::host::loaded_plugins().empty());
  // Registered again so that TearDown has a "zt" to unload.
  plugin_ = kv::host::add_linked_plugin("zt", zt_entry);
}

TEST_F(HostZekTest, LocksAndExitHooksNeedARunningCall) {
  // Outside any call there is no current plug-in: zekAtExit returns nonzero and zekLock leaves
  // nothing locked.
  EXPECT_NE(zekAtExit(count_exit), 0);
  zekLock();
  EXPECT_FALSE(zekIsLocked());
  EXPECT_EQ(kv::host::current_plugin(), nullptr);
  g_body = [&](int, vkArray*, int, const vkArray*) {
    EXPECT_EQ(kv::host::current_plugin(), plugin_.get());
    // During the call the plug-in is current, and unloading it is refused as inUse.
    EXPECT_EQ(error_id([] { kv::host::unload_plugin("zt"); }), "Korvane:plugin:inUse");
  };
  call(0);
}

TEST_F(HostZekTest, GetprefGivesTheStoredPreferenceElseTheDefault) {
  // Passes the group name, the preference name and an optional default to getpref through
  // zekCallKorvane. It returns the status together with whether the answer is logical true, and
  // destroys the inputs and the answer.
  auto getpref = [](vkArray def) {
    vkArray in[3] = {vkCreateString("OPC_Internal"), vkCreateString("CheckFoundationFiles"), def};
    vkArray out[1] = {nullptr};
    // When no default is given, the count of 2 leaves it off the argument list.
    int rc = zekCallKorvane(1, out, def ? 3 : 2, in, "getpref");
    for (vkArray a : in) vkDestroyArray(a);
    std::pair<int, bool> r{rc, rc == 0 && vkIsLogicalScalarTrue(out[0])};
    vkDestroyArray(out[0]);
    return r;
  };
  std::pair<int, bool> results[4];
  g_body = [&](int, vkArray*, int, const vkArray*) {
    results[0] = getpref(vkCreateLogicalScalar(true));
    results[1] = getpref(nullptr);
  };
  call(0);
  // With nothing stored, the default is what comes back; with no default either, the call fails.
  EXPECT_EQ(results[0], std::make_pair(0, true));
  EXPECT_NE(results[1].first, 0);  // no preference and no default

  ArrayPtr f(vkCreateLogicalScalar(false));
  // A stored false overrides the default true, and it is returned even when no default is given.
  kv::host::set_preference("OPC_Internal", "CheckFoundationFiles", f.get());
  g_body = [&](int, vkArray*, int, const vkArray*) {
    results[2] = getpref(vkCreateLogicalScalar(true));
    results[3] = getpref(nullptr);
  };
  call(0);
  EXPECT_EQ(results[2], std::make_pair(0, false));
  EXPECT_EQ(results[3], std::make_pair(0, false));
  // An empty preference name removes the whole group, so CheckFoundationFiles is gone afterward.
  EXPECT_TRUE(kv::host::remove_preference("OPC_Internal", ""));
  EXPECT_FALSE(kv::host::get_preference("OPC_Internal", "CheckFoundationFiles"));
}

TEST_F(HostZekTest, CallKorvaneRefusesUnknownFunctionsAndBadInputs) {
  vkArray out[1] = {nullptr};
  vkArray num[2] = {vkCreateDoubleScalar(1), vkCreateDoubleScalar(2)};
  // An unknown function, non-text arguments and a null function name each fail, and out[0] stays
  // null.
  EXPECT_NE(zekCallKorvane(1, out, 0, nullptr, "nosuchfunction"), 0);
  EXPECT_NE(zekCallKorvane(1, out, 2, num, "getpref"), 0);  // names must be text
  EXPECT_NE(zekCallKorvane(1, out, 0, nullptr, nullptr), 0);
  EXPECT_EQ(out[0], nullptr);
  for (vkArray a : num) vkDestroyArray(a);
  // A registered host function can be reached by name through zekCallKorvane; here 4 becomes 8.
  kv::host::register_host_function("twice", [](int, vkArray plhs[], int, vkArray prhs[]) {
    plhs[0] = vkCreateDoubleScalar(2 * vkGetScalar(prhs[0]));
  });
  ArrayPtr x(vkCreateDoubleScalar(4));
  vkArray in[1] = {x.get()};
  EXPECT_EQ(zekCallKorvane(1, out, 1, in, "twice"), 0);
  EXPECT_EQ(vkGetScalar(out[0]), 8.0);
  vkDestroyArray(out[0]);
  // Registering null removes the function, so the same call then fails.
  kv::host::register_host_function("twice", nullptr);
  EXPECT_NE(zekCallKorvane(1, out, 1, in, "twice"), 0);
}

TEST_F(HostZekTest, WarningsAndPrintsGoToTheirSinks) {
  std::vector<std::pair<std::string, std::string>> warnings;
  std::string printed;
  kv::host::set_warning_sink([&](const std::string& id, const std::string& m) { warnings.emplace_back(id, m); });
  kv::host::set_print_sink([&](const std::string& t) { printed += t; });
  g_body = [](int, vkArray*, int, const vkArray*) {
    zekWarnMsgIdAndTxt("opc:conversion:failed", "%d value(s) not converted.", 2);
    // zekPrintf returns the length of the formatted text: "error writing to file\n" is 22
    // characters.
    EXPECT_EQ(zekPrintf("error writing to %s\n", "file"), 22);
  };
  call(0);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].first, "opc:conversion:failed");
  EXPECT_EQ(warnings[0].second, "2 value(s) not converted.");
  // last_warning records the latest warning in addition to the sink.
  EXPECT_EQ(kv::host::last_warning(), warnings[0]);
  EXPECT_EQ(printed, "error writing to file\n");
}

// A user's interrupt request sets the interrupt state and is counted, so a
// host call learns that it came; asking for the state runs the poller first
// (where the Python front end runs Python's signal handlers).
TEST_F(HostZekTest, AnInterruptRequestSetsTheStateAndCountsAndAskingRunsThePoller) {
  // Clears any interrupt left over from earlier tests before counting starts.
  pwInterruptState::SetInterruptPending(false);
  const unsigned before = kv::host::interrupts_noted();
  static std::atomic<int> polled{0};
  polled = 0;
  // The poller notes an interrupt only on its second run. The first query therefore sees no
  // interrupt and the count unchanged, and the second sees both.
  pwInterruptState::SetPoller([] {
    if (++polled == 2) kv::host::note_interrupt();
  });
  EXPECT_FALSE(pwInterruptState::IsInterruptPending());
  EXPECT_EQ(kv::host::interrupts_noted(), before);
  EXPECT_TRUE(pwInterruptState::IsInterruptPending());
  EXPECT_EQ(kv::host::interrupts_noted(), before + 1);
  pwInterruptState::SetPoller(nullptr);
  pwInterruptState::SetInterruptPending(false);
  // With the poller removed, clearing the state holds and polled stays at 2.
  EXPECT_FALSE(pwInterruptState::IsInterruptPending());
  EXPECT_EQ(polled.load(), 2);
}

}  // namespace

namespace {

TEST_F(HostZekTest, AllocationFailureMidCallLeavesNothingBehind) {
  // Fail each allocation of a call in turn: the call raises the host's
  // out-of-memory error and frees whatever it had built.
  g_body = [](int, vkArray* plhs, int, const vkArray*) {
    const char* f[] = {"a"};
    vkArray s = vkCreateStructMatrix(2, 1, 1, f);
    vkSetFieldByNumber(s, 1, 0, vkCreateString("x"));
    void* block = vkCalloc(1, 8);
    vkFree(block);
    plhs[0] = vkDuplicateArray(s);
  };
  for (long n = 0; n < 5; ++n) {  // struct, text, block, copy of the struct and of its text
    // Allocation number n, counted from 0, fails, and -1 turns the failure off. Each n from 0 to 4
    // must raise outOfMemory and free everything built so far, including the output slot.
    kv::host::fail_allocation_after(n);
    EXPECT_EQ(error_id([&] { call(1); }), "Korvane:vk:outOfMemory") << n;
    kv::host::fail_allocation_after(-1);
    EXPECT_EQ(kv::host::live_arrays(), start_);
    EXPECT_EQ(kv::host::live_blocks(), 0u);
  }
  // With five allocations allowed the call succeeds. Together with n = 4 failing, this shows the
  // body makes exactly five allocations.
  kv::host::fail_allocation_after(5);
  EXPECT_EQ(call(1).size(), 1u);
  kv::host::fail_allocation_after(-1);
}

}  // namespace

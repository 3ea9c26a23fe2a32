// The plug-in API around a call: temporaries, outputs, inputs, errors,
// exit hooks, locks, host functions and preferences. Plug-ins here are entry
// points linked into the test and registered with the loader.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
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
extern "C" void zt_entry(int nlhs, vkArray plhs[], int nrhs, const vkArray prhs[]) { g_body(nlhs, plhs, nrhs, prhs); }

std::atomic<int> g_exit_runs{0};
void count_exit() { ++g_exit_runs; }

class HostZekTest : public ::testing::Test {
 protected:
  void SetUp() override {
    start_ = kv::host::live_arrays();
    plugin_ = kv::host::add_linked_plugin("zt", zt_entry);
    g_exit_runs = 0;
  }
  void TearDown() override {
    plugin_->set_locked(false);
    kv::host::unload_plugin("zt");
    plugin_.reset();
    kv::host::clear_preferences();
    kv::host::set_warning_sink(nullptr);
    kv::host::set_print_sink(nullptr);
    EXPECT_EQ(kv::host::live_arrays(), start_);
    EXPECT_EQ(kv::host::live_blocks(), 0u);
  }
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
    zekMakeArrayPersistent(kept);
    char* loose = static_cast<char*>(vkCalloc(4, 1));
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
  EXPECT_NE(out[0].get(), persistent);
  EXPECT_EQ(vkGetScalar(out[0].get()), 5.0);
  EXPECT_EQ(vkGetScalar(out[1].get()), 6.0);
  EXPECT_NE(out[2].get(), input.get());
  EXPECT_EQ(vkGetScalar(out[2].get()), 7.0);
  EXPECT_NE(out[3].get(), out[1].get());
  EXPECT_EQ(vkGetScalar(persistent), 5.0);
  vkDestroyArray(persistent);
}

TEST_F(HostZekTest, InputsAreTheHostsAndCannotBeDestroyedOrTaken) {
  g_body = [&](int, vkArray*, int, const vkArray* prhs) {
    EXPECT_EQ(error_id([&] { vkDestroyArray(const_cast<vkArray>(prhs[0])); }), "Korvane:vk:inputArray");
    vkArray cell = vkCreateCellMatrix(1, 1);
    EXPECT_EQ(error_id([&] { vkSetCell(cell, 0, const_cast<vkArray>(prhs[0])); }), "Korvane:vk:inputArray");
  };
  ArrayPtr input(vkCreateDoubleScalar(1));
  call(0, {input.get()});
  vkDestroyArray(input.release());  // the host's again after the call
  EXPECT_EQ(error_id([&] { call(0, {nullptr}); }), "Korvane:plugin:invalidCall");
  // An absurd output count is refused before room for it is allocated.
  EXPECT_EQ(error_id([&] { call(INT_MAX); }), "Korvane:plugin:invalidCall");
}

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
  EXPECT_FALSE(after);
  EXPECT_EQ(held, 0);
  EXPECT_EQ(kv::host::live_arrays(), start_);  // the output slot's array too
}

TEST_F(HostZekTest, OtherExceptionsBecomeHostErrorsAndMissingOutputsAreRefused) {
  g_body = [](int, vkArray*, int, const vkArray*) { throw std::runtime_error("boom"); };
  EXPECT_EQ(error_id([&] { call(1); }), "Korvane:plugin:unhandledException");
  g_body = [](int, vkArray*, int, const vkArray*) { throw 7; };
  EXPECT_EQ(error_id([&] { call(1); }), "Korvane:plugin:unhandledException");
  g_body = [](int, vkArray* plhs, int, const vkArray*) { plhs[0] = vkCreateDoubleScalar(1); };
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
  EXPECT_EQ(error_id([] { kv::host::unload_plugin("zt"); }), "Korvane:plugin:locked");
  EXPECT_EQ(g_exit_runs, 0);

  g_body = [](int, vkArray*, int, const vkArray*) { zekUnlock(); };
  call(0);
  EXPECT_FALSE(plugin_->locked());
  kv::host::unload_plugin("zt");
  EXPECT_EQ(g_exit_runs, 1);
  EXPECT_EQ(error_id([&] { call(0); }), "Korvane:plugin:unloaded");
  EXPECT_EQ(error_id([] { kv::host::unload_plugin("zt"); }), "Korvane:plugin:notLoaded");
  plugin_ = kv::host::add_linked_plugin("zt", zt_entry);  // for TearDown
  EXPECT_EQ(g_exit_runs, 1);
}

TEST_F(HostZekTest, ExitHooksRunAtExitEvenWhenLockedAndTheirErrorsWarn) {
  static std::pair<std::string, std::string> warned;
  kv::host::set_warning_sink([](const std::string& id, const std::string& msg) { warned = {id, msg}; });
  g_body = [](int, vkArray*, int, const vkArray*) {
    zekAtExit(+[] {
      vkCreateDoubleScalar(1);  // a temporary of the exit routine
      zekErrMsgIdAndTxt("opc:test:exit", "cannot clean up");
    });
    zekLock();
  };
  call(0);
  kv::host::unload_all_plugins();
  EXPECT_EQ(warned.first, "Korvane:plugin:exitHookFailed");
  EXPECT_NE(warned.second.find("cannot clean up"), std::string::npos);
  EXPECT_TRUE(kv::host::loaded_plugins().empty());
  plugin_ = kv::host::add_linked_plugin("zt", zt_entry);
}

TEST_F(HostZekTest, LocksAndExitHooksNeedARunningCall) {
  EXPECT_NE(zekAtExit(count_exit), 0);
  zekLock();
  EXPECT_FALSE(zekIsLocked());
  EXPECT_EQ(kv::host::current_plugin(), nullptr);
  g_body = [&](int, vkArray*, int, const vkArray*) {
    EXPECT_EQ(kv::host::current_plugin(), plugin_.get());
    EXPECT_EQ(error_id([] { kv::host::unload_plugin("zt"); }), "Korvane:plugin:inUse");
  };
  call(0);
}

TEST_F(HostZekTest, GetprefGivesTheStoredPreferenceElseTheDefault) {
  auto getpref = [](vkArray def) {
    vkArray in[3] = {vkCreateString("OPC_Internal"), vkCreateString("CheckFoundationFiles"), def};
    vkArray out[1] = {nullptr};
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
  EXPECT_EQ(results[0], std::make_pair(0, true));
  EXPECT_NE(results[1].first, 0);  // no preference and no default

  ArrayPtr f(vkCreateLogicalScalar(false));
  kv::host::set_preference("OPC_Internal", "CheckFoundationFiles", f.get());
  g_body = [&](int, vkArray*, int, const vkArray*) {
    results[2] = getpref(vkCreateLogicalScalar(true));
    results[3] = getpref(nullptr);
  };
  call(0);
  EXPECT_EQ(results[2], std::make_pair(0, false));
  EXPECT_EQ(results[3], std::make_pair(0, false));
  EXPECT_TRUE(kv::host::remove_preference("OPC_Internal", ""));
  EXPECT_FALSE(kv::host::get_preference("OPC_Internal", "CheckFoundationFiles"));
}

TEST_F(HostZekTest, CallKorvaneRefusesUnknownFunctionsAndBadInputs) {
  vkArray out[1] = {nullptr};
  vkArray num[2] = {vkCreateDoubleScalar(1), vkCreateDoubleScalar(2)};
  EXPECT_NE(zekCallKorvane(1, out, 0, nullptr, "nosuchfunction"), 0);
  EXPECT_NE(zekCallKorvane(1, out, 2, num, "getpref"), 0);  // names must be text
  EXPECT_NE(zekCallKorvane(1, out, 0, nullptr, nullptr), 0);
  EXPECT_EQ(out[0], nullptr);
  for (vkArray a : num) vkDestroyArray(a);
  kv::host::register_host_function("twice", [](int, vkArray plhs[], int, vkArray prhs[]) {
    plhs[0] = vkCreateDoubleScalar(2 * vkGetScalar(prhs[0]));
  });
  ArrayPtr x(vkCreateDoubleScalar(4));
  vkArray in[1] = {x.get()};
  EXPECT_EQ(zekCallKorvane(1, out, 1, in, "twice"), 0);
  EXPECT_EQ(vkGetScalar(out[0]), 8.0);
  vkDestroyArray(out[0]);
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
    EXPECT_EQ(zekPrintf("error writing to %s\n", "file"), 22);
  };
  call(0);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].first, "opc:conversion:failed");
  EXPECT_EQ(warnings[0].second, "2 value(s) not converted.");
  EXPECT_EQ(kv::host::last_warning(), warnings[0]);
  EXPECT_EQ(printed, "error writing to file\n");
}

TEST_F(HostZekTest, InterruptStateIsSetBySigintDuringAGuard) {
  pwInterruptState::SetInterruptPending(false);
  {
    kv::host::SigintGuard guard;
    std::raise(SIGINT);
    EXPECT_TRUE(pwInterruptState::IsInterruptPending());
  }
  pwInterruptState::SetInterruptPending(false);
  EXPECT_FALSE(pwInterruptState::IsInterruptPending());

  // Overlapping guards that end out of order (two threads calling into the
  // host) still give the signal back to the action from before the first.
  static std::atomic<int> before_took{0};
  before_took = 0;
  struct sigaction counting = {}, before = {};
  counting.sa_handler = [](int) { ++before_took; };
  sigemptyset(&counting.sa_mask);
  ::sigaction(SIGINT, &counting, &before);
  auto* first = new kv::host::SigintGuard;
  auto* second = new kv::host::SigintGuard;
  delete first;
  std::raise(SIGINT);  // still guarded
  EXPECT_TRUE(pwInterruptState::IsInterruptPending());
  EXPECT_TRUE(second->interrupted());
  EXPECT_EQ(before_took.load(), 0);
  delete second;
  pwInterruptState::SetInterruptPending(false);
  std::raise(SIGINT);
  EXPECT_EQ(before_took.load(), 1);
  EXPECT_FALSE(pwInterruptState::IsInterruptPending());
  ::sigaction(SIGINT, &before, nullptr);
}

// SIGINT's action as the system has it now: its handler.
std::uintptr_t sigint_handler_now() {
  struct sigaction now = {};
  ::sigaction(SIGINT, nullptr, &now);
  return (now.sa_flags & SA_SIGINFO) != 0 ? reinterpret_cast<std::uintptr_t>(now.sa_sigaction)
                                          : reinterpret_cast<std::uintptr_t>(now.sa_handler);
}

struct sigaction plain_action(void (*handler)(int), int flags = 0) {
  struct sigaction a = {};
  a.sa_handler = handler;
  a.sa_flags = flags;
  sigemptyset(&a.sa_mask);
  return a;
}

// A C-level handler that chains to the action it found when it was set, as
// faulthandler.register(chain=True) does.
std::atomic<int> g_chained{0};
struct sigaction g_chain_to;
void chaining_handler(int sig, siginfo_t* info, void* context) {
  ++g_chained;
  if ((g_chain_to.sa_flags & SA_SIGINFO) != 0) {
    g_chain_to.sa_sigaction(sig, info, context);
  } else if (g_chain_to.sa_handler != SIG_DFL && g_chain_to.sa_handler != SIG_IGN) {
    g_chain_to.sa_handler(sig);
  }
}
void set_chaining_handler() {
  struct sigaction a = {};
  a.sa_sigaction = chaining_handler;
  a.sa_flags = SA_SIGINFO;
  sigemptyset(&a.sa_mask);
  ::sigaction(SIGINT, &a, &g_chain_to);
}

// Between guards SIGINT's action is the process's own: the last guard gives
// back the action it found, or keeps one set meanwhile; a SIGINT that still
// reaches the guards' handler then (a handler set during a guard chains to
// it) is passed on once, never in a loop.
TEST_F(HostZekTest, TheLastGuardGivesTheActionBackAndAStaleHandlerNeverLoops) {
  static std::atomic<int> other_took{0};
  other_took = 0;
  struct sigaction before = {}, other = plain_action([](int) { ++other_took; });
  ::sigaction(SIGINT, &other, &before);
  pwInterruptState::SetInterruptPending(false);
  const std::uintptr_t others = reinterpret_cast<std::uintptr_t>(other.sa_handler);
  {
    kv::host::SigintGuard guard;
    EXPECT_NE(sigint_handler_now(), others);
    std::raise(SIGINT);
    EXPECT_TRUE(guard.interrupted());
  }
  pwInterruptState::SetInterruptPending(false);
  EXPECT_EQ(sigint_handler_now(), others);
  std::raise(SIGINT);
  EXPECT_EQ(other_took.load(), 1);

  // A chaining handler set during a guard stays after it and chains to the
  // guards' handler, which passes the signal on to the action it replaced.
  g_chained = 0;
  {
    kv::host::SigintGuard guard;
    set_chaining_handler();
    EXPECT_FALSE(kv::host::sigint_action_intact());
  }
  std::raise(SIGINT);
  EXPECT_EQ(g_chained.load(), 1);
  EXPECT_EQ(other_took.load(), 2);
  // The next guard finds the chaining handler and gives it back: the guards'
  // handler, its previous, would pass the signal on to it again; it drops
  // the signal instead.
  { kv::host::SigintGuard guard; }
  g_chained = 0;
  std::raise(SIGINT);
  EXPECT_EQ(g_chained.load(), 2);
  EXPECT_EQ(other_took.load(), 2);
  EXPECT_FALSE(pwInterruptState::IsInterruptPending());

  // With a pass-on function the stale handler calls it and nothing else.
  static std::atomic<int> passed{0};
  passed = 0;
  kv::host::set_sigint_pass_on([] { ++passed; }, nullptr);
  g_chained = 0;
  std::raise(SIGINT);
  EXPECT_EQ(g_chained.load(), 1);
  EXPECT_EQ(passed.load(), 1);
  kv::host::set_sigint_pass_on(nullptr, nullptr);
  ::sigaction(SIGINT, &before, nullptr);
}

// Where the guards' handler replaced the handler it stands in for, it stays
// installed between guards (no system call at either end of a guard that
// does not look) and hands SIGINT to the pass-on function; an action set
// over it is found when a guard asks, and is the one given back.
TEST_F(HostZekTest, AGuardThatStandsInStaysInstalledAndFindsAReplacedActionWhenItLooks) {
  static std::atomic<int> passed{0}, own_took{0}, other_took{0};
  passed = own_took = other_took = 0;
  struct sigaction before = {}, own = plain_action([](int) { ++own_took; });
  struct sigaction other = plain_action([](int) { ++other_took; });
  ::sigaction(SIGINT, &own, &before);
  kv::host::set_sigint_pass_on([] { ++passed; }, own.sa_handler);
  pwInterruptState::SetInterruptPending(false);
  { kv::host::SigintGuard guard; }
  const std::uintptr_t guards = sigint_handler_now();
  EXPECT_NE(guards, reinterpret_cast<std::uintptr_t>(own.sa_handler));
  std::raise(SIGINT);
  EXPECT_EQ(passed.load(), 1);
  EXPECT_EQ(own_took.load(), 0);
  {
    kv::host::SigintGuard guard(kv::host::SigintMode::kInterrupt, false);
    EXPECT_TRUE(kv::host::sigint_action_intact());
    std::raise(SIGINT);
    EXPECT_TRUE(guard.interrupted());
  }
  pwInterruptState::SetInterruptPending(false);
  // Someone sets an action of their own over it: a guard that trusts what
  // it saw does not see it until it looks, and gives it back.
  ::sigaction(SIGINT, &other, nullptr);
  {
    kv::host::SigintGuard guard(kv::host::SigintMode::kInterrupt, false);
    EXPECT_FALSE(kv::host::sigint_action_intact());
    std::raise(SIGINT);
    EXPECT_EQ(other_took.load(), 1);
    EXPECT_FALSE(guard.interrupted());
    kv::host::retake_sigint(kv::host::SigintMode::kInterrupt);
    EXPECT_TRUE(kv::host::sigint_action_intact());
    std::raise(SIGINT);
    EXPECT_TRUE(guard.interrupted());
    EXPECT_EQ(other_took.load(), 1);
  }
  pwInterruptState::SetInterruptPending(false);
  EXPECT_EQ(sigint_handler_now(), reinterpret_cast<std::uintptr_t>(other.sa_handler));
  std::raise(SIGINT);
  EXPECT_EQ(other_took.load(), 2);
  EXPECT_EQ(passed.load(), 1);
  EXPECT_FALSE(pwInterruptState::IsInterruptPending());
  kv::host::set_sigint_pass_on(nullptr, nullptr);
  ::sigaction(SIGINT, &before, nullptr);
}

// The guards' handler, SIGINT's action after a guard that found an action
// of that kind, passes the signal on to a SIG_IGN or SIG_DFL with
// SA_SIGINFO among its flags (which the system disregards for them) as the
// action would take it itself: dropped, or the process ends by the signal.
// A chaining handler set during the guard leads to it.
TEST_F(HostZekTest, ASigintPassedOnToIgnoreOrDefaultFlaggedSigInfoIsDroppedOrEndsTheProcess) {
  struct sigaction before = {};
  ::sigaction(SIGINT, nullptr, &before);
  const auto pass_on_to = [](void (*handler)(int)) {
    struct sigaction flagged = plain_action(handler, SA_SIGINFO);
    ::sigaction(SIGINT, &flagged, nullptr);
    {
      kv::host::SigintGuard guard;
      set_chaining_handler();
    }
    std::raise(SIGINT);
  };
  pwInterruptState::SetInterruptPending(false);
  g_chained = 0;
  pass_on_to(SIG_IGN);
  EXPECT_EQ(g_chained.load(), 1);
  EXPECT_FALSE(pwInterruptState::IsInterruptPending());
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(pass_on_to(SIG_DFL), testing::KilledBySignal(SIGINT), "");
  ::sigaction(SIGINT, &before, nullptr);
}

// In the mode kLeave no guard touches SIGINT's action: an ignored SIGINT
// stays ignored at the system level (child processes inherit it so); a hold
// leaves it ignored too.
TEST_F(HostZekTest, AnIgnoredSigintStaysIgnoredThroughGuardsAndHolds) {
  struct sigaction before = {}, ignore = plain_action(SIG_IGN);
  ::sigaction(SIGINT, &ignore, &before);
  {
    kv::host::SigintGuard guard(kv::host::SigintMode::kLeave);
    EXPECT_EQ(sigint_handler_now(), reinterpret_cast<std::uintptr_t>(SIG_IGN));
    kv::host::SigintHold hold;
    EXPECT_EQ(sigint_handler_now(), reinterpret_cast<std::uintptr_t>(SIG_IGN));
    std::raise(SIGINT);
  }
  EXPECT_EQ(sigint_handler_now(), reinterpret_cast<std::uintptr_t>(SIG_IGN));
  EXPECT_FALSE(pwInterruptState::IsInterruptPending());
  ::sigaction(SIGINT, &before, nullptr);
}

TEST_F(HostZekTest, TheSigintListenerRunsInTheHandlerWhichKeepsErrno) {
  // The listener may call what sets errno (a write to a wake-up pipe); the
  // code the signal interrupted may be about to read its own.
  static std::atomic<int> heard{0};
  heard = 0;
  kv::host::set_sigint_listener([](kv::host::SigintMode) {
    ++heard;
    errno = EAGAIN;
  });
  {
    kv::host::SigintGuard guard;
    errno = 0;
    std::raise(SIGINT);
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(heard.load(), 1);
    EXPECT_TRUE(guard.interrupted());
  }
  kv::host::set_sigint_listener(nullptr);
  pwInterruptState::SetInterruptPending(false);
}

TEST_F(HostZekTest, AGuardTakesSigintInItsModeAndKeepsAnActionSetMeanwhile) {
  static std::atomic<int> heard{0};
  static std::atomic<kv::host::SigintMode> mode{kv::host::SigintMode::kInterrupt};
  kv::host::set_sigint_listener([](kv::host::SigintMode m) {
    mode = m;
    ++heard;
  });
  pwInterruptState::SetInterruptPending(false);
  struct sigaction ignore = {}, before = {}, after = {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGINT, &ignore, &before);

  // Notified: the listener hears it, the interrupt state stays clear.
  heard = 0;
  {
    kv::host::SigintGuard guard(kv::host::SigintMode::kNotify);
    kv::host::SigintGuard nested;  // takes the first guard's mode
    std::raise(SIGINT);
    EXPECT_EQ(heard.load(), 1);
    EXPECT_EQ(mode.load(), kv::host::SigintMode::kNotify);
    EXPECT_FALSE(pwInterruptState::IsInterruptPending());
    EXPECT_FALSE(guard.interrupted());
  }
  // Left alone: the ignored signal stays ignored.
  heard = 0;
  {
    kv::host::SigintGuard guard(kv::host::SigintMode::kLeave);
    std::raise(SIGINT);
    EXPECT_EQ(heard.load(), 0);
    EXPECT_FALSE(pwInterruptState::IsInterruptPending());
  }
  // An action set while a guard lives is the one that stays after it.
  ::sigaction(SIGINT, &before, nullptr);
  {
    kv::host::SigintGuard guard;
    ::sigaction(SIGINT, &ignore, nullptr);
  }
  ::sigaction(SIGINT, &before, &after);
  EXPECT_EQ(after.sa_handler, SIG_IGN);
  kv::host::set_sigint_listener(nullptr);
}

TEST_F(HostZekTest, AnEndedGuardCountsTheSigintsUpToItsEndAndThenPassesSigintOn) {
  static std::atomic<int> taken{0};
  pwInterruptState::SetInterruptPending(false);
  struct sigaction counting = {}, before = {};
  counting.sa_handler = [](int) { ++taken; };
  sigemptyset(&counting.sa_mask);
  ::sigaction(SIGINT, &counting, &before);
  taken = 0;
  {
    kv::host::SigintGuard outer;
    kv::host::SigintGuard inner;
    EXPECT_FALSE(inner.end());
    std::raise(SIGINT);  // the outer guard's, after the inner one ended
    EXPECT_FALSE(inner.interrupted());
    EXPECT_FALSE(inner.end());
    EXPECT_TRUE(outer.interrupted());
    EXPECT_TRUE(outer.end());
    pwInterruptState::SetInterruptPending(false);
    // Both ended: the signal goes to the process's own action.
    std::raise(SIGINT);
    EXPECT_EQ(taken.load(), 1);
    EXPECT_FALSE(pwInterruptState::IsInterruptPending());
  }  // ended guards do nothing more at their end
  std::raise(SIGINT);
  EXPECT_EQ(taken.load(), 2);
  {
    kv::host::SigintGuard other;  // guards after them take SIGINT as usual
    std::raise(SIGINT);
    EXPECT_TRUE(other.interrupted());
  }
  EXPECT_EQ(taken.load(), 2);
  pwInterruptState::SetInterruptPending(false);
  ::sigaction(SIGINT, &before, nullptr);
}

TEST_F(HostZekTest, AHoldKeepsSigintBackAndRaisesItOnceWhenTheLastHoldEnds) {
  static std::atomic<int> heard{0}, taken{0};
  kv::host::set_sigint_listener([](kv::host::SigintMode) { ++heard; });
  pwInterruptState::SetInterruptPending(false);
  struct sigaction counting = {}, before = {};
  counting.sa_handler = [](int) { ++taken; };
  sigemptyset(&counting.sa_mask);
  ::sigaction(SIGINT, &counting, &before);

  // Outside every guard: the process's own action gets one SIGINT, once the
  // outer hold ended, however many came meanwhile.
  heard = taken = 0;
  {
    kv::host::SigintHold hold;
    std::raise(SIGINT);
    {
      kv::host::SigintHold nested;
      kv::host::SigintGuard call;  // a host call made while held
      std::raise(SIGINT);
      EXPECT_FALSE(call.interrupted());
    }
    EXPECT_EQ(taken.load(), 0);
  }
  EXPECT_EQ(taken.load(), 1);
  EXPECT_EQ(heard.load(), 0);
  EXPECT_FALSE(pwInterruptState::IsInterruptPending());
  // With no guard or hold alive a SIGINT reaches the process's own action,
  // whether or not the guards' handler is still installed.
  std::raise(SIGINT);
  EXPECT_EQ(taken.load(), 2);
  EXPECT_EQ(heard.load(), 0);

  // Inside a guard: the guard takes it when the hold ends, as its own.
  taken = 0;
  {
    kv::host::SigintGuard guard;
    {
      kv::host::SigintHold hold;
      std::raise(SIGINT);
      EXPECT_FALSE(pwInterruptState::IsInterruptPending());
      EXPECT_EQ(heard.load(), 0);
    }
    EXPECT_TRUE(guard.interrupted());
    EXPECT_TRUE(pwInterruptState::IsInterruptPending());
    EXPECT_EQ(heard.load(), 1);
  }
  EXPECT_EQ(taken.load(), 0);
  pwInterruptState::SetInterruptPending(false);

  // A hold with no SIGINT raises none.
  { kv::host::SigintHold hold; }
  EXPECT_EQ(taken.load(), 0);

  // Inside a guard whose handler someone replaced (a callback set its own
  // handler and set the old one back): the hold takes SIGINT all the same.
  // The guards take it from then on, the held one too; the action set during
  // the guard is the one given back after it.
  {
    kv::host::SigintGuard guard;
    ::sigaction(SIGINT, &counting, nullptr);
    {
      kv::host::SigintHold hold;
      std::raise(SIGINT);
      EXPECT_FALSE(guard.interrupted());
    }
    EXPECT_TRUE(guard.interrupted());
  }
  EXPECT_EQ(taken.load(), 0);
  EXPECT_EQ(sigint_handler_now(), reinterpret_cast<std::uintptr_t>(counting.sa_handler));
  pwInterruptState::SetInterruptPending(false);
  ::sigaction(SIGINT, &before, nullptr);
  kv::host::set_sigint_listener(nullptr);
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
    kv::host::fail_allocation_after(n);
    EXPECT_EQ(error_id([&] { call(1); }), "Korvane:vk:outOfMemory") << n;
    kv::host::fail_allocation_after(-1);
    EXPECT_EQ(kv::host::live_arrays(), start_);
    EXPECT_EQ(kv::host::live_blocks(), 0u);
  }
  kv::host::fail_allocation_after(5);
  EXPECT_EQ(call(1).size(), 1u);
  kv::host::fail_allocation_after(-1);
}

}  // namespace

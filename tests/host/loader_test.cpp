// The loader with a real plug-in (kvtest, loaded with dlopen from the
// plug-in folder): finding, calling, errors, exit routine, locks, leaks.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <string>

#include "kv_host.h"
#include "libvk.h"
#include "plugin.h"

// Counts the loader's dlclose calls: this definition takes precedence over
// the C library's for the host library too, and forwards to it.
static std::atomic<int> g_dlcloses{0};
// The pointer to the next definition is looked up once, on the first call, through a
// function-local static, and every call is counted before it forwards.
extern "C" int dlclose(void* handle) {
  using Close = int (*)(void*);
  static Close next = reinterpret_cast<Close>(::dlsym(RTLD_NEXT, "dlclose"));
  g_dlcloses.fetch_add(1);
  return next(handle);
}

using kv::host::ArrayPtr;
using kv::host::HostError;

namespace {

// Returns the identifier of the HostError that fn throws, or "(no error)" if fn returns;
// exceptions of any other type pass through.
std::string error_id(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const HostError& e) {
    return e.identifier();
  }
  return "(no error)";
}

class HostLoaderTest : public ::testing::Test {
 protected:
  // Host output is collected in printed_ for comparison, and the live array count at this point is
  // the baseline that TearDown checks.
  void SetUp() override {
    kv::host::set_print_sink([this](const std::string& t) { printed_ += t; });
    start_ = kv::host::live_arrays();
  }
  void TearDown() override {
    // Unlocks kvtest if it is loaded, so that unloading everything really closes it; a locked
    // plug-in stays mapped.
    if (auto p = kv::host::find_plugin("kvtest")) p->set_locked(false);
    kv::host::unload_all_plugins();
    kv::host::clear_preferences();
    kv::host::set_print_sink(nullptr);
    // Every test must leave the live array count as it found it and no blocks alive.
    EXPECT_EQ(kv::host::live_arrays(), start_);
    EXPECT_EQ(kv::host::live_blocks(), 0u);
  }
  // Calls kvtest with a command and further inputs (taken over).
  std::vector<ArrayPtr> run(const char* cmd, std::vector<vkArray> more = {}, int nlhs = 1) {
    // The command and the extra inputs are owned here, so they are freed after the call even when
    // it throws; in holds only borrowed pointers.
    std::vector<ArrayPtr> owned;
    owned.emplace_back(vkCreateString(cmd));
    for (vkArray a : more) owned.emplace_back(a);
    std::vector<vkArray> in;
    for (auto& a : owned) in.push_back(a.get());
    return kv::host::load_plugin("kvtest")->call(nlhs, static_cast<int>(in.size()), in.data());
  }
  std::string printed_;
  std::size_t start_ = 0;
};

TEST_F(HostLoaderTest, FindsPluginsAlongThePathAndRefusesBadOnes) {
  // getenv may return null, so it is checked before the result is copied into a std::string.
  std::string saved = std::getenv("KORVANE_PLUGIN_PATH") ? std::getenv("KORVANE_PLUGIN_PATH") : "";
  ASSERT_FALSE(saved.empty()) << "the test runs with KORVANE_PLUGIN_PATH set";
  // An empty entry and a missing folder are put first, and the loader must skip both and find the
  // plug-in in the saved folder.
  setenv("KORVANE_PLUGIN_PATH", ("/nonexistent::" + saved).c_str(), 1);
  auto p = kv::host::load_plugin("kvtest");
  EXPECT_EQ(p->path(), saved + "/libkvtest.so");
  EXPECT_EQ(kv::host::load_plugin("kvtest"), p);  // loaded once
  EXPECT_EQ(kv::host::loaded_plugins(), std::vector<std::string>{"kvtest"});
  setenv("KORVANE_PLUGIN_PATH", saved.c_str(), 1);

  // A name with a path part and an empty name are refused before any search; a library without an
  // entry point gives noEntry.
  EXPECT_EQ(error_id([] { kv::host::load_plugin("../kvtest"); }), "Korvane:plugin:invalidName");
  EXPECT_EQ(error_id([] { kv::host::load_plugin(""); }), "Korvane:plugin:invalidName");
  EXPECT_EQ(error_id([] { kv::host::load_plugin("nosuchplugin"); }), "Korvane:plugin:notFound");
  EXPECT_EQ(error_id([] { kv::host::load_plugin("kvnoentry"); }), "Korvane:plugin:noEntry");
}

TEST_F(HostLoaderTest, BuildsAndReturnsArraysWithoutLeaking) {
  // For 3 servers, element 2 is named "Server é2" and its certificate holds bytes A0 A1, so index
  // 1 is 0xA1; element 0 has a 1-by-0 certificate.
  std::vector<ArrayPtr> out = run("servers", {vkCreateDoubleScalar(3)});
  const vkArray_tag* s = out[0].get();
  ASSERT_TRUE(vkIsStruct(s));
  EXPECT_EQ(vkGetM(s), 3u);
  EXPECT_EQ(vkGetN(s), 1u);
  char name[32];
  ASSERT_EQ(vkGetString(vkGetField(s, 2, "ApplicationName"), name, sizeof name), 0);
  EXPECT_STREQ(name, "Server \xC3\xA9" "2");
  const vkArray_tag* cert = s->get_struct_field_by_number(2, 2);
  EXPECT_EQ(vkGetN(cert), 2u);
  EXPECT_EQ(static_cast<const uint8_t*>(vkGetData(cert))[1], 0xA1);
  EXPECT_EQ(vkGetN(s->get_struct_field_by_number(0, 2)), 0u);  // 1-by-0 bytes
  out.clear();

  // With 0 servers, the result is 0-by-0 but still carries its 3 fields.
  std::vector<ArrayPtr> none = run("servers", {vkCreateDoubleScalar(0)});
  EXPECT_EQ(vkGetM(none[0].get()), 0u);
  EXPECT_EQ(vkGetNumberOfFields(none[0].get()), 3);
  none.clear();

  EXPECT_EQ(kv::host::live_arrays(), start_);
  // litter leaves temporaries it never returns, and the count shows that the host frees them after
  // the call.
  run("litter", {}, 0);
  EXPECT_EQ(kv::host::live_arrays(), start_);
}

TEST_F(HostLoaderTest, ErrorsUnwindThePluginAndReachTheHost) {
  // The plug-in's identifier and message reach the host unchanged as a HostError.
  try {
    run("error", {vkCreateString("opc:ua:Zek:ArgumentInvalid"), vkCreateString("Unknown function call: x.")});
    FAIL();
  } catch (const HostError& e) {
    EXPECT_EQ(e.identifier(), "opc:ua:Zek:ArgumentInvalid");
    EXPECT_STREQ(e.what(), "Unknown function call: x.");
  }
  // A count of 0 shows that the error ran the plug-in's Guard destructor while unwinding.
  EXPECT_EQ(vkGetScalar(run("guards")[0].get()), 0.0);
  // A C++ exception escaping the plug-in becomes unhandledException, and an unknown command gives
  // the plug-in's own identifier.
  EXPECT_EQ(error_id([&] { run("throw"); }), "Korvane:plugin:unhandledException");
  EXPECT_EQ(error_id([&] { run("nosuch"); }), "kvtest:command:unknown");
  EXPECT_EQ(kv::host::live_arrays(), start_);
}

TEST_F(HostLoaderTest, ExitRoutineRunsOnceAndLockedPluginsStayLoaded) {
  // While kvtest is locked, unloading it is refused, and the persistent array survives from one
  // call to the next.
  run("lock", {}, 0);
  EXPECT_TRUE(vkIsLogicalScalarTrue(run("islocked")[0].get()));
  EXPECT_EQ(error_id([] { kv::host::unload_plugin("kvtest"); }), "Korvane:plugin:locked");
  run("keep", {vkCreateString("kept across calls")}, 0);
  char buf[32];
  ASSERT_EQ(vkGetString(run("kept")[0].get(), buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "kept across calls");
  run("unlock", {}, 0);
  // The exit routine has not run while the plug-in is still loaded.
  EXPECT_EQ(printed_, "");
  kv::host::unload_plugin("kvtest");  // the exit routine frees the kept array
  EXPECT_EQ(printed_, "kvtest: exit routine ran\n");
  EXPECT_TRUE(kv::host::loaded_plugins().empty());
  kv::host::unload_all_plugins();
  // The text is unchanged, so the second unload of everything did not run the exit routine again.
  EXPECT_EQ(printed_, "kvtest: exit routine ran\n");
  EXPECT_EQ(kv::host::live_arrays(), start_);
}

TEST_F(HostLoaderTest, ProcessExitRunsTheExitRoutineOfLockedPlugins) {
  // EXPECT_EXIT runs the block in a child process; the pattern requires stderr to be exactly one
  // line, so the locked plug-in's exit routine runs at process exit exactly once.
  EXPECT_EXIT(
      {
        kv::host::set_print_sink([](const std::string& t) { fputs(t.c_str(), stderr); });
        run("lock", {}, 0);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "^kvtest: exit routine ran\n$");
}

// A plug-in still locked after its exit routine may have threads running
// its code (workers it abandoned): unloading everything at exit keeps it
// mapped, and closes one that is unlocked.
TEST_F(HostLoaderTest, UnloadingEverythingKeepsTheCodeOfALockedPluginMapped) {
  kv::host::load_plugin("kvtest");
  const int before = g_dlcloses.load();
  kv::host::unload_all_plugins();
  // The unlocked plug-in is closed once; after it is loaded again and locked, unloading drops it
  // from the list without another dlclose.
  EXPECT_EQ(g_dlcloses.load(), before + 1);

  run("lock", {}, 0);
  kv::host::unload_all_plugins();
  EXPECT_TRUE(kv::host::loaded_plugins().empty());
  EXPECT_EQ(g_dlcloses.load(), before + 1);
}

TEST_F(HostLoaderTest, GetprefThroughThePlugin) {
  // With no stored preference, the default 4 is returned; without a default the call fails; once
  // set, the stored 9 wins over the default.
  EXPECT_EQ(vkGetScalar(run("getpref", {vkCreateString("G"), vkCreateString("N"), vkCreateDoubleScalar(4)})[0].get()),
            4.0);
  EXPECT_EQ(error_id([&] { run("getpref", {vkCreateString("G"), vkCreateString("N")}); }), "kvtest:getpref:failed");
  ArrayPtr v(vkCreateDoubleScalar(9));
  kv::host::set_preference("G", "N", v.get());
  EXPECT_EQ(vkGetScalar(run("getpref", {vkCreateString("G"), vkCreateString("N"), vkCreateDoubleScalar(4)})[0].get()),
            9.0);
}

}  // namespace

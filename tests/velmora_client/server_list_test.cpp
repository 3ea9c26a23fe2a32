// Listing a host's OPC DA servers through its enumerator (the
// "opcserverinfo" command's engine part), including enumerators that
// misbehave, and the client's event-log bound.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "kv_host.h"
#include "kvsim/da_sim.h"
#include "opc_exception.h"
#include "opc_server.h"
#include "opcda_client.h"

namespace {

// An enumerator whose classes and answers a test chooses.
class FakeEnum final : public kvwin::SingleInterface<FakeEnum, IEnumGUID, IID_IEnumGUID> {
 public:
  // Holds the classes it hands out in order; with emptyOk set it ignores them and plays a broken
  // enumerator instead, so one fake covers both the normal and the misbehaving case.
  explicit FakeEnum(std::vector<GUID> items, bool emptyOk) : items_(std::move(items)), emptyOk_(emptyOk) {}
  // Copies up to celt classes from pos_ onward and answers S_OK only when the whole batch was
  // filled, S_FALSE on a short one; with 40 classes and celt 16 the calls give 16, 16 and 8
  // classes with S_OK, S_OK, S_FALSE, then 0 with S_FALSE. calls counts every call in both modes.
  HRESULT STDMETHODCALLTYPE Next(ULONG celt, GUID* out, ULONG* fetched) override {
    ++calls;
    if (emptyOk_) {  // S_OK with nothing: a broken enumerator
      *fetched = 0;
      // Calls 1 to 1000 answer S_OK with nothing fetched and call 1001 onward answers E_FAIL, so a
      // caller that loops on S_OK still ends instead of hanging the test.
      return calls > 1000 ? E_FAIL : S_OK;
    }
    ULONG n = 0;
    while (n < celt && pos_ < items_.size()) out[n++] = items_[pos_++];
    *fetched = n;
    return n == celt ? S_OK : S_FALSE;
  }
  // Skip, Reset and Clone are not implemented; only Next is used by the listing.
  HRESULT STDMETHODCALLTYPE Skip(ULONG) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Reset() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Clone(IEnumGUID**) override { return E_NOTIMPL; }
  int calls = 0;

 private:
  std::vector<GUID> items_;
  std::size_t pos_ = 0;
  bool emptyOk_;
};

// Stands in for the server-list object on the fake host; each enumeration builds a fresh FakeEnum
// over the same classes, so every listing starts again from the first class.
class FakeList final : public kvwin::SingleInterface<FakeList, IOPCServerList, IID_IOPCServerList> {
 public:
  // The category arguments are ignored, and the new enumerator's reference is handed straight to
  // the caller through out.
  HRESULT STDMETHODCALLTYPE EnumClassesOfCategories(ULONG, CATID*, ULONG, CATID*, IEnumGUID** out) override {
    *out = new FakeEnum(classes, emptyOk);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetClassDetails(REFCLSID clsid, LPOLESTR* progId, LPOLESTR* userType) override {
    // The class index is the Data1 that install puts into each CLSID, counting 0 up to the class
    // count minus one.
    const int index = static_cast<int>(clsid.Data1);
    // Odd classes fail, handing back a half-filled answer the caller frees.
    if (index % 2 == 1) {
      *progId = static_cast<LPOLESTR>(CoTaskMemAlloc(4 * sizeof(OLECHAR)));
      (*progId)[0] = u'x';
      (*progId)[1] = 0;
      *userType = nullptr;
      return E_FAIL;
    }
    // Even indexes get a ProgID ending in a letter picked by index mod 26: index 0 gives
    // "Fake.Server.A", index 2 gives "Fake.Server.C", and the user type is an empty string.
    std::u16string p = u"Fake.Server." + std::u16string(1, static_cast<char16_t>(u'A' + index % 26));
    *progId = static_cast<LPOLESTR>(CoTaskMemAlloc((p.size() + 1) * sizeof(OLECHAR)));
    // Copies size()+1 characters so the terminating zero lands in the buffer too.
    std::copy(p.c_str(), p.c_str() + p.size() + 1, *progId);
    *userType = static_cast<LPOLESTR>(CoTaskMemAlloc(sizeof(OLECHAR)));
    (*userType)[0] = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE CLSIDFromProgID(LPCOLESTR, LPCLSID) override { return E_NOTIMPL; }
  // Both fields are set by the factory in install before the object is handed out, so each
  // enumeration sees them.
  std::vector<GUID> classes;
  bool emptyOk = false;
};

class ServerListTest : public ::testing::Test {
 protected:
  // ASSERT_GE against 0 accepts both S_OK and S_FALSE, the success codes for a new or an already
  // initialised apartment.
  void SetUp() override { ASSERT_GE(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), 0); }
  // Unregistering the fake host first lets the next test register its own factory, then
  // CoUninitialize balances SetUp.
  void TearDown() override {
    kvwin::UnregisterHost(u"fakehost");
    CoUninitialize();
  }
  // Registers a factory for CLSID_OpcServerList on "fakehost"; every activation builds a new
  // FakeList with the given number of classes and mode.
  void install(int classes, bool emptyOk) {
    kvwin::ClassRegistration reg;
    reg.clsid = CLSID_OpcServerList;
    reg.factory = [classes, emptyOk](REFIID riid, void** out) {
      auto* list = new FakeList;
      for (int i = 0; i < classes; ++i) list->classes.push_back(GUID{static_cast<DWORD>(i), 0, 0, {}});
      list->emptyOk = emptyOk;
      // QueryInterface adds the caller's reference and Release drops the construction one, so the
      // object is freed if the interface is refused and otherwise the caller holds the only
      // reference.
      HRESULT hr = list->QueryInterface(riid, out);
      list->Release();
      return hr;
    };
    ASSERT_EQ(kvwin::RegisterComClass(u"fakehost", reg), S_OK);
  }
};

TEST_F(ServerListTest, ReadsEveryBatchAndSkipsClassesWithoutDetails) {
  install(40, false);  // three batches of up to 16
  COPCServer server;
  server.setHost("fakehost");
  // S_FALSE is what a complete listing returns here, after the enumerator's short last batch.
  EXPECT_EQ(server.enumerateServers(), S_FALSE);
  EXPECT_EQ(server.progIds().size(), 20u);  // the 20 even classes
  EXPECT_EQ(server.progIds().size(), server.descriptions().size());
  // Index 0 is the first class enumerated and the first even one, so its letter is A.
  EXPECT_EQ(server.progIds()[0], "Fake.Server.A");
}

TEST_F(ServerListTest, AnEnumeratorThatGivesNothingWithSOkDoesNotLoop) {
  // No classes and the broken mode: the test expects the listing to end with S_FALSE and nothing
  // listed, rather than spinning on the endless S_OK answers.
  install(0, true);
  COPCServer server;
  server.setHost("fakehost");
  EXPECT_EQ(server.enumerateServers(), S_FALSE);
  EXPECT_TRUE(server.progIds().empty());
}

TEST_F(ServerListTest, AnUnknownHostIsAnException) {
  COPCServer server;
  server.setHost("no-such-host");
  // An unregistered host surfaces as a thrown COPCException, not as a returned HRESULT.
  EXPECT_THROW((void)server.enumerateServers(), COPCException);
}

TEST_F(ServerListTest, TheSimulatedHostListsItsTwoServers) {
  ASSERT_EQ(kvsim::InstallDaServers(u""), S_OK);
  {
    COPCServer server;
    EXPECT_EQ(server.enumerateServers(), S_FALSE);
    // Both simulated servers, in the order the simulation enumerates them.
    EXPECT_EQ(server.progIds(), (std::vector<std::string>{"Kvsim.DaServer.1", "Kvsim.DaFlatServer.1"}));
    // Details that cannot be read skip their class, not the listing.
    kvsim::InjectServerListError(u"", "IOPCServerList::GetClassDetails", E_FAIL);
    EXPECT_EQ(server.enumerateServers(), S_FALSE);
    EXPECT_TRUE(server.progIds().empty());
    // Each injected fault is reset with S_OK so the following calls and tests run without it.
    kvsim::InjectServerListError(u"", "IOPCServerList::GetClassDetails", S_OK);
    // Enumeration refused with E_FAIL is no error: nothing listed.
    kvsim::InjectServerListError(u"", "IOPCServerList::EnumClassesOfCategories", E_FAIL);
    // S_OK, not S_FALSE, tells a refused enumeration apart from a completed listing.
    EXPECT_EQ(server.enumerateServers(), S_OK);
    kvsim::InjectServerListError(u"", "IOPCServerList::EnumClassesOfCategories", S_OK);
  }
  kvsim::UninstallDaServers(u"");
}

// A minimal event whose structure form is its own number as a double scalar, so logged events can
// be told apart.
class Numbered : public qelobjsys::MCallbackEventInfo {
 public:
  explicit Numbered(int n) : MCallbackEventInfo("Test", false, false), n_(n) {}
  vkArray toStruct() override { return vkCreateDoubleScalar(n_); }

 private:
  int n_;
};

TEST(ClientEventLog, LoweringEventLogMaxKeepsTheNewestAndInfRemovesTheBound) {
  COpcda client;
  for (int i = 1; i <= 8; ++i) client.appendEvent(new Numbered(i));
  EXPECT_EQ(client.eventsLogged(), 8u);
  // Lowering the bound below the 8 logged events trims the log to 5 and raises the warning checked
  // on the next line.
  client.setEventLogMax(5);
  EXPECT_EQ(client.eventsLogged(), 5u);
  EXPECT_EQ(kv::host::last_warning().first, "opc:eventlog:eventlogmaxexceeded");
  client.setEventLogMax(INFINITY);
  // With no bound the 5 kept events plus the 1092 appended here (9 to 1100) give 1097.
  for (int i = 9; i <= 1100; ++i) client.appendEvent(new Numbered(i));
  EXPECT_EQ(client.eventsLogged(), 1097u);
  // A bound of 0 empties the log.
  client.setEventLogMax(0);
  EXPECT_EQ(client.eventsLogged(), 0u);
  client.clearEventLog();
}

TEST(ClientEventLog, AnEmptyLogIsAnEmptyStructureArrayWithItsFields) {
  COpcda client;
  // Round 0 reads a new client's log, round 1 a log emptied by clearEventLog; both must have the
  // same shape.
  for (int round = 0; round < 2; ++round) {  // new, then emptied
    vkArray log = client.getEventLog();
    ASSERT_NE(log, nullptr);
    EXPECT_TRUE(vkIsStruct(log));
    // An empty log is a 0-by-1 structure array that still carries the Type and Data fields.
    EXPECT_EQ(vkGetM(log), 0u);
    EXPECT_EQ(vkGetN(log), 1u);
    ASSERT_EQ(vkGetNumberOfFields(log), 2);
    EXPECT_STREQ(vkGetFieldNameByNumber(log, 0), "Type");
    EXPECT_STREQ(vkGetFieldNameByNumber(log, 1), "Data");
    vkDestroyArray(log);
    client.appendEvent(new Numbered(1));
    log = client.getEventLog();
    EXPECT_EQ(vkGetM(log), 1u);
    vkDestroyArray(log);
    client.clearEventLog();
  }
}

}  // namespace

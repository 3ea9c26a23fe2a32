// The simulated DA server and the server enumerator through the COM
// stand-in, without callbacks: activation, status, groups, items, sync I/O,
// browsing, properties and the fault controls.
#include <gtest/gtest.h>

#include <algorithm>

#include "da_client.h"
#include "values.h"

namespace kvsim::test {
namespace {

// Each test starts with COM initialized, simulated servers installed for the local host (the empty
// host name) and for "plant-a", and `sim` pointing at the local simulation of the standard server
// class. TearDown undoes this in reverse order.
class DaServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Any non-negative HRESULT counts as success here, so S_FALSE, returned when the apartment is
    // already initialized, is accepted as well as S_OK.
    ASSERT_GE(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), 0);
    ASSERT_EQ(InstallDaServers(u""), S_OK);
    ASSERT_EQ(InstallDaServers(u"plant-a"), S_OK);
    // Only the local simulation for CLSID_SimDaServer is kept. Tests that need the "plant-a" or
    // flat server look those up themselves.
    sim = FindDaSimulation(u"", CLSID_SimDaServer);
    ASSERT_TRUE(sim);
  }
  void TearDown() override {
    // The shared handle to the simulation is dropped first, then both hosts are uninstalled, then
    // COM is released: the reverse of SetUp.
    sim.reset();
    UninstallDaServers(u"");
    UninstallDaServers(u"plant-a");
    CoUninitialize();
  }
  // The fault and state controls used by the tests (SetInterfaceResult, Stop, InjectError and
  // others) all act on this local simulation.
  std::shared_ptr<DaSimulation> sim;
};

// Collects every string an enumerator yields, in batches of up to 8. Each returned string is
// copied and then freed with CoTaskMemFree, because the caller owns the memory. The loop stops at
// the first result other than S_OK, so both S_FALSE at the end and an error end it.
std::vector<std::u16string> Drain(IEnumString* e) {
  std::vector<std::u16string> out;
  LPOLESTR s[8];
  ULONG n = 0;
  HRESULT hr;
  do {
    // `n` counts the strings actually returned, including in the last partial batch that comes
    // with S_FALSE. That batch is therefore copied before the loop condition ends the loop.
    hr = e->Next(8, s, &n);
    for (ULONG i = 0; i < n; ++i) {
      out.emplace_back(s[i]);
      CoTaskMemFree(s[i]);
    }
  } while (hr == S_OK);
  return out;
}

bool Contains(const std::vector<std::u16string>& v, std::u16string_view s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// The server's dates of its time stamps: before 30 December 1899 the COM
// date's fraction still counts the time of day forward from midnight.
TEST(DaServerValues, FileTimesBecomeComDatesOfTheSameDayAndTime) {
  // Each case pairs a SYSTEMTIME (year, month, day of week, day, hour, ...) with its expected COM
  // date. For example, 29 December 1899 at 18:00 is -1.75: day -1, with 0.75 of a day (18 hours)
  // counted forward from midnight.
  struct Case {
    SYSTEMTIME st;
    DATE date;
  } const cases[] = {
      {{1601, 1, 1, 1, 0, 0, 0, 0}, -109205},
      {{1850, 6, 6, 1, 6, 0, 0, 0}, -18109.25},
      {{1899, 12, 5, 29, 18, 0, 0, 0}, -1.75},
      {{1899, 12, 6, 30, 6, 0, 0, 0}, 0.25},
      {{2024, 3, 5, 15, 12, 0, 0, 0}, 45366.5},
  };
  for (const Case& c : cases) {
    FILETIME ft{};
    // The case's date value is streamed into the failure message, so a failing row can be
    // identified.
    ASSERT_TRUE(SystemTimeToFileTime(&c.st, &ft)) << c.date;
    // The conversion must give the exact date, with no tolerance. Every expected value is a
    // multiple of 0.25, which a double represents exactly.
    EXPECT_EQ(da::FileTimeToDate(ft), c.date);
    SYSTEMTIME back{};
    // The round trip back through the platform's VariantTimeToSystemTime checks that the date
    // means the same calendar day and hour, not only that the number matches the table.
    ASSERT_TRUE(VariantTimeToSystemTime(da::FileTimeToDate(ft), &back)) << c.date;
    // Day and hour are folded into one number so that a single check covers both. For example, day
    // 29 at 18:00 gives 2918. Hours stay below 100, so two different pairs cannot collide.
    EXPECT_EQ(back.wDay * 100 + back.wHour, c.st.wDay * 100 + c.st.wHour) << c.date;
  }
  // 100 ns before midnight, 1 January 1601: the next midnight, not the day before.
  EXPECT_EQ(da::FileTimeToDate(da::FromTicks(864000000000 - 1)), -109204);
}

// Connect without a host activates locally. Connect with a host name activates on that installed
// host. "PLANT-A" reaches the host installed as "plant-a", so host names match without regard to
// case.
TEST_F(DaServerTest, ActivatesOnLocalAndNamedHostsOnly) {
  Connection local;
  EXPECT_EQ(local.Connect(), S_OK);
  // `entries` holds one HRESULT per interface requested at activation. A full local connect must
  // succeed for every one of them.
  for (HRESULT hr : local.entries) EXPECT_EQ(hr, S_OK);
  Connection named;
  EXPECT_EQ(named.Connect(u"PLANT-A"), S_OK);
  // Each host's simulation counts only its own connections, so the local and named connects each
  // show exactly one.
  EXPECT_EQ(FindDaSimulation(u"plant-a", CLSID_SimDaServer)->ConnectionCount(), 1u);
  EXPECT_EQ(sim->ConnectionCount(), 1u);
  Connection unknown;
  // A host with no installed servers fails activation as an unreachable RPC server and leaves the
  // connection's server pointer null.
  EXPECT_EQ(unknown.Connect(u"nowhere"), RPC_S_SERVER_UNAVAILABLE);
  EXPECT_EQ(unknown.server.p, nullptr);
}

TEST_F(DaServerTest, EnumeratorListsTheServersOfItsHost) {
  // Two interfaces are requested in one activation; each entry receives its own pointer and
  // HRESULT.
  MULTI_QI qi[2] = {{&IID_IUnknown, nullptr, S_OK}, {&IID_IOPCServerList, nullptr, S_OK}};
  COSERVERINFO info{0, const_cast<LPWSTR>(u"plant-a"), nullptr, 0};
  // The server enumerator is activated on "plant-a" through COSERVERINFO, so the list it returns
  // is that host's.
  ASSERT_EQ(CoCreateInstanceEx(CLSID_OpcServerList, nullptr, 0x17, &info, 2, qi), S_OK);
  Ptr<IUnknown> unknown;
  // The raw pointers from MULTI_QI are handed to Ptr wrappers, which take over the references the
  // activation returned.
  unknown.p = qi[0].pItf;
  Ptr<IOPCServerList> list;
  list.p = static_cast<IOPCServerList*>(qi[1].pItf);

  CATID cat = CATID_OPCDAServer20;
  Ptr<IEnumGUID> classes;
  // The same category is passed both as implemented and as required, so only classes registered as
  // Data Access 2.0 servers are listed.
  ASSERT_EQ(list->EnumClassesOfCategories(1, &cat, 1, &cat, classes.out()), S_OK);
  GUID found[16];
  ULONG n = 0;
  // Asking for 16 and getting fewer yields S_FALSE. Exactly two classes come back, the standard
  // server first and then the flat one.
  EXPECT_EQ(classes->Next(16, found, &n), S_FALSE);
  ASSERT_EQ(n, 2u);
  EXPECT_EQ(found[0], CLSID_SimDaServer);
  EXPECT_EQ(found[1], CLSID_SimDaFlatServer);

  LPOLESTR progId = nullptr, userType = nullptr;
  // Both out strings are allocated by the enumerator and must be freed by the caller, as done
  // below.
  ASSERT_EQ(list->GetClassDetails(CLSID_SimDaFlatServer, &progId, &userType), S_OK);
  EXPECT_EQ(std::u16string(progId), kSimDaFlatProgId);
  EXPECT_FALSE(std::u16string(userType).empty());
  CoTaskMemFree(progId);
  CoTaskMemFree(userType);

  CLSID clsid;
  EXPECT_EQ(list->CLSIDFromProgID(u"kvsim.daserver.1", &clsid), S_OK);
  EXPECT_EQ(clsid, CLSID_SimDaServer);
  // An unregistered ProgID must fail; only the failure is checked, not the specific HRESULT.
  EXPECT_TRUE(FAILED(list->CLSIDFromProgID(u"Nobody.Server.1", &clsid)));

  // The injected error replaces the result of that one named method on the host's server list. The
  // already activated enumerator returns it on the next call.
  InjectServerListError(u"plant-a", "IOPCServerList::EnumClassesOfCategories", E_FAIL);
  EXPECT_EQ(list->EnumClassesOfCategories(1, &cat, 1, &cat, classes.out()), E_FAIL);
  // Making activation of the server list fail makes CoCreateInstanceEx itself return that HRESULT.
  FailServerListActivation(u"plant-a", E_ACCESSDENIED);
  EXPECT_EQ(CoCreateInstanceEx(CLSID_OpcServerList, nullptr, 0x17, &info, 2, qi), E_ACCESSDENIED);
}

TEST_F(DaServerTest, InterfaceAndActivationFaults) {
  // Refusing two interfaces turns an otherwise successful connect into CO_S_NOTALLINTERFACES. The
  // other interfaces are still obtained, as the non-null server pointer shows.
  sim->SetInterfaceResult(IID_IOPCServerPublicGroups, E_NOINTERFACE);
  sim->SetInterfaceResult(IID_IPersistFile, E_NOINTERFACE);
  Connection partial;
  EXPECT_EQ(partial.Connect(), CO_S_NOTALLINTERFACES);
  // Entries 6 and 7 carry the two refused interfaces, and the wrapper for public groups is left
  // null.
  EXPECT_EQ(partial.entries[6], E_NOINTERFACE);
  EXPECT_EQ(partial.entries[7], E_NOINTERFACE);
  EXPECT_EQ(partial.publics.p, nullptr);
  EXPECT_NE(partial.server.p, nullptr);

  // A failure other than E_NOINTERFACE is reported unchanged in the per-interface entry; entry 2
  // is the IOPCServer request.
  sim->SetInterfaceResult(IID_IOPCServer, E_ACCESSDENIED);
  Connection denied;
  EXPECT_EQ(denied.Connect(), CO_S_NOTALLINTERFACES);
  EXPECT_EQ(denied.entries[2], E_ACCESSDENIED);

  // ClearFaults resets the interface results set above before activation itself is made to fail.
  sim->ClearFaults();
  sim->FailActivation(E_OUTOFMEMORY);
  Connection failed;
  EXPECT_EQ(failed.Connect(), E_OUTOFMEMORY);
  // Passing S_OK turns the activation failure off, and the same Connection object can then connect
  // successfully.
  sim->FailActivation(S_OK);
  EXPECT_EQ(failed.Connect(), S_OK);
}

TEST_F(DaServerTest, StatusReportsStateVersionsAndGroups) {
  Connection c;
  ASSERT_EQ(c.Connect(), S_OK);
  // State, vendor text, version, bandwidth and the group count set through the controls all show
  // up in one GetStatus reply.
  sim->SetServerState(OPC_STATUS_SUSPENDED);
  sim->SetVendorInfo(u"Test vendor");
  sim->SetVersion(3, 1, 42);
  sim->SetBandwidth(7);
  Group g;
  ASSERT_EQ(g.Add(c.server.p, u"g1", 100), S_OK);
  OPCSERVERSTATUS* st = nullptr;
  ASSERT_EQ(c.server->GetStatus(&st), S_OK);
  EXPECT_EQ(st->dwServerState, OPC_STATUS_SUSPENDED);
  EXPECT_EQ(std::u16string(st->szVendorInfo), u"Test vendor");
  EXPECT_EQ(st->wMajorVersion, 3);
  EXPECT_EQ(st->wMinorVersion, 1);
  EXPECT_EQ(st->wBuildNumber, 42);
  EXPECT_EQ(st->dwBandWidth, 7u);
  EXPECT_EQ(st->dwGroupCount, 1u);
  // Both halves of the last update time are OR-ed together, so the check passes only if the whole
  // FILETIME is zero.
  EXPECT_EQ(st->ftLastUpdateTime.dwLowDateTime | st->ftLastUpdateTime.dwHighDateTime, 0u);
  // The current time must not be earlier than the start time.
  EXPECT_GE(CompareFileTime(&st->ftCurrentTime, &st->ftStartTime), 0);
  // GetStatus allocates both the vendor string and the structure; both are freed by the caller.
  CoTaskMemFree(st->szVendorInfo);
  CoTaskMemFree(st);
}

TEST_F(DaServerTest, LocalesAndErrorTexts) {
  Connection c;
  ASSERT_EQ(c.Connect(), S_OK);
  DWORD count = 0;
  LCID* ids = nullptr;
  // The locale list is allocated by the server and freed by the caller after the first entry is
  // checked.
  ASSERT_EQ(c.common->QueryAvailableLocaleIDs(&count, &ids), S_OK);
  ASSERT_EQ(count, 3u);
  EXPECT_EQ(ids[0], 1033u);
  CoTaskMemFree(ids);
  EXPECT_EQ(c.common->SetLocaleID(1031), S_OK);
  LCID lcid = 0;
  EXPECT_EQ(c.common->GetLocaleID(&lcid), S_OK);
  EXPECT_EQ(lcid, 1031u);
  // One locale ID is refused with E_INVALIDARG, and the previously set locale is not replaced by
  // it.
  EXPECT_EQ(c.common->SetLocaleID(1041), E_INVALIDARG);

  LPWSTR text = nullptr;
  // GetErrorString of IOPCServer takes an explicit locale. The IOPCCommon version below uses the
  // connection's locale.
  ASSERT_EQ(c.server->GetErrorString(OPC_E_DUPLICATENAME, LOCALE_SYSTEM_DEFAULT, &text), S_OK);
  EXPECT_EQ(std::u16string(text), u"Duplicate name not allowed.");
  CoTaskMemFree(text);
  // An unknown error code gives E_INVALIDARG and leaves the out string null, so there is nothing
  // to free.
  EXPECT_EQ(c.common->GetErrorString(0x12345678, &text), E_INVALIDARG);
  EXPECT_EQ(text, nullptr);
}

TEST_F(DaServerTest, CallLogKeepsTheNewestCallsOnly) {
  Connection c;
  ASSERT_EQ(c.Connect(), S_OK);
  LCID lcid = 0;
  // The call log is filled past its limit by 50 more calls.
  for (std::size_t k = 0; k < DaSimulation::kCallLogLimit + 50; ++k) ASSERT_EQ(c.common->GetLocaleID(&lcid), S_OK);
  ASSERT_EQ(c.common->SetLocaleID(1033), S_OK);
  const auto calls = sim->Calls();
  // The log is capped at kCallLogLimit by dropping the oldest entries. The first entry left is
  // still a GetLocaleID, and the newest entry is the final SetLocaleID.
  EXPECT_EQ(calls.size(), DaSimulation::kCallLogLimit);
  EXPECT_EQ(calls.front().method, "IOPCCommon::GetLocaleID");
  EXPECT_EQ(calls.back().method, "IOPCCommon::SetLocaleID");
}

TEST_F(DaServerTest, GroupLifeFromAddToRemove) {
  Connection c;
  ASSERT_EQ(c.Connect(), S_OK);
  Group g;
  // A requested rate of 15 is not supported. The group is still created, with the rate revised to
  // 20 and the success code OPC_S_UNSUPPORTEDRATE.
  EXPECT_EQ(g.Add(c.server.p, u"g1", 15, TRUE, 5.0f), OPC_S_UNSUPPORTEDRATE);
  EXPECT_EQ(g.revised, 20u);
  Group dup;
  // Group names are unique within the server. A deadband above 100 is refused outright with
  // E_INVALIDARG.
  EXPECT_EQ(dup.Add(c.server.p, u"g1", 100), OPC_E_DUPLICATENAME);
  EXPECT_EQ(dup.Add(c.server.p, u"bad", 100, TRUE, 101.0f), E_INVALIDARG);

  // SetState: null arguments keep their field.
  BOOL inactive = FALSE;
  DWORD revised = 0;
  // Only the active flag and the revised-rate output are passed, so the rate stays 20 and only
  // `active` changes to FALSE.
  EXPECT_EQ(g.state->SetState(nullptr, &revised, &inactive, nullptr, nullptr, nullptr, nullptr), S_OK);
  EXPECT_EQ(revised, 20u);
  DWORD rate;
  BOOL active;
  LPWSTR name;
  LONG bias;
  FLOAT deadband;
  DWORD lcid;
  OPCHANDLE hc, hs;
  ASSERT_EQ(g.state->GetState(&rate, &active, &name, &bias, &deadband, &lcid, &hc, &hs), S_OK);
  EXPECT_EQ(std::u16string(name), u"g1");
  CoTaskMemFree(name);
  EXPECT_EQ(rate, 20u);
  EXPECT_FALSE(active);
  // The deadband of 5 given at creation survives the partial SetState.
  EXPECT_FLOAT_EQ(deadband, 5.0f);
  EXPECT_EQ(hc, 77u);
  EXPECT_EQ(hs, g.hServer);

  // Rename, clone (items copied, inactive), duplicate names refused.
  OPCHANDLE item;
  // The item is added before cloning, so the clone section below can check that items are copied.
  ASSERT_EQ(g.AddItem(u"Registers.Int4", 1, &item), S_OK);
  EXPECT_EQ(g.state->SetName(u"renamed"), S_OK);
  Group other;
  ASSERT_EQ(other.Add(c.server.p, u"other", 100), S_OK);
  EXPECT_EQ(other.state->SetName(u"renamed"), OPC_E_DUPLICATENAME);
  Group clone;
  // A clone may not take an existing group name.
  EXPECT_EQ(g.state->CloneGroup(u"other", IID_IOPCGroupStateMgt, clone.state.uout()), OPC_E_DUPLICATENAME);
  sim->SetInterfaceResult(IID_IOPCItemMgt, E_NOINTERFACE);
  // While IOPCItemMgt is refused, cloning for that interface fails with E_NOINTERFACE.
  EXPECT_EQ(g.state->CloneGroup(u"copy", IID_IOPCItemMgt, clone.state.uout()), E_NOINTERFACE);
  sim->SetInterfaceResult(IID_IOPCItemMgt, S_OK);
  ASSERT_EQ(g.state->CloneGroup(u"copy", IID_IOPCGroupStateMgt, clone.state.uout()), S_OK);
  // The clone was obtained only as IOPCGroupStateMgt. Its other interfaces, such as `items` used
  // below, come from Attach.
  clone.Attach();
  ASSERT_EQ(clone.state->GetState(&rate, &active, &name, &bias, &deadband, &lcid, &hc, &hs), S_OK);
  CoTaskMemFree(name);
  EXPECT_FALSE(active);
  // A clone is a new group with its own server handle, and it starts inactive even though its
  // source's active flag was set to FALSE here anyway.
  EXPECT_NE(hs, g.hServer);
  Ptr<IEnumOPCItemAttributes> attrs;
  ASSERT_EQ(clone.items->CreateEnumerator(IID_IEnumOPCItemAttributes, attrs.uout()), S_OK);
  OPCITEMATTRIBUTES* a = nullptr;
  ULONG n = 0;
  // Asking for 10 attributes when one exists gives S_FALSE and n = 1.
  EXPECT_EQ(attrs->Next(10, &a, &n), S_FALSE);
  ASSERT_EQ(n, 1u);
  EXPECT_EQ(std::u16string(a[0].szItemID), u"Registers.Int4");
  EXPECT_EQ(a[0].hClient, 1u);
  // Each attribute record holds two strings and a VARIANT, all freed before the array itself.
  CoTaskMemFree(a[0].szItemID);
  CoTaskMemFree(a[0].szAccessPath);
  VariantClear(&a[0].vEUInfo);
  CoTaskMemFree(a);

  // Private group enumeration, then removal with references held.
  Ptr<IEnumString> names;
  ASSERT_EQ(c.server->CreateGroupEnumerator(OPC_ENUM_PRIVATE, IID_IEnumString, names.uout()), S_OK);
  auto list = Drain(names.p);
  // The three private groups are the renamed g, `other` and `copy`.
  EXPECT_EQ(list.size(), 3u);
  EXPECT_TRUE(Contains(list, u"copy"));
  EXPECT_EQ(c.server->RemoveGroup(hs, FALSE), OPC_S_INUSE);  // the clone is still referenced
  EXPECT_EQ(c.server->RemoveGroup(other.hServer, TRUE), S_OK);
  // After a forced removal the group object stays reachable through its pointer, but every call on
  // it fails with E_FAIL.
  EXPECT_EQ(other.state->SetName(u"gone"), E_FAIL);  // forced: the object is dead
  // The handle is gone after the forced removal, so removing it again is an invalid argument.
  EXPECT_EQ(c.server->RemoveGroup(other.hServer, FALSE), E_INVALIDARG);
  other.Reset();
  g.Reset();
  // After g's wrappers are released, an unforced removal succeeds with S_OK rather than
  // OPC_S_INUSE. Its handle is still held in `g.hServer` after Reset.
  EXPECT_EQ(c.server->RemoveGroup(g.hServer, FALSE), S_OK);  // no references left
}

TEST_F(DaServerTest, PublicGroupsAreSharedAndRemovedWhenUnreferenced) {
  Connection a, b;
  ASSERT_EQ(a.Connect(), S_OK);
  ASSERT_EQ(b.Connect(), S_OK);
  Group g;
  ASSERT_EQ(g.Add(a.server.p, u"shared", 100), S_OK);
  OPCHANDLE item;
  ASSERT_EQ(g.AddItem(u"Registers.Int4", 1, &item), S_OK);
  Ptr<IOPCPublicGroupStateMgt> pub;
  ASSERT_EQ(g.state->QueryInterface(IID_IOPCPublicGroupStateMgt, pub.vout()), S_OK);
  // A second MoveToPublic on an already public group returns OPC_E_PUBLIC.
  ASSERT_EQ(pub->MoveToPublic(), S_OK);
  EXPECT_EQ(pub->MoveToPublic(), OPC_E_PUBLIC);
  BOOL isPublic = FALSE;
  EXPECT_EQ(pub->GetState(&isPublic), S_OK);
  EXPECT_TRUE(isPublic);
  // Items of a public group are fixed; a second public group of that name is refused.
  OPCHANDLE more;
  EXPECT_EQ(g.AddItem(u"Registers.Int2", 2, &more), OPC_E_PUBLIC);
  Group same;
  // A second connection may still create a private group named "shared". Only making it public
  // clashes with the existing public group.
  ASSERT_EQ(same.Add(b.server.p, u"shared", 100), S_OK);
  Ptr<IOPCPublicGroupStateMgt> pub2;
  ASSERT_EQ(same.state->QueryInterface(IID_IOPCPublicGroupStateMgt, pub2.vout()), S_OK);
  EXPECT_EQ(pub2->MoveToPublic(), OPC_E_DUPLICATENAME);

  Ptr<IEnumString> names;
  // The public enumeration from the second connection lists the group made public on the first, so
  // public groups are shared across connections.
  ASSERT_EQ(b.server->CreateGroupEnumerator(OPC_ENUM_PUBLIC, IID_IEnumString, names.uout()), S_OK);
  EXPECT_EQ(Drain(names.p), std::vector<std::u16string>{u"shared"});
  Ptr<IUnknown> found;
  EXPECT_EQ(b.publics->GetPublicGroupByName(u"missing", IID_IUnknown, found.uout()), OPC_E_NOTFOUND);
  // This reference in `found`, together with g's own wrappers, keeps the public group in use for
  // the removal calls below.
  ASSERT_EQ(b.publics->GetPublicGroupByName(u"shared", IID_IUnknown, found.uout()), S_OK);
  // A public group cannot be removed through IOPCServer::RemoveGroup; it must go through the
  // public-groups interface.
  EXPECT_EQ(b.server->RemoveGroup(g.hServer, FALSE), OPC_E_PUBLIC);
  // Even when the group is in use, this call takes it off the public list. The repeated call then
  // sees an unknown handle, and the enumeration is empty with S_FALSE.
  EXPECT_EQ(b.publics->RemovePublicGroup(g.hServer, FALSE), OPC_S_INUSE);
  EXPECT_EQ(b.publics->RemovePublicGroup(g.hServer, FALSE), E_INVALIDARG);
  ASSERT_EQ(b.server->CreateGroupEnumerator(OPC_ENUM_PUBLIC, IID_IEnumString, names.uout()), S_FALSE);
  EXPECT_TRUE(Drain(names.p).empty());
}

TEST_F(DaServerTest, AddItemsReportsEachErrorKind) {
  Connection c;
  ASSERT_EQ(c.Connect(), S_OK);
  Group g;
  ASSERT_EQ(g.Add(c.server.p, u"g", 100), S_OK);
  // SetItemError makes the named item fail with that HRESULT when it is added.
  sim->SetItemError(u"Registers.Int2", E_ACCESSDENIED);
  struct Case {
    const char16_t* id;
    VARTYPE vt;
    HRESULT expected;
  } cases[] = {
      {u"Registers.Int4", VT_EMPTY, S_OK},
      {u"Registers.Int4", VT_BSTR, S_OK},
      {u"No.Such.Item", VT_EMPTY, OPC_E_UNKNOWNITEMID},
      {u"", VT_EMPTY, OPC_E_INVALIDITEMID},
      {u"Registers..Int4", VT_EMPTY, OPC_E_INVALIDITEMID},
      {u"Arrays.Real8", VT_R8, OPC_E_BADTYPE},  // array items refuse scalar types
      {u"Arrays.Real8", VT_ARRAY | VT_I4, S_OK},
      {u"Registers.Real8", VT_ARRAY | VT_R8, OPC_E_BADTYPE},
      {u"Registers.Real8", VT_DISPATCH, OPC_E_BADTYPE},
      {u"Registers.Int2", VT_EMPTY, E_ACCESSDENIED},
  };
  // Every case uses client handle 5. Because `h` is reset for each case, a failing case cannot
  // reuse an earlier handle.
  for (const auto& k : cases) {
    OPCHANDLE h = 0;
    // The char16_t ID is narrowed character by character for the failure message. This is enough
    // for the ASCII IDs used here.
    EXPECT_EQ(g.AddItem(k.id, 5, &h, k.vt), k.expected) << std::string(k.id, k.id + std::char_traits<char16_t>::length(k.id));
  }
  VARTYPE canonical = 0;
  OPCHANDLE h = 0;
  // The canonical type reported for an item of empty string arrays is a BSTR array.
  ASSERT_EQ(g.AddItem(u"Arrays.EmptyString", 6, &h, VT_EMPTY, TRUE, &canonical), S_OK);
  EXPECT_EQ(canonical, VT_ARRAY | VT_BSTR);

  // Per-item calls on a bad handle.
  OPCHANDLE bad[2] = {h, 9999};
  HRESULT* errors = nullptr;
  EXPECT_EQ(g.items->SetActiveState(2, bad, FALSE, &errors), S_FALSE);
  EXPECT_EQ(errors[0], S_OK);
  EXPECT_EQ(errors[1], OPC_E_INVALIDHANDLE);
  CoTaskMemFree(errors);
  VARTYPE types[2] = {VT_R8, VT_EMPTY};
  // Setting VT_R8 on an array item fails for that item with OPC_E_BADTYPE; the second result is
  // not checked.
  EXPECT_EQ(g.items->SetDatatypes(2, bad, types, &errors), S_FALSE);
  EXPECT_EQ(errors[0], OPC_E_BADTYPE);
  CoTaskMemFree(errors);
  // RemoveItems uses the same mixed pair, so the valid item is removed and the unknown handle is
  // reported.
  EXPECT_EQ(g.items->RemoveItems(2, bad, &errors), S_FALSE);
  EXPECT_EQ(errors[0], S_OK);
  EXPECT_EQ(errors[1], OPC_E_INVALIDHANDLE);
  CoTaskMemFree(errors);
}

TEST_F(DaServerTest, BadArgumentsGiveErrorsAndNullOutputs) {
  // Null pointers, zero counts and unknown handles: the COM/OPC error, the
  // out-parameters null, no crash (ASan) and nothing to free.
  Connection c;
  ASSERT_EQ(c.Connect(), S_OK);
  Group g;
  ASSERT_EQ(g.Add(c.server.p, u"g", 100), S_OK);
  // The sink is released right after Advise. From then on the connection point's reference keeps
  // it alive.
  Sink* sink = new Sink;
  ASSERT_EQ(g.Advise(static_cast<IOPCDataCallback*>(sink)), S_OK);
  sink->Release();  // the point holds it
  OPCHANDLE h = 0;
  ASSERT_EQ(g.AddItem(u"Registers.Int4", 1, &h), S_OK);
  // Address 1 is a marker that no call writes. After each call, a pointer that no longer holds it
  // was written by the callee and must then be null.
  HRESULT* errors = reinterpret_cast<HRESULT*>(1);
  OPCITEMRESULT* results = reinterpret_cast<OPCITEMRESULT*>(1);
  OPCITEMSTATE* states = reinterpret_cast<OPCITEMSTATE*>(1);
  VARIANT v = R8(1);
  DWORD cancel = 5;
  // Valid item definition, so that only the zero count or the null pointer in each case causes the
  // error.
  OPCITEMDEF def{nullptr, const_cast<LPWSTR>(u"Registers.Int4"), TRUE, 1, 0, nullptr, VT_EMPTY, 0};
  struct Case {
    const char* what;
    std::function<HRESULT()> call;
    HRESULT expected;
  } cases[] = {
      {"AddItems zero", [&] { return g.items->AddItems(0, &def, &results, &errors); }, E_INVALIDARG},
      {"AddItems null defs", [&] { return g.items->AddItems(1, nullptr, &results, &errors); }, E_INVALIDARG},
      {"AddItems null results", [&] { return g.items->AddItems(1, &def, nullptr, &errors); }, E_INVALIDARG},
      {"RemoveItems zero", [&] { return g.items->RemoveItems(0, &h, &errors); }, E_INVALIDARG},
      {"SetActiveState null errors", [&] { return g.items->SetActiveState(1, &h, TRUE, nullptr); }, E_INVALIDARG},
      {"SetClientHandles null", [&] { return g.items->SetClientHandles(1, &h, nullptr, &errors); }, E_INVALIDARG},
      {"SetDatatypes null", [&] { return g.items->SetDatatypes(1, &h, nullptr, &errors); }, E_INVALIDARG},
      {"sync Read zero", [&] { return g.sync->Read(OPC_DS_CACHE, 0, &h, &states, &errors); }, E_INVALIDARG},
      {"sync Read bad source", [&] { return g.sync->Read(OPCDATASOURCE(7), 1, &h, &states, &errors); }, E_INVALIDARG},
      {"sync Write null values", [&] { return g.sync->Write(1, &h, nullptr, &errors); }, E_INVALIDARG},
      {"async Read zero", [&] { return g.async->Read(0, &h, 1, &cancel, &errors); }, E_INVALIDARG},
      {"async Read null cancel", [&] { return g.async->Read(1, &h, 1, nullptr, &errors); }, E_INVALIDARG},
      {"async Write null errors", [&] { return g.async->Write(1, &h, &v, 1, &cancel, nullptr); }, E_INVALIDARG},
      {"Refresh2 bad source", [&] { return g.async->Refresh2(OPCDATASOURCE(0), 1, &cancel); }, E_INVALIDARG},
      {"Cancel2 unknown", [&] { return g.async->Cancel2(0xABCDEF); }, E_FAIL},
      {"GetEnable null", [&] { return g.async->GetEnable(nullptr); }, E_INVALIDARG},
      {"RemoveGroup unknown", [&] { return c.server->RemoveGroup(0xABCDEF, FALSE); }, E_INVALIDARG},
      {"GetStatus null", [&] { return c.server->GetStatus(nullptr); }, E_INVALIDARG},
      {"GetGroupByName null", [&] { return c.server->GetGroupByName(nullptr, IID_IUnknown, nullptr); },
       E_INVALIDARG},
      {"RemovePublicGroup unknown", [&] { return c.publics->RemovePublicGroup(0xABCDEF, FALSE); }, E_INVALIDARG},
      {"GetItemProperties zero",
       [&] {
         VARIANT* values = nullptr;
         DWORD id = 1;
         return c.props->GetItemProperties(const_cast<LPWSTR>(u"Registers.Int4"), 0, &id, &values, &errors);
       },
       E_INVALIDARG},
      {"LookupItemIDs unknown item",
       [&] {
         LPWSTR* ids = nullptr;
         DWORD id = 1;
         return c.props->LookupItemIDs(const_cast<LPWSTR>(u"No.Such"), 1, &id, &ids, &errors);
       },
       OPC_E_UNKNOWNITEMID},
      {"Unadvise unknown", [&] { return g.point->Unadvise(0xABCDEF); }, CONNECT_E_NOCONNECTION},
      {"Advise null", [&] { DWORD k; return g.point->Advise(nullptr, &k); }, E_POINTER},
  };
  // The markers are reset before every case, so a value written by one case does not leak into the
  // check of the next.
  for (auto& k : cases) {
    errors = reinterpret_cast<HRESULT*>(1);
    results = reinterpret_cast<OPCITEMRESULT*>(1);
    states = reinterpret_cast<OPCITEMSTATE*>(1);
    EXPECT_EQ(k.call(), k.expected) << k.what;
    if (errors != reinterpret_cast<HRESULT*>(1)) {
      EXPECT_EQ(errors, nullptr) << k.what;
    }
    if (results != reinterpret_cast<OPCITEMRESULT*>(1)) {
      EXPECT_EQ(results, nullptr) << k.what;
    }
    if (states != reinterpret_cast<OPCITEMSTATE*>(1)) {
      EXPECT_EQ(states, nullptr) << k.what;
    }
  }
  // At least one of the async or refresh cases writes zero into the cancel ID on failure,
  // replacing the initial 5.
  EXPECT_EQ(cancel, 0u);
}

TEST_F(DaServerTest, WriteThenReadRoundTripsEveryType) {
  Connection c;
  ASSERT_EQ(c.Connect(), S_OK);
  Group g;
  ASSERT_EQ(g.Add(c.server.p, u"g", 100), S_OK);
  // Each type name is appended to "Registers.", "Arrays." and "Arrays.Empty" to form the three
  // items tested for that type.
  const char16_t* types[] = {u"Int1", u"UInt1", u"Int2",  u"UInt2", u"Int4",    u"UInt4",  u"Int8",
                             u"UInt8", u"Real4", u"Real8", u"Money", u"Boolean", u"String", u"Date"};
  for (const char16_t* t : types) {
    std::u16string name(t);
    SCOPED_TRACE(std::string(name.begin(), name.end()));
    VARTYPE canonical;
    OPCHANDLE scalar = 0, array = 0;
    // `canonical` receives the item's own type. The scalar value is then written as a double and
    // read back in that type.
    ASSERT_EQ(g.AddItem((u"Registers." + name).c_str(), 1, &scalar, VT_EMPTY, TRUE, &canonical), S_OK);
    // Written as a double, read back in the canonical type.
    ASSERT_EQ(g.Write(scalar, R8(42)), S_OK);
    VARIANT v;
    WORD q;
    ASSERT_EQ(g.Read(scalar, &v, &q), S_OK);
    EXPECT_EQ(v.vt, canonical);
    EXPECT_EQ(q, OPC_QUALITY_GOOD);
    VARIANT expected;
    VariantInit(&expected);
    VARIANT src = R8(42);
    // The expected value is 42 converted to the canonical type by the platform's own conversion,
    // for example Boolean 42 becomes VARIANT_TRUE.
    ASSERT_EQ(VariantChangeType(&expected, &src, 0, canonical), S_OK);
    VARIANT a, b;
    VariantInit(&a);
    VariantInit(&b);
    // Both values are compared as BSTR text, so every type, including money and dates, can be
    // checked with one string comparison.
    VariantChangeType(&a, &v, 0, VT_BSTR);
    VariantChangeType(&b, &expected, 0, VT_BSTR);
    EXPECT_EQ(std::u16string(a.bstrVal), std::u16string(b.bstrVal));
    VariantClear(&a);
    VariantClear(&b);
    VariantClear(&v);
    VariantClear(&expected);

    // Arrays: a written array comes back element by element.
    ASSERT_EQ(g.AddItem((u"Arrays." + name).c_str(), 2, &array, VT_EMPTY, TRUE, &canonical), S_OK);
    VARIANT arr;
    VariantInit(&arr);
    arr.vt = VT_ARRAY | VT_R8;
    // A three-element double array holding 0, 1 and 2; only the element count is checked after the
    // read.
    arr.parray = SafeArrayCreateVector(VT_R8, 0, 3);
    for (int i = 0; i < 3; ++i) static_cast<double*>(arr.parray->pvData)[i] = i;
    ASSERT_EQ(g.Write(array, arr), S_OK);
    VariantClear(&arr);
    ASSERT_EQ(g.Read(array, &v), S_OK);
    ASSERT_EQ(v.vt, canonical);
    EXPECT_EQ(v.parray->rgsabound[0].cElements, 3u);
    VariantClear(&v);

    OPCHANDLE empty;
    // "Arrays.Empty" items read back as arrays with zero elements.
    ASSERT_EQ(g.AddItem((u"Arrays.Empty" + name).c_str(), 3, &empty), S_OK);
    ASSERT_EQ(g.Read(empty, &v), S_OK);
    EXPECT_EQ(v.parray->rgsabound[0].cElements, 0u);
    VariantClear(&v);
  }
}

TEST_F(DaServerTest, AccessRightsRangesAndFailingItems) {
  Connection c;
  ASSERT_EQ(c.Connect(), S_OK);
  Group g;
  ASSERT_EQ(g.Add(c.server.p, u"g", 100), S_OK);
  OPCHANDLE random, writeOnly, readFails, writeFails, real8, uint1, int4;
  ASSERT_EQ(g.AddItem(u"Random.Int4", 1, &random), S_OK);
  ASSERT_EQ(g.AddItem(u"WriteOnly.Int4", 2, &writeOnly), S_OK);
  ASSERT_EQ(g.AddItem(u"Errors.ReadFails", 3, &readFails), S_OK);
  ASSERT_EQ(g.AddItem(u"Errors.WriteFails", 4, &writeFails), S_OK);
  ASSERT_EQ(g.AddItem(u"Registers.Real8", 5, &real8), S_OK);
  ASSERT_EQ(g.AddItem(u"Registers.UInt1", 6, &uint1), S_OK);
  ASSERT_EQ(g.AddItem(u"Registers.Int4", 7, &int4), S_OK);
  VARIANT v;
  // Random.Int4 refuses writes with OPC_E_BADRIGHTS. WriteOnly.Int4 accepts writes but refuses
  // reads.
  EXPECT_EQ(g.Write(random, R8(1)), OPC_E_BADRIGHTS);
  EXPECT_EQ(g.Write(writeOnly, R8(5)), S_OK);
  EXPECT_EQ(g.Read(writeOnly, &v), OPC_E_BADRIGHTS);
  // The Errors items fail only the operation their name gives: WriteFails still reads
  // successfully.
  EXPECT_EQ(g.Read(readFails, &v), E_FAIL);
  EXPECT_EQ(g.Write(writeFails, R8(1)), E_FAIL);
  EXPECT_EQ(g.Read(writeFails, &v), S_OK);
  EXPECT_EQ(g.Write(real8, R8(100.5)), OPC_E_RANGE);  // EU range 0..100
  // 300 does not fit in an unsigned byte, so it is a range error rather than a type error.
  EXPECT_EQ(g.Write(uint1, R8(300)), OPC_E_RANGE);
  VARIANT text;
  VariantInit(&text);
  text.vt = VT_BSTR;
  text.bstrVal = SysAllocString(u"not a number");
  // A string that does not convert to a number, and an empty VARIANT, are both refused with
  // OPC_E_BADTYPE.
  EXPECT_EQ(g.Write(int4, text), OPC_E_BADTYPE);
  VariantClear(&text);
  VARIANT empty;
  VariantInit(&empty);
  EXPECT_EQ(g.Write(int4, empty), OPC_E_BADTYPE);
  // A reference is written as the value it points to.
  double referenced = 77;
  VARIANT byRef;
  VariantInit(&byRef);
  byRef.vt = VT_R8 | VT_BYREF;
  byRef.pdblVal = &referenced;
  // The write follows the reference, and 77 reads back in the item's Int4 type through lVal.
  EXPECT_EQ(g.Write(int4, byRef), S_OK);
  ASSERT_EQ(g.Read(int4, &v), S_OK);
  EXPECT_EQ(v.lVal, 77);
  // SetItemError on an item that is already added makes both reads and writes of it return the set
  // error.
  sim->SetItemError(u"Registers.Int4", OPC_E_BADRIGHTS);
  EXPECT_EQ(g.Write(int4, R8(1)), OPC_E_BADRIGHTS);
  EXPECT_EQ(g.Read(int4, &v), OPC_E_BADRIGHTS);

  // A cache read of an inactive item is out of service.
  OPCHANDLE h = real8;
  HRESULT* errors = nullptr;
  // Only one item is passed, so the overall result is S_OK. The errors array is still allocated
  // and must be freed.
  ASSERT_EQ(g.items->SetActiveState(1, &h, FALSE, &errors), S_OK);
  CoTaskMemFree(errors);
  WORD q = 0;
  // The read succeeds, and the item being out of service is reported only through its quality.
  ASSERT_EQ(g.Read(real8, &v, &q, OPC_DS_CACHE), S_OK);
  EXPECT_EQ(q, OPC_QUALITY_OUT_OF_SERVICE);
  VariantClear(&v);
}

TEST_F(DaServerTest, ItemQualityControlSetsSubStatusAndLimits) {
  Connection c;
  ASSERT_EQ(c.Connect(), S_OK);
  Group g;
  ASSERT_EQ(g.Add(c.server.p, u"g", 100), S_OK);
  OPCHANDLE h = 0;
  ASSERT_EQ(g.AddItem(u"Quality.Controlled", 1, &h), S_OK);
  // Each quality combines a main quality, a sub-status and a limit bit. The value read back must
  // keep all three unchanged.
  for (WORD quality : {WORD(OPC_QUALITY_UNCERTAIN | OPC_QUALITY_SUB_NORMAL | OPC_LIMIT_HIGH),
                       WORD(OPC_QUALITY_BAD | OPC_QUALITY_COMM_FAILURE | OPC_LIMIT_LOW)}) {
    ASSERT_EQ(sim->SetItemQuality(u"Quality.Controlled", quality), S_OK);
    VARIANT v;
    WORD q = 0;
    ASSERT_EQ(g.Read(h, &v, &q), S_OK);
    EXPECT_EQ(q, quality);
    VariantClear(&v);
  }
  // Setting the quality of an item the server does not know fails with OPC_E_UNKNOWNITEMID.
  EXPECT_EQ(sim->SetItemQuality(u"No.Item", OPC_QUALITY_BAD), OPC_E_UNKNOWNITEMID);
}

TEST_F(DaServerTest, BrowsesHierarchicalAddressSpace) {
  Connection c;
  ASSERT_EQ(c.Connect(), S_OK);
  OPCNAMESPACETYPE type;
  ASSERT_EQ(c.browse->QueryOrganization(&type), S_OK);
  EXPECT_EQ(type, OPC_NS_HIERARCHIAL);
  Ptr<IEnumString> e;
  // From the root, the branch browse includes "Registers" and "Deep".
  ASSERT_EQ(c.browse->BrowseOPCItemIDs(OPC_BRANCH, u"", VT_EMPTY, 0, e.out()), S_OK);
  auto branches = Drain(e.p);
  EXPECT_TRUE(Contains(branches, u"Registers"));
  EXPECT_TRUE(Contains(branches, u"Deep"));
  // Moving up from the root fails with E_FAIL.
  EXPECT_EQ(c.browse->ChangeBrowsePosition(OPC_BROWSE_UP, u""), E_FAIL);
  ASSERT_EQ(c.browse->ChangeBrowsePosition(OPC_BROWSE_DOWN, u"Registers"), S_OK);
  // In this filter, # matches one digit. Int and UInt leaves ending in 1, 2, 4 or 8 give 8 names.
  ASSERT_EQ(c.browse->BrowseOPCItemIDs(OPC_LEAF, u"*Int#", VT_EMPTY, 0, e.out()), S_OK);
  auto ints = Drain(e.p);
  EXPECT_EQ(ints.size(), 8u);  // Int1..Int8 and UInt1..UInt8 with digits 1 2 4 8
  // Filtering by VT_R8 with write access leaves Real8 as the only leaf in Registers.
  ASSERT_EQ(c.browse->BrowseOPCItemIDs(OPC_LEAF, u"", VT_R8, OPC_WRITEABLE, e.out()), S_OK);
  EXPECT_EQ(Drain(e.p), std::vector<std::u16string>{u"Real8"});
  // A filter that matches nothing gives S_FALSE, and an unterminated bracket is refused as an
  // invalid filter.
  EXPECT_EQ(c.browse->BrowseOPCItemIDs(OPC_LEAF, u"Zz*", VT_EMPTY, 0, e.out()), S_FALSE);
  EXPECT_EQ(c.browse->BrowseOPCItemIDs(OPC_LEAF, u"[ab", VT_EMPTY, 0, e.out()), OPC_E_INVALIDFILTER);
  ASSERT_EQ(c.browse->BrowseOPCItemIDs(OPC_LEAF, u"[!IU]*", VT_EMPTY, 0, e.out()), S_OK);
  EXPECT_FALSE(Contains(Drain(e.p), u"Int4"));
  LPWSTR id = nullptr;
  // GetItemID joins the current position and the leaf name with a dot.
  ASSERT_EQ(c.browse->GetItemID(const_cast<LPWSTR>(u"Real8"), &id), S_OK);
  EXPECT_EQ(std::u16string(id), u"Registers.Real8");
  CoTaskMemFree(id);
  EXPECT_EQ(c.browse->GetItemID(const_cast<LPWSTR>(u"Nothing"), &id), E_INVALIDARG);
  ASSERT_EQ(c.browse->ChangeBrowsePosition(OPC_BROWSE_UP, u""), S_OK);
  EXPECT_EQ(c.browse->ChangeBrowsePosition(OPC_BROWSE_DOWN, u"Nope"), E_INVALIDARG);
  // BROWSE_TO only accepts branches; a leaf ID is refused.
  EXPECT_EQ(c.browse->ChangeBrowsePosition(OPC_BROWSE_TO, u"Registers.Real8"), E_INVALIDARG);
  ASSERT_EQ(c.browse->ChangeBrowsePosition(OPC_BROWSE_TO, u"Deep.Level1.Level2.Level3.Level4.Level5.Level6.Level7"),
            S_OK);
  // A flat browse from deep in the tree lists the full IDs of everything below the position, here
  // the single Leaf.
  ASSERT_EQ(c.browse->BrowseOPCItemIDs(OPC_FLAT, u"", VT_EMPTY, 0, e.out()), S_OK);
  EXPECT_EQ(Drain(e.p), std::vector<std::u16string>{u"Deep.Level1.Level2.Level3.Level4.Level5.Level6.Level7.Level8.Leaf"});
  // With this control set, BROWSE_TO with an empty string no longer returns to the root.
  sim->RejectBrowseToRoot(true);
  EXPECT_EQ(c.browse->ChangeBrowsePosition(OPC_BROWSE_TO, u""), E_INVALIDARG);
  sim->RejectBrowseToRoot(false);
  ASSERT_EQ(c.browse->ChangeBrowsePosition(OPC_BROWSE_TO, u""), S_OK);
  // At the root, an empty name gives an empty item ID.
  ASSERT_EQ(c.browse->GetItemID(const_cast<LPWSTR>(u""), &id), S_OK);
  EXPECT_EQ(std::u16string(id), u"");
  CoTaskMemFree(id);
}

TEST_F(DaServerTest, BrowsesFlatAddressSpace) {
  Connection c;
  ASSERT_EQ(c.Connect(nullptr, CLSID_SimDaFlatServer), S_OK);
  OPCNAMESPACETYPE type;
  ASSERT_EQ(c.browse->QueryOrganization(&type), S_OK);
  EXPECT_EQ(type, OPC_NS_FLAT);
  // A flat server has no branches, so moving to one fails and a branch browse gives S_FALSE.
  EXPECT_TRUE(FAILED(c.browse->ChangeBrowsePosition(OPC_BROWSE_TO, u"Registers")));
  Ptr<IEnumString> e;
  ASSERT_EQ(c.browse->BrowseOPCItemIDs(OPC_FLAT, u"Signals.*", VT_EMPTY, 0, e.out()), S_OK);
  auto ids = Drain(e.p);
  // The "Signals.*" filter matches five full item IDs.
  EXPECT_EQ(ids.size(), 5u);
  EXPECT_TRUE(Contains(ids, u"Signals.Sine"));
  EXPECT_EQ(c.browse->BrowseOPCItemIDs(OPC_BRANCH, u"", VT_EMPTY, 0, e.out()), S_FALSE);
}

TEST_F(DaServerTest, ItemPropertiesOneToSixAndEngineeringUnits) {
  Connection c;
  ASSERT_EQ(c.Connect(), S_OK);
  DWORD count = 0;
  DWORD* ids = nullptr;
  LPWSTR* descriptions = nullptr;
  VARTYPE* types = nullptr;
  ASSERT_EQ(c.props->QueryAvailableProperties(const_cast<LPWSTR>(u"Registers.Real8"), &count, &ids, &descriptions,
                                              &types),
            S_OK);
  // The IDs are copied out before the arrays and each description string are freed.
  std::vector<DWORD> list(ids, ids + count);
  for (DWORD i = 0; i < count; ++i) CoTaskMemFree(descriptions[i]);
  CoTaskMemFree(ids);
  CoTaskMemFree(descriptions);
  CoTaskMemFree(types);
  EXPECT_EQ(list, (std::vector<DWORD>{1, 2, 3, 4, 5, 6, 7, 100, 101, 102, 103}));
  EXPECT_EQ(c.props->QueryAvailableProperties(const_cast<LPWSTR>(u"No.Item"), &count, &ids, &descriptions, &types),
            OPC_E_UNKNOWNITEMID);
  // A branch is not an unknown item. It succeeds with zero properties.
  ASSERT_EQ(c.props->QueryAvailableProperties(const_cast<LPWSTR>(u"Registers"), &count, &ids, &descriptions, &types),
            S_OK);
  EXPECT_EQ(count, 0u);

  sim->SetScanRate(500);
  // Property 99 is not an item property, so the overall result is S_FALSE with a per-property
  // error in slot 1.
  DWORD wanted[] = {1, 99, 5, 6, 102};
  VARIANT* values = nullptr;
  HRESULT* errors = nullptr;
  ASSERT_EQ(c.props->GetItemProperties(const_cast<LPWSTR>(u"Registers.Real8"), 5, wanted, &values, &errors), S_FALSE);
  // Property 1 is the item's canonical type, returned as a VT_I2 that holds VT_R8.
  EXPECT_EQ(values[0].vt, VT_I2);
  EXPECT_EQ(values[0].iVal, VT_R8);
  EXPECT_EQ(errors[1], OPC_E_INVALID_PID);
  EXPECT_EQ(values[2].lVal, LONG(OPC_READABLE | OPC_WRITEABLE));
  EXPECT_EQ(values[3].vt, VT_R4);
  // Property 6 reports the scan rate set by SetScanRate as a float: 500 becomes 500.0f.
  EXPECT_FLOAT_EQ(values[3].fltVal, 500.0f);
  // Property 102 gives 100, the top of the item's 0..100 range.
  EXPECT_DOUBLE_EQ(values[4].dblVal, 100.0);
  for (int i = 0; i < 5; ++i) VariantClear(&values[i]);
  CoTaskMemFree(values);
  CoTaskMemFree(errors);

  LPWSTR* itemIds = nullptr;
  // Only the first two IDs (1 and 99) are passed. Property 1 has no item ID of its own, so its
  // slot is null with OPC_E_INVALID_PID.
  ASSERT_EQ(c.props->LookupItemIDs(const_cast<LPWSTR>(u"Registers.Real8"), 2, wanted, &itemIds, &errors), S_FALSE);
  EXPECT_EQ(errors[0], OPC_E_INVALID_PID);
  EXPECT_EQ(itemIds[0], nullptr);
  CoTaskMemFree(itemIds);
  CoTaskMemFree(errors);
}

TEST_F(DaServerTest, MethodControlsInjectRenameAndStop) {
  Connection c;
  ASSERT_EQ(c.Connect(), S_OK);
  Group g;
  // An injected error makes the named method return it; injecting S_OK removes the fault again.
  sim->InjectError("IOPCServer::AddGroup", E_OUTOFMEMORY);
  EXPECT_EQ(g.Add(c.server.p, u"g", 100), E_OUTOFMEMORY);
  sim->InjectError("IOPCServer::AddGroup", S_OK);
  // The given suffix is appended to each new group's name, so "g" becomes "g_sim".
  sim->RenameGroupsOnCreate(u"_sim");
  ASSERT_EQ(g.Add(c.server.p, u"g", 100), S_OK);
  DWORD rate;
  BOOL active;
  LPWSTR name;
  LONG bias;
  FLOAT deadband;
  DWORD lcid;
  OPCHANDLE hc, hs;
  ASSERT_EQ(g.state->GetState(&rate, &active, &name, &bias, &deadband, &lcid, &hc, &hs), S_OK);
  EXPECT_EQ(std::u16string(name), u"g_sim");
  CoTaskMemFree(name);

  sim->Stop();
  EXPECT_FALSE(sim->Running());
  OPCSERVERSTATUS* st = nullptr;
  // After Stop, existing objects answer RPC_E_DISCONNECTED and new activations fail with
  // CO_E_SERVER_EXEC_FAILURE.
  EXPECT_EQ(c.server->GetStatus(&st), RPC_E_DISCONNECTED);
  EXPECT_EQ(g.state->SetName(u"x"), RPC_E_DISCONNECTED);
  Connection again;
  EXPECT_EQ(again.Connect(), CO_E_SERVER_EXEC_FAILURE);
  sim->Start();
  ASSERT_EQ(again.Connect(), S_OK);
  ASSERT_EQ(again.server->GetStatus(&st), S_OK);
  // After Start, the new connection sees no groups; the group created before Stop is not counted.
  EXPECT_EQ(st->dwGroupCount, 0u);
  CoTaskMemFree(st->szVendorInfo);
  CoTaskMemFree(st);
}

// A method or an interface query switched to throw raises until cleared; a
// stopped server answers RPC_E_DISCONNECTED instead.
TEST_F(DaServerTest, ThrowingMethodsAndQueriesRaiseUntilCleared) {
  Connection c;
  ASSERT_EQ(c.Connect(), S_OK);
  Group g;
  ASSERT_EQ(g.Add(c.server.p, u"g", 100), S_OK);
  Ptr<IOPCItemMgt> items;
  // While the query is switched to throw, QueryInterface for that IID raises an exception instead
  // of returning an HRESULT.
  sim->ThrowInQueryInterface(IID_IOPCItemMgt, true);
  EXPECT_ANY_THROW(g.state->QueryInterface(IID_IOPCItemMgt, items.vout()));
  sim->ThrowInQueryInterface(IID_IOPCItemMgt, false);
  EXPECT_EQ(g.state->QueryInterface(IID_IOPCItemMgt, items.vout()), S_OK);

  sim->ThrowInMethod("IOPCGroupStateMgt::SetName", true);
  EXPECT_ANY_THROW(g.state->SetName(u"x"));
  // ClearFaults also resets the throw switch of a method.
  sim->ClearFaults();
  EXPECT_EQ(g.state->SetName(u"x"), S_OK);

  sim->ThrowInMethod("IOPCGroupStateMgt::SetName", true);
  sim->Stop();
  // While the server is stopped, RPC_E_DISCONNECTED is returned even though the method is switched
  // to throw.
  EXPECT_EQ(g.state->SetName(u"y"), RPC_E_DISCONNECTED);
  sim->Start();
  // The throw switch set before Stop is cleared once the server is running again.
  sim->ClearFaults();
}

}  // namespace
}  // namespace kvsim::test

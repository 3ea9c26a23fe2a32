// Callbacks of the simulated DA server: subscriptions (rate, deadband,
// active state), asynchronous completions and cancel, unadvise, shutdown,
// and controls that act across threads. Every callback must arrive on the
// advising single-threaded apartment's thread, inside its message pump.
#include <gtest/gtest.h>

#include <thread>

#include "da_client.h"

namespace kvsim::test {
namespace {

class DaCallbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), 0);
    ASSERT_EQ(InstallDaServers(u""), S_OK);
    sim = FindDaSimulation(u"", CLSID_SimDaServer);
    ASSERT_EQ(c.Connect(), S_OK);
    sink = new Sink;
  }
  void TearDown() override {
    g.Reset();
    c.Reset();
    sim.reset();
    UninstallDaServers(u"");
    if (sink) sink->Release();
    CoUninitialize();
  }
  // A group with a data callback advised.
  void MakeGroup(DWORD rate, FLOAT deadband = 0) {
    ASSERT_GE(g.Add(c.server.p, u"g", rate, TRUE, deadband), 0);
    ASSERT_EQ(g.Advise(static_cast<IOPCDataCallback*>(sink)), S_OK);
  }
  std::shared_ptr<DaSimulation> sim;
  Connection c;
  Group g;
  Sink* sink = nullptr;
};

bool HasItem(const Event& e, OPCHANDLE h) { return e.kind == Event::DataChange && e.Find(h); }

TEST_F(DaCallbackTest, DataChangeArrivesOnTheAdvisingThreadWithClientHandles) {
  MakeGroup(20);
  OPCHANDLE h = 0;
  ASSERT_EQ(g.AddItem(u"Registers.Int4", 41, &h), S_OK);
  Event e;
  sink->homeThread = GetCurrentThreadId();
  ASSERT_TRUE(sink->WaitFor([](const Event& x) { return HasItem(x, 41); }, &e));
  EXPECT_EQ(e.thread, GetCurrentThreadId());
  EXPECT_EQ(e.transactionId, 0u);
  EXPECT_EQ(e.hGroup, 77u);
  EXPECT_EQ(e.items[0].value.vt, VT_I4);
  EXPECT_EQ(e.items[0].quality, OPC_QUALITY_GOOD);

  // A new client handle and a requested type show in the next change: a
  // changed requested type alone reports the item again, in the new type.
  OPCHANDLE newClient = 42;
  HRESULT* errors = nullptr;
  ASSERT_EQ(g.items->SetClientHandles(1, &h, &newClient, &errors), S_OK);
  CoTaskMemFree(errors);
  VARTYPE text = VT_BSTR;
  ASSERT_EQ(g.items->SetDatatypes(1, &h, &text, &errors), S_OK);
  CoTaskMemFree(errors);
  ASSERT_TRUE(sink->WaitFor([](const Event& x) { return HasItem(x, 42); }, &e));
  EXPECT_EQ(e.Find(42)->value.vt, VT_BSTR);
  // The written value arrives as text under the new handle; a scan may have
  // reported the old value first, so wait for the change that carries it.
  ASSERT_EQ(g.Write(h, R8(5)), S_OK);
  auto carriesFive = [](const Event& x) {
    const auto* item = x.kind == Event::DataChange ? x.Find(42) : nullptr;
    return item && item->value.vt == VT_BSTR && std::u16string(item->value.bstrVal) == u"5";
  };
  ASSERT_TRUE(sink->WaitFor(carriesFive, &e));

  // The server touched the sink's reference count only on its thread.
  EXPECT_EQ(sink->foreignRefCalls.load(), 0);

  // Status now has a last update time.
  OPCSERVERSTATUS* st = nullptr;
  ASSERT_EQ(c.server->GetStatus(&st), S_OK);
  EXPECT_NE(st->ftLastUpdateTime.dwHighDateTime, 0u);
  CoTaskMemFree(st->szVendorInfo);
  CoTaskMemFree(st);
}

TEST_F(DaCallbackTest, DeadbandSuppressesSmallChangesOfAnalogItems) {
  MakeGroup(20, 10.0f);  // 10 % of the 0..100 range
  OPCHANDLE real, marker;
  ASSERT_EQ(g.AddItem(u"Registers.Real8", 1, &real), S_OK);
  ASSERT_EQ(g.AddItem(u"Registers.Int4", 2, &marker), S_OK);
  ASSERT_EQ(g.Write(real, R8(50)), S_OK);
  ASSERT_TRUE(sink->WaitFor([](const Event& x) { return HasItem(x, 1) && AsDouble(x.Find(1)->value) == 50; }));
  // 5 % is inside the deadband: the marker's change comes alone.
  std::size_t from = sink->Size();
  ASSERT_EQ(g.Write(real, R8(55)), S_OK);
  ASSERT_EQ(g.Write(marker, R8(1234)), S_OK);
  Event e;
  ASSERT_TRUE(sink->WaitFor([](const Event& x) { return HasItem(x, 2) && AsDouble(x.Find(2)->value) == 1234; }, &e,
                            from));
  auto events = sink->Events();
  for (std::size_t i = from; i < events.size(); ++i) EXPECT_EQ(events[i].Find(1), nullptr);
  // 20 % passes.
  ASSERT_EQ(g.Write(real, R8(70)), S_OK);
  ASSERT_TRUE(sink->WaitFor([](const Event& x) { return HasItem(x, 1) && AsDouble(x.Find(1)->value) == 70; }));
}

TEST_F(DaCallbackTest, ARequestedTypeReportsTheItemAgainOnlyWhenItsValuesChangeType) {
  // The item's first value has gone out before the requested type is set,
  // as when a scan runs between a client's AddItems and SetDatatypes. The
  // scan that reports the marker's later change runs after SetDatatypes: an
  // item to be reported again is in that batch or an earlier one.
  struct Case {
    VARTYPE added, set;
    VARTYPE resentAs;  // VT_EMPTY: not reported again
  };
  const Case cases[] = {
      {VT_EMPTY, VT_I4, VT_EMPTY},  // the canonical type named after adding
      {VT_I4, VT_EMPTY, VT_EMPTY},
      {VT_I4, VT_I4, VT_EMPTY},
      {VT_EMPTY, VT_BSTR, VT_BSTR},
      {VT_BSTR, VT_EMPTY, VT_I4},
  };
  MakeGroup(20);
  OPCHANDLE marker = 0;
  ASSERT_EQ(g.AddItem(u"Registers.Int2", 1, &marker), S_OK);
  OPCHANDLE next = 10;
  double mark = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "added as " << c.added << ", set to " << c.set);
    const OPCHANDLE client = next++;
    OPCHANDLE h = 0;
    ASSERT_EQ(g.AddItem(u"Registers.Int4", client, &h, c.added), S_OK);
    ASSERT_TRUE(sink->WaitFor([client](const Event& x) { return HasItem(x, client); }));
    const std::size_t from = sink->Size();
    VARTYPE vt = c.set;
    HRESULT* errors = nullptr;
    ASSERT_EQ(g.items->SetDatatypes(1, &h, &vt, &errors), S_OK);
    CoTaskMemFree(errors);
    ASSERT_EQ(g.Write(marker, R8(++mark)), S_OK);
    ASSERT_TRUE(sink->WaitFor([m = mark](const Event& x) { return HasItem(x, 1) && AsDouble(x.Find(1)->value) == m; },
                              nullptr, from));
    std::vector<VARTYPE> resent;
    for (const Event& e : sink->Events())
      if (const ItemValue* item = e.kind == Event::DataChange ? e.Find(client) : nullptr)
        resent.push_back(item->value.vt);
    resent.erase(resent.begin());  // the first value
    if (c.resentAs == VT_EMPTY)
      EXPECT_TRUE(resent.empty());
    else
      EXPECT_EQ(resent, std::vector<VARTYPE>{c.resentAs});
    HRESULT* removed = nullptr;
    ASSERT_EQ(g.items->RemoveItems(1, &h, &removed), S_OK);
    CoTaskMemFree(removed);
  }
}

TEST_F(DaCallbackTest, AnItemThatStartsOrStopsFailingIsReportedOnce) {
  // Each step sets the item's error, then waits for a change of the marker
  // made after it: what the item reported up to then is the step's whole
  // report (its error, or S_OK for its value).
  struct Step {
    HRESULT error;
    std::vector<HRESULT> reported;
  };
  const Step steps[] = {
      {E_FAIL, {E_FAIL}},  // a value had gone out before
      {E_FAIL, {}},
      {OPC_E_UNKNOWNITEMID, {OPC_E_UNKNOWNITEMID}},
      {S_OK, {S_OK}},  // the same value as before the failure
      {S_OK, {}},
  };
  MakeGroup(20);
  OPCHANDLE item = 0, marker = 0;
  ASSERT_EQ(g.AddItem(u"Registers.Int4", 1, &item), S_OK);
  ASSERT_EQ(g.AddItem(u"Registers.Int2", 2, &marker), S_OK);
  ASSERT_TRUE(sink->WaitFor([](const Event& x) { return HasItem(x, 1); }));
  double mark = 100;
  for (const Step& step : steps) {
    SCOPED_TRACE(testing::Message() << "error 0x" << std::hex << step.error);
    const std::size_t from = sink->Size();
    sim->SetItemError(u"Registers.Int4", step.error);
    ASSERT_EQ(g.Write(marker, R8(++mark)), S_OK);
    ASSERT_TRUE(sink->WaitFor([m = mark](const Event& x) { return HasItem(x, 2) && AsDouble(x.Find(2)->value) == m; },
                              nullptr, from));
    std::vector<HRESULT> reported;
    const auto events = sink->Events();
    for (std::size_t i = from; i < events.size(); ++i)
      if (const ItemValue* v = events[i].kind == Event::DataChange ? events[i].Find(1) : nullptr) {
        reported.push_back(v->error);
        if (v->error == S_OK) {
          EXPECT_EQ(AsDouble(v->value), 1);  // the register's first value
        }
      }
    EXPECT_EQ(reported, step.reported);
  }
}

TEST_F(DaCallbackTest, UpdateRateIsHonoured) {
  // Scan k of a group runs no earlier than k periods after its creation, so
  // six changes take at least five periods however late any arrives.
  auto start = std::chrono::steady_clock::now();
  MakeGroup(200);
  EXPECT_EQ(g.revised, 200u);
  OPCHANDLE h = 0;
  ASSERT_EQ(g.AddItem(u"Signals.Ramp", 1, &h), S_OK);  // changes every 100 ms
  ASSERT_TRUE(PumpUntil([&] { return sink->Count(Event::DataChange) >= 6; }));
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(elapsed, std::chrono::milliseconds(5 * 200));
  // Only a gross slowness is an error: a loaded machine delays each scan.
  EXPECT_LT(elapsed, std::chrono::milliseconds(5 * 200 * 20));
}

TEST_F(DaCallbackTest, InactiveGroupsItemsAndDisabledSubscriptionsStayQuiet) {
  MakeGroup(20);
  OPCHANDLE active, inactive;
  ASSERT_EQ(g.AddItem(u"Random.Int4", 1, &active), S_OK);
  ASSERT_EQ(g.AddItem(u"Random.Real8", 2, &inactive, VT_EMPTY, FALSE), S_OK);
  ASSERT_TRUE(PumpUntil([&] { return sink->Count(Event::DataChange) >= 3; }));
  for (const auto& e : sink->Events()) EXPECT_EQ(e.Find(2), nullptr);

  // Disabled: nothing until enabled again; a refresh still answers.
  ASSERT_EQ(g.async->SetEnable(FALSE), S_OK);
  BOOL enabled = TRUE;
  EXPECT_EQ(g.async->GetEnable(&enabled), S_OK);
  EXPECT_FALSE(enabled);
  std::size_t from = sink->Size();
  DWORD cancel = 0;
  ASSERT_EQ(g.async->Refresh2(OPC_DS_CACHE, 9, &cancel), S_OK);
  ASSERT_TRUE(sink->WaitFor([](const Event& x) { return x.transactionId == 9; }, nullptr, from));
  for (std::size_t i = from; i < sink->Size(); ++i) EXPECT_EQ(sink->Events()[i].transactionId, 9u);
  ASSERT_EQ(g.async->SetEnable(TRUE), S_OK);
  ASSERT_TRUE(sink->WaitFor([](const Event& x) { return x.kind == Event::DataChange && x.transactionId == 0; },
                            nullptr, sink->Size()));

  // An inactive group sends nothing and refuses a refresh.
  BOOL off = FALSE;
  ASSERT_EQ(g.state->SetState(nullptr, nullptr, &off, nullptr, nullptr, nullptr, nullptr), S_OK);
  EXPECT_EQ(g.async->Refresh2(OPC_DS_CACHE, 10, &cancel), E_FAIL);
}

TEST_F(DaCallbackTest, AsyncReadWriteAndRefreshCompleteWithTheirTransactionIds) {
  MakeGroup(1000);
  OPCHANDLE reg, ro;
  ASSERT_EQ(g.AddItem(u"Registers.Int2", 1, &reg), S_OK);
  ASSERT_EQ(g.AddItem(u"Random.Int2", 2, &ro), S_OK);
  OPCHANDLE handles[3] = {reg, ro, 999};
  VARIANT values[3] = {R8(7), R8(8), R8(9)};
  DWORD cancel = 0;
  HRESULT* errors = nullptr;
  ASSERT_EQ(g.async->Write(3, handles, values, 101, &cancel, &errors), S_FALSE);
  // A read-only item is refused at the call, as an unknown handle is.
  EXPECT_EQ(errors[0], S_OK);
  EXPECT_EQ(errors[1], OPC_E_BADRIGHTS);
  EXPECT_EQ(errors[2], OPC_E_INVALIDHANDLE);
  CoTaskMemFree(errors);
  Event e;
  ASSERT_TRUE(sink->WaitFor([](const Event& x) { return x.kind == Event::WriteComplete; }, &e));
  EXPECT_EQ(e.transactionId, 101u);
  EXPECT_EQ(e.thread, GetCurrentThreadId());
  ASSERT_EQ(e.items.size(), 1u);
  EXPECT_EQ(e.Find(1)->error, S_OK);

  ASSERT_EQ(g.async->Read(2, handles, 102, &cancel, &errors), S_OK);
  CoTaskMemFree(errors);
  ASSERT_TRUE(sink->WaitFor([](const Event& x) { return x.kind == Event::ReadComplete; }, &e));
  EXPECT_EQ(e.transactionId, 102u);
  EXPECT_EQ(AsDouble(e.Find(1)->value), 7);

  ASSERT_EQ(g.async->Refresh2(OPC_DS_DEVICE, 103, &cancel), S_OK);
  ASSERT_TRUE(sink->WaitFor([](const Event& x) { return x.transactionId == 103; }, &e));
  EXPECT_EQ(e.kind, Event::DataChange);
  EXPECT_EQ(e.items.size(), 2u);
}

TEST_F(DaCallbackTest, CancelOfAHeldRequestConfirmsAndNothingElseArrives) {
  MakeGroup(1000);
  OPCHANDLE h = 0;
  ASSERT_EQ(g.AddItem(u"Registers.Int4", 1, &h), S_OK);
  ASSERT_TRUE(sink->WaitFor([](const Event& x) { return x.kind == Event::DataChange; }));
  sim->HoldAsync(true);
  DWORD cancelRead = 0, cancelRefresh = 0;
  HRESULT* errors = nullptr;
  ASSERT_EQ(g.async->Read(1, &h, 201, &cancelRead, &errors), S_OK);
  CoTaskMemFree(errors);
  ASSERT_EQ(g.async->Refresh2(OPC_DS_CACHE, 202, &cancelRefresh), S_OK);
  ASSERT_EQ(g.async->Cancel2(cancelRead), S_OK);
  EXPECT_EQ(g.async->Cancel2(cancelRead), E_FAIL);
  Event e;
  ASSERT_TRUE(sink->WaitFor([](const Event& x) { return x.kind == Event::CancelComplete; }, &e));
  EXPECT_EQ(e.transactionId, 201u);
  EXPECT_EQ(e.thread, GetCurrentThreadId());
  // Released late, the refresh completes; the cancelled read never does.
  sim->HoldAsync(false);
  ASSERT_TRUE(sink->WaitFor([](const Event& x) { return x.transactionId == 202; }));
  EXPECT_EQ(g.async->Cancel2(cancelRefresh), E_FAIL);
  EXPECT_EQ(sink->Count(Event::ReadComplete), 0u);
}

TEST_F(DaCallbackTest, NothingArrivesAfterUnadvise) {
  MakeGroup(10);
  OPCHANDLE h = 0;
  ASSERT_EQ(g.AddItem(u"Random.Int4", 1, &h), S_OK);
  ASSERT_EQ(g.AddItem(u"Signals.Sine", 2, &h), S_OK);
  Sink* other = new Sink;
  DWORD otherCookie = 0;
  ASSERT_EQ(g.point->Advise(static_cast<IOPCDataCallback*>(other), &otherCookie), S_OK);
  ASSERT_TRUE(sink->WaitFor([](const Event& x) { return x.kind == Event::DataChange; }));
  // Callbacks may be queued for this thread when it unadvises: none of them
  // may reach the sink.
  ASSERT_EQ(g.Unadvise(), S_OK);
  std::size_t seen = sink->Size();
  std::size_t otherSeen = other->Size();
  ASSERT_TRUE(PumpUntil([&] { return other->Size() >= otherSeen + 5; }));
  EXPECT_EQ(sink->Size(), seen);
  EXPECT_EQ(g.Unadvise(), CONNECT_E_NOCONNECTION);
  EXPECT_EQ(g.point->Unadvise(otherCookie), S_OK);
  other->Release();
}

TEST_F(DaCallbackTest, NothingArrivesAfterTheClientReleasesTheServer) {
  // A client that lets go of its server and groups without unadvising: its
  // sink is released and called no more, while another client's goes on.
  MakeGroup(10);
  OPCHANDLE h = 0;
  ASSERT_EQ(g.AddItem(u"Random.Int4", 1, &h), S_OK);
  Connection other;
  ASSERT_EQ(other.Connect(), S_OK);
  Group og;
  ASSERT_GE(og.Add(other.server.p, u"og", 10), 0);
  Sink* marker = new Sink;
  ASSERT_EQ(og.Advise(static_cast<IOPCDataCallback*>(marker)), S_OK);
  ASSERT_EQ(og.AddItem(u"Random.Int4", 2, &h), S_OK);
  ASSERT_TRUE(sink->WaitFor([](const Event& x) { return x.kind == Event::DataChange; }));
  g.Reset();
  c.Reset();
  std::size_t seen = sink->Size();
  std::size_t markerSeen = marker->Size();
  ASSERT_TRUE(PumpUntil([&] { return marker->Size() >= markerSeen + 5; }));
  EXPECT_EQ(sink->Size(), seen);
  EXPECT_EQ(sink->AddRef(), 2u);  // only the test's own reference is left
  sink->Release();
  EXPECT_EQ(og.Unadvise(), S_OK);
  og.Reset();
  marker->Release();
}

TEST_F(DaCallbackTest, UnadviseInTheMultithreadedApartmentStopsCallbacksAtOnce) {
  // The sinks live in the multithreaded apartment here: callbacks come on
  // the server's own thread while the client thread unadvises. A second
  // sink on the same group shows the server went on calling.
  std::atomic<bool> done{false};
  std::thread client([&] {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    // A connection of this apartment: the fixture's lives in the main
    // thread's single-threaded apartment and refuses calls from here.
    Connection mc;
    ASSERT_EQ(mc.Connect(), S_OK);
    Group mg;
    Sink* probe = new Sink;
    Sink* marker = new Sink;
    ASSERT_GE(mg.Add(mc.server.p, u"mta", 10), 0);
    OPCHANDLE h;
    ASSERT_EQ(mg.AddItem(u"Random.Int4", 1, &h), S_OK);
    ASSERT_EQ(mg.AddItem(u"Signals.Ramp", 2, &h), S_OK);
    ASSERT_EQ(mg.Advise(static_cast<IOPCDataCallback*>(marker)), S_OK);
    DWORD markerCookie = mg.cookie;
    for (int round = 0; round < 10; ++round) {
      ASSERT_EQ(mg.point->Advise(static_cast<IOPCDataCallback*>(probe), &mg.cookie), S_OK);
      std::size_t before = probe->Size();
      ASSERT_TRUE(PumpUntil([&] { return probe->Size() > before; }));
      ASSERT_EQ(mg.Unadvise(), S_OK);
      std::size_t after = probe->Size();
      std::size_t markerNow = marker->Size();
      ASSERT_TRUE(PumpUntil([&] { return marker->Size() >= markerNow + 2; }));
      EXPECT_EQ(probe->Size(), after) << "round " << round;
    }
    for (const auto& e : probe->Events()) EXPECT_NE(e.thread, GetCurrentThreadId());
    EXPECT_EQ(mg.point->Unadvise(markerCookie), S_OK);
    mg.Reset();
    mc.Reset();
    probe->Release();
    marker->Release();
    CoUninitialize();
    done = true;
  });
  ASSERT_TRUE(PumpUntil([&] { return done.load(); }, 60000));
  client.join();
}

TEST_F(DaCallbackTest, UnadviseAndStopFromInsideTheCallback) {
  // The client reacts inside its own callback, on its apartment thread,
  // while the server's thread waits for that callback to return.
  MakeGroup(10);
  OPCHANDLE h = 0;
  ASSERT_EQ(g.AddItem(u"Random.Int4", 1, &h), S_OK);
  std::atomic<int> calls{0};
  sink->onEvent = [&](const Event&) {
    if (++calls == 1) {
      EXPECT_EQ(g.Unadvise(), S_OK);
    }
  };
  ASSERT_TRUE(PumpUntil([&] { return calls.load() >= 1; }));
  Sink* other = new Sink;
  DWORD otherCookie = 0;
  ASSERT_EQ(g.point->Advise(static_cast<IOPCDataCallback*>(other), &otherCookie), S_OK);
  ASSERT_TRUE(PumpUntil([&] { return other->Size() >= 3; }));
  EXPECT_EQ(calls.load(), 1);

  std::atomic<bool> stopped{false};
  other->onEvent = [&](const Event&) {
    if (!stopped.exchange(true)) sim->Stop();
  };
  ASSERT_TRUE(PumpUntil([&] { return stopped.load(); }));
  std::size_t seen = other->Size();
  EXPECT_FALSE(sim->Running());
  OPCSERVERSTATUS* st = nullptr;
  EXPECT_EQ(c.server->GetStatus(&st), RPC_E_DISCONNECTED);
  // The server's thread ends on its own and calls no more.
  sim->Start();
  Connection again;
  ASSERT_EQ(again.Connect(), S_OK);
  ASSERT_TRUE(PumpUntil([&] { return sim->ConnectionCount() == 1; }));
  EXPECT_EQ(other->Size(), seen);
  other->onEvent = nullptr;
  other->Release();
}

TEST_F(DaCallbackTest, ShutdownRequestReachesTheAdvisedClient) {
  Ptr<IConnectionPoint> cp;
  ASSERT_EQ(c.cpc->FindConnectionPoint(IID_IOPCShutdown, cp.out()), S_OK);
  DWORD cookie = 0;
  ASSERT_EQ(cp->Advise(static_cast<IOPCShutdown*>(sink), &cookie), S_OK);
  sim->RequestShutdown(u"operator request");
  Event e;
  ASSERT_TRUE(sink->WaitFor([](const Event& x) { return x.kind == Event::Shutdown; }, &e));
  EXPECT_EQ(e.reason, u"operator request");
  EXPECT_EQ(e.thread, GetCurrentThreadId());
  // Stopping sends the notice, then disconnects; a client that stops the
  // server again from inside the notice does not hold it up.
  std::size_t from = sink->Size();
  sink->onEvent = [this](const Event& x) {
    if (x.kind == Event::Shutdown) sim->Stop();
  };
  sim->Stop(u"maintenance");
  sink->onEvent = nullptr;
  ASSERT_TRUE(sink->WaitFor([](const Event& x) { return x.reason == u"maintenance"; }, nullptr, from));
  OPCSERVERSTATUS* st = nullptr;
  EXPECT_EQ(c.server->GetStatus(&st), RPC_E_DISCONNECTED);
}

TEST_F(DaCallbackTest, RefusedAdvisesFail) {
  sim->RefuseAdvise(IID_IOPCShutdown, E_ACCESSDENIED);
  sim->RefuseAdvise(IID_IOPCDataCallback, CONNECT_E_ADVISELIMIT);
  Ptr<IConnectionPoint> cp;
  ASSERT_EQ(c.cpc->FindConnectionPoint(IID_IOPCShutdown, cp.out()), S_OK);
  DWORD cookie = 7;
  EXPECT_EQ(cp->Advise(static_cast<IOPCShutdown*>(sink), &cookie), E_ACCESSDENIED);
  EXPECT_EQ(cookie, 0u);
  ASSERT_GE(g.Add(c.server.p, u"g", 100), 0);
  EXPECT_EQ(g.Advise(static_cast<IOPCDataCallback*>(sink)), CONNECT_E_ADVISELIMIT);
  // Without an advised callback asynchronous calls are refused.
  DWORD cancel;
  EXPECT_EQ(g.async->Refresh2(OPC_DS_CACHE, 1, &cancel), CONNECT_E_NOCONNECTION);
}

TEST_F(DaCallbackTest, DelayedMethodsAndLateCompletions) {
  MakeGroup(1000);
  OPCHANDLE h = 0;
  ASSERT_EQ(g.AddItem(u"Registers.Int4", 1, &h), S_OK);
  sim->DelayMethod("IOPCCommon::GetLocaleID", 100);
  auto start = std::chrono::steady_clock::now();
  LCID lcid;
  ASSERT_EQ(c.common->GetLocaleID(&lcid), S_OK);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));

  sim->SetAsyncDelay(150);
  DWORD cancel;
  HRESULT* errors = nullptr;
  start = std::chrono::steady_clock::now();
  ASSERT_EQ(g.async->Read(1, &h, 301, &cancel, &errors), S_OK);
  CoTaskMemFree(errors);
  ASSERT_TRUE(sink->WaitFor([](const Event& x) { return x.transactionId == 301; }));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
}

TEST_F(DaCallbackTest, HungMethodReturnsWhenReleasedOrStopped) {
  for (bool byStop : {false, true}) {
    sim->HangMethod("IOPCServer::GetStatus", true);
    std::atomic<bool> returned{false};
    std::atomic<bool> connected{false};
    HRESULT result = S_OK;
    std::thread caller([&] {
      CoInitializeEx(nullptr, COINIT_MULTITHREADED);
      Connection mc;  // the caller's own connection (apartment rule)
      EXPECT_EQ(mc.Connect(), S_OK);
      connected = true;
      OPCSERVERSTATUS* st = nullptr;
      result = mc.server.p ? mc.server->GetStatus(&st) : E_FAIL;
      if (st) {
        CoTaskMemFree(st->szVendorInfo);
        CoTaskMemFree(st);
      }
      returned = true;
      mc.Reset();
      CoUninitialize();
    });
    while (!connected.load()) std::this_thread::yield();
    EXPECT_FALSE(returned.load());
    if (byStop)
      sim->Stop();
    else
      sim->HangMethod("IOPCServer::GetStatus", false);
    caller.join();
    EXPECT_EQ(result, byStop ? RPC_E_DISCONNECTED : S_OK);
  }
}

TEST_F(DaCallbackTest, ServerObjectsKeepTheApartmentRule) {
  // The fixture's server lives in this thread's single-threaded apartment:
  // another thread may not call it directly, nor may a thread outside COM.
  IOPCServer* server = c.server.p;
  HRESULT fromMta = S_OK, fromNowhere = S_OK;
  std::thread([&] {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    OPCSERVERSTATUS* st = nullptr;
    fromMta = server->GetStatus(&st);
    CoUninitialize();
  }).join();
  std::thread([&] {
    LCID lcid = 0;
    fromNowhere = c.common->GetLocaleID(&lcid);
  }).join();
  EXPECT_EQ(fromMta, RPC_E_WRONG_THREAD);
  EXPECT_EQ(fromNowhere, CO_E_NOTINITIALIZED);
  LCID lcid = 0;
  EXPECT_EQ(c.common->GetLocaleID(&lcid), S_OK);
  // Each call is recorded with its thread.
  auto calls = sim->Calls();
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls.back().method, "IOPCCommon::GetLocaleID");
  EXPECT_EQ(calls.back().thread, GetCurrentThreadId());
}

}  // namespace
}  // namespace kvsim::test

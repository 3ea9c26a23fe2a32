// Activation through the class registry, task memory, enumerators,
// the apartment rule, apartments and calls into a single-threaded apartment.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "kvwin/fault.h"
#include "kvwin/win32.h"

namespace {

// kClsid is the class the fixture registers; Obj answers kIidA and kIidB but never kIidMissing,
// which is how tests get per-entry E_NOINTERFACE; kCategory is the only category the class is
// registered under.
constexpr CLSID kClsid = {0x1234ABCD, 0x1, 0x2, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr IID kIidA = {0xA, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}};
constexpr IID kIidB = {0xB, 0, 0, {0, 0, 0, 0, 0, 0, 0, 2}};
constexpr IID kIidMissing = {0xC, 0, 0, {0, 0, 0, 0, 0, 0, 0, 3}};
constexpr CATID kCategory = {0x63D5F432, 0xCFE4, 0x11D1, {0xB2, 0xC8, 0x00, 0x60, 0x08, 0x3B, 0xA1, 0xFB}};

// Counts Obj instances alive; TearDown expects zero, so any reference a test forgets to release
// fails that test.
std::atomic<int> g_live{0};

// An object answering IUnknown, A and B (A and B share the one vtable).
class Obj final : public IUnknown {
 public:
  Obj() { ++g_live; }
  ~Obj() { --g_live; }
  // Each accepted IID yields the same pointer plus one reference; a refused IID nulls *ppv so the
  // caller never keeps a stale pointer.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, kIidA) || IsEqualGUID(riid, kIidB)) {
      *ppv = this;
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }

 private:
  // Starts at 1 for the creator's reference, which MakeObj drops.
  std::atomic<ULONG> refs_{1};
};

// Factory handed to the registry. The count goes 1 on construction, 2 after a successful
// QueryInterface, 1 after Release, so the caller owns the only reference; if QueryInterface fails,
// the Release takes it to 0 and the object is deleted.
HRESULT MakeObj(REFIID riid, void** out) {
  auto* o = new Obj;
  HRESULT hr = o->QueryInterface(riid, out);
  o->Release();
  return hr;
}

class Com : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fixture's thread joins the multithreaded apartment before anything is registered or
    // created.
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    kvwin::ClassRegistration reg;
    reg.clsid = kClsid;
    reg.progId = u"Test.Server.1";
    reg.userTypeName = u"Test server";
    reg.categories = {kCategory};
    reg.factory = MakeObj;
    // The same class is registered twice, under the empty host name and under PlantHost, so
    // creation on this machine and on the named host both find it.
    ASSERT_EQ(kvwin::RegisterComClass(u"", reg), S_OK);
    ASSERT_EQ(kvwin::RegisterComClass(u"PlantHost", reg), S_OK);
  }
  void TearDown() override {
    kvwin::UnregisterComClass(u"", kClsid);
    kvwin::UnregisterHost(u"PlantHost");
    // Fault injection is cleared after every test so the next one starts with none.
    kvwin::fault::Reset();
    CoUninitialize();
    EXPECT_EQ(g_live.load(), 0);
  }
};

HRESULT Create(const char16_t* host, std::vector<const IID*> iids, std::vector<MULTI_QI>& qi) {
  qi.clear();
  // Each entry starts with a bogus pointer 1 and hr 12345 so the checks can tell that the call
  // overwrote both fields of every entry.
  for (auto* iid : iids) qi.push_back(MULTI_QI{iid, reinterpret_cast<IUnknown*>(1), 12345});
  std::u16string name = host ? host : u"";
  // A null host gives a null server name; otherwise the name must outlive the call, hence the
  // local copy.
  COSERVERINFO info{0, host ? name.data() : nullptr, nullptr, 0};
  return CoCreateInstanceEx(kClsid, nullptr, CLSCTX_ALL, &info, static_cast<DWORD>(qi.size()), qi.data());
}

void ReleaseAll(std::vector<MULTI_QI>& qi) {
  // Only entries that received an interface hold a reference; failed ones were set to null.
  for (auto& q : qi)
    if (q.pItf) q.pItf->Release();
}

TEST_F(Com, CreateWithSomeInterfacesMissing) {
  std::vector<MULTI_QI> qi;
  // Mixed results give CO_S_NOTALLINTERFACES with each entry's own hr; the missing IID leaves a
  // null pointer beside two good ones.
  EXPECT_EQ(Create(nullptr, {&IID_IUnknown, &kIidMissing, &kIidB}, qi), CO_S_NOTALLINTERFACES);
  EXPECT_EQ(qi[0].hr, S_OK);
  EXPECT_NE(qi[0].pItf, nullptr);
  EXPECT_EQ(qi[1].hr, E_NOINTERFACE);
  EXPECT_EQ(qi[1].pItf, nullptr);
  EXPECT_EQ(qi[2].hr, S_OK);
  ReleaseAll(qi);
  EXPECT_EQ(Create(u"localhost", {&kIidA, &kIidB}, qi), S_OK);
  ReleaseAll(qi);
  // When the only requested interface is unavailable, the whole call fails with E_NOINTERFACE.
  EXPECT_EQ(Create(u"", {&kIidMissing}, qi), E_NOINTERFACE);
  EXPECT_EQ(qi[0].pItf, nullptr);
}

TEST_F(Com, HostsAndClasses) {
  std::vector<MULTI_QI> qi;
  // These names all count as this machine and use the empty-host registration.
  for (const char16_t* local : {u"127.0.0.1", u"::1", u"LOCALHOST"}) {
    EXPECT_EQ(Create(local, {&kIidA}, qi), S_OK);
    ReleaseAll(qi);
  }
  EXPECT_EQ(Create(u"planthost", {&kIidA}, qi), S_OK);  // names ignore case
  ReleaseAll(qi);
  // An unknown host fails the whole call and copies its error into each entry, pointers left null.
  EXPECT_EQ(Create(u"nosuchhost", {&kIidA, &kIidB}, qi), RPC_S_SERVER_UNAVAILABLE);
  EXPECT_EQ(qi[0].hr, RPC_S_SERVER_UNAVAILABLE);
  EXPECT_EQ(qi[1].pItf, nullptr);
  // Removing only the local registration makes local creation fail even though the PlantHost
  // registration remains.
  kvwin::UnregisterComClass(u"", kClsid);
  EXPECT_EQ(Create(nullptr, {&kIidA}, qi), REGDB_E_CLASSNOTREG);
  EXPECT_EQ(qi[0].pItf, nullptr);
  EXPECT_EQ(qi[0].hr, REGDB_E_CLASSNOTREG);
}

TEST_F(Com, BadArgumentsAndUninitialisedCaller) {
  MULTI_QI one{&kIidA, nullptr, S_OK};
  IUnknown* outer = reinterpret_cast<IUnknown*>(&one);
  // A non-null outer unknown asks for aggregation, which is refused; the pointer is never used as
  // an object.
  EXPECT_EQ(CoCreateInstanceEx(kClsid, outer, CLSCTX_ALL, nullptr, 1, &one), CLASS_E_NOAGGREGATION);
  // Zero entries and an entry with a null IID are both rejected as arguments.
  EXPECT_EQ(CoCreateInstanceEx(kClsid, nullptr, CLSCTX_ALL, nullptr, 0, &one), E_INVALIDARG);
  MULTI_QI nullIid{nullptr, nullptr, S_OK};
  EXPECT_EQ(CoCreateInstanceEx(kClsid, nullptr, CLSCTX_ALL, nullptr, 1, &nullIid), E_INVALIDARG);
  // Leaving the apartment makes activation fail with CO_E_NOTINITIALIZED; the re-initialisation
  // afterwards keeps TearDown's CoUninitialize balanced.
  CoUninitialize();
  EXPECT_EQ(CoCreateInstanceEx(kClsid, nullptr, CLSCTX_ALL, nullptr, 1, &one), CO_E_NOTINITIALIZED);
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
}

TEST_F(Com, UnresponsiveHostTimesOut) {
  // The last argument is how long the call waits on the host before failing as unavailable;
  // switching the fault off restores creation.
  kvwin::fault::SetHostUnresponsive(u"PlantHost", true, 20);
  std::vector<MULTI_QI> qi;
  EXPECT_EQ(Create(u"PlantHost", {&kIidA}, qi), RPC_S_SERVER_UNAVAILABLE);
  kvwin::fault::SetHostUnresponsive(u"PlantHost", false);
  EXPECT_EQ(Create(u"PlantHost", {&kIidA}, qi), S_OK);
  ReleaseAll(qi);
  // This machine under any of its names.
  kvwin::fault::SetHostUnresponsive(u"localhost", true, 20);
  for (const char16_t* local : {u"", u"127.0.0.1", u"LocalHost"})
    EXPECT_EQ(Create(local, {&kIidA}, qi), RPC_S_SERVER_UNAVAILABLE);
  kvwin::fault::SetHostUnresponsive(u"127.0.0.1", false);
  EXPECT_EQ(Create(nullptr, {&kIidA}, qi), S_OK);
  ReleaseAll(qi);
}

TEST_F(Com, ProgIdsAndCategories) {
  CLSID c;
  // ProgID lookup ignores case: the lower-case form finds the registered Test.Server.1.
  EXPECT_EQ(CLSIDFromProgID(u"test.server.1", &c), S_OK);
  EXPECT_TRUE(IsEqualGUID(c, kClsid));
  EXPECT_EQ(CLSIDFromProgID(u"No.Such.Server", &c), CO_E_CLASSSTRING);
  // A braced CLSID string is accepted as well and yields kClsid.
  EXPECT_EQ(CLSIDFromProgID(u"{1234ABCD-0001-0002-0102-030405060708}", &c), S_OK);
  EXPECT_TRUE(IsEqualGUID(c, kClsid));
  LPOLESTR progId = nullptr;
  // The ProgID comes back in task memory, so the test frees it with CoTaskMemFree.
  EXPECT_EQ(ProgIDFromCLSID(kClsid, &progId), S_OK);
  EXPECT_EQ(std::u16string(progId), u"Test.Server.1");
  CoTaskMemFree(progId);
  // Asking for a class never registered returns REGDB_E_CLASSNOTREG and leaves the out pointer
  // null.
  EXPECT_EQ(ProgIDFromCLSID(kIidA, &progId), REGDB_E_CLASSNOTREG);
  EXPECT_EQ(progId, nullptr);

  std::vector<CLSID> classes;
  // Category queries go to a named host: the class under kCategory is found once, a category
  // nobody registered finds nothing but still succeeds, and an unknown host fails as unavailable.
  EXPECT_EQ(kvwin::ClassesOfCategories(u"PlantHost", {kCategory}, {kCategory}, &classes), S_OK);
  ASSERT_EQ(classes.size(), 1u);
  EXPECT_EQ(kvwin::ClassesOfCategories(u"PlantHost", {kIidA}, {}, &classes), S_OK);
  EXPECT_TRUE(classes.empty());
  EXPECT_EQ(kvwin::ClassesOfCategories(u"other", {}, {}, &classes), RPC_S_SERVER_UNAVAILABLE);
  std::u16string name, desc;
  // ClassDetails reports the registered user type name as the description.
  EXPECT_EQ(kvwin::ClassDetails(u"PlantHost", kClsid, &name, &desc), S_OK);
  EXPECT_EQ(desc, u"Test server");
  EXPECT_EQ(kvwin::ProgIdToClsid(u"PlantHost", u"Test.Server.1", &c), S_OK);
}

TEST_F(Com, TaskMemoryAndAllocator) {
  void* p = CoTaskMemAlloc(10);
  ASSERT_NE(p, nullptr);
  IMalloc* m = nullptr;
  ASSERT_EQ(CoGetMalloc(1, &m), S_OK);
  // The allocator remembers each block's requested size, also across Realloc.
  EXPECT_EQ(m->GetSize(p), 10u);
  p = m->Realloc(p, 100);
  EXPECT_EQ(m->GetSize(p), 100u);
  EXPECT_EQ(m->Realloc(p, 0), nullptr);  // frees it (LeakSanitizer checks)
  m->Release();
  // Freeing null is accepted.
  CoTaskMemFree(nullptr);
  // A context of 0 fails and nulls the out pointer.
  EXPECT_EQ(CoGetMalloc(0, &m), E_INVALIDARG);
  EXPECT_EQ(m, nullptr);
  // One injected failure: the next allocation returns null and the following one, even of zero
  // bytes, succeeds with a non-null block.
  kvwin::fault::FailAllocations(1);
  EXPECT_EQ(CoTaskMemAlloc(1), nullptr);
  void* q = CoTaskMemAlloc(0);
  EXPECT_NE(q, nullptr);
  CoTaskMemFree(q);
}

TEST_F(Com, StringEnumeratorBatches) {
  IEnumString* e = nullptr;
  ASSERT_EQ(kvwin::CreateEnumString({u"a", u"bb", u"ccc"}, &e), S_OK);
  LPOLESTR got[2];
  ULONG n = 0;
  // With three strings, batches of two give S_OK with 2, then S_FALSE with 1, then S_FALSE with 0;
  // each returned string is its own task-memory block the caller frees.
  EXPECT_EQ(e->Next(2, got, &n), S_OK);
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(std::u16string(got[1]), u"bb");
  for (ULONG i = 0; i < n; ++i) CoTaskMemFree(got[i]);
  EXPECT_EQ(e->Next(2, got, &n), S_FALSE);
  EXPECT_EQ(n, 1u);
  CoTaskMemFree(got[0]);
  EXPECT_EQ(e->Next(2, got, &n), S_FALSE);
  EXPECT_EQ(n, 0u);
  e->Reset();
  kvwin::fault::FailAllocations(1);
  // An allocation failure in Next reports E_OUTOFMEMORY and leaves the position where it was, so
  // the retry returns the first string.
  EXPECT_EQ(e->Next(1, got, &n), E_OUTOFMEMORY);
  EXPECT_EQ(e->Next(1, got, &n), S_OK);  // nothing was skipped
  EXPECT_EQ(std::u16string(got[0]), u"a");
  CoTaskMemFree(got[0]);
  e->Release();

  IEnumGUID* g = nullptr;
  ASSERT_EQ(kvwin::CreateEnumGUID({kClsid}, &g), S_OK);
  GUID out[16];
  // Asking for more GUIDs than remain returns S_FALSE with the count actually filled.
  EXPECT_EQ(g->Next(16, out, &n), S_FALSE);
  EXPECT_EQ(n, 1u);
  g->Release();
}

TEST_F(Com, ActivationCanFailWithoutAFailingEntry) {
  // The injected failure sets only the call's result: the loop checks that each entry was
  // rewritten to a null pointer and S_OK; passing S_OK turns the fault off.
  kvwin::fault::FailActivationWithoutEntries(kClsid, E_FAIL);
  std::vector<MULTI_QI> qi;
  EXPECT_EQ(Create(nullptr, {&IID_IUnknown, &kIidA}, qi), E_FAIL);
  for (const auto& q : qi) {
    EXPECT_EQ(q.pItf, nullptr);
    EXPECT_EQ(q.hr, S_OK);
  }
  kvwin::fault::FailActivationWithoutEntries(kClsid, S_OK);
  EXPECT_EQ(Create(nullptr, {&IID_IUnknown}, qi), S_OK);
  ReleaseAll(qi);
}

TEST(Apartment, CallerApartmentRule) {
  ASSERT_EQ(CoInitialize(nullptr), S_OK);
  // This reference is used later from other threads and after its apartment has ended.
  const kvwin::ApartmentRef sta = kvwin::CurrentApartment();
  EXPECT_EQ(kvwin::CheckCallerApartment(sta), S_OK);
  HRESULT fromMta = S_OK, fromNowhere = S_OK, mtaObject = E_FAIL;
  // From an MTA thread the STA's reference is refused with RPC_E_WRONG_THREAD, while an empty
  // ApartmentRef is accepted there.
  std::thread([&] {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    fromMta = kvwin::CheckCallerApartment(sta);
    mtaObject = kvwin::CheckCallerApartment(kvwin::ApartmentRef{});
    CoUninitialize();
  }).join();
  // A thread that never initialised COM gets CO_E_NOTINITIALIZED even for an empty ApartmentRef.
  std::thread([&] { fromNowhere = kvwin::CheckCallerApartment(kvwin::ApartmentRef{}); }).join();
  EXPECT_EQ(fromMta, RPC_E_WRONG_THREAD);
  EXPECT_EQ(mtaObject, S_OK);
  EXPECT_EQ(fromNowhere, CO_E_NOTINITIALIZED);
  CoUninitialize();
  // The apartment has ended: its objects are gone.
  ASSERT_EQ(CoInitialize(nullptr), S_OK);
  // A new STA on the same thread is a different apartment, so the old reference reports
  // RPC_E_DISCONNECTED.
  EXPECT_EQ(kvwin::CheckCallerApartment(sta), RPC_E_DISCONNECTED);
  CoUninitialize();
}

TEST(Apartment, InitialisationKinds) {
  EXPECT_EQ(CoInitialize(nullptr), S_OK);
  // A repeated STA initialisation returns S_FALSE and needs its own CoUninitialize; asking for the
  // MTA instead fails and adds nothing, hence exactly two CoUninitialize calls below.
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_FALSE);
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);
  EXPECT_EQ(kvwin::CurrentApartment().threadId, GetCurrentThreadId());
  CoUninitialize();
  CoUninitialize();
  // Once the count reaches zero the thread has no apartment and the reference carries thread id 0.
  EXPECT_EQ(kvwin::CurrentApartment().threadId, 0u);
}

// An STA thread: a message handler that runs until a call has arrived, and a
// log of what ran, in order, on the apartment thread.
struct Sta {
  // Manual-reset events: ready is set once apartment and threadId are filled in, entered once the
  // WM_USER handler runs.
  HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE entered = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  kvwin::ApartmentRef apartment;
  DWORD threadId = 0;
  // Read from the calling thread while the STA thread writes it, hence atomic.
  std::atomic<bool> inHandler{false};
  // The test reads it only after the STA thread has exited.
  std::vector<std::string> log;  // touched only on the STA thread
  ~Sta() {
    CloseHandle(ready);
    CloseHandle(entered);
  }
};

DWORD StaMain(void* p) {
  auto* sta = static_cast<Sta*>(p);
  CoInitialize(nullptr);
  sta->apartment = kvwin::CurrentApartment();
  sta->threadId = GetCurrentThreadId();
  SetEvent(sta->ready);
  MSG msg;
  // This pump is what lets incoming calls run on this thread; it ends on WM_QUIT.
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    if (msg.message == WM_USER) {
      sta->inHandler = true;
      sta->log.push_back("handler begins");
      SetEvent(sta->entered);
      // Stay in the handler until input (the call) has arrived, without
      // pumping: the call must wait for the handler to return.
      MsgWaitForMultipleObjects(0, nullptr, FALSE, INFINITE, QS_ALLINPUT);
      sta->log.push_back("handler ends");
      sta->inHandler = false;
    }
  }
  CoUninitialize();
  return 0;
}

struct CallArgs {
  Sta* sta;
  // The defaults are the failing answers, so a call that never ran fails every check: E_FAIL,
  // thread 0, overlapped true.
  HRESULT result = E_FAIL;
  DWORD ranOn = 0;
  bool overlapped = true;
};

DWORD CallIntoSta(void* p) {
  auto* args = static_cast<CallArgs*>(p);
  // The callback returns S_FALSE so the test can see its own HRESULT handed back through
  // CallInApartment.
  args->result = kvwin::CallInApartment(args->sta->apartment, [args] {
    args->ranOn = GetCurrentThreadId();
    // True here would mean the call ran while the WM_USER handler was still active, nested inside
    // it.
    args->overlapped = args->sta->inHandler.load();
    args->sta->log.push_back("call");
    return S_FALSE;
  });
  return 0;
}

TEST(Apartment, CallRunsOnTheStaThreadBetweenMessages) {
  Sta sta;
  HANDLE t = CreateThread(nullptr, 0, StaMain, &sta, 0, nullptr);
  // Waiting for ready ensures threadId and apartment are set before use; waiting for entered
  // ensures the call arrives while the handler is busy.
  ASSERT_EQ(WaitForSingleObject(sta.ready, 30000), WAIT_OBJECT_0);
  ASSERT_TRUE(PostThreadMessageW(sta.threadId, WM_USER, 0, 0));
  ASSERT_EQ(WaitForSingleObject(sta.entered, 30000), WAIT_OBJECT_0);
  CallArgs args{&sta};
  HANDLE caller = CreateThread(nullptr, 0, CallIntoSta, &args, 0, nullptr);
  ASSERT_EQ(WaitForSingleObject(caller, 30000), WAIT_OBJECT_0);
  EXPECT_EQ(args.result, S_FALSE);
  EXPECT_EQ(args.ranOn, sta.threadId);
  // The call ran on the STA thread, but only after the handler returned, as the log order
  // confirms.
  EXPECT_FALSE(args.overlapped);
  PostThreadMessageW(sta.threadId, WM_QUIT, 0, 0);
  ASSERT_EQ(WaitForSingleObject(t, 30000), WAIT_OBJECT_0);
  EXPECT_EQ(sta.log, (std::vector<std::string>{"handler begins", "handler ends", "call"}));
  // The apartment has ended: calls into it fail instead of hanging.
  EXPECT_EQ(kvwin::CallInApartment(sta.apartment, [] { return S_OK; }), RPC_E_DISCONNECTED);
  CloseHandle(caller);
  CloseHandle(t);
}

DWORD StaBlocked(void* p) {
  auto* sta = static_cast<Sta*>(p);
  CoInitialize(nullptr);
  sta->apartment = kvwin::CurrentApartment();
  SetEvent(sta->ready);
  // The thread sits in a plain wait, so a call into its apartment cannot run.
  WaitForSingleObject(sta->entered, INFINITE);  // busy, not pumping
  MSG msg;
  PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE);  // would run anything still queued
  CoUninitialize();
  return 0;
}

TEST(Apartment, CallTimesOutWhileTheApartmentDoesNotPump) {
  Sta sta;
  HANDLE t = CreateThread(nullptr, 0, StaBlocked, &sta, 0, nullptr);
  ASSERT_EQ(WaitForSingleObject(sta.ready, 30000), WAIT_OBJECT_0);
  std::atomic<bool> ran{false};
  // The last argument is the call's time-out; the thread does not pump, so the call gives up with
  // RPC_E_TIMEOUT.
  EXPECT_EQ(kvwin::CallInApartment(sta.apartment, [&] { ran = true; return S_OK; }, 20), RPC_E_TIMEOUT);
  SetEvent(sta.entered);
  ASSERT_EQ(WaitForSingleObject(t, 30000), WAIT_OBJECT_0);
  EXPECT_FALSE(ran.load());  // a call that timed out never runs later
  CloseHandle(t);
}

struct TwoStas {
  Sta a, b;
};

DWORD CallBack(void* p) {
  auto* two = static_cast<TwoStas*>(p);
  CoInitialize(nullptr);
  two->b.apartment = kvwin::CurrentApartment();
  two->b.threadId = GetCurrentThreadId();
  SetEvent(two->b.ready);
  MSG msg;
  // B only pumps; each call into B runs from inside this loop.
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
  }
  CoUninitialize();
  return 0;
}

TEST(Apartment, NestedCallsBetweenTwoStasDoNotDeadlock) {
  TwoStas two;
  HANDLE tb = CreateThread(nullptr, 0, CallBack, &two, 0, nullptr);
  ASSERT_EQ(WaitForSingleObject(two.b.ready, 30000), WAIT_OBJECT_0);
  // This thread becomes the second STA; B is already running and pumping.
  ASSERT_EQ(CoInitialize(nullptr), S_OK);
  kvwin::ApartmentRef self = kvwin::CurrentApartment();
  DWORD me = GetCurrentThreadId();
  DWORD innerRanOn = 0;
  // This thread (an STA) calls into B; B's call calls back into this STA,
  // which serves it while waiting.
  HRESULT hr = kvwin::CallInApartment(two.b.apartment, [&] {
    // The inner call targets this thread, which is blocked in the outer call; it runs only because
    // the waiting STA serves incoming calls.
    return kvwin::CallInApartment(self, [&] {
      innerRanOn = GetCurrentThreadId();
      return S_OK;
    });
  });
  EXPECT_EQ(hr, S_OK);
  EXPECT_EQ(innerRanOn, me);
  // An exception thrown by the callback is caught on B and reported as RPC_E_SERVERFAULT instead
  // of reaching the caller.
  EXPECT_EQ(kvwin::CallInApartment(two.b.apartment, []() -> HRESULT { throw 1; }), RPC_E_SERVERFAULT);
  CoUninitialize();
  // WM_QUIT ends B's pump so its thread can uninitialise and exit.
  PostThreadMessageW(two.b.threadId, WM_QUIT, 0, 0);
  ASSERT_EQ(WaitForSingleObject(tb, 30000), WAIT_OBJECT_0);
  CloseHandle(tb);
}

// A server that blocks its caller's apartment thread in a call (an
// outgoing call on the caller's side) and calls back into that apartment
// meanwhile: the callback runs on the waiting thread, which then goes on
// waiting until the server answers. An apartment-less caller just waits.
TEST(Apartment, AnStaWaitingInAnOutgoingCallTakesIncomingCalls) {
  std::mutex mu;
  std::condition_variable cv;
  bool answered = false;
  // The same scenario runs once with this thread as an STA and once with no COM apartment on it.
  for (bool sta : {true, false}) {
    // Reset each round because the predicate reads it.
    answered = false;
    if (sta) {
      ASSERT_EQ(CoInitialize(nullptr), S_OK);
    }
    const kvwin::ApartmentRef self = kvwin::CurrentApartment();
    const DWORD me = GetCurrentThreadId();
    DWORD callbackRanOn = 0;
    HRESULT callback = E_FAIL;
    std::thread server([&] {
      // self is this thread's apartment in the first round and an empty reference in the second.
      callback = kvwin::CallInApartment(self, [&] {
        callbackRanOn = GetCurrentThreadId();
        return S_OK;
      });
      {
        std::lock_guard<std::mutex> lock(mu);
        // Set under mu, so the predicate, evaluated under the same lock, cannot miss it before the
        // notify.
        answered = true;
      }
      cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(mu);
    // WaitInOutgoingCall takes the locked mutex and returns true once the predicate holds before
    // the deadline.
    EXPECT_TRUE(kvwin::WaitInOutgoingCall(lock, cv, std::chrono::steady_clock::now() + std::chrono::seconds(30),
                                          [&] { return answered; }));
    lock.unlock();
    server.join();
    EXPECT_EQ(callback, S_OK);
    // Without an apartment the call is direct, on the server's thread.
    EXPECT_EQ(callbackRanOn == me, sta);
    if (sta) CoUninitialize();
  }
  // The deadline still ends a wait that nothing answers.
  std::unique_lock<std::mutex> lock(mu);
  EXPECT_FALSE(kvwin::WaitInOutgoingCall(lock, cv, std::chrono::steady_clock::now() + std::chrono::milliseconds(20),
                                         [] { return false; }));
}

}  // namespace

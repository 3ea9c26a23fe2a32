// The round trip of a server query through the posting protocol, beside
// its peers measured in the same run (median and 99th percentile of many
// calls, microseconds):
//
// direct:       the bench thread calls the simulated server itself
//               (IOPCItemProperties::QueryAvailableProperties of one item,
//               results freed): the server's own work, no hand-off.
// server thread: the same query as a request record posted to a client's
//               server thread (host thread -> server thread -> simulated
//               server -> back), copying the results into the record.
// bare protocol: post-and-wait of an empty record to a thread that only
//               completes it: the hand-off alone.
//
// The engine's hand-off overhead is "server thread" minus "direct".
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "kvsim/da_sim.h"
#include "server_thread.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kWarmup = 500;
constexpr int kCalls = 20000;

struct Stats {
  double median, p99;
};

template <class F>
Stats measure(F&& call) {
  for (int i = 0; i < kWarmup; ++i) call();
  std::vector<double> us(kCalls);
  for (int i = 0; i < kCalls; ++i) {
    auto t0 = Clock::now();
    call();
    us[i] = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
  }
  std::sort(us.begin(), us.end());
  return {us[kCalls / 2], us[kCalls * 99 / 100]};
}

void print(const char* name, Stats s) { std::printf("%-16s median %8.2f us   p99 %8.2f us\n", name, s.median, s.p99); }

DWORD WINAPI completer(LPVOID ready) {
  MSG m;
  PeekMessageW(&m, nullptr, 0, 0, PM_NOREMOVE);  // the queue exists from here
  SetEvent(static_cast<HANDLE>(ready));
  while (GetMessageW(&m, nullptr, 0, 0) > 0) {
    if (m.message == WM_QUIT) break;
    Request::complete(reinterpret_cast<Request*>(m.lParam));
  }
  return 0;
}

}  // namespace

int main() {
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  kvsim::InstallDaServers(u"");
  std::u16string item = u"Random.Int4";

  // direct
  MULTI_QI qi{&IID_IOPCItemProperties, nullptr, S_OK};
  CLSID clsid;
  CLSIDFromProgID(u"Kvsim.DaServer.1", &clsid);
  CoCreateInstanceEx(clsid, nullptr, CLSCTX_ALL, nullptr, 1, &qi);
  auto* props = static_cast<IOPCItemProperties*>(qi.pItf);
  Stats direct = measure([&] {
    DWORD n = 0;
    DWORD* ids = nullptr;
    LPWSTR* descriptions = nullptr;
    VARTYPE* types = nullptr;
    props->QueryAvailableProperties(item.data(), &n, &ids, &descriptions, &types);
    for (DWORD i = 0; i < n; ++i) CoTaskMemFree(descriptions[i]);
    CoTaskMemFree(ids);
    CoTaskMemFree(descriptions);
    CoTaskMemFree(types);
  });
  props->Release();

  // server thread
  auto link = std::make_shared<ServerLink>(nullptr);
  auto start = std::make_unique<StartRequest>();
  start->link = link;
  start->progId = "Kvsim.DaServer.1";
  DWORD id = 0;
  HANDLE thread = CreateThread(nullptr, 0, server_thread::run, start.get(), 0, &id);
  link->setThreadId(id);
  CKvConversions::wait(start, 10);
  if (FAILED(start->hr)) {
    std::printf("connect failed\n");
    return 1;
  }
  Stats viaThread = measure([&] {
    auto r = std::make_unique<ItemPropsRequest>("opc:serveritempropids");
    r->itemId = "Random.Int4";
    link->post(msg::kItemPropIds, 0, r.get());
    CKvConversions::wait(r, 10);
  });
  auto bye = std::make_unique<ServerRequest>("opc:disconnect");
  link->post(msg::kDisconnect, 0, bye.get());
  CKvConversions::wait(bye, 10);
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);

  // bare protocol
  DWORD bareId = 0;
  HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE bare = CreateThread(nullptr, 0, completer, ready, 0, &bareId);
  WaitForSingleObject(ready, INFINITE);
  CloseHandle(ready);
  Stats protocol = measure([&] {
    auto r = std::make_unique<ServerRequest>("opc:bench");
    PostThreadMessageW(bareId, WM_USER + 1, 0, reinterpret_cast<LPARAM>(r.get()));
    CKvConversions::wait(r, 10);
  });
  PostThreadMessageW(bareId, WM_QUIT, 0, 0);
  WaitForSingleObject(bare, INFINITE);
  CloseHandle(bare);

  print("direct", direct);
  print("server thread", viaThread);
  print("bare protocol", protocol);
  std::printf("hand-off overhead (server thread - direct): median %.2f us, ratio %.2f\n",
              viaThread.median - direct.median, viaThread.median / direct.median);
  kvsim::UninstallDaServers(u"");
  CoUninitialize();
  return 0;
}

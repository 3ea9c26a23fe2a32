// A synchronous read of 10 and of 1,000 items (median and 99th percentile
// of many reads, microseconds), beside its peer measured in the same run:
//
// direct:        the bench thread calls the simulated server's
//                IOPCSyncIO::Read itself on a group of its own (states and
//                errors freed): the server's own work.
// server thread: the same read as a request record (message 1027) posted to
//                a client's server thread, which moves the item states into
//                the record (host thread -> server thread -> simulated
//                server -> back).
//
// The ratio is "server thread" over "direct"; read_roundtrip.py measures the
// read through the host's Python face.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "kvsim/da_sim.h"
#include "server_thread.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Stats {
  double median, p99;
};

template <class F>
Stats measure(int calls, F&& call) {
  for (int i = 0; i < calls / 10 + 1; ++i) call();
  std::vector<double> us(calls);
  for (int i = 0; i < calls; ++i) {
    auto t0 = Clock::now();
    call();
    us[i] = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
  }
  std::sort(us.begin(), us.end());
  return {us[calls / 2], us[calls * 99 / 100]};
}

std::vector<std::u16string> itemIds(std::size_t n) {
  const char16_t* kinds[] = {u"Int1", u"UInt1", u"Int2", u"UInt2", u"Int4", u"UInt4", u"Int8", u"UInt8", u"Real4",
                             u"Real8"};
  std::vector<std::u16string> ids;
  for (std::size_t i = 0; i < n; ++i) ids.push_back(std::u16string(u"Registers.") + kinds[i % 10]);
  return ids;
}

std::string narrow(const std::u16string& s) { return std::string(s.begin(), s.end()); }

// The direct peer: a group of the bench thread's own on a server object.
Stats direct(std::size_t n, int calls) {
  MULTI_QI qi{&IID_IOPCServer, nullptr, S_OK};
  CLSID clsid;
  CLSIDFromProgID(u"Kvsim.DaServer.1", &clsid);
  CoCreateInstanceEx(clsid, nullptr, CLSCTX_ALL, nullptr, 1, &qi);
  auto* server = static_cast<IOPCServer*>(qi.pItf);
  LONG bias = 0;
  FLOAT deadband = 0;
  OPCHANDLE hGroup = 0;
  DWORD revised = 0;
  IUnknown* unknown = nullptr;
  server->AddGroup(u"direct", TRUE, 1000, 1, &bias, &deadband, 1033, &hGroup, &revised, IID_IUnknown, &unknown);
  IOPCItemMgt* mgt = nullptr;
  IOPCSyncIO* io = nullptr;
  unknown->QueryInterface(IID_IOPCItemMgt, reinterpret_cast<void**>(&mgt));
  unknown->QueryInterface(IID_IOPCSyncIO, reinterpret_cast<void**>(&io));
  std::vector<std::u16string> ids = itemIds(n);
  std::vector<OPCITEMDEF> defs(n);
  char16_t empty[1] = {0};
  for (std::size_t i = 0; i < n; ++i) defs[i] = OPCITEMDEF{empty, ids[i].data(), TRUE, OPCHANDLE(i + 1), 0, nullptr, VT_EMPTY, 0};
  OPCITEMRESULT* results = nullptr;
  HRESULT* errors = nullptr;
  mgt->AddItems(DWORD(n), defs.data(), &results, &errors);
  std::vector<OPCHANDLE> handles(n);
  for (std::size_t i = 0; i < n; ++i) handles[i] = results[i].hServer;
  CoTaskMemFree(results);
  CoTaskMemFree(errors);
  Stats s = measure(calls, [&] {
    OPCITEMSTATE* states = nullptr;
    HRESULT* errs = nullptr;
    io->Read(OPC_DS_CACHE, DWORD(n), handles.data(), &states, &errs);
    for (std::size_t i = 0; states && i < n; ++i) VariantClear(&states[i].vDataValue);
    CoTaskMemFree(states);
    CoTaskMemFree(errs);
  });
  io->Release();
  mgt->Release();
  unknown->Release();
  server->RemoveGroup(hGroup, TRUE);
  server->Release();
  return s;
}

Stats viaThread(std::size_t n, int calls) {
  auto link = std::make_shared<ServerLink>(nullptr);
  auto start = std::make_unique<StartRequest>();
  start->link = link;
  start->progId = "Kvsim.DaServer.1";
  DWORD id = 0;
  HANDLE thread = CreateThread(nullptr, 0, server_thread::run, start.get(), 0, &id);
  link->setThreadId(id);
  CKvConversions::wait(start, 10);
  auto add = std::make_unique<GroupRequest>(1, "opc:addgroup");
  add->name = "bench";
  link->post(msg::kAddGroup, 0, add.get());
  CKvConversions::wait(add, 10);
  std::vector<OPCHANDLE> handles;
  for (const auto& itemId : itemIds(n)) {
    auto r = std::make_unique<ItemRequest>(1, "opc:additem");
    r->itemId = narrow(itemId);
    r->clientHandle = OPCHANDLE(handles.size() + 1);
    link->post(msg::kAddItems, 0, r.get());
    CKvConversions::wait(r, 10);
    handles.push_back(r->serverHandle);
  }
  Stats s = measure(calls, [&] {
    auto r = std::make_unique<IoRequest>(1, "opc:read");
    r->handles = handles;
    link->post(msg::kRead, 0, r.get());
    CKvConversions::wait(r, 10);
  });
  auto bye = std::make_unique<ServerRequest>("opc:disconnect");
  link->post(msg::kDisconnect, 0, bye.get());
  CKvConversions::wait(bye, 10);
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
  return s;
}

}  // namespace

int main() {
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  kvsim::InstallDaServers(u"");
  for (std::size_t n : {std::size_t(10), std::size_t(1000)}) {
    const int calls = n > 100 ? 2000 : 20000;
    Stats d = direct(n, calls);
    Stats t = viaThread(n, calls);
    std::printf("read of %4zu items: direct median %9.2f us p99 %9.2f us | server thread median %9.2f us p99 %9.2f us"
                " | ratio %.2f\n",
                n, d.median, d.p99, t.median, t.p99, t.median / d.median);
  }
  kvsim::UninstallDaServers(u"");
  CoUninitialize();
  return 0;
}

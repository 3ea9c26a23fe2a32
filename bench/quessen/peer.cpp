// Benchmark helper: times the simulated historian's own reads, called
// directly through its COM interfaces from the calling thread, for the
// same items and times the plug-in reads. The figure is what producing the
// values costs the server (and freeing them the client); the plug-in's
// hand-off and conversion come on top.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "kvsim/hda_sim.h"
#include "kvwin/win32.h"

namespace py = pybind11;

namespace {

void freeItems(OPCHDA_ITEM* items, DWORD count) {
  if (!items) return;
  for (DWORD i = 0; i < count; ++i) {
    CoTaskMemFree(items[i].pftTimeStamps);
    CoTaskMemFree(items[i].pdwQualities);
    for (DWORD j = 0; j < items[i].dwCount; ++j) VariantClear(&items[i].pvDataValues[j]);
    CoTaskMemFree(items[i].pvDataValues);
  }
  CoTaskMemFree(items);
}

// Median seconds of `runs` reads of the items: ReadRaw over [start, end)
// when `times` is empty, else ReadAtTime at the times (UTC FILETIME ticks).
double timeReads(const std::vector<std::u16string>& ids, unsigned long long start, unsigned long long end,
                 const std::vector<unsigned long long>& times, int runs) {
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  MULTI_QI qi{&IID_IOPCHDA_Server, nullptr, S_OK};
  if (FAILED(CoCreateInstanceEx(kvsim::CLSID_SimHdaServer, nullptr, CLSCTX_SERVER, nullptr, 1, &qi)) || !qi.pItf)
    throw std::runtime_error("the simulated historian is not installed");
  auto* server = static_cast<IOPCHDA_Server*>(qi.pItf);
  IOPCHDA_SyncRead* reader = nullptr;
  server->QueryInterface(IID_IOPCHDA_SyncRead, reinterpret_cast<void**>(&reader));
  std::vector<LPWSTR> names;
  std::vector<OPCHANDLE> clients;
  for (const auto& id : ids) {
    names.push_back(const_cast<LPWSTR>(id.c_str()));
    clients.push_back(static_cast<OPCHANDLE>(clients.size()));
  }
  const DWORD n = static_cast<DWORD>(ids.size());
  std::vector<FILETIME> stamps;
  for (auto t : times) stamps.push_back(kvsim::HdaTime(t));
  std::vector<double> seconds;
  for (int r = 0; r < runs; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    OPCHANDLE* handles = nullptr;
    HRESULT* errors = nullptr;
    server->GetItemHandles(n, names.data(), clients.data(), &handles, &errors);
    CoTaskMemFree(errors);
    OPCHDA_ITEM* items = nullptr;
    HRESULT* readErrors = nullptr;
    if (stamps.empty()) {
      OPCHDA_TIME s{FALSE, nullptr, kvsim::HdaTime(start)}, e{FALSE, nullptr, kvsim::HdaTime(end)};
      reader->ReadRaw(&s, &e, 0, FALSE, n, handles, &items, &readErrors);
    } else {
      reader->ReadAtTime(static_cast<DWORD>(stamps.size()), stamps.data(), n, handles, &items, &readErrors);
    }
    freeItems(items, n);
    CoTaskMemFree(readErrors);
    HRESULT* releaseErrors = nullptr;
    server->ReleaseItemHandles(n, handles, &releaseErrors);
    CoTaskMemFree(releaseErrors);
    CoTaskMemFree(handles);
    seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  reader->Release();
  server->Release();
  CoUninitialize();
  std::sort(seconds.begin(), seconds.end());
  return seconds[seconds.size() / 2];
}

}  // namespace

PYBIND11_MODULE(hda_bench_peer, m) {
  m.def("time_reads", &timeReads, py::arg("ids"), py::arg("start"), py::arg("end"), py::arg("times"),
        py::arg("runs"), py::call_guard<py::gil_scoped_release>());
}

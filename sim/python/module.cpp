// Python module `kvsim`: the controls of the simulated OPC servers, for
// end-to-end tests that drive the plug-ins through the korvane module in
// the same process. Result codes are returned as unsigned 32-bit numbers
// (0x80004005, not a negative number).
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <map>

#include "kvsim/da_sim.h"

namespace py = pybind11;

namespace {

using kvsim::DaSimulation;

HRESULT ToHr(long long value) { return static_cast<HRESULT>(static_cast<std::uint32_t>(value)); }
std::uint32_t FromHr(HRESULT hr) { return static_cast<std::uint32_t>(hr); }

IID InterfaceId(const std::string& name) {
  static const std::map<std::string, IID> kIds = {
      {"IUnknown", IID_IUnknown},
      {"IOPCCommon", IID_IOPCCommon},
      {"IOPCServer", IID_IOPCServer},
      {"IOPCBrowseServerAddressSpace", IID_IOPCBrowseServerAddressSpace},
      {"IConnectionPointContainer", IID_IConnectionPointContainer},
      {"IOPCItemProperties", IID_IOPCItemProperties},
      {"IOPCServerPublicGroups", IID_IOPCServerPublicGroups},
      {"IPersistFile", IID_IPersistFile},
      {"IOPCGroupStateMgt", IID_IOPCGroupStateMgt},
      {"IOPCPublicGroupStateMgt", IID_IOPCPublicGroupStateMgt},
      {"IOPCItemMgt", IID_IOPCItemMgt},
      {"IOPCSyncIO", IID_IOPCSyncIO},
      {"IOPCAsyncIO2", IID_IOPCAsyncIO2},
      {"IEnumOPCItemAttributes", IID_IEnumOPCItemAttributes},
      {"IOPCShutdown", IID_IOPCShutdown},
      {"IOPCDataCallback", IID_IOPCDataCallback},
  };
  auto it = kIds.find(name);
  if (it == kIds.end()) throw py::value_error("unknown interface: " + name);
  return it->second;
}

// Python value to VARIANT: bool, int, float, str, or a list of numbers or
// of texts (an array). The caller clears it.
void ToVariant(const py::handle& value, VARIANT* v) {
  VariantInit(v);
  if (py::isinstance<py::bool_>(value)) {
    v->vt = VT_BOOL;
    v->boolVal = value.cast<bool>() ? VARIANT_TRUE : VARIANT_FALSE;
  } else if (py::isinstance<py::int_>(value)) {
    v->vt = VT_I8;
    v->llVal = value.cast<long long>();
  } else if (py::isinstance<py::float_>(value)) {
    v->vt = VT_R8;
    v->dblVal = value.cast<double>();
  } else if (py::isinstance<py::str>(value)) {
    v->vt = VT_BSTR;
    v->bstrVal = SysAllocString(value.cast<std::u16string>().c_str());
  } else if (py::isinstance<py::list>(value) || py::isinstance<py::tuple>(value)) {
    auto seq = value.cast<py::sequence>();
    bool texts = seq.size() > 0 && py::isinstance<py::str>(seq[0]);
    SAFEARRAY* sa = SafeArrayCreateVector(texts ? VT_BSTR : VT_R8, 0, ULONG(seq.size()));
    if (!sa) throw std::bad_alloc();
    v->vt = VT_ARRAY | (texts ? VT_BSTR : VT_R8);
    v->parray = sa;
    try {
      for (std::size_t i = 0; i < seq.size(); ++i) {
        LONG idx = LONG(i);
        if (texts) {
          BSTR s = SysAllocString(seq[i].cast<std::u16string>().c_str());
          SafeArrayPutElement(sa, &idx, s);
          SysFreeString(s);
        } else {
          double d = seq[i].cast<double>();
          SafeArrayPutElement(sa, &idx, &d);
        }
      }
    } catch (...) {
      VariantClear(v);  // an element of another kind: nothing is kept
      throw;
    }
  } else {
    throw py::type_error("value must be bool, int, float, str or a list");
  }
}

py::object ScalarToPython(VARIANT& v) {
  switch (v.vt) {
    case VT_EMPTY: return py::none();
    case VT_BOOL: return py::bool_(v.boolVal != VARIANT_FALSE);
    case VT_BSTR: return py::cast(std::u16string(v.bstrVal ? v.bstrVal : u""));
    case VT_R4: case VT_R8: case VT_DATE: case VT_CY: {
      VARIANT d;
      VariantInit(&d);
      VariantChangeType(&d, &v, 0, VT_R8);
      return py::float_(d.dblVal);
    }
    default: {
      VARIANT d;
      VariantInit(&d);
      if (v.vt == VT_UI8) return py::int_(v.ullVal);
      VariantChangeType(&d, &v, 0, VT_I8);
      return py::int_(d.llVal);
    }
  }
}

py::object ToPython(VARIANT& v) {
  if (!(v.vt & VT_ARRAY)) return ScalarToPython(v);
  py::list out;
  SAFEARRAY* sa = v.parray;
  VARTYPE elem = v.vt & VT_TYPEMASK;
  ULONG n = sa ? sa->rgsabound[0].cElements : 0;
  for (ULONG i = 0; i < n; ++i) {
    LONG idx = LONG(sa->rgsabound[0].lLbound) + LONG(i);
    VARIANT e;
    VariantInit(&e);
    SafeArrayGetElement(sa, &idx, &e.llVal);
    e.vt = elem;
    out.append(ScalarToPython(e));
    VariantClear(&e);
  }
  return out;
}

}  // namespace

PYBIND11_MODULE(kvsim, m) {
  m.doc() = "Controls of the simulated OPC servers";
  m.attr("PROGID") = std::u16string(kvsim::kSimDaProgId);
  m.attr("FLAT_PROGID") = std::u16string(kvsim::kSimDaFlatProgId);
  using Release = py::call_guard<py::gil_scoped_release>;

  m.def("install", [](std::u16string host) { return FromHr(kvsim::InstallDaServers(host)); }, py::arg("host") = u"",
        Release());
  m.def("uninstall", [](std::u16string host) { kvsim::UninstallDaServers(host); }, py::arg("host") = u"", Release());
  m.def(
      "simulation",
      [](std::u16string host, bool flat) {
        return kvsim::FindDaSimulation(host, flat ? kvsim::CLSID_SimDaFlatServer : kvsim::CLSID_SimDaServer);
      },
      py::arg("host") = u"", py::arg("flat") = false);
  m.def("inject_server_list_error",
        [](std::u16string host, std::string method, long long hr) {
          kvsim::InjectServerListError(host, method, ToHr(hr));
        });
  m.def("fail_server_list_activation",
        [](std::u16string host, long long hr) { kvsim::FailServerListActivation(host, ToHr(hr)); });

  py::class_<DaSimulation, std::shared_ptr<DaSimulation>>(m, "Simulation")
      .def("stop", [](DaSimulation& s, std::u16string reason) { s.Stop(reason); }, py::arg("reason") = u"",
           Release())
      .def("start", &DaSimulation::Start, Release())
      .def_property_readonly("running", &DaSimulation::Running)
      .def("request_shutdown", [](DaSimulation& s, std::u16string reason) { s.RequestShutdown(reason); }, Release())
      .def("set_interface_result",
           [](DaSimulation& s, const std::string& itf, long long hr) { s.SetInterfaceResult(InterfaceId(itf), ToHr(hr)); })
      .def("fail_activation", [](DaSimulation& s, long long hr) { s.FailActivation(ToHr(hr)); })
      .def("inject_error", [](DaSimulation& s, const std::string& method, long long hr) { s.InjectError(method, ToHr(hr)); })
      .def("set_item_error", [](DaSimulation& s, std::u16string item, long long hr) { s.SetItemError(item, ToHr(hr)); })
      .def("delay_method", [](DaSimulation& s, const std::string& method, DWORD ms) { s.DelayMethod(method, ms); })
      .def("hang_method", [](DaSimulation& s, const std::string& method, bool hang) { s.HangMethod(method, hang); })
      .def("refuse_advise",
           [](DaSimulation& s, const std::string& itf, long long hr) { s.RefuseAdvise(InterfaceId(itf), ToHr(hr)); })
      .def("rename_groups_on_create", [](DaSimulation& s, std::u16string suffix) { s.RenameGroupsOnCreate(suffix); })
      .def("reject_browse_to_root", &DaSimulation::RejectBrowseToRoot)
      .def("set_async_delay", &DaSimulation::SetAsyncDelay)
      .def("hold_async", &DaSimulation::HoldAsync)
      .def("clear_faults", &DaSimulation::ClearFaults)
      .def("set_server_state", [](DaSimulation& s, DWORD state) { s.SetServerState(OPCSERVERSTATE(state)); })
      .def("set_vendor_info", [](DaSimulation& s, std::u16string vendor) { s.SetVendorInfo(vendor); })
      .def("set_version", &DaSimulation::SetVersion)
      .def("set_bandwidth", &DaSimulation::SetBandwidth)
      .def("set_scan_rate", &DaSimulation::SetScanRate)
      .def("set_item_quality",
           [](DaSimulation& s, std::u16string item, WORD quality) { return FromHr(s.SetItemQuality(item, quality)); })
      .def("set_item_value",
           [](DaSimulation& s, std::u16string item, py::object value) {
             VARIANT v;
             ToVariant(value, &v);
             HRESULT hr = s.SetItemValue(item, v);
             VariantClear(&v);
             return FromHr(hr);
           })
      .def("get_item_value",
           [](DaSimulation& s, std::u16string item) -> py::object {
             VARIANT v;
             WORD quality = 0;
             HRESULT hr = s.GetItemValue(item, &v, &quality);
             if (FAILED(hr)) throw py::key_error("no such item");
             py::object value = ToPython(v);
             VariantClear(&v);
             return py::make_tuple(value, quality);
           })
      .def_property_readonly("connection_count", &DaSimulation::ConnectionCount)
      .def_property_readonly("group_count", &DaSimulation::GroupCount)
      .def("calls",
           [](DaSimulation& s) {
             py::list out;
             for (const auto& c : s.Calls()) out.append(py::make_tuple(c.method, c.thread));
             return out;
           })
      .def("clear_calls", &DaSimulation::ClearCalls);
}

// Python module `kvsim`: the controls of the simulated OPC servers, for
// end-to-end tests that drive the plug-ins through the korvane module in
// the same process. Result codes are returned as unsigned 32-bit numbers
// (0x80004005, not a negative number).
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <map>
#include <optional>

#include "kvsim/da_sim.h"
#include "kvsim/hda_sim.h"
#include "kvwin/win32.h"

namespace py = pybind11;

namespace {

using kvsim::DaSimulation;
using kvsim::HdaSimulation;

// Turns a Python integer into an HRESULT by keeping its low 32 bits, so the unsigned form
// (0x80004005) and the signed form (-2147467259) both give E_FAIL.
HRESULT ToHr(long long value) { return static_cast<HRESULT>(static_cast<std::uint32_t>(value)); }
// Gives result codes back to Python as unsigned numbers, so E_FAIL reads as 0x80004005
// (2147500037) and not as a negative value, matching what ToHr accepts.
std::uint32_t FromHr(HRESULT hr) { return static_cast<std::uint32_t>(hr); }

// Maps an interface name used by the controls to its IID. Both DA and HDA interface names are
// accepted, because set_interface_result and refuse_advise on both simulation classes go through
// this one table.
IID InterfaceId(const std::string& name) {
  // Built once, on the first call; later calls only look names up.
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
      {"IOPCHDA_Server", IID_IOPCHDA_Server},
      {"IOPCHDA_SyncRead", IID_IOPCHDA_SyncRead},
      {"IOPCHDA_Browser", IID_IOPCHDA_Browser},
  };
  auto it = kIds.find(name);
  // An unknown name raises ValueError in Python before any control is changed, so a misspelt
  // interface never silently targets nothing.
  if (it == kIds.end()) throw py::value_error("unknown interface: " + name);
  return it->second;
}

// Python value to VARIANT: bool, int, float, str, or a list of numbers or
// of texts (an array). The caller clears it.
void ToVariant(const py::handle& value, VARIANT* v) {
  // Starts the variant empty, so if an exception is thrown before a type is set, the caller's
  // VariantClear has nothing to free.
  VariantInit(v);
  // Bool is tested before int because a Python bool is also an int; with the order swapped, True
  // would become VT_I8 1.
  if (py::isinstance<py::bool_>(value)) {
    v->vt = VT_BOOL;
    v->boolVal = value.cast<bool>() ? VARIANT_TRUE : VARIANT_FALSE;
  } else if (py::isinstance<py::int_>(value)) {
    // Every Python int becomes VT_I8, whatever size the item uses; the receiving side must convert
    // it to the item's own type.
    v->vt = VT_I8;
    v->llVal = value.cast<long long>();
  } else if (py::isinstance<py::float_>(value)) {
    v->vt = VT_R8;
    v->dblVal = value.cast<double>();
  } else if (py::isinstance<py::str>(value)) {
    v->vt = VT_BSTR;
    // The BSTR belongs to the variant and is freed by the caller's VariantClear.
    v->bstrVal = SysAllocString(value.cast<std::u16string>().c_str());
  } else if (py::isinstance<py::list>(value) || py::isinstance<py::tuple>(value)) {
    // Any list or tuple becomes a one-dimensional array with a lower bound of 0.
    auto seq = value.cast<py::sequence>();
    // The first element decides the element type of the whole array: a text gives a BSTR array,
    // anything else an R8 array. An empty list therefore gives an empty VT_R8 array.
    bool texts = seq.size() > 0 && py::isinstance<py::str>(seq[0]);
    // Element type, lower bound 0, and one element per item of the sequence.
    SAFEARRAY* sa = SafeArrayCreateVector(texts ? VT_BSTR : VT_R8, 0, ULONG(seq.size()));
    // The variant is still VT_EMPTY here, so nothing leaks; pybind11 shows the exception as
    // MemoryError.
    if (!sa) throw std::bad_alloc();
    // The variant type is set only after the array exists, so VariantClear in the catch below
    // frees the array together with every element already stored.
    v->vt = VT_ARRAY | (texts ? VT_BSTR : VT_R8);
    v->parray = sa;
    try {
      for (std::size_t i = 0; i < seq.size(); ++i) {
        LONG idx = LONG(i);
        if (texts) {
          // SafeArrayPutElement stores its own copy of a BSTR, so the temporary is freed right
          // after it is stored.
          BSTR s = SysAllocString(seq[i].cast<std::u16string>().c_str());
          SafeArrayPutElement(sa, &idx, s);
          SysFreeString(s);
        } else {
          // Ints and floats both go through the double cast, so [1, 2.5] gives [1.0, 2.5]. A text
          // in a numeric array makes this cast throw.
          double d = seq[i].cast<double>();
          SafeArrayPutElement(sa, &idx, &d);
        }
      }
    } catch (...) {
      // For example, ["a", 1]: the array is typed BSTR by its first element, the 1 fails the text
      // cast, and the partly filled array is freed before the error reaches Python.
      VariantClear(v);  // an element of another kind: nothing is kept
      throw;
    }
  } else {
    // Dicts, None, bytes and sequences other than list or tuple end up here as TypeError.
    throw py::type_error("value must be bool, int, float, str or a list");
  }
}

// Converts one non-array variant to a Python value. It is also used for single array elements,
// which ToPython wraps in a temporary variant.
py::object ScalarToPython(VARIANT& v) {
  switch (v.vt) {
    // An empty value (for example a missing bound or an interval without data) becomes None.
    case VT_EMPTY: return py::none();
    case VT_BOOL: return py::bool_(v.boolVal != VARIANT_FALSE);
    // A null BSTR is read as an empty text.
    case VT_BSTR: return py::cast(std::u16string(v.bstrVal ? v.bstrVal : u""));
    // Floating kinds are widened through VariantChangeType, so a VT_DATE comes back as a COM day
    // number and a VT_CY as its decimal value: for example, the int64 123456 becomes 12.3456.
    case VT_R4: case VT_R8: case VT_DATE: case VT_CY: {
      VARIANT d;
      VariantInit(&d);
      VariantChangeType(&d, &v, 0, VT_R8);
      return py::float_(d.dblVal);
    }
    default: {
      VARIANT d;
      VariantInit(&d);
      // VT_UI8 is returned directly, because values of 2^63 or more (such as 18000000000000000000)
      // do not fit the signed conversion below.
      if (v.vt == VT_UI8) return py::int_(v.ullVal);
      // Every other kind (I1 through I4, UI1 through UI4, I8) is widened to a signed 64-bit
      // integer.
      VariantChangeType(&d, &v, 0, VT_I8);
      return py::int_(d.llVal);
    }
  }
}

// Splits the 100 ns tick count into the low and high DWORDs of a FILETIME.
FILETIME ToFileTime(unsigned long long ticks) { return kvsim::HdaTime(ticks); }

// Keeps None as nullopt, so the simulation falls back to its clock or process start time instead
// of reporting a fixed time.
std::optional<FILETIME> OptionalTime(const std::optional<unsigned long long>& ticks) {
  if (!ticks) return std::nullopt;
  return ToFileTime(*ticks);
}

// Converts a value that may be an array: scalars go straight to ScalarToPython, and arrays become
// a list built element by element.
py::object ToPython(VARIANT& v) {
  if (!(v.vt & VT_ARRAY)) return ScalarToPython(v);
  py::list out;
  SAFEARRAY* sa = v.parray;
  // Strips VT_ARRAY, leaving the element type that each element is tagged with below.
  VARTYPE elem = v.vt & VT_TYPEMASK;
  // Only the first dimension is read. A null array pointer gives an empty list.
  ULONG n = sa ? sa->rgsabound[0].cElements : 0;
  for (ULONG i = 0; i < n; ++i) {
    // Indices start from the array's own lower bound, so arrays that do not start at 0 are read in
    // full.
    LONG idx = LONG(sa->rgsabound[0].lLbound) + LONG(i);
    VARIANT e;
    VariantInit(&e);
    // The raw element is copied into the variant's 8-byte union; this is wide enough for every
    // scalar element, including a BSTR pointer, which SafeArrayGetElement returns as a fresh copy.
    SafeArrayGetElement(sa, &idx, &e.llVal);
    e.vt = elem;
    out.append(ScalarToPython(e));
    // Frees the copied BSTR once its text has been copied into the Python string.
    VariantClear(&e);
  }
  return out;
}

}  // namespace

// Module initialisation: module constants, free functions, and the two control classes,
// HdaSimulation and Simulation.
PYBIND11_MODULE(kvsim, m) {
  m.doc() =
      "Controls of the simulated OPC servers: install them, then stop, restart and break them to see what a "
      "client does. Result codes are unsigned 32-bit numbers (0x80004005); a method is named as "
      "\"IOPCSyncIO::Read\"; host \"\" is this machine, another name a simulated remote host.";
  // The DA ProgIDs are exposed as Python str values, so tests can pass them to a client without
  // spelling them out.
  m.attr("PROGID") = std::u16string(kvsim::kSimDaProgId);
  m.attr("FLAT_PROGID") = std::u16string(kvsim::kSimDaFlatProgId);
  using Release = py::call_guard<py::gil_scoped_release>;

  // Installing for this machine first sets up the OPC Core Components under SYSTEMROOT; a remote
  // host name skips that step and only registers the DA servers.
  m.def(
      "install",
      [](std::u16string host) {
        if (host.empty()) {
          // Windows always has SYSTEMROOT; here the simulation's own Windows
          // folder stands in for it when the user has not set one.
          py::object environ = py::module_::import("os").attr("environ");
          // Writing to os.environ also updates the process environment, so later native reads of
          // SYSTEMROOT see the same folder.
          if (environ.attr("get")("SYSTEMROOT", "").cast<std::string>().empty()) environ["SYSTEMROOT"] = KV_WINROOT;
          const std::string root = environ["SYSTEMROOT"].cast<std::string>();
          // The GIL is held while os.environ is read and released only for the native install.
          // This release ends with the if block, so it does not nest with the one below.
          py::gil_scoped_release release;
          const HRESULT hr = kvsim::InstallCoreComponents(root);
          // If the core components fail to install, the DA servers are not registered and the
          // failure code goes back to Python.
          if (FAILED(hr)) return FromHr(hr);
        }
        // Reached for remote hosts, and for this machine once the core components are in place.
        py::gil_scoped_release release;
        return FromHr(kvsim::InstallDaServers(host));
      },
      py::arg("host") = u"",
      "Registers the simulated OPC DA servers on the host (this machine: also the OPC Core Components under "
      "SYSTEMROOT); 0 on success.");
  // Release() drops the GIL for the native call, so other Python threads can run while the
  // simulations stop.
  m.def("uninstall", [](std::u16string host) { kvsim::UninstallDaServers(host); }, py::arg("host") = u"", Release(),
        "Stops the host's DA simulations (no shutdown request) and unregisters them.");
  m.def(
      "simulation",
      [](std::u16string host, bool flat) {
        // Each host has a hierarchical and a flat DA server; the flag picks which CLSID to look
        // up.
        return kvsim::FindDaSimulation(host, flat ? kvsim::CLSID_SimDaFlatServer : kvsim::CLSID_SimDaServer);
      },
      py::arg("host") = u"", py::arg("flat") = false,
      "The controls (Simulation) of the host's DA server (flat: the one with a flat namespace); None when not "
      "installed.");
  m.def("inject_server_list_error",
        [](std::u16string host, std::string method, long long hr) {
          // hr goes through ToHr, so 0 (S_OK) clears the injected error.
          kvsim::InjectServerListError(host, method, ToHr(hr));
        },
        py::arg("host"), py::arg("method"), py::arg("hr"),
        "The method of the host's server enumerator (\"IOPCServerList::GetClassDetails\", ...) returns hr; 0 "
        "clears.");
  // As with the other faults, 0 means activation works again.
  m.def("fail_server_list_activation",
        [](std::u16string host, long long hr) { kvsim::FailServerListActivation(host, ToHr(hr)); },
        py::arg("host"), py::arg("hr"), "Activation of the host's server enumerator fails with hr; 0: works again.");

  // -- The simulated historian. Times are FILETIME ticks (100 ns since 1601, UTC).
  m.attr("HDA_PROGID") = std::u16string(kvsim::kSimHdaProgId);
  // The history's time line as plain tick counts, so tests can compute sample times as
  // HDA_HISTORY_START + i * HDA_STEP.
  m.attr("HDA_HISTORY_START") = kvsim::kHdaHistoryStart;
  m.attr("HDA_STEP") = kvsim::kHdaStep;
  m.attr("HDA_SAMPLE_COUNT") = kvsim::kHdaSampleCount;
  m.attr("HDA_MODIFICATION_TIME") = kvsim::kHdaModificationTime;
  // -1. Passed as `times` to apply a fault to every call instead of a fixed number of calls.
  m.attr("ALWAYS") = HdaSimulation::kAlways;
  // Unlike install, this does not touch SYSTEMROOT or the core components.
  m.def("install_hda", [](std::u16string host) { return FromHr(kvsim::InstallHdaServers(host)); },
        py::arg("host") = u"", Release(),
        "Registers the simulated OPC HDA historian (and the DA servers) on the host; 0 on success.");
  // Only the historian classes go; the DA servers and the server enumerator stay registered.
  m.def("uninstall_hda", [](std::u16string host) { kvsim::UninstallHdaServers(host); }, py::arg("host") = u"",
        Release(), "Stops the host's historian and unregisters it (the DA servers stay).");
  // A count of 0 removes the extra classes; a second call replaces the first set.
  m.def("install_extra_hda_classes",
        [](std::u16string host, DWORD count) { return FromHr(kvsim::InstallExtraHdaClasses(host, count)); },
        py::arg("host"), py::arg("count"),
        "Registers count more historian classes (\"Kvsim.HdaServer.Extra<n>.1\") onto the same history; 0 "
        "removes them.");
  // A null shared_ptr from the lookup becomes None in Python.
  m.def("hda_simulation", [](std::u16string host) { return kvsim::FindHdaSimulation(host); }, py::arg("host") = u"",
        "The controls (HdaSimulation) of the host's historian; None when not installed.");
  // Takes a ProgID rather than a CLSID and resolves it in that host's registry, so extra classes
  // can be named as "Kvsim.HdaServer.Extra<n>.1".
  m.def("inject_class_details_error", [](std::u16string host, std::u16string progId, long long hr) {
    CLSID clsid;
    // A ProgID not registered on the host raises KeyError, and no error is injected.
    if (FAILED(kvwin::ProgIdToClsid(host, progId, &clsid))) throw py::key_error("no such class");
    kvsim::InjectClassDetailsError(host, clsid, ToHr(hr));
  }, py::arg("host"), py::arg("progid"), py::arg("hr"),
        "IOPCServerList::GetClassDetails of the host's enumerator fails with hr for that class; 0 clears.");
  // -- Threads of the process, as the stand-in's Win32 layer sees them (ids
  // as the call log records them).
  m.def("post_thread_message",
        [](DWORD threadId, UINT message, unsigned long long wParam, long long lParam) {
          // The thread ids are the ones the call log records. A nonzero return is reported as
          // True.
          return PostThreadMessageW(threadId, message, static_cast<WPARAM>(wParam), static_cast<LPARAM>(lParam)) !=
                 FALSE;
        },
        py::arg("thread_id"), py::arg("message"), py::arg("wparam") = 0, py::arg("lparam") = 0,
        "Posts a thread message; False when the thread has no queue (or has ended).");
  m.def("wait_for_thread_end",
        [](DWORD threadId, DWORD timeoutMs) {
          // Only the SYNCHRONIZE right is asked for, which is all the wait needs.
          HANDLE thread = OpenThread(SYNCHRONIZE, FALSE, threadId);
          if (!thread) return true;  // no running thread has the id
          // WAIT_TIMEOUT and any other wait result count as not ended. The handle is closed on
          // both paths.
          const bool ended = WaitForSingleObject(thread, timeoutMs) == WAIT_OBJECT_0;
          CloseHandle(thread);
          return ended;
        },
        py::arg("thread_id"), py::arg("timeout_ms") = 10000, Release(),
        "True once the thread has ended; False when timeout_ms passed first.");
  // Exposed so a test can post WM_QUIT to an apartment thread through post_thread_message.
  m.attr("WM_QUIT") = WM_QUIT;
  // None passes a null pointer, which lets the clock run again; otherwise the ticks are turned
  // into a FILETIME, and its address is valid only for the duration of the call.
  m.def("freeze_system_time", [](std::optional<unsigned long long> ticks) {
    if (!ticks) return kvwin::fault::FreezeSystemTime(nullptr);
    const FILETIME at = ToFileTime(*ticks);
    kvwin::fault::FreezeSystemTime(&at);
  }, py::arg("ticks"), "Stops the wall clock at ticks (100 ns since 1601, UTC); None lets it run again.");
  // -1 makes every creation fail until a later call with 0.
  m.def("fail_thread_creations", [](int count) { kvwin::fault::FailThreadCreations(count); }, py::arg("count"),
        "The next count CreateThread calls fail as when the system refuses a thread; -1: all, until 0.");
  m.def("hold_thread_starts", [](bool hold) { kvwin::fault::HoldThreadStarts(hold); }, py::arg("hold"),
        "While set, threads made from now on wait before their routine runs (a system slow to start them).");
  // The whole process's live counts, not just the historian's; compare them with
  // HdaSimulation.handed_out to see what a client did not give back.
  m.def("live_allocations", [] {
    auto live = kvwin::fault::CountLiveAllocations();
    py::dict d;
    d["task_blocks"] = live.taskBlocks;
    d["bstrs"] = live.bstrs;
    d["safe_arrays"] = live.safeArrays;
    return d;
  }, "Live task-memory blocks, BSTRs and SAFEARRAYs of the process, as a dict.");

  // The shared_ptr holder lets Python share the object that FindHdaSimulation returns, so a Python
  // reference keeps it alive.
  py::class_<HdaSimulation, std::shared_ptr<HdaSimulation>>(
      m, "HdaSimulation", "Controls of a simulated historian: its process, its faults, its status and browse tree.")
      .def("stop", &HdaSimulation::Stop, Release(),
           "Stops the server process: every object is disconnected (blocked calls included), activation refused.")
      .def("start", &HdaSimulation::Start, Release(), "Restarts the server process: new start time, no open handles.")
      .def_property_readonly("running", &HdaSimulation::Running, "Whether the server process runs.")
      .def("fail_activation", [](HdaSimulation& s, long long hr, int times) { s.FailActivation(ToHr(hr), times); },
           py::arg("hr"), py::arg("times") = HdaSimulation::kAlways,
           "Activation fails with hr (for times calls, or ALWAYS); 0: works again.")
      .def("set_interface_result",
           [](HdaSimulation& s, const std::string& itf, long long hr, int times) {
             // InterfaceId is resolved first, so an unknown name raises ValueError before anything
             // is changed.
             s.SetInterfaceResult(InterfaceId(itf), ToHr(hr), times);
           },
           py::arg("interface"), py::arg("hr"), py::arg("times") = HdaSimulation::kAlways,
           "QueryInterface for the interface (\"IOPCHDA_SyncRead\") fails with hr; 0 restores it.")
      .def("inject_error",
           [](HdaSimulation& s, const std::string& method, long long hr, int times) {
             // The method name must match the call log's form, for example
             // "IOPCHDA_SyncRead::ReadRaw".
             s.InjectError(method, ToHr(hr), times);
           },
           py::arg("method"), py::arg("hr"), py::arg("times") = HdaSimulation::kAlways,
           "The method answers hr (a failure without doing anything, a success code after its work); 0 clears.")
      .def("set_item_read_error",
           [](HdaSimulation& s, std::u16string item, long long hr) { s.SetItemReadError(item, ToHr(hr)); },
           py::arg("item"), py::arg("hr"), "Reads answer hr for the item; 0 clears.")
      .def("delay_method", [](HdaSimulation& s, const std::string& method, DWORD ms) { s.DelayMethod(method, ms); },
           py::arg("method"), py::arg("ms"), "The method waits ms before it runs; 0 clears.")
      .def("block_method", [](HdaSimulation& s, const std::string& method) { s.BlockMethod(method); },
           py::arg("method"),
           "Calls of the method block before doing anything, until release_method, clear_faults or stop.")
      .def("release_method", [](HdaSimulation& s, const std::string& method) { s.ReleaseMethod(method); },
           py::arg("method"), "Lets the blocked calls of the method (and later ones) run.")
      .def("wait_for_blocked_calls",
           [](HdaSimulation& s, const std::string& method, std::size_t count, DWORD timeoutMs) {
             // Waits with the GIL released, so another Python thread can make the calls that are
             // expected to block.
             return s.WaitForBlockedCalls(method, count, timeoutMs);
           },
           py::arg("method"), py::arg("count") = 1, py::arg("timeout_ms") = 10000, Release(),
           "True once count calls are blocked in the method; False when timeout_ms passed first.")
      .def("clear_faults", &HdaSimulation::ClearFaults, "Clears every fault and releases every blocked method.")
      .def("set_server_status", [](HdaSimulation& s, DWORD st) { s.SetServerStatus(OPCHDA_SERVERSTATUS(st)); },
           py::arg("status"), "The status GetHistorianStatus reports (OPCHDA_SERVERSTATUS number).")
      .def("set_status_text", [](HdaSimulation& s, std::optional<std::u16string> t) { s.SetStatusText(t); },
           py::arg("text"), "The status text reported; None hands out a null pointer.")
      .def("set_vendor_info", [](HdaSimulation& s, std::optional<std::u16string> t) { s.SetVendorInfo(t); },
           py::arg("text"), "The vendor text reported; None hands out a null pointer.")
      .def("set_version", &HdaSimulation::SetVersion, py::arg("major"), py::arg("minor"), py::arg("build"),
           "The version reported.")
      .def("set_max_return_values", &HdaSimulation::SetMaxReturnValues, py::arg("max"),
           "Cap of values per item and call; 0: none.")
      .def("set_reported_times",
           [](HdaSimulation& s, std::optional<unsigned long long> current, std::optional<unsigned long long> start) {
             // Each time that is left as None falls back separately: the clock for the current
             // time, the process start for the start time.
             s.SetReportedTimes(OptionalTime(current), OptionalTime(start));
           },
           py::arg("current") = py::none(), py::arg("start") = py::none(),
           "The current and start times reported, in ticks; None: the clock and the process start.")
      .def("report_times", &HdaSimulation::ReportTimes, py::arg("current"), py::arg("start"),
           "Whether the current and start times are handed out at all (False: null pointers).")
      .def("set_aggregates", &HdaSimulation::SetAggregates, py::arg("ids"),
           "The aggregate ids listed and accepted, in that order.")
      .def("set_attributes", &HdaSimulation::SetAttributes, py::arg("ids"),
           "The attribute ids listed and accepted, in that order.")
      .def("reset_browse_tree", &HdaSimulation::ResetBrowseTree, "Back to the default browse tree.")
      .def("clear_browse_tree", &HdaSimulation::ClearBrowseTree, "An empty browse tree (the root alone).")
      .def("add_browse_branch", [](HdaSimulation& s, std::u16string path) { s.AddBrowseBranch(path); },
           py::arg("path"), "Adds the branch (names joined with '.') and any missing branch above it.")
      .def("add_browse_leaf", [](HdaSimulation& s, std::u16string branch, std::u16string name,
                                 std::u16string item) { s.AddBrowseLeaf(branch, name, item); },
           py::arg("branch"), py::arg("name"), py::arg("item"), "Adds a leaf with the item id under the branch.")
      .def("refuse_browse_down", [](HdaSimulation& s, std::u16string path, bool refuse) {
        // refuse defaults to True; passing False lets browsing into the branch work again.
        s.RefuseBrowseDown(path, refuse);
      }, py::arg("path"), py::arg("refuse") = true, "Browsing down into (or directly to) the branch fails with E_FAIL.")
      .def("add_link_branch", [](HdaSimulation& s, std::u16string parent, std::u16string name,
                                 std::u16string target) { s.AddLinkBranch(parent, name, target); },
           py::arg("parent"), py::arg("name"), py::arg("target"),
           "Adds a branch under parent whose way down leads to the target branch (an ancestor makes a cycle).")
      .def("set_enum_result", [](HdaSimulation& s, std::u16string path, DWORD type, long long hr) {
        // The browse type is passed as its OPCHDA_BROWSETYPE number, and 0 as hr clears the
        // result.
        s.SetEnumResult(path, OPCHDA_BROWSETYPE(type), ToHr(hr));
      }, py::arg("path"), py::arg("type"), py::arg("hr"), "GetEnum of the browse type at the branch answers hr; 0 clears.")
      .def("set_empty_enum_result", [](HdaSimulation& s, long long hr) { s.SetEmptyEnumResult(ToHr(hr)); },
           py::arg("hr"), "What GetEnum answers where nothing is there (S_FALSE by default).")
      .def("call_log",
           [](HdaSimulation& s) {
             // CallLog returns a copy, so the list is a snapshot that calls made while it is being
             // built do not change.
             py::list out;
             for (const auto& c : s.CallLog()) {
               py::dict d;
               d["method"] = c.method;
               d["thread_id"] = c.threadId;
               d["apartment_thread"] = c.apartmentThread;
               // Unsigned, like every other code this module returns, so it can be compared
               // directly with 0x80004005.
               d["result"] = FromHr(c.result);
               d["finished"] = c.finished;
               d["detail"] = c.detail;
               out.append(d);
             }
             return out;
           },
           "The newest calls, oldest first, one dict each (method, threads, result, finished, detail).")
      .def("clear_call_log", &HdaSimulation::ClearCallLog, "Empties the call log.")
      .def("call_count", [](HdaSimulation& s, const std::string& method) { return s.CallCount(method); },
           py::arg("method"), "Calls of the method logged so far, started ones included.")
      .def("wait_for_calls",
           [](HdaSimulation& s, const std::string& method, std::size_t count, DWORD timeoutMs) {
             // Counts finished calls only, unlike call_count; the GIL is released while waiting.
             return s.WaitForCalls(method, count, timeoutMs);
           },
           py::arg("method"), py::arg("count") = 1, py::arg("timeout_ms") = 10000, Release(),
           "True once count calls of the method have finished; False when timeout_ms passed first.")
      .def_property_readonly("connection_count", &HdaSimulation::ConnectionCount, "Live server objects.")
      .def_property_readonly("browser_count", &HdaSimulation::BrowserCount, "Live browser objects.")
      .def_property_readonly("open_item_handles", &HdaSimulation::OpenItemHandles,
                             "Item handles taken and not given back, on live server objects.")
      .def_property_readonly("abandoned_item_handles", &HdaSimulation::AbandonedItemHandles,
                             "Item handles whose server object went away without giving them back.")
      .def("handed_out",
           [](HdaSimulation& s) {
             // Counts since the last reset_counters, in the same keys as live_allocations so the
             // two dicts can be compared.
             auto h = s.HandedOut();
             py::dict d;
             d["task_blocks"] = h.taskBlocks;
             d["bstrs"] = h.bstrs;
             d["safe_arrays"] = h.safeArrays;
             return d;
           },
           "Task-memory blocks, BSTRs and SAFEARRAYs the historian handed out, as a dict.")
      .def("reset_counters", &HdaSimulation::ResetCounters, "Zeroes handed_out and abandoned_item_handles.");

  // Control class of the DA servers, also shared with the registry through a shared_ptr holder.
  py::class_<DaSimulation, std::shared_ptr<DaSimulation>>(
      m, "Simulation", "Controls of a simulated OPC DA server: its process, its faults, its status and values.")
      .def("stop", [](DaSimulation& s, std::u16string reason) { s.Stop(reason); }, py::arg("reason") = u"",
           Release(),
           "Stops the server process (with a reason: after a shutdown request to its clients); calls then fail "
           "and activation is refused.")
      .def("start", &DaSimulation::Start, Release(),
           "Restarts the server process: new start time, no groups, initial values.")
      .def_property_readonly("running", &DaSimulation::Running, "Whether the server process runs.")
      .def("request_shutdown", [](DaSimulation& s, std::u16string reason) { s.RequestShutdown(reason); },
           py::arg("reason"), Release(), "Sends a shutdown request to every client; the server keeps running.")
      .def("set_interface_result",
           [](DaSimulation& s, const std::string& itf, long long hr) { s.SetInterfaceResult(InterfaceId(itf), ToHr(hr)); },
           py::arg("interface"), py::arg("hr"),
           "QueryInterface for the interface (\"IOPCAsyncIO2\") fails with hr; 0 restores it.")
      .def("fail_activation", [](DaSimulation& s, long long hr) { s.FailActivation(ToHr(hr)); }, py::arg("hr"),
           "Activation fails with hr; 0: works again.")
      .def("inject_error", [](DaSimulation& s, const std::string& method, long long hr) { s.InjectError(method, ToHr(hr)); },
           py::arg("method"), py::arg("hr"), "The method returns hr without doing anything; 0 clears.")
      .def("set_item_error", [](DaSimulation& s, std::u16string item, long long hr) { s.SetItemError(item, ToHr(hr)); },
           py::arg("item"), py::arg("hr"), "Every per-item result for the item (add, read, write) is hr; 0 clears.")
      .def("delay_method", [](DaSimulation& s, const std::string& method, DWORD ms) { s.DelayMethod(method, ms); },
           py::arg("method"), py::arg("ms"), "The method waits ms before it runs (\"Activate\": activation); 0 clears.")
      .def("hang_method", [](DaSimulation& s, const std::string& method, bool hang) { s.HangMethod(method, hang); },
           py::arg("method"), py::arg("hang"),
           "Calls of the method block until the hang is cleared (hang=False, clear_faults) or the server stops.")
      .def("refuse_advise",
           [](DaSimulation& s, const std::string& itf, long long hr) { s.RefuseAdvise(InterfaceId(itf), ToHr(hr)); },
           py::arg("interface"), py::arg("hr"),
           "Advise for the callback interface (\"IOPCShutdown\", \"IOPCDataCallback\") fails with hr; 0 clears.")
      .def("throw_in_method",
           [](DaSimulation& s, const std::string& method, bool raise) { s.ThrowInMethod(method, raise); },
           py::arg("method"), py::arg("throw") = true,
           "Calls of the method (\"IOPCGroupStateMgt::GetState\", \"IConnectionPoint::Advise\") throw, as a "
           "server that faults inside a call; throw=False clears.")
      .def("throw_in_query_interface",
           [](DaSimulation& s, const std::string& itf, bool raise) { s.ThrowInQueryInterface(InterfaceId(itf), raise); },
           py::arg("interface"), py::arg("throw") = true,
           "QueryInterface of server and group objects for the interface (\"IOPCItemMgt\") throws; throw=False "
           "clears.")
      .def("rename_groups_on_create", [](DaSimulation& s, std::u16string suffix) { s.RenameGroupsOnCreate(suffix); },
           py::arg("suffix"), "New groups get their requested name followed by suffix; \"\" keeps names.")
      .def("reject_browse_to_root", &DaSimulation::RejectBrowseToRoot, py::arg("reject"),
           "Browsing to the root fails with E_INVALIDARG, as some servers do.")
      .def("set_async_delay", &DaSimulation::SetAsyncDelay, py::arg("ms"),
           "Asynchronous requests complete ms after they are made.")
      .def("hold_async", &DaSimulation::HoldAsync, py::arg("hold"),
           "While held, asynchronous requests do not complete (cancelling them still works).")
      .def("clear_faults", &DaSimulation::ClearFaults, "Clears every fault, hangs and throwing methods included.")
      .def("set_server_state", [](DaSimulation& s, DWORD state) { s.SetServerState(OPCSERVERSTATE(state)); },
           py::arg("state"), "The server state reported (OPCSERVERSTATE number).")
      .def("set_vendor_info", [](DaSimulation& s, std::u16string vendor) { s.SetVendorInfo(vendor); },
           py::arg("vendor"), "The vendor text reported.")
      .def("set_version", &DaSimulation::SetVersion, py::arg("major"), py::arg("minor"), py::arg("build"),
           "The version reported.")
      .def("set_bandwidth", &DaSimulation::SetBandwidth, py::arg("bandwidth"),
           "The bandwidth reported; 0xFFFFFFFF: not reported.")
      .def("set_scan_rate", &DaSimulation::SetScanRate, py::arg("ms"), "The items' scan rate (item property 6).")
      .def("set_item_quality",
           [](DaSimulation& s, std::u16string item, WORD quality) { return FromHr(s.SetItemQuality(item, quality)); },
           py::arg("item"), py::arg("quality"), "Sets the item's quality word; returns the result code.")
      .def("set_item_value",
           [](DaSimulation& s, std::u16string item, py::object value) {
             // ToVariant frees what it built before raising, so a bad value leaves nothing to
             // clear here.
             VARIANT v;
             ToVariant(value, &v);
             HRESULT hr = s.SetItemValue(item, v);
             // Frees the BSTR or array that ToVariant allocated once the simulation has taken the
             // value.
             VariantClear(&v);
             return FromHr(hr);
           },
           py::arg("item"), py::arg("value"),
           "Sets a register item as a write would (bool, int, float, str or a list); returns the result code.")
      .def("get_item_value",
           [](DaSimulation& s, std::u16string item) -> py::object {
             VARIANT v;
             WORD quality = 0;
             HRESULT hr = s.GetItemValue(item, &v, &quality);
             // Any failure to look the item up is reported to Python as KeyError.
             if (FAILED(hr)) throw py::key_error("no such item");
             // The value is copied into Python objects before the variant is cleared, so the
             // returned value does not depend on the variant's memory.
             py::object value = ToPython(v);
             VariantClear(&v);
             return py::make_tuple(value, quality);
           },
           py::arg("item"), "The item's current value and quality, as a tuple.")
      .def_property_readonly("connection_count", &DaSimulation::ConnectionCount, "Live server objects.")
      .def_property_readonly("group_count", &DaSimulation::GroupCount, "Live group objects.")
      .def_property_readonly("undelivered_callbacks", &DaSimulation::UndeliveredCallbacks,
                             "Callbacks that could not be delivered to a client still advised.")
      .def_property_readonly("failed_callbacks", &DaSimulation::FailedCallbacks,
                             "Callbacks whose client sink failed.")
      .def_property_readonly("data_change_items", &DaSimulation::DataChangeItems,
                             "Item values handed to clients in data changes.")
      .def("calls",
           [](DaSimulation& s) {
             py::list out;
             // The DA log gives only the method and the thread, as tuples, unlike the HDA
             // call_log's dicts.
             for (const auto& c : s.Calls()) out.append(py::make_tuple(c.method, c.thread));
             return out;
           },
           "The newest method calls, oldest first, as (method, thread id).")
      .def("clear_calls", &DaSimulation::ClearCalls, "Empties the call log.");
}

// Simulated OPC DA 2.0 servers and the OPC server enumerator, registered in
// the COM stand-in's class registry, with the controls tests use to make a
// server misbehave.
//
// Two server classes are installed per host: a hierarchical one
// (kSimDaProgId) and one with a flat address space (kSimDaFlatProgId). Each
// installed class is one simulated server "process": every CoCreateInstanceEx
// of it gives a new server object (a client connection) onto the same address
// space, public groups and status. Items (ids use '.' between levels):
//   Random.<T>        read-only, a new random value every 100 ms
//   Registers.<T>     read/write, read back what was written
//   Arrays.<T>        read/write arrays (4 elements), Arrays.Empty<T> empty
//   Signals.Ramp|Sine|Square|Triangle  read-only, -100..100, 10 s period
//   Signals.Time      read-only, the current time (VT_DATE)
//   WriteOnly.Int4    write-only
//   Errors.ReadFails  every read fails (E_FAIL); Errors.WriteFails: writes fail
//   Errors.NoValue    read-only, no value yet (VT_EMPTY)
//   Quality.Controlled  read/write Real8 whose quality SetItemQuality sets
//   Deep.Level1. ... .Level8.Leaf  a deep branch for browsing
// with <T> one of Int1 UInt1 Int2 UInt2 Int4 UInt4 Int8 UInt8 Real4 Real8
// Money Boolean String Date. Real4/Real8 items are analog: Random and
// Signals -1000..1000 and -100..100, Registers 0..100 (writes outside give
// OPC_E_RANGE); the percent deadband applies to analog items only.
//
// Server objects follow the apartment rule (kvwin::CheckCallerApartment):
// a method called from another thread than the one that activated the
// object in a single-threaded apartment fails with RPC_E_WRONG_THREAD.
//
// Every control is safe to call from any thread; a switch stays set until
// cleared (ClearFaults clears them all) and lasts across Stop/Start.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "opcda.h"

namespace kvsim {

inline constexpr CLSID CLSID_SimDaServer = {
    0x6B2F1C40, 0x8E1D, 0x4C6A, {0x9F, 0x3B, 0x2A, 0x7D, 0x5E, 0x9C, 0x1B, 0x01}};
inline constexpr CLSID CLSID_SimDaFlatServer = {
    0x6B2F1C40, 0x8E1D, 0x4C6A, {0x9F, 0x3B, 0x2A, 0x7D, 0x5E, 0x9C, 0x1B, 0x02}};
inline constexpr std::u16string_view kSimDaProgId = u"Kvsim.DaServer.1";
inline constexpr std::u16string_view kSimDaFlatProgId = u"Kvsim.DaFlatServer.1";

// Registers the enumerator (CLSID_OpcServerList) and both servers on a host
// ("" is this machine; another name becomes a simulated remote host).
// Installing again keeps the running simulations.
HRESULT InstallDaServers(std::u16string_view host = u"");
// Puts the simulated OPC Core Components (the enumerator's "opcenum.exe")
// into "<systemRoot>\system32", creating the folders, as their installer does
// on Windows; a Windows path is mapped as the file functions map it. S_OK, or
// E_FAIL when the folder or the file cannot be made (nothing is undone).
HRESULT InstallCoreComponents(const std::string& systemRoot);
// Stops the simulations of the host (no shutdown request) and unregisters
// its three classes.
void UninstallDaServers(std::u16string_view host = u"");

// Faults of a host's server enumerator: the method ("IOPCServerList::
// EnumClassesOfCategories", "IOPCServerList::GetClassDetails",
// "IOPCServerList::CLSIDFromProgID") returns `hr`; S_OK clears.
void InjectServerListError(std::u16string_view host, std::string_view method, HRESULT hr);
// Activation of the host's enumerator fails with `hr` (S_OK: works again).
void FailServerListActivation(std::u16string_view host, HRESULT hr);

class DaSimulation;
// The simulation of an installed class; null when it is not installed.
std::shared_ptr<DaSimulation> FindDaSimulation(std::u16string_view host, REFCLSID clsid);

class DaSimulation {
 public:
  struct State;
  explicit DaSimulation(std::shared_ptr<State> state);

  // -- The server process.
  // Sends ShutdownRequest(reason) to every advised client when the reason is
  // not empty, then disconnects every object (their methods return
  // RPC_E_DISCONNECTED) and refuses activation (CO_E_SERVER_EXEC_FAILURE).
  // Waits for the server's thread, running calls into the caller's own
  // apartment meanwhile; called from inside one of the server's callbacks it
  // returns at once and the thread ends when the callback has returned.
  void Stop(std::u16string_view reason = u"");
  // A fresh process: new start time, no groups, initial values.
  void Start();
  bool Running() const;
  // ShutdownRequest(reason) to every advised client; the server keeps running.
  void RequestShutdown(std::u16string_view reason);

  // -- Faults.
  // QueryInterface of server and group objects for `iid` fails with `hr`
  // (E_NOINTERFACE removes the interface); S_OK restores it.
  void SetInterfaceResult(REFIID iid, HRESULT hr);
  // Activation fails with `hr` (S_OK: succeeds again).
  void FailActivation(HRESULT hr);
  // The method ("IOPCServer::AddGroup", "IOPCSyncIO::Read", ...) returns `hr`
  // without doing anything (S_OK clears).
  void InjectError(std::string_view method, HRESULT hr);
  // Every per-item result for the item (add, read, write, async) is `hr`
  // (S_OK clears).
  void SetItemError(std::u16string_view itemId, HRESULT hr);
  // The method waits `ms` before it runs (0 clears). Activation of a server
  // object passes the gate as the method "Activate" (delay, hang, error).
  void DelayMethod(std::string_view method, DWORD ms);
  // The method blocks until the hang is cleared or the server stops.
  void HangMethod(std::string_view method, bool hang);
  // Advise on connection points for `iid` (IOPCShutdown, IOPCDataCallback)
  // fails with `hr` (S_OK clears).
  void RefuseAdvise(REFIID iid, HRESULT hr);
  // Calls of the method throw a C++ exception instead of returning, as a
  // server that faults inside a call: the caller's catch-all sees it
  // (`raise` false clears). Methods as for InjectError, and
  // "IConnectionPoint::Advise" (either callback interface); a stopped
  // server still answers RPC_E_DISCONNECTED.
  void ThrowInMethod(std::string_view method, bool raise);
  // QueryInterface of server and group objects for `iid` throws, as above.
  void ThrowInQueryInterface(REFIID iid, bool raise);
  // AddGroup gives each new group its requested name followed by `suffix`
  // (empty: names are kept).
  void RenameGroupsOnCreate(std::u16string_view suffix);
  // ChangeBrowsePosition(OPC_BROWSE_TO, "") fails with E_INVALIDARG (as some
  // servers do) instead of going to the root.
  void RejectBrowseToRoot(bool reject);
  // Asynchronous requests complete `ms` after they are made.
  void SetAsyncDelay(DWORD ms);
  // While held, asynchronous requests do not complete (Cancel2 still works).
  void HoldAsync(bool hold);
  void ClearFaults();

  // -- Status.
  void SetServerState(OPCSERVERSTATE state);
  void SetVendorInfo(std::u16string_view vendor);
  void SetVersion(WORD major, WORD minor, WORD build);
  void SetBandwidth(DWORD bandwidth);  // 0xFFFFFFFF: not reported
  void SetScanRate(FLOAT ms);          // item property 6

  // -- Values.
  // Quality word (quality, sub-status and limit bits) of any item.
  HRESULT SetItemQuality(std::u16string_view itemId, WORD quality);
  // Sets a register item as a write would (the same errors).
  HRESULT SetItemValue(std::u16string_view itemId, const VARIANT& value);
  // Current value (device read) and quality of an item.
  HRESULT GetItemValue(std::u16string_view itemId, VARIANT* value, WORD* quality);

  // -- Observation.
  std::size_t ConnectionCount() const;  // live server objects
  std::size_t GroupCount() const;       // live group objects
  // The newest kCallLogLimit method calls of the server's objects (server,
  // groups), oldest first, with the calling thread's id; activation is
  // recorded as "Activate". Older calls are dropped as new ones arrive, so a
  // long run stays bounded. Kept across Stop/Start until cleared.
  struct Call {
    std::string method;
    DWORD thread;
  };
  static constexpr std::size_t kCallLogLimit = 10000;
  std::vector<Call> Calls() const;
  void ClearCalls();
  // Callbacks that could not be delivered to a sink still advised (its
  // apartment did not take the call within the bound, or had ended), and
  // callbacks whose sink threw; counted since installation.
  std::uint64_t UndeliveredCallbacks() const;
  std::uint64_t FailedCallbacks() const;
  // Item values handed to clients in OnDataChange, since installation.
  std::uint64_t DataChangeItems() const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kvsim

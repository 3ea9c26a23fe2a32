// Test client of the simulated historian: connection, handles, reads that
// copy their results into plain records and free what the server handed
// out, and a guard that checks every block came back.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "da_client.h"
#include "kvsim/hda_sim.h"

namespace kvsim::test {

// Builds an absolute OPCHDA_TIME from a tick count: bString is FALSE and the text is null, so only
// the FILETIME from HdaTime counts.
inline OPCHDA_TIME At(ULONGLONG ticks) { return OPCHDA_TIME{FALSE, nullptr, HdaTime(ticks)}; }
// Joins the two 32-bit halves of a FILETIME into one 64-bit tick count; for example, high 1 and
// low 5 give 4294967301.
inline ULONGLONG TicksOf(const FILETIME& ft) { return (ULONGLONG(ft.dwHighDateTime) << 32) | ft.dwLowDateTime; }
// Tick count of the i-th sample of the simulated history, so read timestamps can be compared as
// plain integers.
inline ULONGLONG Sample(long long i) { return TicksOf(HdaSampleTime(i)); }

// One value of a read, copied out of the server's arrays.
struct Value {
  ULONGLONG time = 0;
  DWORD quality = 0;
  // The server's VARTYPE is kept as delivered even when number and text stay at their defaults,
  // which is how tests check types a double can't show.
  VARTYPE vt = VT_EMPTY;
  // Stays 0 for arrays, VT_EMPTY, VT_ERROR and any value VariantChangeType can't turn into VT_R8.
  double number = 0;  // VT_R8 conversion of numeric values
  // Set only for VT_BSTR; a null BSTR is stored as an empty string.
  std::u16string text;
  // Readmodified only.
  ULONGLONG modified = 0;
  OPCHDA_EDITTYPE edit{};
  std::u16string user;
};

// One result per requested handle, or per attribute id for attribute reads, kept in request order;
// aggregate holds the aggregate of a processed read or the attribute id of an attribute read, and
// stays 0 otherwise.
struct ItemRead {
  HRESULT error = S_OK;
  OPCHANDLE hClient = 0;
  DWORD aggregate = 0;
  std::vector<Value> values;
};

// Copies one value without taking ownership: the source still has to be cleared with VariantClear,
// which the Take functions do right after.
inline Value CopyValue(const FILETIME& t, DWORD quality, const VARIANT& v) {
  Value out;
  out.time = TicksOf(t);
  out.quality = quality;
  out.vt = v.vt;
  if (v.vt == VT_BSTR) {
    out.text = v.bstrVal ? v.bstrVal : u"";
  } else if (v.vt == VT_CY) {
    // A currency holds a count of ten-thousandths, so int64 153456 becomes 15.3456.
    out.number = double(v.cyVal.int64) / 10000.0;
  } else if (v.vt == VT_UI8) {
    // Converted with a plain cast rather than through VariantChangeType.
    out.number = double(v.ullVal);
  } else if (!(v.vt & VT_ARRAY) && v.vt != VT_EMPTY && v.vt != VT_ERROR) {
    VARIANT d;
    VariantInit(&d);
    // A failed conversion leaves number at 0 without failing the copy.
    if (SUCCEEDED(VariantChangeType(&d, &v, 0, VT_R8))) out.number = d.dblVal;
  }
  return out;
}

// Copies and frees item records (task memory, values cleared).
inline std::vector<ItemRead> TakeItems(OPCHDA_ITEM* items, HRESULT* errors, DWORD n) {
  // Sized before the loop so the result always has n records; when the server returned no item
  // array, every record keeps S_OK and no values.
  std::vector<ItemRead> out(n);
  // The null check on items lets this take the outputs of a failed call, whose arrays are null.
  for (DWORD i = 0; i < n && items; ++i) {
    out[i].error = errors[i];
    out[i].hClient = items[i].hClient;
    out[i].aggregate = items[i].haAggregate;
    for (DWORD k = 0; k < items[i].dwCount; ++k)
      out[i].values.push_back(CopyValue(items[i].pftTimeStamps[k], items[i].pdwQualities[k], items[i].pvDataValues[k]));
    // Values are cleared only after all of them were copied, releasing any BSTR or SAFEARRAY they
    // carry before their array is freed.
    for (DWORD k = 0; k < items[i].dwCount; ++k) VariantClear(&items[i].pvDataValues[k]);
    CoTaskMemFree(items[i].pftTimeStamps);
    CoTaskMemFree(items[i].pdwQualities);
    CoTaskMemFree(items[i].pvDataValues);
  }
  // The outer arrays go last, after every per-item array they point into was freed; CoTaskMemFree
  // ignores null, so the null outputs of failed calls pass through.
  CoTaskMemFree(items);
  CoTaskMemFree(errors);
  return out;
}

// Same walk as TakeItems, adding each value's modification time, edit type and user.
inline std::vector<ItemRead> TakeModified(OPCHDA_MODIFIEDITEM* items, HRESULT* errors, DWORD n) {
  std::vector<ItemRead> out(n);
  for (DWORD i = 0; i < n && items; ++i) {
    out[i].error = errors[i];
    out[i].hClient = items[i].hClient;
    for (DWORD k = 0; k < items[i].dwCount; ++k) {
      Value v = CopyValue(items[i].pftTimeStamps[k], items[i].pdwQualities[k], items[i].pvDataValues[k]);
      v.modified = TicksOf(items[i].pftModificationTime[k]);
      v.edit = items[i].pEditType[k];
      v.user = items[i].szUser[k] ? items[i].szUser[k] : u"";
      out[i].values.push_back(v);
      VariantClear(&items[i].pvDataValues[k]);
      // Each user string is its own task-memory block, freed here before the pointer array that
      // holds them.
      CoTaskMemFree(items[i].szUser[k]);
    }
    CoTaskMemFree(items[i].pftTimeStamps);
    CoTaskMemFree(items[i].pdwQualities);
    CoTaskMemFree(items[i].pvDataValues);
    CoTaskMemFree(items[i].pftModificationTime);
    CoTaskMemFree(items[i].pEditType);
    CoTaskMemFree(items[i].szUser);
  }
  CoTaskMemFree(items);
  CoTaskMemFree(errors);
  return out;
}

// Attribute records carry no qualities, so every value gets quality 0, and the attribute id takes
// the record's aggregate slot.
inline std::vector<ItemRead> TakeAttributes(OPCHDA_ATTRIBUTE* attrs, HRESULT* errors, DWORD n) {
  std::vector<ItemRead> out(n);
  for (DWORD i = 0; i < n && attrs; ++i) {
    out[i].error = errors[i];
    out[i].hClient = attrs[i].hClient;
    out[i].aggregate = attrs[i].dwAttributeID;
    for (DWORD k = 0; k < attrs[i].dwNumValues; ++k) {
      out[i].values.push_back(CopyValue(attrs[i].ftTimeStamps[k], 0, attrs[i].vAttributeValues[k]));
      VariantClear(&attrs[i].vAttributeValues[k]);
    }
    CoTaskMemFree(attrs[i].ftTimeStamps);
    CoTaskMemFree(attrs[i].vAttributeValues);
  }
  CoTaskMemFree(attrs);
  CoTaskMemFree(errors);
  return out;
}

// Fails the test when the process holds more (or fewer) COM memory blocks
// at its end than at its start.
struct MemoryBalance {
  // The baseline is taken when the object is constructed or assigned, so SetUp assigns a fresh one
  // after its own setup allocations.
  kvwin::fault::LiveAllocations before = kvwin::fault::CountLiveAllocations();
  // Compares task blocks, BSTRs and SAFEARRAYs separately, so each counter that drifted reports
  // its own failure labelled with what.
  void Check(const char* what) const {
    auto after = kvwin::fault::CountLiveAllocations();
    EXPECT_EQ(after.taskBlocks, before.taskBlocks) << what;
    EXPECT_EQ(after.bstrs, before.bstrs) << what;
    EXPECT_EQ(after.safeArrays, before.safeArrays) << what;
  }
};

// A connection to the local historian with handles for item ids.
struct HdaConnection {
  Ptr<IOPCHDA_Server> server;
  // Stays null when the server was created but refused IOPCHDA_SyncRead.
  Ptr<IOPCHDA_SyncRead> reader;

  // Returns only the activation result; a refused SyncRead query is not reported, so callers that
  // read must check reader too.
  HRESULT Connect(const char16_t* host = nullptr, REFCLSID clsid = CLSID_SimHdaServer) {
    MULTI_QI qi{&IID_IOPCHDA_Server, nullptr, S_OK};
    // Used only when a host is given; with no host the server info passed is null.
    COSERVERINFO info{0, const_cast<LPWSTR>(host), nullptr, 0};
    HRESULT hr = CoCreateInstanceEx(clsid, nullptr, 0x15, host ? &info : nullptr, 1, &qi);
    // qi.pItf starts null, so a failed or interface-less activation leaves server null and skips
    // the query.
    server.p = static_cast<IOPCHDA_Server*>(qi.pItf);
    if (server.p) server->QueryInterface(IID_IOPCHDA_SyncRead, reader.vout());
    return hr;
  }

  // Handles of the ids (client handle = position); 0 for unknown ones.
  std::vector<OPCHANDLE> Handles(const std::vector<std::u16string>& ids, std::vector<HRESULT>* errs = nullptr) {
    std::vector<LPWSTR> names;
    std::vector<OPCHANDLE> clients;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      // The strings belong to ids, which outlives the call; the cast only satisfies the LPWSTR
      // parameter.
      names.push_back(const_cast<LPWSTR>(ids[i].c_str()));
      clients.push_back(OPCHANDLE(i + 100));
    }
    OPCHANDLE* h = nullptr;
    HRESULT* e = nullptr;
    HRESULT hr = server->GetItemHandles(DWORD(ids.size()), names.data(), clients.data(), &h, &e);
    // A failed call is only an expectation failure; with null outputs the result and errs come
    // back empty.
    EXPECT_TRUE(SUCCEEDED(hr)) << std::hex << hr;
    // Copies ids.size() handles only when the server returned an array.
    std::vector<OPCHANDLE> out(h, h + (h ? ids.size() : 0));
    if (errs) errs->assign(e, e + (e ? ids.size() : 0));
    CoTaskMemFree(h);
    CoTaskMemFree(e);
    return out;
  }
  void ReleaseHandles(std::vector<OPCHANDLE> handles) {
    HRESULT* e = nullptr;
    // The errors block is freed even when the call fails.
    EXPECT_TRUE(SUCCEEDED(server->ReleaseItemHandles(DWORD(handles.size()), handles.data(), &e)));
    CoTaskMemFree(e);
  }

  // numValues 0 asks for no count limit, leaving only the server's cap; the results are taken even
  // after a failure, giving h.size() records.
  HRESULT Raw(std::vector<OPCHANDLE> h, ULONGLONG start, ULONGLONG end, bool bounds, std::vector<ItemRead>* out,
              DWORD numValues = 0) {
    OPCHDA_TIME s = At(start), e = At(end);
    OPCHDA_ITEM* items = nullptr;
    HRESULT* errors = nullptr;
    HRESULT hr = reader->ReadRaw(&s, &e, numValues, bounds, DWORD(h.size()), h.data(), &items, &errors);
    *out = TakeItems(items, errors, DWORD(h.size()));
    return hr;
  }
  // The same aggregate is repeated for every handle; the interval tick count is passed as a
  // FILETIME through HdaTime.
  HRESULT Processed(std::vector<OPCHANDLE> h, ULONGLONG start, ULONGLONG end, ULONGLONG interval, DWORD aggregate,
                    std::vector<ItemRead>* out) {
    OPCHDA_TIME s = At(start), e = At(end);
    std::vector<DWORD> aggregates(h.size(), aggregate);
    OPCHDA_ITEM* items = nullptr;
    HRESULT* errors = nullptr;
    HRESULT hr = reader->ReadProcessed(&s, &e, HdaTime(interval), DWORD(h.size()), h.data(), aggregates.data(),
                                       &items, &errors);
    *out = TakeItems(items, errors, DWORD(h.size()));
    return hr;
  }
  // Each item's record gets one value per requested time, in the order given.
  HRESULT AtTime(std::vector<OPCHANDLE> h, std::vector<ULONGLONG> times, std::vector<ItemRead>* out) {
    std::vector<FILETIME> ft;
    for (auto t : times) ft.push_back(HdaTime(t));
    OPCHDA_ITEM* items = nullptr;
    HRESULT* errors = nullptr;
    HRESULT hr = reader->ReadAtTime(DWORD(ft.size()), ft.data(), DWORD(h.size()), h.data(), &items, &errors);
    *out = TakeItems(items, errors, DWORD(h.size()));
    return hr;
  }
  HRESULT Modified(std::vector<OPCHANDLE> h, ULONGLONG start, ULONGLONG end, std::vector<ItemRead>* out) {
    OPCHDA_TIME s = At(start), e = At(end);
    OPCHDA_MODIFIEDITEM* items = nullptr;
    HRESULT* errors = nullptr;
    HRESULT hr = reader->ReadModified(&s, &e, 0, DWORD(h.size()), h.data(), &items, &errors);
    *out = TakeModified(items, errors, DWORD(h.size()));
    return hr;
  }
  // Reads several attributes of one handle, so the records follow ids rather than handles.
  HRESULT Attribute(OPCHANDLE h, ULONGLONG start, ULONGLONG end, std::vector<DWORD> ids, std::vector<ItemRead>* out) {
    OPCHDA_TIME s = At(start), e = At(end);
    OPCHDA_ATTRIBUTE* attrs = nullptr;
    HRESULT* errors = nullptr;
    HRESULT hr = reader->ReadAttribute(&s, &e, h, DWORD(ids.size()), ids.data(), &attrs, &errors);
    *out = TakeAttributes(attrs, errors, DWORD(ids.size()));
    return hr;
  }
};

}  // namespace kvsim::test

// Building COM values for the logging tests.
#pragma once

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "data_log.h"

namespace logtest {

// VariantInit clears the variant, then the raw bytes of value go into llVal, which shares the
// union's storage with the other scalar members; for example scalar(VT_R8, 1.5) leaves 1.5 where
// dblVal reads it.
template <typename T>
VARIANT scalar(VARTYPE vt, T value) {
  VARIANT v;
  VariantInit(&v);
  v.vt = vt;
  std::memcpy(&v.llVal, &value, sizeof value);
  return v;
}

inline VARIANT text(const std::u16string& s) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BSTR;
  // The string is copied by its explicit length, so embedded zero characters are kept.
  v.bstrVal = SysAllocStringLen(s.data(), static_cast<UINT>(s.size()));
  return v;
}

template <typename T>
VARIANT array(VARTYPE vt, const std::vector<T>& values) {
  VARIANT v;
  VariantInit(&v);
  v.vt = static_cast<VARTYPE>(VT_ARRAY | vt);
  v.parray = SafeArrayCreateVector(vt, 0, static_cast<ULONG>(values.size()));
  for (LONG i = 0; i < static_cast<LONG>(values.size()); ++i) {
    // A local copy is needed because SafeArrayPutElement takes a non-const pointer; the lower
    // bound is 0, so index i maps to values[i].
    T x = values[static_cast<std::size_t>(i)];
    SafeArrayPutElement(v.parray, &i, &x);
  }
  return v;
}

inline VARIANT texts(const std::vector<std::u16string>& values) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_ARRAY | VT_BSTR;
  v.parray = SafeArrayCreateVector(VT_BSTR, 0, static_cast<ULONG>(values.size()));
  for (LONG i = 0; i < static_cast<LONG>(values.size()); ++i) {
    const auto& s = values[static_cast<std::size_t>(i)];
    BSTR b = SysAllocStringLen(s.data(), static_cast<UINT>(s.size()));
    // SafeArrayPutElement stores its own copy of a BSTR element, so the temporary is freed right
    // after.
    SafeArrayPutElement(v.parray, &i, b);
    SysFreeString(b);
  }
  return v;
}

// A record that takes over `value`.
inline std::unique_ptr<LoggedRecord> record(const std::string& id, VARIANT value, double eventTime,
                                            double stamp = 0, const std::string& quality = "Good: Non-specific") {
  auto r = std::make_unique<LoggedRecord>();
  r->itemId = id;
  r->value = value;
  r->eventTime = eventTime;
  // A stamp of 0 means none was given: record("x", v, 5) gets timeStamp 5, while stamp 7 gives 7.
  r->timeStamp = stamp ? stamp : eventTime;
  r->qualityText = quality;
  return r;
}

template <typename... R>
RecordSetPtr set(R... records) {
  // The fold expression below moves each record into the set in argument order.
  auto s = std::make_shared<RecordSet>();
  (s->push_back(std::move(records)), ...);
  return s;
}

}  // namespace logtest

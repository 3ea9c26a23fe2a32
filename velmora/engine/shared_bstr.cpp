// Shared BSTR holder.
#include "shared_bstr.h"

#include <cstring>
#include <mutex>

// Throws by value, so callers catch ComSupportError and read the HRESULT back with Error().
void raiseComError(HRESULT hr) { throw ComSupportError(hr); }

// Owns exactly one BSTR and frees it when the last shared_ptr lets go. Copying is deleted, so a
// BSTR is only ever shared through the holder's shared_ptr. narrowOnce and narrowText keep the
// narrow conversion beside the text it came from.
struct SharedBstr::Data {
  explicit Data(BSTR b) noexcept : bstr(b) {}
  ~Data() { SysFreeString(bstr); }
  Data(const Data&) = delete;
  Data& operator=(const Data&) = delete;

  BSTR bstr;
  std::once_flag narrowOnce;
  std::string narrowText;
};

namespace {

// With a null text, SysAllocStringLen returns an uninitialised buffer of len characters plus a
// terminating NUL for the caller to fill. A null result becomes ComSupportError(E_OUTOFMEMORY).
BSTR allocOrThrow(const WCHAR* text, UINT len) {
  BSTR b = SysAllocStringLen(text, len);
  if (!b) raiseComError(E_OUTOFMEMORY);
  return b;
}

}  // namespace

SharedBstr::SharedBstr(const char* narrow) {
  if (!narrow) return;
  // With -1 the count includes the terminator, so need - 1 characters are allocated. For "abc"
  // need is 4, a 3-character BSTR is made, and the second call writes 3 characters plus NUL into
  // its 4-slot buffer. A failed measurement becomes 1, giving the empty text.
  int need = MultiByteToWideChar(CP_ACP, 0, narrow, -1, nullptr, 0);
  if (need <= 0) need = 1;
  BSTR b = allocOrThrow(nullptr, static_cast<UINT>(need - 1));
  if (need > 1 && MultiByteToWideChar(CP_ACP, 0, narrow, -1, b, need) == 0) b[0] = 0;
  // make_shared can throw bad_alloc; the BSTR is freed so it does not leak, and the failure is
  // rethrown as the one error type the handlers catch.
  try {
    data_ = std::make_shared<Data>(b);
  } catch (...) {
    SysFreeString(b);
    raiseComError(E_OUTOFMEMORY);
  }
}

SharedBstr::SharedBstr(const WCHAR* wide) {
  if (!wide) return;
  BSTR b = allocOrThrow(wide, static_cast<UINT>(wcslen(wide)));
  try {
    data_ = std::make_shared<Data>(b);
  } catch (...) {
    SysFreeString(b);
    raiseComError(E_OUTOFMEMORY);
  }
}

SharedBstr::SharedBstr(BSTR bstr, bool copy) {
  if (!bstr) return;
  // With copy false the BSTR is adopted as is, and the catch below frees it too, as the header
  // promises.
  BSTR b = copy ? allocOrThrow(bstr, SysStringLen(bstr)) : bstr;
  try {
    data_ = std::make_shared<Data>(b);
  } catch (...) {
    SysFreeString(b);
    raiseComError(E_OUTOFMEMORY);
  }
}

// A null operand has length 0. memcpy copies embedded NULs too, and SysAllocStringLen supplies the
// terminator, so the result is never null: null + null gives the empty text. The new BSTR is
// adopted with copy false.
SharedBstr operator+(const SharedBstr& a, const SharedBstr& b) {
  const UINT la = a.length();
  const UINT lb = b.length();
  BSTR joined = allocOrThrow(nullptr, la + lb);
  if (la) std::memcpy(joined, a.wide(), la * sizeof(WCHAR));
  if (lb) std::memcpy(joined + la, b.wide(), lb * sizeof(WCHAR));
  return SharedBstr(joined, false);
}

const WCHAR* SharedBstr::wide() const noexcept { return data_ ? data_->bstr : nullptr; }

const char* SharedBstr::narrow() const {
  if (!data_) return "";
  Data& d = *data_;
  // call_once lets several readers ask at once while only one converts; the others wait and then
  // share the cached text. An empty BSTR or a failed measurement leaves narrowText empty, so "" is
  // returned.
  std::call_once(d.narrowOnce, [&d] {
    const int len = static_cast<int>(SysStringLen(d.bstr));
    if (len == 0) return;
    const int need = WideCharToMultiByte(CP_ACP, 0, d.bstr, len, nullptr, 0, nullptr, nullptr);
    if (need <= 0) return;
    // With an explicit length WideCharToMultiByte writes no terminator; std::string keeps its own.
    d.narrowText.resize(static_cast<std::size_t>(need));
    WideCharToMultiByte(CP_ACP, 0, d.bstr, len, d.narrowText.data(), need, nullptr, nullptr);
    // A C string ends at the first NUL; drop what follows so the text and its
    // size agree.
    d.narrowText.resize(std::strlen(d.narrowText.c_str()));
  });
  return d.narrowText.c_str();
}

UINT SharedBstr::length() const noexcept { return data_ ? SysStringLen(data_->bstr) : 0; }

// Each call allocates a fresh BSTR of the same length, embedded NULs included; freeing it is the
// caller's job.
BSTR SharedBstr::copy() const {
  if (!data_) return nullptr;
  return allocOrThrow(data_->bstr, SysStringLen(data_->bstr));
}

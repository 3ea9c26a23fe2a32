// COPCException.
#include "opc_exception.h"


// The default exception keeps E_FAIL and a null message, so getMessage gives "" for it.
COPCException::COPCException() = default;

COPCException::COPCException(HRESULT hr) : hr_(hr), message_(hresultMessage(hr).c_str()) {}

COPCException::COPCException(HRESULT hr, const char* label)
    : hr_(hr),
      message_(label && *label ? SharedBstr(label) + SharedBstr(u": ") + hresultName(hr) : hresultName(hr)) {}

COPCException::COPCException(HRESULT hr, const WCHAR* label)
    : hr_(hr),
      message_(label && *label ? SharedBstr(label) + SharedBstr(u": ") + hresultName(hr) : hresultName(hr)) {}

COPCException::COPCException(const char* text) : message_(text) {}

COPCException::COPCException(const WCHAR* text) : message_(text) {}

COPCException::COPCException(SharedBstr a, SharedBstr b) : message_(a + SharedBstr(u" ") + b) {}

// narrow_ is rebuilt from the shared holder on every call, so a pointer from an earlier call stops
// being valid here.
const char* COPCException::getMessage() {
  narrow_ = message_.narrow();
  return narrow_.c_str();
}

std::string COPCException::failureText(HRESULT hr, const char* fixedText) {
  // A null fixedText with E_FAIL gives "", never a null pointer.
  if (hr == E_FAIL) return fixedText ? fixedText : "";
  return messageOf(hr);
}

// Building the message can throw (for example, when memory runs out), so every exception is caught
// here.
std::string COPCException::messageOf(HRESULT hr) noexcept {
  try {
    return COPCException(hr).getMessage();
  } catch (...) {
    return "Unknown error";
  }
}

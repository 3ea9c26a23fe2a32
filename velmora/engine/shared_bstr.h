// Shared BSTR holder and the COM support error.
//
// SharedBstr is a reference-counted, immutable wide text kept as a BSTR, with
// a narrow copy (ANSI code page) made on first request and kept for later
// ones. Copies share the one BSTR; the last holder frees it. A holder may be
// null (no text), which is distinct from the empty text.
//
// Out of memory while making a BSTR throws ComSupportError(E_OUTOFMEMORY):
// the engine's handlers catch it with their catch-all.
//
// Threads: a holder and its copies may be read from several threads at once
// (the narrow copy is made exactly once); assigning to one holder object is
// not synchronised.
#pragma once

#include <exception>
#include <memory>
#include <string>

#include "kvwin/win32.h"

// The failure the COM support layer raises: an HRESULT, thrown by value and
// caught by reference.
class ComSupportError : public std::exception {
 public:
  explicit ComSupportError(HRESULT hr) noexcept : hr_(hr) {}
  HRESULT Error() const noexcept { return hr_; }
  const char* what() const noexcept override { return "COM support error"; }

 private:
  HRESULT hr_;
};

// Throws ComSupportError(hr).
[[noreturn]] void raiseComError(HRESULT hr);

class SharedBstr {
 public:
  SharedBstr() noexcept = default;  // null
  // A copy of a narrow text in the ANSI code page; null stays null.
  explicit SharedBstr(const char* narrow);
  // A copy of a 0-terminated wide text; null stays null.
  explicit SharedBstr(const WCHAR* wide);
  // With copy true a copy of `bstr` (embedded NULs kept); with copy false the
  // holder takes ownership of `bstr` (also when this constructor throws).
  SharedBstr(BSTR bstr, bool copy);

  // Concatenation; a null operand counts as the empty text, and the result
  // is never null.
  friend SharedBstr operator+(const SharedBstr& a, const SharedBstr& b);

  bool isNull() const noexcept { return !data_; }
  // The wide text, valid while any holder shares it; null for a null holder.
  const WCHAR* wide() const noexcept;
  // The narrow text, made once and kept with the BSTR; "" for a null holder.
  // Valid while any holder shares it.
  const char* narrow() const;
  // Characters (embedded NULs included); 0 for a null holder.
  UINT length() const noexcept;
  // A new BSTR copy that the caller owns (SysFreeString); null for a null
  // holder.
  BSTR copy() const;

 private:
  struct Data;
  std::shared_ptr<Data> data_;
};

// COPCException: the failure type of the OPC DA engine, an HRESULT with a
// message text.
//
// Thrown where a COM call fails inside the server connection and caught by
// the code that owns the operation, which hands an (identifier, text) pair
// on or raises it as a host error at the command boundary; it is also the
// builder of the message text for an HRESULT. Thrown and caught by
// reference; copies share the message holder. An exception object is used by
// one thread at a time.
#pragma once

#include <string>

#include "shared_bstr.h"
#include "string_parser.h"

class COPCException : public CStringParser {
 public:
  // Constructors without an HRESULT give the exception E_FAIL, so a caught
  // exception never reads as success.
  COPCException();  // null message
  // Message: CStringParser::hresultMessage(hr).
  explicit COPCException(HRESULT hr);
  // Message: the label, ": " when the label is not empty, then
  // CStringParser::hresultName(hr). A null label counts as empty.
  COPCException(HRESULT hr, const char* label);
  COPCException(HRESULT hr, const WCHAR* label);
  // Message: the text (null gives a null message).
  explicit COPCException(const char* text);
  explicit COPCException(const WCHAR* text);
  // Message: a + " " + b. Takes both holders; they are released here.
  COPCException(SharedBstr a, SharedBstr b);

  COPCException(const COPCException& other) = default;
  COPCException& operator=(const COPCException& other) = default;
  ~COPCException() override = default;

  // The text a request handler reports for a failed OPC call: the
  // operation's fixed text when the HRESULT is E_FAIL (the server said
  // nothing more), else the message of COPCException(hr).
  static std::string failureText(HRESULT hr, const char* fixedText);
  // The message of COPCException(hr) as narrow text; "Unknown error" when
  // it cannot be made (memory). Never throws.
  static std::string messageOf(HRESULT hr) noexcept;

  HRESULT getHResult() const noexcept { return hr_; }
  // The message as narrow text (ANSI code page); "" for a null message. The
  // pointer stays valid while the exception lives and until the next call.
  const char* getMessage();
  // The message holder, shared.
  const SharedBstr& getMessageHolder() const noexcept { return message_; }

 private:
  HRESULT hr_ = E_FAIL;
  SharedBstr message_;
  std::string narrow_;
};

// CStringParser: the name tables of the OPC DA engine.
//
// Translations between OPC and COM codes and the words the user sees in
// properties, structures, warnings and error texts. Every table is a pure
// function of its arguments; the class has no state, and the client, the
// group, the callback sink and COPCException derive from it so they can call
// the tables on themselves. All operations are safe from any thread.
#pragma once

#include <string>

#include "kvwin/win32.h"
#include "shared_bstr.h"

class CStringParser {
 public:
  virtual ~CStringParser() = default;

  // "none", "read", "write" or "read/write" by the two low bits of OPC
  // access rights; higher bits are ignored.
  static const char* accessRightsName(DWORD accessRights);

  // The host word for an item's canonical data type: "int16", "int32",
  // "single", "double", "currency", "date", "char", "logical", "int8",
  // "uint8", "uint16", "uint32", with " array" appended for the VT_ARRAY
  // form; "" for VT_EMPTY (also as an array); "unknown" for anything else
  // (VT_I8 and VT_UI8 included).
  static const char* canonicalTypeName(VARTYPE vt);

  // The host word for a data type reported by the server: the scalar words
  // above for both the scalar and the VT_ARRAY form, no " array" suffix;
  // "unknown" for VT_EMPTY and for any type outside 0..23 and
  // VT_ARRAY|2..VT_ARRAY|23.
  static const char* varTypeToTypeName(VARTYPE vt);

  // The VARTYPE requested by a data-type name, compared exactly (case
  // matters): "logical", "int8", "uint8", "int16", "uint16", "int32",
  // "uint32", "float32", "float64", "single", "double", "char", "currency",
  // "date", "unknown" (VT_EMPTY). A null name gives VT_EMPTY; any other name
  // gives VT_UNKNOWN (13), which callers treat as an invalid type name.
  static VARTYPE typeNameToVarType(const char* name);

  // The symbolic name of an HRESULT ("E_NOINTERFACE", "OPC_E_UNKNOWNITEMID",
  // ...) for the 21 codes of the table; the system message text (see
  // systemMessage) for any other code. Never null.
  static SharedBstr hresultName(HRESULT hr);

  // The plug-in's own text for the 29 codes of its table; the narrow form of
  // the system message text for any other code.
  static std::string hresultMessage(HRESULT hr);

  // The text of an OPC quality word (the low 16 bits of `quality`): status
  // ("Good", "Uncertain", "Bad"), ": " and the substatus where it has a
  // name, then the limit (" (Low Limited)", " (High Limited)",
  // " (Constant)"). Status 0x80 has no word, so only a limit can show.
  static SharedBstr qualityText(DWORD quality);

  // Server states 1..5: "Running", "Failed", "No Configuration",
  // "Suspended", "Test"; any other value "disconnected".
  static SharedBstr serverStateName(int state);
  // 1..5 unchanged; any other value 0.
  static DWORD serverStateCode(int state);
  // "Server status returned: <state>" for codes 2..5; "" (no warning) for
  // running and every other code.
  static const char* serverStateWarning(DWORD code);

  // Position of the LCID's primary language (LCID AND 0x3FF) in the
  // plug-in's alphabetical list of language names ("Neutral" 0,
  // "Afrikaans" 2, ..., "Vietnamese" 70); -1 for a language not listed.
  static LONG languageIndex(LCID lcid);

  // The system's text for an HRESULT (FormatMessageW, user default
  // language) with a final line end removed. Without a system text:
  // "IDispatch error #<n>" for 0x80040201..0x8004FFFF, n the low 16 bits
  // minus 0x200; else "Unknown error 0x<code in upper-case hex>".
  static SharedBstr systemMessage(HRESULT hr);

  // The system's text for a Win32 error (GetLastError) as it comes, line
  // end included; "" when the system has none.
  static std::string lastErrorText(DWORD error);
};

// The conversion locale of a client's locale index: 1033 (English, United
// States) whatever the index (every client uses index 1). The client object's localeIndexToLcid
// forwards here.
LCID localeIndexToLcid(int localeIndex);

// The name tables: type names, access rights, qualities, server states,
// languages and HRESULT names and texts.
#include <gtest/gtest.h>

#include <string>

#include "opcerror.h"
#include "string_parser.h"

namespace {

// Turns a SharedBstr result into std::string so EXPECT_EQ compares contents rather than pointers.
std::string narrow(const SharedBstr& s) { return s.narrow(); }

// Only exact lower-case names match; single and float32 both give VT_R4, and "unknown" gives
// VT_EMPTY; wrong case, a trailing space, "" or an unlisted name give VT_UNKNOWN, while a null
// pointer gives VT_EMPTY, unlike "".
TEST(TypeNames, RequestedTypeNamesAreCaseSensitive) {
  struct Case {
    const char* name;
    VARTYPE vt;
  } cases[] = {{"logical", VT_BOOL}, {"int8", VT_I1},     {"uint8", VT_UI1},   {"int16", VT_I2},
               {"uint16", VT_UI2},   {"int32", VT_I4},    {"uint32", VT_UI4},  {"float32", VT_R4},
               {"float64", VT_R8},   {"single", VT_R4},   {"double", VT_R8},   {"char", VT_BSTR},
               {"currency", VT_CY},  {"date", VT_DATE},   {"unknown", VT_EMPTY},
               {"Double", VT_UNKNOWN}, {"INT8", VT_UNKNOWN}, {"int64", VT_UNKNOWN}, {"cell", VT_UNKNOWN},
               {"", VT_UNKNOWN},     {"double ", VT_UNKNOWN}};
  for (const auto& c : cases) EXPECT_EQ(CStringParser::typeNameToVarType(c.name), c.vt) << c.name;
  EXPECT_EQ(CStringParser::typeNameToVarType(nullptr), VT_EMPTY);
}

// VT_INT folds into int32 and VT_UINT into uint32; the array bit adds " array", except that
// VT_EMPTY is "" either way and unsupported types stay "unknown" without the suffix; any VT_BYREF
// gives "unknown".
TEST(TypeNames, CanonicalTypeNamesWithAndWithoutArray) {
  struct Case {
    VARTYPE vt;
    const char* scalar;
    const char* array;
  } cases[] = {{VT_EMPTY, "", ""},           {VT_I2, "int16", "int16 array"},
               {VT_I4, "int32", "int32 array"}, {VT_INT, "int32", "int32 array"},
               {VT_R4, "single", "single array"}, {VT_R8, "double", "double array"},
               {VT_CY, "currency", "currency array"}, {VT_DATE, "date", "date array"},
               {VT_BSTR, "char", "char array"}, {VT_BOOL, "logical", "logical array"},
               {VT_I1, "int8", "int8 array"},   {VT_UI1, "uint8", "uint8 array"},
               {VT_UI2, "uint16", "uint16 array"}, {VT_UI4, "uint32", "uint32 array"},
               {VT_UINT, "uint32", "uint32 array"}, {VT_I8, "unknown", "unknown"},
               {VT_UI8, "unknown", "unknown"},  {VT_NULL, "unknown", "unknown"},
               {VT_VARIANT, "unknown", "unknown"}, {VT_DECIMAL, "unknown", "unknown"},
               {VT_VOID, "unknown", "unknown"}};
  for (const auto& c : cases) {
    EXPECT_STREQ(CStringParser::canonicalTypeName(c.vt), c.scalar) << c.vt;
    EXPECT_STREQ(CStringParser::canonicalTypeName(static_cast<VARTYPE>(VT_ARRAY | c.vt)), c.array) << c.vt;
  }
  EXPECT_STREQ(CStringParser::canonicalTypeName(VT_BYREF | VT_I4), "unknown");
  EXPECT_STREQ(CStringParser::canonicalTypeName(VT_ARRAY | VT_BYREF | VT_I4), "unknown");
}

// Unlike canonicalTypeName, VT_EMPTY reads "unknown" rather than "", and the array bit is dropped
// rather than suffixed, so VT_ARRAY|VT_R8 is "double"; a bare VT_ARRAY and VT_BYREF types give
// "unknown".
TEST(TypeNames, ServerTypeNamesHaveNoArraySuffixAndALimitedRange) {
  struct Case {
    VARTYPE vt;
    const char* name;
  } cases[] = {{VT_EMPTY, "unknown"},          {VT_NULL, "unknown"},        {VT_I2, "int16"},
               {VT_INT, "int32"},              {VT_CY, "currency"},         {VT_BSTR, "char"},
               {VT_BOOL, "logical"},           {VT_I8, "unknown"},          {VT_UINT, "uint32"},
               {VT_VOID, "unknown"},           {VT_ARRAY, "unknown"},       {VT_ARRAY | VT_NULL, "unknown"},
               {VT_ARRAY | VT_I2, "int16"},    {VT_ARRAY | VT_R8, "double"}, {VT_ARRAY | VT_UINT, "uint32"},
               {VT_ARRAY | VT_VOID, "unknown"}, {VT_BYREF | VT_R8, "unknown"}};
  for (const auto& c : cases) EXPECT_STREQ(CStringParser::varTypeToTypeName(c.vt), c.name) << c.vt;
}

// Only r & 3 picks the name: 6 gives 2, "write", and 7 gives 3, "read/write".
TEST(AccessRights, TwoLowBitsOnly) {
  const char* names[] = {"none", "read", "write", "read/write"};
  for (DWORD r = 0; r < 16; ++r) EXPECT_STREQ(CStringParser::accessRightsName(r), names[r & 3]) << r;
  EXPECT_STREQ(CStringParser::accessRightsName(7), "read/write");
}

// The low bits add a suffix to the status text: 0xC0 and 0xC3 differ only by " (Constant)", and
// 0xD8 and 0xD9 by " (Low Limited)". 0x80 has an empty status text, so 0x81 is just the suffix
// with its leading space. 0xFF1C reads like 0x1C, so the upper byte of the low 16 bits does not
// change the text either.
TEST(Quality, Texts) {
  struct Case {
    DWORD quality;
    const char* text;
  } cases[] = {
      {0x00, "Bad: Non-specific"},
      {0x04, "Bad: Configuration Error"},
      {0x08, "Bad: Not Connected"},
      {0x0C, "Bad: Device Failure"},
      {0x10, "Bad: Sensor Failure"},
      {0x14, "Bad: Last Known Value"},
      {0x18, "Bad: Communication Failure"},
      {0x1C, "Bad: Out of Service"},
      {0x20, "Bad"},
      {0x3F, "Bad (Constant)"},
      {0x40, "Uncertain: Non-specific"},
      {0x44, "Uncertain: Last Usable Value"},
      {0x48, "Uncertain"},
      {0x50, "Uncertain: Sensor Not Accurate"},
      {0x54, "Uncertain: Engineering Units Exceeded"},
      {0x56, "Uncertain: Engineering Units Exceeded (High Limited)"},
      {0x58, "Uncertain: Sub-Normal"},
      {0x80, ""},
      {0x81, " (Low Limited)"},
      {0xC0, "Good: Non-specific"},
      {0xC3, "Good: Non-specific (Constant)"},
      {0xC4, "Good"},
      {0xD8, "Good: Local Override"},
      {0xD9, "Good: Local Override (Low Limited)"},
      {0x100C0, "Good: Non-specific"},  // only the low 16 bits count
      {0xFF00 | 0x1C, "Bad: Out of Service"},
  };
  for (const auto& c : cases) EXPECT_EQ(narrow(CStringParser::qualityText(c.quality)), c.text) << c.quality;
}

// States 1 to 5 keep their number as code and name; 0, 6 and -1 all read "disconnected" with code
// 0; only codes 2 to 5 produce a warning, while Running and disconnected give "".
TEST(ServerState, NamesCodesAndWarnings) {
  struct Case {
    int state;
    const char* name;
    DWORD code;
    const char* warning;
  } cases[] = {{0, "disconnected", 0, ""},
               {1, "Running", 1, ""},
               {2, "Failed", 2, "Server status returned: Failed"},
               {3, "No Configuration", 3, "Server status returned: No Configuration"},
               {4, "Suspended", 4, "Server status returned: Suspended"},
               {5, "Test", 5, "Server status returned: Test"},
               {6, "disconnected", 0, ""},
               {-1, "disconnected", 0, ""}};
  for (const auto& c : cases) {
    EXPECT_EQ(narrow(CStringParser::serverStateName(c.state)), c.name) << c.state;
    EXPECT_EQ(CStringParser::serverStateCode(c.state), c.code) << c.state;
    EXPECT_STREQ(CStringParser::serverStateWarning(CStringParser::serverStateCode(c.state)), c.warning) << c.state;
  }
}

// The index follows the primary language in the low 10 bits of the LCID, so 1033, 2057 and 0x10409
// all give 18; primaries without an entry give -1. localeIndexToLcid is not the inverse: indexes 1
// and 7 both give 1033.
TEST(Language, IndexByPrimaryLanguage) {
  struct Case {
    LCID lcid;
    LONG index;
  } cases[] = {{1033, 18}, {2057, 18}, {0x40A, 59}, {0, 0},     {1, 4},     {0x41A, 14}, {28, 3},
               {42, 70},   {54, 2},    {97, 47},    {23, -1},   {40, -1},   {98, -1},    {0x3FF, -1},
               {1031, 25}, {1036, 23}, {0x10409, 18}};
  for (const auto& c : cases) EXPECT_EQ(CStringParser::languageIndex(c.lcid), c.index) << c.lcid;
  EXPECT_EQ(localeIndexToLcid(1), 1033u);
  EXPECT_EQ(localeIndexToLcid(7), 1033u);
}

// Codes in the name table give their symbolic name; any other code gives the system text without
// its line end, and with no system text at all it gives "Unknown error 0x" plus the hex digits
// without leading zeros, as 0x1234 shows.
TEST(Hresult, NamesOfTheTableAndSystemTextOtherwise) {
  struct Case {
    HRESULT hr;
    const char* name;
  } cases[] = {
      {OPC_S_UNSUPPORTEDRATE, "OPC_S_UNSUPPORTEDRATE"},
      {OPC_S_INUSE, "OPC_S_INUSE"},
      {E_NOINTERFACE, "E_NOINTERFACE"},
      {E_FAIL, "E_FAIL"},
      {CONNECT_E_NOCONNECTION, "CONNECT_E_NOCONNECTION"},
      {E_OUTOFMEMORY, "E_OUTOFMEMORY"},
      {E_INVALIDARG, "E_INVALIDARG"},
      {OPC_E_INVALIDHANDLE, "OPC_E_INVALIDHANDLE"},
      {OPC_E_DUPLICATENAME, "OPC_E_DUPLICATENAME"},
      {OPC_E_NOTFOUND, "OPC_E_NOTFOUND"},
      {OPC_E_INVALID_PID, "OPC_E_INVALID_PID"},
      // Not in the table: the system's text, without its line end.
      {E_ACCESSDENIED, "Access is denied."},
      {E_NOTIMPL, "Not implemented"},
      {static_cast<HRESULT>(0x80040250u), "IDispatch error #80"},
      {static_cast<HRESULT>(0x8004FFFFu), "IDispatch error #65023"},
      {static_cast<HRESULT>(0x80991234u), "Unknown error 0x80991234"},
      {static_cast<HRESULT>(0x00001234), "Unknown error 0x1234"},
  };
  for (const auto& c : cases) EXPECT_EQ(narrow(CStringParser::hresultName(c.hr)), c.name) << std::hex << c.hr;
}

// The message table has texts for success codes too; codes outside it use the same system-text and
// "Unknown error" fallback as the names.
TEST(Hresult, MessagesOfTheTableAndSystemTextOtherwise) {
  struct Case {
    HRESULT hr;
    const char* text;
  } cases[] = {
      {OPC_S_UNSUPPORTEDRATE,
       "The server does not support the requested data rate but will use the closest available rate."},
      {OPC_S_INUSE,
       "Was not removed because references exist. Group will be marked as deleted, and will be removed by the "
       "server when all references to this object are released."},
      {E_FAIL, "The operation failed"},
      {E_UNEXPECTED, "Unexpected error {E_UNEXPECTED}."},
      {static_cast<HRESULT>(0x87044001u), "The operation timed out."},
      {OPC_E_UNKNOWNITEMID, "The ItemID is not in the server address space."},
      {OPC_E_INVALID_PID, "The specified property ID is not defined for this item."},
      // Not in the table.
      {E_ACCESSDENIED, "Access is denied."},
      {RPC_E_DISCONNECTED, "The object invoked has disconnected from its clients."},
      {static_cast<HRESULT>(0x80040250u), "IDispatch error #80"},
      {static_cast<HRESULT>(0xC0040002u), "Unknown error 0xC0040002"},
  };
  for (const auto& c : cases) EXPECT_EQ(CStringParser::hresultMessage(c.hr), c.text) << std::hex << c.hr;
}

// Unlike the HRESULT texts, the Win32 text keeps its "\r\n", and a code with no system text gives
// "".
TEST(Hresult, Win32ErrorTextComesWithItsLineEnd) {
  EXPECT_EQ(CStringParser::lastErrorText(ERROR_ACCESS_DENIED), "Access is denied.\r\n");
  EXPECT_EQ(CStringParser::lastErrorText(99999), "");
}

}  // namespace

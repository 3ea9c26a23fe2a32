// CStringParser: the name tables.
#include "string_parser.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "opcerror.h"

namespace {

// Pairs a numeric code with its value. Templated so that wide names, narrow messages and positions
// (LONG) share one lookup, findCode.
template <typename T>
struct CodeText {
  DWORD code;
  T text;
};

// Scalar words by VARTYPE 0..23; null where the type has no word.
constexpr const char* kScalarWords[24] = {
    "",        nullptr,   "int16", "int32",   "single",  "double",  "currency", "date",
    "char",    nullptr,   nullptr, "logical", nullptr,   nullptr,   nullptr,    nullptr,
    "int8",    "uint8",   "uint16", "uint32", nullptr,   nullptr,   "int32",    "uint32"};
// Indexed like kScalarWords by the base VARTYPE. A null entry means that array type has no word,
// and canonicalTypeName turns it into "unknown".
constexpr const char* kArrayWords[24] = {
    "",           nullptr,      "int16 array", "int32 array",   "single array",  "double array",
    "currency array", "date array", "char array", nullptr,     nullptr,         "logical array",
    nullptr,      nullptr,      nullptr,       nullptr,         "int8 array",    "uint8 array",
    "uint16 array", "uint32 array", nullptr,   nullptr,         "int32 array",   "uint32 array"};

struct NameType {
  const char* name;
  VARTYPE vt;
};
// Looked up by exact, case-sensitive strcmp, first match wins. "float32"/"single" and
// "float64"/"double" are aliases, "char" maps to VT_BSTR, and the word "unknown" maps to VT_EMPTY.
constexpr NameType kRequestedTypes[] = {
    {"logical", VT_BOOL}, {"int8", VT_I1},    {"uint8", VT_UI1},  {"int16", VT_I2},      {"uint16", VT_UI2},
    {"int32", VT_I4},     {"uint32", VT_UI4}, {"float32", VT_R4}, {"float64", VT_R8},    {"single", VT_R4},
    {"double", VT_R8},    {"char", VT_BSTR},  {"currency", VT_CY}, {"date", VT_DATE},    {"unknown", VT_EMPTY}};

// Codes not listed here fall back to the system text in hresultName, so this table need not match
// kHresultMessages entry for entry.
constexpr CodeText<const char16_t*> kHresultNames[] = {
    {0x0004000Du, u"OPC_S_UNSUPPORTEDRATE"},
    {0x0004000Eu, u"OPC_S_CLAMP"},
    {0x0004000Fu, u"OPC_S_INUSE"},
    {0x80004002u, u"E_NOINTERFACE"},
    {0x80004005u, u"E_FAIL"},
    {0x80040200u, u"CONNECT_E_NOCONNECTION"},
    {0x8007000Eu, u"E_OUTOFMEMORY"},
    {0x80070057u, u"E_INVALIDARG"},
    {0xC0040001u, u"OPC_E_INVALIDHANDLE"},
    {0xC0040004u, u"OPC_E_BADTYPE"},
    {0xC0040005u, u"OPC_E_PUBLIC"},
    {0xC0040006u, u"OPC_E_BADRIGHTS"},
    {0xC0040007u, u"OPC_E_UNKNOWNITEMID"},
    {0xC0040008u, u"OPC_E_INVALIDITEMID"},
    {0xC0040009u, u"OPC_E_INVALIDFILTER"},
    {0xC004000Au, u"OPC_E_UNKNOWNPATH"},
    {0xC004000Bu, u"OPC_E_RANGE"},
    {0xC004000Cu, u"OPC_E_DUPLICATENAME"},
    {0xC0040010u, u"OPC_E_INVALIDCONFIGFILE"},
    {0xC0040011u, u"OPC_E_NOTFOUND"},
    {0xC0040203u, u"OPC_E_INVALID_PID"},
};
// Ties the last table entry to the header's constant, so the build fails if the two disagree.
static_assert(static_cast<DWORD>(OPC_E_INVALID_PID) == 0xC0040203u);

constexpr CodeText<const char*> kHresultMessages[] = {
    {0x0004000Du, "The server does not support the requested data rate but will use the closest available rate."},
    {0x0004000Eu, "The operation cannot be performed because the object is being referenced."},
    {0x0004000Fu,
     "Was not removed because references exist. Group will be marked as deleted, and will be removed by the "
     "server when all references to this object are released."},
    {0x80004001u, "Not implemented."},
    {0x80004002u, "The interface (riid) asked for is not supported by the server."},
    {0x80004003u, "Invalid pointer {E_POINTER}."},
    {0x80004005u, "The operation failed"},
    {0x8000FFFFu, "Unexpected error {E_UNEXPECTED}."},
    {0x80040004u, "Cannot Unadvise - there is not existing connection."},
    {0x80040064u, "Invalid or unregistered Format specified in FORMATETC."},
    {0x80040200u, "The client has not registered a callback."},
    {0x80040201u, "The server cannot support additional connections of this type."},
    {0x80040202u, "The server could not retrieve the client interface."},
    {0x8007000Eu, "Not enough memory to complete the requested operation."},
    {0x80070057u, "An argument to the function was invalid"},
    {0x87044001u, "The operation timed out."},
    {0xC0040001u, "The corresponding item handle was invalid"},
    {0xC0040004u, "The requested data type was not accepted by the server."},
    {0xC0040005u, "Cannot add items to a public group."},
    {0xC0040006u, "The item's access rights do not allow the operation."},
    {0xC0040007u, "The ItemID is not in the server address space."},
    {0xC0040008u, "Invalid ItemID."},
    {0xC0040009u, "The filter string was not valid."},
    {0xC004000Au, "The item's access path is not known to the server."},
    {0xC004000Bu, "The value was out of range."},
    {0xC004000Cu, "Duplicate name not allowed."},
    {0xC0040010u, "The server's configuration file is an invalid format."},
    {0xC0040011u, "Requested public group was not found."},
    {0xC0040203u, "The specified property ID is not defined for this item."},
};

// Primary language id -> position in the alphabetical list of names.
constexpr CodeText<LONG> kLanguagePositions[] = {
    {0, 0},   {1, 4},   {2, 11},  {3, 12},  {4, 13},  {5, 15},  {6, 16},  {7, 25},  {8, 26},  {9, 18},
    {10, 59}, {11, 22}, {12, 23}, {13, 28}, {14, 30}, {15, 31}, {16, 33}, {17, 34}, {18, 39}, {19, 17},
    {20, 48}, {21, 50}, {22, 51}, {24, 53}, {25, 54}, {26, 14}, {27, 57}, {28, 3},  {29, 61}, {30, 65},
    {31, 66}, {32, 68}, {33, 32}, {34, 67}, {35, 9},  {36, 58}, {37, 19}, {38, 40}, {39, 41}, {41, 21},
    {42, 70}, {43, 5},  {44, 7},  {45, 8},  {47, 42}, {54, 2},  {55, 24}, {56, 20}, {57, 29}, {62, 43},
    {63, 37}, {65, 60}, {67, 69}, {68, 63}, {69, 10}, {70, 52}, {71, 27}, {72, 49}, {73, 62}, {74, 64},
    {75, 35}, {76, 44}, {77, 6},  {78, 46}, {79, 55}, {87, 38}, {88, 45}, {89, 56}, {96, 36}, {97, 47},
};

// Linear scan returning the first entry with the code, or null when none has it. The tables are
// short and unsorted, so no binary search is possible.
template <typename T, std::size_t N>
const CodeText<T>* findCode(const CodeText<T> (&table)[N], DWORD code) {
  for (const auto& entry : table)
    if (entry.code == code) return &entry;
  return nullptr;
}

// FORMAT_MESSAGE_ALLOCATE_BUFFER hands back LocalAlloc memory, so the buffer must be released with
// LocalFree. This deleter makes the unique_ptr do that.
struct LocalFreer {
  void operator()(WCHAR* p) const noexcept { LocalFree(p); }
};
using LocalText = std::unique_ptr<WCHAR, LocalFreer>;

// FormatMessageW's system text for a code, as a LocalAlloc'd buffer; null
// when the system has none. `length` receives the characters.
LocalText formatSystemText(DWORD code, DWORD language, DWORD* length) {
  WCHAR* buffer = nullptr;
  // IGNORE_INSERTS keeps %1-style placeholders literal, since no arguments are supplied.
  const DWORD n =
      FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, code, language, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
  LocalText text(buffer);
  *length = n;
  // A zero count means no text exists; the pointer is dropped so callers can test the result
  // alone. unique_ptr skips the deleter for a null buffer.
  if (n == 0) text.reset();
  return text;
}

}  // namespace

const char* CStringParser::accessRightsName(DWORD accessRights) {
  // Only the low two bits count: 1 read, 2 write, 3 both, and 0 or any value with just higher bits
  // gives "none". For example, 7 gives "read/write".
  switch (accessRights & 3u) {
    case 1:
      return "read";
    case 2:
      return "write";
    case 3:
      return "read/write";
    default:
      return "none";
  }
}

const char* CStringParser::canonicalTypeName(VARTYPE vt) {
  // Only a pure VT_ARRAY flag in the top nibble counts as an array. A type with VT_BYREF set keeps
  // its flag bits, reaches 24 or more and gives "unknown". VT_EMPTY maps to "" here, not
  // "unknown".
  const bool isArray = (vt & 0xF000u) == VT_ARRAY;
  const VARTYPE base = static_cast<VARTYPE>(isArray ? vt & ~VT_ARRAY : vt);
  if (base >= 24) return "unknown";
  const char* word = isArray ? kArrayWords[base] : kScalarWords[base];
  return word ? word : "unknown";
}

const char* CStringParser::varTypeToTypeName(VARTYPE vt) {
  VARTYPE base;
  // Accepts scalars up to VT_UINT and arrays VT_ARRAY|VT_I2 through VT_ARRAY|VT_UINT. For example,
  // VT_ARRAY|VT_R8 gives "double", the scalar word with no array suffix.
  if (vt <= VT_UINT)
    base = vt;
  else if (vt >= (VT_ARRAY | VT_I2) && vt <= (VT_ARRAY | VT_UINT))
    base = static_cast<VARTYPE>(vt & ~VT_ARRAY);
  else
    return "unknown";
  // Unlike canonicalTypeName, the empty type is reported as "unknown" rather than "".
  if (base == VT_EMPTY) return "unknown";
  const char* word = kScalarWords[base];
  return word ? word : "unknown";
}

VARTYPE CStringParser::typeNameToVarType(const char* name) {
  if (!name) return VT_EMPTY;
  for (const auto& entry : kRequestedTypes)
    if (std::strcmp(name, entry.name) == 0) return entry.vt;
  // A null name gives VT_EMPTY, but an unmatched name gives VT_UNKNOWN, so callers can tell no
  // request from a bad one.
  return VT_UNKNOWN;
}

SharedBstr CStringParser::hresultName(HRESULT hr) {
  if (const auto* entry = findCode(kHresultNames, static_cast<DWORD>(hr))) return SharedBstr(entry->text);
  return systemMessage(hr);
}

std::string CStringParser::hresultMessage(HRESULT hr) {
  if (const auto* entry = findCode(kHresultMessages, static_cast<DWORD>(hr))) return entry->text;
  return systemMessage(hr).narrow();
}

// The low 16 bits are split into status (mask C0), substatus (mask FC) and limit (low 2 bits). For
// example, 0x56 gives status 40, substatus 54 and limit 2, so "Uncertain: Engineering Units
// Exceeded (High Limited)". A status of 0x80 or an unlisted substatus adds no word, so the text
// may be just a limit suffix or empty.
SharedBstr CStringParser::qualityText(DWORD quality) {
  const DWORD q = quality & 0xFFFFu;
  const DWORD status = q & 0xC0u;
  const DWORD substatus = q & 0xFCu;
  std::string text;
  if (status == 0xC0u) {
    text = "Good";
    if (substatus == 0xC0u) text += ": Non-specific";
    if (substatus == 0xD8u) text += ": Local Override";
  } else if (status == 0x40u) {
    text = "Uncertain";
    switch (substatus) {
      case 0x40: text += ": Non-specific"; break;
      case 0x44: text += ": Last Usable Value"; break;
      case 0x50: text += ": Sensor Not Accurate"; break;
      case 0x54: text += ": Engineering Units Exceeded"; break;
      case 0x58: text += ": Sub-Normal"; break;
      default: break;
    }
  } else if (status == 0x00u) {
    text = "Bad";
    switch (substatus) {
      case 0x00: text += ": Non-specific"; break;
      case 0x04: text += ": Configuration Error"; break;
      case 0x08: text += ": Not Connected"; break;
      case 0x0C: text += ": Device Failure"; break;
      case 0x10: text += ": Sensor Failure"; break;
      case 0x14: text += ": Last Known Value"; break;
      case 0x18: text += ": Communication Failure"; break;
      case 0x1C: text += ": Out of Service"; break;
      default: break;
    }
  }
  switch (q & 3u) {
    case 1: text += " (Low Limited)"; break;
    case 2: text += " (High Limited)"; break;
    case 3: text += " (Constant)"; break;
    default: break;
  }
  return SharedBstr(text.c_str());
}

// Values 1 to 5 name a state; 0 and any other value read as "disconnected". This matches
// serverStateCode, which folds the same values to 0.
SharedBstr CStringParser::serverStateName(int state) {
  switch (state) {
    case 1: return SharedBstr(u"Running");
    case 2: return SharedBstr(u"Failed");
    case 3: return SharedBstr(u"No Configuration");
    case 4: return SharedBstr(u"Suspended");
    case 5: return SharedBstr(u"Test");
    default: return SharedBstr(u"disconnected");
  }
}

DWORD CStringParser::serverStateCode(int state) { return state >= 1 && state <= 5 ? static_cast<DWORD>(state) : 0; }

// Running (1), 0 and out-of-range codes give "", so callers can treat an empty result as nothing
// to warn about.
const char* CStringParser::serverStateWarning(DWORD code) {
  switch (code) {
    case 2: return "Server status returned: Failed";
    case 3: return "Server status returned: No Configuration";
    case 4: return "Server status returned: Suspended";
    case 5: return "Server status returned: Test";
    default: return "";
  }
}

LONG CStringParser::languageIndex(LCID lcid) {
  // The mask keeps the primary language id (the low 10 bits). For 1033 that is 9, which the table
  // places at 18; ids missing from the table give -1.
  if (const auto* entry = findCode(kLanguagePositions, lcid & 0x3FFu)) return entry->text;
  return -1;
}

SharedBstr CStringParser::systemMessage(HRESULT hr) {
  DWORD length = 0;
  // 0x400 asks FormatMessage for the user's default language.
  LocalText text = formatSystemText(static_cast<DWORD>(hr), 0x400, &length);
  if (text) {
    WCHAR* w = text.get();
    // System texts end with CR LF; both are cut so the text can be embedded in other messages. A
    // lone trailing LF is cut too.
    if (length > 0 && w[length - 1] == u'\n') {
      w[--length] = 0;
      if (length > 0 && w[length - 1] == u'\r') w[--length] = 0;
    }
    return SharedBstr(w);
  }
  const DWORD code = static_cast<DWORD>(hr);
  char fallback[64];
  // Codes 0x80040201 to 0x8004FFFF are numbered from the low 16 bits minus 0x200, so 0x80040201
  // gives "IDispatch error #1". Anything else is printed in uppercase hex.
  if (code >= 0x80040201u && code <= 0x8004FFFFu)
    std::snprintf(fallback, sizeof fallback, "IDispatch error #%d", static_cast<int>(code & 0xFFFFu) - 0x200);
  else
    std::snprintf(fallback, sizeof fallback, "Unknown error 0x%0lX", static_cast<unsigned long>(code));
  return SharedBstr(fallback);
}

std::string CStringParser::lastErrorText(DWORD error) {
  DWORD length = 0;
  // Returns "" when the system has no text for the error, with no fallback of its own, unlike
  // systemMessage.
  LocalText text = formatSystemText(error, 1024, &length);
  if (!text) return std::string();
  return SharedBstr(text.get()).narrow();
}

// Ignores its argument and gives 1033 for every index.
LCID localeIndexToLcid(int /*localeIndex*/) { return 1033; }

// The data-log file: writer and reader (format in data_log.h).
#include "data_log.h"

#include <algorithm>
#include <charconv>
#include <cinttypes>
#include <cmath>
#include <cstring>
#include <string_view>

#include "converter.h"
#include "kvwin/files.h"
#include "velmora_ids.h"

namespace datalog {
namespace {

void appendDouble(double x, std::string& out) {
  // The shortest text that reads back to the same double: 1.5, 2 and 3 read
  // as %g wrote them, but a date's time of day and large numbers keep every
  // digit they have.
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, x);
  out.append(buf, r.ptr);
}

// A date as its own number (days since 30 December 1899), in fixed notation
// and followed by kDateMark: every reader of numbers reads the same number,
// and this reader knows it for a date. A date that is not finite is written
// as a plain number.
constexpr std::string_view kDateMark = "e0";

void appendDate(DATE date, std::string& out) {
  if (!std::isfinite(date)) {
    appendDouble(date, out);
    return;
  }
  char buf[400];  // the fixed form of the largest double has 309 digits
  const auto r = std::to_chars(buf, buf + sizeof buf, date, std::chars_format::fixed);
  out.append(buf, r.ptr);
  out += kDateMark;
}

template <typename T>
void appendInteger(T x, std::string& out) {
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, x);
  out.append(buf, r.ptr);
}

// A currency value with two decimals, and up to four when it has them (the
// type holds four; two would lose 12.3456). The reader gives back the double
// nearest to that text, which is the double the host gets for the value
// (the currency's conversion) up to 2^53 ten-thousandths; beyond, where the
// two may differ in the last bit, a value whose decimals would read back as
// another double is written as the host's double, so that the file and
// memory give the same number.
void appendCurrency(CY cy, std::string& out) {
  const std::int64_t v = cy.int64;
  const std::uint64_t mag = v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
  std::string text;
  if (v < 0) text += '-';
  appendInteger(mag / 10000, text);
  char frac[6];
  std::snprintf(frac, sizeof frac, "%04u", static_cast<unsigned>(mag % 10000));
  int digits = 4;
  while (digits > 2 && frac[digits - 1] == '0') --digits;
  text += '.';
  text.append(frac, digits);
  // Below 2^53 ten-thousandths the value and the host's double are both
  // exact quotients rounded once: the text reads back as that double.
  if (mag >= (std::uint64_t{1} << 53)) {
    double host = 0, read = 0;
    VarR8FromCy(cy, &host);
    std::from_chars(text.data(), text.data() + text.size(), read);
    if (read != host) {
      appendDouble(host, out);
      return;
    }
  }
  out += text;
}

// A text holding a line break would end its record's line: such a text is
// written between double quotes, with line feed, carriage return, backslash
// and double quote escaped as \n, \r, \\ and \". No writer of this file
// ever wrote a value that opens with a double quote, so the form cannot be
// taken for a text of an older file. Every other text keeps the single
// quotes, with each inner single quote doubled.
bool hasLineBreak(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

void appendQuoted(BSTR text, std::string& out) {
  const std::string narrow = CConverter::toNarrow(text);
  if (hasLineBreak(narrow)) {
    out += '"';
    for (char c : narrow) {
      switch (c) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        default: out += c; break;
      }
    }
    out += '"';
    return;
  }
  out += '\'';
  for (char c : narrow) {
    if (c == '\'') out += '\'';  // an inner quote is doubled
    out += c;
  }
  out += '\'';
}

void appendScalar(VARTYPE vt, const void* p, std::string& out) {
  switch (vt) {
    case VT_I1: appendInteger<int>(*static_cast<const signed char*>(p), out); break;
    case VT_I2: appendInteger<int>(*static_cast<const SHORT*>(p), out); break;
    case VT_I4:
    case VT_INT: appendInteger<long long>(*static_cast<const LONG*>(p), out); break;
    case VT_UI1: appendInteger<unsigned>(*static_cast<const BYTE*>(p), out); break;
    case VT_UI2: appendInteger<unsigned>(*static_cast<const USHORT*>(p), out); break;
    case VT_UI4:
    case VT_UINT: appendInteger<unsigned long long>(*static_cast<const ULONG*>(p), out); break;
    case VT_I8: appendInteger<long long>(*static_cast<const LONGLONG*>(p), out); break;
    case VT_UI8: appendInteger<unsigned long long>(*static_cast<const ULONGLONG*>(p), out); break;
    case VT_R4: appendDouble(static_cast<double>(*static_cast<const float*>(p)), out); break;
    case VT_R8: appendDouble(*static_cast<const double*>(p), out); break;
    case VT_DATE: appendDate(*static_cast<const DATE*>(p), out); break;
    case VT_CY: appendCurrency(*static_cast<const CY*>(p), out); break;
    case VT_BSTR: appendQuoted(*static_cast<const BSTR*>(p), out); break;
    case VT_BOOL: out += *static_cast<const VARIANT_BOOL*>(p) ? "True" : "False"; break;
    default: out += "[]"; break;
  }
}

std::size_t elementSize(VARTYPE vt) {
  switch (vt) {
    case VT_I1: case VT_UI1: return 1;
    case VT_I2: case VT_UI2: case VT_BOOL: return 2;
    case VT_I4: case VT_UI4: case VT_INT: case VT_UINT: case VT_R4: return 4;
    case VT_I8: case VT_UI8: case VT_R8: case VT_DATE: case VT_CY: return 8;
    case VT_BSTR: return sizeof(BSTR);
    default: return 0;
  }
}

bool appendArray(const VARIANT& value, std::string& out) {
  const VARTYPE vt = value.vt & VT_TYPEMASK;
  const std::size_t size = elementSize(vt);
  SAFEARRAY* sa = (value.vt & VT_BYREF) ? (value.pparray ? *value.pparray : nullptr) : value.parray;
  if (size == 0) {
    out += "[]";
    return true;
  }
  bool ok = sa && SafeArrayGetDim(sa) == 1;
  LONG lower = 0, upper = -1;
  if (ok && (FAILED(SafeArrayGetLBound(sa, 1, &lower)) || FAILED(SafeArrayGetUBound(sa, 1, &upper)))) ok = false;
  const LONG count = ok && upper >= lower ? upper - lower + 1 : 0;
  const char* sep = (vt == VT_R8 || vt == VT_BSTR) ? "," : ", ";
  out += '[';
  alignas(8) unsigned char slot[8];
  for (LONG k = 0; k < count; ++k) {
    if (k) out += sep;
    std::memset(slot, 0, sizeof slot);
    LONG index = lower + k;
    // Elements that cannot be read are written as zero, so the line stays
    // readable and keeps its element count.
    if (ok && FAILED(SafeArrayGetElement(sa, &index, slot))) ok = false;
    appendScalar(vt, slot, out);
    if (vt == VT_BSTR) {
      BSTR copy;
      std::memcpy(&copy, slot, sizeof copy);
      SysFreeString(copy);  // SafeArrayGetElement hands out a copy
    }
  }
  out += ']';
  return ok;
}

}  // namespace

void appendTime(double serial, std::string& out) {
  int year, month, day, hour, minute;
  double seconds;
  char buf[64];
  // Rounded to the millisecond before the split, and split in whole
  // milliseconds: a floating split leaves a whole minute at 59.9999...
  // seconds, which would print as 60.000. Beyond about 270,000 years a
  // millisecond count no longer fits a double exactly; such a time is split
  // as it is.
  constexpr long long kMsPerDay = 86400000;
  if (std::fabs(serial) < 1e8) {
    const auto ms = static_cast<long long>(std::round(serial * kMsPerDay));
    long long days = ms / kMsPerDay, msOfDay = ms % kMsPerDay;
    if (msOfDay < 0) {
      msOfDay += kMsPerDay;
      --days;
    }
    CConverter::serialToParts(static_cast<double>(days), year, month, day, hour, minute, seconds);
    std::snprintf(buf, sizeof buf, "%04d%02d%02dT%02d%02d%02d.%03d", year, month, day,
                  static_cast<int>(msOfDay / 3600000), static_cast<int>(msOfDay / 60000 % 60),
                  static_cast<int>(msOfDay / 1000 % 60), static_cast<int>(msOfDay % 1000));
  } else {
    CConverter::serialToParts(serial, year, month, day, hour, minute, seconds);
    std::snprintf(buf, sizeof buf, "%04d%02d%02dT%02d%02d%06.3f", year, month, day, hour, minute, seconds);
  }
  out += buf;
}

bool appendValue(const VARIANT& value, std::string& out) {
  if (value.vt & VT_ARRAY) return appendArray(value, out);
  if (value.vt & VT_BYREF) {
    if (!value.byref) {
      out += "[]";
      return true;
    }
    appendScalar(value.vt & VT_TYPEMASK, value.byref, out);
    return true;
  }
  switch (value.vt) {
    case VT_I1: case VT_I2: case VT_I4: case VT_INT: case VT_UI1: case VT_UI2: case VT_UI4: case VT_UINT:
    case VT_I8: case VT_UI8: case VT_R4: case VT_R8: case VT_DATE: case VT_CY: case VT_BSTR: case VT_BOOL:
      appendScalar(value.vt, &value.llVal, out);
      return true;
    default:
      out += "[]";
      return true;
  }
}

bool appendBlock(const RecordSet& set, std::string& out) {
  if (set.empty()) return true;
  bool ok = true;
  out += "DataChange: ";
  appendTime(set.front()->eventTime, out);
  out += '\n';
  for (const auto& r : set) {
    out += r->itemId;
    out += ", ";
    if (!appendValue(r->value, out)) ok = false;
    out += ", ";
    out += r->qualityText;
    out += ", ";
    appendTime(r->timeStamp, out);
    out += '\n';
  }
  return ok;
}

bool writeBlock(std::FILE* file, const RecordSet& set, bool* convFailed) {
  std::string text;
  const bool converted = appendBlock(set, text);
  if (convFailed) *convFailed = !converted;
  if (!file) return false;
  // Through the file's descriptor, never the stream's buffer: a write that
  // blocks (a pipe nobody reads) must leave no copy of the block behind for
  // the C library's flush at process exit, which would wait for the file
  // and write the block a second time.
  const int fd = _fileno(file);
  if (fd < 0) return false;
  constexpr std::size_t kChunk = 1u << 30;
  for (std::size_t at = 0; at < text.size(); at += kChunk) {
    const auto n = static_cast<unsigned int>(std::min(kChunk, text.size() - at));
    if (_write(fd, text.data() + at, n) != static_cast<int>(n)) return false;
  }
  return true;
}

// ---- Reading -------------------------------------------------------------------

namespace {

constexpr std::string_view kHeader = "DataChange: ";

bool equalsNoCase(std::string_view a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

double logTime(std::string_view t) { return CConverter::parseLogTime(t.data(), t.size()); }

// Event time of a header line; 0 when the line is not a header.
double headerTime(std::string_view line) {
  if (line.substr(0, kHeader.size()) != kHeader) return 0;
  return logTime(line.substr(kHeader.size()));
}

// A quoted text from s[pos] (an opening quote) with doubled inner quotes;
// *end is just after the closing quote. False when it does not close.
bool readQuoted(std::string_view s, std::size_t pos, std::string* text, std::size_t* end) {
  text->clear();
  for (std::size_t i = pos + 1; i < s.size(); ++i) {
    if (s[i] != '\'') {
      *text += s[i];
      continue;
    }
    if (i + 1 < s.size() && s[i + 1] == '\'') {
      *text += '\'';
      ++i;
      continue;
    }
    *end = i + 1;
    return true;
  }
  return false;
}

// A double-quoted text from s[pos] (the opening quote) with backslash
// escapes (see appendQuoted); *end is just after the closing quote. False
// when it does not close or holds an escape the writer does not write.
bool readEscaped(std::string_view s, std::size_t pos, std::string* text, std::size_t* end) {
  text->clear();
  for (std::size_t i = pos + 1; i < s.size(); ++i) {
    if (s[i] == '"') {
      *end = i + 1;
      return true;
    }
    if (s[i] != '\\') {
      *text += s[i];
      continue;
    }
    if (++i >= s.size()) return false;
    switch (s[i]) {
      case 'n': *text += '\n'; break;
      case 'r': *text += '\r'; break;
      case '\\': *text += '\\'; break;
      case '"': *text += '"'; break;
      default: return false;
    }
  }
  return false;
}

// A text in either quoted form from s[pos]; false when s[pos] opens neither.
bool readText(std::string_view s, std::size_t pos, std::string* text, std::size_t* end) {
  if (pos >= s.size()) return false;
  if (s[pos] == '\'') return readQuoted(s, pos, text, end);
  if (s[pos] == '"') return readEscaped(s, pos, text, end);
  return false;
}

bool opensText(std::string_view s, std::size_t pos) { return pos < s.size() && (s[pos] == '\'' || s[pos] == '"'); }

BSTR toBstr(const std::string& text) {
  // parseScalar takes the text between the outer quotes as it stands.
  VARIANT v;
  CConverter::parseScalar(("'" + text + "'").c_str(), &v);
  return v.vt == VT_BSTR ? v.bstrVal : nullptr;
}

// A VT_ARRAY|VT_BSTR of the texts into *out; false when it cannot be made.
template <typename Text>
bool toBstrArray(const std::vector<Text>& items, VARIANT* out) {
  SAFEARRAY* sa = SafeArrayCreateVector(VT_BSTR, 0, static_cast<ULONG>(items.size()));
  if (!sa) return false;
  for (std::size_t k = 0; k < items.size(); ++k) {
    BSTR b = toBstr(std::string(items[k]));
    LONG index = static_cast<LONG>(k);
    SafeArrayPutElement(sa, &index, b);  // copies
    SysFreeString(b);
  }
  out->vt = VT_ARRAY | VT_BSTR;
  out->parray = sa;
  return true;
}

// A string array "['a','b']" from s[pos] (the "["), its elements in either
// quoted form; *end is just after the "]". False when it is not one.
bool readStringArray(std::string_view s, std::size_t pos, VARIANT* out, std::size_t* end) {
  std::vector<std::string> items;
  std::size_t i = pos + 1;
  for (;;) {
    while (i < s.size() && s[i] == ' ') ++i;
    std::string text;
    if (!readText(s, i, &text, &i)) return false;
    items.push_back(std::move(text));
    while (i < s.size() && s[i] == ' ') ++i;
    if (i < s.size() && s[i] == ']') break;
    if (i >= s.size() || s[i] != ',') return false;
    ++i;
  }
  *end = i + 1;
  return toBstrArray(items, out);
}

// The contents of a number array (the text between its brackets) as
// VT_ARRAY|VT_DATE into *out, when every element is a number and one of them
// carries the date mark (a date that is not finite is written as a plain
// number). False, *out untouched, for anything else: files written before
// date arrays were logged hold none.
bool readDateArray(std::string_view inner, VARIANT* out) {
  std::vector<double> dates;
  bool marked = false;
  for (;;) {
    const std::size_t comma = inner.find(',');
    std::string_view token = inner.substr(0, comma);
    while (!token.empty() && token.front() == ' ') token.remove_prefix(1);
    while (!token.empty() && token.back() == ' ') token.remove_suffix(1);
    double x;
    const auto r = std::from_chars(token.data(), token.data() + token.size(), x);
    if (token.empty() || r.ec != std::errc() || r.ptr != token.data() + token.size()) return false;
    marked = marked || token.ends_with(kDateMark);
    dates.push_back(x);
    if (comma == std::string_view::npos) break;
    inner.remove_prefix(comma + 1);
  }
  if (!marked) return false;
  SAFEARRAY* sa = SafeArrayCreateVector(VT_DATE, 0, static_cast<ULONG>(dates.size()));
  if (!sa) return false;
  void* data = nullptr;
  if (FAILED(SafeArrayAccessData(sa, &data))) {
    SafeArrayDestroy(sa);
    return false;
  }
  std::memcpy(data, dates.data(), dates.size() * sizeof(DATE));
  SafeArrayUnaccessData(sa);
  out->vt = VT_ARRAY | VT_DATE;
  out->parray = sa;
  return true;
}

// The value at s[pos]; *next is the position after the ", " that ends it.
bool readValue(std::string_view s, std::size_t pos, VARIANT* out, std::size_t* next) {
  VariantInit(out);
  if (pos >= s.size()) return false;
  std::size_t end = 0;
  const char first = s[pos];
  if (first == '[') {
    std::size_t k = pos + 1;
    while (k < s.size() && s[k] == ' ') ++k;
    if (opensText(s, k)) {
      if (!readStringArray(s, pos, out, &end)) return false;
    } else {
      const std::size_t close = s.find(']', pos);
      if (close == std::string_view::npos) return false;
      const std::string inner(s.substr(pos + 1, close - pos - 1));
      if (!readDateArray(inner, out)) CConverter::stringToVariant(inner.c_str(), out);
      end = close + 1;
    }
  } else if (opensText(s, pos)) {
    std::string text;
    if (!readText(s, pos, &text, &end)) return false;
    out->vt = VT_BSTR;
    out->bstrVal = toBstr(text);
  } else {
    end = s.find(',', pos);
    if (end == std::string_view::npos) return false;
    // Most values are plain numbers: read them at once; anything else
    // (blanks, True/False, "[]"-less empties) through parseScalar.
    double x;
    const auto r = std::from_chars(s.data() + pos, s.data() + end, x);
    if (end > pos && r.ec == std::errc() && r.ptr == s.data() + end) {
      // A number with the date mark is a date (the exponent the mark adds
      // leaves it unchanged); every other number a double.
      const bool date = s.substr(pos, end - pos).ends_with(kDateMark);
      out->vt = date ? VT_DATE : VT_R8;
      out->dblVal = x;
    } else {
      const std::string text(s.substr(pos, end - pos));
      CConverter::parseScalar(text.c_str(), out);
    }
  }
  if (end >= s.size() || s[end] != ',') {
    VariantClear(out);
    return false;
  }
  *next = end + 2;
  return true;
}

struct LineReader {
  explicit LineReader(std::FILE* f) : file(f) {}
  ~LineReader() { std::free(buffer); }
  // The next line without its line end (and a "\r" before it); false at the
  // end of the file. A read error throws.
  bool next(std::string_view* line, const char* errorText) {
    const ssize_t n = getline(&buffer, &capacity, file);
    if (n < 0) {
      if (std::ferror(file)) throw ReadError(velmora_ids::kOpcReadFileError, errorText);
      return false;
    }
    std::size_t len = static_cast<std::size_t>(n);
    if (len && buffer[len - 1] == '\n') --len;
    if (len && buffer[len - 1] == '\r') --len;
    *line = std::string_view(buffer, len);
    return true;
  }
  std::FILE* file;
  char* buffer = nullptr;
  std::size_t capacity = 0;
};

}  // namespace

namespace {

// The line after its item id (from `pos`) as our writer writes it, with the
// quotes inside texts doubled.
bool parseEscaped(std::string_view s, std::size_t pos, VARIANT* value, std::string_view* quality, double* stamp) {
  if (!readValue(s, pos, value, &pos)) return false;
  const std::size_t qualityEnd = pos <= s.size() ? s.find(',', pos) : std::string_view::npos;
  if (qualityEnd != std::string_view::npos) {
    *stamp = logTime(qualityEnd + 2 <= s.size() ? s.substr(qualityEnd + 2) : std::string_view());
    if (*stamp > 0) {
      *quality = s.substr(pos, qualityEnd - pos);
      return true;
    }
  }
  VariantClear(value);
  return false;
}

// The line after its item id (from `pos`) as a writer that leaves quotes
// inside texts as they are writes it ('O'Neil'). Only a quoted text or a
// string array can hold such quotes; the fields after the value hold none,
// so they are found from the end of the line: the time after the last
// comma, the quality before it, and the value is the rest. A text value is
// what lies between its first and last quote; the elements of a string
// array are split at "','".
bool parseUnescaped(std::string_view s, std::size_t pos, VARIANT* value, std::string_view* quality, double* stamp) {
  const std::size_t timeComma = s.rfind(',');
  if (timeComma == std::string_view::npos || timeComma == 0 || timeComma < pos) return false;
  const std::size_t qualityComma = s.rfind(',', timeComma - 1);
  if (qualityComma == std::string_view::npos || qualityComma < pos) return false;
  *stamp = logTime(timeComma + 2 <= s.size() ? s.substr(timeComma + 2) : std::string_view());
  if (!(*stamp > 0)) return false;
  const std::string_view text = s.substr(pos, qualityComma - pos);
  VariantInit(value);
  if (text.size() >= 2 && text.front() == '\'' && text.back() == '\'') {
    value->vt = VT_BSTR;
    value->bstrVal = toBstr(std::string(text.substr(1, text.size() - 2)));
  } else if (text.size() >= 4 && text.substr(0, 2) == "['" && text.substr(text.size() - 2) == "']") {
    std::vector<std::string_view> items;
    std::string_view rest = text.substr(2, text.size() - 4);
    for (std::size_t sep; (sep = rest.find("','")) != std::string_view::npos; rest.remove_prefix(sep + 3))
      items.push_back(rest.substr(0, sep));
    items.push_back(rest);
    if (!toBstrArray(items, value)) return false;
  } else {
    return false;
  }
  *quality = qualityComma + 2 <= timeComma ? s.substr(qualityComma + 2, timeComma - qualityComma - 2) : "";
  return true;
}

}  // namespace

bool parseItemLine(const char* line, std::size_t length, LoggedRecord* record) {
  const std::string_view s(line, length);
  const std::size_t comma = s.find(',');
  if (comma == 0 || comma == std::string_view::npos) return false;
  const std::size_t pos = comma + 2;
  VARIANT value;
  std::string_view quality;
  double stamp = 0;
  // A line both forms read (a text holding two quotes side by side) is read
  // as ours.
  if (!parseEscaped(s, pos, &value, &quality, &stamp) && !parseUnescaped(s, pos, &value, &quality, &stamp))
    return false;
  VariantClear(&record->value);
  record->value = value;
  record->itemId.assign(s.substr(0, comma));
  record->qualityText.assign(quality);
  record->timeStamp = stamp;
  return true;
}

ReadResult read(std::FILE* file, const ReadOptions& options) {
  ReadResult result;
  LineReader reader(file);
  std::string_view line;
  if (!reader.next(&line, "Could not read line while searching for first record."))
    throw ReadError(velmora_ids::kOpcReadRecNotFound, velmora_texts::kFindRecordFile);
  double eventTime = 0;
  std::size_t linesRead = 1;
  while (!((eventTime = headerTime(line)) > 0)) {
    if (!reader.next(&line, "Could not read line while searching for first record."))
      throw ReadError(velmora_ids::kOpcReadRecNotFound, velmora_texts::kFindRecordFile);
    ++linesRead;
  }
  if (linesRead > 1) result.warnings.emplace_back(velmora_ids::kOpcReadFirstIgnored, velmora_texts::kIgnoringSomeLines);

  const bool filterEvents = options.firstEvent != -1;
  auto selected = [&](double n) { return !filterEvents || (options.firstEvent <= n && n <= options.lastEvent); };
  double eventNumber = 0;
  bool isSelected = selected(eventNumber);
  auto current = std::make_shared<RecordSet>();
  auto closeEvent = [&] {
    if (isSelected && !current->empty()) {
      result.sets.push_back(std::move(current));
      current = std::make_shared<RecordSet>();
    }
    current->clear();
  };

  while (reader.next(&line, "Could not read line from file.")) {
    const double header = headerTime(line);
    if (header > 0) {
      closeEvent();
      eventNumber += 1;
      eventTime = header;
      isSelected = selected(eventNumber);
      continue;
    }
    auto record = std::make_unique<LoggedRecord>();
    if (!parseItemLine(line.data(), line.size(), record.get())) {
      result.warnings.emplace_back(velmora_ids::kOpcReadLineInvalid, velmora_texts::kFoundInvalidLine);
      continue;
    }
    if (!isSelected) continue;
    if (!options.itemIds.empty()) {
      bool found = false;
      for (const auto& id : options.itemIds) found = found || equalsNoCase(record->itemId, id);
      if (!found) continue;
    }
    if (options.startDate != -1 && !(options.startDate <= record->timeStamp && record->timeStamp <= options.endDate))
      continue;
    record->eventTime = eventTime;
    current->push_back(std::move(record));
  }
  closeEvent();
  return result;
}

}  // namespace datalog

// The data-log file: value texts and block layout of the writer, the
// reader's grammar, filters and errors, and the lossless round trip.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <limits>
#include <string>

#include "converter.h"
#include "data_log.h"
#include "test_values.h"

namespace {

using namespace logtest;

// The serial date of 15 March 2024, 14:30:05.250; the block-layout case expects the writer to
// print it as 20240315T143005.250, so the fraction of a second becomes three millisecond digits.
const double kMarch15 = CConverter::dateToSerial(2024, 3, 15, 14, 30, 5.25);

// The VARIANT arrives as a shallow struct copy and is cleared here, which frees any BSTR or
// SAFEARRAY it points to; each case value is therefore used up by one call and must not be read
// again.
std::string valueText(VARIANT v) {
  std::string out;
  datalog::appendValue(v, out);
  VariantClear(&v);
  return out;
}

// The expected texts show the rules: integers and currency are printed exactly, currency as the
// value divided by 10000 with at least two decimals (125000 gives 12.50, -123456 gives -12.3456);
// dates carry an e0 suffix; integer, boolean, date and currency arrays separate with ", " while
// double and text arrays use "," alone; a single quote inside single quotes is doubled; VT_EMPTY
// prints as [].
TEST(LogWriter, ValueTexts) {
  struct Case {
    VARIANT value;
    const char* text;
  } cases[] = {
      {scalar<VARIANT_BOOL>(VT_BOOL, VARIANT_TRUE), "True"},
      {scalar<VARIANT_BOOL>(VT_BOOL, VARIANT_FALSE), "False"},
      {scalar<signed char>(VT_I1, -5), "-5"},
      {scalar<unsigned short>(VT_UI2, 65535), "65535"},
      {scalar<LONG>(VT_I4, -2147483647 - 1), "-2147483648"},
      {scalar<ULONG>(VT_UI4, 4294967295u), "4294967295"},
      {scalar<LONGLONG>(VT_I8, 5000000000LL), "5000000000"},
      {scalar<ULONGLONG>(VT_UI8, 18446744073709551615ull), "18446744073709551615"},
      {scalar<double>(VT_R8, 1.5), "1.5"},
      {scalar<double>(VT_R8, 2), "2"},
      {scalar<double>(VT_R8, 0.1), "0.1"},
      {scalar<double>(VT_R8, 123456789.125), "123456789.125"},
      {scalar<double>(VT_DATE, 45366.604166666664), "45366.604166666664e0"},
      {scalar<double>(VT_DATE, 1e-5), "0.00001e0"},
      {scalar<double>(VT_DATE, -1.25), "-1.25e0"},
      {scalar<double>(VT_DATE, 0), "0e0"},
      {scalar<float>(VT_R4, 0.5f), "0.5"},
      {scalar<LONGLONG>(VT_CY, 125000), "12.50"},
      {scalar<LONGLONG>(VT_CY, 30000), "3.00"},
      {scalar<LONGLONG>(VT_CY, -123456), "-12.3456"},
      {text(u"abc"), "'abc'"},
      {text(u"O'Neil"), "'O''Neil'"},
      {text(u""), "''"},
      {array<LONG>(VT_I4, {1, 2, 3}), "[1, 2, 3]"},
      {array<double>(VT_R8, {1.5, 2, 3}), "[1.5,2,3]"},
      {array<VARIANT_BOOL>(VT_BOOL, {VARIANT_TRUE, VARIANT_FALSE}), "[True, False]"},
      {array<double>(VT_DATE, {45366.604166666664, 0, -1.25}), "[45366.604166666664e0, 0e0, -1.25e0]"},
      {array<LONGLONG>(VT_CY, {15000, -22500, 123456, 0}), "[1.50, -2.25, 12.3456, 0.00]"},
      {array<LONGLONG>(VT_CY, {}), "[]"},
      {texts({u"a", u"b"}), "['a','b']"},
      {texts({u"x','y"}), "['x'',''y']"},
      // A line break would end the line: such texts go between double
      // quotes with escapes; all others keep their single quotes.
      {text(u"line\nbreak"), R"("line\nbreak")"},
      {text(u"a\r\n\"b\" \\n 'c'"), R"("a\r\n\"b\" \\n 'c'")"},
      {text(u"\r"), R"("\r")"},
      {text(u"C:\\new \"x\""), R"('C:\new "x"')"},
      {texts({u"a\nb", u"c", u"it's"}), R"(["a\nb",'c','it''s'])"},
      {array<double>(VT_R8, {}), "[]"},
      {VARIANT{}, "[]"},  // VT_EMPTY
  };
  // The expected text is streamed as the failure message so a failing row can be told apart.
  for (auto& c : cases) EXPECT_EQ(valueText(c.value), c.text) << c.text;
}

// Bounds are {element count, lower bound}, so this is a 2 by 3 array; appendValue reports failure
// but still leaves "[]" in the output.
TEST(LogWriter, TwoDimensionalArrayIsEmptyAndFails) {
  SAFEARRAYBOUND bounds[2] = {{2, 0}, {3, 0}};
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_ARRAY | VT_R8;
  v.parray = SafeArrayCreate(VT_R8, 2, bounds);
  std::string out;
  EXPECT_FALSE(datalog::appendValue(v, out));
  EXPECT_EQ(out, "[]");
  VariantClear(&v);
}

// The DataChange header carries the event time, and each item line carries the id, value, quality
// and the record's own time stamp; the first record is given no quality text and is written as
// Good: Non-specific.
TEST(LogWriter, BlockLayout) {
  auto s = set(record("A.B", scalar<LONG>(VT_I4, 7), kMarch15, CConverter::dateToSerial(2024, 3, 15, 14, 30, 5.5)),
               record("C", text(u"x"), kMarch15, kMarch15, "Bad: Comm Failure"));
  std::string out;
  EXPECT_TRUE(datalog::appendBlock(*s, out));
  EXPECT_EQ(out,
            "DataChange: 20240315T143005.250\n"
            "A.B, 7, Good: Non-specific, 20240315T143005.500\n"
            "C, 'x', Bad: Comm Failure, 20240315T143005.250\n");
}

// Every write to /dev/full fails; writeBlock must return false while leaving convFailed false, so
// a failed write is told apart from a value that could not be converted. Systems without /dev/full
// skip the case.
TEST(LogWriter, AFullDiskIsReported) {
  std::FILE* full = std::fopen("/dev/full", "w");
  if (!full) GTEST_SKIP() << "no /dev/full";
  auto s = set(record("A", scalar<double>(VT_R8, 1), kMarch15));
  bool convFailed = true;
  EXPECT_FALSE(datalog::writeBlock(full, *s, &convFailed));
  EXPECT_FALSE(convFailed);
  std::fclose(full);
}

// ---- reading -------------------------------------------------------------------

struct TempFile {
  // The rewind is needed so that read starts at the first byte rather than at the end of what was
  // just written.
  explicit TempFile(const std::string& contents) {
    file = std::tmpfile();
    std::fwrite(contents.data(), 1, contents.size(), file);
    std::rewind(file);
  }
  ~TempFile() { std::fclose(file); }
  std::FILE* file;
};

// The temporary file lives only for this call and is closed after read returns, so every case gets
// a fresh file.
datalog::ReadResult readText(const std::string& text, const datalog::ReadOptions& options = {}) {
  TempFile f(text);
  return datalog::read(f.file, options);
}

// Three blocks of two items each, holding the values 1 to 6 in order; within each block the time
// stamp of C is one second after that of A.B.
const char kThreeBlocks[] =
    "DataChange: 20240315T143005.250\n"
    "A.B, 1, Good, 20240315T143005.000\n"
    "C, 2, Good, 20240315T143006.000\n"
    "DataChange: 20240315T143010.000\n"
    "A.B, 3, Good, 20240315T143010.000\n"
    "C, 4, Good, 20240315T143011.000\n"
    "DataChange: 20240315T143020.000\n"
    "A.B, 5, Good, 20240315T143020.000\n"
    "C, 6, Good, 20240315T143021.000\n";

// Flattens every set into one list of values; any value not read as VT_R8 becomes NaN, which
// equals nothing, so a wrongly typed value fails the comparison.
std::vector<double> values(const datalog::ReadResult& r) {
  std::vector<double> out;
  for (const auto& s : r.sets)
    for (const auto& rec : *s) out.push_back(rec->value.vt == VT_R8 ? rec->value.dblVal : NAN);
  return out;
}

TEST(LogReader, Filters) {
  // t is 14:30:00 on the same day, and sec is one second in serial days (1/86400).
  const double t = CConverter::dateToSerial(2024, 3, 15, 14, 30, 0);
  const double sec = 1.0 / 86400;
  struct Case {
    const char* name;
    datalog::ReadOptions options;
    std::vector<double> expected;
  } cases[] = {
      {"all", {}, {1, 2, 3, 4, 5, 6}},
      {"records 2..3", {-1, -1, {}, 1, 2}, {3, 4, 5, 6}},
      {"item ids ignore case", {-1, -1, {"a.b"}, -1, -1}, {1, 3, 5}},
      {"dates inclusive", {t + 6 * sec, t + 20 * sec, {}, -1, -1}, {2, 3, 4, 5}},
      {"nothing", {-1, -1, {"none"}, -1, -1}, {}},
  };
  // Read as the rows show, the options are a start date, an end date, item ids, a first set and a
  // last set, with -1 meaning no bound: sets 1..2 counted from zero select the second and third
  // blocks, giving 3 to 6. The date bounds apply to each item's time stamp and are inclusive: t+6s
  // keeps value 2 (14:30:06), t+20s keeps value 5 (14:30:20) and drops 6 (14:30:21). A filter that
  // matches nothing yields an empty result rather than the not-found error.
  for (const auto& c : cases) {
    const auto r = readText(kThreeBlocks, c.options);
    EXPECT_EQ(values(r), c.expected) << c.name;
    EXPECT_TRUE(r.warnings.empty()) << c.name;
  }
  // Without filters the event time of a set comes from its DataChange header (14:30:10 for the
  // second), and a quality text is kept as written.
  const auto r = readText(kThreeBlocks);
  ASSERT_EQ(r.sets.size(), 3u);
  EXPECT_DOUBLE_EQ((*r.sets[1])[0]->eventTime, t + 10 * sec);
  EXPECT_EQ((*r.sets[1])[0]->qualityText, "Good");
}

// The two lines before the first header give a single firstignored warning, not one per line; the
// unparsable last line gives lineinvalid, and all six values are still read.
TEST(LogReader, ForeignLinesAndInvalidLines) {
  const auto r = readText(std::string("some\nforeign text\n") + kThreeBlocks + "not an item line\n");
  EXPECT_EQ(values(r).size(), 6u);
  ASSERT_EQ(r.warnings.size(), 2u);
  EXPECT_EQ(r.warnings[0].first, "opc:opcread:firstignored");
  EXPECT_EQ(r.warnings[1].first, "opc:opcread:lineinvalid");
}

// A CRLF line end and a final line with no line end are both accepted.
TEST(LogReader, LastLineWithoutLineEndAndWindowsLineEnds) {
  EXPECT_EQ(values(readText("DataChange: 20240315T143005.250\r\nA, 1, Good, 20240315T143005.000")),
            std::vector<double>{1});
}

// A single item line of more than 100000 characters, holding 20000 numbers, is read whole as one
// double array with upper bound 19999 and no warning.
TEST(LogReader, LongLines) {
  std::string line = "A, [";
  for (int i = 0; i < 20000; ++i) {
    // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) on '"," + std::string'.
    if (i) line += ',';
    line += std::to_string(i);
  }
  line += "], Good, 20240315T143005.000\n";
  ASSERT_GT(line.size(), 100000u);
  const auto r = readText("DataChange: 20240315T143005.250\n" + line);
  ASSERT_EQ(r.sets.size(), 1u);
  const VARIANT& v = (*r.sets[0])[0]->value;
  ASSERT_EQ(v.vt, VT_ARRAY | VT_R8);
  LONG upper = 0;
  SafeArrayGetUBound(v.parray, 1, &upper);
  EXPECT_EQ(upper, 19999);
  EXPECT_TRUE(r.warnings.empty());
}

// Both an empty file and a file with no DataChange header raise ReadError with this id and
// message, instead of returning an empty result.
TEST(LogReader, NoRecord) {
  for (const char* text : {"", "no header\nhere\n"}) {
    try {
      readText(text);
      ADD_FAILURE() << "no error for " << text;
    } catch (const datalog::ReadError& e) {
      EXPECT_EQ(e.id, "opc:opcread:recnotfound");
      EXPECT_STREQ(e.what(), "Could not find record in file.");
    }
  }
}

// A value that starts with a single quote is a text, so the brackets inside it do not make an
// array. The rejected lines have, in turn, an unclosed quote, an unclosed bracket, an empty item
// id, a short time stamp and too few fields.
TEST(LogReader, TheValueRuleFollowsTheFirstCharacter) {
  LoggedRecord r;
  const char line[] = "A, 'a[1]', Good, 20240315T143005.000";
  ASSERT_TRUE(datalog::parseItemLine(line, sizeof line - 1, &r));
  ASSERT_EQ(r.value.vt, VT_BSTR);
  EXPECT_EQ(CConverter::toNarrow(r.value.bstrVal), "a[1]");
  for (const char* bad : {"A, 'open, Good, 20240315T143005.000", "A, [1, 2, Good, 20240315T143005.000",
                          ", 1, Good, 20240315T143005.000", "A, 1, Good, 2024", "A, 1"}) {
    LoggedRecord x;
    EXPECT_FALSE(datalog::parseItemLine(bad, std::strlen(bad), &x)) << bad;
  }
}

// Texts whose inner quotes were written as they are (no doubling): the
// text is what lies between the first and the last quote of the value, and
// a string array's elements are split at "','". Lines our writer makes keep
// their meaning (doubled quotes are one quote).
TEST(LogReader, TextsWithQuotesWrittenAsTheyAre) {
  struct Case {
    const char* value;                   // the value field of the line
    std::vector<std::u16string> texts;  // one text, or an array's elements
    bool array;
  } cases[] = {
      {"'O'Neil'", {u"O'Neil"}, false},
      {"'it's 'quoted''", {u"it's 'quoted'"}, false},
      {"'a', 'b'", {u"a', 'b"}, false},
      {"'x, y', z'", {u"x, y', z"}, false},
      {"'''", {u"'"}, false},
      {"'O''Neil'", {u"O'Neil"}, false},  // doubled: read as our writer meant it
      {R"('C:\new\')", {u"C:\\new\\"}, false},  // a backslash between single quotes is itself
      {R"(["a\r\nb",'c''d'])", {u"a\r\nb", u"c'd"}, true},
      {"['O'Neil','b']", {u"O'Neil", u"b"}, true},
      {"['a'b'c']", {u"a'b'c"}, true},
      {"['x','y'z']", {u"x", u"y'z"}, true},
      {"['O''Neil','b']", {u"O'Neil", u"b"}, true},
  };
  // Each value field is placed in a complete line, so the case also checks that the item id, a
  // quality text that contains a colon, and a time stamp without milliseconds are all read
  // correctly around it.
  for (const auto& c : cases) {
    const std::string line = std::string("Name, ") + c.value + ", Good: Non-specific, 20240315T143005.000";
    LoggedRecord r;
    ASSERT_TRUE(datalog::parseItemLine(line.data(), line.size(), &r)) << line;
    EXPECT_EQ(r.itemId, "Name");
    EXPECT_EQ(r.qualityText, "Good: Non-specific") << line;
    EXPECT_EQ(r.timeStamp, CConverter::dateToSerial(2024, 3, 15, 14, 30, 5)) << line;
    std::vector<std::u16string> got;
    if (c.array) {
      ASSERT_EQ(r.value.vt, VT_ARRAY | VT_BSTR) << line;
      LONG upper = -1;
      SafeArrayGetUBound(r.value.parray, 1, &upper);
      // SafeArrayGetElement hands back a copy of each BSTR, which is freed after it is copied into
      // got; a null element counts as an empty text.
      for (LONG k = 0; k <= upper; ++k) {
        BSTR b = nullptr;
        SafeArrayGetElement(r.value.parray, &k, &b);
        got.emplace_back(b ? b : u"");
        SysFreeString(b);
      }
    } else {
      ASSERT_EQ(r.value.vt, VT_BSTR) << line;
      got.emplace_back(r.value.bstrVal);
    }
    EXPECT_EQ(got, c.texts) << line;
  }
  // Rejected lines: an unclosed quote, text after the closing quote, an unclosed array, a short
  // time stamp, a double-quoted text whose only closing quote is escaped, an escape other than
  // those the writer makes (\t), and array elements not separated by a comma.
  for (const char* bad : {"A, 'open, Good, 20240315T143005.000", "A, 'x' y, Good, 20240315T143005.000",
                          "A, ['x', Good, 20240315T143005.000", "A, 'x', Good, 2024031",
                          R"(A, "open\", Good, 20240315T143005.000)", R"(A, "tab\t", Good, 20240315T143005.000)",
                          R"(A, ["a\n"'b'], Good, 20240315T143005.000)"}) {
    LoggedRecord x;
    EXPECT_FALSE(datalog::parseItemLine(bad, std::strlen(bad), &x)) << bad;
  }
}

// ---- round trip -------------------------------------------------------------------

// The elements of a one-dimensional array of 8-byte elements as doubles
// (currency as its value).
std::vector<double> numbersOf(const VARIANT& v) {
  // Each element's eight bytes are copied into llVal, which lies over dblVal and cyVal; only
  // currency (converted with VarR8FromCy) and double give numbers, and any other element type
  // stays NaN.
  std::vector<double> out;
  LONG lower = 0, upper = -1;
  SafeArrayGetLBound(v.parray, 1, &lower);
  SafeArrayGetUBound(v.parray, 1, &upper);
  for (LONG k = lower; k <= upper; ++k) {
    VARIANT e;
    VariantInit(&e);
    e.vt = v.vt & VT_TYPEMASK;
    SafeArrayGetElement(v.parray, &k, &e.llVal);
    double x = NAN;
    if (e.vt == VT_CY) VarR8FromCy(e.cyVal, &x);
    if (e.vt == VT_R8) x = e.dblVal;
    out.push_back(x);
  }
  return out;
}

// Whether a value read back equals the value written (numbers come back as
// doubles).
bool sameValue(const VARIANT& written, const VARIANT& read) {
  // A currency array comes back as a double array of the same values (an
  // empty one, as every empty array, as "[]" below).
  if (written.vt == (VT_ARRAY | VT_CY) && !numbersOf(written).empty())
    return read.vt == (VT_ARRAY | VT_R8) && numbersOf(written) == numbersOf(read);
  VARIANT a, b;
  VariantInit(&a);
  VariantInit(&b);
  std::string ta, tb;
  datalog::appendValue(written, ta);
  datalog::appendValue(read, tb);
  // Numeric means a scalar other than a text, a boolean or an empty value.
  const bool numeric = !(written.vt & VT_ARRAY) && written.vt != VT_BSTR && written.vt != VT_BOOL &&
                       written.vt != VT_EMPTY;
  if (numeric) {
    // Dates must come back as VT_DATE, and every other number (float, 64-bit integer, currency) as
    // VT_R8.
    if (read.vt != (written.vt == VT_DATE ? VT_DATE : VT_R8)) return false;
    // The written value is widened to a double and must match exactly, with NaN equal to NaN; a
    // float 0.1f, for example, must come back as the double of 0.1f, not as 0.1.
    if (SUCCEEDED(VariantChangeType(&a, const_cast<VARIANT*>(&written), 0, VT_R8))) {
      const bool same = (std::isnan(a.dblVal) && std::isnan(read.dblVal)) || a.dblVal == read.dblVal;
      VariantClear(&a);
      return same;
    }
    return false;
  }
  // Texts, booleans and arrays: the same text once written again (integer
  // arrays come back as double arrays, so compare the numbers).
  if ((written.vt & VT_ARRAY) && (written.vt & VT_TYPEMASK) != VT_BSTR && (written.vt & VT_TYPEMASK) != VT_BOOL) {
    for (auto& c : ta)
      if (c == ' ') c = 0;
    for (auto& c : tb)
      if (c == ' ') c = 0;
    // Spaces were turned into NUL bytes above, so removing the NULs removes the spaces.
    ta.erase(std::remove(ta.begin(), ta.end(), '\0'), ta.end());
    tb.erase(std::remove(tb.begin(), tb.end(), '\0'), tb.end());
  }
  // An empty array and an empty value are both "[]" and read back empty.
  return ta == tb;
}

TEST(LogFile, RoundTripIsLossless) {
  std::vector<double> longArray;
  // 5000 doubles, long enough to give an item line of tens of thousands of characters.
  for (int i = 0; i < 5000; ++i) longArray.push_back(i * 1.000001e-3);
  std::vector<VARIANT> written = {
      scalar<double>(VT_R8, std::numeric_limits<double>::max()),
      scalar<double>(VT_R8, std::numeric_limits<double>::denorm_min()),
      scalar<double>(VT_R8, -0.1),
      scalar<double>(VT_R8, 1e300),
      scalar<float>(VT_R4, 0.1f),
      scalar<double>(VT_DATE, 45366.604166666664),
      scalar<double>(VT_DATE, -1.5e-8),
      scalar<LONGLONG>(VT_I8, -9007199254740992LL),
      scalar<LONGLONG>(VT_CY, -123456),
      // Currency beyond 2^53 ten-thousandths: the double of the value, as the
      // host gets it, is not always the double nearest to its decimals.
      scalar<LONGLONG>(VT_CY, 4857618985148587500LL),
      scalar<LONGLONG>(VT_CY, std::numeric_limits<LONGLONG>::max()),
      scalar<VARIANT_BOOL>(VT_BOOL, VARIANT_TRUE),
      text(u"O'Neil"),
      text(u"a, 'b', [c]"),
      text(u"''"),
      text(u""),
      text(u"[1]"),
      text(u"line\nbreak\r\nand\rmore \\n \"q\" 'q'"),
      text(u"\n"),
      texts({u"a\nb", u"\r\n", u"plain"}),
      texts({u"x','y", u"", u"]", u"a, b"}),
      texts({}),
      array<LONG>(VT_I4, {-1, 0, 2147483647}),
      array<double>(VT_R8, longArray),
      array<VARIANT_BOOL>(VT_BOOL, {VARIANT_FALSE, VARIANT_TRUE}),
      array<double>(VT_DATE, {45366.604166666664, -1.5e-8, 2958465.9999999884}),
      array<double>(VT_DATE, {NAN, 1}),
      array<LONGLONG>(VT_CY, {15000, -22500, 123456, 0, -1, 922337203685477LL}),
      array<LONGLONG>(VT_CY, {-1319860166770735781LL, 2719218315917467812LL, std::numeric_limits<LONGLONG>::min()}),
      array<LONGLONG>(VT_CY, {}),
      VARIANT{},
  };
  const double t0 = CConverter::dateToSerial(2024, 3, 15, 14, 30, 5.123);
  auto s = std::make_shared<RecordSet>();
  // Item k gets the event time t0 and a time stamp k milliseconds later, so each line carries a
  // distinct time.
  for (std::size_t k = 0; k < written.size(); ++k)
    s->push_back(record("Item " + std::to_string(k), written[k], t0, t0 + k * 0.001 / 86400));
  std::string text;
  ASSERT_TRUE(datalog::appendBlock(*s, text));
  // The block is read twice in a row; both copies must come back as separate sets with no
  // warnings.
  const auto r = readText(text + text);
  EXPECT_TRUE(r.warnings.empty());
  ASSERT_EQ(r.sets.size(), 2u);
  for (const auto& got : r.sets) {
    ASSERT_EQ(got->size(), s->size());
    for (std::size_t k = 0; k < s->size(); ++k) {
      const LoggedRecord& a = *(*s)[k];
      const LoggedRecord& b = *(*got)[k];
      EXPECT_EQ(b.itemId, a.itemId);
      EXPECT_EQ(b.qualityText, a.qualityText);
      // Time stamps are written to the millisecond, so they are compared within 1e-9 days (about
      // 86 microseconds) rather than exactly.
      EXPECT_NEAR(b.timeStamp, a.timeStamp, 1e-9) << k;
      // Every record of a read set takes its event time from that set's single header, so all must
      // equal the first.
      EXPECT_EQ(b.eventTime, got->front()->eventTime);
      std::string ta;
      datalog::appendValue(a.value, ta);
      EXPECT_TRUE(sameValue(a.value, b.value)) << k << ": " << ta;
    }
  }
}

}  // namespace

// ---- index mode names ------------------------------------------------------------

#include <filesystem>
#include <fstream>

#include "opcda_group.h"

namespace {

// The existing files set each row: a.olf and a01.olf exist, so a02.olf follows; run007 keeps its
// three digits as run008; a name not yet taken stays as it is; a dot in a folder name is not taken
// for an extension; x9 becomes x10 and gains .olf; and the number goes before the first dot of the
// file name, as in my01.data.olf.
TEST(LogFileName, IndexModeTakesTheNextFreeNumber) {
  namespace fs = std::filesystem;
  // The process id keeps the folder apart from other test processes running at the same time.
  const fs::path dir = fs::temp_directory_path() / ("velmora_index_" + std::to_string(::getpid()));
  fs::create_directories(dir / "data.v1");
  auto touch = [&](const std::string& name) { std::ofstream(dir / name) << ""; };
  touch("a.olf");
  touch("a01.olf");
  touch("run007.olf");
  touch("data.v1/log.olf");
  touch("x9");
  touch("my.data.olf");
  const std::string d = dir.string() + "/";
  struct Case {
    std::string name, expected;
  } cases[] = {
      {"a.olf", "a02.olf"},        {"run007.olf", "run008.olf"}, {"free.olf", "free.olf"},
      {"data.v1/log.olf", "data.v1/log01.olf"}, {"data.v1/new", "data.v1/new"}, {"x9", "x10.olf"},
      {"my.data.olf", "my01.data.olf"},
  };
  for (const auto& c : cases) EXPECT_EQ(indexedLogFileName(d + c.name), d + c.expected) << c.name;
  fs::remove_all(dir);
}

}  // namespace

// The HDA result conversions and time conversions, on hand-made server
// records: type names, every value family with its failure value, the
// struct, matrix and cell forms of a read, the browse tree, and the
// serial date arithmetic in a pinned zone.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "hda_convert.h"
#include "hda_time.h"
#include "kv_host.h"
#include "pinned_zone.h"

using kv::host::ArrayPtr;
using namespace quessen;

namespace {

// Each helper starts from VariantInit, so the VARIANT is VT_EMPTY with no payload before its type
// and value are set. Empty() returns it in that state, which the tests use as a value without
// data.
VARIANT R8(double v) {
  VARIANT x;
  VariantInit(&x);
  x.vt = VT_R8;
  x.dblVal = v;
  return x;
}
VARIANT I4(LONG v) {
  VARIANT x;
  VariantInit(&x);
  x.vt = VT_I4;
  x.lVal = v;
  return x;
}
VARIANT Empty() {
  VARIANT x;
  VariantInit(&x);
  return x;
}
VARIANT Date(DATE v) {
  VARIANT x;
  VariantInit(&x);
  x.vt = VT_DATE;
  x.date = v;
  return x;
}
VARIANT Bool(bool v) {
  VARIANT x;
  VariantInit(&x);
  x.vt = VT_BOOL;
  x.boolVal = v ? VARIANT_TRUE : VARIANT_FALSE;
  return x;
}

// Copies a char array into a 512-byte buffer and expects vkGetString to report 0. Texts longer
// than the buffer cannot be read back this way.
std::string text(const vkArray_tag* a) {
  char buf[512];
  EXPECT_EQ(vkGetString(a, buf, sizeof buf), 0);
  return buf;
}

// One item's values with times one second apart.
struct Item {
  std::vector<VARIANT> values;
  std::vector<FILETIME> times;
  std::vector<DWORD> qualities;
  explicit Item(std::vector<VARIANT> v) : values(std::move(v)) {
    for (std::size_t j = 0; j < values.size(); ++j) {
      // FILETIME counts 100 ns units, so 10000000 is one second. Value j is stamped j seconds
      // after the first, and the 64-bit count is split into its low and high 32-bit halves.
      const ULONGLONG t = 134405568000000000ull + j * 10000000ull;
      times.push_back({static_cast<DWORD>(t), static_cast<DWORD>(t >> 32)});
      // Quality 0xC0 + j encodes each value's index, so a test can tell which value landed in a
      // cell. For example, 0xC4 is the fifth value and 0xC1 is the second.
      qualities.push_back(0xC0 + static_cast<DWORD>(j));
    }
  }
  // The Item owns its VARIANTs, including any BSTR or SAFEARRAY a test moves in, and clears them
  // here.
  ~Item() {
    for (auto& v : values) VariantClear(&v);
  }
  // The record points into this Item's vectors. It stays valid only while the Item lives and its
  // vectors are not resized. Its first two fields are zero.
  OPCHDA_ITEM record() {
    return OPCHDA_ITEM{0, 0, static_cast<DWORD>(values.size()), times.data(), qualities.data(), values.data()};
  }
};

// One read over several items. Ids are named by position, and every handle and read error starts
// as S_OK; a test may overwrite an entry before build().
struct Read {
  std::vector<std::u16string> ids;
  std::vector<OPCHDA_ITEM> records;
  std::vector<HRESULT> handleErrors, readErrors;
  explicit Read(std::vector<Item*> items) {
    for (std::size_t i = 0; i < items.size(); ++i) {
      // Letters follow the index: item 0 is "ItemA", item 1 is "ItemB".
      ids.push_back(u"Item" + std::u16string(1, static_cast<char16_t>(u'A' + i)));
      records.push_back(items[i]->record());
      handleErrors.push_back(S_OK);
      readErrors.push_back(S_OK);
    }
  }
  // Points a ReadResults at this Read's vectors and asks buildReadResult for nlhs outputs in the
  // requested form. Each output is then wrapped in an ArrayPtr so the test owns and frees it.
  std::vector<ArrayPtr> build(int nlhs, VARTYPE code) {
    ReadResults r;
    r.count = static_cast<DWORD>(records.size());
    r.itemIds = &ids;
    r.handleErrors = handleErrors.data();
    r.readErrors = readErrors.data();
    r.items = records.data();
    // The outputs start as nullptr, so any the conversion leaves unset stay null.
    std::vector<vkArray> out(static_cast<std::size_t>(nlhs), nullptr);
    buildReadResult(nlhs, out.data(), code, r);
    std::vector<ArrayPtr> owned;
    for (vkArray a : out) owned.emplace_back(a);
    return owned;
  }
};

// Reads the array's data as 32-bit codes, one per element.
std::vector<DWORD> codes(const vkArray_tag* a) {
  const auto* p = static_cast<const DWORD*>(vkGetData(a));
  return std::vector<DWORD>(p, p + vkGetNumberOfElements(a));
}

// The elements of a double, int32 or logical array as doubles.
std::vector<double> numbers(const vkArray_tag* a) {
  std::vector<double> out;
  for (std::size_t k = 0; k < vkGetNumberOfElements(a); ++k) {
    // int32 and logical arrays are read in their own element types. Every other class is read
    // through vkGetPr as doubles.
    switch (vkGetClassID(a)) {
      case vkINT32_CLASS: out.push_back(static_cast<const std::int32_t*>(vkGetData(a))[k]); break;
      case vkLOGICAL_CLASS: out.push_back(vkGetLogicals(a)[k]); break;
      default: out.push_back(vkGetPr(a)[k]); break;
    }
  }
  return out;
}

// Case is ignored ("DOUBLE", "Float"). Names outside the table, such as "single", "int64" and the
// empty name, fall back to VT_R8. The streamed length identifies the failing case.
TEST(HdaConvert, TypeNames) {
  const std::pair<const char16_t*, VARTYPE> cases[] = {
      {u"DOUBLE", VT_R8}, {u"Float", VT_R4},    {u"Bool", VT_BOOL},     {u"logical", VT_BOOL},
      {u"int8", VT_I1},   {u"uint32", VT_UI4},  {u"cell", kCellForm},   {u"STRUCT", kStructForm},
      {u"single", VT_R8}, {u"int64", VT_R8},    {u"", VT_R8}};
  for (const auto& [name, vt] : cases) EXPECT_EQ(typeNameToVartype(name), vt) << std::u16string(name).size();
}

TEST(HdaConvert, ScalarFamiliesAndTheirFailureValues) {
  VARIANT cy = Empty();
  cy.vt = VT_CY;
  cy.cyVal.int64 = 123456;  // 12.3456
  VARIANT ui4 = Empty();
  ui4.vt = VT_UI4;
  ui4.ulVal = 4000000000u;
  VARIANT bad = Empty();
  bad.vt = VT_ERROR;
  bad.scode = E_FAIL;
  std::vector<VARIANT> values{cy, ui4, bad};
  // Converts the one value at index j of a single three-value column into the target type. Index 2
  // is the VT_ERROR value that no type accepts.
  auto one = [&](std::size_t j, VARTYPE vt) { return ArrayPtr(convertValues(1, j, {ValueColumn{3, values.data()}}, vt, true)); };

  // The CY integer is scaled by 10000, so 123456 reads as 12.3456.
  EXPECT_DOUBLE_EQ(vkGetPr(one(0, VT_CY).get())[0], 12.3456);
  ArrayPtr u = one(1, VT_UI4);
  // 4000000000 exceeds the int32 range but fits in uint32, so the class must stay uint32.
  EXPECT_EQ(vkGetClassID(u.get()), vkUINT32_CLASS);
  EXPECT_EQ(*static_cast<DWORD*>(vkGetData(u.get())), 4000000000u);
  // A value that changes into no other type stores the neutral value.
  EXPECT_TRUE(std::isnan(vkGetPr(one(2, VT_R8).get())[0]));
  ArrayPtr single = one(2, VT_R4);
  EXPECT_TRUE(std::isnan(*static_cast<float*>(vkGetData(single.get()))));
  // The failure values are NaN for double, single and date, 0 for int32, false for logical and an
  // empty char array for text.
  EXPECT_EQ(*static_cast<int*>(vkGetData(one(2, VT_I4).get())), 0);
  EXPECT_FALSE(vkGetLogicals(one(2, VT_BOOL).get())[0]);
  EXPECT_EQ(vkGetNumberOfElements(one(2, VT_BSTR).get()), 0u);
  EXPECT_TRUE(std::isnan(vkGetPr(one(2, VT_DATE).get())[0]));
}

// A 10003-character text must come back at full length. The two-value call yields a cell, in which
// the integer 7 is turned into the text "7".
TEST(HdaConvert, TextsAreConvertedWhole) {
  std::u16string longText(10000, u'x');
  longText += u"end";
  VARIANT t = Empty();
  t.vt = VT_BSTR;
  t.bstrVal = SysAllocStringLen(longText.c_str(), static_cast<UINT>(longText.size()));
  std::vector<VARIANT> values{t, I4(7)};
  ArrayPtr row(convertValues(1, 0, {ValueColumn{2, values.data()}}, VT_BSTR, true));
  ASSERT_TRUE(vkIsChar(row.get()));
  EXPECT_EQ(vkGetNumberOfElements(row.get()), longText.size());
  ArrayPtr cell(convertValues(2, 0, {ValueColumn{2, values.data()}}, VT_BSTR, true));
  ASSERT_TRUE(vkIsCell(cell.get()));
  EXPECT_EQ(text(vkGetCell(cell.get(), 1)), "7");
  // These VARIANTs sit in a plain vector rather than an Item, so the BSTR is cleared by hand; the
  // VT_I4 needs no clearing.
  VariantClear(&values[0]);
}

TEST(HdaConvert, ComDatesConvertExactlyWithMilliseconds) {
  // For a negative COM date the integer part is the day and the fraction counts forward from that
  // midnight. So -1.25 is day -1 at 06:00: 693960 - 1 + 0.25 = 693959.25, not 693958.75.
  EXPECT_DOUBLE_EQ(comDateToSerial(0.0), 693960.0);
  EXPECT_DOUBLE_EQ(comDateToSerial(-1.25), 693959.25);  // 29 December 1899, 06:00
  // 6 h 30 min 15.5 s is 23415.5 s. For a positive date the serial is the COM date plus 693960,
  // accurate to 1e-9 of a day.
  const double withMs = 46357.0 + (6 * 3600 + 30 * 60 + 15.5) / 86400.0;
  VARIANT d = Empty();
  d.vt = VT_DATE;
  d.date = withMs;
  ArrayPtr serial(convertValues(1, 0, {ValueColumn{1, &d}}, VT_DATE, true));
  EXPECT_NEAR(vkGetPr(serial.get())[0], 693960.0 + withMs, 1e-9);
}

// Item a is uniform and gets code 0. Item b takes its type from its second value (double), so the
// integer at index 3 gives code 0x4004D001. The struct has one element per item.
TEST(HdaConvert, StructFormWithMixedTypes) {
  Item a({R8(1), R8(2), R8(3)});
  Item b({Empty(), R8(1), R8(2), I4(3), R8(4)});
  Item c({Empty(), R8(1), R8(2)});
  Read read({&a, &b, &c});
  read.readErrors[2] = 0x40041002;  // OPC_S_NODATA passes through
  auto out = read.build(2, kStructForm);
  EXPECT_EQ(codes(out[0].get()), (std::vector<DWORD>{0, 0x4004D001u, 0x40041002u}));
  const vkArray_tag* s = out[1].get();
  ASSERT_EQ(vkGetM(s), 3u);
  EXPECT_EQ(text(vkGetField(s, 0, "ItemID")), "ItemA");
  EXPECT_EQ(vkGetM(vkGetField(s, 0, "Timestamp")), 3u);
  EXPECT_EQ(vkGetM(vkGetField(s, 1, "Value")), 5u);
  // The fifth value of b carries quality 0xC0 + 4.
  EXPECT_EQ(static_cast<DWORD*>(vkGetData(vkGetField(s, 1, "Quality")))[4], 0xC4u);
}

// An empty value (an interval or instant without data) decides no item's
// type: the type comes from the second value when it has data, else from
// the first value with data, so that no value is lost to the empty one.
TEST(HdaConvert, EmptyValuesDoNotDecideTheItemsType) {
  struct Case {
    const char* name;
    std::vector<VARIANT> values;
    VARTYPE type;
    vkClassID valueClass;  // of the struct form's "Value"
    std::vector<double> value;
    DWORD structCode;
    DWORD matrixCode;  // in the "double" form
  };
  const Case cases[] = {
      {"second empty, data before and after", {R8(1.5), Empty(), R8(3.5)}, VT_R8, vkDOUBLE_CLASS, {1.5, 0, 3.5}, 0, 0},
      {"second empty, data before", {I4(4), Empty()}, VT_I4, vkINT32_CLASS, {4, 0}, 0, 0},
      {"first two empty", {Empty(), Empty(), Bool(true), Bool(false)}, VT_BOOL, vkLOGICAL_CLASS, {0, 0, 1, 0}, 0, 0},
      {"first empty", {Empty(), R8(2)}, VT_R8, vkDOUBLE_CLASS, {0, 2}, 0, 0},
      // 0, not the serial number of the COM date origin.
      {"dates, second empty", {Date(46357.25), Empty(), Date(46357.5)}, VT_DATE, vkDOUBLE_CLASS,
       {740317.25, 0, 740317.5}, 0, 0},
      {"one empty value", {Empty()}, VT_EMPTY, vkDOUBLE_CLASS, {0}, 0, 0xC004D002u},
      {"all empty", {Empty(), Empty(), Empty()}, VT_EMPTY, vkDOUBLE_CLASS, {0, 0, 0}, 0, 0xC004D002u},
      {"second empty, then another type", {R8(1.5), Empty(), I4(3)}, VT_R8, vkDOUBLE_CLASS, {1.5, 0, 3},
       0x4004D001u, 0},
      {"mixed, second with data", {I4(1), R8(2.5), Empty(), I4(3)}, VT_R8, vkDOUBLE_CLASS, {1, 2.5, 0, 3},
       0x4004D001u, 0},
      {"mixed, second an integer", {R8(1.25), I4(2), R8(3.75)}, VT_I4, vkINT32_CLASS, {1, 2, 4}, 0x4004D001u, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Item item(c.values);
    // Each case checks the type chosen directly, then the struct form's codes and Value, then only
    // the codes of the three-output "double" form.
    EXPECT_EQ(columnValueType(ValueColumn{static_cast<DWORD>(item.values.size()), item.values.data()}), c.type);
    Read read({&item});
    auto out = read.build(2, kStructForm);
    EXPECT_EQ(codes(out[0].get()), std::vector<DWORD>{c.structCode});
    const vkArray_tag* value = vkGetField(out[1].get(), 0, "Value");
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(vkGetClassID(value), c.valueClass);
    EXPECT_EQ(numbers(value), c.value);
    // The temporary vector lives until the end of the full expression, so its first array is still
    // valid when codes() reads it.
    EXPECT_EQ(codes(read.build(3, VT_R8)[0].get()), std::vector<DWORD>{c.matrixCode});
  }
}

TEST(HdaConvert, MatrixFormPadsShorterItems) {
  // Times are converted through the local zone, which is pinned to UTC so that they do not depend
  // on the machine.
  kvtest::PinnedZone zone("UTC");
  Item shortItem({R8(1), R8(2)});
  Item longItem({R8(10), R8(20), R8(30), R8(40)});
  Item none({});
  Item empty({Empty(), Empty()});
  Read read({&shortItem, &longItem, &none, &empty});
  // The matrix has one column per item and as many rows as the longest item (4). An item with no
  // values gets code 0, while an item whose values are all empty gets 0xC004D002.
  auto out = read.build(5, VT_R8);
  EXPECT_EQ(codes(out[0].get()), (std::vector<DWORD>{0, 0, 0, 0xC004D002u}));
  EXPECT_EQ(vkGetN(out[1].get()), 4u);
  const double* v = vkGetPr(out[2].get());
  ASSERT_EQ(vkGetM(out[2].get()), 4u);
  // Column 0 holds the two-value item padded with zeros.
  EXPECT_EQ((std::vector<double>(v, v + 4)), (std::vector<double>{1, 2, 0, 0}));
  // Column-major with 4 rows: index 7 is column 1, row 3, the long item's last value.
  EXPECT_EQ(v[7], 40);
  const DWORD* q = static_cast<const DWORD*>(vkGetData(out[3].get()));
  // q[2] is padding in column 0. q[5] is column 1, row 1, whose quality is 0xC1.
  EXPECT_EQ(q[2], 0u);
  EXPECT_EQ(q[5], 0xC1u);
  const double* t = vkGetPr(out[4].get());
  ASSERT_EQ(vkGetM(out[4].get()), 4u);
  EXPECT_NEAR((t[3] - t[0]) * 86400, 3.0, 1e-4);  // from the item with four values
}

// Each cell holds a value in its own class. The BSTR "on" is owned and freed by Item a.
TEST(HdaConvert, CellFormKeepsEachValuesOwnType) {
  VARIANT s = Empty();
  s.vt = VT_BSTR;
  s.bstrVal = SysAllocString(u"on");
  Item a({R8(1.5), I4(2), s});
  Item b({R8(3)});
  Read read({&a, &b});
  auto out = read.build(3, kCellForm);
  EXPECT_EQ(codes(out[0].get()), (std::vector<DWORD>{0, 0}));
  const vkArray_tag* cell = out[2].get();
  // There are 3 rows because item a has three values. Index 1 is row 1 of column 0, the I4 that
  // stays int32.
  ASSERT_EQ(vkGetM(cell), 3u);
  EXPECT_EQ(vkGetClassID(vkGetCell(cell, 1)), vkINT32_CLASS);
  EXPECT_EQ(text(vkGetCell(cell, 2)), "on");
  EXPECT_EQ(vkGetCell(cell, 4), nullptr);  // past the second item's count
}

TEST(HdaConvert, ArrayValuesBecomeRows) {
  SAFEARRAY* sa = SafeArrayCreateVector(VT_R8, 0, 3);
  double* p = nullptr;
  SafeArrayAccessData(sa, reinterpret_cast<void**>(&p));
  p[0] = 1;
  p[1] = 2;
  p[2] = 3;
  SafeArrayUnaccessData(sa);
  VARIANT a = Empty();
  a.vt = VT_ARRAY | VT_R8;
  a.parray = sa;
  Item item({a, R8(5)});
  // The R8 value needs no clearing before it is overwritten. The replacement claims an array type
  // but has no array.
  item.values[1] = Empty();
  item.values[1].vt = VT_ARRAY | VT_R8;
  item.values[1].parray = nullptr;  // no array: an empty double
  Read read({&item});
  auto out = read.build(2, kStructForm);
  const vkArray_tag* value = vkGetField(out[1].get(), 0, "Value");
  // An array value makes Value a cell: the three-element SAFEARRAY becomes a 1-by-3 row and the
  // missing array becomes an empty value. The Item's VariantClear destroys the SAFEARRAY.
  ASSERT_TRUE(vkIsCell(value));
  EXPECT_EQ(vkGetN(vkGetCell(value, 0)), 3u);
  EXPECT_EQ(vkGetNumberOfElements(vkGetCell(value, 1)), 0u);
}

TEST(HdaConvert, NamespaceTree) {
  std::vector<std::unique_ptr<BrowseNode>> nodes;
  auto branch = std::make_unique<BrowseNode>();
  branch->name = u"Empty";
  branch->kind = BrowseNode::kBranch;
  auto full = std::make_unique<BrowseNode>();
  full->name = u"Signals";
  full->itemId = u"Signals";
  full->kind = BrowseNode::kBranch;
  auto leaf = std::make_unique<BrowseNode>();
  leaf->name = u"Ramp";
  leaf->itemId = u"Signals.Ramp";
  leaf->kind = BrowseNode::kLeaf;
  full->children.push_back(std::move(leaf));
  nodes.push_back(std::move(branch));
  nodes.push_back(std::move(full));
  // The children of a branch nest as a struct under "Nodes". The childless branch has no "Nodes"
  // and, with no item id, an empty FullyQualifiedID.
  ArrayPtr s(buildNamespaceStruct(nodes));
  ASSERT_EQ(vkGetM(s.get()), 2u);
  EXPECT_EQ(text(vkGetField(s.get(), 0, "NodeType")), "branch");
  EXPECT_EQ(vkGetField(s.get(), 0, "Nodes"), nullptr);
  EXPECT_EQ(vkGetNumberOfElements(vkGetField(s.get(), 0, "FullyQualifiedID")), 0u);
  const vkArray_tag* children = vkGetField(s.get(), 1, "Nodes");
  ASSERT_NE(children, nullptr);
  EXPECT_EQ(text(vkGetField(children, 0, "FullyQualifiedID")), "Signals.Ramp");
  EXPECT_EQ(text(vkGetField(children, 0, "NodeType")), "leaf");
}

TEST(HdaTime, LocalSerialNumbersRoundTripExactly) {
  kvtest::PinnedZone zone("Europe/Berlin");
  // 1 December 2026, 06:30:15 local (CET, UTC+1).
  const double serial = dateToSerial(2026, 12, 1, 6, 30, 15);
  FILETIME utc{};
  ASSERT_TRUE(serialToUtcFileTime(serial, &utc));
  SYSTEMTIME st{};
  ASSERT_TRUE(FileTimeToSystemTime(&utc, &st));
  // December is CET (UTC+1), so 06:30:15 local is 05:30:15 UTC.
  EXPECT_EQ(st.wHour, 5);
  EXPECT_EQ(st.wMinute, 30);
  EXPECT_EQ(st.wSecond, 15);
  EXPECT_EQ(st.wMilliseconds, 0);
  EXPECT_NEAR(utcFileTimeToLocalSerial(utc), serial, 1e-9);
  // Summer time is taken from the instant itself.
  const double july = dateToSerial(2026, 7, 1, 12, 0, 0.25);
  ASSERT_TRUE(serialToUtcFileTime(july, &utc));
  ASSERT_TRUE(FileTimeToSystemTime(&utc, &st));
  // July is summer time (UTC+2), so 12:00 local is 10:00 UTC, and 0.25 s becomes 250 ms.
  EXPECT_EQ(st.wHour, 10);
  EXPECT_EQ(st.wMilliseconds, 250);
  EXPECT_NEAR(utcFileTimeToLocalSerial(utc), july, 1e-9);

  FILETIME unused{};
  // NaN, infinity, negative, zero and the far-future 1e12 all fail the conversion.
  for (double bad : {std::nan(""), double(INFINITY), -5.0, 0.0, 1e12}) EXPECT_FALSE(serialToUtcFileTime(bad, &unused)) << bad;
}

// Times before 30 December 1899 convert as exactly as later ones: serial
// date number to FILETIME and back (from 1601, where FILETIME starts), and
// COM dates whose fraction counts the time of day forward from midnight.
TEST(HdaTime, DatesBeforeAndAfterTheComOriginConvertExactly) {
  // With the zone pinned to UTC, the local serial equals the UTC serial. SYSTEMTIME lists year,
  // month, day of week, day, hour, minute, second and millisecond.
  kvtest::PinnedZone zone("UTC");
  struct Case {
    const char* name;
    SYSTEMTIME st;
    double serial;
  } const cases[] = {
      {"1601-01-01 00:00", {1601, 1, 1, 1, 0, 0, 0, 0}, dateToSerial(1601, 1, 1, 0, 0, 0)},
      {"1850-06-01 06:00", {1850, 6, 6, 1, 6, 0, 0, 0}, 675851.25},
      {"1899-12-29 06:00", {1899, 12, 5, 29, 6, 0, 0, 0}, 693959.25},
      {"1899-12-29 23:59:59.250", {1899, 12, 5, 29, 23, 59, 59, 250}, dateToSerial(1899, 12, 29, 23, 59, 59.25)},
      {"1899-12-30 06:00", {1899, 12, 6, 30, 6, 0, 0, 0}, 693960.25},
      {"2026-12-01 06:30:15.500", {2026, 12, 2, 1, 6, 30, 15, 500}, dateToSerial(2026, 12, 1, 6, 30, 15.5)},
  };
  for (const Case& c : cases) {
    FILETIME expected{}, utc{};
    ASSERT_TRUE(SystemTimeToFileTime(&c.st, &expected)) << c.name;
    ASSERT_TRUE(serialToUtcFileTime(c.serial, &utc)) << c.name;
    EXPECT_EQ(CompareFileTime(&utc, &expected), 0) << c.name;
    EXPECT_NEAR(utcFileTimeToLocalSerial(expected), c.serial, 1e-9) << c.name;
  }
  FILETIME unused{};
  // One second before 1601 cannot be a FILETIME.
  EXPECT_FALSE(serialToUtcFileTime(dateToSerial(1600, 12, 31, 23, 59, 59), &unused));

  struct Date {
    DATE date;
    double serial;
  } const dates[] = {
      {-657434.25, 36526.25},  // 1 January 100, 06:00
      {-18109.25, 675851.25},  // 1 June 1850, 06:00
      {-1.75, 693959.75},      // 29 December 1899, 18:00
      {-1, 693959},
      {-0.25, 693960.25},      // (-1, 0): the origin's own day
      {0.25, 693960.25},
      {45366.5, 739326.5},     // 15 March 2024, 12:00
  };
  // Exact equality holds because every serial in this table is exactly representable as a double.
  for (const Date& d : dates) EXPECT_EQ(comDateToSerial(d.date), d.serial) << d.date;
}

TEST(HdaTime, StatusTimeText) {
  kvtest::PinnedZone zone("UTC");
  FILETIME ft{};
  ASSERT_TRUE(serialToUtcFileTime(dateToSerial(2026, 12, 9, 9, 5, 7.25), &ft));
  // The text shows whole seconds, so the 0.25 s is dropped. A null time gives "Not supported".
  EXPECT_EQ(localTimeText(&ft), "2026/12/09 09:05:07");
  EXPECT_EQ(localTimeText(nullptr), "Not supported");
}

}  // namespace

// Record output: the matrices and structure arrays of logged record sets.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "kv_host.h"
#include "record_output.h"
#include "test_values.h"

namespace {

using namespace logtest;
using kv::host::ArrayPtr;

// Two serial times a quarter of a day apart (kT2 is six hours after kT1).
const double kT1 = 739000.5, kT2 = 739000.75;

// Converts cell i to an owned C string, copies it and frees it; a null result gives "".
std::string cellText(const vkArray_tag* cell, std::size_t i) {
  char* s = vkArrayToString(vkGetCell(cell, i));
  std::string out = s ? s : "";
  vkFree(s);
  return out;
}

// Keeps the arrays that toMatrices returns, in order, each in an ArrayPtr; operator[] hands the
// raw array to the vk calls.
struct Outputs {
  explicit Outputs(std::vector<vkArray> a) {
    for (vkArray x : a) arrays.emplace_back(x);
  }
  std::vector<ArrayPtr> arrays;
  vkArray_tag* operator[](std::size_t i) const { return arrays[i].get(); }
};

// {A=1, B=2} then {B=3}.
COPCLogging twoSets() {
  return COPCLogging({set(record("A", scalar<double>(VT_R8, 1), kT1), record("B", scalar<double>(VT_R8, 2), kT1)),
                      set(record("B", scalar<double>(VT_R8, 3), kT2))});
}

// Five outputs are asked for: item ids, values, qualities, event times and one more time output.
// Item A is missing from the second set, so its cell in row 2 repeats the 1 from row 1 and its
// quality reads Repeat; in column-major order, index 1 is row 2 of A and index 3 is row 2 of B.
TEST(RecordOutput, MatricesFillAbsentItemsFromTheRowAbove) {
  Outputs o(twoSets().toMatrices(2, 5, VT_R8, vkDOUBLE_CLASS));
  ASSERT_EQ(o.arrays.size(), 5u);
  EXPECT_EQ(cellText(o[0], 0), "A");
  EXPECT_EQ(cellText(o[0], 1), "B");
  const double* v = vkGetPr(o[1]);  // column major: [1 2; 1 3]
  EXPECT_EQ(std::vector<double>(v, v + 4), (std::vector<double>{1, 1, 2, 3}));
  EXPECT_EQ(cellText(o[2], 1), "Repeat");  // row 2, column A
  EXPECT_EQ(cellText(o[2], 3), "Good: Non-specific");
  EXPECT_EQ(vkGetPr(o[3])[1], kT2);  // the event time of set 2
  EXPECT_EQ(std::vector<double>(vkGetPr(o[4]), vkGetPr(o[4]) + 2), (std::vector<double>{kT1, kT2}));

  // With VT_EMPTY the values come back as cells, and the absent item's cell holds a copy of the
  // value above.
  Outputs cells(twoSets().toMatrices(2, 2, VT_EMPTY, vkDOUBLE_CLASS));
  EXPECT_EQ(vkGetScalar(vkGetCell(cells[1], 1)), 1);  // a copy of the value above
}

// Column B first appears in set 2, so row 1 of B (index 2 in column-major order) has no row above
// to copy from: the floating classes fill it with NaN, while int16 and logical fill it with 0.
TEST(RecordOutput, ColumnFirstSeenLaterByType) {
  struct Case {
    VARTYPE vt;
    vkClassID cls;
    bool nan;
  } cases[] = {{VT_R8, vkDOUBLE_CLASS, true}, {VT_R4, vkSINGLE_CLASS, true}, {VT_I2, vkINT16_CLASS, false},
               {VT_BOOL, vkLOGICAL_CLASS, false}};
  for (const auto& c : cases) {
    COPCLogging l({set(record("A", scalar<double>(VT_R8, 1), kT1)),
                   set(record("B", scalar<double>(VT_R8, 3), kT2))});
    Outputs o(l.toMatrices(2, 2, c.vt, c.cls));
    ASSERT_EQ(vkGetClassID(o[1]), c.cls);
    double first;
    switch (c.cls) {
      case vkDOUBLE_CLASS: first = vkGetPr(o[1])[2]; break;
      case vkSINGLE_CLASS: first = static_cast<float*>(vkGetData(o[1]))[2]; break;
      case vkINT16_CLASS: first = static_cast<std::int16_t*>(vkGetData(o[1]))[2]; break;
      default: first = vkGetLogicals(o[1])[2]; break;
    }
    EXPECT_EQ(std::isnan(first), c.nan) << c.cls;
    if (!c.nan) {
      EXPECT_EQ(first, 0) << c.cls;
    }
  }
}

// Makes a one-row, two-output matrix and returns element 0 of the value output, read as T.
template <typename T>
T only(const std::vector<RecordSetPtr>& sets, VARTYPE vt, vkClassID cls) {
  Outputs o(COPCLogging(sets).toMatrices(1, 2, vt, cls));
  return static_cast<T*>(vkGetData(o[1]))[0];
}

TEST(RecordOutput, NumericConversions) {
  auto one = [](VARIANT v) { return std::vector<RecordSetPtr>{set(record("A", v, kT1))}; };
  // VARIANT_TRUE is -1: int16 keeps -1, uint8 wraps it to 255, and logical gives true; NaN also
  // becomes logical true.
  EXPECT_EQ(only<std::int16_t>(one(scalar<VARIANT_BOOL>(VT_BOOL, VARIANT_TRUE)), VT_I2, vkINT16_CLASS), -1);
  EXPECT_EQ(only<std::uint8_t>(one(scalar<VARIANT_BOOL>(VT_BOOL, VARIANT_TRUE)), VT_UI1, vkUINT8_CLASS), 255);
  EXPECT_TRUE(only<vkLogical>(one(scalar<VARIANT_BOOL>(VT_BOOL, VARIANT_TRUE)), VT_BOOL, vkLOGICAL_CLASS));
  EXPECT_TRUE(only<vkLogical>(one(scalar<double>(VT_R8, NAN)), VT_BOOL, vkLOGICAL_CLASS));
  // Reals into integers: NaN gives 0, the rest saturate.
  EXPECT_EQ(only<std::int32_t>(one(scalar<double>(VT_R8, NAN)), VT_I4, vkINT32_CLASS), 0);
  EXPECT_EQ(only<std::int8_t>(one(scalar<double>(VT_R8, 1e6)), VT_I1, vkINT8_CLASS), 127);
  EXPECT_EQ(only<std::uint16_t>(one(scalar<double>(VT_R8, -5.5)), VT_UI2, vkUINT16_CLASS), 0);
  EXPECT_EQ(only<std::int64_t>(one(scalar<double>(VT_R8, -1e300)), VT_I8, vkINT64_CLASS),
            std::numeric_limits<std::int64_t>::min());
  // Fractions truncate toward zero: -7.9 gives -7.
  EXPECT_EQ(only<std::int32_t>(one(scalar<double>(VT_R8, -7.9)), VT_I4, vkINT32_CLASS), -7);
  // Integers wrap; texts go through the COM conversion, NaN or 0 on failure.
  EXPECT_EQ(only<std::uint8_t>(one(scalar<LONG>(VT_I4, 257)), VT_UI1, vkUINT8_CLASS), 1);
  EXPECT_EQ(only<double>(one(text(u"2.5")), VT_R8, vkDOUBLE_CLASS), 2.5);
  EXPECT_TRUE(std::isnan(only<double>(one(text(u"abc")), VT_R8, vkDOUBLE_CLASS)));
  EXPECT_EQ(only<std::int32_t>(one(text(u"abc")), VT_I4, vkINT32_CLASS), 0);
  EXPECT_EQ(only<double>(one(scalar<LONGLONG>(VT_CY, 125000)), VT_R8, vkDOUBLE_CLASS), 12.5);
}

TEST(RecordOutput, ColumnsByFirstAppearance) {
  COPCLogging l({set(record("B", scalar<double>(VT_R8, 1), kT1), record("A", scalar<double>(VT_R8, 2), kT1)),
                 set(record("C", scalar<double>(VT_R8, 3), kT2))});
  // Asking for a single output returns only the item ids, in first-seen order B, A, C rather than
  // sorted.
  Outputs o(l.toMatrices(2, 1, VT_R8, vkDOUBLE_CLASS));
  ASSERT_EQ(o.arrays.size(), 1u);
  EXPECT_EQ(cellText(o[0], 0) + cellText(o[0], 1) + cellText(o[0], 2), "BAC");
}

// An array value in a numeric matrix raises arraydatareturned, while the cell form accepts it and
// keeps both elements.
TEST(RecordOutput, ArrayValuesInANumericMatrixAreRefused) {
  COPCLogging l({set(record("A", array<double>(VT_R8, {1, 2}), kT1))});
  try {
    l.toMatrices(1, 2, VT_R8, vkDOUBLE_CLASS);
    FAIL();
  } catch (const COPCLogging::Error& e) {
    EXPECT_EQ(e.id, "opc:getdata:arraydatareturned");
  }
  Outputs cells(l.toMatrices(1, 2, VT_EMPTY, vkDOUBLE_CLASS));
  EXPECT_EQ(vkGetNumberOfElements(vkGetCell(cells[1], 0)), 2u);
}

// The log file's writer thread may be writing the records that an output
// is made of at the same moment: making outputs leaves them as they are,
// currency (which the conversion changes in place) included.
TEST(RecordOutput, OutputsLeaveTheRecordsAsTheyAre) {
  const std::vector<RecordSetPtr> sets = {
      set(record("A", scalar<LONGLONG>(VT_CY, 123456), kT1), record("B", array<LONGLONG>(VT_CY, {15000, -22500}), kT1))};
  COPCLogging l(sets);
  Outputs cells(l.toMatrices(1, 2, VT_EMPTY, vkDOUBLE_CLASS));
  ArrayPtr structs(l.toEventStructs(1));
  vkArray items = vkGetField(structs.get(), 0, "Items");
  // Currency 123456 comes out as 12.3456 in both the cells and the structures.
  EXPECT_EQ(vkGetScalar(vkGetCell(cells[1], 0)), 12.3456);
  EXPECT_EQ(vkGetScalar(vkGetField(items, 0, "Value")), 12.3456);
  const double* b = vkGetPr(vkGetCell(cells[1], 1));
  EXPECT_EQ(std::vector<double>(b, b + 2), (std::vector<double>{1.5, -2.25}));
  // The records still hold VT_CY with the raw 123456, and the array stays VT_ARRAY | VT_CY, after
  // both outputs were made.
  const LoggedRecord& a = *(*sets[0])[0];
  EXPECT_EQ(a.value.vt, VT_CY);
  EXPECT_EQ(a.value.cyVal.int64, 123456);
  EXPECT_EQ((*sets[0])[1]->value.vt, VT_ARRAY | VT_CY);
}

// One structure per set: the first of two holds two Items. The last-event form keeps only the
// final set, whose B is 3, and its TimeStamp is a row of six numbers.
TEST(RecordOutput, EventStructs) {
  ArrayPtr first(twoSets().toEventStructs(2));
  ASSERT_EQ(vkGetM(first.get()), 2u);
  EXPECT_EQ(vkGetM(vkGetField(first.get(), 0, "Items")), 2u);
  ArrayPtr last(twoSets().toLastEventStructs(1));
  ASSERT_EQ(vkGetM(last.get()), 1u);
  vkArray items = vkGetField(last.get(), 0, "Items");
  EXPECT_EQ(vkGetScalar(vkGetField(items, 0, "Value")), 3);
  EXPECT_EQ(vkGetN(vkGetField(items, 0, "TimeStamp")), 6u);
}

}  // namespace

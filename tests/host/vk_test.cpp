// The array API: creation, reading, copying, ownership, indexing and text.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "kv_host.h"
#include "libvk.h"
#include "libzek.h"
#include "vk_array.h"

using kv::host::ArrayPtr;
using kv::host::HostError;

namespace {

// Runs `fn` and returns the identifier of the host error it raises.
template <class F>
std::string error_id(F&& fn) {
  // Only HostError is caught, so any other exception escapes and fails the test; "(no error)" is a
  // sentinel that none of the identifiers checked here can match.
  try {
    fn();
  } catch (const HostError& e) {
    return e.identifier();
  }
  return "(no error)";
}

// Each test starts by recording how many arrays are alive and must end with that same count, so
// every array a test creates has to be destroyed or handed to an owner before it returns.
class HostVkTest : public ::testing::Test {
 protected:
  void SetUp() override { start_ = kv::host::live_arrays(); }
  void TearDown() override {
    EXPECT_EQ(kv::host::live_arrays(), start_);
    // Loose blocks are compared with zero, not with a starting value: every vkCalloc block must be
    // freed or adopted by an array by the end of each test.
    EXPECT_EQ(kv::host::live_blocks(), 0u);
  }
  std::size_t start_ = 0;
};

// One row per numeric class: its ID, the name vkGetClassName must report, and the byte size of one
// element.
struct NumericCase {
  vkClassID cls;
  const char* name;
  vkSize elem;
};
// Ten rows: the two floating classes and every signed and unsigned integer width from 8 to 64
// bits. The loop below runs each one as real and as complex.
const NumericCase kNumeric[] = {
    {vkDOUBLE_CLASS, "double", 8}, {vkSINGLE_CLASS, "single", 4}, {vkINT8_CLASS, "int8", 1},
    {vkUINT8_CLASS, "uint8", 1},   {vkINT16_CLASS, "int16", 2},   {vkUINT16_CLASS, "uint16", 2},
    {vkINT32_CLASS, "int32", 4},   {vkUINT32_CLASS, "uint32", 4}, {vkINT64_CLASS, "int64", 8},
    {vkUINT64_CLASS, "uint64", 8},
};

TEST_F(HostVkTest, NumericClassesAreCreatedZeroFilledAndDuplicatedDeeply) {
  for (const auto& c : kNumeric) {
    SCOPED_TRACE(c.name);
    for (vkComplexity cx : {vkREAL, vkCOMPLEX}) {
      // With dims 2x3x4 there are 24 elements. M is the first dimension and N is the product of
      // the rest, 3*4 = 12.
      vkSize dims[3] = {2, 3, 4};
      ArrayPtr a(vkCreateNumericArray(3, dims, c.cls, cx));
      EXPECT_EQ(vkGetClassID(a.get()), c.cls);
      EXPECT_STREQ(vkGetClassName(a.get()), c.name);
      EXPECT_TRUE(vkIsClass(a.get(), c.name));
      EXPECT_TRUE(vkIsNumeric(a.get()));
      EXPECT_EQ(vkIsComplex(a.get()), cx == vkCOMPLEX);
      EXPECT_EQ(vkGetNumberOfElements(a.get()), 24u);
      EXPECT_EQ(vkGetNumberOfDimensions(a.get()), 3u);
      EXPECT_EQ(vkGetM(a.get()), 2u);
      EXPECT_EQ(vkGetN(a.get()), 12u);
      EXPECT_EQ(vkGetElementSize(a.get()), c.elem);
      auto* bytes = static_cast<unsigned char*>(vkGetData(a.get()));
      // Checks every byte of the real part, 24 times the element size (for example 192 bytes for
      // double), for zero.
      for (vkSize i = 0; i < 24 * c.elem; ++i) ASSERT_EQ(bytes[i], 0);
      EXPECT_EQ(vkGetImagData(a.get()) != nullptr, cx == vkCOMPLEX);
      // Byte offset elem is the first byte of element 1; for int8 and uint8 that byte is the whole
      // element.
      bytes[c.elem] = 7;  // second element
      if (cx == vkCOMPLEX) static_cast<unsigned char*>(vkGetImagData(a.get()))[0] = 9;
      // The copy is taken after the writes, and the original's byte is then cleared. Still seeing
      // 7 in the copy shows that the two arrays do not share a data buffer.
      ArrayPtr d(vkDuplicateArray(a.get()));
      bytes[c.elem] = 0;
      EXPECT_EQ(static_cast<unsigned char*>(vkGetData(d.get()))[c.elem], 7);
      if (cx == vkCOMPLEX) {
        EXPECT_EQ(static_cast<unsigned char*>(vkGetImagData(d.get()))[0], 9);
      }
      // The duplicate keeps all three dimensions instead of a flattened 2-D shape.
      EXPECT_EQ(vkGetNumberOfDimensions(d.get()), 3u);
      EXPECT_EQ(vkGetDimensions(d.get())[2], 4u);
    }
  }
}

TEST_F(HostVkTest, ScalarsLogicalsAndTheReadersOfOneClass) {
  ArrayPtr d(vkCreateDoubleScalar(2.5));
  EXPECT_EQ(vkGetScalar(d.get()), 2.5);
  EXPECT_EQ(*vkGetPr(d.get()), 2.5);
  // The reader of a different class returns null for a double instead of reinterpreting its data.
  EXPECT_EQ(vkGetLogicals(d.get()), nullptr);
  EXPECT_EQ(vkGetChars(d.get()), nullptr);
  // A double is not taken as a logical true even when it is nonzero.
  EXPECT_FALSE(vkIsLogicalScalarTrue(d.get()));

  ArrayPtr t(vkCreateLogicalScalar(true));
  EXPECT_TRUE(vkIsLogicalScalarTrue(t.get()));
  EXPECT_EQ(vkGetClassID(t.get()), vkLOGICAL_CLASS);
  // The reverse also holds: vkGetPr gives null for a logical array.
  EXPECT_EQ(vkGetPr(t.get()), nullptr);
  ArrayPtr f(vkCreateLogicalScalar(false));
  EXPECT_FALSE(vkIsLogicalScalarTrue(f.get()));
  ArrayPtr row(vkCreateLogicalMatrix(1, 2));
  vkGetLogicals(row.get())[0] = true;
  EXPECT_FALSE(vkIsLogicalScalarTrue(row.get()));  // not a scalar
  // A 0-by-3 logical array is empty because it has zero elements, yet N still reports 3.
  vkSize dims[2] = {0, 3};
  ArrayPtr empty(vkCreateLogicalArray(2, dims));
  EXPECT_TRUE(vkIsEmpty(empty.get()));
  EXPECT_EQ(vkGetN(empty.get()), 3u);
  // vkGetScalar on an empty array returns 0 instead of raising.
  EXPECT_EQ(vkGetScalar(empty.get()), 0.0);

  // vkGetScalar converts from the stored class, so an int8 holding -5 reads back as the double -5.
  ArrayPtr i8(vkCreateNumericMatrix(1, 1, vkINT8_CLASS, vkREAL));
  *static_cast<int8_t*>(vkGetData(i8.get())) = -5;
  EXPECT_EQ(vkGetScalar(i8.get()), -5.0);
}

TEST_F(HostVkTest, DimensionsAreNormalised) {
  // A single dimension gets a trailing 1: {4} becomes 4-by-1, so there are 2 dimensions and N is
  // 1.
  vkSize d1[1] = {4};
  ArrayPtr a(vkCreateNumericArray(1, d1, vkDOUBLE_CLASS, vkREAL));
  EXPECT_EQ(vkGetNumberOfDimensions(a.get()), 2u);
  EXPECT_EQ(vkGetN(a.get()), 1u);
  // Trailing singleton dimensions after the second are dropped, so 2x3x1x1 reports 2 dimensions.
  vkSize d4[4] = {2, 3, 1, 1};
  ArrayPtr b(vkCreateNumericArray(4, d4, vkDOUBLE_CLASS, vkREAL));
  EXPECT_EQ(vkGetNumberOfDimensions(b.get()), 2u);
  // No dimensions at all gives a 0-by-0 array.
  ArrayPtr c(vkCreateNumericArray(0, nullptr, vkDOUBLE_CLASS, vkREAL));
  EXPECT_EQ(vkGetM(c.get()), 0u);
  EXPECT_EQ(vkGetN(c.get()), 0u);
  EXPECT_NE(vkGetData(c.get()), nullptr);  // a zero-length copy into it is safe
}

TEST_F(HostVkTest, BadCreationRequestsRaiseHostErrors) {
  // Cell and char are not numeric classes, so the numeric creator rejects both.
  EXPECT_EQ(error_id([] { vkCreateNumericMatrix(1, 1, vkCELL_CLASS, vkREAL); }), "Korvane:vk:invalidClass");
  EXPECT_EQ(error_id([] { vkCreateNumericMatrix(1, 1, vkCHAR_CLASS, vkREAL); }), "Korvane:vk:invalidClass");
  // SIZE_MAX/2 rows times 4 columns is more elements than vkSize can count, and the request raises
  // tooLarge.
  EXPECT_EQ(error_id([] { vkCreateNumericMatrix(SIZE_MAX / 2, 4, vkDOUBLE_CLASS, vkREAL); }), "Korvane:vk:tooLarge");
  EXPECT_EQ(error_id([] { vkCreateString(nullptr); }), "Korvane:vk:nullArgument");
  // The first name is accepted; it is the second name, "1x", that makes the creation fail. A
  // repeated name fails with its own identifier.
  const char* bad[] = {"ok", "1x"};
  EXPECT_EQ(error_id([&] { vkCreateStructMatrix(1, 1, 2, bad); }), "Korvane:vk:invalidFieldName");
  const char* dup[] = {"a", "a"};
  EXPECT_EQ(error_id([&] { vkCreateStructMatrix(1, 1, 2, dup); }), "Korvane:vk:duplicateField");
  // A null handle raises nullArray, even in a plain reader.
  EXPECT_EQ(error_id([] { vkGetNumberOfElements(nullptr); }), "Korvane:vk:nullArray");
}

TEST_F(HostVkTest, CellsOwnTheirElements) {
  ArrayPtr cell(vkCreateCellMatrix(2, 2));
  EXPECT_TRUE(vkIsCell(cell.get()));
  EXPECT_EQ(vkGetCell(cell.get(), 3), nullptr);  // created empty
  // Counting from here shows that the second set destroys the first scalar: two scalars are
  // created but only one more array stays alive.
  std::size_t before = kv::host::live_arrays();
  vkSetCell(cell.get(), 1, vkCreateDoubleScalar(1));
  vkSetCell(cell.get(), 1, vkCreateDoubleScalar(2));  // replacing destroys the old element
  EXPECT_EQ(kv::host::live_arrays(), before + 1);
  EXPECT_EQ(vkGetScalar(vkGetCell(cell.get(), 1)), 2.0);
  // A cell's data is its array of element handles, so the raw slot holds the same handle that
  // vkGetCell returns.
  EXPECT_EQ(static_cast<vkArray*>(vkGetData(cell.get()))[1], vkGetCell(cell.get(), 1));

  // inner stays a raw handle because the outer cell takes it over once it is set into slot 0.
  vkArray inner = vkCreateCellMatrix(1, 1);
  vkSetCell(inner, 0, vkCreateString("deep"));
  vkSetCell(cell.get(), 0, inner);
  // The duplicate is deep: its slot 0 is a new cell, and the text inside reads back unchanged.
  ArrayPtr copy(vkDuplicateArray(cell.get()));
  EXPECT_NE(vkGetCell(copy.get(), 0), inner);
  char buf[8];
  // An 8-byte buffer holds "deep" and its terminator, so vkGetString returns 0.
  EXPECT_EQ(vkGetString(vkGetCell(vkGetCell(copy.get(), 0), 0), buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "deep");

  // Destroying an element empties its slot instead of leaving it dangling.
  vkDestroyArray(inner);
  EXPECT_EQ(vkGetCell(cell.get(), 0), nullptr);

  // The 2x2 cell has slots 0 to 3, so index 4 is out of range.
  EXPECT_EQ(error_id([&] { vkSetCell(cell.get(), 4, nullptr); }), "Korvane:vk:indexOutOfRange");
  EXPECT_EQ(error_id([&] { vkGetCell(copy.get(), 9); }), "Korvane:vk:indexOutOfRange");
  ArrayPtr num(vkCreateDoubleScalar(0));
  // Setting a slot on a non-cell array raises notCell.
  EXPECT_EQ(error_id([&] { vkSetCell(num.get(), 0, nullptr); }), "Korvane:vk:notCell");
}

TEST_F(HostVkTest, AnArrayBelongsToOneContainerAndNeverToItself) {
  ArrayPtr a(vkCreateCellMatrix(1, 2));
  ArrayPtr b(vkCreateCellMatrix(1, 1));
  vkArray x = vkCreateDoubleScalar(1);
  vkSetCell(a.get(), 0, x);
  // x already sits in slot 0 of a. Putting it in another container, or in another slot of the same
  // one, is refused.
  EXPECT_EQ(error_id([&] { vkSetCell(b.get(), 0, x); }), "Korvane:vk:alreadyContained");
  EXPECT_EQ(error_id([&] { vkSetCell(a.get(), 1, x); }), "Korvane:vk:alreadyContained");
  vkSetCell(a.get(), 0, x);  // the same element into its own slot is no change
  EXPECT_EQ(vkGetCell(a.get(), 0), x);
  // A container cannot be placed inside itself directly.
  EXPECT_EQ(error_id([&] { vkSetCell(a.get(), 1, a.get()); }), "Korvane:vk:cycle");
  vkArray inner = vkCreateCellMatrix(1, 1);
  vkSetCell(a.get(), 1, inner);
  // Nor can it be placed inside itself indirectly: a already holds inner, so putting a into inner
  // would close a loop.
  EXPECT_EQ(error_id([&] { vkSetCell(inner, 0, a.get()); }), "Korvane:vk:cycle");
}

TEST_F(HostVkTest, StructsHoldFieldsPerElement) {
  const char* names[] = {"Name", "Value"};
  // A 3-by-1 struct with two fields. Each of the three elements has its own slot for each field,
  // and every slot starts null.
  ArrayPtr s(vkCreateStructMatrix(3, 1, 2, names));
  EXPECT_TRUE(vkIsStruct(s.get()));
  EXPECT_EQ(vkGetNumberOfFields(s.get()), 2);
  // Fields are numbered from 0, so number 1 is Value, and number 2 is past the end and gives null.
  EXPECT_STREQ(vkGetFieldNameByNumber(s.get(), 1), "Value");
  EXPECT_EQ(vkGetFieldNameByNumber(s.get(), 2), nullptr);
  EXPECT_EQ(vkGetFieldNumber(s.get(), "Value"), 1);
  // Lookup by name is case-sensitive, and a name that is not found gives -1.
  EXPECT_EQ(vkGetFieldNumber(s.get(), "value"), -1);
  EXPECT_EQ(vkGetFieldByNumber(s.get(), 2, 1), nullptr);

  // The element index comes before the field number: this stores 42 in element 2, field 1.
  vkSetFieldByNumber(s.get(), 2, 1, vkCreateDoubleScalar(42));
  vkSetField(s.get(), 0, "Name", vkCreateString("first"));
  // The member function on the array reaches the same slot as the C API.
  EXPECT_EQ(vkGetScalar(s->get_struct_field_by_number(2, 1)), 42.0);
  EXPECT_EQ(vkGetField(s.get(), 2, "Value"), vkGetFieldByNumber(s.get(), 2, 1));
  EXPECT_EQ(vkGetField(s.get(), 0, "Missing"), nullptr);

  // Adding a field returns its new number, 2. A name that already exists or is badly formed
  // returns -1, and the copy below confirms the count stays at 3.
  EXPECT_EQ(vkAddField(s.get(), "Extra"), 2);
  EXPECT_EQ(vkAddField(s.get(), "Extra"), -1);
  EXPECT_EQ(vkAddField(s.get(), "bad name"), -1);
  // Existing values keep their element and field after the growth.
  EXPECT_EQ(vkGetScalar(vkGetFieldByNumber(s.get(), 2, 1)), 42.0);
  // The new field starts null in the elements that already existed.
  EXPECT_EQ(vkGetFieldByNumber(s.get(), 2, 2), nullptr);
  char buf[16];
  EXPECT_EQ(vkGetString(vkGetFieldByNumber(s.get(), 0, 0), buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "first");

  // The copy carries the added field and the values already stored.
  ArrayPtr copy(vkDuplicateArray(s.get()));
  EXPECT_EQ(vkGetNumberOfFields(copy.get()), 3);
  EXPECT_EQ(vkGetScalar(vkGetFieldByNumber(copy.get(), 2, 1)), 42.0);

  // Element 3 is past the three elements, while field 3 is past the three fields; the two cases
  // raise different identifiers.
  EXPECT_EQ(error_id([&] { vkGetFieldByNumber(s.get(), 3, 0); }), "Korvane:vk:indexOutOfRange");
  EXPECT_EQ(error_id([&] { vkGetFieldByNumber(s.get(), 0, 3); }), "Korvane:vk:invalidField");
  // A negative field number is also invalidField.
  EXPECT_EQ(error_id([&] { s->get_struct_field_by_number(0, -1); }), "Korvane:vk:invalidField");
  // vkSetField with an unknown name raises instead of adding the field.
  EXPECT_EQ(error_id([&] { vkSetField(s.get(), 0, "Nope", nullptr); }), "Korvane:vk:invalidField");
  ArrayPtr cell(vkCreateCellMatrix(1, 1));
  EXPECT_EQ(error_id([&] { vkGetFieldByNumber(cell.get(), 0, 0); }), "Korvane:vk:notStruct");

  vkSize zero[2] = {0, 0};
  // A 0-by-0 struct array has no elements but still keeps its two field names.
  ArrayPtr empty(vkCreateStructArray(2, zero, 2, names));
  EXPECT_TRUE(vkIsEmpty(empty.get()));
  EXPECT_EQ(vkGetNumberOfFields(empty.get()), 2);
}

TEST_F(HostVkTest, CalcSingleSubscriptIsColumnMajor) {
  // Column-major over 2x3x4 gives linear = r + 2*c + 6*p, so (1,2,3) is 1 + 4 + 18 = 23 and
  // (0,0,1) is 6.
  vkSize dims[3] = {2, 3, 4};
  ArrayPtr a(vkCreateNumericArray(3, dims, vkDOUBLE_CLASS, vkREAL));
  struct {
    std::vector<vkIndex> subs;
    vkIndex want;
  } cases[] = {
      {{0, 0, 0}, 0}, {{1, 0, 0}, 1}, {{0, 1, 0}, 2}, {{1, 2, 0}, 5}, {{0, 0, 1}, 6}, {{1, 2, 3}, 23},
      {{1}, 1},       {{1, 2}, 5},    {{1, 2, 3, 0}, 23},  // a trailing singleton subscript
  };
  // Fewer subscripts than dimensions act as if the missing ones were 0 ({1,2} gives 5), and an
  // extra trailing 0 is accepted.
  for (const auto& c : cases) EXPECT_EQ(vkCalcSingleSubscript(a.get(), c.subs.size(), c.subs.data()), c.want);
  // Element (r, c) of a matrix is where column-major storage puts it.
  ArrayPtr m(vkCreateDoubleMatrix(3, 2, vkREAL));
  // Fills m with 0 to 5 in storage order, so each value equals its linear index.
  for (vkIndex i = 0; i < 6; ++i) vkGetPr(m.get())[i] = static_cast<double>(i);
  // Row 2, column 1 of a 3-by-2 matrix is 2 + 3*1 = 5.
  vkIndex rc[2] = {2, 1};
  EXPECT_EQ(vkGetPr(m.get())[vkCalcSingleSubscript(m.get(), 2, rc)], 5.0);
  // A subscript equal to its dimension (2 for a dimension of 2) is out of range.
  vkIndex out[3] = {2, 0, 0};
  EXPECT_EQ(error_id([&] { vkCalcSingleSubscript(a.get(), 3, out); }), "Korvane:vk:indexOutOfRange");
  // A subscript past the last dimension must be 0; a 1 there is refused.
  vkIndex extra[4] = {0, 0, 0, 1};
  EXPECT_EQ(error_id([&] { vkCalcSingleSubscript(a.get(), 4, extra); }), "Korvane:vk:indexOutOfRange");
}

TEST_F(HostVkTest, StringsAreUtf16InsideAndUtf8Outside) {
  ArrayPtr s(vkCreateString("Gr\xC3\xBC\xC3\x9F \xF0\x9F\x98\x80"));  // "Grüß 😀"
  EXPECT_TRUE(vkIsChar(s.get()));
  EXPECT_EQ(vkGetM(s.get()), 1u);
  EXPECT_EQ(vkGetN(s.get()), 7u);  // the emoji is a surrogate pair
  EXPECT_EQ(vkGetChars(s.get())[2], u'\u00FC');
  // Index 5 holds the first half of the pair, after the four letters and the space.
  EXPECT_EQ(vkGetChars(s.get())[5], 0xD83D);
  // The conversion back to UTF-8 rejoins the pair into one character. The returned buffer must be
  // released with vkFree, or the fixture's block check fails.
  char* back = vkArrayToString(s.get());
  EXPECT_STREQ(back, "Gr\xC3\xBC\xC3\x9F \xF0\x9F\x98\x80");
  vkFree(back);

  // An empty string is 0-by-0 rather than 1-by-0, and it still converts back to an empty C string
  // rather than null.
  ArrayPtr e(vkCreateString(""));
  EXPECT_EQ(vkGetM(e.get()), 0u);
  EXPECT_EQ(vkGetN(e.get()), 0u);
  char* eb = vkArrayToString(e.get());
  EXPECT_STREQ(eb, "");
  vkFree(eb);

  // Malformed UTF-8 is replaced, never copied through.
  ArrayPtr bad(vkCreateString("a\xC3(\xFF"));
  // The result is four units; the malformed bytes at positions 1 and 3 each become U+FFFD.
  EXPECT_EQ(vkGetN(bad.get()), 4u);
  EXPECT_EQ(vkGetChars(bad.get())[1], 0xFFFD);
  EXPECT_EQ(vkGetChars(bad.get())[3], 0xFFFD);
}

TEST_F(HostVkTest, GetStringRefusesNonCharAndBuffersTooSmall) {
  ArrayPtr s(vkCreateString("abc\xC3\xA9"));  // 5 bytes in UTF-8
  char buf[8];
  // A size of 6 fits the five bytes plus the terminator exactly.
  EXPECT_EQ(vkGetString(s.get(), buf, 6), 0);
  EXPECT_STREQ(buf, "abc\xC3\xA9");
  std::memset(buf, 'x', sizeof buf);
  EXPECT_NE(vkGetString(s.get(), buf, 5), 0);  // no room for the terminator
  EXPECT_STREQ(buf, "abc");                    // cut before the split character
  // With room only for the terminator, the call fails but still writes an empty string.
  EXPECT_NE(vkGetString(s.get(), buf, 1), 0);
  EXPECT_STREQ(buf, "");
  // A size of zero or a null buffer also makes the call fail.
  EXPECT_NE(vkGetString(s.get(), buf, 0), 0);
  EXPECT_NE(vkGetString(s.get(), nullptr, 8), 0);

  ArrayPtr num(vkCreateDoubleScalar(65));
  std::memset(buf, 'x', sizeof buf);
  // A non-char array fails and leaves an empty string in the buffer, replacing the 'x' fill.
  EXPECT_NE(vkGetString(num.get(), buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "");
  EXPECT_NE(vkGetString(nullptr, buf, sizeof buf), 0);

  // Non-text arrays give no string.
  ArrayPtr cell(vkCreateCellMatrix(1, 1));
  vkSetCell(cell.get(), 0, vkCreateString("x"));
  // vkArrayToString gives null for a number, for a cell even when it holds text, and for a null
  // handle.
  for (const vkArray_tag* a : {static_cast<const vkArray_tag*>(num.get()), static_cast<const vkArray_tag*>(cell.get()),
                               static_cast<const vkArray_tag*>(nullptr)})
    EXPECT_EQ(vkArrayToString(a), nullptr);

  // A 2-by-2 char matrix reads column by column.
  ArrayPtr m(vkCreateCharArray(2, std::array<vkSize, 2>{2, 2}.data()));
  // Storage is column-major, so the rows read "ab" and "cd", but the text follows storage order
  // and comes back as "acbd".
  const char16_t units[] = u"acbd";
  // 8 bytes is four 2-byte units; the literal's terminator is not copied.
  std::memcpy(vkGetChars(m.get()), units, 8);
  char* t = vkArrayToString(m.get());
  EXPECT_STREQ(t, "acbd");
  vkFree(t);
}

TEST_F(HostVkTest, SetDataTakesOnlyLargeEnoughHostBlocks) {
  ArrayPtr a(vkCreateNumericMatrix(1, 3, vkINT32_CLASS, vkREAL));
  // A block of two int32 values is too small for a 1-by-3 array.
  auto* small = static_cast<int32_t*>(vkCalloc(2, sizeof(int32_t)));
  EXPECT_EQ(error_id([&] { vkSetData(a.get(), small); }), "Korvane:vk:sizeMismatch");
  vkFree(small);  // a refused block stays the caller's
  int32_t stack[3] = {};
  // Memory that did not come from vkCalloc is refused both by vkSetData and by vkFree.
  EXPECT_EQ(error_id([&] { vkSetData(a.get(), stack); }), "Korvane:vk:invalidPointer");
  EXPECT_EQ(error_id([&] { vkFree(stack); }), "Korvane:vk:invalidPointer");

  auto* block = static_cast<int32_t*>(vkCalloc(3, sizeof(int32_t)));
  // vkCalloc zero-fills the block.
  EXPECT_EQ(block[2], 0);
  block[2] = 17;
  // vkSetData adopts the block. vkGetData then returns it, element 0 reads as its zero, and
  // element 2 reads as the 17 written before.
  vkSetData(a.get(), block);
  EXPECT_EQ(vkGetData(a.get()), block);
  EXPECT_EQ(vkGetScalar(a.get()), 0.0);
  EXPECT_EQ(static_cast<int32_t*>(vkGetData(a.get()))[2], 17);
  // The block is now the array's: the host no longer counts it as loose.
  EXPECT_EQ(kv::host::live_blocks(), 0u);

  // Adopting an imaginary block the same way turns the real array complex, and the array then owns
  // that block too.
  auto* im = static_cast<int32_t*>(vkCalloc(3, sizeof(int32_t)));
  vkSetImagData(a.get(), im);
  EXPECT_TRUE(vkIsComplex(a.get()));
  ArrayPtr cell(vkCreateCellMatrix(1, 1));
  // A cell has no numeric data, so even an 8-byte block is refused with invalidClass and stays the
  // caller's to free.
  void* p = vkCalloc(1, 8);
  EXPECT_EQ(error_id([&] { vkSetData(cell.get(), p); }), "Korvane:vk:invalidClass");
  vkFree(p);
  // vkFree accepts null without raising.
  vkFree(nullptr);
}

}  // namespace

namespace {

TEST_F(HostVkTest, ObjectHandlesCarryTheirClassName) {
  // The handle holds a shared pointer to any object; here it is an int.
  auto object = std::make_shared<int>(5);
  // A handle reports the name it was created with. vkIsClass matches only that name, the class ID
  // is unknown, and the handle counts as one element.
  ArrayPtr h(kv::host::create_object_handle("opc.opcda", object));
  EXPECT_TRUE(vkIsClass(h.get(), "opc.opcda"));
  EXPECT_FALSE(vkIsClass(h.get(), "opc.dagroup"));
  EXPECT_EQ(vkGetClassID(h.get()), vkUNKNOWN_CLASS);
  EXPECT_FALSE(vkIsNumeric(h.get()));
  EXPECT_FALSE(vkIsStruct(h.get()));
  EXPECT_EQ(vkGetNumberOfElements(h.get()), 1u);
  // The duplicate keeps the name and points at the same object, so the object is shared rather
  // than cloned.
  ArrayPtr copy(vkDuplicateArray(h.get()));
  EXPECT_STREQ(vkGetClassName(copy.get()), "opc.opcda");
  EXPECT_EQ(kv::host::impl(copy.get())->object, object);
}

}  // namespace

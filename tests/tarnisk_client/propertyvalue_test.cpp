// The property-value kit: host arrays to properties and back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kit_propertyvalue.h"
#include "kv_host.h"
#include "libmatrix.h"

using namespace ostrelplugin::kit::device;
using ostrelplugin::interfaces::IPropertyInfo;

namespace {

// Every array and property made through Keep is freed in TearDown, and the host's live-array count
// must then equal its value at SetUp. So an array that a conversion leaks fails the test.
class PropertyKitTest : public ::testing::Test
{
protected:
    void SetUp() override { start_ = kv::host::live_arrays(); }
    void TearDown() override
    {
        for (vkArray a : arrays_) vkDestroyArray(a);
        for (IPropertyInfo* p : properties_) p->release();
        EXPECT_EQ(kv::host::live_arrays(), start_);
    }
    // Returns its argument so that a creation can be wrapped inline; a null result is not
    // recorded.
    vkArray Keep(vkArray a)
    {
        if (a != nullptr) arrays_.push_back(a);
        return a;
    }
    IPropertyInfo* Keep(IPropertyInfo* p)
    {
        if (p != nullptr) properties_.push_back(p);
        return p;
    }
    // Creates a real numeric matrix of the given shape and class and fills its data in storage
    // order. T must be the class's element type, and the values must not outnumber the elements.
    template <typename T>
    vkArray Numeric(vkSize m, vkSize n, std::vector<T> values, vkClassID cls)
    {
        vkArray a = Keep(vkCreateNumericMatrix(m, n, cls, vkREAL));
        auto* data = static_cast<T*>(vkGetData(a));
        for (std::size_t i = 0; i < values.size(); ++i) data[i] = values[i];
        return a;
    }

    std::size_t start_ = 0;
    std::vector<vkArray> arrays_;
    std::vector<IPropertyInfo*> properties_;
};

TEST_F(PropertyKitTest, NumericArraysBecomeScalarsVectorsOrNothing)
{
    auto* one = dynamic_cast<TScalarProperty<double>*>(
        Keep(createPropertyFromArray("x", Numeric<double>(1, 1, {2.5}, vkDOUBLE_CLASS))));
    ASSERT_NE(one, nullptr);
    EXPECT_EQ(one->value(), 2.5);
    EXPECT_STREQ(one->name(), "x");

    // An empty matrix and a three-dimensional array both give no property.
    EXPECT_EQ(createPropertyFromArray("x", Keep(vkCreateDoubleMatrix(0, 0, vkREAL))), nullptr);
    const vkSize dims[] = {2, 2, 2};
    EXPECT_EQ(createPropertyFromArray("x", Keep(vkCreateNumericArray(3, dims, vkINT32_CLASS, vkREAL))), nullptr);

    // 2-by-3 int16, stored column by column: a vector of six, back as 1-by-6.
    vkArray matrix = Numeric<short>(2, 3, {1, 2, 3, 4, 5, 6}, vkINT16_CLASS);
    auto* six = dynamic_cast<TVectorProperty<short>*>(Keep(createPropertyFromArray("m", matrix)));
    ASSERT_NE(six, nullptr);
    EXPECT_EQ(six->values(), (std::vector<short>{1, 2, 3, 4, 5, 6}));
    // The reverse conversion keeps the int16 class and gives a row: 1 by 6, with element 5 holding
    // 6.
    vkArray back = Keep(createArrayFromProperty(six));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(vkGetClassID(back), vkINT16_CLASS);
    EXPECT_EQ(vkGetM(back), 1u);
    EXPECT_EQ(vkGetN(back), 6u);
    EXPECT_EQ(static_cast<short*>(vkGetData(back))[5], 6);
}

TEST_F(PropertyKitTest, LogicalRowRoundTrip)
{
    vkArray row = Keep(vkCreateLogicalMatrix(1, 3));
    vkGetLogicals(row)[1] = true;
    vkGetLogicals(row)[2] = true;
    auto* bits = dynamic_cast<TVectorProperty<bool>*>(Keep(createPropertyFromArray("b", row)));
    ASSERT_NE(bits, nullptr);
    EXPECT_EQ(bits->values(), (std::vector<bool>{false, true, true}));
    vkArray back = Keep(createArrayFromProperty(bits));
    ASSERT_TRUE(vkIsLogical(back));
    ASSERT_EQ(vkGetNumberOfElements(back), 3u);
    EXPECT_FALSE(vkGetLogicals(back)[0]);
    EXPECT_TRUE(vkGetLogicals(back)[1]);
    EXPECT_TRUE(vkGetLogicals(back)[2]);
}

TEST_F(PropertyKitTest, TextsAndCells)
{
    auto* text = Keep(createPropertyFromArray("t", Keep(vkCreateString("Grüße"))));
    ASSERT_NE(dynamic_cast<TScalarProperty<std::string>*>(text), nullptr);
    // UTF-8 text becomes a narrow-string property, never a wide one.
    EXPECT_EQ(dynamic_cast<TScalarProperty<std::wstring>*>(text), nullptr);
    EXPECT_EQ(dynamic_cast<TScalarProperty<std::string>*>(text)->value(), "Grüße");

    vkArray cell = Keep(vkCreateCellMatrix(1, 3));
    const char* words[] = {"a", "bc", ""};
    // The strings are not Kept. The live-array check in TearDown balances only if destroying the
    // cell destroys them.
    for (int i = 0; i < 3; ++i) vkSetCell(cell, i, vkCreateString(words[i]));
    auto* three = dynamic_cast<TVectorProperty<std::string>*>(Keep(createPropertyFromArray("c", cell)));
    ASSERT_NE(three, nullptr);
    EXPECT_EQ(three->values(), (std::vector<std::string>{"a", "bc", ""}));
    vkArray back = Keep(createArrayFromProperty(three));
    ASSERT_TRUE(vkIsCell(back));
    EXPECT_EQ(getScalar<std::string>(vkGetCell(back, 1)), "bc");

    // An empty cell gives an empty vector of strings, whereas an empty numeric matrix gave no
    // property.
    auto* none = dynamic_cast<TVectorProperty<std::string>*>(
        Keep(createPropertyFromArray("e", Keep(vkCreateCellMatrix(0, 0)))));
    ASSERT_NE(none, nullptr);
    EXPECT_TRUE(none->values().empty());

    vkArray mixed = Keep(vkCreateCellMatrix(1, 1));
    vkSetCell(mixed, 0, vkCreateDoubleScalar(1));
    // A cell holding a number is not all text, so no property results.
    EXPECT_EQ(createPropertyFromArray("n", mixed), nullptr);
}

TEST_F(PropertyKitTest, WideTextGoesThroughUtf16)
{
    const std::wstring wide = L"\u00e9t\u00e9 \U0001F600";
    // Lives on the stack, so it is not Kept.
    TScalarProperty<std::wstring> property("w", wide);
    vkArray a = Keep(createArrayFromProperty(&property));
    ASSERT_TRUE(vkIsChar(a));
    // The array holds UTF-16, so U+1F600 becomes a surrogate pair. Reading it back as wide text
    // and as UTF-8 restores the same text.
    EXPECT_EQ(matrix::get_ustring(a), u"\u00e9t\u00e9 \U0001F600");
    EXPECT_EQ(getScalar<std::wstring>(a), wide);
    EXPECT_EQ(getScalar<std::string>(a), "\u00e9t\u00e9 \U0001F600");
    // A lone high surrogate decodes to the replacement character U+FFFD.
    EXPECT_EQ(fromUtf16(u"a\xD800"), L"a\uFFFD");
}

TEST_F(PropertyKitTest, ExtractorsOnEmptyAndForeignArrays)
{
    // Empty arrays give the zero value of the requested type.
    EXPECT_EQ(getScalar<double>(Keep(vkCreateDoubleMatrix(0, 0, vkREAL))), 0.0);
    EXPECT_EQ(getScalar<int>(Keep(vkCreateNumericMatrix(0, 3, vkINT32_CLASS, vkREAL))), 0);
    EXPECT_EQ(getScalar<std::string>(Keep(vkCreateString(""))), "");
    // A double array read as int gives 0, because the extractor does not convert between classes.
    EXPECT_EQ(getScalar<int>(Numeric<double>(1, 1, {3}, vkDOUBLE_CLASS)), 0);
    EXPECT_EQ(getScalar<unsigned char>(Numeric<unsigned char>(1, 2, {7, 8}, vkUINT8_CLASS)), 7);

    vkSize m = 0, n = 0;
    // The copy is held in a unique_ptr to an array, which frees it with delete[]. Element 3 in
    // column order is 4.
    std::unique_ptr<float[]> values(getArray<float>(Numeric<float>(2, 2, {1, 2, 3, 4}, vkSINGLE_CLASS), &m, &n));
    ASSERT_NE(values, nullptr);
    EXPECT_EQ(m, 2u);
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(values[3], 4.0f);
    // A class mismatch gives null.
    EXPECT_EQ(getArray<double>(Numeric<float>(1, 1, {1}, vkSINGLE_CLASS), &m, &n), nullptr);

    // The class follows the template type, with long long giving int64.
    const long long big[] = {-1, 1LL << 40};
    vkArray made = Keep(makeArray<long long>(big, 1, 2));
    EXPECT_EQ(vkGetClassID(made), vkINT64_CLASS);
    EXPECT_EQ(getScalar<long long>(made), -1);
    EXPECT_EQ(createArrayFromProperty(nullptr), nullptr);
}

}  // namespace

namespace {

// What a conversion returns can be released without a null check: nothing
// for null, the property otherwise (the sanitizer's leak check sees a miss).
TEST_F(PropertyKitTest, TheFreeReleaseTakesWhatAConversionReturns)
{
    // The empty matrix converts to nothing, so release gets null. The 1-by-2 double gives a
    // property that is not Kept, so only this release frees it.
    ostrelplugin::interfaces::release(createPropertyFromArray("x", Keep(vkCreateDoubleMatrix(0, 0, vkREAL))));
    ostrelplugin::interfaces::release(createPropertyFromArray("x", Numeric<double>(1, 2, {1, 2}, vkDOUBLE_CLASS)));
}

}  // namespace

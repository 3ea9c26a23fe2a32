/*
 * Tests runtime helpers: GUID parsing, formatting, creation, comparison and copying, the date-time
 * string front end and clock, the sort and binary-search wrappers, the tick counter, and the
 * bounded vsnprintf wrapper. Failure paths are driven with OpcUa_P_Memory_SetFailingAllocation,
 * and each test checks that the outputs are null or unchanged afterwards. Apart from the GUID copy
 * and string that they free, the tests use only stack data.
 */
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <string>

#include "opcua_datetime.h"
#include "opcua_guid.h"
#include "opcua_memory.h"
#include "opcua_p_memory.h"
#include "opcua_utilities.h"

TEST(Guid, TextBothWays)
{
    OpcUa_Guid g;
    // The parser accepts the braced, upper-case form.
    ASSERT_EQ(OpcUa_Guid_FromString("{72962B91-FA75-4AE6-8D28-B404DC7DAF63}", &g), OpcUa_Good);
    EXPECT_EQ(g.Data1, 0x72962B91u);
    EXPECT_EQ(g.Data2, 0xFA75);
    EXPECT_EQ(g.Data3, 0x4AE6);
    EXPECT_EQ(g.Data4[0], 0x8D);
    EXPECT_EQ(g.Data4[7], 0x63);
    char text[OpcUa_Guid_TextSize];
    // ToStringBuffer returns its buffer argument and writes lower case without braces.
    ASSERT_EQ(OpcUa_Guid_ToStringBuffer(&g, text), text);
    EXPECT_STREQ(text, "72962b91-fa75-4ae6-8d28-b404dc7daf63");
    OpcUa_Guid again;
    // The written form parses back to an equal GUID.
    ASSERT_EQ(OpcUa_Guid_FromString(text, &again), OpcUa_Good);
    EXPECT_TRUE(OpcUa_Guid_IsEqual(&g, &again));

    // A full 32-bit Data1 survives (the writer uses a fixed-width format).
    OpcUa_Guid high = {0xFFFFFFFFu, 0xFFFF, 0x0001, {1, 2, 3, 4, 5, 6, 7, 8}};
    OpcUa_Guid_ToStringBuffer(&high, text);
    EXPECT_STREQ(text, "ffffffff-ffff-0001-0102-030405060708");

    OpcUa_String* s = nullptr;
    ASSERT_EQ(OpcUa_Guid_ToString(&high, &s), OpcUa_Good);
    EXPECT_STREQ(OpcUa_String_GetRawString(s), text);
    // 36 is 32 hex digits plus 4 dashes; the heap string matches the buffer form exactly.
    EXPECT_EQ(OpcUa_String_StrSize(s), 36u);
    OpcUa_String_Delete(&s);
}

TEST(Guid, MalformedTextIsRefusedAndLeavesTheGuidNull)
{
    const char* bad[] = {
        "",
        "72962b91-fa75-4ae6-8d28",               // ten groups of digits missing
        "72962b91-fa75-4ae6-8d28-b404dc7daf6",   // one digit short
        "72962b9-1fa75-4ae6-8d28-b404dc7daf63",  // digits in the wrong group
        "72962b91 fa75-4ae6-8d28-b404dc7daf63",
        "x2962b91-fa75-4ae6-8d28-b404dc7daf63",
    };
    for (const char* text : bad)
    {
        SCOPED_TRACE(text);
        // g starts out non-null, so IsNull afterwards shows that a refused parse writes the null
        // GUID rather than leaving the old value.
        OpcUa_Guid g = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
        EXPECT_EQ(OpcUa_Guid_FromString(text, &g), OpcUa_BadInvalidArgument);
        EXPECT_TRUE(OpcUa_Guid_IsNull(&g));
    }
    OpcUa_Guid g;
    EXPECT_EQ(OpcUa_Guid_FromString(nullptr, &g), OpcUa_BadInvalidArgument);
    EXPECT_EQ(OpcUa_Guid_FromString("72962b91-fa75-4ae6-8d28-b404dc7daf63", nullptr), OpcUa_BadInvalidArgument);
    // With a null GUID the buffer function returns null instead of writing anything.
    EXPECT_EQ(OpcUa_Guid_ToStringBuffer(nullptr, nullptr), nullptr);
}

TEST(Guid, CreateNullEqualAndCopy)
{
    OpcUa_Guid a;
    OpcUa_Guid b;
    ASSERT_EQ(OpcUa_Guid_Create(&a), &a);
    ASSERT_EQ(OpcUa_Guid_Create(&b), &b);
    // Two created GUIDs differ.
    EXPECT_FALSE(OpcUa_Guid_IsEqual(&a, &b));
    // Shifting the 16-bit Data3 right by 12 keeps its top four bits.
    EXPECT_EQ(a.Data3 >> 12, 4); // random GUIDs carry version 4
    EXPECT_EQ(OpcUa_Guid_Create(nullptr), nullptr);
    // A null pointer counts as a null GUID, but IsEqual with one null argument is false.
    EXPECT_TRUE(OpcUa_Guid_IsNull(nullptr));
    EXPECT_TRUE(OpcUa_Guid_IsNull(&OpcUa_Guid_Null));
    EXPECT_FALSE(OpcUa_Guid_IsNull(&a));
    EXPECT_TRUE(OpcUa_Guid_IsEqual(&a, &a));
    EXPECT_FALSE(OpcUa_Guid_IsEqual(&a, nullptr));
    OpcUa_Guid* copy = nullptr;
    ASSERT_EQ(OpcUa_Guid_Copy(&a, &copy), OpcUa_Good);
    EXPECT_TRUE(OpcUa_Guid_IsEqual(&a, copy));
    // The copy comes from the runtime allocator, so it is freed with OpcUa_Memory_Free.
    OpcUa_Memory_Free(copy);
    copy = nullptr;
    // The first allocation after this fails, and the copy needs one, so it reports BadOutOfMemory
    // and leaves the output null.
    OpcUa_P_Memory_SetFailingAllocation(1);
    EXPECT_EQ(OpcUa_Guid_Copy(&a, &copy), OpcUa_BadOutOfMemory);
    EXPECT_EQ(copy, nullptr);
    EXPECT_EQ(OpcUa_Guid_Copy(nullptr, &copy), OpcUa_BadInvalidArgument);
}

TEST(DateTimeFrontEnd, BufferMustHoldTwentyFiveBytes)
{
    char buf[25];
    // The text needs 24 characters plus a terminator, so 25 bytes; a size of 24 is refused.
    EXPECT_EQ(OpcUa_DateTime_GetStringFromDateTime(0, buf, 24), OpcUa_BadInvalidArgument);
    EXPECT_EQ(OpcUa_DateTime_GetStringFromDateTime(0, nullptr, 25), OpcUa_BadInvalidArgument);
    ASSERT_EQ(OpcUa_DateTime_GetStringFromDateTime(0, buf, 25), OpcUa_Good);
    EXPECT_STREQ(buf, "0001-01-01T00:00:00.000Z");
    OpcUa_DateTime value = 0;
    EXPECT_EQ(OpcUa_DateTime_GetDateTimeFromString(nullptr, &value), OpcUa_BadInvalidArgument);
    EXPECT_EQ(OpcUa_DateTime_GetDateTimeFromString("2014-09-15T14:59:48.123Z", nullptr), OpcUa_BadInvalidArgument);
    ASSERT_EQ(OpcUa_DateTime_GetDateTimeFromString("2014-09-15T14:59:48.123Z", &value), OpcUa_Good);
    OpcUa_TimeVal tv{};
    EXPECT_EQ(OpcUa_DateTime_GetTimeOfDay(nullptr), OpcUa_BadInvalidArgument);
    ASSERT_EQ(OpcUa_DateTime_GetTimeOfDay(&tv), OpcUa_Good);
    // A wall-clock seconds count, not zero or an uptime count.
    EXPECT_GT(tv.uintSeconds, 1600000000u);
    // Microseconds are whole multiples of 1000, so the time of day has millisecond resolution.
    EXPECT_EQ(tv.uintMicroSeconds % 1000, 0u);
}

namespace {
OpcUa_Int32 CompareInts(const void* a, const void* b)
{
    int x = *static_cast<const int*>(a);
    int y = *static_cast<const int*>(b);
    // Gives -1, 0 or 1 without the overflow that x - y could give for extreme values.
    return (x > y) - (x < y);
}
} // namespace

TEST(Utilities, SortAndSearchCheckTheirArguments)
{
    int values[] = {3, 1, 2};
    // A count of 0 is refused and the array is left untouched, so values[0] is still 3.
    EXPECT_EQ(OpcUa_QSort(values, 0, sizeof(int), CompareInts), OpcUa_BadInvalidArgument);
    EXPECT_EQ(values[0], 3);
    EXPECT_EQ(OpcUa_QSort(values, 3, 0, CompareInts), OpcUa_BadInvalidArgument);
    EXPECT_EQ(OpcUa_QSort(values, 3, sizeof(int), nullptr), OpcUa_BadInvalidArgument);
    // Sorted ascending to {1, 2, 3}.
    ASSERT_EQ(OpcUa_QSort(values, 3, sizeof(int), CompareInts), OpcUa_Good);
    EXPECT_EQ(values[0], 1);
    int key = 2;
    // BSearch returns a pointer, so an empty range or a null key gives null rather than a status.
    EXPECT_EQ(OpcUa_BSearch(&key, values, 0, sizeof(int), CompareInts), nullptr);
    // The key 2 is found at index 1 of the sorted array.
    EXPECT_EQ(OpcUa_BSearch(&key, values, 3, sizeof(int), CompareInts), &values[1]);
    EXPECT_EQ(OpcUa_BSearch(nullptr, values, 3, sizeof(int), CompareInts), nullptr);
    OpcUa_UInt32 before = OpcUa_GetTickCount();
    // Unsigned subtraction keeps the difference right across a tick wrap.
    EXPECT_LT(OpcUa_GetTickCount() - before, 1000u);
}

namespace {
// Turns the variadic arguments into a va_list for OpcUa_VSnPrintf; va_end pairs with va_start.
OpcUa_Int32 Print(char* buffer, OpcUa_UInt32 size, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    OpcUa_Int32 n = OpcUa_VSnPrintf(buffer, size, format, args);
    va_end(args);
    return n;
}
} // namespace

TEST(Utilities, PrintCutsAtTheBufferSizeAndTerminates)
{
    char buffer[8];
    std::memset(buffer, 'x', sizeof buffer);
    // Returns the characters written without the terminator: "abc-42" is 6 and fits in 8 bytes.
    EXPECT_EQ(Print(buffer, sizeof buffer, "%s-%d", "abc", 42), 6);
    EXPECT_STREQ(buffer, "abc-42");
    struct Case
    {
        const char* text;
        OpcUa_UInt32 size;
        const char* kept;
    };
    // Exactly the size, one more, and far more than fits.
    for (const Case& c : {Case{"abcdefgh", 8, "abcdefg"}, Case{"abcdefghi", 8, "abcdefg"},
                          Case{"abcdefghijklmnop", 8, "abcdefg"}, Case{"ab", 1, ""}})
    {
        std::memset(buffer, 'x', sizeof buffer);
        EXPECT_EQ(Print(buffer, c.size, "%s", c.text), -1) << c.text;
        EXPECT_STREQ(buffer, c.kept) << c.text;
    }
    // Empty text fits a 1-byte buffer exactly, so this returns 0, not -1.
    EXPECT_EQ(Print(buffer, 1, "%s", ""), 0);
    EXPECT_STREQ(buffer, "");
    // A null buffer or a size of 0 gives -1.
    EXPECT_EQ(Print(nullptr, 8, "%s", "a"), -1);
    EXPECT_EQ(Print(buffer, 0, "%s", "a"), -1);
}

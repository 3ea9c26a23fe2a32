/*
 * Tests OpcUa_String in its two forms: a structured record with flags, length and a content
 * pointer, and a raw C string viewed through OpcUa_String_FromCString. A structured record owns
 * its content when OpcUa_String_FlagOwner is set, otherwise it borrows it; with CreateNewString
 * copying, the text shares one block with the record. The tests cover attaching text, shallow
 * views, copying, appending under the configured maximum string length, reserving, UTF-8 character
 * counting and the length-first comparison order. The fixture clears its string, disarms
 * allocation failure and resets the global configuration, since one test lowers the maximum
 * length.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "opcua_configuration.h"
#include "opcua_memory.h"
#include "opcua_p_memory.h"
#include "opcua_string.h"

namespace {

// Views a C string as a string without allocating; "" and null both give null.
const OpcUa_String* Raw(const char* text) { return OpcUa_String_FromCString(text); }

std::string Text(const OpcUa_String* s)
{
    const char* t = OpcUa_String_GetRawString(s);
    // A null string is shown as "<null>" so messages tell it apart from an empty one, and the
    // length comes from StrSize, not from a search for the terminator.
    return t == nullptr ? std::string("<null>") : std::string(t, OpcUa_String_StrSize(s));
}

struct StringFixture : ::testing::Test
{
    OpcUa_String s{};
    void SetUp() override { OpcUa_String_Initialize(&s); }
    void TearDown() override
    {
        OpcUa_String_Clear(&s);
        OpcUa_P_Memory_SetFailingAllocation(0);
        OpcUa_StackConfiguration_ResetGlobal();
    }
};

} // namespace

TEST_F(StringFixture, InitialisedRecordOwnsNothingAndClearsToItself)
{
    // An initialised record carries only the owner flag and null content, and clearing returns it
    // to that same state.
    EXPECT_EQ(s.flags, OpcUa_String_FlagOwner);
    EXPECT_EQ(s.strContent, nullptr);
    OpcUa_String_Clear(&s);
    EXPECT_EQ(s.flags, OpcUa_String_FlagOwner);
    EXPECT_EQ(s.uLength, 0u);
    EXPECT_EQ(OpcUa_String_Initialize(nullptr), OpcUa_BadInvalidArgument);
}

TEST_F(StringFixture, NullEmptyAndForms)
{
    EXPECT_TRUE(OpcUa_String_IsNull(nullptr));
    EXPECT_TRUE(OpcUa_String_IsNull(&s));
    // A null string is not empty; after attaching "" the record is empty but no longer null.
    EXPECT_FALSE(OpcUa_String_IsEmpty(&s));
    EXPECT_FALSE(OpcUa_String_IsNull(Raw("abc")));
    // A raw form is not structured, while an initialised record is.
    EXPECT_FALSE(OpcUa_String_IsStructured(Raw("abc")));
    EXPECT_TRUE(OpcUa_String_IsStructured(&s));
    EXPECT_EQ(Raw(""), nullptr);
    EXPECT_EQ(Raw(nullptr), nullptr);
    ASSERT_EQ(OpcUa_String_AttachCopy(&s, ""), OpcUa_Good);
    EXPECT_TRUE(OpcUa_String_IsEmpty(&s));
    EXPECT_FALSE(OpcUa_String_IsNull(&s));
    EXPECT_EQ(OpcUa_String_StrSize(Raw("hello")), 5u);
    EXPECT_STREQ(OpcUa_String_GetRawString(Raw("hello")), "hello");
    OpcUa_String_Clear(const_cast<OpcUa_String*>(Raw("raw"))); // a raw form is left alone
}

TEST_F(StringFixture, AttachVariantsAndOwnership)
{
    // The copy is owned, its length is 3, and it is terminated.
    ASSERT_EQ(OpcUa_String_AttachCopy(&s, "abc"), OpcUa_Good);
    EXPECT_EQ(s.uLength, 3u);
    EXPECT_EQ(s.flags, OpcUa_String_FlagOwner);
    EXPECT_EQ(s.strContent[3], '\0');

    static const char literal[] = "literal";
    ASSERT_EQ(OpcUa_String_AttachReadOnly(&s, literal), OpcUa_Good); // frees the copy
    EXPECT_EQ(s.strContent, literal);
    // The owner flag is cleared, so Clear leaves the literal alone.
    EXPECT_EQ(s.flags & OpcUa_String_FlagOwner, 0u);
    OpcUa_String_Clear(&s); // must not free the literal

    auto* heap = static_cast<char*>(OpcUa_Memory_Alloc(4));
    std::memcpy(heap, "own", 4);
    // Takes over a block from OpcUa_Memory_Alloc without copying it.
    ASSERT_EQ(OpcUa_String_AttachWithOwnership(&s, heap), OpcUa_Good);
    EXPECT_EQ(s.strContent, heap); // freed by the TearDown clear

    EXPECT_EQ(OpcUa_String_AttachCopy(nullptr, "x"), OpcUa_BadInvalidArgument);
    EXPECT_EQ(OpcUa_String_AttachCopy(&s, nullptr), OpcUa_BadInvalidArgument);
    // The refused attaches leave the record holding "own".
    EXPECT_EQ(Text(&s), "own");
}

TEST_F(StringFixture, AttachCopyAllocationFailureLeavesRecordInitialised)
{
    ASSERT_EQ(OpcUa_String_AttachCopy(&s, "before"), OpcUa_Good);
    OpcUa_P_Memory_SetFailingAllocation(1);
    EXPECT_EQ(OpcUa_String_AttachCopy(&s, "after"), OpcUa_BadOutOfMemory);
    // The old "before" text is already gone when the allocation fails, so the record is null with
    // size 0.
    EXPECT_TRUE(OpcUa_String_IsNull(&s));
    EXPECT_EQ(OpcUa_String_StrSize(&s), 0u);
}

TEST_F(StringFixture, AttachingTheRecordsOwnTextKeepsItAlive)
{
    // ASan: the clear at the start of an attach must not free the text being
    // attached.
    ASSERT_EQ(OpcUa_String_AttachCopy(&s, "hello world"), OpcUa_Good);
    // The source is the tail of the record's own copy, "world" at offset 6 of "hello world".
    ASSERT_EQ(OpcUa_String_AttachCopy(&s, OpcUa_String_GetRawString(&s) + 6), OpcUa_Good);
    EXPECT_EQ(Text(&s), "world");
    EXPECT_EQ(s.flags, OpcUa_String_FlagOwner);

    // Attaching its own content pointer with ownership keeps that single owner.
    ASSERT_EQ(OpcUa_String_AttachWithOwnership(&s, s.strContent), OpcUa_Good);
    EXPECT_EQ(Text(&s), "world"); // still the one owner: freed by the TearDown clear
}

TEST(String, CreateNewStringWithCopyIsOneBlock)
{
    OpcUa_String* p = nullptr;
    char text[] = "single";
    // A length of -1 means the whole C string.
    ASSERT_EQ(OpcUa_String_CreateNewString(text, -1, 0, OpcUa_True, OpcUa_True, &p), OpcUa_Good);
    ASSERT_NE(p, nullptr);
    // The text sits right after the record in one block (p + 1), and the owner flag is clear
    // because freeing the record also frees the text.
    EXPECT_EQ(p->strContent, reinterpret_cast<char*>(p + 1));
    EXPECT_EQ(p->flags & OpcUa_String_FlagOwner, 0u);
    EXPECT_EQ(Text(p), "single");
    OpcUa_String_Delete(&p); // ASan reports a double or foreign free here
    EXPECT_EQ(p, nullptr);

    // Without copying, the record points at the caller's array.
    ASSERT_EQ(OpcUa_String_CreateNewString(text, 3, 0, OpcUa_False, OpcUa_False, &p), OpcUa_Good);
    EXPECT_EQ(p->strContent, text);
    OpcUa_String_Delete(&p);

    // Null text with length 0 gives a null string record.
    ASSERT_EQ(OpcUa_String_CreateNewString(nullptr, 0, 0, OpcUa_True, OpcUa_True, &p), OpcUa_Good);
    EXPECT_TRUE(OpcUa_String_IsNull(p));
    OpcUa_String_Delete(&p);

    // Null text with a length of -1 or above 0 is refused.
    EXPECT_EQ(OpcUa_String_CreateNewString(nullptr, -1, 0, OpcUa_True, OpcUa_True, &p), OpcUa_BadInvalidArgument);
    EXPECT_EQ(OpcUa_String_CreateNewString(nullptr, 4, 0, OpcUa_True, OpcUa_True, &p), OpcUa_BadInvalidArgument);
    EXPECT_EQ(OpcUa_String_CreateNewString(text, -1, 0, OpcUa_True, OpcUa_True, nullptr), OpcUa_BadInvalidArgument);
    OpcUa_P_Memory_SetFailingAllocation(1);
    EXPECT_EQ(OpcUa_String_CreateNewString(text, -1, 0, OpcUa_True, OpcUa_True, &p), OpcUa_BadOutOfMemory);
    EXPECT_EQ(p, nullptr);
    // Delete accepts null.
    OpcUa_String_Delete(nullptr);
}

TEST_F(StringFixture, ShallowCopyIsANonOwningView)
{
    ASSERT_EQ(OpcUa_String_AttachCopy(&s, "source"), OpcUa_Good);
    OpcUa_String view;
    OpcUa_String_Initialize(&view);
    // The view shares the content pointer without the owner flag, so clearing the view leaves the
    // source intact.
    ASSERT_EQ(OpcUa_String_ShallowCopy(&view, &s), OpcUa_Good);
    EXPECT_EQ(view.strContent, s.strContent);
    EXPECT_EQ(view.flags & OpcUa_String_FlagOwner, 0u);
    OpcUa_String_Clear(&view);
    EXPECT_EQ(Text(&s), "source"); // ASan: the source's buffer is still alive

    // A shallow copy of a raw form gives a non-owning structured view.
    ASSERT_EQ(OpcUa_String_ShallowCopy(&view, Raw("raw text")), OpcUa_Good);
    EXPECT_EQ(Text(&view), "raw text");
    EXPECT_EQ(view.flags & OpcUa_String_FlagOwner, 0u);
    OpcUa_String_Clear(&view);
    // Copying a record onto itself keeps the owner flag, so the text is still freed by the clear.
    EXPECT_EQ(OpcUa_String_ShallowCopy(&s, &s), OpcUa_Good); // stays the owner
    EXPECT_EQ(s.flags, OpcUa_String_FlagOwner);
    EXPECT_EQ(OpcUa_String_ShallowCopy(nullptr, &s), OpcUa_BadInvalidArgument);
    EXPECT_EQ(OpcUa_String_ShallowCopy(&view, nullptr), OpcUa_BadInvalidArgument);
}

TEST_F(StringFixture, StrnCpyBoundsAndSources)
{
    // An n larger than the text copies it whole into owned memory.
    ASSERT_EQ(OpcUa_String_StrnCpy(&s, Raw("abc"), 100), OpcUa_Good);
    EXPECT_EQ(Text(&s), "abc");
    EXPECT_EQ(s.flags, OpcUa_String_FlagOwner);
    // n of 2 cuts the text and terminates it.
    ASSERT_EQ(OpcUa_String_StrnCpy(&s, Raw("abcdef"), 2), OpcUa_Good);
    EXPECT_EQ(Text(&s), "ab");
    EXPECT_EQ(s.strContent[2], '\0');
    ASSERT_EQ(OpcUa_String_StrnCpy(&s, &s, OpcUa_String_All), OpcUa_Good); // self copy
    EXPECT_EQ(Text(&s), "ab");
    // A null source makes the destination null and still returns Good.
    ASSERT_EQ(OpcUa_String_StrnCpy(&s, nullptr, 5), OpcUa_Good);
    EXPECT_TRUE(OpcUa_String_IsNull(&s));
    EXPECT_EQ(OpcUa_String_StrnCpy(nullptr, Raw("x"), 1), OpcUa_BadInvalidArgument);
}

TEST(String, StrLenCountsUtf8Characters)
{
    struct Case { const char* bytes; OpcUa_UInt32 characters; };
    const Case cases[] = {
        {"\xC3\xA9\x41", 2},
        {"\x80", 1},
        {"ab\xF0\x9F", 3},          // a four-byte start cut by the end counts once
        {"\xE2\x82\xAC", 1},
        {"\xFF\x41\x41\x41\x41\x41\x41", 2}, // 0xFF starts a six-byte character
        {"plain", 5},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.bytes);
        // StrLen counts characters, not bytes, so a count falls below the byte length wherever a
        // multi-byte sequence appears.
        EXPECT_EQ(OpcUa_String_StrLen(Raw(c.bytes)), c.characters);
    }
    // A null string has 0 characters.
    EXPECT_EQ(OpcUa_String_StrLen(nullptr), 0u);
}

TEST(String, StrnCmpOrdersByLengthFirst)
{
    OpcUa_String shared;
    OpcUa_String view;
    OpcUa_String_Initialize(&shared);
    OpcUa_String_Initialize(&view);
    ASSERT_EQ(OpcUa_String_AttachCopy(&shared, "zzz"), OpcUa_Good);
    // view borrows shared's "zzz" without owning it; nullRecord stays null.
    ASSERT_EQ(OpcUa_String_ShallowCopy(&view, &shared), OpcUa_Good);
    OpcUa_String nullRecord;
    OpcUa_String_Initialize(&nullRecord);

    struct Case { const OpcUa_String* a; const OpcUa_String* b; OpcUa_UInt32 n; bool icase; int sign; };
    // Null, whether a null pointer or a null record, sorts before any text. A shorter string sorts
    // first whatever its bytes. n limits the bytes compared, and icase makes "ABC" equal "abc",
    // which otherwise sorts first by byte value.
    const Case cases[] = {
        {nullptr, nullptr, OpcUa_String_All, false, 0},
        {nullptr, Raw("a"), OpcUa_String_All, false, -1},
        {Raw("a"), nullptr, OpcUa_String_All, false, 1},
        {&nullRecord, Raw("a"), OpcUa_String_All, false, -1},
        {Raw("b"), Raw("aa"), OpcUa_String_All, false, -1}, // shorter first, whatever the bytes
        {Raw("aa"), Raw("b"), OpcUa_String_All, false, 1},
        {Raw("abc"), Raw("abd"), 2, false, 0},
        {Raw("abc"), Raw("abd"), OpcUa_String_All, false, -1},
        {Raw("ABC"), Raw("abc"), OpcUa_String_All, true, 0},
        {Raw("ABC"), Raw("abc"), OpcUa_String_All, false, -1},
        {&shared, &view, OpcUa_String_All, false, 0},
        {Raw("abcdef"), Raw("abc"), 3, false, 0},
    };
    for (const Case& c : cases)
    {
        int r = OpcUa_String_StrnCmp(c.a, c.b, c.n, c.icase ? OpcUa_True : OpcUa_False);
        // Only the sign of the result is checked.
        EXPECT_EQ((r > 0) - (r < 0), c.sign) << Text(c.a) << " vs " << Text(c.b) << " n=" << c.n;
    }
    // Only shared owns the text, so only it is cleared.
    OpcUa_String_Clear(&shared);
}

TEST_F(StringFixture, StrnCatAppendsAndTakesOwnership)
{
    static const char literal[] = "ab";
    ASSERT_EQ(OpcUa_String_AttachReadOnly(&s, literal), OpcUa_Good);
    // Appending to a read-only record copies into new owned memory, leaving the literal unchanged;
    // an n of 2 takes "cd".
    ASSERT_EQ(OpcUa_String_StrnCat(&s, Raw("cdef"), 2), OpcUa_Good);
    EXPECT_EQ(Text(&s), "abcd");
    EXPECT_EQ(s.flags, OpcUa_String_FlagOwner);
    EXPECT_STREQ(literal, "ab");
    // Appending a record to itself doubles it to 8 characters.
    ASSERT_EQ(OpcUa_String_StrnCat(&s, &s, OpcUa_String_All), OpcUa_Good); // appending itself
    EXPECT_EQ(Text(&s), "abcdabcd");
    // A null source or an n of 0 is a no-op that returns Good.
    EXPECT_EQ(OpcUa_String_StrnCat(&s, nullptr, 3), OpcUa_Good);
    EXPECT_EQ(OpcUa_String_StrnCat(&s, Raw("x"), 0), OpcUa_Good);
    EXPECT_EQ(Text(&s), "abcdabcd");
    EXPECT_EQ(OpcUa_String_StrnCat(nullptr, Raw("x"), 1), OpcUa_BadInvalidArgument);

    OpcUa_String fresh;
    OpcUa_String_Initialize(&fresh);
    // Appending to a null record gives just the appended text.
    ASSERT_EQ(OpcUa_String_StrnCat(&fresh, Raw("new"), OpcUa_String_All), OpcUa_Good);
    EXPECT_EQ(Text(&fresh), "new");
    OpcUa_String_Clear(&fresh);
}

TEST_F(StringFixture, StrnCatAtTheMaximumLengthIsRefusedAndLeavesTheDestination)
{
    OpcUa_ProxyStubConfiguration.iSerializer_MaxStringLength = 6;
    ASSERT_EQ(OpcUa_String_AttachCopy(&s, "abcd"), OpcUa_Good);
    char* before = s.strContent;
    // With the maximum set to 6, "abcd" plus "xyz" is 7, so the append is refused and the content
    // pointer is left as it was.
    EXPECT_EQ(OpcUa_String_StrnCat(&s, Raw("xyz"), OpcUa_String_All), OpcUa_BadEncodingLimitsExceeded);
    EXPECT_EQ(s.strContent, before);
    EXPECT_EQ(Text(&s), "abcd");
    // 4 + 2 = 6 is exactly the maximum, so it is accepted; one more character is then refused.
    ASSERT_EQ(OpcUa_String_StrnCat(&s, Raw("xy"), OpcUa_String_All), OpcUa_Good); // exactly the maximum
    EXPECT_EQ(Text(&s), "abcdxy");
    EXPECT_EQ(OpcUa_String_StrnCat(&s, Raw("z"), 1), OpcUa_BadEncodingLimitsExceeded);
    EXPECT_EQ(Text(&s), "abcdxy");

    // The limit is raised so that only the allocation failure applies, and the text stays as it
    // was.
    OpcUa_ProxyStubConfiguration.iSerializer_MaxStringLength = 100;
    OpcUa_P_Memory_SetFailingAllocation(1);
    EXPECT_EQ(OpcUa_String_StrnCat(&s, Raw("z"), 1), OpcUa_BadOutOfMemory);
    EXPECT_EQ(Text(&s), "abcdxy");
}

TEST_F(StringFixture, ReserveRefusesCapacityBeyondTheLimit)
{
    ASSERT_EQ(OpcUa_String_AttachCopy(&s, "abcdef"), OpcUa_Good);
    OpcUa_UInt32 limit = 4; // below the current length
    // A limit of 4, below the current length of 6, is refused and left at 4.
    EXPECT_EQ(OpcUa_String_Reserve(&s, 8, &limit, OpcUa_True), OpcUa_BadEncodingLimitsExceeded);
    EXPECT_EQ(limit, 4u);
    EXPECT_EQ(Text(&s), "abcdef");
    limit = 100;
    // 3 is at most the current 6, so nothing grows and the limit comes back as the kept length, 6.
    EXPECT_EQ(OpcUa_String_Reserve(&s, 3, &limit, OpcUa_True), OpcUa_Good); // nothing to grow
    EXPECT_EQ(limit, 6u);
    limit = 100;
    // Growing to 10 sets uLength to 10 and the limit to 10, while the content still reads as the
    // terminated "abcdef".
    ASSERT_EQ(OpcUa_String_Reserve(&s, 10, &limit, OpcUa_True), OpcUa_Good);
    EXPECT_EQ(limit, 10u);
    EXPECT_EQ(s.uLength, 10u);
    EXPECT_STREQ(s.strContent, "abcdef");
    // A null limit is refused.
    EXPECT_EQ(OpcUa_String_Reserve(&s, 10, nullptr, OpcUa_True), OpcUa_BadInvalidArgument);
}

TEST(String, SnprintfThroughThePlatform)
{
    char buf[16];
    // Returns the 3 characters written.
    EXPECT_EQ(OpcUa_String_Snprintf(buf, 16, "%s-%d", "a", 7), 3);
    EXPECT_STREQ(buf, "a-7");
    // A null buffer or a size of 0 gives -1.
    EXPECT_EQ(OpcUa_String_Snprintf(nullptr, 16, "x"), -1);
    EXPECT_EQ(OpcUa_String_Snprintf(buf, 0, "x"), -1);
}

/*
 * Checks the byte-string routines on heap-backed values built by Make: initialise, compare and
 * clear, deep copy, and concatenation with a length limit. Failure paths are forced with
 * OpcUa_P_Memory_SetFailingAllocation, which is set back to 0 afterwards. Every string a test
 * allocates is cleared before it ends, so the sanitizers catch any routine that loses bytes, frees
 * them twice or reads freed memory.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "opcua_builtintypes.h"
#include "opcua_memory.h"
#include "opcua_p_memory.h"

namespace {

// Copies the C string's bytes without the terminator into memory from OpcUa_Memory_Alloc, so
// OpcUa_ByteString_Clear can release it; "abc" gives Length 3.
OpcUa_ByteString Make(const char* bytes)
{
    OpcUa_ByteString b;
    b.Length = static_cast<OpcUa_Int32>(std::strlen(bytes));
    b.Data = static_cast<OpcUa_Byte*>(OpcUa_Memory_Alloc(static_cast<OpcUa_UInt32>(b.Length)));
    std::memcpy(b.Data, bytes, static_cast<size_t>(b.Length));
    return b;
}

} // namespace

TEST(ByteString, InitialiseClearAndCompare)
{
    OpcUa_ByteString a;
    OpcUa_ByteString b;
    OpcUa_ByteString_Initialize(&a);
    OpcUa_ByteString_Initialize(&b);
    // An initialised string is the null string (Length -1). The empty string {0, nullptr} compares
    // unequal to it.
    EXPECT_EQ(a.Length, -1);
    EXPECT_EQ(OpcUa_ByteString_Compare(&a, &b), 0);
    OpcUa_ByteString empty{0, nullptr};
    EXPECT_NE(OpcUa_ByteString_Compare(&empty, &a), 0);
    // A non-null argument ranks above a null pointer, and two null pointers compare equal.
    EXPECT_EQ(OpcUa_ByteString_Compare(&a, nullptr), 1);
    EXPECT_EQ(OpcUa_ByteString_Compare(nullptr, nullptr), 0);
    OpcUa_ByteString x = Make("abc");
    OpcUa_ByteString y = Make("abd");
    // "abc" and "abd" first differ at the third byte, where 'c' < 'd', so the result is negative;
    // real bytes rank above the null string.
    EXPECT_LT(OpcUa_ByteString_Compare(&x, &y), 0);
    EXPECT_GT(OpcUa_ByteString_Compare(&x, &a), 0);
    OpcUa_ByteString_Clear(&x);
    OpcUa_ByteString_Clear(&y);
    EXPECT_EQ(x.Length, -1);
    EXPECT_EQ(x.Data, nullptr);
    // Clearing through a null pointer must do nothing rather than fault.
    OpcUa_ByteString_Clear(nullptr);
}

TEST(ByteString, CopyIsDeep)
{
    OpcUa_ByteString src = Make("hello");
    OpcUa_ByteString dst;
    OpcUa_ByteString_Initialize(&dst);
    ASSERT_EQ(OpcUa_ByteString_CopyTo(&src, &dst), OpcUa_Good);
    EXPECT_NE(dst.Data, src.Data);
    EXPECT_EQ(OpcUa_ByteString_Compare(&src, &dst), 0);
    OpcUa_ByteString_Clear(&dst);
    // The first allocation fails, so CopyTo reports BadOutOfMemory and leaves the destination as
    // the null string.
    OpcUa_P_Memory_SetFailingAllocation(1);
    EXPECT_EQ(OpcUa_ByteString_CopyTo(&src, &dst), OpcUa_BadOutOfMemory);
    EXPECT_EQ(dst.Length, -1);
    OpcUa_P_Memory_SetFailingAllocation(0);
    OpcUa_ByteString empty{0, nullptr};
    // An empty source gives an empty copy with no buffer, which keeps Data null.
    ASSERT_EQ(OpcUa_ByteString_CopyTo(&empty, &dst), OpcUa_Good);
    EXPECT_EQ(dst.Length, 0);
    EXPECT_EQ(dst.Data, nullptr);
    EXPECT_EQ(OpcUa_ByteString_CopyTo(nullptr, &dst), OpcUa_BadInvalidArgument);
    OpcUa_ByteString_Clear(&src);
}

TEST(ByteString, ConcatenateChecksTheLengthAgainstTheSource)
{
    OpcUa_ByteString src = Make("world");
    OpcUa_ByteString dst = Make("hello ");
    // Six bytes are asked of a five-byte source, so the call is rejected and the destination keeps
    // its original 6 bytes.
    EXPECT_EQ(OpcUa_ByteString_Concatenate(&src, &dst, 6), OpcUa_BadInvalidArgument); // past the source
    EXPECT_EQ(dst.Length, 6);
    // Three bytes append "wor", giving 6 + 3 = 9; later, 0 appends all 5 bytes, giving 9 + 5 = 14.
    ASSERT_EQ(OpcUa_ByteString_Concatenate(&src, &dst, 3), OpcUa_Good);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(dst.Data), 9), "hello wor");
    ASSERT_EQ(OpcUa_ByteString_Concatenate(&src, &dst, 0), OpcUa_Good); // 0: the whole source
    EXPECT_EQ(dst.Length, 14);
    // One record passed as both source and destination is rejected, unlike a separate view into
    // its bytes.
    EXPECT_EQ(OpcUa_ByteString_Concatenate(&dst, &dst, 0), OpcUa_BadInvalidArgument);
    OpcUa_ByteString nullDst;
    OpcUa_ByteString_Initialize(&nullDst);
    // A null destination (Length -1) is rejected rather than treated as empty.
    EXPECT_EQ(OpcUa_ByteString_Concatenate(&src, &nullDst, 0), OpcUa_BadInvalidArgument);
    OpcUa_P_Memory_SetFailingAllocation(1);
    // When growing the destination fails, it keeps its 14 bytes.
    EXPECT_EQ(OpcUa_ByteString_Concatenate(&src, &dst, 1), OpcUa_BadOutOfMemory);
    EXPECT_EQ(dst.Length, 14);
    OpcUa_P_Memory_SetFailingAllocation(0);
    OpcUa_ByteString_Clear(&src);
    OpcUa_ByteString_Clear(&dst);
}

TEST(ByteString, ConcatenateOfAViewOfTheDestinationReadsTheMovedBytes)
{
    // The reallocation moves the destination's bytes; a source that views
    // them must be read at their new place (ASan: no read of freed memory).
    OpcUa_ByteString dst = Make("abcdef");
    // The view covers bytes 2 to 4 of "abcdef", that is "cde", so the result should be
    // "abcdefcde", 9 bytes.
    OpcUa_ByteString view{3, dst.Data + 2};
    ASSERT_EQ(OpcUa_ByteString_Concatenate(&view, &dst, 0), OpcUa_Good);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(dst.Data), static_cast<std::size_t>(dst.Length)), "abcdefcde");
    OpcUa_ByteString_Clear(&dst);
}

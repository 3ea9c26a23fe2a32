/*
 * Tests OpcUa_Buffer and the memory stream built on it. A buffer record keeps Size, EndOfData,
 * Position, BlockSize, a maximum size and a FreeData flag for ownership. The buffer tests check
 * growth in whole blocks capped at the maximum, size arithmetic that cannot overflow, a copy on
 * write into borrowed data, reads and skips bounded by EndOfData, and the SanityCheck value. The
 * stream tests follow an OpcUa_Stream record of function slots over a handle: a writeable stream
 * from write through close to detaching its data, a readable stream over caller or handed-over
 * bytes, slot and record checks, user data, buffer attach and detach, and cleanup after failed
 * creation.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "opcua_buffer.h"
#include "opcua_memory.h"
#include "opcua_memorystream.h"
#include "opcua_p_memory.h"

namespace {

// A shared source for writes; its contents do not matter, and being static it starts zeroed.
OpcUa_Byte kBytes[200];

struct BufferFixture : ::testing::Test
{
    // Zero-initialised so that TearDown's Clear always sees a defined record, even when a test
    // never initialised it.
    OpcUa_Buffer b{};
    void TearDown() override
    {
        OpcUa_Buffer_Clear(&b);
        // Disarms allocation failure even if a test left it armed.
        OpcUa_P_Memory_SetFailingAllocation(0);
    }
    // An owned buffer of `size` bytes, `end` of them data.
    void Owned(OpcUa_UInt32 size, OpcUa_UInt32 end, OpcUa_UInt32 max)
    {
        // Allocates at least 1 byte so size 0 still gets a pointer, and fills each byte with its
        // index so reads can check values, as in out[3] == 13.
        auto* data = static_cast<OpcUa_Byte*>(OpcUa_Memory_Alloc(size == 0 ? 1 : size));
        for (OpcUa_UInt32 i = 0; i < size; ++i) data[i] = static_cast<OpcUa_Byte>(i);
        // FreeData is true, so the buffer frees the data on clear. For size 0 a null pointer is
        // passed, and this function frees the unused block itself.
        ASSERT_EQ(OpcUa_Buffer_Initialize(&b, size == 0 ? nullptr : data, end, size, max, OpcUa_True), OpcUa_Good);
        if (size == 0) OpcUa_Memory_Free(data);
    }
};

} // namespace

TEST_F(BufferFixture, InitializeChecksEndAgainstSize)
{
    // An end of 11 past a size of 10 is refused, and Data stays null.
    EXPECT_EQ(OpcUa_Buffer_Initialize(&b, kBytes, 11, 10, 0, OpcUa_False), OpcUa_BadInvalidArgument);
    EXPECT_EQ(b.Data, nullptr);
    EXPECT_EQ(OpcUa_Buffer_Initialize(nullptr, kBytes, 1, 10, 0, OpcUa_False), OpcUa_BadInvalidArgument);
    // With null data, Size is 0 and the 64 becomes the BlockSize used for growth.
    ASSERT_EQ(OpcUa_Buffer_Initialize(&b, nullptr, 0, 64, 0, OpcUa_False), OpcUa_Good);
    EXPECT_EQ(b.Size, 0u);
    EXPECT_EQ(b.BlockSize, 64u);
    // The non-null starting value shows that a refused Create sets its output to null.
    OpcUa_Buffer* heap = reinterpret_cast<OpcUa_Buffer*>(0x1);
    EXPECT_EQ(OpcUa_Buffer_Create(kBytes, 11, 10, 0, OpcUa_False, &heap), OpcUa_BadInvalidArgument);
    EXPECT_EQ(heap, nullptr);
    ASSERT_EQ(OpcUa_Buffer_Create(kBytes, 10, 10, 0, OpcUa_False, &heap), OpcUa_Good);
    OpcUa_Buffer_Delete(&heap);
    EXPECT_EQ(heap, nullptr);
}

TEST_F(BufferFixture, WriteGrowsByWholeBlocks)
{
    ASSERT_EQ(OpcUa_Buffer_Initialize(&b, nullptr, 0, 64, 0, OpcUa_True), OpcUa_Good);
    // A 1-byte write into an empty buffer grows it by a whole 64-byte block.
    ASSERT_EQ(OpcUa_Buffer_Write(&b, kBytes, 1), OpcUa_Good);
    EXPECT_EQ(b.Size, 64u);
    OpcUa_Buffer_Clear(&b);
    Owned(64, 0, 0);
    // 65 bytes do not fit in 64, so Size grows to 128, the next whole block, and both end and
    // position sit after the 65 bytes.
    ASSERT_EQ(OpcUa_Buffer_Write(&b, kBytes, 65), OpcUa_Good);
    EXPECT_EQ(b.Size, 128u);
    EXPECT_EQ(b.EndOfData, 65u);
    EXPECT_EQ(b.Position, 65u);
}

TEST_F(BufferFixture, WriteRespectsTheMaximumSize)
{
    Owned(100, 10, 150);
    b.Position = 10;
    EXPECT_EQ(OpcUa_Buffer_Write(&b, kBytes, 95), OpcUa_BadEndOfStream); // 100 + 95 above 150
    // The refused write leaves Size and EndOfData unchanged.
    EXPECT_EQ(b.Size, 100u);
    EXPECT_EQ(b.EndOfData, 10u);
    b.Position = 100;
    b.EndOfData = 100;
    // Writing from position 100 needs 145 bytes, which is under the 150 maximum.
    ASSERT_EQ(OpcUa_Buffer_Write(&b, kBytes, 45), OpcUa_Good);
    EXPECT_EQ(b.Size, 150u); // a whole block would pass the maximum
    EXPECT_EQ(b.EndOfData, 145u);
}

TEST_F(BufferFixture, WriteSizeArithmeticCannotOverflow)
{
    Owned(16, 0, 0);
    // 16 + 0xFFFFFFF0 is 2^32, which wraps to 0 in 32 bits, and rounding up to 2^31 blocks could
    // wrap as well; the write must be refused with Size unchanged.
    b.BlockSize = 0x80000000u;
    b.Position = 16;
    b.EndOfData = 16;
    EXPECT_EQ(OpcUa_Buffer_Write(&b, kBytes, 0xFFFFFFF0u), OpcUa_BadEndOfStream);
    EXPECT_EQ(b.Size, 16u);
    b.BlockSize = 16;
    // A failed allocation during growth leaves Size and EndOfData as they were.
    OpcUa_P_Memory_SetFailingAllocation(1);
    EXPECT_EQ(OpcUa_Buffer_Write(&b, kBytes, 1), OpcUa_BadOutOfMemory);
    EXPECT_EQ(b.Size, 16u);
    EXPECT_EQ(b.EndOfData, 16u);
}

TEST_F(BufferFixture, WriteIntoBorrowedDataCopiesIt)
{
    OpcUa_Byte local[4] = {1, 2, 3, 4};
    // FreeData is false over a stack array, so writing past its end must copy into new owned
    // memory, keep the old bytes (Data[3] is still 4), and set FreeData so Clear frees the copy
    // and not the array.
    ASSERT_EQ(OpcUa_Buffer_Initialize(&b, local, 4, 4, 0, OpcUa_False), OpcUa_Good);
    b.Position = 4;
    ASSERT_EQ(OpcUa_Buffer_Write(&b, kBytes, 2), OpcUa_Good);
    EXPECT_NE(b.Data, local);
    EXPECT_EQ(b.FreeData, OpcUa_True);
    EXPECT_EQ(b.Data[3], 4);
}

TEST_F(BufferFixture, ReadsStopAtTheEndOfData)
{
    // 20 bytes whose values equal their indexes, with 14 of them as data.
    Owned(20, 14, 0);
    OpcUa_Byte out[16];
    OpcUa_UInt32 n = 10;
    ASSERT_EQ(OpcUa_Buffer_Read(&b, out, &n), OpcUa_Good);
    EXPECT_EQ(n, 10u);
    n = 10;
    // Only the 4 bytes 10 to 13 remain, so n drops to 4 and out[3] is 13.
    ASSERT_EQ(OpcUa_Buffer_Read(&b, out, &n), OpcUa_Good);
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(out[3], 13);
    n = 10;
    // At the end a read gives BadEndOfStream and sets n to 0.
    EXPECT_EQ(OpcUa_Buffer_Read(&b, out, &n), OpcUa_BadEndOfStream);
    EXPECT_EQ(n, 0u);
    n = 0;
    // A zero-length read at the end is still Good; a null destination is refused.
    EXPECT_EQ(OpcUa_Buffer_Read(&b, out, &n), OpcUa_Good);
    EXPECT_EQ(OpcUa_Buffer_Read(&b, nullptr, &n), OpcUa_BadInvalidArgument);
}

TEST_F(BufferFixture, PositionSkipAndEndOfData)
{
    Owned(20, 14, 0);
    // The all-ones value is accepted and moves the position to the end of data, 14, while another
    // value past the end, such as 15, is refused.
    ASSERT_EQ(OpcUa_Buffer_SetPosition(&b, 0xFFFFFFFFu), OpcUa_Good);
    EXPECT_EQ(b.Position, 14u);
    EXPECT_EQ(OpcUa_Buffer_SetPosition(&b, 15), OpcUa_BadEndOfStream);
    ASSERT_EQ(OpcUa_Buffer_SetPosition(&b, 0), OpcUa_Good);
    // From position 0: 15 passes the end, 14 lands exactly on it, after that even 1 is refused,
    // and a skip of 0 stays Good.
    EXPECT_EQ(OpcUa_Buffer_Skip(&b, 15), OpcUa_BadEndOfStream);
    ASSERT_EQ(OpcUa_Buffer_Skip(&b, 14), OpcUa_Good);
    EXPECT_EQ(OpcUa_Buffer_Skip(&b, 1), OpcUa_BadEndOfStream);
    EXPECT_EQ(OpcUa_Buffer_Skip(&b, 0), OpcUa_Good);

    // Moving the end below the position pulls the position back: no read or
    // skip can pass the new end.
    ASSERT_EQ(OpcUa_Buffer_SetEndOfData(&b, 5), OpcUa_Good);
    EXPECT_EQ(b.Position, 5u);
    OpcUa_Byte out[8];
    OpcUa_UInt32 n = 8;
    // The position equals the new end of 5, so any read gives end of stream.
    EXPECT_EQ(OpcUa_Buffer_Read(&b, out, &n), OpcUa_BadEndOfStream);
    EXPECT_EQ(OpcUa_Buffer_Skip(&b, 1), OpcUa_BadEndOfStream);
    // A new end past Size, 20, is refused.
    EXPECT_EQ(OpcUa_Buffer_SetEndOfData(&b, 21), OpcUa_BadEndOfStream);

    OpcUa_Byte* data = nullptr;
    OpcUa_UInt32 end = 0;
    ASSERT_EQ(OpcUa_Buffer_GetData(&b, &data, &end), OpcUa_Good);
    EXPECT_EQ(end, 5u);
    // Null output pointers are accepted.
    EXPECT_EQ(OpcUa_Buffer_GetData(&b, nullptr, nullptr), OpcUa_Good);
    ASSERT_EQ(OpcUa_Buffer_SetEmpty(&b), OpcUa_Good);
    EXPECT_TRUE(OpcUa_Buffer_IsEmpty(&b));
    // A null buffer counts as empty, but SetEmpty refuses it.
    EXPECT_TRUE(OpcUa_Buffer_IsEmpty(nullptr));
    EXPECT_EQ(OpcUa_Buffer_SetEmpty(nullptr), OpcUa_BadInvalidArgument);
}

TEST_F(BufferFixture, ACorruptCheckValueIsRefused)
{
    Owned(8, 8, 0);
    // Zeroing SanityCheck makes each call below refuse the record. It is restored at the end,
    // before TearDown clears the buffer.
    b.SanityCheck = 0;
    OpcUa_UInt32 n = 1;
    OpcUa_Byte out;
    EXPECT_EQ(OpcUa_Buffer_Read(&b, &out, &n), OpcUa_BadInvalidArgument);
    EXPECT_EQ(OpcUa_Buffer_Write(&b, kBytes, 1), OpcUa_BadInvalidArgument);
    EXPECT_EQ(OpcUa_Buffer_SetPosition(&b, 0), OpcUa_BadInvalidArgument);
    EXPECT_EQ(OpcUa_Buffer_Skip(&b, 1), OpcUa_BadInvalidArgument);
    b.SanityCheck = OpcUa_Buffer_SanityCheck;
}

TEST(MemoryStream, WriteCloseAndTakeTheData)
{
    OpcUa_Stream* s = nullptr;
    // Block size 8 and maximum 0; a maximum of 0 did not limit growth in the buffer tests.
    ASSERT_EQ(OpcUa_MemoryStream_CreateWriteable(8, 0, &s), OpcUa_Good);
    EXPECT_EQ(s->Type, OpcUa_StreamType_Output);
    EXPECT_EQ(s->Read, nullptr);
    const std::string text = "hello, memory stream";
    // The 20-byte text grows the stream past its first 8-byte block.
    ASSERT_EQ(OpcUa_Stream_Write(s, reinterpret_cast<const OpcUa_Byte*>(text.data()), static_cast<OpcUa_UInt32>(text.size())),
              OpcUa_Good);
    OpcUa_Byte* data = nullptr;
    OpcUa_UInt32 length = 0;
    // The data can only be taken after the stream is closed.
    EXPECT_EQ(OpcUa_MemoryStream_GetData(s, &data, &length), OpcUa_BadInvalidState); // not closed yet
    OpcUa_UInt32 position = 0;
    ASSERT_EQ(OpcUa_Stream_GetPosition(s, &position), OpcUa_Good);
    EXPECT_EQ(position, text.size());
    ASSERT_EQ(OpcUa_Stream_Flush(s, OpcUa_False), OpcUa_Good);
    ASSERT_EQ(OpcUa_Stream_Close(s), OpcUa_Good);
    // Once closed, a second close, writes, flushes and position changes give BadInvalidState,
    // while GetPosition still works.
    EXPECT_EQ(OpcUa_Stream_Close(s), OpcUa_BadInvalidState);
    EXPECT_EQ(OpcUa_Stream_Write(s, kBytes, 1), OpcUa_BadInvalidState);
    EXPECT_EQ(OpcUa_Stream_Flush(s, OpcUa_True), OpcUa_BadInvalidState);
    EXPECT_EQ(OpcUa_Stream_SetPosition(s, 0), OpcUa_BadInvalidState);
    EXPECT_EQ(OpcUa_Stream_GetPosition(s, &position), OpcUa_Good);
    // Detaching hands the bytes to the caller, who frees them after deleting the stream.
    ASSERT_EQ(OpcUa_MemoryStream_DetachData(s, &data, &length), OpcUa_Good);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data), length), text);
    OpcUa_Stream_Delete(&s);
    EXPECT_EQ(s, nullptr);
    OpcUa_Memory_Free(data); // the caller owns detached data
}

TEST(MemoryStream, ReadableOverCallerDataLeavesThemAlone)
{
    OpcUa_Byte bytes[6] = {1, 2, 3, 4, 5, 6};
    OpcUa_Stream* s = nullptr;
    // Ownership false, so the stream reads the stack bytes without taking them.
    ASSERT_EQ(OpcUa_MemoryStream_CreateReadable(bytes, 6, OpcUa_False, &s), OpcUa_Good);
    // A readable stream has no Write slot, so write and flush through the record are refused.
    EXPECT_EQ(s->Write, nullptr);
    EXPECT_EQ(OpcUa_Stream_Write(s, kBytes, 1), OpcUa_BadInvalidArgument); // empty slot
    EXPECT_EQ(OpcUa_Stream_Flush(s, OpcUa_True), OpcUa_BadInvalidArgument);
    OpcUa_Byte out[4];
    OpcUa_UInt32 n = 4;
    // 4 bytes come first, then the remaining 2 (5 and 6), then end of stream.
    ASSERT_EQ(OpcUa_Stream_Read(s, out, &n, nullptr, nullptr), OpcUa_Good);
    EXPECT_EQ(n, 4u);
    n = 4;
    ASSERT_EQ(OpcUa_Stream_Read(s, out, &n, nullptr, nullptr), OpcUa_Good);
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(out[1], 6);
    n = 4;
    EXPECT_EQ(OpcUa_Stream_Read(s, out, &n, nullptr, nullptr), OpcUa_BadEndOfStream);
    OpcUa_UInt32 chunk = 0;
    // The chunk length is all 6 bytes, whatever the position.
    ASSERT_EQ(OpcUa_Stream_GetChunkLength(s, &chunk), OpcUa_Good);
    EXPECT_EQ(chunk, 6u);
    EXPECT_EQ(OpcUa_Stream_GetChunkLength(s, nullptr), OpcUa_BadInvalidArgument);
    ASSERT_EQ(OpcUa_Stream_SetPosition(s, 1), OpcUa_Good);
    ASSERT_EQ(OpcUa_Stream_Close(s), OpcUa_Good);
    n = 1;
    // A closed readable stream refuses reads.
    EXPECT_EQ(OpcUa_Stream_Read(s, out, &n, nullptr, nullptr), OpcUa_BadInvalidState);
    EXPECT_EQ(OpcUa_MemoryStream_GetData(s, nullptr, nullptr), OpcUa_BadInvalidArgument); // not an output stream
    OpcUa_Stream_Delete(&s); // ASan: the caller's stack bytes are not freed
    EXPECT_EQ(bytes[0], 1);

    auto* owned = static_cast<OpcUa_Byte*>(OpcUa_Memory_Alloc(3));
    // Ownership true, so deleting the stream frees the 3 handed-over bytes.
    ASSERT_EQ(OpcUa_MemoryStream_CreateReadable(owned, 3, OpcUa_True, &s), OpcUa_Good);
    OpcUa_Stream_Delete(&s); // frees the handed-over bytes (LeakSanitizer)
}

namespace {
// A write function that is not the memory stream's, used to make a record look like another kind
// of stream.
OpcUa_StatusCode ForeignWrite(OpcUa_Stream*, const OpcUa_Byte*, OpcUa_UInt32) { return OpcUa_Good; }
} // namespace

TEST(MemoryStream, SlotsCheckTheirRecord)
{
    OpcUa_Stream* s = nullptr;
    ASSERT_EQ(OpcUa_MemoryStream_CreateWriteable(4, 0, &s), OpcUa_Good);
    // A copy of the record with changed slots is refused by the memory stream functions, which
    // check the record they are handed.
    OpcUa_Stream copy = *s;
    copy.Flush = nullptr;
    copy.Close = OpcUa_MemoryStream_Close;
    copy.Write = ForeignWrite; // a slot of another stream kind
    EXPECT_EQ(OpcUa_MemoryStream_Write(&copy, kBytes, 1), OpcUa_BadInvalidArgument);
    EXPECT_EQ(OpcUa_MemoryStream_Flush(&copy, OpcUa_True), OpcUa_BadInvalidArgument);
    auto* handle = static_cast<OpcUa_MemoryStream*>(s->Handle);
    // Zeroing the handle's SanityCheck makes writes through the real record fail; the value is
    // restored so Delete can work.
    handle->SanityCheck = 0;
    EXPECT_EQ(OpcUa_Stream_Write(s, kBytes, 1), OpcUa_BadInvalidArgument);
    handle->SanityCheck = OpcUa_MemoryStream_SanityCheck;
    EXPECT_EQ(OpcUa_Stream_Write(nullptr, kBytes, 1), OpcUa_BadInvalidArgument);
    OpcUa_Stream_Delete(&s);
    // Delete accepts null.
    OpcUa_Stream_Delete(nullptr);
}

TEST(MemoryStream, KeepsItsUsersValueInEveryState)
{
    OpcUa_Stream* s = nullptr;
    ASSERT_EQ(OpcUa_MemoryStream_CreateWriteable(4, 0, &s), OpcUa_Good);
    int mine = 0;
    // back starts out non-null so the Get call can be seen to overwrite it with null.
    OpcUa_Void* back = &mine;
    ASSERT_EQ(OpcUa_MemoryStream_GetUserData(s, &back), OpcUa_Good);
    EXPECT_EQ(back, nullptr);
    ASSERT_EQ(OpcUa_MemoryStream_SetUserData(s, &mine), OpcUa_Good);
    // The user value survives Close.
    ASSERT_EQ(OpcUa_Stream_Close(s), OpcUa_Good);
    ASSERT_EQ(OpcUa_MemoryStream_GetUserData(s, &back), OpcUa_Good);
    EXPECT_EQ(back, &mine);
    EXPECT_EQ(OpcUa_MemoryStream_GetUserData(s, nullptr), OpcUa_BadInvalidArgument);
    OpcUa_Stream foreign = *s;
    // A null GetPosition slot marks the record as foreign, so SetUserData refuses it.
    foreign.GetPosition = nullptr; // not a memory stream's record
    EXPECT_EQ(OpcUa_MemoryStream_SetUserData(&foreign, nullptr), OpcUa_BadInvalidArgument);
    EXPECT_EQ(OpcUa_MemoryStream_GetUserData(nullptr, &back), OpcUa_BadInvalidArgument);
    OpcUa_Stream_Delete(&s);
}

TEST(MemoryStream, AttachAndDetachMoveTheBufferRecord)
{
    OpcUa_Stream* s = nullptr;
    ASSERT_EQ(OpcUa_MemoryStream_CreateWriteable(4, 0, &s), OpcUa_Good);
    OpcUa_Buffer mine{};
    auto* data = static_cast<OpcUa_Byte*>(OpcUa_Memory_Alloc(10));
    std::memset(data, 7, 10);
    ASSERT_EQ(OpcUa_Buffer_Initialize(&mine, data, 10, 10, 0, OpcUa_True), OpcUa_Good);
    // Attach moves the buffer record into the stream and empties the caller's record, setting Data
    // to null and SanityCheck to 0, so the stream now owns the bytes.
    ASSERT_EQ(OpcUa_Stream_AttachBuffer(s, &mine), OpcUa_Good);
    EXPECT_EQ(mine.Data, nullptr);
    EXPECT_EQ(mine.SanityCheck, 0u);
    EXPECT_EQ(OpcUa_Stream_AttachBuffer(s, &mine), OpcUa_BadInvalidArgument); // an emptied record

    OpcUa_Buffer out{};
    OpcUa_Boolean more = OpcUa_True;
    // Detach returns the same data pointer with its 10-byte end, and sets more to false.
    ASSERT_EQ(OpcUa_Stream_DetachBuffer(s, &out, &more), OpcUa_Good);
    EXPECT_EQ(more, OpcUa_False);
    EXPECT_EQ(out.Data, data);
    EXPECT_EQ(out.EndOfData, 10u);
    EXPECT_EQ(OpcUa_Stream_Write(s, kBytes, 1), OpcUa_BadInvalidArgument); // the stream has no buffer now
    // The detached record still has FreeData set from its Initialize, so Clear frees the bytes.
    OpcUa_Buffer_Clear(&out);
    OpcUa_Stream_Delete(&s);
}

TEST(MemoryStream, CreateFailuresFreeEverything)
{
    // Failing each of the first four allocations in turn must give BadOutOfMemory and a null
    // output.
    for (OpcUa_UInt32 n = 1; n <= 4; ++n)
    {
        OpcUa_Stream* s = nullptr;
        OpcUa_P_Memory_SetFailingAllocation(n);
        OpcUa_StatusCode status = OpcUa_MemoryStream_CreateWriteable(16, 0, &s);
        OpcUa_P_Memory_SetFailingAllocation(0);
        EXPECT_EQ(status, OpcUa_BadOutOfMemory) << n;
        EXPECT_EQ(s, nullptr);
    }
    // The readable create with handed-over bytes is checked the same way over its first three
    // allocations.
    for (OpcUa_UInt32 n = 1; n <= 3; ++n)
    {
        auto* owned = static_cast<OpcUa_Byte*>(OpcUa_Memory_Alloc(3));
        OpcUa_Stream* s = nullptr;
        OpcUa_P_Memory_SetFailingAllocation(n);
        OpcUa_StatusCode status = OpcUa_MemoryStream_CreateReadable(owned, 3, OpcUa_True, &s);
        OpcUa_P_Memory_SetFailingAllocation(0);
        EXPECT_EQ(status, OpcUa_BadOutOfMemory) << n; // the handed-over bytes are freed (LeakSanitizer)
        EXPECT_EQ(s, nullptr);
    }
}

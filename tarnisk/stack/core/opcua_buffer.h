// OpcUa_Buffer: a growable byte buffer with a read/write position, a block
// size by which it grows and an optional maximum size. Every stream keeps its
// data in one. Not locked: one thread uses a buffer at a time.
//
// Invariants of a valid buffer (SanityCheck == OpcUa_Buffer_SanityCheck):
// Position <= EndOfData <= Size, BlockSize >= 1; reading never passes
// EndOfData; Size never passes a non-zero MaxSize through writing.
#pragma once

#include "opcua_statuscodes.h"

inline constexpr OpcUa_UInt32 OpcUa_Buffer_SanityCheck = 0x43824B55;

struct OpcUa_Buffer
{
    OpcUa_UInt32  SanityCheck;
    OpcUa_UInt32  Size;       // bytes allocated for Data
    OpcUa_UInt32  EndOfData;  // bytes of valid data
    OpcUa_UInt32  Position;   // read or write position
    OpcUa_UInt32  BlockSize;  // growth step
    OpcUa_UInt32  MaxSize;    // 0: unlimited
    OpcUa_Byte*   Data;
    OpcUa_Boolean FreeData;   // the buffer owns Data (allocated with OpcUa_Memory_Alloc)
};

// Sets up a buffer over `data` (NULL: none yet; Size is then 0 and the first
// write allocates). EndOfData = endOfData, Position 0, BlockSize = size (1
// when 0), MaxSize = maxSize. BadInvalidArgument for NULL, or when endOfData
// exceeds the size (the data and free flag are then not stored).
[[nodiscard]] OpcUa_StatusCode OpcUa_Buffer_Initialize(OpcUa_Buffer* pBuffer, OpcUa_Byte* data, OpcUa_UInt32 endOfData,
                                                       OpcUa_UInt32 size, OpcUa_UInt32 maxSize,
                                                       OpcUa_Boolean freeData);

// A new heap buffer, initialised as above, into *ppBuffer (NULL first).
// BadInvalidArgument, BadOutOfMemory, or the initialise failure (nothing is
// then allocated, and `data` stays the caller's). Delete with
// OpcUa_Buffer_Delete.
[[nodiscard]] OpcUa_StatusCode OpcUa_Buffer_Create(OpcUa_Byte* data, OpcUa_UInt32 endOfData, OpcUa_UInt32 size,
                                                   OpcUa_UInt32 maxSize, OpcUa_Boolean freeData,
                                                   OpcUa_Buffer** ppBuffer);

// Frees owned data and the heap buffer, *ppBuffer NULL. NULL: nothing.
OpcUa_Void OpcUa_Buffer_Delete(OpcUa_Buffer** ppBuffer);

// Frees owned data and zeroes the record (the check value included). NULL:
// nothing.
OpcUa_Void OpcUa_Buffer_Clear(OpcUa_Buffer* pBuffer);

// Reads up to *pCount bytes at the position into `destination` (which holds
// at least *pCount bytes); *pCount becomes the number read and the position
// advances. *pCount 0: Good. At the end of data: *pCount = 0 and
// BadEndOfStream. BadInvalidArgument for NULL or an invalid buffer.
[[nodiscard]] OpcUa_StatusCode OpcUa_Buffer_Read(OpcUa_Buffer* pBuffer, OpcUa_Byte* destination, OpcUa_UInt32* pCount);

// Writes `count` bytes at the position, growing the data by whole blocks
// when needed; EndOfData follows the position. BadEndOfStream (nothing
// written) when a non-zero MaxSize is below Size + count or the buffer would
// pass 4 GiB; growth never passes MaxSize. BadOutOfMemory leaves the buffer
// unchanged. BadInvalidArgument for NULL or an invalid buffer.
[[nodiscard]] OpcUa_StatusCode OpcUa_Buffer_Write(OpcUa_Buffer* pBuffer, const OpcUa_Byte* source, OpcUa_UInt32 count);

[[nodiscard]] OpcUa_StatusCode OpcUa_Buffer_GetPosition(OpcUa_Buffer* pBuffer, OpcUa_UInt32* pPosition);

// 0: the start; 0xFFFFFFFF: EndOfData; above EndOfData: BadEndOfStream.
[[nodiscard]] OpcUa_StatusCode OpcUa_Buffer_SetPosition(OpcUa_Buffer* pBuffer, OpcUa_UInt32 position);

// The data pointer (still owned by the buffer) and EndOfData; either output
// may be NULL.
[[nodiscard]] OpcUa_StatusCode OpcUa_Buffer_GetData(OpcUa_Buffer* pBuffer, OpcUa_Byte** pData,
                                                    OpcUa_UInt32* pEndOfData);

// Moves the position forward by `count`; 0: Good. BadEndOfStream when fewer
// than count bytes (or none) remain.
[[nodiscard]] OpcUa_StatusCode OpcUa_Buffer_Skip(OpcUa_Buffer* pBuffer, OpcUa_UInt32 count);

// EndOfData and Position 0 (no check value test). BadInvalidArgument for NULL.
[[nodiscard]] OpcUa_StatusCode OpcUa_Buffer_SetEmpty(OpcUa_Buffer* pBuffer);

// True for NULL or no data.
OpcUa_Boolean OpcUa_Buffer_IsEmpty(const OpcUa_Buffer* pBuffer);

// EndOfData = end; a position past the new end moves back to it.
// BadEndOfStream when end exceeds Size.
[[nodiscard]] OpcUa_StatusCode OpcUa_Buffer_SetEndOfData(OpcUa_Buffer* pBuffer, OpcUa_UInt32 end);

// Fixed-width base types of the OPC UA stack and the few value records that
// both the stack core and the platform layer exchange (GUID, byte string,
// key, DateTime). Every other header of the stack builds on this one.
#pragma once

#include <cstddef>
#include <cstdint>

typedef std::uint8_t  OpcUa_Boolean;   // one byte, 0 is false
typedef std::int8_t   OpcUa_SByte;
typedef std::uint8_t  OpcUa_Byte;
typedef std::int16_t  OpcUa_Int16;
typedef std::uint16_t OpcUa_UInt16;
typedef std::int32_t  OpcUa_Int32;
typedef std::uint32_t OpcUa_UInt32;
typedef std::int64_t  OpcUa_Int64;
typedef std::uint64_t OpcUa_UInt64;
typedef float         OpcUa_Float;
typedef double        OpcUa_Double;
typedef char          OpcUa_CharA;
typedef char*         OpcUa_StringA;
typedef void          OpcUa_Void;
typedef void*         OpcUa_Handle;

// Every function of the stack reports through one: 0 is Good, bit 31 Bad,
// bit 30 Uncertain; the low 16 bits carry flags (see opcua_statuscodes.h).
typedef OpcUa_UInt32 OpcUa_StatusCode;

inline constexpr OpcUa_Boolean OpcUa_True = 1;
inline constexpr OpcUa_Boolean OpcUa_False = 0;

// Signed count of 100-nanosecond intervals since 1601-01-01 00:00 UTC, the
// value that travels on the wire. 0 is the null time.
typedef OpcUa_Int64 OpcUa_DateTime;

// A GUID: 16 bytes; the null GUID is all zero.
struct OpcUa_Guid
{
    OpcUa_UInt32 Data1;
    OpcUa_UInt16 Data2;
    OpcUa_UInt16 Data3;
    OpcUa_Byte   Data4[8];
};
static_assert(sizeof(OpcUa_Guid) == 16, "a GUID is 16 bytes");

// Byte string: Length -1 is the null byte string (Data NULL), 0 the empty
// one. Data is owned by the record and freed when it is cleared.
struct OpcUa_ByteString
{
    OpcUa_Int32 Length;
    OpcUa_Byte* Data;
};

struct OpcUa_Key;
typedef OpcUa_StatusCode (OpcUa_Key_PfnClearHandle)(OpcUa_Key* pKey);

// Key types below 20 hold their bytes in Key (owned); from 20 on, Key.Data is
// a handle of the crypto library, released through fpClearHandle.
inline constexpr OpcUa_UInt32 OpcUa_Crypto_KeyType_Invalid = 0;
inline constexpr OpcUa_UInt32 OpcUa_Crypto_KeyType_Random = 1;
inline constexpr OpcUa_UInt32 OpcUa_Crypto_KeyType_Rsa_Private = 5;
inline constexpr OpcUa_UInt32 OpcUa_Crypto_KeyType_Rsa_Public = 6;
inline constexpr OpcUa_UInt32 OpcUa_Crypto_KeyType_KeyPair = 19;
inline constexpr OpcUa_UInt32 OpcUa_Crypto_KeyType_Handle = 20;

struct OpcUa_Key
{
    OpcUa_UInt32              Type;
    OpcUa_ByteString          Key;
    OpcUa_Key_PfnClearHandle* fpClearHandle;
};

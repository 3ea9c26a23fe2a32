/*
 * Parses, formats, compares, copies and creates 128-bit GUID records; creation is handed to the
 * platform layer. Parsing walks one char pointer through fixed-width hex groups with ReadHex and
 * Expect. Formatting is a single snprintf into a caller buffer, which ToString then wraps in a
 * heap string. No function keeps state between calls.
 */
#include "opcua_guid.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "opcua_memory.h"
#include "opcua_p_guid.h"

const OpcUa_Guid OpcUa_Guid_Null = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};

namespace {

// Gives 0 to 15 for a hexadecimal digit in either case and -1 for any other character. The
// terminating NUL also gives -1, so a text that is too short fails here.
int HexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads exactly `digits` hexadecimal digits at *p and advances it.
bool ReadHex(const char** p, int digits, std::uint32_t* value)
{
    // Digits accumulate most significant first, so "1a2B" gives 0x1, 0x1a, 0x1a2, then 0x1a2b.
    // Eight digits fill exactly 32 bits. On failure neither *p nor *value changes.
    std::uint32_t v = 0;
    for (int i = 0; i < digits; ++i)
    {
        int h = HexValue((*p)[i]);
        if (h < 0)
        {
            return false;
        }
        v = (v << 4) | static_cast<std::uint32_t>(h);
    }
    *p += digits;
    *value = v;
    return true;
}

bool Expect(const char** p, char c)
{
    // Moves past `c` only when it is the current character.
    if (**p != c)
    {
        return false;
    }
    ++*p;
    return true;
}

} // namespace

OpcUa_Guid* OpcUa_Guid_Create(OpcUa_Guid* pGuid)
{
    return OpcUa_P_Guid_Create(pGuid);
}

OpcUa_StatusCode OpcUa_Guid_FromString(const OpcUa_CharA* text, OpcUa_Guid* pGuid)
{
    // The null GUID is stored first, so every failure below leaves a defined result in *pGuid.
    OpcUa_ReturnErrorIfArgumentNull(pGuid);
    *pGuid = OpcUa_Guid_Null;
    if (text == nullptr || text[0] == '\0')
    {
        return OpcUa_BadInvalidArgument;
    }
    const char* p = text;
    // Only the opening brace is optional; a closing brace or any text after the last group is
    // never examined.
    if (*p == '{')
    {
        ++p;
    }
    OpcUa_Guid guid;
    std::uint32_t v = 0;
    // Each step runs only while ok still holds, so after the first failure v is stale. The partly
    // filled guid is then thrown away at the check below, and *pGuid stays null.
    bool ok = ReadHex(&p, 8, &v);
    guid.Data1 = v;
    ok = ok && Expect(&p, '-') && ReadHex(&p, 4, &v);
    guid.Data2 = static_cast<OpcUa_UInt16>(v);
    ok = ok && Expect(&p, '-') && ReadHex(&p, 4, &v);
    guid.Data3 = static_cast<OpcUa_UInt16>(v);
    ok = ok && Expect(&p, '-');
    // Data4 text is "xxxx-xxxxxxxxxxxx": the dash is required before byte index 2, which gives 2
    // bytes and then 6.
    for (int i = 0; ok && i < 8; ++i)
    {
        if (i == 2)
        {
            ok = Expect(&p, '-');
        }
        ok = ok && ReadHex(&p, 2, &v);
        guid.Data4[i] = static_cast<OpcUa_Byte>(v);
    }
    if (!ok)
    {
        return OpcUa_BadInvalidArgument;
    }
    *pGuid = guid;
    return OpcUa_Good;
}

OpcUa_CharA* OpcUa_Guid_ToStringBuffer(const OpcUa_Guid* pGuid, OpcUa_CharA* buffer)
{
    if (pGuid == nullptr || buffer == nullptr)
    {
        return nullptr;
    }
    // The field widths give 8+1+4+1+4+1+4+1+12 = 36 characters plus the NUL, which is exactly
    // OpcUa_Guid_TextSize. The x conversions make the digits lower case.
    std::snprintf(buffer, OpcUa_Guid_TextSize,
                  "%08" PRIx32 "-%04" PRIx16 "-%04" PRIx16 "-%02x%02x-%02x%02x%02x%02x%02x%02x", pGuid->Data1,
                  pGuid->Data2, pGuid->Data3, pGuid->Data4[0], pGuid->Data4[1], pGuid->Data4[2], pGuid->Data4[3],
                  pGuid->Data4[4], pGuid->Data4[5], pGuid->Data4[6], pGuid->Data4[7]);
    return buffer;
}

OpcUa_StatusCode OpcUa_Guid_ToString(const OpcUa_Guid* pGuid, OpcUa_String** ppString)
{
    OpcUa_ReturnErrorIfArgumentNull(pGuid);
    OpcUa_ReturnErrorIfArgumentNull(ppString);
    char text[OpcUa_Guid_TextSize];
    OpcUa_Guid_ToStringBuffer(pGuid, text);
    // 36 is the fixed text length; the stack buffer is always fully written because both pointers
    // were checked above.
    return OpcUa_String_CreateNewString(text, 36, 0, OpcUa_True, OpcUa_True, ppString);
}

OpcUa_Boolean OpcUa_Guid_IsEqual(const OpcUa_Guid* a, const OpcUa_Guid* b)
{
    // The same pointer, both NULL included, counts as equal without reading the bytes.
    if (a == b)
    {
        return OpcUa_True;
    }
    return a != nullptr && b != nullptr && std::memcmp(a, b, sizeof(OpcUa_Guid)) == 0;
}

OpcUa_Boolean OpcUa_Guid_IsNull(const OpcUa_Guid* pGuid)
{
    // NULL counts as the null GUID, like an all-zero record.
    return pGuid == nullptr || std::memcmp(pGuid, &OpcUa_Guid_Null, sizeof(OpcUa_Guid)) == 0;
}

OpcUa_StatusCode OpcUa_Guid_Copy(const OpcUa_Guid* pSource, OpcUa_Guid** ppDestination)
{
    OpcUa_ReturnErrorIfArgumentNull(pSource);
    OpcUa_ReturnErrorIfArgumentNull(ppDestination);
    auto* copy = static_cast<OpcUa_Guid*>(OpcUa_Memory_Alloc(sizeof(OpcUa_Guid)));
    OpcUa_ReturnErrorIfAllocFailed(copy);
    *copy = *pSource;
    *ppDestination = copy;
    return OpcUa_Good;
}

/*
 * Fills a GUID from 16 bytes of the kernel's random source and then forces the version-4 and
 * variant bits.
 */
#include "opcua_p_guid.h"

#include <sys/random.h>
#include <cerrno>
#include <cstring>

OpcUa_Guid* OpcUa_P_Guid_Create(OpcUa_Guid* pGuid)
{
    if (pGuid == nullptr)
    {
        return nullptr;
    }
    unsigned char bytes[16];
    std::size_t got = 0;
    // getrandom may return fewer bytes than asked or be interrupted. The loop retries on EINTR and
    // gives up on any other error, leaving *pGuid unchanged.
    while (got < sizeof bytes)
    {
        ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0)
        {
            if (errno == EINTR)
            {
                continue;
            }
            return nullptr;
        }
        got += static_cast<std::size_t>(n);
    }
    OpcUa_Guid guid;
    std::memcpy(&guid.Data1, bytes, 4);
    std::memcpy(&guid.Data2, bytes + 4, 2);
    std::memcpy(&guid.Data3, bytes + 6, 2);
    std::memcpy(guid.Data4, bytes + 8, 8);
    guid.Data3 = static_cast<OpcUa_UInt16>((guid.Data3 & 0x0FFF) | 0x4000); // version 4
    guid.Data4[0] = static_cast<OpcUa_Byte>((guid.Data4[0] & 0x3F) | 0x80); // RFC 4122 variant
    *pGuid = guid;
    return pGuid;
}

/*
 * Splits an OPC UA URL into a host text, a port and a TLS flag. The host after the first "//" is
 * either a bracketed IPv6 literal, reprinted in canonical form, or a name resolved to its first
 * IPv4 address in dotted form. The port is the explicit one or the scheme's default. The host text
 * comes from OpcUa_P_Memory_Alloc and is the caller's only on Good.
 */
#include "opcua_p_url.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <cstdio>
#include <cstring>

#include "opcua_p_memory.h"
#include "opcua_p_string.h"
#include "opcua_p_utilities.h"

namespace {

// Resolves an IPv4 host name or address text into a new dotted-decimal text.
OpcUa_StatusCode ResolveIPv4(const char* name, OpcUa_StringA* pHost)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* answer = nullptr;
    // An empty host is refused without a lookup; freeaddrinfo is needed only once an answer
    // exists.
    if (name[0] == '\0' || getaddrinfo(name, nullptr, &hints, &answer) != 0 || answer == nullptr)
    {
        return OpcUa_BadHostUnknown;
    }
    const auto* address = reinterpret_cast<const sockaddr_in*>(answer->ai_addr);
    // s_addr is in network byte order, so its bytes in memory are already in dotted order.
    const auto* b = reinterpret_cast<const unsigned char*>(&address->sin_addr.s_addr);
    auto* text = static_cast<char*>(OpcUa_P_Memory_Alloc(16));
    if (text == nullptr)
    {
        freeaddrinfo(answer);
        return OpcUa_BadOutOfMemory;
    }
    std::memset(text, 0, 16);
    std::snprintf(text, 16, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    // Freed only after printing, since b points into the answer.
    freeaddrinfo(answer);
    *pHost = text;
    return OpcUa_Good;
}

OpcUa_StatusCode CanonicalIPv6(const char* literal, OpcUa_StringA* pHost)
{
    in6_addr address{};
    if (inet_pton(AF_INET6, literal, &address) != 1)
    {
        return OpcUa_BadHostUnknown;
    }
    auto* text = static_cast<char*>(OpcUa_P_Memory_Alloc(INET6_ADDRSTRLEN));
    OpcUa_ReturnErrorIfAllocFailed(text);
    std::memset(text, 0, INET6_ADDRSTRLEN);
    // The reprint is canonical: for example "0:0:0:0:0:0:0:1" becomes "::1".
    inet_ntop(AF_INET6, &address, text, INET6_ADDRSTRLEN);
    *pHost = text;
    return OpcUa_Good;
}

// The port of the URL: the whole text after the host's ':' up to '/' or the
// end, all decimal digits (leading zeros allowed), else the scheme's default.
// BadSyntaxError for an empty port or one with any other character,
// BadOutOfRange above 65535, BadInvalidArgument for a scheme without a
// default.
OpcUa_StatusCode PortOf(const char* url, const char* after, OpcUa_UInt16* pPort)
{
    if (*after == ':')
    {
        const char* portStart = after + 1;
        const std::size_t portLength = std::strcspn(portStart, "/");
        if (portLength == 0)
        {
            return OpcUa_BadSyntaxError;
        }
        OpcUa_UInt32 value = 0;
        bool tooLarge = false;
        for (std::size_t i = 0; i < portLength; ++i)
        {
            const char c = portStart[i];
            if (c < '0' || c > '9')
            {
                return OpcUa_BadSyntaxError;
            }
            // Stops growing once past the range, so any number of digits is safe.
            if (!tooLarge)
            {
                value = value * 10 + static_cast<OpcUa_UInt32>(c - '0');
                // For 65536: after 6553 the fifth digit makes 65536, above the limit; 65535
                // passes.
                tooLarge = value > 65535;
            }
        }
        if (tooLarge)
        {
            return OpcUa_BadOutOfRange;
        }
        *pPort = static_cast<OpcUa_UInt16>(value);
    }
    else if (OpcUa_P_String_StrniCmp(url, "opc.tcp:", 5) == 0)
    {
        *pPort = OpcUa_P_DefaultPort_UaTcp;
    }
    else if (OpcUa_P_String_StrniCmp(url, "https:", 6) == 0)
    {
        *pPort = OpcUa_P_DefaultPort_Https;
    }
    else if (OpcUa_P_String_StrniCmp(url, "http:", 5) == 0)
    {
        *pPort = OpcUa_P_DefaultPort_Http;
    }
    else
    {
        return OpcUa_BadInvalidArgument;
    }
    return OpcUa_Good;
}

} // namespace

OpcUa_StatusCode OpcUa_P_ParseUrl(const OpcUa_CharA* url, OpcUa_StringA* pHost, OpcUa_UInt16* pPort,
                                  OpcUa_Byte* pTls)
{
    OpcUa_ReturnErrorIfArgumentNull(url);
    OpcUa_ReturnErrorIfArgumentNull(pHost);
    OpcUa_ReturnErrorIfArgumentNull(pPort);
    *pHost = nullptr;
    const char* slashes = std::strstr(url, "//");
    if (slashes == nullptr)
    {
        return OpcUa_BadSyntaxError;
    }
    OpcUa_Byte tls = OpcUa_P_String_StrniCmp(url, "https:", 6) == 0 ? 1 : 0;

    // Host part.
    const char* hostStart = slashes + 2;
    const char* hostEnd = nullptr;
    const char* after = nullptr;
    bool bracketed = *hostStart == '[';
    if (bracketed)
    {
        ++hostStart;
        hostEnd = std::strchr(hostStart, ']');
        if (hostEnd == nullptr)
        {
            return OpcUa_BadSyntaxError;
        }
        after = hostEnd + 1;
        // After ']' only a port, a path or the end may follow: "[::1]x" is a syntax error.
        if (*after != ':' && *after != '/' && *after != '\0')
        {
            return OpcUa_BadSyntaxError;
        }
    }
    else
    {
        hostEnd = hostStart + std::strcspn(hostStart, ":/");
        after = hostEnd;
    }

    std::size_t nameLength = static_cast<std::size_t>(hostEnd - hostStart);
    // Longer hosts are refused before the length is narrowed to 32 bits for the allocation.
    if (nameLength > 0xFFFF)
    {
        return OpcUa_BadHostUnknown;
    }
    auto* name = static_cast<char*>(OpcUa_P_Memory_Alloc(static_cast<OpcUa_UInt32>(nameLength + 1)));
    OpcUa_ReturnErrorIfAllocFailed(name);
    std::memcpy(name, hostStart, nameLength);
    name[nameLength] = '\0';
    OpcUa_StatusCode status = bracketed ? CanonicalIPv6(name, pHost) : ResolveIPv4(name, pHost);
    // The copy is freed whatever the result; only the resolvers' output goes to the caller.
    OpcUa_P_Memory_Free(name);
    if (OpcUa_IsBad(status))
    {
        return status;
    }
    // The host is judged before the scheme and port.
    OpcUa_UInt16 port = 0;
    status = PortOf(url, after, &port);
    if (OpcUa_IsBad(status))
    {
        // On a bad port the resolved host is released, so no failure leaves the caller owning
        // text.
        OpcUa_P_Memory_Free(*pHost);
        *pHost = nullptr;
        return status;
    }
    *pPort = port;
    if (pTls != nullptr)
    {
        *pTls = tls;
    }
    return OpcUa_Good;
}

// Parses arbitrary URL texts and checks each result against the parser's
// contract, once as it is and once with an allocation failing.
#include "fuzz_target.h"

#include <arpa/inet.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "opcua_p_memory.h"
#include "opcua_p_url.h"

namespace {

struct Outcome
{
    OpcUa_StatusCode status = OpcUa_Good;
    std::string host;
    OpcUa_UInt16 port = 0;
    OpcUa_Byte tls = 0;
};

void Require(bool condition)
{
    if (!condition)
    {
        std::abort();
    }
}

Outcome Parse(const std::string& url)
{
    constexpr OpcUa_UInt16 kPortUnset = 0xBEEF;
    constexpr OpcUa_Byte kTlsUnset = 0x5A;
    char sentinel = 0;
    OpcUa_StringA host = &sentinel;
    Outcome o;
    o.port = kPortUnset;
    o.tls = kTlsUnset;
    o.status = OpcUa_P_ParseUrl(url.c_str(), &host, &o.port, &o.tls);
    if (OpcUa_IsBad(o.status))
    {
        // Nothing handed out, and the outs other than the host untouched.
        Require(host == nullptr && o.port == kPortUnset && o.tls == kTlsUnset);
        return o;
    }
    Require(o.status == OpcUa_Good && host != nullptr);
    o.host = host;
    OpcUa_P_Memory_Free(host);
    // The host text is an address the socket layer can connect to.
    unsigned char address[16];
    Require(inet_pton(AF_INET, o.host.c_str(), address) == 1 || inet_pton(AF_INET6, o.host.c_str(), address) == 1);
    // The scheme is matched in any case, as the parser does.
    Require(o.tls == (url.size() >= 6 && strncasecmp(url.c_str(), "https:", 6) == 0 ? 1 : 0));
    return o;
}

} // namespace

namespace fuzz {

void ParseUrl(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
    {
        return;
    }
    const std::uint8_t failAt = data[0];
    const std::string url(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::string text = url.substr(0, url.find('\0'));
    const Outcome first = Parse(text);
    const Outcome again = Parse(text);
    Require(first.status == again.status && first.host == again.host && first.port == again.port &&
            first.tls == again.tls);
    if (failAt != 0)
    {
        OpcUa_P_Memory_SetFailingAllocation(failAt);
        const Outcome failed = Parse(text);
        OpcUa_P_Memory_SetFailingAllocation(0);
        // Either the failure missed the parse or the parse reports it.
        Require(failed.status == first.status || failed.status == OpcUa_BadOutOfMemory);
    }
}

} // namespace fuzz

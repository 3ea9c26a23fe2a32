/*
 * Keeps one current build-information pointer that starts at a constant text. Each append builds a
 * new heap text from the current one plus a backslash, the optional prefix and the text, then
 * frees the previous heap text. A flag records whether the current pointer is on the heap, so the
 * constant is never freed; Reset returns to the constant.
 */
#include "opcua_p_buildinfo.h"

#include <cstring>

#include "opcua_p_memory.h"

namespace {

// Platform, source time stamp, build date and time, vendor name, vendor
// information, compiler.
const char kBuildInfo[] = "Linux/TLS\\OPCUA_P_BUILDINFO_SOURCE_TIMESTAMP not set\\" __DATE__ " " __TIME__
                          "\\OPCUA_P_BUILDINFO_VENDOR_NAME not set\\OPCUA_P_BUILDINFO_VENDOR_INFO not set\\GNU C++ "
                          __VERSION__;

const char kConfigString[] =
    "TraceEnableTime:!0\\TraceToFile:0\\TraceMaxFileEntries:2000\\SocketListsStatic:0\\MaxSocketLists:60\\"
    "MaxSocketsPerList:60\\SupportSSL:!0\\SupportPolicyBasic128Rsa5:!0\\SupportPolicyBasic256:!0\\"
    "SupportPolicyNone:!0\\ListenIPv6:!0\\SupportPki:!0";

const char* g_buildInfo = kBuildInfo;
bool g_buildInfoOnHeap = false;

} // namespace

const OpcUa_CharA* OpcUa_P_AppendBuildInfo(const OpcUa_CharA* prefix, const OpcUa_CharA* text)
{
    if (text == nullptr)
    {
        return nullptr;
    }
    std::size_t current = std::strlen(g_buildInfo);
    std::size_t prefixLength = prefix != nullptr ? std::strlen(prefix) : 0;
    std::size_t textLength = std::strlen(text);
    // The size covers the old text, backslash, prefix, text and NUL. A 10-character text, prefix
    // "v:" and a 3-character text need 10 + 1 + 2 + 3 + 1 = 17 bytes.
    std::size_t size = current + 1 + prefixLength + textLength + 1;
    // The allocator takes a 32-bit size, so a larger sum is refused instead of being cut.
    if (size > 0xFFFFFFFFu)
    {
        return nullptr;
    }
    auto* buffer = static_cast<char*>(OpcUa_P_Memory_Alloc(static_cast<OpcUa_UInt32>(size)));
    if (buffer == nullptr)
    {
        return nullptr;
    }
    std::memcpy(buffer, g_buildInfo, current);
    buffer[current] = '\\';
    if (prefixLength > 0)
    {
        std::memcpy(buffer + current + 1, prefix, prefixLength);
    }
    std::memcpy(buffer + current + 1 + prefixLength, text, textLength);
    buffer[size - 1] = '\0';
    // The old text is freed only after the new one is complete, so a failed allocation above
    // leaves the current text valid.
    if (g_buildInfoOnHeap)
    {
        OpcUa_P_Memory_Free(const_cast<char*>(g_buildInfo));
    }
    g_buildInfo = buffer;
    g_buildInfoOnHeap = true;
    return buffer;
}

const OpcUa_CharA* OpcUa_P_GetBuildInfo()
{
    return g_buildInfo;
}

OpcUa_Void OpcUa_P_ResetBuildInfo()
{
    if (g_buildInfoOnHeap)
    {
        OpcUa_P_Memory_Free(const_cast<char*>(g_buildInfo));
    }
    g_buildInfo = kBuildInfo;
    g_buildInfoOnHeap = false;
}

const OpcUa_CharA* OpcUa_P_GetConfigString()
{
    return kConfigString;
}

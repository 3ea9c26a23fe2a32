/*
 * Holds the load-time stack configuration, publishes it as the process-wide record, and offers two
 * operations: filling numeric fields given as -1 with their defaults, and restoring the global
 * record to load-time values. The global's initialiser and the reset both copy the same constant,
 * so the two states match.
 */
#include "opcua_configuration.h"

namespace {

// Positional initialiser: entries must follow the struct's field order, so a field added or moved
// in the header needs this list edited to match; the numeric fields already hold their defaults.
constexpr OpcUa_StackConfiguration kLoadTimeConfiguration = {
    OpcUa_True,  // TraceEnabled
    0,           // TraceLevel
    OpcUa_Default_Serializer_MaxAlloc,
    OpcUa_Default_Serializer_MaxStringLength,
    OpcUa_Default_Serializer_MaxByteStringLength,
    OpcUa_Default_Serializer_MaxArrayLength,
    OpcUa_Default_Serializer_MaxMessageSize,
    OpcUa_False, // bSecureListener_ThreadPool_Enabled
    OpcUa_Default_SecureListener_ThreadPool_MinThreads,
    OpcUa_Default_SecureListener_ThreadPool_MaxThreads,
    OpcUa_Default_SecureListener_ThreadPool_MaxJobs,
    OpcUa_True,  // bSecureListener_ThreadPool_BlockOnAdd
    0xFFFFFFFFu, // uSecureListener_ThreadPool_Timeout: no default
    OpcUa_False, // bTcpListener_ClientThreadsEnabled
    OpcUa_Default_TcpListener_DefaultChunkSize,
    OpcUa_Default_TcpConnection_DefaultChunkSize,
    OpcUa_Default_TcpTransport_MaxMessageLength,
    OpcUa_Default_TcpTransport_MaxChunkCount,
    OpcUa_True,  // bTcpStream_ExpectWriteToBlock
};

// Only the exact sentinel -1 is replaced; 0 or -2, for example, stays as given.
void Default(OpcUa_Int32* field, OpcUa_Int32 value)
{
    if (*field == -1)
    {
        *field = value;
    }
}

} // namespace

OpcUa_StackConfiguration OpcUa_ProxyStubConfiguration = kLoadTimeConfiguration;

OpcUa_Void OpcUa_StackConfiguration_ApplyDefaults(OpcUa_StackConfiguration* c)
{
    if (c == nullptr)
    {
        return;
    }
    // Only the Int32 limits are touched; TraceLevel, the booleans and the unsigned timeout keep
    // the caller's values.
    Default(&c->iSerializer_MaxAlloc, OpcUa_Default_Serializer_MaxAlloc);
    Default(&c->iSerializer_MaxStringLength, OpcUa_Default_Serializer_MaxStringLength);
    Default(&c->iSerializer_MaxByteStringLength, OpcUa_Default_Serializer_MaxByteStringLength);
    Default(&c->iSerializer_MaxArrayLength, OpcUa_Default_Serializer_MaxArrayLength);
    Default(&c->iSerializer_MaxMessageSize, OpcUa_Default_Serializer_MaxMessageSize);
    Default(&c->iSecureListener_ThreadPool_MinThreads, OpcUa_Default_SecureListener_ThreadPool_MinThreads);
    Default(&c->iSecureListener_ThreadPool_MaxThreads, OpcUa_Default_SecureListener_ThreadPool_MaxThreads);
    Default(&c->iSecureListener_ThreadPool_MaxJobs, OpcUa_Default_SecureListener_ThreadPool_MaxJobs);
    Default(&c->iTcpListener_DefaultChunkSize, OpcUa_Default_TcpListener_DefaultChunkSize);
    Default(&c->iTcpConnection_DefaultChunkSize, OpcUa_Default_TcpConnection_DefaultChunkSize);
    Default(&c->iTcpTransport_MaxMessageLength, OpcUa_Default_TcpTransport_MaxMessageLength);
    Default(&c->iTcpTransport_MaxChunkCount, OpcUa_Default_TcpTransport_MaxChunkCount);
}

OpcUa_Void OpcUa_StackConfiguration_ResetGlobal()
{
    // Whole-record assignment, so trace fields changed at run time are restored too.
    OpcUa_ProxyStubConfiguration = kLoadTimeConfiguration;
}

// The stack's process-wide configuration. The proxy-stub start-up copies the
// caller's record into OpcUa_ProxyStubConfiguration (with
// OpcUa_StackConfiguration_ApplyDefaults); the trace, the string append cap,
// the message context and the transports read it. Until then it holds the
// defaults with the trace switched on and the level mask 0.
#pragma once

#include "opcua_statuscodes.h"

struct OpcUa_StackConfiguration
{
    OpcUa_Boolean TraceEnabled;
    OpcUa_UInt32  TraceLevel;
    OpcUa_Int32   iSerializer_MaxAlloc;
    OpcUa_Int32   iSerializer_MaxStringLength;
    OpcUa_Int32   iSerializer_MaxByteStringLength;
    OpcUa_Int32   iSerializer_MaxArrayLength;
    OpcUa_Int32   iSerializer_MaxMessageSize;
    OpcUa_Boolean bSecureListener_ThreadPool_Enabled;
    OpcUa_Int32   iSecureListener_ThreadPool_MinThreads;
    OpcUa_Int32   iSecureListener_ThreadPool_MaxThreads;
    OpcUa_Int32   iSecureListener_ThreadPool_MaxJobs;
    OpcUa_Boolean bSecureListener_ThreadPool_BlockOnAdd;
    OpcUa_UInt32  uSecureListener_ThreadPool_Timeout;
    OpcUa_Boolean bTcpListener_ClientThreadsEnabled;
    OpcUa_Int32   iTcpListener_DefaultChunkSize;
    OpcUa_Int32   iTcpConnection_DefaultChunkSize;
    OpcUa_Int32   iTcpTransport_MaxMessageLength;
    OpcUa_Int32   iTcpTransport_MaxChunkCount;
    OpcUa_Boolean bTcpStream_ExpectWriteToBlock;
};

// Defaults that replace a numeric field given as -1.
inline constexpr OpcUa_Int32 OpcUa_Default_Serializer_MaxAlloc = 16777216;
inline constexpr OpcUa_Int32 OpcUa_Default_Serializer_MaxStringLength = 16777216;
inline constexpr OpcUa_Int32 OpcUa_Default_Serializer_MaxByteStringLength = 16777216;
inline constexpr OpcUa_Int32 OpcUa_Default_Serializer_MaxArrayLength = 65536;
inline constexpr OpcUa_Int32 OpcUa_Default_Serializer_MaxMessageSize = 16777216;
inline constexpr OpcUa_Int32 OpcUa_Default_SecureListener_ThreadPool_MinThreads = 5;
inline constexpr OpcUa_Int32 OpcUa_Default_SecureListener_ThreadPool_MaxThreads = 5;
inline constexpr OpcUa_Int32 OpcUa_Default_SecureListener_ThreadPool_MaxJobs = 20;
inline constexpr OpcUa_Int32 OpcUa_Default_TcpListener_DefaultChunkSize = 65536;
inline constexpr OpcUa_Int32 OpcUa_Default_TcpConnection_DefaultChunkSize = 65536;
inline constexpr OpcUa_Int32 OpcUa_Default_TcpTransport_MaxMessageLength = 16777216;
inline constexpr OpcUa_Int32 OpcUa_Default_TcpTransport_MaxChunkCount = 0;

// The configuration in force. Written by the proxy-stub start-up on the
// host's thread before any other thread of the stack exists; read-only
// afterwards (the trace setters change the first two fields under the trace
// mutex).
extern OpcUa_StackConfiguration OpcUa_ProxyStubConfiguration;

// Replaces every numeric field holding -1 that has a default by that default.
// Fields without a default (uSecureListener_ThreadPool_Timeout) keep their
// value; 0 and every other value are kept. NULL is ignored.
OpcUa_Void OpcUa_StackConfiguration_ApplyDefaults(OpcUa_StackConfiguration* pConfiguration);

// Resets OpcUa_ProxyStubConfiguration to its load-time state: trace on, level
// mask 0, every defaulted field at its default, the rest -1 or false.
OpcUa_Void OpcUa_StackConfiguration_ResetGlobal();

/*
 * Keeps a process-wide, reference-counted start and stop of the proxy-stub layer. The first
 * Initialize stores the configuration and then starts trace, network, the encodeable type table
 * and the namespace table, whose first entry is the standard URI. Each step that succeeds is
 * recorded in g_started, so a failed start or the last Clear undoes exactly those steps in
 * reverse. Channel and second-user counts are atomic, and SetConfiguration is refused while either
 * is above zero. GetConfigurationString rebuilds a fixed-size text of backslash-separated
 * key:value pairs on each call, while the version and static configuration texts are constants.
 */
#include "opcua_proxystub.h"

#include <atomic>
#include <cstdio>

#include "opcua_memory.h"
#include "opcua_mutex.h"
#include "opcua_p_socket.h"
#include "opcua_p_timer.h"
#include "opcua_trace.h"
#include "opcua_types.h"

// After start-up its only entry is the standard URI; ReplaceNamespaceTable swaps its whole
// content.
OpcUa_StringTable OpcUa_ProxyStub_g_NamespaceUris;
const OpcUa_CharA* const OpcUa_ProxyStub_StandardNamespaceUri = "http://opcfoundation.org/UA/";

namespace {

// Created by the first Initialize and deleted by StopStarted, so an Initialize after a full stop
// creates a fresh one.
OpcUa_Mutex g_mutex = nullptr;
// Counts the Initialize calls not yet matched by a Clear and is changed only under g_mutex.
OpcUa_UInt32 g_references = 0;
// The counts outlive the global mutex: a channel deleted after the last
// Clear must still leave the count, or every later start would be refused.
std::atomic<OpcUa_Int32> g_channels{0};
std::atomic<OpcUa_Int32> g_secondUsers{0};
// Allocated on first use with one extra byte for a terminator, refilled on every
// GetConfigurationString call and freed by StopStarted.
OpcUa_CharA* g_configurationText = nullptr;

constexpr OpcUa_UInt32 kConfigurationTextSize = 800;

// The start-up steps the first user completed, so that a failure and the
// last Clear undo exactly those.
struct Started
{
    bool trace = false;
    bool network = false;
    bool types = false;
    bool namespaces = false;
};
Started g_started;

// Stops what the start-up began, in reverse order of starting, then the
// platform timer module (started by the platform start-up, stopped here so
// that the network threads are gone first).
void StopStarted(bool stopTimers)
{
    // The buffer is freed whatever the flags say, since BuildConfigurationText can allocate it
    // outside start-up.
    if (g_configurationText != nullptr)
    {
        OpcUa_Memory_Free(g_configurationText);
        g_configurationText = nullptr;
    }
    if (g_started.network)
    {
        OpcUa_Trace(OpcUa_TraceLevel_Info, "OpcUa_ProxyStub_Clear: Network Module...\n");
        (void)OpcUa_P_Socket_CleanupNetwork();
    }
    // Only the last Clear passes true; a failed Initialize passes false.
    if (stopTimers) OpcUa_P_Timer_Cleanup();
    if (g_started.network) OpcUa_Trace(OpcUa_TraceLevel_Info, "OpcUa_ProxyStub_Clear: Network Module done!\n");
    if (g_started.trace) OpcUa_Trace_Clear();
    if (g_started.types) OpcUa_EncodeableTypeTable_Delete(&OpcUa_ProxyStub_g_EncodeableTypes);
    if (g_started.namespaces) OpcUa_StringTable_Clear(&OpcUa_ProxyStub_g_NamespaceUris);
    // With the flags reset, AddKnownTypes and ReplaceNamespaceTable answer BadInvalidState until
    // the next start.
    g_started = Started{};
    if (g_mutex != nullptr) OpcUa_Mutex_Delete(&g_mutex);
}

OpcUa_StatusCode StartFirstUser(const OpcUa_StackConfiguration* pConfiguration)
{
    // The configuration is stored before anything starts. This needs the mutex that Initialize has
    // just created, and it fails while any channel or second user is counted, which aborts the
    // start.
    OpcUa_ReturnErrorIfBad(OpcUa_ProxyStub_SetConfiguration(pConfiguration));

    OpcUa_ReturnErrorIfBad(OpcUa_Trace_Initialize());
    // Each flag is set only after its step returns Good, so StopStarted never undoes a step that
    // failed.
    g_started.trace = true;
    OpcUa_Trace(OpcUa_TraceLevel_Info, "OpcUa_ProxyStub_Initialize: Tracer has been initialized!\n");

    OpcUa_Trace(OpcUa_TraceLevel_Info, "OpcUa_ProxyStub_Initialize: Network Module...\n");
    OpcUa_ReturnErrorIfBad(OpcUa_P_Socket_InitializeNetwork());
    g_started.network = true;
    OpcUa_Trace(OpcUa_TraceLevel_Info, "OpcUa_ProxyStub_Initialize: Network Module done!\n");

    OpcUa_ReturnErrorIfBad(OpcUa_EncodeableTypeTable_Create(&OpcUa_ProxyStub_g_EncodeableTypes));
    g_started.types = true;
    // The generated list is constant; the table copies each record.
    OpcUa_ReturnErrorIfBad(OpcUa_EncodeableTypeTable_AddTypes(
        &OpcUa_ProxyStub_g_EncodeableTypes, const_cast<OpcUa_EncodeableType**>(OpcUa_KnownTypes)));

    OpcUa_StringTable_Initialize(&OpcUa_ProxyStub_g_NamespaceUris);
    // Initializing returns no status, so the flag is set before AddStrings; a failed add still
    // gets the table cleared.
    g_started.namespaces = true;
    const OpcUa_CharA* uris[] = {OpcUa_ProxyStub_StandardNamespaceUri, nullptr};
    OpcUa_ReturnErrorIfBad(OpcUa_StringTable_AddStrings(&OpcUa_ProxyStub_g_NamespaceUris, uris, false));
    return OpcUa_Good;
}

// Appends "key:value\" within the text's room; false when it does not fit.
bool Append(OpcUa_UInt32& used, const char* key, const char* format, unsigned long long uvalue, long long ivalue,
            bool isSigned)
{
    // room is what is left of the text. A pair is rejected unless its characters plus the
    // terminator fit: with used 790, room is 10, and "TraceLevel:3\" (n 13) fails.
    OpcUa_UInt32 room = kConfigurationTextSize - used;
    char pair[128];
    int n = isSigned ? std::snprintf(pair, sizeof pair, "%s:%lld\\", key, ivalue)
                     : std::snprintf(pair, sizeof pair, "%s:%llu\\", key, uvalue);
    (void)format;
    if (n < 0 || static_cast<OpcUa_UInt32>(n) >= room) return false;
    // Copies n+1 bytes including the terminator; used then advances by n only, so the next pair
    // overwrites that terminator.
    for (int i = 0; i <= n; ++i) g_configurationText[used + static_cast<OpcUa_UInt32>(i)] = pair[i];
    used += static_cast<OpcUa_UInt32>(n);
    return true;
}

OpcUa_StatusCode BuildConfigurationText()
{
    if (g_configurationText == nullptr)
    {
        g_configurationText = static_cast<OpcUa_CharA*>(OpcUa_Memory_Alloc(kConfigurationTextSize + 1));
        OpcUa_ReturnErrorIfAllocFailed(g_configurationText);
    }
    // All kConfigurationTextSize+1 bytes are zeroed, so a text built partway is always terminated.
    for (OpcUa_UInt32 i = 0; i <= kConfigurationTextSize; ++i) g_configurationText[i] = 0;
    const OpcUa_StackConfiguration& c = OpcUa_ProxyStubConfiguration;
    struct Field
    {
        const char* key;
        bool isSigned;
        long long value;
    };
    // Flags are stored as 0 or 1, and isSigned picks signed or unsigned printing of the value,
    // which is held as long long and cast back for unsigned.
    const Field fields[] = {
        {"TraceEnabled", false, c.TraceEnabled ? 1 : 0},
        {"TraceLevel", false, c.TraceLevel},
        {"iSerializer_MaxAlloc", true, c.iSerializer_MaxAlloc},
        {"iSerializer_MaxStringLength", true, c.iSerializer_MaxStringLength},
        {"iSerializer_MaxByteStringLength", true, c.iSerializer_MaxByteStringLength},
        {"iSerializer_MaxArrayLength", true, c.iSerializer_MaxArrayLength},
        {"iSerializer_MaxMessageSize", true, c.iSerializer_MaxMessageSize},
        {"bSecureListener_ThreadPool_Enabled", false, c.bSecureListener_ThreadPool_Enabled ? 1 : 0},
        {"iSecureListener_ThreadPool_MinThreads", true, c.iSecureListener_ThreadPool_MinThreads},
        {"iSecureListener_ThreadPool_MaxThreads", true, c.iSecureListener_ThreadPool_MaxThreads},
        {"iSecureListener_ThreadPool_MaxJobs", true, c.iSecureListener_ThreadPool_MaxJobs},
        {"bSecureListener_ThreadPool_BlockOnAdd", false, c.bSecureListener_ThreadPool_BlockOnAdd ? 1 : 0},
        {"uSecureListener_ThreadPool_Timeout", false, c.uSecureListener_ThreadPool_Timeout},
        {"bTcpListener_ClientThreadsEnabled", false, c.bTcpListener_ClientThreadsEnabled ? 1 : 0},
        {"iTcpListener_DefaultChunkSize", true, c.iTcpListener_DefaultChunkSize},
        {"iTcpConnection_DefaultChunkSize", true, c.iTcpConnection_DefaultChunkSize},
        {"iTcpTransport_MaxMessageLength", true, c.iTcpTransport_MaxMessageLength},
        {"iTcpTransport_MaxChunkCount", true, c.iTcpTransport_MaxChunkCount},
        {"bTcpStream_ExpectWriteToBlock", false, c.bTcpStream_ExpectWriteToBlock ? 1 : 0},
    };
    OpcUa_UInt32 used = 0;
    bool first = true;
    for (const Field& f : fields)
    {
        if (!Append(used, f.key, nullptr, static_cast<unsigned long long>(f.value), f.value, f.isSigned))
            return first ? OpcUa_BadInternalError : OpcUa_BadOutOfMemory;
        first = false;
    }
    return OpcUa_Good;
}

// Lowers a count that is above 0; a count never goes below 0.
void DecrementToZero(std::atomic<OpcUa_Int32>& count)
{
    // On failure compare_exchange_weak reloads n, so the loop retries with the current value and
    // stops at 0: 1 becomes 0, and 0 stays 0 instead of -1.
    OpcUa_Int32 n = count.load();
    while (n > 0 && !count.compare_exchange_weak(n, n - 1))
    {
    }
}

#define KV_STRINGIFY2(x) #x
#define KV_STRINGIFY(x) KV_STRINGIFY2(x)
#if defined(__clang__)
#define KV_COMPILER "clang " __clang_version__
#elif defined(__GNUC__)
#define KV_COMPILER "gcc " KV_STRINGIFY(__GNUC__) "." KV_STRINGIFY(__GNUC_MINOR__) "." KV_STRINGIFY(__GNUC_PATCHLEVEL__)
#else
#define KV_COMPILER "unknown compiler"
#endif

}  // namespace

OpcUa_StatusCode OpcUa_ProxyStub_SetConfiguration(const OpcUa_StackConfiguration* pConfiguration)
{
    OpcUa_ReturnErrorIfArgumentNull(pConfiguration);
    // Without a mutex the layer was never started or has been fully stopped, so there is nothing
    // to configure.
    if (g_mutex == nullptr) return OpcUa_BadInvalidState;
    OpcUa_MutexHolder lock(g_mutex);
    // The configuration is fixed while a channel or second user is counted.
    if (g_channels.load() != 0 || g_secondUsers.load() != 0) return OpcUa_BadInvalidState;
    OpcUa_ProxyStubConfiguration = *pConfiguration;
    // Defaults are applied to the stored copy, not to the caller's record.
    OpcUa_StackConfiguration_ApplyDefaults(&OpcUa_ProxyStubConfiguration);
    return OpcUa_Good;
}

OpcUa_StatusCode OpcUa_ProxyStub_Initialize(const OpcUa_StackConfiguration* pConfiguration)
{
    OpcUa_ReturnErrorIfArgumentNull(pConfiguration);
    // The mutex is created by the first call, before any lock exists to guard it.
    if (g_mutex == nullptr) OpcUa_ReturnErrorIfBad(OpcUa_Mutex_Create(&g_mutex));

    {
        OpcUa_MutexHolder lock(g_mutex);
        // Only the call that takes the count from 0 to 1 runs start-up; every later call returns
        // Good at once and ignores its configuration.
        if (++g_references != 1) return OpcUa_Good;
    }

    OpcUa_StatusCode status = StartFirstUser(pConfiguration);
    if (OpcUa_IsBad(status))
    {
        // Only the steps that ran are undone; the timer module belongs to the
        // platform start-up, whose caller stops it.
        g_references = 0;
        // StopStarted also deletes the mutex, so the next Initialize begins from nothing.
        StopStarted(false);
        return status;
    }
    return OpcUa_Good;
}

OpcUa_Void OpcUa_ProxyStub_Clear()
{
    if (g_mutex == nullptr) return;
    {
        // The last user goes on after the holder: the stop deletes the mutex.
        OpcUa_MutexHolder lock(g_mutex);
        // A Clear with the count already at 0 does nothing instead of wrapping the unsigned count.
        if (g_references == 0 || --g_references != 0) return;
    }
    StopStarted(true);
}

OpcUa_Void OpcUa_ProxyStub_IncrementChannelCount()
{
    ++g_channels;
}

OpcUa_Void OpcUa_ProxyStub_DecrementChannelCount()
{
    DecrementToZero(g_channels);
}

OpcUa_Void OpcUa_ProxyStub_IncrementSecondCount()
{
    ++g_secondUsers;
}

OpcUa_Void OpcUa_ProxyStub_DecrementSecondCount()
{
    DecrementToZero(g_secondUsers);
}

OpcUa_Int32 OpcUa_ProxyStub_GetChannelCount()
{
    return g_channels.load();
}

OpcUa_StatusCode OpcUa_ProxyStub_AddKnownTypes(OpcUa_EncodeableType** ppTypes)
{
    OpcUa_ReturnErrorIfArgumentNull(ppTypes);
    if (!g_started.types) return OpcUa_BadInvalidState;
    OpcUa_StatusCode status = OpcUa_EncodeableTypeTable_AddTypes(&OpcUa_ProxyStub_g_EncodeableTypes, ppTypes);
    return OpcUa_IsBad(status) ? status : OpcUa_StatusCode_Success(status);
}

OpcUa_StatusCode OpcUa_ProxyStub_ReplaceNamespaceTable(const OpcUa_CharA** ppNamespaceUris, OpcUa_Boolean bMakeCopy)
{
    OpcUa_ReturnErrorIfArgumentNull(ppNamespaceUris);
    if (!g_started.namespaces) return OpcUa_BadInvalidState;
    // The table is cleared before the new strings are added, so a failed add leaves it empty.
    OpcUa_StringTable_Clear(&OpcUa_ProxyStub_g_NamespaceUris);
    return OpcUa_StringTable_AddStrings(&OpcUa_ProxyStub_g_NamespaceUris, ppNamespaceUris, bMakeCopy);
}

const OpcUa_CharA* OpcUa_ProxyStub_GetVersionString()
{
    // Fields are separated by backslashes; the date and time are those of the build, and the last
    // field names the compiler chosen above.
    return "1.0.0.0.0\\" "SourceTimestamp\\" __DATE__ " " __TIME__ "\\" "Korvane\\" "tarnisk OPC UA stack\\" KV_COMPILER;
}

const OpcUa_CharA* OpcUa_ProxyStub_GetStaticConfigurationString()
{
    // Constant text in the same key:value form, returned as written with nothing computed.
    return "UseSafeFunction:!0\\Force32BitEnums:!0\\Multithreaded:!0\\Synchronized:!0\\ThreadPoolSupported:!0\\"
           "ThreadPoolDynamicSize:0\\ThreadPoolReloopTime:500\\TraceLength:200\\SecurityTokenLifeTimeMin:600000\\"
           "SecurityTokenLifeTimeMax:3600000\\SecureListenerWatchdogInterval:10000\\"
           "SecureListenerInactiveChannelLifetime:1\\SecureConnectionTimeoutInterval:1000\\SocketBlockingWrite:0\\"
           "TcpListenerMaxConnections:50\\TcpListenerUseExtraSocket:0\\"
           "TcpListenerReUseAddr:OPCUA_P_SOCKET_USE_REUSEADDR\\HttpsMaxReceiveMessageLength:100*65536\\"
           "HttpsMaxReceiveHeaderLength:1024\\HttpsMaxReceiveHeaderCount:20\\HttpsMaxSendHeaderLength:350\\"
           "HttpsMaxSendMessageLength:200*350 + 262144 + 3\\HttpsConnectionTimeoutInterval:1000\\"
           "HttpsConnectionMaxPendingRequests:10\\HttpsListenerMaxConnections:50";
}

const OpcUa_CharA* OpcUa_ProxyStub_GetConfigurationString()
{
    // Before start-up or after the last Clear, a fixed message is returned instead of the text.
    if (g_mutex == nullptr || g_references == 0) return "ProxyStub not initialized!";
    OpcUa_MutexHolder lock(g_mutex);
    // The returned pointer is the shared buffer, which the next call rebuilds in place.
    return OpcUa_IsBad(BuildConfigurationText()) ? "Could not update ConfigString!" : g_configurationText;
}

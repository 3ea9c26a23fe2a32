#include "opcua_p_startup.h"

#include "opcua_p_buildinfo.h"
#include "opcua_p_cryptofactory.h"
#include "opcua_p_memory.h"
#include "opcua_p_openssl.h"
#include "opcua_p_timer.h"

OpcUa_StatusCode OpcUa_P_Initialize()
{
    OpcUa_ReturnErrorIfBad(OpcUa_P_Timer_Initialize());
    OpcUa_ReturnErrorIfBad(OpcUa_P_OpenSSL_Initialize());
    return OpcUa_P_CryptoApi_Initialize();
}

OpcUa_StatusCode OpcUa_P_Clean()
{
    OpcUa_P_ResetBuildInfo();
    OpcUa_P_OpenSSL_Cleanup();
    // Releasing a random source that was never acquired is no failure of
    // the shut-down.
    (void)OpcUa_P_CryptoApi_Clean();
    // The blocks this thread's allocator cache keeps go back to the heap:
    // nothing the stack allocated stays held between two commands.
    OpcUa_P_Memory_ReleaseCache();
    return OpcUa_Good;
}

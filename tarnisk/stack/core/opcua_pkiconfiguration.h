// The record that selects and configures a PKI provider. Its five texts
// belong to whoever filled it: OpcUa_PkiConfiguration_Clear frees every
// non-NULL one with OpcUa_Memory_Free, so a record filled with constant
// texts is initialised and never cleared. Used by one thread at a time.
#pragma once

#include "opcua_statuscodes.h"

// Flag bits read by the PKI providers.
inline constexpr OpcUa_UInt32 OpcUa_Pki_Flag_CheckRevocation = 0x1;
inline constexpr OpcUa_UInt32 OpcUa_Pki_Flag_AddDefaultPaths = 0x2;

struct OpcUa_PkiConfiguration
{
    OpcUa_StringA strPkiType;                     // "None", "OpenSSL" or "WIN32"
    OpcUa_StringA strTrustedCertificateListLocation;
    OpcUa_StringA strRevokedCertificateListLocation;
    OpcUa_StringA strIssuerCertificateStoreLocation;
    OpcUa_StringA strRevokedIssuerCertificateListLocation;
    OpcUa_UInt32  uFlags;
};

// All fields zero. BadInvalidArgument for NULL.
[[nodiscard]] OpcUa_StatusCode OpcUa_PkiConfiguration_Initialize(OpcUa_PkiConfiguration* pConfiguration);
// Frees each non-NULL text and sets it NULL. BadInvalidArgument for NULL.
[[nodiscard]] OpcUa_StatusCode OpcUa_PkiConfiguration_Clear(OpcUa_PkiConfiguration* pConfiguration);
// Clears and frees a heap record, *ppConfiguration NULL. BadInvalidArgument
// for a NULL pointer or record.
[[nodiscard]] OpcUa_StatusCode OpcUa_PkiConfiguration_Delete(OpcUa_PkiConfiguration** ppConfiguration);

// A record that holds a PKI configuration of its own.
struct OpcUa_PkiConfigurationHolder
{
    OpcUa_PkiConfiguration Configuration;
};

// Initialises the held configuration (all fields zero). BadInvalidArgument
// for NULL.
[[nodiscard]] OpcUa_StatusCode OpcUa_PkiConfigurationHolder_Initialize(OpcUa_PkiConfigurationHolder* pHolder);

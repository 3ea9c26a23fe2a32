/*
 * Sets up and tears down the PKI configuration record. Initialize zeroes it, Clear frees its five
 * texts in one loop over their addresses, and Delete clears a heap record and then frees it.
 */
#include "opcua_pkiconfiguration.h"

#include <cstring>

#include "opcua_memory.h"

OpcUa_StatusCode OpcUa_PkiConfiguration_Initialize(OpcUa_PkiConfiguration* pConfiguration)
{
    OpcUa_ReturnErrorIfArgumentNull(pConfiguration);
    std::memset(pConfiguration, 0, sizeof(*pConfiguration));
    return OpcUa_Good;
}

OpcUa_StatusCode OpcUa_PkiConfiguration_Clear(OpcUa_PkiConfiguration* pConfiguration)
{
    OpcUa_ReturnErrorIfArgumentNull(pConfiguration);
    // Taking each field's address lets the loop free the text and also set the field itself to
    // NULL; uFlags is left as it is.
    OpcUa_StringA* texts[] = {&pConfiguration->strPkiType, &pConfiguration->strTrustedCertificateListLocation,
                              &pConfiguration->strRevokedCertificateListLocation,
                              &pConfiguration->strIssuerCertificateStoreLocation,
                              &pConfiguration->strRevokedIssuerCertificateListLocation};
    for (OpcUa_StringA* text : texts)
    {
        OpcUa_Memory_Free(*text);
        *text = nullptr;
    }
    return OpcUa_Good;
}

OpcUa_StatusCode OpcUa_PkiConfiguration_Delete(OpcUa_PkiConfiguration** ppConfiguration)
{
    OpcUa_ReturnErrorIfArgumentNull(ppConfiguration);
    OpcUa_ReturnErrorIfArgumentNull(*ppConfiguration);
    (void)OpcUa_PkiConfiguration_Clear(*ppConfiguration);
    OpcUa_Memory_Free(*ppConfiguration);
    *ppConfiguration = nullptr;
    return OpcUa_Good;
}

OpcUa_StatusCode OpcUa_PkiConfigurationHolder_Initialize(OpcUa_PkiConfigurationHolder* pHolder)
{
    // The holder is checked here because Initialize receives the address of its member, not the
    // holder.
    OpcUa_ReturnErrorIfArgumentNull(pHolder);
    return OpcUa_PkiConfiguration_Initialize(&pHolder->Configuration);
}

/*
 * Routes calls on a PKI provider record to the function pointers it holds. The two templates in
 * the unnamed namespace do the checking: each rejects a NULL provider and returns BadNotSupported
 * when the chosen slot is empty. Otherwise each calls the slot, passing the provider first or, for
 * the private-key file slots, not at all. Creating and deleting a provider go to the platform
 * directly, without these checks.
 */
#include "opcua_pki.h"

namespace {

// Slot is deduced from the pointer-to-member, so each front end names its slot as
// &OpcUa_PKIProvider::X and the compiler checks the forwarded arguments against that slot's
// parameters; they are passed on by value.
template <typename Slot, typename... Args>
OpcUa_StatusCode CallSlot(OpcUa_PKIProvider* pProvider, Slot* OpcUa_PKIProvider::*slot, Args... args)
{
    OpcUa_ReturnErrorIfArgumentNull(pProvider);
    // The slot is read once into a local, so the NULL test and the call use the same pointer.
    Slot* function = pProvider->*slot;
    if (function == nullptr)
    {
        return OpcUa_BadNotSupported;
    }
    // The provider goes in as the first argument, followed by the caller's arguments in their
    // order.
    return function(pProvider, args...);
}

// The private-key file slots take no provider; they are checked alike.
template <typename Slot, typename... Args>
OpcUa_StatusCode CallFileSlot(OpcUa_PKIProvider* pProvider, Slot* OpcUa_PKIProvider::*slot, Args... args)
{
    OpcUa_ReturnErrorIfArgumentNull(pProvider);
    Slot* function = pProvider->*slot;
    if (function == nullptr)
    {
        return OpcUa_BadNotSupported;
    }
    return function(args...);
}

} // namespace

OpcUa_StatusCode OpcUa_PKIProvider_Create(OpcUa_PkiConfiguration* pConfiguration, OpcUa_PKIProvider* pProvider)
{
    // No slot checks here: the platform function receives the configuration and record as given.
    return OpcUa_P_PKIProvider_Create(pConfiguration, pProvider);
}

OpcUa_StatusCode OpcUa_PKIProvider_Delete(OpcUa_PKIProvider* pProvider)
{
    return OpcUa_P_PKIProvider_Delete(pProvider);
}

OpcUa_StatusCode OpcUa_PKI_ValidateCertificate(OpcUa_PKIProvider* pProvider, OpcUa_ByteString* pCertificate,
                                               OpcUa_Void* pCertificateStore, OpcUa_Int32* pValidationCode)
{
    // For example, a provider whose ValidateCertificate slot is NULL gets BadNotSupported, and
    // pValidationCode is not passed to anything.
    return CallSlot(pProvider, &OpcUa_PKIProvider::ValidateCertificate, pCertificate, pCertificateStore,
                    pValidationCode);
}

OpcUa_StatusCode OpcUa_PKI_OpenCertificateStore(OpcUa_PKIProvider* pProvider, OpcUa_Void** ppCertificateStore)
{
    return CallSlot(pProvider, &OpcUa_PKIProvider::OpenCertificateStore, ppCertificateStore);
}

OpcUa_StatusCode OpcUa_PKI_SaveCertificate(OpcUa_PKIProvider* pProvider, OpcUa_ByteString* pCertificate,
                                           OpcUa_Void* pCertificateStore, OpcUa_Void* pSaveHandle)
{
    return CallSlot(pProvider, &OpcUa_PKIProvider::SaveCertificate, pCertificate, pCertificateStore, pSaveHandle);
}

OpcUa_StatusCode OpcUa_PKI_LoadCertificate(OpcUa_PKIProvider* pProvider, OpcUa_Void* pLoadHandle,
                                           OpcUa_Void* pCertificateStore, OpcUa_ByteString* pCertificate)
{
    return CallSlot(pProvider, &OpcUa_PKIProvider::LoadCertificate, pLoadHandle, pCertificateStore, pCertificate);
}

OpcUa_StatusCode OpcUa_PKI_CloseCertificateStore(OpcUa_PKIProvider* pProvider, OpcUa_Void** ppCertificateStore)
{
    return CallSlot(pProvider, &OpcUa_PKIProvider::CloseCertificateStore, ppCertificateStore);
}

OpcUa_StatusCode OpcUa_PKI_LoadPrivateKeyFromFile(OpcUa_PKIProvider* pProvider, const OpcUa_CharA* privateKeyFile,
                                                  OpcUa_Int32 fileFormat, const OpcUa_CharA* password,
                                                  OpcUa_ByteString* pPrivateKey)
{
    // The provider is needed only to find the slot; the slot itself receives just the file name,
    // format, password and key.
    return CallFileSlot(pProvider, &OpcUa_PKIProvider::LoadPrivateKeyFromFile, privateKeyFile, fileFormat, password,
                        pPrivateKey);
}

OpcUa_StatusCode OpcUa_PKI_SavePrivateKeyToFile(OpcUa_PKIProvider* pProvider, const OpcUa_CharA* privateKeyFile,
                                                OpcUa_Int32 fileFormat, const OpcUa_CharA* password,
                                                OpcUa_ByteString* pPrivateKey)
{
    return CallFileSlot(pProvider, &OpcUa_PKIProvider::SavePrivateKeyToFile, privateKeyFile, fileFormat, password,
                        pPrivateKey);
}

// The PKI provider factory, the None kind and the splitting of certificate
// chains.
#include <openssl/err.h>

#include <cstring>

#include "opcua_p_memory.h"
#include "opcua_p_openssl.h"
#include "opcua_p_openssl_internal.h"
#include "opcua_p_pki.h"

// Fills the provider's function table from the configuration's strPkiType. "None" installs entries
// that return BadNotSupported, "OpenSSL" installs the OpenSSL entries, and any other kind returns
// BadNotSupported. Handle stores the configuration pointer itself, not a copy, so the
// configuration must outlive the provider and every call made through it.
OpcUa_StatusCode OpcUa_P_PKIProvider_Create(OpcUa_PkiConfiguration* pConfiguration, OpcUa_PKIProvider* pProvider)
{
    OpcUa_ReturnErrorIfArgumentNull(pConfiguration);
    OpcUa_ReturnErrorIfArgumentNull(pProvider);
    pProvider->Handle = pConfiguration;
    OpcUa_ReturnErrorIfArgumentNull(pConfiguration->strPkiType);
    const OpcUa_CharA* kind = pConfiguration->strPkiType;
    // The comparison is exact and case-sensitive. For example, "none" or "OpenSSL " with a
    // trailing space matches neither branch and ends in BadNotSupported.
    if (std::strcmp(kind, "None") == 0)
    {
        pProvider->ValidateCertificate = OpcUa_P_NonePKI_ValidateCertificate;
        pProvider->LoadPrivateKeyFromFile = OpcUa_P_NonePKI_LoadPrivateKey;
        pProvider->SavePrivateKeyToFile = OpcUa_P_NonePKI_SavePrivateKey;
        pProvider->OpenCertificateStore = OpcUa_P_NonePKI_OpenCertificateStore;
        pProvider->SaveCertificate = OpcUa_P_NonePKI_SaveCertificate;
        pProvider->LoadCertificate = OpcUa_P_NonePKI_LoadCertificate;
        pProvider->CloseCertificateStore = OpcUa_P_NonePKI_CloseCertificateStore;
        pProvider->SplitCertificateChain = OpcUa_P_NonePKI_SplitCertificateChain;
        return OpcUa_Good;
    }
    if (std::strcmp(kind, "OpenSSL") == 0)
    {
        pProvider->ValidateCertificate = OpcUa_P_OpenSSL_PKI_ValidateCertificate;
        pProvider->LoadPrivateKeyFromFile = OpcUa_P_OpenSSL_PKI_LoadPrivateKeyFromFile;
        pProvider->SavePrivateKeyToFile = OpcUa_P_OpenSSL_PKI_SavePrivateKeyToFile;
        pProvider->OpenCertificateStore = OpcUa_P_OpenSSL_PKI_OpenCertificateStore;
        pProvider->SaveCertificate = OpcUa_P_OpenSSL_PKI_SaveCertificate;
        pProvider->LoadCertificate = OpcUa_P_OpenSSL_PKI_LoadCertificate;
        pProvider->CloseCertificateStore = OpcUa_P_OpenSSL_PKI_CloseCertificateStore;
        // Chain splitting uses the DER splitter defined further down in this file, not a store
        // routine of the OpenSSL kind.
        pProvider->SplitCertificateChain = OpcUa_P_PKI_SplitCertificateChain;
        return OpcUa_Good;
    }
    // "WIN32" names the Windows certificate store, which this platform does
    // not have.
    return OpcUa_BadNotSupported;
}

// Nulls the handle and the listed entries, so the provider keeps no pointers into the
// configuration. It frees nothing: Create allocated nothing, and the configuration stays the
// caller's.
OpcUa_StatusCode OpcUa_P_PKIProvider_Delete(OpcUa_PKIProvider* pProvider)
{
    OpcUa_ReturnErrorIfArgumentNull(pProvider);
    pProvider->Handle = nullptr;
    pProvider->ValidateCertificate = nullptr;
    pProvider->LoadPrivateKeyFromFile = nullptr;
    pProvider->SavePrivateKeyToFile = nullptr;
    pProvider->OpenCertificateStore = nullptr;
    pProvider->SaveCertificate = nullptr;
    pProvider->LoadCertificate = nullptr;
    pProvider->CloseCertificateStore = nullptr;
    return OpcUa_Good;
}

// Each None entry ignores its arguments, writes no output and returns BadNotSupported, so a caller
// learns that the PKI operation isn't available rather than getting an empty result.
OpcUa_StatusCode OpcUa_P_NonePKI_ValidateCertificate(OpcUa_PKIProvider*, OpcUa_ByteString*, OpcUa_Void*, OpcUa_Int32*)
{
    return OpcUa_BadNotSupported;
}

OpcUa_StatusCode OpcUa_P_NonePKI_LoadPrivateKey(const OpcUa_CharA*, OpcUa_Int32, const OpcUa_CharA*,
                                                OpcUa_ByteString*)
{
    return OpcUa_BadNotSupported;
}

OpcUa_StatusCode OpcUa_P_NonePKI_SavePrivateKey(const OpcUa_CharA*, OpcUa_Int32, const OpcUa_CharA*,
                                                OpcUa_ByteString*)
{
    return OpcUa_BadNotSupported;
}

OpcUa_StatusCode OpcUa_P_NonePKI_OpenCertificateStore(OpcUa_PKIProvider*, OpcUa_Void**)
{
    return OpcUa_BadNotSupported;
}

OpcUa_StatusCode OpcUa_P_NonePKI_SaveCertificate(OpcUa_PKIProvider*, OpcUa_ByteString*, OpcUa_Void*, OpcUa_Void*)
{
    return OpcUa_BadNotSupported;
}

OpcUa_StatusCode OpcUa_P_NonePKI_LoadCertificate(OpcUa_PKIProvider*, OpcUa_Void*, OpcUa_Void*, OpcUa_ByteString*)
{
    return OpcUa_BadNotSupported;
}

OpcUa_StatusCode OpcUa_P_NonePKI_CloseCertificateStore(OpcUa_PKIProvider*, OpcUa_Void**)
{
    return OpcUa_BadNotSupported;
}

OpcUa_StatusCode OpcUa_P_NonePKI_SplitCertificateChain(OpcUa_ByteString*, OpcUa_UInt32*, OpcUa_ByteString**)
{
    return OpcUa_BadNotSupported;
}

namespace {

// Walks the chain as certificates laid end to end. Each step decodes at offset, and the decoder
// reports how many bytes that certificate used, which moves offset on. Pieces point into
// pChain->Data and are not copies, so they stay valid only while the chain buffer lives. With
// ppPieces null it only counts. *pCount is added to, never reset, so the caller must set it to 0
// first.
OpcUa_StatusCode Split(const OpcUa_ByteString* pChain, OpcUa_UInt32* pCount, OpcUa_ByteString** ppPieces)
{
    OpcUa_Int32 offset = 0;
    while (offset < pChain->Length)
    {
        OpcUa_Int32 consumed = 0;
        opcua_openssl::Certificate certificate =
            opcua_openssl::DecodeCertificate(pChain->Data + offset, pChain->Length - offset, &consumed);
        // If the first certificate fails, the result is Bad; if a later one fails, for example
        // trailing bytes that don't decode, the result is BadInvalidArgument. The consumed <= 0
        // test also stops a loop whose offset would never move.
        if (certificate == nullptr || consumed <= 0)
        {
            return offset == 0 ? OpcUa_Bad : OpcUa_BadInvalidArgument;
        }
        if (ppPieces != nullptr)
        {
            // Grows the array by one element per certificate. For example, the third certificate
            // reallocates to 3 * sizeof(OpcUa_ByteString). If allocation fails, the old array is
            // still in *ppPieces for the caller to free.
            auto* grown = static_cast<OpcUa_ByteString*>(
                OpcUa_P_Memory_ReAlloc(*ppPieces, (*pCount + 1) * static_cast<OpcUa_UInt32>(sizeof(OpcUa_ByteString))));
            OpcUa_ReturnErrorIfAllocFailed(grown);
            *ppPieces = grown;
            grown[*pCount].Data = pChain->Data + offset;
            grown[*pCount].Length = consumed;
        }
        ++*pCount;
        offset += consumed;
    }
    return OpcUa_Good;
}

} // namespace

// Resets both outputs before any check, so every error leaves a count of 0 and, when asked for, a
// null array. A null or empty chain is rejected before any decoding.
OpcUa_StatusCode OpcUa_P_PKI_SplitCertificateChain(OpcUa_ByteString* pCertificateChain,
                                                   OpcUa_UInt32* pNumberOfChainElements,
                                                   OpcUa_ByteString** pabyChainElements)
{
    OpcUa_ReturnErrorIfArgumentNull(pCertificateChain);
    OpcUa_ReturnErrorIfArgumentNull(pNumberOfChainElements);
    *pNumberOfChainElements = 0;
    if (pabyChainElements != nullptr)
    {
        *pabyChainElements = nullptr;
    }
    if (pCertificateChain->Data == nullptr || pCertificateChain->Length <= 0)
    {
        return OpcUa_BadInvalidArgument;
    }
    const OpcUa_StatusCode status = Split(pCertificateChain, pNumberOfChainElements, pabyChainElements);
    // Clears this thread's OpenSSL error queue on success and failure alike, so errors left by a
    // failed decode are not picked up by later, unrelated OpenSSL calls.
    ERR_clear_error();
    // A failure yields no partial result: the count goes back to 0, and the pieces already
    // gathered are freed and their pointer nulled.
    if (OpcUa_IsBad(status))
    {
        *pNumberOfChainElements = 0;
        if (pabyChainElements != nullptr)
        {
            OpcUa_P_Memory_Free(*pabyChainElements);
            *pabyChainElements = nullptr;
        }
    }
    return status;
}

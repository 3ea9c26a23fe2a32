// Checked front ends over the PKI provider record (opcua_p_pki.h), for code
// above the platform layer: BadInvalidArgument for a NULL provider,
// BadNotSupported for an empty slot, otherwise the slot's own status. The
// slots that take no provider (the private-key files) are called without it.
// Ownership and thread-safety are the slots'.
#pragma once

#include "opcua_p_pki.h"

// Forward to OpcUa_P_PKIProvider_Create / _Delete unchanged.
[[nodiscard]] OpcUa_StatusCode OpcUa_PKIProvider_Create(OpcUa_PkiConfiguration* pConfiguration,
                                                        OpcUa_PKIProvider* pProvider);
[[nodiscard]] OpcUa_StatusCode OpcUa_PKIProvider_Delete(OpcUa_PKIProvider* pProvider);

[[nodiscard]] OpcUa_StatusCode OpcUa_PKI_ValidateCertificate(OpcUa_PKIProvider* pProvider,
                                                             OpcUa_ByteString* pCertificate,
                                                             OpcUa_Void* pCertificateStore,
                                                             OpcUa_Int32* pValidationCode);
[[nodiscard]] OpcUa_StatusCode OpcUa_PKI_OpenCertificateStore(OpcUa_PKIProvider* pProvider,
                                                              OpcUa_Void** ppCertificateStore);
[[nodiscard]] OpcUa_StatusCode OpcUa_PKI_SaveCertificate(OpcUa_PKIProvider* pProvider, OpcUa_ByteString* pCertificate,
                                                         OpcUa_Void* pCertificateStore, OpcUa_Void* pSaveHandle);
[[nodiscard]] OpcUa_StatusCode OpcUa_PKI_LoadCertificate(OpcUa_PKIProvider* pProvider, OpcUa_Void* pLoadHandle,
                                                         OpcUa_Void* pCertificateStore,
                                                         OpcUa_ByteString* pCertificate);
[[nodiscard]] OpcUa_StatusCode OpcUa_PKI_CloseCertificateStore(OpcUa_PKIProvider* pProvider,
                                                               OpcUa_Void** ppCertificateStore);
[[nodiscard]] OpcUa_StatusCode OpcUa_PKI_LoadPrivateKeyFromFile(OpcUa_PKIProvider* pProvider,
                                                                const OpcUa_CharA* privateKeyFile,
                                                                OpcUa_Int32 fileFormat, const OpcUa_CharA* password,
                                                                OpcUa_ByteString* pPrivateKey);
[[nodiscard]] OpcUa_StatusCode OpcUa_PKI_SavePrivateKeyToFile(OpcUa_PKIProvider* pProvider,
                                                              const OpcUa_CharA* privateKeyFile,
                                                              OpcUa_Int32 fileFormat, const OpcUa_CharA* password,
                                                              OpcUa_ByteString* pPrivateKey);

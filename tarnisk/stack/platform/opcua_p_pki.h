// PKI providers: a record of eight certificate-store operations bound to a
// PKI configuration (opcua_pkiconfiguration.h). Kinds, chosen by the
// configuration's provider name (matched exactly): "None" (every operation
// refuses with BadNotSupported) and "OpenSSL" (certificates and revocation
// lists read from directories into an X.509 store, with an explicit trust
// list). The Windows certificate-store kind ("WIN32") does not exist on this
// platform and is refused like any unknown name.
//
// Ownership: the provider's handle points at the configuration it was made
// from, which must outlive it (not owned). A store handle belongs to whoever
// opened it and is released with CloseCertificateStore. Certificates and
// keys passed in stay the caller's; byte strings filled by a slot receive a
// new buffer that the caller frees with OpcUa_P_Memory_Free, except the
// pieces of SplitCertificateChain, which point into the caller's chain.
//
// Directories: "*.der" certificate and "*.crl" revocation-list files,
// regular files only, names matched case-insensitively and read in sorted
// order; "/" separates directory and file name.
//
// Thread-safety: providers and stores carry no lock. A store is written only
// while it is opened; validations afterwards only read it, so several
// threads may validate against one store at once.
#pragma once

#include <openssl/types.h>

#include "opcua_pkiconfiguration.h"
#include "opcua_statuscodes.h"

struct OpcUa_PKIProvider;

typedef OpcUa_StatusCode (OpcUa_PKIProvider_PfnValidateCertificate)(OpcUa_PKIProvider* pProvider,
                                                                    OpcUa_ByteString* pCertificate,
                                                                    OpcUa_Void* pCertificateStore,
                                                                    OpcUa_Int32* pValidationCode);
typedef OpcUa_StatusCode (OpcUa_PKIProvider_PfnLoadPrivateKeyFromFile)(const OpcUa_CharA* privateKeyFile,
                                                                      OpcUa_Int32 fileFormat,
                                                                      const OpcUa_CharA* password,
                                                                      OpcUa_ByteString* pPrivateKey);
typedef OpcUa_StatusCode (OpcUa_PKIProvider_PfnSavePrivateKeyToFile)(const OpcUa_CharA* privateKeyFile,
                                                                    OpcUa_Int32 fileFormat,
                                                                    const OpcUa_CharA* password,
                                                                    OpcUa_ByteString* pPrivateKey);
typedef OpcUa_StatusCode (OpcUa_PKIProvider_PfnOpenCertificateStore)(OpcUa_PKIProvider* pProvider,
                                                                    OpcUa_Void** ppCertificateStore);
typedef OpcUa_StatusCode (OpcUa_PKIProvider_PfnSaveCertificate)(OpcUa_PKIProvider* pProvider,
                                                               OpcUa_ByteString* pCertificate,
                                                               OpcUa_Void* pCertificateStore,
                                                               OpcUa_Void* pSaveHandle);
typedef OpcUa_StatusCode (OpcUa_PKIProvider_PfnLoadCertificate)(OpcUa_PKIProvider* pProvider,
                                                               OpcUa_Void* pLoadHandle,
                                                               OpcUa_Void* pCertificateStore,
                                                               OpcUa_ByteString* pCertificate);
typedef OpcUa_StatusCode (OpcUa_PKIProvider_PfnCloseCertificateStore)(OpcUa_PKIProvider* pProvider,
                                                                     OpcUa_Void** ppCertificateStore);
typedef OpcUa_StatusCode (OpcUa_PKIProvider_PfnSplitCertificateChain)(OpcUa_ByteString* pCertificateChain,
                                                                      OpcUa_UInt32* pNumberOfChainElements,
                                                                      OpcUa_ByteString** pabyChainElements);

struct OpcUa_PKIProvider
{
    OpcUa_Void* Handle; // the OpcUa_PkiConfiguration (not owned)
    OpcUa_PKIProvider_PfnValidateCertificate*    ValidateCertificate;
    OpcUa_PKIProvider_PfnLoadPrivateKeyFromFile* LoadPrivateKeyFromFile;
    OpcUa_PKIProvider_PfnSavePrivateKeyToFile*   SavePrivateKeyToFile;
    OpcUa_PKIProvider_PfnOpenCertificateStore*   OpenCertificateStore;
    OpcUa_PKIProvider_PfnSaveCertificate*        SaveCertificate;
    OpcUa_PKIProvider_PfnLoadCertificate*        LoadCertificate;
    OpcUa_PKIProvider_PfnCloseCertificateStore*  CloseCertificateStore;
    OpcUa_PKIProvider_PfnSplitCertificateChain*  SplitCertificateChain;
};

// Binds the provider to the configuration (Handle) and fills the slots of
// the kind its provider name selects. BadInvalidArgument: NULL argument or
// provider name (Handle then set). BadNotSupported: any other name, "WIN32"
// and a different case included (slots untouched).
[[nodiscard]] OpcUa_StatusCode OpcUa_P_PKIProvider_Create(OpcUa_PkiConfiguration* pConfiguration,
                                                          OpcUa_PKIProvider* pProvider);
// Handle and slots 1 to 7 NULL; SplitCertificateChain stays. Good;
// BadInvalidArgument for NULL.
[[nodiscard]] OpcUa_StatusCode OpcUa_P_PKIProvider_Delete(OpcUa_PKIProvider* pProvider);

// The None kind: touches no argument, BadNotSupported.
OpcUa_PKIProvider_PfnValidateCertificate    OpcUa_P_NonePKI_ValidateCertificate;
OpcUa_PKIProvider_PfnLoadPrivateKeyFromFile OpcUa_P_NonePKI_LoadPrivateKey;
OpcUa_PKIProvider_PfnSavePrivateKeyToFile   OpcUa_P_NonePKI_SavePrivateKey;
OpcUa_PKIProvider_PfnOpenCertificateStore   OpcUa_P_NonePKI_OpenCertificateStore;
OpcUa_PKIProvider_PfnSaveCertificate        OpcUa_P_NonePKI_SaveCertificate;
OpcUa_PKIProvider_PfnLoadCertificate        OpcUa_P_NonePKI_LoadCertificate;
OpcUa_PKIProvider_PfnCloseCertificateStore  OpcUa_P_NonePKI_CloseCertificateStore;
OpcUa_PKIProvider_PfnSplitCertificateChain  OpcUa_P_NonePKI_SplitCertificateChain;

// Splits concatenated DER certificates. *pNumberOfChainElements receives the
// count; when pabyChainElements is given it receives a new array (the
// caller frees it with OpcUa_P_Memory_Free) whose pieces point into the
// chain's own bytes. BadInvalidArgument: NULL chain, data or count; a chain
// of no bytes; bytes after a certificate that are no certificate. Bad: the
// first certificate does not decode. BadOutOfMemory. On failure the count
// is 0 and the array pointer NULL.
[[nodiscard]] OpcUa_StatusCode OpcUa_P_PKI_SplitCertificateChain(OpcUa_ByteString* pCertificateChain,
                                                                 OpcUa_UInt32* pNumberOfChainElements,
                                                                 OpcUa_ByteString** pabyChainElements);

// ---------------------------------------------------------------------------
// The OpenSSL kind

// The store handle of the OpenSSL kind.
struct OpcUa_P_OpenSSL_CertificateStore
{
    X509_STORE*   Store;
    OpcUa_Byte  (*TrustedThumbprints)[20];
    OpcUa_UInt32  TrustedCount;
    OpcUa_UInt32  TrustedCapacity; // grows by 10
};

// Opens a store over the configuration's directories: the trusted
// certificates (required; they also make the trust list), the issuer
// certificates (verification only), and with flag bit 0 the revocation lists
// of both (checked for the validated certificate). Flag bit 1 adds the
// library's default locations. Each directory path must be below 254
// characters (trailing "/" removed first). A directory that does not exist
// holds no files.
// BadInvalidArgument: NULL provider, handle or output. Bad: a path too long,
// a directory or file that cannot be read (the file is named in the trace),
// a certificate or revocation list that does not decode. BadOutOfMemory.
// *ppCertificateStore is NULL on failure with everything freed.
OpcUa_PKIProvider_PfnOpenCertificateStore OpcUa_P_OpenSSL_PKI_OpenCertificateStore;

// Validates the first certificate of a DER chain; the chain's further
// certificates are untrusted helpers of this one verification only.
// *pValidationCode receives 1 when the library verified it, else 0 or below.
// Then a certificate is Good exactly when it or a certificate on its issuer
// path is in the trust list. A path that ends without a self-signed anchor is
// verified again with a store certificate allowed to end it, so a trusted
// certificate whose own issuer is absent anchors only a path whose
// signatures, validity, CA flags and revocation verify up to it. Statuses: BadCertificateUntrusted (issuer not
// found, self-signed or not trusted), BadSecurityChecksFailed (signature),
// BadCertificateTimeInvalid (expired or not yet valid certificates and
// revocation lists), BadCertificateRevoked, BadCertificateInvalid (anything
// else, such as an issuer that is no CA).
// BadInvalidArgument: NULL arguments; a chain member that does not decode.
// Bad: the leaf does not decode. BadOutOfMemory.
OpcUa_PKIProvider_PfnValidateCertificate OpcUa_P_OpenSSL_PKI_ValidateCertificate;

// Writes a DER certificate to the path given as save handle (DER, so that
// LoadCertificate reads it back). BadInvalidArgument: NULL arguments, a
// certificate that does not decode, a file that does not open.
// BadUnexpectedError: the write failed.
OpcUa_PKIProvider_PfnSaveCertificate OpcUa_P_OpenSSL_PKI_SaveCertificate;

// Reads one DER certificate from the path given as load handle into a new
// buffer (pCertificate must own nothing). BadInvalidArgument: NULL path or
// output, a file that does not open. Bad: no certificate read.
// BadOutOfMemory. On failure the byte string is null.
OpcUa_PKIProvider_PfnLoadCertificate OpcUa_P_OpenSSL_PKI_LoadCertificate;

// Frees the store and sets the handle NULL. Always Good.
OpcUa_PKIProvider_PfnCloseCertificateStore OpcUa_P_OpenSSL_PKI_CloseCertificateStore;

// Helpers of the OpenSSL kind.

// buffer = directory "/" file. BadInvalidArgument: NULL, or a size below
// both lengths + 3.
[[nodiscard]] OpcUa_StatusCode OpcUa_P_OpenSSL_PKI_BuildPath(const OpcUa_CharA* directory, const OpcUa_CharA* file,
                                                             OpcUa_UInt32 size, OpcUa_CharA* buffer);
// Reads a whole regular file into a new buffer (*pOut must own nothing; null
// on failure); never waits on a FIFO. BadInvalidArgument: NULL.
// BadDecodingError: the file does not open, is no regular file, is larger than 16 MiB or cannot be read.
// BadOutOfMemory.
[[nodiscard]] OpcUa_StatusCode OpcUa_P_OpenSSL_PKI_ReadFile(const OpcUa_CharA* path, OpcUa_ByteString* pOut);
// Verification callback of the X.509 store: traces the error; returns ok.
int OpcUa_P_OpenSSL_PKI_VerifyCallback(int ok, X509_STORE_CTX* pContext);
[[nodiscard]] OpcUa_StatusCode OpcUa_P_OpenSSL_PKI_CertificateStore_Create(
    OpcUa_P_OpenSSL_CertificateStore** ppStore);
OpcUa_Void OpcUa_P_OpenSSL_PKI_CertificateStore_Delete(OpcUa_P_OpenSSL_CertificateStore** ppStore);
// Adds a DER certificate to the X.509 store and, when trusted, its SHA-1 to
// the trust list. BadInvalidArgument, Bad (does not decode), BadOutOfMemory.
[[nodiscard]] OpcUa_StatusCode OpcUa_P_OpenSSL_PKI_AddCertificate(OpcUa_P_OpenSSL_CertificateStore* pStore,
                                                                  const OpcUa_ByteString* pCertificate,
                                                                  OpcUa_Boolean trusted);
// Whether the certificate or one on its issuer path (the verification's
// chain, then the store's issuer lookups) is in the trust list. The context
// must come from a successful verification: the chain of a failed one is
// unverified.
[[nodiscard]] OpcUa_StatusCode OpcUa_P_OpenSSL_PKI_IsTrusted(OpcUa_P_OpenSSL_CertificateStore* pStore,
                                                             X509_STORE_CTX* pContext, X509* pCertificate,
                                                             OpcUa_Boolean* pTrusted);
// Loads every "*.der" file of the directory (see the header comment).
[[nodiscard]] OpcUa_StatusCode OpcUa_P_OpenSSL_PKI_LoadCertificates(OpcUa_P_OpenSSL_CertificateStore* pStore,
                                                                    const OpcUa_CharA* directory,
                                                                    OpcUa_Boolean trusted);
// Loads every "*.crl" file of the directory as PEM revocation lists.
[[nodiscard]] OpcUa_StatusCode OpcUa_P_OpenSSL_PKI_LoadCrls(X509_LOOKUP* pLookup, const OpcUa_CharA* directory);

// The OpenSSL PKI kind: certificate stores over directories of DER
// certificates and PEM revocation lists, an explicit trust list, and
// certificate validation.
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "opcua_p_memory.h"
#include "opcua_p_openssl_internal.h"
#include "opcua_p_pki.h"
#include "opcua_trace.h"

namespace {

// A configured directory may be at most 253 characters; the 260-byte buffers below hold it with
// its terminator.
constexpr OpcUa_UInt32 kMaxDirectoryLength = 253;
constexpr OpcUa_UInt32 kDirectoryBufferSize = 260;
// Holds a directory, a separator and a file name for LoadCertificates and LoadCrls. A longer path
// fails the whole load through BuildPath.
constexpr OpcUa_UInt32 kFilePathSize = 4096;
// The trust list grows ten thumbprints at a time, so its capacity goes 0, 10, 20 and so on.
constexpr OpcUa_UInt32 kThumbprintGrowth = 10;
// ReadFile refuses any file above 16 MiB.
constexpr OpcUa_UInt32 kMaxFileSize = 16u * 1024u * 1024u;
// Longest issuer path IsTrusted follows (it stops at a self-issued one).
constexpr int kMaxIssuerPathLength = 32;

// Frees each certificate in the stack and then the stack itself, so a certificate pushed onto it
// is owned by the stack.
struct StackFree { void operator()(STACK_OF(X509)* s) const { sk_X509_pop_free(s, X509_free); } };
struct StoreCtxFree { void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); } };

// Copies a configured directory, refusing one that is too long and dropping
// trailing separators. NULL stays empty (not configured).
OpcUa_StatusCode CopyDirectory(const OpcUa_CharA* directory, OpcUa_CharA (&buffer)[kDirectoryBufferSize])
{
    buffer[0] = '\0';
    if (directory == nullptr)
    {
        return OpcUa_Good;
    }
    const std::size_t length = std::strlen(directory);
    // Over-long directories are refused with a trace rather than truncated.
    if (length > kMaxDirectoryLength)
    {
        OpcUa_Trace(OpcUa_TraceLevel_Error, "Certificate store file path length is too long: %d!\n",
                    static_cast<int>(length));
        return OpcUa_Bad;
    }
    std::memcpy(buffer, directory, length + 1);
    // Strips trailing '/' but keeps the first character, so "certs//" becomes "certs" while "/"
    // stays "/".
    for (std::size_t end = length; end > 1 && buffer[end - 1] == '/'; --end)
    {
        buffer[end - 1] = '\0';
    }
    return OpcUa_Good;
}

bool HasSuffix(const char* name, const char* suffix)
{
    const std::size_t n = std::strlen(name);
    const std::size_t s = std::strlen(suffix);
    // The name must be longer than the suffix, so a file called just ".der" is skipped. Case is
    // ignored, so "A.DER" matches.
    return n > s && strcasecmp(name + n - s, suffix) == 0;
}

// The regular files of a directory whose names end in `suffix` (any case),
// sorted. A directory that does not exist holds none.
OpcUa_StatusCode ListFiles(const OpcUa_CharA* directory, const char* suffix, std::vector<std::string>* pNames)
{
    DIR* dir = ::opendir(directory);
    if (dir == nullptr)
    {
        // Only a missing directory counts as empty; permission and other errors fail.
        return errno == ENOENT ? OpcUa_Good : OpcUa_Bad;
    }
    // errno is cleared before each readdir, so a null return with errno still zero means the end
    // of the directory and not an error. The reset inside the loop undoes anything fstatat left in
    // errno.
    errno = 0;
    while (const dirent* entry = ::readdir(dir))
    {
        if (!HasSuffix(entry->d_name, suffix))
        {
            continue;
        }
        struct stat info;
        // fstatat follows symbolic links (flag 0), so a link to a regular file is listed while
        // directories, FIFOs and sockets are left out. An entry that cannot be stat'ed is skipped
        // without error.
        if (::fstatat(::dirfd(dir), entry->d_name, &info, 0) == 0 && S_ISREG(info.st_mode))
        {
            pNames->emplace_back(entry->d_name);
        }
        errno = 0;
    }
    const int error = errno;
    ::closedir(dir);
    if (error != 0)
    {
        return OpcUa_Bad;
    }
    // Names are sorted by byte value, so certificates and lists load in the same order on every
    // run.
    std::sort(pNames->begin(), pNames->end());
    return OpcUa_Good;
}

// SHA-1 over the certificate's DER encoding: the 20-byte value that the trust list holds.
OpcUa_StatusCode Thumbprint(X509* certificate, OpcUa_Byte (&out)[20])
{
    unsigned int length = 0;
    if (X509_digest(certificate, EVP_sha1(), out, &length) != 1 || length != 20)
    {
        return OpcUa_Bad;
    }
    return OpcUa_Good;
}

// Linear search over the first TrustedCount entries.
bool InTrustList(const OpcUa_P_OpenSSL_CertificateStore* pStore, const OpcUa_Byte (&thumbprint)[20])
{
    for (OpcUa_UInt32 i = 0; i < pStore->TrustedCount; ++i)
    {
        if (std::memcmp(pStore->TrustedThumbprints[i], thumbprint, 20) == 0)
        {
            return true;
        }
    }
    return false;
}

// Maps a library verification error to a status. Missing issuers, a self-signed leaf or an
// untrusted certificate become untrusted; a bad signature fails the security checks; certificate
// and CRL date problems become time-invalid; revocation becomes revoked; anything else becomes
// invalid.
OpcUa_StatusCode MapVerifyError(int error)
{
    switch (error)
    {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_CERT_UNTRUSTED:
        return OpcUa_BadCertificateUntrusted;
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
        return OpcUa_BadSecurityChecksFailed;
    case X509_V_ERR_CERT_NOT_YET_VALID:
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CRL_NOT_YET_VALID:
    case X509_V_ERR_CRL_HAS_EXPIRED:
    case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
    case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD:
    case X509_V_ERR_ERROR_IN_CRL_LAST_UPDATE_FIELD:
    case X509_V_ERR_ERROR_IN_CRL_NEXT_UPDATE_FIELD:
        return OpcUa_BadCertificateTimeInvalid;
    case X509_V_ERR_CERT_REVOKED:
        return OpcUa_BadCertificateRevoked;
    default:
        return OpcUa_BadCertificateInvalid;
    }
}

// Builds the X509 store in this order: the verify callback, optional system default paths, a file
// lookup, the trusted directory's certificates with thumbprints, the issuer directory's
// certificates without, a hash-directory lookup over the trusted directory, and a file lookup for
// revocation lists. On a failure it returns at once and leaves the part-built store for the caller
// to delete.
OpcUa_StatusCode OpenStore(const OpcUa_PkiConfiguration* config, const OpcUa_CharA* trusted,
                           const OpcUa_CharA* trustedCrls, const OpcUa_CharA* issuers, const OpcUa_CharA* issuerCrls,
                           OpcUa_P_OpenSSL_CertificateStore* pStore)
{
    pStore->Store = X509_STORE_new();
    if (pStore->Store == nullptr)
    {
        OpcUa_Trace(OpcUa_TraceLevel_Error, "error at X509_STORE_new!\n");
        return OpcUa_Bad;
    }
    X509_STORE_set_verify_cb(pStore->Store, OpcUa_P_OpenSSL_PKI_VerifyCallback);
    if ((config->uFlags & OpcUa_Pki_Flag_AddDefaultPaths) != 0 && X509_STORE_set_default_paths(pStore->Store) != 1)
    {
        OpcUa_Trace(OpcUa_TraceLevel_Error, "error at X509_STORE_set_default_paths!\n");
        return OpcUa_Bad;
    }
    if (X509_STORE_add_lookup(pStore->Store, X509_LOOKUP_file()) == nullptr)
    {
        OpcUa_Trace(OpcUa_TraceLevel_Error, "error at X509_STORE_add_lookup!\n");
        return OpcUa_Bad;
    }
    OpcUa_ReturnErrorIfBad(OpcUa_P_OpenSSL_PKI_LoadCertificates(pStore, trusted, OpcUa_True));
    // Issuer certificates are optional. Their thumbprints never enter the trust list, so they help
    // build paths but never make a certificate trusted by themselves.
    if (issuers[0] != '\0')
    {
        OpcUa_ReturnErrorIfBad(OpcUa_P_OpenSSL_PKI_LoadCertificates(pStore, issuers, OpcUa_False));
    }
    X509_LOOKUP* directory = X509_STORE_add_lookup(pStore->Store, X509_LOOKUP_hash_dir());
    if (directory == nullptr)
    {
        return OpcUa_Bad;
    }
    // Lets the library search the trusted directory for DER files by subject-hash file name while
    // it verifies.
    if (X509_LOOKUP_add_dir(directory, trusted, X509_FILETYPE_ASN1) != 1)
    {
        OpcUa_Trace(OpcUa_TraceLevel_Error, "unexpected error at X509_LOOKUP_add_dir!\n");
        return OpcUa_Bad;
    }
    X509_LOOKUP* crlLookup = X509_STORE_add_lookup(pStore->Store, X509_LOOKUP_file());
    if (crlLookup == nullptr)
    {
        OpcUa_Trace(OpcUa_TraceLevel_Error, "unexpected error X509_STORE_add_lookup!\n");
        return OpcUa_Bad;
    }
    unsigned long flags = X509_V_FLAG_CB_ISSUER_CHECK;
    // Revocation lists are loaded, and the CRL check turned on, only when the configuration asks
    // for revocation checking.
    if ((config->uFlags & OpcUa_Pki_Flag_CheckRevocation) != 0)
    {
        flags |= X509_V_FLAG_CRL_CHECK;
        if (trustedCrls[0] != '\0')
        {
            OpcUa_ReturnErrorIfBad(OpcUa_P_OpenSSL_PKI_LoadCrls(crlLookup, trustedCrls));
        }
        if (issuerCrls[0] != '\0')
        {
            OpcUa_ReturnErrorIfBad(OpcUa_P_OpenSSL_PKI_LoadCrls(crlLookup, issuerCrls));
        }
    }
    if (X509_STORE_set_flags(pStore->Store, flags) != 1)
    {
        OpcUa_Trace(OpcUa_TraceLevel_Error, "unexpected X509_STORE_set_flags X509_load_crl_file!\n");
        return OpcUa_Bad;
    }
    return OpcUa_Good;
}

} // namespace

// Joins directory, '/' and file into buffer. size must be at least the two lengths plus 3, one
// byte more than the joined string and its terminator need: "certs" and "a.der" need 13.
OpcUa_StatusCode OpcUa_P_OpenSSL_PKI_BuildPath(const OpcUa_CharA* directory, const OpcUa_CharA* file,
                                               OpcUa_UInt32 size, OpcUa_CharA* buffer)
{
    OpcUa_ReturnErrorIfArgumentNull(directory);
    OpcUa_ReturnErrorIfArgumentNull(file);
    OpcUa_ReturnErrorIfArgumentNull(buffer);
    const std::size_t d = std::strlen(directory);
    const std::size_t f = std::strlen(file);
    if (size < d + f + 3)
    {
        return OpcUa_BadInvalidArgument;
    }
    std::memcpy(buffer, directory, d);
    buffer[d] = '/';
    std::memcpy(buffer + d + 1, file, f + 1);
    return OpcUa_Good;
}

OpcUa_StatusCode OpcUa_P_OpenSSL_PKI_ReadFile(const OpcUa_CharA* path, OpcUa_ByteString* pOut)
{
    OpcUa_ReturnErrorIfArgumentNull(path);
    OpcUa_ReturnErrorIfArgumentNull(pOut);
    // The output is reset first, so after any failure Length is -1 and Data is null.
    pOut->Length = -1;
    pOut->Data = nullptr;
    // Opened without blocking: a FIFO (put where a certificate was listed, or
    // named directly) would otherwise wait for a writer for ever. Regular
    // files read the same either way.
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
    {
        return OpcUa_BadDecodingError;
    }
    // The size comes from the file's own record, and reading stops at it: a
    // file that grows meanwhile cannot overrun the buffer, and anything but a
    // regular file (a directory named "x.der") is refused.
    struct stat info;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 0 ||
        static_cast<OpcUa_UInt64>(info.st_size) > kMaxFileSize)
    {
        ::close(fd);
        return OpcUa_BadDecodingError;
    }
    // The 16 MiB cap keeps the size within 32 bits.
    const OpcUa_UInt32 size = static_cast<OpcUa_UInt32>(info.st_size);
    auto* data = static_cast<OpcUa_Byte*>(OpcUa_P_Memory_Alloc(size));
    if (data == nullptr)
    {
        ::close(fd);
        return OpcUa_BadOutOfMemory;
    }
    OpcUa_UInt32 total = 0;
    // Reads until size bytes have arrived, retrying on EINTR. End of file or any other error,
    // including EAGAIN on the non-blocking descriptor, stops the loop, and the shortfall then
    // fails the read.
    while (total < size)
    {
        const ssize_t n = ::read(fd, data + total, size - total);
        if (n < 0 && errno == EINTR)
        {
            continue;
        }
        if (n <= 0)
        {
            break;
        }
        total += static_cast<OpcUa_UInt32>(n);
    }
    ::close(fd);
    if (total != size)
    {
        OpcUa_P_Memory_Free(data);
        return OpcUa_BadDecodingError;
    }
    // On success the caller owns Data and frees it with OpcUa_P_Memory_Free, as LoadCertificates
    // does.
    pOut->Data = data;
    pOut->Length = static_cast<OpcUa_Int32>(size);
    return OpcUa_Good;
}

// Logs each verification failure with its error, depth and subject, plus the issuer name when the
// issuer was not found. It returns ok unchanged, so it never alters the outcome.
int OpcUa_P_OpenSSL_PKI_VerifyCallback(int ok, X509_STORE_CTX* pContext)
{
    if (ok == 0 && pContext != nullptr)
    {
        const int error = X509_STORE_CTX_get_error(pContext);
        // X509_NAME_oneline truncates names to fit these 256-byte buffers.
        char subject[256] = "";
        X509* current = X509_STORE_CTX_get_current_cert(pContext);
        if (current != nullptr)
        {
            X509_NAME_oneline(X509_get_subject_name(current), subject, sizeof(subject));
        }
        OpcUa_Trace(OpcUa_TraceLevel_Error, "\nverify error:\n\tnum=%d:%s\n\tdepth=%d\n\t%s\n", error,
                    X509_verify_cert_error_string(error), X509_STORE_CTX_get_error_depth(pContext), subject);
        if (error == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT && current != nullptr)
        {
            char issuer[256] = "";
            X509_NAME_oneline(X509_get_issuer_name(current), issuer, sizeof(issuer));
            OpcUa_Trace(OpcUa_TraceLevel_Error, "\tissuer=%s\n", issuer);
        }
    }
    return ok;
}

// The record is zeroed, so Store and TrustedThumbprints start null with counts of zero, and Delete
// can release a store left at any stage of OpenStore.
OpcUa_StatusCode OpcUa_P_OpenSSL_PKI_CertificateStore_Create(OpcUa_P_OpenSSL_CertificateStore** ppStore)
{
    OpcUa_ReturnErrorIfArgumentNull(ppStore);
    *ppStore = static_cast<OpcUa_P_OpenSSL_CertificateStore*>(
        OpcUa_P_Memory_Alloc(static_cast<OpcUa_UInt32>(sizeof(OpcUa_P_OpenSSL_CertificateStore))));
    OpcUa_ReturnErrorIfAllocFailed(*ppStore);
    std::memset(*ppStore, 0, sizeof(OpcUa_P_OpenSSL_CertificateStore));
    return OpcUa_Good;
}

// Frees the X509 store, the thumbprint array and the record, then nulls the caller's pointer. A
// null pointer or null record is ignored.
OpcUa_Void OpcUa_P_OpenSSL_PKI_CertificateStore_Delete(OpcUa_P_OpenSSL_CertificateStore** ppStore)
{
    if (ppStore == nullptr || *ppStore == nullptr)
    {
        return;
    }
    X509_STORE_free((*ppStore)->Store);
    OpcUa_P_Memory_Free((*ppStore)->TrustedThumbprints);
    OpcUa_P_Memory_Free(*ppStore);
    *ppStore = nullptr;
}

// Decodes the first certificate in pCertificate and adds it to the X509 store. When trusted, it
// also appends the certificate's thumbprint to the trust list; adding the same trusted certificate
// twice appends a second entry.
OpcUa_StatusCode OpcUa_P_OpenSSL_PKI_AddCertificate(OpcUa_P_OpenSSL_CertificateStore* pStore,
                                                    const OpcUa_ByteString* pCertificate, OpcUa_Boolean trusted)
{
    OpcUa_ReturnErrorIfArgumentNull(pStore);
    OpcUa_ReturnErrorIfArgumentNull(pCertificate);
    opcua_openssl::Certificate certificate =
        opcua_openssl::DecodeCertificate(pCertificate->Data, pCertificate->Length);
    if (certificate == nullptr)
    {
        ERR_clear_error();
        return OpcUa_Bad;
    }
    // A certificate already in the store is no error.
    (void)X509_STORE_add_cert(pStore->Store, certificate.get());
    ERR_clear_error();
    if (!trusted)
    {
        return OpcUa_Good;
    }
    OpcUa_Byte thumbprint[20];
    OpcUa_ReturnErrorIfBad(Thumbprint(certificate.get(), thumbprint));
    // Grows the array before appending when it is full. If reallocation fails, the old array and
    // count stay as they were.
    if (pStore->TrustedCount == pStore->TrustedCapacity)
    {
        const OpcUa_UInt32 capacity = pStore->TrustedCapacity + kThumbprintGrowth;
        auto* grown = static_cast<OpcUa_Byte(*)[20]>(OpcUa_P_Memory_ReAlloc(pStore->TrustedThumbprints, capacity * 20));
        OpcUa_ReturnErrorIfAllocFailed(grown);
        pStore->TrustedThumbprints = grown;
        pStore->TrustedCapacity = capacity;
    }
    std::memcpy(pStore->TrustedThumbprints[pStore->TrustedCount], thumbprint, 20);
    ++pStore->TrustedCount;
    return OpcUa_Good;
}

// Sets *pTrusted when the certificate or one of its issuers has a thumbprint in the trust list; a
// certificate known only to the X509 store does not count. If the verified chain starts with
// pCertificate, every chain member is checked; otherwise only pCertificate is. The walk then
// continues from the last one checked, through issuer lookups, for up to 32 steps. A lookup error
// gives Bad; finding nothing leaves *pTrusted false and returns Good.
OpcUa_StatusCode OpcUa_P_OpenSSL_PKI_IsTrusted(OpcUa_P_OpenSSL_CertificateStore* pStore, X509_STORE_CTX* pContext,
                                               X509* pCertificate, OpcUa_Boolean* pTrusted)
{
    OpcUa_ReturnErrorIfArgumentNull(pStore);
    OpcUa_ReturnErrorIfArgumentNull(pContext);
    OpcUa_ReturnErrorIfArgumentNull(pCertificate);
    OpcUa_ReturnErrorIfArgumentNull(pTrusted);
    *pTrusted = OpcUa_False;
    OpcUa_Byte thumbprint[20];

    // First the path the verification built (certificates whose issuing it
    // established), then the store's issuer lookups from its last member.
    X509* current = pCertificate;
    STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(pContext);
    const int chainLength = chain != nullptr ? sk_X509_num(chain) : 0;
    int index = 0;
    if (chainLength > 0 && sk_X509_value(chain, 0) == pCertificate)
    {
        for (; index < chainLength; ++index)
        {
            current = sk_X509_value(chain, index);
            OpcUa_ReturnErrorIfBad(Thumbprint(current, thumbprint));
            if (InTrustList(pStore, thumbprint))
            {
                *pTrusted = OpcUa_True;
                return OpcUa_Good;
            }
        }
    }
    else
    {
        OpcUa_ReturnErrorIfBad(Thumbprint(current, thumbprint));
        if (InTrustList(pStore, thumbprint))
        {
            *pTrusted = OpcUa_True;
            return OpcUa_Good;
        }
    }

    // current is still borrowed here, from the chain or from the caller. Taking a reference lets
    // the loop free it the same way whenever it steps to an issuer, and the free after the loop
    // balances this one.
    X509_up_ref(current);
    OpcUa_StatusCode status = OpcUa_Good;
    for (int step = 0; step < kMaxIssuerPathLength; ++step)
    {
        // A self-issued certificate has no issuer above it, so the walk ends.
        if (X509_check_issued(current, current) == X509_V_OK)
        {
            break;
        }
        X509* issuer = nullptr;
        // The issuer comes back as a new reference. It becomes current and is released on the next
        // step or after the loop.
        const int found = X509_STORE_CTX_get1_issuer(&issuer, pContext, current);
        if (found < 0)
        {
            status = OpcUa_Bad;
            break;
        }
        if (found == 0 || issuer == nullptr)
        {
            break;
        }
        X509_free(current);
        current = issuer;
        status = Thumbprint(current, thumbprint);
        if (OpcUa_IsBad(status))
        {
            break;
        }
        if (InTrustList(pStore, thumbprint))
        {
            *pTrusted = OpcUa_True;
            break;
        }
    }
    X509_free(current);
    ERR_clear_error();
    return status;
}

// Loads every .der file of the directory, in sorted order, into the store, adding thumbprints when
// trusted is set. The first file that fails to read or decode fails the load and is named in the
// trace. Certificates added before it stay in the store.
OpcUa_StatusCode OpcUa_P_OpenSSL_PKI_LoadCertificates(OpcUa_P_OpenSSL_CertificateStore* pStore,
                                                      const OpcUa_CharA* directory, OpcUa_Boolean trusted)
{
    OpcUa_ReturnErrorIfArgumentNull(pStore);
    OpcUa_ReturnErrorIfArgumentNull(directory);
    std::vector<std::string> names;
    if (OpcUa_IsBad(ListFiles(directory, ".der", &names)))
    {
        OpcUa_Trace(OpcUa_TraceLevel_Error, "unexpected error loading certificates! %d\n", errno);
        return OpcUa_Bad;
    }
    char path[kFilePathSize];
    for (const std::string& name : names)
    {
        OpcUa_ReturnErrorIfBad(OpcUa_P_OpenSSL_PKI_BuildPath(directory, name.c_str(), sizeof(path), path));
        OpcUa_ByteString bytes;
        OpcUa_StatusCode status = OpcUa_P_OpenSSL_PKI_ReadFile(path, &bytes);
        if (OpcUa_IsGood(status))
        {
            status = OpcUa_P_OpenSSL_PKI_AddCertificate(pStore, &bytes, trusted);
            OpcUa_P_Memory_Free(bytes.Data);
        }
        if (OpcUa_IsBad(status))
        {
            // One unreadable certificate fails the whole store: name it.
            OpcUa_Trace(OpcUa_TraceLevel_Error, "error loading certificate file %s!\n", path);
            return status;
        }
    }
    return OpcUa_Good;
}

// Loads every .crl file of the directory as PEM into the lookup. A file with no loadable list
// fails the whole load.
OpcUa_StatusCode OpcUa_P_OpenSSL_PKI_LoadCrls(X509_LOOKUP* pLookup, const OpcUa_CharA* directory)
{
    OpcUa_ReturnErrorIfArgumentNull(pLookup);
    OpcUa_ReturnErrorIfArgumentNull(directory);
    std::vector<std::string> names;
    if (OpcUa_IsBad(ListFiles(directory, ".crl", &names)))
    {
        OpcUa_Trace(OpcUa_TraceLevel_Error, "unexpected error loading CRL files! %d\n", errno);
        return OpcUa_Bad;
    }
    char path[kFilePathSize];
    for (const std::string& name : names)
    {
        OpcUa_ReturnErrorIfBad(OpcUa_P_OpenSSL_PKI_BuildPath(directory, name.c_str(), sizeof(path), path));
        // A file may hold several lists: at least one must load.
        if (X509_load_crl_file(pLookup, path, X509_FILETYPE_PEM) < 1)
        {
            ERR_clear_error();
            OpcUa_Trace(OpcUa_TraceLevel_Error, "unexpected error X509_load_crl_file! %s\n", path);
            return OpcUa_Bad;
        }
    }
    return OpcUa_Good;
}

// Opens a store from the OpcUa_PkiConfiguration in pProvider->Handle. The trusted location is
// required; the revoked, issuer and issuer-revoked locations may be null and are then skipped. On
// failure the part-built store is deleted and *ppCertificateStore stays null. On success the
// caller releases it with CloseCertificateStore.
OpcUa_StatusCode OpcUa_P_OpenSSL_PKI_OpenCertificateStore(OpcUa_PKIProvider* pProvider, OpcUa_Void** ppCertificateStore)
{
    OpcUa_ReturnErrorIfArgumentNull(pProvider);
    OpcUa_ReturnErrorIfArgumentNull(pProvider->Handle);
    OpcUa_ReturnErrorIfArgumentNull(ppCertificateStore);
    *ppCertificateStore = nullptr;
    const auto* config = static_cast<const OpcUa_PkiConfiguration*>(pProvider->Handle);
    OpcUa_ReturnErrorIfArgumentNull(config->strTrustedCertificateListLocation);

    OpcUa_CharA trusted[kDirectoryBufferSize];
    OpcUa_CharA trustedCrls[kDirectoryBufferSize];
    OpcUa_CharA issuers[kDirectoryBufferSize];
    OpcUa_CharA issuerCrls[kDirectoryBufferSize];
    OpcUa_ReturnErrorIfBad(CopyDirectory(config->strTrustedCertificateListLocation, trusted));
    OpcUa_ReturnErrorIfBad(CopyDirectory(config->strRevokedCertificateListLocation, trustedCrls));
    OpcUa_ReturnErrorIfBad(CopyDirectory(config->strIssuerCertificateStoreLocation, issuers));
    OpcUa_ReturnErrorIfBad(CopyDirectory(config->strRevokedIssuerCertificateListLocation, issuerCrls));

    OpcUa_P_OpenSSL_CertificateStore* store = nullptr;
    OpcUa_ReturnErrorIfBad(OpcUa_P_OpenSSL_PKI_CertificateStore_Create(&store));
    const OpcUa_StatusCode status = OpenStore(config, trusted, trustedCrls, issuers, issuerCrls, store);
    // The library's error queue is cleared on both paths, so errors left by loading do not appear
    // in later, unrelated error checks.
    ERR_clear_error();
    if (OpcUa_IsBad(status))
    {
        OpcUa_P_OpenSSL_PKI_CertificateStore_Delete(&store);
        return status;
    }
    *ppCertificateStore = store;
    return OpcUa_Good;
}

// Validates the first DER certificate in pCertificate and treats any certificates after it as
// untrusted intermediates. It succeeds only when the library verifies the path and IsTrusted also
// finds the certificate or an issuer in the trust list. So a path that verifies to a root from the
// default paths or the issuer directory alone still ends as BadCertificateUntrusted.
OpcUa_StatusCode OpcUa_P_OpenSSL_PKI_ValidateCertificate(OpcUa_PKIProvider* /*pProvider*/,
                                                         OpcUa_ByteString* pCertificate, OpcUa_Void* pCertificateStore,
                                                         OpcUa_Int32* pValidationCode)
{
    OpcUa_ReturnErrorIfArgumentNull(pCertificate);
    OpcUa_ReturnErrorIfArgumentNull(pCertificate->Data);
    OpcUa_ReturnErrorIfArgumentNull(pCertificateStore);
    OpcUa_ReturnErrorIfArgumentNull(pValidationCode);
    auto* store = static_cast<OpcUa_P_OpenSSL_CertificateStore*>(pCertificateStore);

    OpcUa_Int32 offset = 0;
    opcua_openssl::Certificate leaf =
        opcua_openssl::DecodeCertificate(pCertificate->Data, pCertificate->Length, &offset);
    if (leaf == nullptr)
    {
        ERR_clear_error();
        return OpcUa_Bad;
    }
    // The peer's further certificates help this one verification only: they
    // are untrusted and never join the store.
    std::unique_ptr<STACK_OF(X509), StackFree> untrusted(sk_X509_new_null());
    OpcUa_ReturnErrorIfAllocFailed(untrusted);
    // Each further certificate must decode and consume bytes. The check on consumed stops the loop
    // from spinning without progress, and any undecodable trailing bytes fail the whole
    // validation.
    while (offset < pCertificate->Length)
    {
        OpcUa_Int32 consumed = 0;
        opcua_openssl::Certificate member =
            opcua_openssl::DecodeCertificate(pCertificate->Data + offset, pCertificate->Length - offset, &consumed);
        if (member == nullptr || consumed <= 0)
        {
            ERR_clear_error();
            return OpcUa_BadInvalidArgument;
        }
        if (sk_X509_push(untrusted.get(), member.get()) <= 0)
        {
            return OpcUa_BadOutOfMemory;
        }
        // Ownership passes to the stack only after the push succeeded, so neither a failed push
        // nor the stack's own free releases the certificate twice.
        member.release();
        offset += consumed;
    }

    // Verification fills caches inside the certificates of the shared store
    // (names' encodings, extension flags) that the library does not guard
    // against a verification running at the same time on another thread:
    // verifications are serialised. They run once per connect.
    static std::mutex verifyMutex;
    std::lock_guard<std::mutex> verifying(verifyMutex);
    std::unique_ptr<X509_STORE_CTX, StoreCtxFree> ctx(X509_STORE_CTX_new());
    if (ctx == nullptr || X509_STORE_CTX_init(ctx.get(), store->Store, leaf.get(), untrusted.get()) != 1)
    {
        ERR_clear_error();
        return OpcUa_Bad;
    }
    int result = X509_verify_cert(ctx.get());
    OpcUa_StatusCode status = result == 1 ? OpcUa_Good : MapVerifyError(X509_STORE_CTX_get_error(ctx.get()));
    if (status == OpcUa_BadCertificateUntrusted)
    {
        // The path ended without a self-signed anchor, so the library stopped
        // before checking a single signature, validity period, CA flag or
        // revocation list of it. A trusted certificate on that path may still
        // anchor it (one trusted without its own issuer), but only once the
        // path up to it verifies: verify again, letting a certificate of the
        // store end the path.
        ctx.reset(X509_STORE_CTX_new());
        if (ctx == nullptr || X509_STORE_CTX_init(ctx.get(), store->Store, leaf.get(), untrusted.get()) != 1)
        {
            ERR_clear_error();
            return OpcUa_Bad;
        }
        // PARTIAL_CHAIN lets a certificate of the store that is not self-signed end the path.
        // Everything below it is still verified.
        X509_STORE_CTX_set_flags(ctx.get(), X509_V_FLAG_PARTIAL_CHAIN);
        result = X509_verify_cert(ctx.get());
        status = result == 1 ? OpcUa_Good : MapVerifyError(X509_STORE_CTX_get_error(ctx.get()));
    }
    *pValidationCode = result;
    if (OpcUa_IsGood(status))
    {
        OpcUa_Boolean trusted = OpcUa_False;
        // The context passed here is the one whose run decided the status, so IsTrusted walks that
        // run's chain.
        const OpcUa_StatusCode lookup = OpcUa_P_OpenSSL_PKI_IsTrusted(store, ctx.get(), leaf.get(), &trusted);
        status = OpcUa_IsBad(lookup) ? lookup : (trusted ? OpcUa_Good : OpcUa_BadCertificateUntrusted);
    }
    ERR_clear_error();
    return status;
}

// Decodes the first certificate and writes its DER encoding to the file named by pSaveHandle,
// replacing any existing file; the store is only checked for null. It returns Good only when both
// the write and the close succeed.
OpcUa_StatusCode OpcUa_P_OpenSSL_PKI_SaveCertificate(OpcUa_PKIProvider* pProvider, OpcUa_ByteString* pCertificate,
                                                     OpcUa_Void* pCertificateStore, OpcUa_Void* pSaveHandle)
{
    OpcUa_ReturnErrorIfArgumentNull(pProvider);
    OpcUa_ReturnErrorIfArgumentNull(pProvider->Handle);
    OpcUa_ReturnErrorIfArgumentNull(pCertificate);
    OpcUa_ReturnErrorIfArgumentNull(pCertificateStore);
    OpcUa_ReturnErrorIfArgumentNull(pSaveHandle);
    const auto* path = static_cast<const OpcUa_CharA*>(pSaveHandle);
    opcua_openssl::Certificate certificate =
        opcua_openssl::DecodeCertificate(pCertificate->Data, pCertificate->Length);
    if (certificate == nullptr)
    {
        ERR_clear_error();
        OpcUa_Trace(OpcUa_TraceLevel_Error, "Error writing %s\n", path);
        return OpcUa_BadInvalidArgument;
    }
    FILE* file = std::fopen(path, "wb");
    if (file == nullptr)
    {
        return OpcUa_BadInvalidArgument;
    }
    const int written = i2d_X509_fp(file, certificate.get());
    const bool closed = std::fclose(file) == 0;
    ERR_clear_error();
    return written == 1 && closed ? OpcUa_Good : OpcUa_BadUnexpectedError;
}

// Reads one DER certificate from the file named by pLoadHandle and returns a freshly allocated
// re-encoding of it. The caller then owns Data.
OpcUa_StatusCode OpcUa_P_OpenSSL_PKI_LoadCertificate(OpcUa_PKIProvider* /*pProvider*/, OpcUa_Void* pLoadHandle,
                                                     OpcUa_Void* /*pCertificateStore*/, OpcUa_ByteString* pCertificate)
{
    OpcUa_ReturnErrorIfArgumentNull(pLoadHandle);
    OpcUa_ReturnErrorIfArgumentNull(pCertificate);
    pCertificate->Length = -1;
    pCertificate->Data = nullptr;
    FILE* file = std::fopen(static_cast<const OpcUa_CharA*>(pLoadHandle), "rb");
    if (file == nullptr)
    {
        return OpcUa_BadInvalidArgument;
    }
    opcua_openssl::Certificate certificate(d2i_X509_fp(file, nullptr));
    std::fclose(file);
    ERR_clear_error();
    if (certificate == nullptr)
    {
        return OpcUa_Bad;
    }
    // Two-pass encoding: with null, the first call only returns the size. The second call writes
    // into data and advances p.
    const int size = i2d_X509(certificate.get(), nullptr);
    if (size <= 0)
    {
        return OpcUa_Bad;
    }
    auto* data = static_cast<OpcUa_Byte*>(OpcUa_P_Memory_Alloc(static_cast<OpcUa_UInt32>(size)));
    OpcUa_ReturnErrorIfAllocFailed(data);
    unsigned char* p = data;
    if (i2d_X509(certificate.get(), &p) != size)
    {
        OpcUa_P_Memory_Free(data);
        return OpcUa_Bad;
    }
    pCertificate->Data = data;
    pCertificate->Length = size;
    return OpcUa_Good;
}

OpcUa_StatusCode OpcUa_P_OpenSSL_PKI_CloseCertificateStore(OpcUa_PKIProvider* /*pProvider*/,
                                                           OpcUa_Void** ppCertificateStore)
{
    // Tolerates a null pointer, nulls the caller's handle, and always returns Good.
    if (ppCertificateStore != nullptr)
    {
        auto* store = static_cast<OpcUa_P_OpenSSL_CertificateStore*>(*ppCertificateStore);
        OpcUa_P_OpenSSL_PKI_CertificateStore_Delete(&store);
        *ppCertificateStore = nullptr;
    }
    return OpcUa_Good;
}

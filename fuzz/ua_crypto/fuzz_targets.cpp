/*
 * Runs certificate-handling functions on arbitrary DER and aborts through Check on any
 * inconsistency between related calls. Each target builds an Input from the fuzz bytes: the first
 * byte selects an allocation to fail, armed by FailGuard, and the rest is the DER. SplitChain
 * compares a counting call with a splitting call. Certificate probes the public key, signature and
 * thumbprint getters with exact, short and guarded buffers. Validate writes one decoded
 * certificate to a temporary trusted directory, validates the chain through the PKI provider, and
 * re-verifies any accepted chain with plain OpenSSL; Targets and Find expose the three through a
 * NULL-ended table.
 */
#include "fuzz_targets.h"

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "opcua_p_cryptofactory.h"
#include "opcua_p_memory.h"
#include "opcua_p_openssl.h"
#include "opcua_p_pki.h"

namespace crypto_fuzz
{
namespace
{

// Aborts instead of returning, so both libFuzzer and the replay test see a crash and report the
// failed condition.
void Check(bool condition, const char* what)
{
    if (!condition)
    {
        std::fprintf(stderr, "fuzz check failed: %s\n", what);
        std::abort();
    }
}

// The input's first byte arms the allocation-failure seam at that index
// (0: none), so out-of-memory paths are fuzzed too; the rest is the DER.
struct Input
{
    // The DER after the first byte; it may be empty.
    std::vector<OpcUa_Byte> bytes;
    // Only 0 to 7 because of the % 8, where 0 means no allocation fails; for example a first byte
    // of 0x1B gives 27 % 8 = 3.
    OpcUa_UInt32 failAt = 0;

    Input(const std::uint8_t* data, std::size_t size)
    {
        if (size > 0)
        {
            failAt = data[0] % 8;
            bytes.assign(data + 1, data + size);
        }
        // Never hand the functions a NULL buffer: the byte string may be empty.
        bytes.reserve(1);
    }
    // The returned string points into bytes, so it stays valid only while this Input lives and
    // bytes is not resized.
    OpcUa_ByteString View()
    {
        return OpcUa_ByteString{static_cast<OpcUa_Int32>(bytes.size()), bytes.data()};
    }
};

// Arms the allocation failure only for the calls inside its scope and disarms it on leaving, so
// the checks that follow allocate normally.
struct FailGuard
{
    explicit FailGuard(OpcUa_UInt32 n) { OpcUa_P_Memory_SetFailingAllocation(n); }
    ~FailGuard() { OpcUa_P_Memory_SetFailingAllocation(0); }
};

// Checks that the count-only query and the full split agree on success, count and failure, and
// that the pieces exactly cover the chain.
void SplitChain(const std::uint8_t* data, std::size_t size)
{
    Input in(data, size);
    OpcUa_ByteString chain = in.View();
    // With a null pieces pointer the call only counts; success must come with a count above zero
    // and failure with none.
    OpcUa_UInt32 count = 0;
    const OpcUa_StatusCode counted = OpcUa_P_PKI_SplitCertificateChain(&chain, &count, nullptr);
    Check(OpcUa_IsGood(counted) == (count > 0), "a count exactly on success");

    // Non-null sentinels, so the failure check below proves the split resets both the count and
    // the pointer.
    OpcUa_UInt32 pieceCount = 12345;
    OpcUa_ByteString* pieces = reinterpret_cast<OpcUa_ByteString*>(&pieceCount);
    OpcUa_StatusCode split;
    {
        FailGuard guard(in.failAt);
        split = OpcUa_P_PKI_SplitCertificateChain(&chain, &pieceCount, &pieces);
    }
    Check(ERR_peek_error() == 0, "the library's error queue left empty");
    if (OpcUa_IsBad(split))
    {
        Check(pieceCount == 0 && pieces == nullptr, "failure leaves nothing");
        // Under an armed allocation failure the split may fail with BadOutOfMemory, but otherwise
        // it must give the counting call's verdict.
        Check(split == OpcUa_BadOutOfMemory || split == counted, "same verdict without pieces");
        return;
    }
    // Runs on success without pieces also needing success, and the same count.
    Check(OpcUa_IsGood(counted) && pieceCount == count, "same count with pieces");
    // The pieces tile the chain exactly, in order.
    const OpcUa_Byte* next = chain.Data;
    for (OpcUa_UInt32 i = 0; i < pieceCount; ++i)
    {
        Check(pieces[i].Data == next && pieces[i].Length > 0, "pieces are contiguous");
        next += pieces[i].Length;
    }
    Check(next == chain.Data + chain.Length, "pieces cover the chain");
    // The piece array is released as one block.
    OpcUa_P_Memory_Free(pieces);
}

OpcUa_CryptoProvider& Provider()
{
    // Created once, on first use, and shared by every Certificate call for the rest of the
    // process.
    static OpcUa_CryptoProvider* provider = [] {
        auto* p = new OpcUa_CryptoProvider();
        Check(OpcUa_P_CryptoProvider_Create(OpcUa_SecurityPolicy_Basic256, p) == OpcUa_Good, "provider");
        return p;
    }();
    return *provider;
}

void Certificate(const std::uint8_t* data, std::size_t size)
{
    Input in(data, size);
    OpcUa_CryptoProvider* p = &Provider();
    OpcUa_ByteString certificate = in.View();

    // Public key: a length query, then exactly that buffer, then one byte
    // less (refused, untouched).
    OpcUa_Key key{};
    // -1 marks the length as unset, so the query must overwrite it.
    key.Key.Length = -1;
    if (p->GetPublicKeyFromCertificate(p, &certificate, nullptr, &key) == OpcUa_Good)
    {
        const OpcUa_Int32 length = key.Key.Length;
        // Above 0 and below 0x100000 (1 MiB); anything else is treated as a bogus length from the
        // query.
        Check(length > 0 && length < 0x100000, "public key length");
        // One extra guard byte of 0xA5 after the key reveals any write past the reported length.
        std::vector<OpcUa_Byte> buffer(static_cast<std::size_t>(length) + 1, 0xA5);
        key.Key.Data = buffer.data();
        Check(p->GetPublicKeyFromCertificate(p, &certificate, nullptr, &key) == OpcUa_Good, "public key again");
        Check(key.Key.Length == length && buffer[static_cast<std::size_t>(length)] == 0xA5, "public key size");
        OpcUa_UInt32 bits = 0;
        (void)p->GetAsymmetricKeyLength(p, key, &bits);
        key.Key.Length = length - 1;
        // The fill with 0x5A lets the next check see whether the refused call wrote anything.
        std::fill(buffer.begin(), buffer.end(), 0x5A);
        Check(p->GetPublicKeyFromCertificate(p, &certificate, nullptr, &key) == OpcUa_BadInvalidArgument,
              "short public key buffer refused");
        Check(buffer[0] == 0x5A, "short buffer untouched");
    }

    // Signature: the same pattern.
    OpcUa_Key signature{};
    signature.Key.Length = -1;
    if (p->GetSignatureFromCertificate(p, &certificate, &signature) == OpcUa_Good)
    {
        const OpcUa_Int32 length = signature.Key.Length;
        // The signature's length cannot exceed that of the certificate it was taken from.
        Check(length >= 0 && length <= certificate.Length, "signature inside the certificate");
        std::vector<OpcUa_Byte> buffer(static_cast<std::size_t>(length) + 1, 0xA5);
        signature.Key.Data = buffer.data();
        const OpcUa_StatusCode status = p->GetSignatureFromCertificate(p, &certificate, &signature);
        // With a buffer of the queried size, only Good or the plain Bad status is accepted.
        Check(status == OpcUa_Good || status == OpcUa_Bad, "signature status");
        Check(buffer[static_cast<std::size_t>(length)] == 0xA5, "signature size");
    }

    // Thumbprint: any bytes have one.
    OpcUa_Byte digest[21];
    // The function reports a 20-byte result, so index 20 is a guard byte that must stay 0xA5 even
    // though 21 bytes are offered.
    digest[20] = 0xA5;
    OpcUa_ByteString thumbprint{21, digest};
    Check(p->GetCertificateThumbprint(p, &certificate, &thumbprint) == OpcUa_Good && thumbprint.Length == 20 &&
              digest[20] == 0xA5,
          "thumbprint");
    Check(ERR_peek_error() == 0, "the library's error queue left empty");
}

// The certificates of a chain as decoded objects; empty when the bytes are
// not whole certificates.
std::vector<X509*> DecodeAll(const std::vector<OpcUa_Byte>& bytes)
{
    // Decodes back to back from the start; one undecodable certificate, or trailing bytes, empties
    // the whole result.
    std::vector<X509*> all;
    const unsigned char* p = bytes.data();
    const unsigned char* end = bytes.data() + bytes.size();
    while (p < end)
    {
        X509* c = d2i_X509(nullptr, &p, static_cast<long>(end - p));
        if (c == nullptr)
        {
            for (X509* x : all)
            {
                X509_free(x);
            }
            all.clear();
            break;
        }
        all.push_back(c);
    }
    // Clears errors left by a failed d2i_X509, so the later error-queue check sees only the
    // validation's own errors.
    ERR_clear_error();
    return all;
}

// The input's first byte: bits 0-2 the allocation-failure index, bits 3-4
// which certificate of the chain is put in the trusted directory (0 none,
// 1 the last, 2 the second, 3 the first). The whole chain is validated
// against a store opened over that directory. Whatever the validation
// accepts must also verify independently: the trusted certificate as the
// only anchor, the chain's other members as untrusted helpers.
void Validate(const std::uint8_t* data, std::size_t size)
{
    Input in(data, size);
    // Bits 3 and 4 of the first byte; for example 0x1B gives (27 >> 3) & 3 = 3, so the first
    // certificate is trusted.
    const unsigned pick = size > 0 ? (data[0] >> 3) & 3 : 0;
    // One directory for the process, removed at its end.
    static const struct Directory
    {
        std::string path;
        std::string trustedFile;
        Directory()
        {
            // mkdtemp replaces the X characters in place, so the array must stay writable.
            char name[] = "/tmp/kv_fuzz_validate_XXXXXX";
            Check(::mkdtemp(name) != nullptr, "temporary directory");
            path = name;
            trustedFile = path + "/trusted.der";
        }
        ~Directory()
        {
            ::unlink(trustedFile.c_str());
            ::rmdir(path.c_str());
        }
    } dir;
    // The directory lives for the whole process, so the trusted file is removed first to keep a
    // previous input's certificate out of this run.
    const std::string& directory = dir.path;
    const std::string& trustedFile = dir.trustedFile;
    ::unlink(trustedFile.c_str());

    std::vector<X509*> chain = DecodeAll(in.bytes);
    X509* trusted = nullptr;
    if (!chain.empty() && pick != 0)
    {
        // Pick 1 chooses the last certificate, pick 2 the second (or the only one), and pick 3 the
        // first; for a three-certificate chain pick 2 gives index 1.
        const std::size_t index = pick == 1 ? chain.size() - 1 : (pick == 2 ? (chain.size() > 1 ? 1 : 0) : 0);
        trusted = chain[index];
        unsigned char* der = nullptr;
        // i2d_X509 allocates der itself, so it is freed with OPENSSL_free once written.
        const int length = i2d_X509(trusted, &der);
        FILE* f = std::fopen(trustedFile.c_str(), "wb");
        Check(f != nullptr && length > 0 && std::fwrite(der, 1, static_cast<std::size_t>(length), f) ==
                                                static_cast<std::size_t>(length),
              "trusted file written");
        std::fclose(f);
        OPENSSL_free(der);
    }

    OpcUa_PkiConfiguration config{};
    config.strPkiType = const_cast<char*>("OpenSSL");
    config.strTrustedCertificateListLocation = const_cast<char*>(directory.c_str());
    OpcUa_PKIProvider provider{};
    // The store reads its trusted certificates from the directory just prepared.
    Check(OpcUa_P_PKIProvider_Create(&config, &provider) == OpcUa_Good, "PKI provider");
    OpcUa_Void* store = nullptr;
    OpcUa_StatusCode opened = provider.OpenCertificateStore(&provider, &store);
    if (OpcUa_IsGood(opened))
    {
        OpcUa_ByteString certificate = in.View();
        OpcUa_Int32 code = 0;
        OpcUa_StatusCode status;
        {
            FailGuard guard(in.failAt);
            status = provider.ValidateCertificate(&provider, &certificate, store, &code);
        }
        // Runs after the guard is released, so only the validation's own errors are in question.
        Check(ERR_peek_error() == 0, "the library's error queue left empty");
        if (status == OpcUa_Good)
        {
            // Without a trusted file the directory is empty, so acceptance would mean validating
            // with no anchor at all.
            Check(trusted != nullptr, "nothing validates without a trusted certificate");
            X509_STORE* anchors = X509_STORE_new();
            X509_STORE_add_cert(anchors, trusted);
            // chain[0] is the certificate being verified; the remaining members are only candidate
            // intermediates.
            STACK_OF(X509)* helpers = sk_X509_new_null();
            for (std::size_t i = 1; i < chain.size(); ++i)
            {
                sk_X509_push(helpers, chain[i]);
            }
            X509_STORE_CTX* ctx = X509_STORE_CTX_new();
            X509_STORE_CTX_init(ctx, anchors, chain[0], helpers);
            // With X509_V_FLAG_PARTIAL_CHAIN the trusted certificate can anchor the chain even
            // when it is not self-signed.
            X509_STORE_CTX_set_flags(ctx, X509_V_FLAG_PARTIAL_CHAIN);
            Check(X509_verify_cert(ctx) == 1, "an accepted chain verifies up to the trusted certificate");
            X509_STORE_CTX_free(ctx);
            // sk_X509_free frees only the stack, so chain still owns its certificates until they
            // are freed below.
            sk_X509_free(helpers);
            X509_STORE_free(anchors);
            ERR_clear_error();
        }
        // The numeric code must be 1 exactly when the status is Good.
        Check((status == OpcUa_Good) == (code == 1), "validation code matches the status");
        Check(provider.CloseCertificateStore(&provider, &store) == OpcUa_Good, "store closed");
    }
    else
    {
        // Without an armed failure, opening may still fail, but only with these two statuses.
        Check(opened == OpcUa_Bad || opened == OpcUa_BadOutOfMemory, "store open status");
    }
    for (X509* c : chain)
    {
        X509_free(c);
    }
    (void)OpcUa_P_PKIProvider_Delete(&provider);
}

// The last entry, with both fields null, ends the list for Targets, Find and the replay test.
const Entry kTargets[] = {
    {"split_chain", SplitChain},
    {"certificate", Certificate},
    {"validate", Validate},
    {nullptr, nullptr},
};

} // namespace

const Entry* Targets()
{
    return kTargets;
}

// A linear search comparing names with strcmp; the name must not be null.
Target Find(const char* name)
{
    for (const Entry* e = kTargets; e->name != nullptr; ++e)
    {
        if (std::strcmp(e->name, name) == 0)
        {
            return e->run;
        }
    }
    return nullptr;
}

} // namespace crypto_fuzz

#include "fuzz_targets.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "opcua_p_cryptofactory.h"
#include "opcua_p_memory.h"
#include "opcua_p_openssl.h"
#include "opcua_p_pki.h"

namespace crypto_fuzz
{
namespace
{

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
    std::vector<OpcUa_Byte> bytes;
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
    OpcUa_ByteString View()
    {
        return OpcUa_ByteString{static_cast<OpcUa_Int32>(bytes.size()), bytes.data()};
    }
};

struct FailGuard
{
    explicit FailGuard(OpcUa_UInt32 n) { OpcUa_P_Memory_SetFailingAllocation(n); }
    ~FailGuard() { OpcUa_P_Memory_SetFailingAllocation(0); }
};

void SplitChain(const std::uint8_t* data, std::size_t size)
{
    Input in(data, size);
    OpcUa_ByteString chain = in.View();
    OpcUa_UInt32 count = 0;
    const OpcUa_StatusCode counted = OpcUa_P_PKI_SplitCertificateChain(&chain, &count, nullptr);
    Check(OpcUa_IsGood(counted) == (count > 0), "a count exactly on success");

    OpcUa_UInt32 pieceCount = 12345;
    OpcUa_ByteString* pieces = reinterpret_cast<OpcUa_ByteString*>(&pieceCount);
    OpcUa_StatusCode split;
    {
        FailGuard guard(in.failAt);
        split = OpcUa_P_PKI_SplitCertificateChain(&chain, &pieceCount, &pieces);
    }
    if (OpcUa_IsBad(split))
    {
        Check(pieceCount == 0 && pieces == nullptr, "failure leaves nothing");
        Check(split == OpcUa_BadOutOfMemory || split == counted, "same verdict without pieces");
        return;
    }
    Check(OpcUa_IsGood(counted) && pieceCount == count, "same count with pieces");
    // The pieces tile the chain exactly, in order.
    const OpcUa_Byte* next = chain.Data;
    for (OpcUa_UInt32 i = 0; i < pieceCount; ++i)
    {
        Check(pieces[i].Data == next && pieces[i].Length > 0, "pieces are contiguous");
        next += pieces[i].Length;
    }
    Check(next == chain.Data + chain.Length, "pieces cover the chain");
    OpcUa_P_Memory_Free(pieces);
}

OpcUa_CryptoProvider& Provider()
{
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
    key.Key.Length = -1;
    if (p->GetPublicKeyFromCertificate(p, &certificate, nullptr, &key) == OpcUa_Good)
    {
        const OpcUa_Int32 length = key.Key.Length;
        Check(length > 0 && length < 0x100000, "public key length");
        std::vector<OpcUa_Byte> buffer(static_cast<std::size_t>(length) + 1, 0xA5);
        key.Key.Data = buffer.data();
        Check(p->GetPublicKeyFromCertificate(p, &certificate, nullptr, &key) == OpcUa_Good, "public key again");
        Check(key.Key.Length == length && buffer[static_cast<std::size_t>(length)] == 0xA5, "public key size");
        OpcUa_UInt32 bits = 0;
        (void)p->GetAsymmetricKeyLength(p, key, &bits);
        key.Key.Length = length - 1;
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
        Check(length >= 0 && length <= certificate.Length, "signature inside the certificate");
        std::vector<OpcUa_Byte> buffer(static_cast<std::size_t>(length) + 1, 0xA5);
        signature.Key.Data = buffer.data();
        const OpcUa_StatusCode status = p->GetSignatureFromCertificate(p, &certificate, &signature);
        Check(status == OpcUa_Good || status == OpcUa_Bad, "signature status");
        Check(buffer[static_cast<std::size_t>(length)] == 0xA5, "signature size");
    }

    // Thumbprint: any bytes have one.
    OpcUa_Byte digest[21];
    digest[20] = 0xA5;
    OpcUa_ByteString thumbprint{21, digest};
    Check(p->GetCertificateThumbprint(p, &certificate, &thumbprint) == OpcUa_Good && thumbprint.Length == 20 &&
              digest[20] == 0xA5,
          "thumbprint");
}

const Entry kTargets[] = {
    {"split_chain", SplitChain},
    {"certificate", Certificate},
    {nullptr, nullptr},
};

} // namespace

const Entry* Targets()
{
    return kTargets;
}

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

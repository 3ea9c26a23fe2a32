// RSA key pairs, certificate creation and the certificate and private-key
// file functions, checked with the openssl command-line tool.
#include <gtest/gtest.h>

#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <sys/stat.h>

#include <cstring>
#include <string>

#include "crypto_fixture.h"
#include "opcua_p_binary.h"
#include "opcua_crypto.h"
#include "opcua_p_datetime.h"
#include "opcua_p_openssl.h"
#include "opcua_p_pki.h"

using namespace crypto_test;

namespace {

// OpcUa_DateTime counts 100-nanosecond ticks, so ten million ticks make one second and kDay is
// 864,000,000,000 ticks.
constexpr OpcUa_DateTime kSecond = 10000000;
constexpr OpcUa_DateTime kDay = 86400 * kSecond;

// Holds the public and private key records that one generation call fills.
struct KeyPair
{
    OwnedKey publicKey;
    OwnedKey privateKey;
};

// Generation runs twice. The first call, with empty records, only reports sizes (2048 each, as
// KeyPairGeneration checks). Allocate then gives buffers of those sizes, and the second call
// writes the DER and shrinks each Length to it: 270 bytes for the public key and roughly 1150 to
// 1230 for the private one. A failing ASSERT here returns from this function only.
void Generate(OpcUa_CryptoProvider* p, KeyPair& pair)
{
    ASSERT_EQ(p->GenerateAsymmetricKeypair(p, OpcUa_Crypto_KeyType_KeyPair, 2048, &pair.publicKey, &pair.privateKey),
              OpcUa_Good);
    pair.publicKey.Allocate(pair.publicKey.key.Key.Length);
    pair.privateKey.Allocate(pair.privateKey.key.Key.Length);
    ASSERT_EQ(p->GenerateAsymmetricKeypair(p, OpcUa_Crypto_KeyType_KeyPair, 2048, &pair.publicKey, &pair.privateKey),
              OpcUa_Good);
}

// With a null out pointer, i2d_X509 allocates the buffer itself. The bytes are copied and the
// buffer is released with OPENSSL_free. A failed encoding (n of 0 or less) gives an empty vector.
Bytes Der(X509* certificate)
{
    unsigned char* out = nullptr;
    const int n = i2d_X509(certificate, &out);
    Bytes b(out, out + (n > 0 ? n : 0));
    OPENSSL_free(out);
    return b;
}

// Default inputs for one certificate. from and to stay 0 until ValidArgs sets them, and a serial
// of 0 asks for a generated serial, as CertificateCreationEdgeCases checks.
struct CertificateArgs
{
    OpcUa_UInt32 serial = 0;
    OpcUa_DateTime from = 0;
    OpcUa_DateTime to = 0;
    std::vector<OpcUa_Crypto_NameEntry> names{{"CN", "kv test"}, {"O", "Korvane"}};
    // Each extension is an OpenSSL NID with a value in the tool's configuration syntax. The
    // certificate is marked as no CA and carries one URI and one DNS alternative name.
    std::vector<OpcUa_Crypto_Extension> extensions{
        {NID_basic_constraints, "critical,CA:FALSE"},
        {NID_key_usage, "critical,digitalSignature,keyEncipherment"},
        {NID_subject_alt_name, "URI:urn:kv:test,DNS:localhost"},
    };
    OpcUa_UInt32 hash = OpcUa_P_Crypto_SignatureHash_Sha1;
};

// Adapts CertificateArgs to the C entry point. const_cast is needed because the parameters are
// non-const pointers, and the counts come from the vector sizes, so adding an entry needs no other
// change. The same pair supplies the subject key and the signing key.
OpcUa_StatusCode Create(OpcUa_CryptoProvider* p, KeyPair& pair, const CertificateArgs& a, X509** out)
{
    return p->CreateCertificate(p, a.serial, a.from, a.to, const_cast<OpcUa_Crypto_NameEntry*>(a.names.data()),
                                static_cast<OpcUa_UInt32>(a.names.size()), pair.publicKey.key,
                                const_cast<OpcUa_Crypto_Extension*>(a.extensions.data()),
                                static_cast<OpcUa_UInt32>(a.extensions.size()), a.hash, nullptr, pair.privateKey.key,
                                out);
}

// The provider and key pair are static, made once for the suite. dir_ is a per-test member, so
// every test starts with its own empty directory.
class X509Test : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        provider_ = new Provider(OpcUa_SecurityPolicy_Basic256);
        pair_ = new KeyPair();
        Generate(provider_->get(), *pair_);
    }
    static void TearDownTestSuite()
    {
        delete pair_;
        delete provider_;
    }
    OpcUa_CryptoProvider* p() { return provider_->get(); }
    // The validity runs from now to 365 days on. It is computed on each call, so every certificate
    // gets the current time.
    CertificateArgs ValidArgs()
    {
        CertificateArgs a;
        a.from = OpcUa_P_DateTime_UtcNow();
        a.to = a.from + 365 * kDay;
        return a;
    }

    static Provider* provider_;
    static KeyPair* pair_;
    TempDir dir_;
};

Provider* X509Test::provider_ = nullptr;
KeyPair* X509Test::pair_ = nullptr;

} // namespace

TEST_F(X509Test, KeyPairGeneration)
{
    OwnedKey pub, priv;
    // A 1536-bit size is refused, as is asking for a key pair with the public key type.
    EXPECT_EQ(p()->GenerateAsymmetricKeypair(p(), OpcUa_Crypto_KeyType_KeyPair, 1536, &pub, &priv),
              OpcUa_BadInvalidArgument);
    EXPECT_EQ(p()->GenerateAsymmetricKeypair(p(), OpcUa_Crypto_KeyType_Rsa_Public, 2048, &pub, &priv),
              OpcUa_BadInvalidArgument);
    // With empty records the call succeeds but only reports sizes: 2048 for each, a capacity above
    // either DER.
    ASSERT_EQ(p()->GenerateAsymmetricKeypair(p(), OpcUa_Crypto_KeyType_KeyPair, 2048, &pub, &priv), OpcUa_Good);
    EXPECT_EQ(pub.key.Key.Length, 2048);
    EXPECT_EQ(priv.key.Key.Length, 2048);

    // The suite pair went through the second call. The public DER is exactly 270 bytes, while the
    // private DER is checked against a range because its integer fields can vary in length from
    // key to key.
    EXPECT_EQ(pair_->publicKey.key.Key.Length, 270);
    EXPECT_GT(pair_->privateKey.key.Key.Length, 1150);
    EXPECT_LT(pair_->privateKey.key.Key.Length, 1230);
    EXPECT_EQ(pair_->publicKey.key.Type, OpcUa_Crypto_KeyType_Rsa_Public);
    // Both records of the generated pair carry the public key type, so the signing check below
    // first builds a copy typed as private.
    EXPECT_EQ(pair_->privateKey.key.Type, OpcUa_Crypto_KeyType_Rsa_Public);
    OpcUa_UInt32 bits = 0;
    EXPECT_EQ(p()->GetAsymmetricKeyLength(p(), pair_->publicKey.key, &bits), OpcUa_Good);
    EXPECT_EQ(bits, 2048u);

    // A buffer too short for the DER is refused before anything is written.
    pub.Set(0, Bytes(100, 0x11));
    priv.Allocate(2048);
    // The generator is called directly rather than through the provider table. The check below
    // shows the refused call kept the bytes but reset Type to 0.
    EXPECT_EQ(OpcUa_P_OpenSSL_Rsa_GenerateKeys(p(), 1024, &pub, &priv), OpcUa_BadInvalidArgument);
    EXPECT_EQ(pub.bytes(), Bytes(100, 0x11));
    EXPECT_EQ(pub.key.Type, 0u);

    // The generated private key works once typed as a private key.
    OwnedKey typedPrivate(OpcUa_Crypto_KeyType_Rsa_Private, pair_->privateKey.bytes());
    Bytes data = Pattern(50, 2), signature(256);
    OpcUa_ByteString sig{256, signature.data()};
    EXPECT_EQ(p()->AsymmetricSign(p(), View(data), &typedPrivate, &sig), OpcUa_Good);
    // The pair's public record verifies a signature made with the retyped private copy.
    EXPECT_EQ(p()->AsymmetricVerify(p(), View(data), &pair_->publicKey, &sig), OpcUa_Good);
}

TEST_F(X509Test, KeyLengthRefusals)
{
    // Public key bytes labelled as private fail the type check before any parsing, so the result
    // is BadInvalidArgument. Every refusal here sets bits to all ones.
    OwnedKey wrongType(OpcUa_Crypto_KeyType_Rsa_Private, pair_->publicKey.bytes());
    OpcUa_UInt32 bits = 0;
    EXPECT_EQ(p()->GetAsymmetricKeyLength(p(), wrongType.key, &bits), OpcUa_BadInvalidArgument);
    EXPECT_EQ(bits, 0xFFFFFFFFu);
    OwnedKey garbage(OpcUa_Crypto_KeyType_Rsa_Public, Pattern(40, 9));
    // Correctly typed bytes that do not decode give BadUnexpectedError.
    EXPECT_EQ(p()->GetAsymmetricKeyLength(p(), garbage.key, &bits), OpcUa_BadUnexpectedError);
    EXPECT_EQ(bits, 0xFFFFFFFFu);
    EXPECT_EQ(p()->GetAsymmetricKeyLength(p(), pair_->publicKey.key, nullptr), OpcUa_BadInvalidArgument);
}

// A created certificate, read by the openssl tool as an independent parser.
TEST_F(X509Test, CreatedCertificateParsesWithTheTool)
{
    X509* certificate = nullptr;
    ASSERT_EQ(Create(p(), *pair_, ValidArgs(), &certificate), OpcUa_Good);
    Bytes der = Der(certificate);
    X509_free(certificate);
    WriteFile(dir_ / "c.der", der);
    // The second argument sends the tool's output to a file, which is then searched for each
    // expected line.
    ASSERT_TRUE(OpenSsl("x509 -inform DER -in " + (dir_ / "c.der") + " -noout -text", dir_ / "text"));
    Bytes textBytes = ReadFile(dir_ / "text");
    const std::string text(textBytes.begin(), textBytes.end());
    // These strings follow the tool's -text layout: version 3, a SHA-1 signature, subject and
    // issuer alike, a 2048-bit key and the three extensions.
    for (const char* expected : {"Version: 3 (0x2)", "Signature Algorithm: sha1WithRSAEncryption",
                                 "Subject: CN = kv test, O = Korvane", "Issuer: CN = kv test, O = Korvane",
                                 "Public-Key: (2048 bit)", "CA:FALSE", "Digital Signature, Key Encipherment",
                                 "URI:urn:kv:test", "DNS:localhost"})
    {
        EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
    }
    // Self-signed: the tool verifies it against itself.
    ASSERT_TRUE(OpenSsl("x509 -inform DER -in " + (dir_ / "c.der") + " -out " + (dir_ / "c.pem")));
    // The certificate serves as its own CA file. This passes only when the issuer equals the
    // subject and the signature checks with the certificate's own key.
    EXPECT_TRUE(OpenSsl("verify -CAfile " + (dir_ / "c.pem") + " " + (dir_ / "c.pem")));

    // Its public key, signature and thumbprint.
    OpcUa_ByteString bs = View(der);
    OwnedKey pub;
    // The first call reports the 270-byte size and the second writes the DER, which must match the
    // suite pair's public key bytes.
    ASSERT_EQ(p()->GetPublicKeyFromCertificate(p(), &bs, nullptr, &pub), OpcUa_Good);
    EXPECT_EQ(pub.key.Key.Length, 270);
    pub.Allocate(pub.key.Key.Length);
    ASSERT_EQ(p()->GetPublicKeyFromCertificate(p(), &bs, nullptr, &pub), OpcUa_Good);
    EXPECT_EQ(pub.bytes(), pair_->publicKey.bytes());
    EXPECT_EQ(pub.key.Type, OpcUa_Crypto_KeyType_Rsa_Public);
    OpcUa_UInt32 bits = 0;
    // The core entry point, given a policy URI instead of a provider, reads the same 2048-bit
    // length from the certificate.
    EXPECT_EQ(OpcUa_Crypto_GetCertificateKeyLength(OpcUa_SecurityPolicy_Basic128Rsa15, &bs, &bits), OpcUa_Good);
    EXPECT_EQ(bits, 2048u);

    OwnedKey signature;
    // The signature is read with the same query-then-fill pair of calls. Its Type holds the
    // signature algorithm's NID rather than a key type.
    ASSERT_EQ(p()->GetSignatureFromCertificate(p(), &bs, &signature), OpcUa_Good);
    EXPECT_EQ(signature.key.Key.Length, 256);
    signature.Allocate(256);
    ASSERT_EQ(p()->GetSignatureFromCertificate(p(), &bs, &signature), OpcUa_Good);
    EXPECT_EQ(signature.key.Type, static_cast<OpcUa_UInt32>(NID_sha1WithRSAEncryption));
    EXPECT_EQ(Bytes(der.end() - 256, der.end()), signature.bytes()); // the last field of the DER
    // Either clear frees a signature record whose Type, an algorithm id,
    // reads as a handle type (LeakSanitizer reports what stays): the core's
    // by the record's own destructor, the platform's here.
    OwnedKey platformCleared;
    platformCleared.Allocate(256);
    ASSERT_EQ(p()->GetSignatureFromCertificate(p(), &bs, &platformCleared), OpcUa_Good);
    OpcUa_P_Key_Clear(&platformCleared.key);
    EXPECT_EQ(platformCleared.key.Key.Data, nullptr);
    EXPECT_EQ(platformCleared.key.Type, 0u);

    // Length -1 is a size query. The thumbprint is 20 bytes, the size of a SHA-1 digest.
    OpcUa_ByteString thumbprint{-1, nullptr};
    ASSERT_EQ(p()->GetCertificateThumbprint(p(), &bs, &thumbprint), OpcUa_Good);
    EXPECT_EQ(thumbprint.Length, 20);
    Bytes tp(20);
    thumbprint.Data = tp.data();
    ASSERT_EQ(p()->GetCertificateThumbprint(p(), &bs, &thumbprint), OpcUa_Good);
    // With -r the tool prints the hex digest before the file name, so the first 40 characters are
    // the 20-byte thumbprint in hex.
    ASSERT_TRUE(OpenSsl("dgst -sha1 -r " + (dir_ / "c.der"), dir_ / "sha1"));
    Bytes sha1 = ReadFile(dir_ / "sha1");
    EXPECT_EQ(std::string(sha1.begin(), sha1.begin() + 40), ToHex(tp));
}

TEST_F(X509Test, CertificateCreationEdgeCases)
{
    // Serial 0: a positive 16-byte serial from a new GUID, different each time.
    X509* a = nullptr;
    X509* b = nullptr;
    ASSERT_EQ(Create(p(), *pair_, ValidArgs(), &a), OpcUa_Good);
    ASSERT_EQ(Create(p(), *pair_, ValidArgs(), &b), OpcUa_Good);
    const ASN1_INTEGER* sa = X509_get0_serialNumber(a);
    EXPECT_EQ(sa->length, 16);
    EXPECT_EQ(sa->type, V_ASN1_INTEGER); // not negative
    // Two creations with serial 0 must give different serials.
    EXPECT_NE(ASN1_INTEGER_cmp(sa, X509_get0_serialNumber(b)), 0);
    X509_free(a);
    X509_free(b);

    CertificateArgs args = ValidArgs();
    // A nonzero serial is used as given.
    args.serial = 4242;
    ASSERT_EQ(Create(p(), *pair_, args, &a), OpcUa_Good);
    EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(a)), 4242);
    X509_free(a);

    // A start in the past starts now; an end in the past is refused.
    args = ValidArgs();
    args.from -= 30 * kDay;
    ASSERT_EQ(Create(p(), *pair_, args, &a), OpcUa_Good);
    int days = 0, seconds = 0;
    // ASN1_TIME_diff with a null start compares against the current time. Days 0 and seconds
    // within 5 show that notBefore was moved to creation time, not left 30 days back.
    ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, nullptr, X509_get0_notBefore(a)), 1);
    EXPECT_EQ(days, 0);
    EXPECT_LE(std::abs(seconds), 5);
    X509_free(a);

    // Each case changes one field of otherwise valid arguments, as set just below.
    struct Case { const char* name; CertificateArgs args; OpcUa_StatusCode status; } cases[] = {
        {"end in the past", ValidArgs(), OpcUa_BadInvalidArgument},
        {"SHA-256", ValidArgs(), OpcUa_BadNotSupported},
        {"unknown name field", ValidArgs(), OpcUa_Bad},
        {"refused extension", ValidArgs(), OpcUa_Bad},
    };
    cases[0].args.to = OpcUa_P_DateTime_UtcNow() - kDay;
    cases[1].args.hash = 256;
    cases[2].args.names.push_back({"notAnAttribute", "x"});
    cases[3].args.extensions.push_back({NID_basic_constraints, "no such syntax"});
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // certificate starts as a non-null dummy, so the check below proves that a failed creation
        // resets it to nullptr.
        X509* certificate = reinterpret_cast<X509*>(1);
        EXPECT_EQ(Create(p(), *pair_, c.args, &certificate), c.status);
        EXPECT_EQ(certificate, nullptr);
    }

    // Key types: public 6 with private 5 is refused; so are NULL arrays.
    KeyPair mixed;
    mixed.publicKey.Set(OpcUa_Crypto_KeyType_Rsa_Public, pair_->publicKey.bytes());
    mixed.privateKey.Set(OpcUa_Crypto_KeyType_Rsa_Private, pair_->privateKey.bytes());
    EXPECT_EQ(Create(p(), mixed, ValidArgs(), &a), OpcUa_BadInvalidArgument);
    EXPECT_EQ(p()->CreateCertificate(p(), 0, 0, 0, nullptr, 0, pair_->publicKey.key, nullptr, 0, 160, nullptr,
                                     pair_->privateKey.key, &a),
              OpcUa_BadInvalidArgument);
}

TEST_F(X509Test, CertificateFunctionsRefuseShortBuffersAndGarbage)
{
    X509* certificate = nullptr;
    ASSERT_EQ(Create(p(), *pair_, ValidArgs(), &certificate), OpcUa_Good);
    Bytes der = Der(certificate);
    X509_free(certificate);
    OpcUa_ByteString bs = View(der);

    // Type 0 with 255 bytes, one short of the 256-byte signature. The refusal leaves both the
    // bytes and Type untouched.
    OwnedKey signature(0, Bytes(255, 0x33));
    EXPECT_EQ(p()->GetSignatureFromCertificate(p(), &bs, &signature), OpcUa_BadInvalidArgument);
    EXPECT_EQ(signature.bytes(), Bytes(255, 0x33));
    EXPECT_EQ(signature.key.Type, 0u);
    // 269 bytes is one short of the 270-byte public key DER.
    OwnedKey pub(0, Bytes(269, 0x33));
    EXPECT_EQ(p()->GetPublicKeyFromCertificate(p(), &bs, nullptr, &pub), OpcUa_BadInvalidArgument);
    EXPECT_EQ(pub.bytes(), Bytes(269, 0x33));
    // 19 bytes is one short of the 20-byte thumbprint.
    Bytes tp(19, 0x33);
    OpcUa_ByteString thumbprint{19, tp.data()};
    EXPECT_EQ(p()->GetCertificateThumbprint(p(), &bs, &thumbprint), OpcUa_BadInvalidArgument);
    EXPECT_EQ(tp, Bytes(19, 0x33));

    // For 300 bytes that are no certificate, the public key reader returns an argument error and
    // the signature reader the generic OpcUa_Bad.
    Bytes garbage = Pattern(300, 1);
    OpcUa_ByteString g = View(garbage);
    OwnedKey out;
    EXPECT_EQ(p()->GetPublicKeyFromCertificate(p(), &g, nullptr, &out), OpcUa_BadInvalidArgument);
    EXPECT_EQ(p()->GetSignatureFromCertificate(p(), &g, &out), OpcUa_Bad);
    // A DER cut by its last byte is refused as well.
    OpcUa_ByteString truncated{static_cast<OpcUa_Int32>(der.size() - 1), der.data()};
    EXPECT_EQ(p()->GetPublicKeyFromCertificate(p(), &truncated, nullptr, &out), OpcUa_BadInvalidArgument);
}

// PKCS#12 files made by the tool, the legacy kind (RC2/3DES) included.
TEST_F(X509Test, PrivateKeyFromPkcs12)
{
    ASSERT_EQ(OpcUa_P_OpenSSL_Initialize(), OpcUa_Good); // loads the legacy provider
    // A fresh 2048-bit tool key in this test's directory, plus a self-signed certificate valid for
    // two days, are the inputs for the PKCS#12 export.
    ToolRsaKey tool = MakeToolRsaKey(dir_, "k", 2048);
    ASSERT_TRUE(OpenSsl("req -new -x509 -key " + tool.pem + " -subj /CN=p12 -days 2 -out " + (dir_ / "c.pem")));
    // The empty string gives the tool's default export, while " -legacy" uses the older
    // algorithms. Both must load.
    for (const char* legacy : {"", " -legacy"})
    {
        SCOPED_TRACE(legacy);
        const std::string file = dir_ / "k.p12";
        ASSERT_TRUE(OpenSsl("pkcs12 -export" + std::string(legacy) + " -inkey " + tool.pem + " -in " +
                            (dir_ / "c.pem") + " -passout pass:secret -out " + file));
        OwnedKey key;
        // An empty record makes this a size query, and the size must equal the tool's private DER.
        ASSERT_EQ(p()->GetPrivateKeyFromFile(p(), file.c_str(), "secret", &key), OpcUa_Good);
        EXPECT_EQ(key.key.Key.Length, static_cast<OpcUa_Int32>(tool.privateDer.size()));
        // A buffer one byte short is refused. After Allocate gives the exact size, the load
        // succeeds.
        key.Allocate(key.key.Key.Length - 1);
        EXPECT_EQ(p()->GetPrivateKeyFromFile(p(), file.c_str(), "secret", &key), OpcUa_BadInvalidArgument);
        key.Allocate(static_cast<OpcUa_Int32>(tool.privateDer.size()));
        ASSERT_EQ(p()->GetPrivateKeyFromFile(p(), file.c_str(), "secret", &key), OpcUa_Good);
        EXPECT_EQ(key.bytes(), tool.privateDer);
        EXPECT_EQ(key.key.Type, OpcUa_Crypto_KeyType_Rsa_Private);
        // A wrong password gives the generic OpcUa_Bad here.
        EXPECT_EQ(p()->GetPrivateKeyFromFile(p(), file.c_str(), "wrong", &key), OpcUa_Bad);

        OpcUa_ByteString loaded{-1, nullptr};
        // Format 3 is the one these tests pair with .p12 files. The loader allocates loaded.Data
        // itself, and it is released with OpcUa_P_Memory_Free.
        ASSERT_EQ(OpcUa_P_OpenSSL_PKI_LoadPrivateKeyFromFile(file.c_str(), 3, "secret", &loaded), OpcUa_Good);
        EXPECT_EQ(Bytes(loaded.Data, loaded.Data + loaded.Length), tool.privateDer);
        OpcUa_P_Memory_Free(loaded.Data);
        // Through this loader a wrong password gives BadEncodingError and resets loaded to length
        // -1 and null data.
        EXPECT_EQ(OpcUa_P_OpenSSL_PKI_LoadPrivateKeyFromFile(file.c_str(), 3, "wrong", &loaded),
                  OpcUa_BadEncodingError);
        EXPECT_EQ(loaded.Length, -1);
        EXPECT_EQ(loaded.Data, nullptr);
    }
    OwnedKey key;
    // A missing file is an argument error, while a readable PEM file that is not PKCS#12 gives
    // OpcUa_Bad.
    EXPECT_EQ(p()->GetPrivateKeyFromFile(p(), (dir_ / "missing").c_str(), "x", &key), OpcUa_BadInvalidArgument);
    EXPECT_EQ(p()->GetPrivateKeyFromFile(p(), tool.pem.c_str(), "x", &key), OpcUa_Bad); // not PKCS#12
    // Pairs with OpcUa_P_OpenSSL_Initialize at the start of the test.
    OpcUa_P_OpenSSL_Cleanup();
}

TEST_F(X509Test, PrivateKeyFilesSaveAndLoad)
{
    const std::string file = dir_ / "key.pem";
    // der points at the suite pair's private key bytes.
    OpcUa_ByteString der{pair_->privateKey.key.Key.Length, pair_->privateKey.key.Key.Data};
    OpcUa_ByteString loaded{-1, nullptr};

    // Without a password: the traditional unencrypted form, owner-only (also
    // over a file that was readable by others).
    WriteFile(file, Bytes(10, 'x'));
    ASSERT_EQ(chmod(file.c_str(), 0644), 0);
    ASSERT_EQ(OpcUa_P_OpenSSL_PKI_SavePrivateKeyToFile(file.c_str(), 2, nullptr, &der), OpcUa_Good);
    struct stat info;
    ASSERT_EQ(stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    Bytes pem = ReadFile(file);
    EXPECT_NE(std::string(pem.begin(), pem.end()).find("BEGIN RSA PRIVATE KEY"), std::string::npos);
    // Loading with format 2 and no password returns the same DER that was saved.
    ASSERT_EQ(OpcUa_P_OpenSSL_PKI_LoadPrivateKeyFromFile(file.c_str(), 2, nullptr, &loaded), OpcUa_Good);
    EXPECT_EQ(Bytes(loaded.Data, loaded.Data + loaded.Length), pair_->privateKey.bytes());
    OpcUa_P_Memory_Free(loaded.Data);

    // With a password: encrypted PKCS#8 that the tool opens only with it.
    ASSERT_EQ(OpcUa_P_OpenSSL_PKI_SavePrivateKeyToFile(file.c_str(), 2, "pw", &der), OpcUa_Good);
    pem = ReadFile(file);
    EXPECT_NE(std::string(pem.begin(), pem.end()).find("BEGIN ENCRYPTED PRIVATE KEY"), std::string::npos);
    // The tool's exit status shows whether the key opened with each password.
    EXPECT_TRUE(OpenSsl("pkey -in " + file + " -passin pass:pw -noout"));
    EXPECT_FALSE(OpenSsl("pkey -in " + file + " -passin pass:other -noout"));
    ASSERT_EQ(OpcUa_P_OpenSSL_PKI_LoadPrivateKeyFromFile(file.c_str(), 2, "pw", &loaded), OpcUa_Good);
    EXPECT_EQ(Bytes(loaded.Data, loaded.Data + loaded.Length), pair_->privateKey.bytes());
    OpcUa_P_Memory_Free(loaded.Data);
    // The wrong password gives OpcUa_Bad.
    EXPECT_EQ(OpcUa_P_OpenSSL_PKI_LoadPrivateKeyFromFile(file.c_str(), 2, "other", &loaded), OpcUa_Bad);

    // Refusals leave an existing key file as it was.
    const Bytes before = ReadFile(file);
    // Saving in format 3 is not supported, and bytes that are no key give BadUnexpectedError.
    EXPECT_EQ(OpcUa_P_OpenSSL_PKI_SavePrivateKeyToFile(file.c_str(), 3, "pw", &der), OpcUa_BadNotSupported);
    Bytes garbage = Pattern(64, 5);
    OpcUa_ByteString bad = View(garbage);
    EXPECT_EQ(OpcUa_P_OpenSSL_PKI_SavePrivateKeyToFile(file.c_str(), 2, nullptr, &bad), OpcUa_BadUnexpectedError);
    EXPECT_EQ(ReadFile(file), before);
    // Counts the entries in this test's directory. Only key.pem should be there.
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path()))
    {
        (void)entry;
        ++files;
    }
    EXPECT_EQ(files, 1u); // no half-written key left beside it
    // Format 0 and a path in a missing directory are argument errors.
    EXPECT_EQ(OpcUa_P_OpenSSL_PKI_SavePrivateKeyToFile(file.c_str(), 0, nullptr, &der), OpcUa_BadInvalidArgument);
    EXPECT_EQ(OpcUa_P_OpenSSL_PKI_SavePrivateKeyToFile((dir_ / "no/such/dir").c_str(), 2, nullptr, &der),
              OpcUa_BadInvalidArgument);

    // Loading a key in format 1 is not supported, while format 0 is an argument error.
    EXPECT_EQ(OpcUa_P_OpenSSL_PKI_LoadPrivateKeyFromFile(file.c_str(), 1, nullptr, &loaded), OpcUa_BadNotSupported);
    EXPECT_EQ(OpcUa_P_OpenSSL_PKI_LoadPrivateKeyFromFile(file.c_str(), 0, nullptr, &loaded), OpcUa_BadInvalidArgument);
    EXPECT_EQ(OpcUa_P_OpenSSL_PKI_LoadPrivateKeyFromFile((dir_ / "missing").c_str(), 2, nullptr, &loaded),
              OpcUa_BadInvalidArgument);

    // The loader's one allocation failing leaves the byte string null.
    OpcUa_P_Memory_SetFailingAllocation(1);
    EXPECT_EQ(OpcUa_P_OpenSSL_PKI_LoadPrivateKeyFromFile(file.c_str(), 2, "pw", &loaded), OpcUa_BadOutOfMemory);
    OpcUa_P_Memory_SetFailingAllocation(0);
    EXPECT_EQ(loaded.Data, nullptr);
    EXPECT_EQ(loaded.Length, -1);
}

// The variants no caller reaches: certificate files in the three formats,
// a certificate whose validity starts in the past, and the digest helpers.
TEST_F(X509Test, VariantsAndCertificateFiles)
{
    // The start date is moved 30 days into the past.
    CertificateArgs args = ValidArgs();
    args.from -= 30 * kDay;
    X509* certificate = nullptr;
    ASSERT_EQ(OpcUa_P_OpenSSL_X509_CreateCertificateVariant(
                  p(), args.serial, args.from, args.to, args.names.data(),
                  static_cast<OpcUa_UInt32>(args.names.size()), pair_->publicKey.key, args.extensions.data(),
                  static_cast<OpcUa_UInt32>(args.extensions.size()), args.hash, nullptr, pair_->privateKey.key,
                  &certificate),
              OpcUa_Good);
    int days = 0, seconds = 0;
    ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, nullptr, X509_get0_notBefore(certificate)), 1);
    // Unlike Create, the variant keeps the start 30 days back.
    EXPECT_EQ(days, -30);

    // PEM written, read back as PEM; DER and PKCS#12 made by the tool.
    const std::string pem = dir_ / "c.pem";
    // Writes the certificate as PEM with a null first argument.
    ASSERT_EQ(OpcUa_P_OpenSSL_SaveCertificateFile(nullptr, pem.c_str(), certificate), OpcUa_Good);
    const Bytes der = Der(certificate);
    X509_free(certificate);
    // The tool converts the PEM to DER, and format 1 loading of that file must return the same
    // bytes as Der(certificate).
    ASSERT_TRUE(OpenSsl("x509 -in " + pem + " -outform DER -out " + (dir_ / "c.der")));
    WriteFile(dir_ / "k.der", pair_->privateKey.bytes());
    // The private DER becomes a PEM key so the tool can pair it with the certificate in c.p12.
    ASSERT_TRUE(OpenSsl("rsa -inform DER -in " + (dir_ / "k.der") + " -out " + (dir_ / "k.pem")));
    ASSERT_TRUE(OpenSsl("pkcs12 -export -in " + pem + " -inkey " + (dir_ / "k.pem") + " -passout pass:pw -out " +
                        (dir_ / "c.p12")));
    // Paths and formats as the cases pair them: 1 with DER, 2 with PEM and 3 with PKCS#12. Format
    // 4, a wrong password, a DER file read as PEM, and a missing or empty path make up the
    // refusals.
    struct Case { std::string path; OpcUa_Int32 format; const char* password; OpcUa_StatusCode status; } cases[] = {
        {pem, 2, nullptr, OpcUa_Good},
        {dir_ / "c.der", 1, nullptr, OpcUa_Good},
        {dir_ / "c.p12", 3, "pw", OpcUa_Good},
        {dir_ / "c.p12", 3, "wrong", OpcUa_Bad},
        {dir_ / "c.der", 2, nullptr, OpcUa_Bad},
        {dir_ / "c.der", 4, nullptr, OpcUa_BadNotSupported},
        {dir_ / "missing", 1, nullptr, OpcUa_BadInvalidArgument},
        {"", 1, nullptr, OpcUa_BadInvalidArgument},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.path + " " + std::to_string(c.format));
        // out is reset on every pass, so a failed load can be seen leaving Data null.
        OpcUa_ByteString out{-1, nullptr};
        EXPECT_EQ(OpcUa_P_OpenSSL_LoadCertificateFile(c.path.c_str(), c.format, c.password, &out), c.status);
        if (c.status == OpcUa_Good)
        {
            EXPECT_EQ(Bytes(out.Data, out.Data + out.Length), der);
        }
        else
        {
            EXPECT_EQ(out.Data, nullptr);
        }
        // Freed on every pass, including the failed ones, where Data is null.
        OpcUa_P_Memory_Free(out.Data);
    }
    // An empty path with a null certificate is refused.
    EXPECT_EQ(OpcUa_P_OpenSSL_SaveCertificateFile(nullptr, "", nullptr), OpcUa_BadInvalidArgument);

    // The digest helpers: the same answers, the same refusals.
    OpcUa_Byte a[20], b[20];
    const OpcUa_Byte abc[] = {'a', 'b', 'c'};
    // Known-answer check: the SHA-1 digest of "abc".
    ASSERT_EQ(OpcUa_P_OpenSSL_Sha1_GenerateVariant(abc, 3, a), OpcUa_Good);
    EXPECT_EQ(ToHex(a, 20), "a9993e364706816aba3e25717850c26c9cd0d89d");
    OwnedKey key(OpcUa_Crypto_KeyType_Random, Bytes(20, 0x0b));
    const OpcUa_Byte hi[] = {'H', 'i', ' ', 'T', 'h', 'e', 'r', 'e'};
    OpcUa_ByteString mac{20, b};
    // Known-answer check: HMAC-SHA1 with a 20-byte key of 0x0b over "Hi There".
    ASSERT_EQ(OpcUa_P_OpenSSL_HmacSha1_GenerateVariant(nullptr, hi, 8, &key, &mac), OpcUa_Good);
    EXPECT_EQ(ToHex(b, 20), "b617318655057264e28bc0b6fb378c8ef146be00");
    // Zero-length data and null data are both argument errors.
    EXPECT_EQ(OpcUa_P_OpenSSL_HmacSha1_GenerateVariant(nullptr, hi, 0, &key, &mac), OpcUa_BadInvalidArgument);
    EXPECT_EQ(OpcUa_P_OpenSSL_HmacSha1_GenerateVariant(nullptr, nullptr, 8, &key, &mac), OpcUa_BadInvalidArgument);
    OwnedKey random;
    // Length -1 asks for the default of 32 random bytes. 1025 is refused.
    EXPECT_EQ(OpcUa_P_OpenSSL_GenerateRandomBytes(p(), -1, &random), OpcUa_Good);
    EXPECT_EQ(random.key.Key.Length, 32);
    EXPECT_EQ(OpcUa_P_OpenSSL_GenerateRandomBytes(p(), 1025, &random), OpcUa_BadInvalidArgument);
}

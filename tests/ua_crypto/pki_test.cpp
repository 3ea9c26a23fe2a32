// The PKI providers: the provider factory, certificate stores over
// directories, validation against a test CA made by the openssl tool, and
// the splitting of certificate chains.
#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>

#include "crypto_fixture.h"
#include "opcua_p_openssl.h"
#include "opcua_p_pki.h"
#include "opcua_pki.h"

using namespace crypto_test;

namespace {

// Deleters that let unique_ptr release keys and certificates through the library's own free
// functions.
struct PkeyFree { void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); } };
struct X509Free { void operator()(X509* p) const { X509_free(p); } };
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;

// Yes adds critical CA:TRUE plus keyCertSign/cRLSign key usage; No adds only critical CA:FALSE.
enum class Ca { Yes, No };

// A certificate signed with issuerKey (self-signed when issuer is NULL),
// valid from now + fromSeconds to now + toSeconds.
Cert MakeCert(const char* cn, X509* issuer, EVP_PKEY* issuerKey, EVP_PKEY* key, Ca ca, long fromSeconds = -60,
              long toSeconds = 86400, long serial = 1)
{
    Cert c(X509_new());
    // Version value 2 means an X.509 v3 certificate, which is what allows extensions such as basic
    // constraints.
    X509_set_version(c.get(), 2);
    // Serials are chosen per test so that revocation lists can name one certificate precisely.
    ASN1_INTEGER_set(X509_get_serialNumber(c.get()), serial);
    X509_NAME* name = X509_get_subject_name(c.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    // When there is no issuer, the issuer name is the certificate's own subject, which makes it
    // self-signed.
    X509_set_issuer_name(c.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name);
    // Both times are offsets from the current time, so the defaults -60 and 86400 mean valid from
    // one minute ago for one day.
    X509_gmtime_adj(X509_getm_notBefore(c.get()), fromSeconds);
    X509_gmtime_adj(X509_getm_notAfter(c.get()), toSeconds);
    X509_set_pubkey(c.get(), key);
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, issuer != nullptr ? issuer : c.get(), c.get(), nullptr, nullptr, 0);
    // X509_add_ext copies the extension, so the one built here is freed right after it is added.
    X509_EXTENSION* bc = X509V3_EXT_conf_nid(nullptr, &ctx, NID_basic_constraints,
                                             ca == Ca::Yes ? "critical,CA:TRUE" : "critical,CA:FALSE");
    X509_add_ext(c.get(), bc, -1);
    X509_EXTENSION_free(bc);
    if (ca == Ca::Yes)
    {
        X509_EXTENSION* ku = X509V3_EXT_conf_nid(nullptr, &ctx, NID_key_usage, "critical,keyCertSign,cRLSign");
        X509_add_ext(c.get(), ku, -1);
        X509_EXTENSION_free(ku);
    }
    // The signing key is the one passed in, not necessarily the issuer's real key; the forged
    // cases rely on this to get a certificate naming a proper issuer with a signature that does
    // not verify.
    EXPECT_GT(X509_sign(c.get(), issuerKey, EVP_sha256()), 0);
    return c;
}

Bytes Der(X509* c)
{
    unsigned char* out = nullptr;
    const int n = i2d_X509(c, &out);
    Bytes b(out, out + n);
    OPENSSL_free(out);
    return b;
}

// A chain is the DER certificates laid back to back with the leaf first, and that is how it
// reaches validation.
Bytes Concat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& p : parts)
    {
        all.insert(all.end(), p.begin(), p.end());
    }
    return all;
}

// A PEM revocation list of `issuer` that revokes the serial numbers given.
void WriteCrl(const std::string& path, X509* issuer, EVP_PKEY* issuerKey, std::initializer_list<long> serials)
{
    X509_CRL* crl = X509_CRL_new();
    // Version value 1 is a v2 list, needed for the update times and sorted entries below.
    X509_CRL_set_version(crl, 1);
    X509_CRL_set_issuer_name(crl, X509_get_subject_name(issuer));
    // X509_gmtime_adj on an existing time sets it to now plus the offset, not to its old value
    // plus the offset. The set1 calls copy, so one ASN1_TIME can serve both updates: last update
    // one minute ago, next update one day ahead.
    ASN1_TIME* t = X509_gmtime_adj(nullptr, -60);
    X509_CRL_set1_lastUpdate(crl, t);
    X509_gmtime_adj(t, 86400);
    X509_CRL_set1_nextUpdate(crl, t);
    ASN1_TIME_free(t);
    for (long serial : serials)
    {
        X509_REVOKED* r = X509_REVOKED_new();
        ASN1_INTEGER* s = ASN1_INTEGER_new();
        ASN1_INTEGER_set(s, serial);
        X509_REVOKED_set_serialNumber(r, s);
        ASN1_INTEGER_free(s);
        ASN1_TIME* when = X509_gmtime_adj(nullptr, -30);
        X509_REVOKED_set_revocationDate(r, when);
        ASN1_TIME_free(when);
        // add0 hands ownership of the entry to the list, so it is freed with the list.
        X509_CRL_add0_revoked(crl, r);
    }
    // Sorting after all entries are added puts the revoked serials in order.
    X509_CRL_sort(crl);
    EXPECT_GT(X509_CRL_sign(crl, issuerKey, EVP_sha256()), 0);
    FILE* f = std::fopen(path.c_str(), "w");
    PEM_write_X509_CRL(f, crl);
    std::fclose(f);
    X509_CRL_free(crl);
}

// The test PKI: a CA made by the openssl tool (2048 bits, SHA-256, CA:TRUE,
// keyCertSign), an intermediate, leaves, and the directories of a store.
class PkiTest : public ::testing::Test
{
protected:
    // Runs once for the whole suite. The openssl tool makes the CA; leaf and other keys are
    // generated in process. The intermediate is signed by the CA with serial 50, and its own key
    // is leafKey, so any certificate "signed by the intermediate" passes leafKey as issuerKey.
    static void SetUpTestSuite()
    {
        w_ = new World();
        World& w = *w_;
        ASSERT_TRUE(OpenSsl("req -x509 -newkey rsa:2048 -sha256 -nodes -days 30 -subj /CN=KV-Test-CA -keyout " +
                            (w.dir / "ca.key") + " -out " + (w.dir / "ca.pem") +
                            " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign"));
        FILE* f = std::fopen((w.dir / "ca.key").c_str(), "r");
        w.caKey.reset(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr));
        std::fclose(f);
        f = std::fopen((w.dir / "ca.pem").c_str(), "r");
        w.ca.reset(PEM_read_X509(f, nullptr, nullptr, nullptr));
        std::fclose(f);
        ASSERT_NE(w.ca, nullptr);
        w.leafKey.reset(EVP_RSA_gen(1024));
        w.otherKey.reset(EVP_RSA_gen(1024));
        w.intermediate = MakeCert("KV-Intermediate", w.ca.get(), w.caKey.get(), w.leafKey.get(), Ca::Yes, -60, 86400, 50);
    }
    static void TearDownTestSuite() { delete w_; }

    // Material shared by every test of the suite. Its dir holds only the CA's files, not any
    // store.
    struct World
    {
        TempDir dir;
        Pkey caKey, leafKey, otherKey;
        Cert ca, intermediate;
    };

    // Each test gets a fresh dir_ containing the four store subdirectories. Only the trusted
    // location is set; the other locations and the flags stay zero from value-initialisation until
    // a test sets them.
    void SetUp() override
    {
        for (const char* sub : {"trusted", "issuers", "crl", "issuercrl"})
        {
            ::mkdir((dir_ / sub).c_str(), 0700);
        }
        config_.strPkiType = const_cast<char*>("OpenSSL");
        trusted_ = dir_ / "trusted";
        config_.strTrustedCertificateListLocation = trusted_.data();
    }
    void TearDown() override { Close(); }

    void Put(const std::string& sub, const std::string& name, X509* c) { WriteFile(dir_ / (sub + "/" + name), Der(c)); }

    // Closes any open store first, so a test can change config_ and open again without leaving the
    // previous store behind. The provider is re-created from config_ on every open.
    OpcUa_StatusCode Open()
    {
        Close();
        OpcUa_StatusCode status = OpcUa_PKIProvider_Create(&config_, &provider_);
        if (OpcUa_IsGood(status))
        {
            status = OpcUa_PKI_OpenCertificateStore(&provider_, &store_);
        }
        return status;
    }
    void Close()
    {
        if (store_ != nullptr)
        {
            EXPECT_EQ(OpcUa_PKI_CloseCertificateStore(&provider_, &store_), OpcUa_Good);
        }
    }
    // Validates a copy, because the call takes a non-const byte string. The code starts at -7 so a
    // caller can tell whether validation wrote it; the tests expect 1 exactly when the status is
    // Good.
    OpcUa_StatusCode Validate(const Bytes& chain, OpcUa_Int32* pCode = nullptr)
    {
        Bytes copy = chain;
        OpcUa_ByteString bs = View(copy);
        OpcUa_Int32 code = -7;
        const OpcUa_StatusCode status = OpcUa_PKI_ValidateCertificate(&provider_, &bs, store_, &code);
        if (pCode != nullptr)
        {
            *pCode = code;
        }
        return status;
    }

    // Set in SetUpTestSuite and deleted in TearDownTestSuite, so it outlives every test of the
    // suite.
    static World* w_;
    TempDir dir_;
    std::string trusted_;
    OpcUa_PkiConfiguration config_{};
    OpcUa_PKIProvider provider_{};
    OpcUa_Void* store_ = nullptr;
};

PkiTest::World* PkiTest::w_ = nullptr;

} // namespace

// Type names must match exactly and case-sensitively; a refused name leaves the function pointers
// null.
TEST(PkiProviderCreate, KindsByExactName)
{
    OpcUa_PkiConfiguration config{};
    OpcUa_PKIProvider p;
    // Zeroing first means a null ValidateCertificate after a refused name reflects what create
    // did, not leftover stack contents.
    std::memset(&p, 0, sizeof(p));
    for (const char* refused : {"openssl", "WIN32", "Win32", "", "OpenSSL "})
    {
        config.strPkiType = const_cast<char*>(refused);
        EXPECT_EQ(OpcUa_P_PKIProvider_Create(&config, &p), OpcUa_BadNotSupported) << refused;
        EXPECT_EQ(p.ValidateCertificate, nullptr);
    }
    config.strPkiType = nullptr;
    EXPECT_EQ(OpcUa_P_PKIProvider_Create(&config, &p), OpcUa_BadInvalidArgument);
    // Even when the type is null, create has already stored the configuration as the handle.
    EXPECT_EQ(p.Handle, &config);
    EXPECT_EQ(OpcUa_P_PKIProvider_Create(nullptr, &p), OpcUa_BadInvalidArgument);

    config.strPkiType = const_cast<char*>("None");
    ASSERT_EQ(OpcUa_P_PKIProvider_Create(&config, &p), OpcUa_Good);
    OpcUa_Void* store = nullptr;
    OpcUa_ByteString bs{-1, nullptr};
    OpcUa_UInt32 count = 0;
    OpcUa_Int32 code = 0;
    // Every entry of the "None" provider answers BadNotSupported, whatever arguments it receives.
    const OpcUa_StatusCode results[] = {
        p.ValidateCertificate(&p, &bs, store, &code),     p.LoadPrivateKeyFromFile("x", 2, nullptr, &bs),
        p.SavePrivateKeyToFile("x", 2, nullptr, &bs),     p.OpenCertificateStore(&p, &store),
        p.SaveCertificate(&p, &bs, store, nullptr),       p.LoadCertificate(&p, nullptr, store, &bs),
        p.CloseCertificateStore(&p, &store),              p.SplitCertificateChain(&bs, &count, nullptr),
    };
    for (OpcUa_StatusCode s : results)
    {
        EXPECT_EQ(s, OpcUa_BadNotSupported);
    }

    config.strPkiType = const_cast<char*>("OpenSSL");
    ASSERT_EQ(OpcUa_P_PKIProvider_Create(&config, &p), OpcUa_Good);
    // Delete clears the handle and the store functions, but SplitCertificateChain keeps pointing
    // at the platform function because it needs no provider.
    EXPECT_EQ(OpcUa_P_PKIProvider_Delete(&p), OpcUa_Good);
    EXPECT_EQ(p.Handle, nullptr);
    EXPECT_EQ(p.ValidateCertificate, nullptr);
    EXPECT_EQ(p.CloseCertificateStore, nullptr);
    EXPECT_EQ(p.SplitCertificateChain, OpcUa_P_PKI_SplitCertificateChain);
    EXPECT_EQ(OpcUa_P_PKIProvider_Delete(nullptr), OpcUa_BadInvalidArgument);
}

// The validation table: each row a certificate (or chain) and the status.
TEST_F(PkiTest, ValidationTable)
{
    World& w = *w_;
    Put("trusted", "ca.der", w.ca.get());
    // A self-signed certificate counts as trusted only because a copy of it sits in the trusted
    // directory.
    Pkey selfKey(EVP_RSA_gen(1024));
    Cert trustedSelf = MakeCert("Trusted-Self", nullptr, selfKey.get(), selfKey.get(), Ca::No);
    Put("trusted", "Self.DER", trustedSelf.get()); // names match in any case
    ASSERT_EQ(Open(), OpcUa_Good);

    Cert untrustedSelf = MakeCert("Untrusted-Self", nullptr, w.otherKey.get(), w.otherKey.get(), Ca::No);
    Cert leaf = MakeCert("Leaf", w.ca.get(), w.caKey.get(), w.leafKey.get(), Ca::No, -60, 3600, 2);
    Cert expired = MakeCert("Expired", w.ca.get(), w.caKey.get(), w.leafKey.get(), Ca::No, -7200, -3600, 3);
    Cert notYet = MakeCert("NotYet", w.ca.get(), w.caKey.get(), w.leafKey.get(), Ca::No, 3600, 7200, 4);
    // Names the trusted CA as issuer but is signed with otherKey, so the signature check fails
    // rather than the trust lookup.
    Cert forged = MakeCert("Forged", w.ca.get(), w.otherKey.get(), w.leafKey.get(), Ca::No, -60, 3600, 5);
    // Issued by the intermediate, so its signing key is leafKey; validation can succeed only if
    // the intermediate is sent along, since the intermediate is not in the store.
    Cert underIntermediate = MakeCert("Leaf2", w.intermediate.get(), w.leafKey.get(), w.otherKey.get(), Ca::No);
    // A certificate of the trusted CA with CA:FALSE, which then issues underNotCa; the chain must
    // be refused for its issuer not being a CA.
    Cert notCa = MakeCert("NotCA", w.ca.get(), w.caKey.get(), w.leafKey.get(), Ca::No, -60, 3600, 6);
    Cert underNotCa = MakeCert("Leaf3", notCa.get(), w.leafKey.get(), w.otherKey.get(), Ca::No);

    struct Case { const char* name; Bytes chain; OpcUa_StatusCode status; } cases[] = {
        {"trusted CA itself", Der(w.ca.get()), OpcUa_Good},
        {"trusted self-signed", Der(trustedSelf.get()), OpcUa_Good},
        {"untrusted self-signed", Der(untrustedSelf.get()), OpcUa_BadCertificateUntrusted},
        {"leaf of the trusted CA", Der(leaf.get()), OpcUa_Good},
        {"expired", Der(expired.get()), OpcUa_BadCertificateTimeInvalid},
        {"not yet valid", Der(notYet.get()), OpcUa_BadCertificateTimeInvalid},
        {"wrong signature", Der(forged.get()), OpcUa_BadSecurityChecksFailed},
        {"missing intermediate", Der(underIntermediate.get()), OpcUa_BadCertificateUntrusted},
        {"chain with intermediate", Concat({Der(underIntermediate.get()), Der(w.intermediate.get())}), OpcUa_Good},
        {"intermediate without CA:TRUE", Concat({Der(underNotCa.get()), Der(notCa.get())}),
         OpcUa_BadCertificateInvalid},
        // The previous row's intermediate is not trusted in the next one.
        {"missing intermediate again", Der(underIntermediate.get()), OpcUa_BadCertificateUntrusted},
    };
    for (const Case& c : cases)
    {
        OpcUa_Int32 code = -7;
        EXPECT_EQ(Validate(c.chain, &code), c.status) << c.name;
        EXPECT_EQ(code == 1, c.status == OpcUa_Good) << c.name;
    }

    // Four bytes that do not decode as a certificate give plain Bad, while a valid certificate
    // followed by a truncated element (0x30 0x03 declares a 3-byte SEQUENCE, but only two bytes
    // follow) gives BadInvalidArgument.
    OpcUa_ByteString garbage{4, reinterpret_cast<OpcUa_Byte*>(const_cast<char*>("junk"))};
    OpcUa_Int32 code = 0;
    EXPECT_EQ(OpcUa_PKI_ValidateCertificate(&provider_, &garbage, store_, &code), OpcUa_Bad);
    Bytes leafThenJunk = Concat({Der(leaf.get()), Bytes{0x30, 0x03, 1, 2}});
    EXPECT_EQ(Validate(leafThenJunk), OpcUa_BadInvalidArgument);
    EXPECT_EQ(OpcUa_PKI_ValidateCertificate(&provider_, nullptr, store_, &code), OpcUa_BadInvalidArgument);
}

// Certificates that are only in the issuer directory help verification but
// never make a certificate trusted.
TEST_F(PkiTest, IssuerDirectoryDoesNotMakeTrust)
{
    // The CA sits only in the issuer directory and the intermediate only in the trusted one. The
    // CA still helps build paths, but only a path that passes through a trusted certificate is
    // accepted.
    World& w = *w_;
    Put("issuers", "ca.der", w.ca.get());
    Put("trusted", "intermediate.der", w.intermediate.get());
    std::string issuers = dir_ / "issuers/";
    config_.strIssuerCertificateStoreLocation = issuers.data();
    ASSERT_EQ(Open(), OpcUa_Good);
    Cert leaf = MakeCert("Leaf", w.ca.get(), w.caKey.get(), w.leafKey.get(), Ca::No, -60, 3600, 7);
    // Both the CA's own leaf and the CA itself are rejected, because neither reaches a certificate
    // in the trusted directory.
    EXPECT_EQ(Validate(Der(leaf.get())), OpcUa_BadCertificateUntrusted);
    EXPECT_EQ(Validate(Der(w.ca.get())), OpcUa_BadCertificateUntrusted);
    // Trusted through the intermediate on its path.
    Cert leaf2 = MakeCert("Leaf2", w.intermediate.get(), w.leafKey.get(), w.otherKey.get(), Ca::No);
    EXPECT_EQ(Validate(Der(leaf2.get())), OpcUa_Good);
}

// A trusted certificate whose own issuer is not in the store (here the
// intermediate, without its CA) still anchors only what it really signed:
// the path up to it is verified like any other (signature, validity,
// CA:TRUE, revocation), including chain members the peer sent.
TEST_F(PkiTest, TrustedCertificateWithoutItsIssuerAnchorsOnlyVerifiedPaths)
{
    // Only the intermediate is trusted here; its issuer, the CA, is in no directory of the store.
    World& w = *w_;
    Put("trusted", "intermediate.der", w.intermediate.get());
    ASSERT_EQ(Open(), OpcUa_Good);

    Cert good = MakeCert("Leaf-Good", w.intermediate.get(), w.leafKey.get(), w.otherKey.get(), Ca::No, -60, 3600, 40);
    Cert forged = MakeCert("Leaf-Forged", w.intermediate.get(), w.otherKey.get(), w.otherKey.get(), Ca::No, -60, 3600, 41);
    Cert revoked = MakeCert("Leaf-Revoked", w.intermediate.get(), w.leafKey.get(), w.otherKey.get(), Ca::No, -60, 3600, 42);
    Cert expired = MakeCert("Leaf-Expired", w.intermediate.get(), w.leafKey.get(), w.otherKey.get(), Ca::No, -7200, -3600, 43);
    // An end-entity certificate under the intermediate used as an issuer.
    Cert notCa = MakeCert("NotCA", w.intermediate.get(), w.leafKey.get(), w.otherKey.get(), Ca::No, -60, 3600, 44);
    Cert underNotCa = MakeCert("Leaf-UnderNotCA", notCa.get(), w.otherKey.get(), w.leafKey.get(), Ca::No, -60, 3600, 45);
    // A peer-sent "intermediate" carrying the trusted one's name but another key.
    Pkey fakeKey(EVP_RSA_gen(1024));
    // Same subject as the real intermediate and serial 50 again, but self-signed with fakeKey
    // while naming the CA as issuer. Only its key differs from the trusted intermediate, so a
    // lookup by name alone would accept it.
    Cert fakeIntermediate = MakeCert("KV-Intermediate", w.ca.get(), fakeKey.get(), fakeKey.get(), Ca::Yes, -60, 3600, 50);
    Cert underFake = MakeCert("Leaf-UnderFake", fakeIntermediate.get(), fakeKey.get(), w.otherKey.get(), Ca::No, -60, 3600, 46);

    struct Case { const char* name; Bytes chain; OpcUa_StatusCode status; } cases[] = {
        {"signed by the trusted intermediate", Der(good.get()), OpcUa_Good},
        {"the trusted intermediate itself", Der(w.intermediate.get()), OpcUa_Good},
        {"forged signature", Der(forged.get()), OpcUa_BadSecurityChecksFailed},
        {"forged signature, trusted one sent along", Concat({Der(forged.get()), Der(w.intermediate.get())}),
         OpcUa_BadSecurityChecksFailed},
        {"expired", Der(expired.get()), OpcUa_BadCertificateTimeInvalid},
        {"issuer without CA:TRUE", Concat({Der(underNotCa.get()), Der(notCa.get())}), OpcUa_BadCertificateInvalid},
        {"look-alike intermediate", Concat({Der(underFake.get()), Der(fakeIntermediate.get())}),
         OpcUa_BadSecurityChecksFailed},
    };
    for (const Case& c : cases)
    {
        OpcUa_Int32 code = -7;
        EXPECT_EQ(Validate(c.chain, &code), c.status) << c.name;
        EXPECT_EQ(code == 1, c.status == OpcUa_Good) << c.name;
        // Validation must not leave entries on the thread's OpenSSL error queue, even when it
        // rejects the chain.
        EXPECT_EQ(ERR_peek_error(), 0u) << c.name;
    }

    // Revocation lists of the trusted intermediate are consulted as well.
    WriteCrl(dir_ / "crl/intermediate.crl", w.intermediate.get(), w.leafKey.get(), {42});
    std::string crls = dir_ / "crl";
    config_.strRevokedCertificateListLocation = crls.data();
    config_.uFlags = OpcUa_Pki_Flag_CheckRevocation;
    // Re-opening re-creates the provider from config_, so the new location and flag take effect.
    ASSERT_EQ(Open(), OpcUa_Good);
    EXPECT_EQ(Validate(Der(revoked.get())), OpcUa_BadCertificateRevoked);
    EXPECT_EQ(Validate(Der(good.get())), OpcUa_Good);
}

TEST_F(PkiTest, RevocationByPemCrl)
{
    World& w = *w_;
    Put("trusted", "ca.der", w.ca.get());
    // The CA's list revokes serial 20, which below belongs to "Revoked" but not to "Fine".
    WriteCrl(dir_ / "crl/ca.crl", w.ca.get(), w.caKey.get(), {20});
    std::string crls = dir_ / "crl";
    config_.strRevokedCertificateListLocation = crls.data();
    config_.uFlags = OpcUa_Pki_Flag_CheckRevocation;
    ASSERT_EQ(Open(), OpcUa_Good);
    Cert revoked = MakeCert("Revoked", w.ca.get(), w.caKey.get(), w.leafKey.get(), Ca::No, -60, 3600, 20);
    Cert fine = MakeCert("Fine", w.ca.get(), w.caKey.get(), w.leafKey.get(), Ca::No, -60, 3600, 21);
    EXPECT_EQ(Validate(Der(revoked.get())), OpcUa_BadCertificateRevoked);
    EXPECT_EQ(Validate(Der(fine.get())), OpcUa_Good);

    // Without the flag the lists are not read.
    config_.uFlags = 0;
    ASSERT_EQ(Open(), OpcUa_Good);
    EXPECT_EQ(Validate(Der(revoked.get())), OpcUa_Good);

    // A revocation-list file that does not parse fails the open.
    WriteFile(dir_ / "crl/bad.CRL", Pattern(40, 1));
    config_.uFlags = OpcUa_Pki_Flag_CheckRevocation;
    EXPECT_EQ(Open(), OpcUa_Bad);
    // A failed open leaves no store behind.
    EXPECT_EQ(store_, nullptr);
}

TEST_F(PkiTest, StoreDirectories)
{
    World& w = *w_;
    // An empty trusted directory opens; nothing validates.
    ASSERT_EQ(Open(), OpcUa_Good);
    EXPECT_EQ(Validate(Der(w.ca.get())), OpcUa_BadCertificateUntrusted);

    // Anything but a regular file is skipped, whatever its name.
    ::mkdir((dir_ / "trusted/dir.der").c_str(), 0700);
    Put("trusted", "ca.der", w.ca.get());
    ASSERT_EQ(Open(), OpcUa_Good);
    EXPECT_EQ(Validate(Der(w.ca.get())), OpcUa_Good);

    // One file that is no certificate fails the whole open.
    WriteFile(dir_ / "trusted/broken.der", Pattern(100, 3));
    EXPECT_EQ(Open(), OpcUa_Bad);
    EXPECT_EQ(store_, nullptr);
    // Removed because the trailing-separator case below reopens this same directory.
    std::remove((dir_ / "trusted/broken.der").c_str());

    // A directory path of 253 characters opens; of 254 it is refused.
    std::string path = dir_.path();
    // Each pass appends '/' and up to 100 'd' characters and creates that directory. With a
    // 20-character start, the passes give 121, then 222, then 222 + 1 + 30 = 253. The resize
    // handles a room of one, where '/' plus one 'd' would reach 254.
    while (path.size() < 253)
    {
        const std::size_t room = 253 - path.size();
        // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) on '"/" + std::string'.
        path += '/';
        path.append(std::min<std::size_t>(room > 1 ? room - 1 : 1, 100), 'd');
        if (path.size() > 253)
        {
            path.resize(253);
        }
        ::mkdir(path.c_str(), 0700);
    }
    ASSERT_EQ(path.size(), 253u);
    config_.strTrustedCertificateListLocation = path.data();
    EXPECT_EQ(Open(), OpcUa_Good);
    // The 254-character path is refused by its length; it is never created on disk.
    std::string longer = path + "e";
    config_.strTrustedCertificateListLocation = longer.data();
    EXPECT_EQ(Open(), OpcUa_Bad);
    // Trailing separators are dropped before anything else.
    std::string slashed = trusted_ + "//";
    config_.strTrustedCertificateListLocation = slashed.data();
    ASSERT_EQ(Open(), OpcUa_Good);
    EXPECT_EQ(Validate(Der(w.ca.get())), OpcUa_Good);
    // With no trusted location at all, the open is refused as an invalid argument.
    config_.strTrustedCertificateListLocation = nullptr;
    EXPECT_EQ(Open(), OpcUa_BadInvalidArgument);
}

// Reading a store file takes regular files only, and never waits for a
// writer: a FIFO put where a certificate was listed is refused at once.
TEST_F(PkiTest, ReadFileTakesRegularFilesOnly)
{
    Bytes content = Pattern(300, 9);
    std::string regular = dir_ / "regular.der";
    WriteFile(regular, content);
    std::string fifo = dir_ / "fifo.der";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::string directory = dir_ / "trusted";
    std::string missing = dir_ / "missing.der";

    OpcUa_ByteString out{-1, nullptr};
    ASSERT_EQ(OpcUa_P_OpenSSL_PKI_ReadFile(regular.c_str(), &out), OpcUa_Good);
    EXPECT_EQ(Bytes(out.Data, out.Data + out.Length), content);
    OpcUa_P_Memory_Free(out.Data);

    // A FIFO, a directory, a missing file and an endless character device must each give
    // BadDecodingError and leave the output exactly as it was (Data null, Length -1).
    for (const std::string& path : {fifo, directory, missing, std::string("/dev/zero")})
    {
        // Reading in another thread means a call that blocks on the FIFO shows up as a timeout
        // instead of hanging the test.
        auto reading = std::async(std::launch::async, [&path] {
            OpcUa_ByteString bytes{-1, nullptr};
            const OpcUa_StatusCode status = OpcUa_P_OpenSSL_PKI_ReadFile(path.c_str(), &bytes);
            return status == OpcUa_BadDecodingError && bytes.Data == nullptr && bytes.Length == -1;
        });
        if (reading.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
        {
            // Release the blocked open so that the test can end.
            const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            ADD_FAILURE() << path << " blocked";
            reading.wait();
            ::close(writer);
            continue;
        }
        EXPECT_TRUE(reading.get()) << path;
    }
}

TEST_F(PkiTest, StoreOpenAllocationFailureAtEveryIndex)
{
    World& w = *w_;
    Put("trusted", "ca.der", w.ca.get());
    Put("trusted", "intermediate.der", w.intermediate.get());
    // Makes the n-th allocation fail (0 turns the failure off) for n = 1, 2, ... until an open
    // succeeds, which means the open needs fewer than n allocations. Each failed open must report
    // BadOutOfMemory and leave no store; n is capped at 100.
    for (OpcUa_UInt32 n = 1;; ++n)
    {
        OpcUa_P_Memory_SetFailingAllocation(n);
        const OpcUa_StatusCode status = Open();
        OpcUa_P_Memory_SetFailingAllocation(0);
        if (status == OpcUa_Good)
        {
            // The store opened after the sweep must still work, so the failed attempts did not
            // corrupt shared state.
            EXPECT_EQ(Validate(Der(w.ca.get())), OpcUa_Good);
            break;
        }
        EXPECT_EQ(status, OpcUa_BadOutOfMemory) << n;
        EXPECT_EQ(store_, nullptr);
        ASSERT_LT(n, 100u);
    }
}

TEST_F(PkiTest, SaveAndLoadCertificate)
{
    World& w = *w_;
    ASSERT_EQ(Open(), OpcUa_Good);
    Bytes der = Der(w.ca.get());
    OpcUa_ByteString bs = View(der);
    std::string path = dir_ / "saved.der";
    ASSERT_EQ(OpcUa_PKI_SaveCertificate(&provider_, &bs, store_, path.data()), OpcUa_Good);
    OpcUa_ByteString loaded{-1, nullptr};
    ASSERT_EQ(OpcUa_PKI_LoadCertificate(&provider_, path.data(), store_, &loaded), OpcUa_Good);
    EXPECT_EQ(Bytes(loaded.Data, loaded.Data + loaded.Length), der);
    OpcUa_P_Memory_Free(loaded.Data);

    std::string missing = dir_ / "missing.der";
    // A missing file is an invalid argument and leaves the output empty; an existing file that is
    // not a certificate gives plain Bad. Saving bytes that are not a certificate is refused as an
    // invalid argument.
    EXPECT_EQ(OpcUa_PKI_LoadCertificate(&provider_, missing.data(), store_, &loaded), OpcUa_BadInvalidArgument);
    EXPECT_EQ(loaded.Data, nullptr);
    Bytes junk = Pattern(50, 1);
    WriteFile(missing, junk);
    EXPECT_EQ(OpcUa_PKI_LoadCertificate(&provider_, missing.data(), store_, &loaded), OpcUa_Bad);
    OpcUa_ByteString j = View(junk);
    EXPECT_EQ(OpcUa_PKI_SaveCertificate(&provider_, &j, store_, path.data()), OpcUa_BadInvalidArgument);
}

TEST_F(PkiTest, SplitCertificateChain)
{
    World& w = *w_;
    Bytes a = Der(w.ca.get()), b = Der(w.intermediate.get());
    // The chain holds the CA twice, so pieces are found by position and duplicates are kept.
    Bytes chain = Concat({a, b, a});
    OpcUa_ByteString bs = View(chain);
    OpcUa_UInt32 count = 0;
    OpcUa_ByteString* pieces = nullptr;
    ASSERT_EQ(OpcUa_P_PKI_SplitCertificateChain(&bs, &count, &pieces), OpcUa_Good);
    ASSERT_EQ(count, 3u);
    // Pieces point into the caller's buffer rather than into copies, so the chain must outlive
    // them; only the array itself is freed.
    EXPECT_EQ(pieces[0].Data, chain.data());
    EXPECT_EQ(pieces[0].Length, static_cast<OpcUa_Int32>(a.size()));
    EXPECT_EQ(pieces[1].Data, chain.data() + a.size());
    EXPECT_EQ(pieces[1].Length, static_cast<OpcUa_Int32>(b.size()));
    EXPECT_EQ(pieces[2].Data, chain.data() + a.size() + b.size());
    OpcUa_P_Memory_Free(pieces);

    count = 0;
    // With a null output array the call only counts the certificates.
    ASSERT_EQ(OpcUa_P_PKI_SplitCertificateChain(&bs, &count, nullptr), OpcUa_Good);
    EXPECT_EQ(count, 3u);

    // 0x30 0x82 announces a SEQUENCE with a two-byte length, but only one length byte follows.
    Bytes trailing = Concat({a, Bytes{0x30, 0x82, 0x01}});
    OpcUa_ByteString t = View(trailing);
    // pieces is first set to a non-null address so the check below shows the failing call reset it
    // to null and count to 0.
    pieces = reinterpret_cast<OpcUa_ByteString*>(&count);
    EXPECT_EQ(OpcUa_P_PKI_SplitCertificateChain(&t, &count, &pieces), OpcUa_BadInvalidArgument);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(pieces, nullptr);
    Bytes junk = Pattern(30, 1);
    OpcUa_ByteString j = View(junk);
    // Bytes that do not start a certificate give plain Bad, unlike the truncated tail above. A
    // length of -1 or a null count is an invalid argument.
    EXPECT_EQ(OpcUa_P_PKI_SplitCertificateChain(&j, &count, nullptr), OpcUa_Bad);
    OpcUa_ByteString none{-1, nullptr};
    EXPECT_EQ(OpcUa_P_PKI_SplitCertificateChain(&none, &count, nullptr), OpcUa_BadInvalidArgument);
    EXPECT_EQ(OpcUa_P_PKI_SplitCertificateChain(&bs, nullptr, nullptr), OpcUa_BadInvalidArgument);

    // Each of the first three allocations failing must give BadOutOfMemory with both outputs
    // reset.
    for (OpcUa_UInt32 n = 1; n <= 3; ++n)
    {
        OpcUa_P_Memory_SetFailingAllocation(n);
        EXPECT_EQ(OpcUa_P_PKI_SplitCertificateChain(&bs, &count, &pieces), OpcUa_BadOutOfMemory);
        OpcUa_P_Memory_SetFailingAllocation(0);
        EXPECT_EQ(pieces, nullptr);
        EXPECT_EQ(count, 0u);
    }
}

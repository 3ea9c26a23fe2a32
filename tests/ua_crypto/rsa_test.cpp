// RSA encryption in blocks and RSA-SHA1 signatures, cross-checked with keys,
// cipher texts and signatures of the openssl command-line tool.
#include <gtest/gtest.h>

#include <string>

#include "crypto_fixture.h"
#include "opcua_p_openssl.h"

using namespace crypto_test;

namespace {

class RsaTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        dir_ = new TempDir();
        k1024_ = new ToolRsaKey(MakeToolRsaKey(*dir_, "k1024", 1024));
        k2048_ = new ToolRsaKey(MakeToolRsaKey(*dir_, "k2048", 2048));
    }
    // Frees the keys before the directory that was passed in when they were made.
    static void TearDownTestSuite()
    {
        delete k1024_;
        delete k2048_;
        delete dir_;
    }

    static TempDir* dir_;
    static ToolRsaKey* k1024_;
    static ToolRsaKey* k2048_;
};

TempDir* RsaTest::dir_ = nullptr;
ToolRsaKey* RsaTest::k1024_ = nullptr;
ToolRsaKey* RsaTest::k2048_ = nullptr;

} // namespace

// Plain blocks of key bytes - 11 (PKCS#1 v1.5) or - 42 (OAEP), each into a
// cipher block of key bytes.
TEST_F(RsaTest, EncryptionBlockTable)
{
    // Worked sizes for the 1024-bit key, whose cipher blocks are 128 bytes. PKCS#1 v1.5 takes at
    // most 117 plain bytes a block, so 117 still fits one block, 118 needs two (256) and 300 needs
    // three (384). OAEP takes 86, so 86 fits one block and 300 needs four (512).
    struct Case { const char* uri; OpcUa_UInt32 input; OpcUa_UInt32 output; } cases[] = {
        {OpcUa_SecurityPolicy_Basic128Rsa15, 100, 128},
        {OpcUa_SecurityPolicy_Basic128Rsa15, 117, 128},
        {OpcUa_SecurityPolicy_Basic128Rsa15, 118, 256},
        {OpcUa_SecurityPolicy_Basic128Rsa15, 300, 384},
        {OpcUa_SecurityPolicy_Basic256, 86, 128},
        {OpcUa_SecurityPolicy_Basic256, 300, 512},
    };
    OwnedKey pub(OpcUa_Crypto_KeyType_Rsa_Public, k1024_->publicDer);
    OwnedKey priv(OpcUa_Crypto_KeyType_Rsa_Private, k1024_->privateDer);
    for (const Case& c : cases)
    {
        // All cases run in one test, so failures are labelled with the policy and the input size.
        SCOPED_TRACE(std::string(c.uri) + " " + std::to_string(c.input));
        Provider p(c.uri);
        Bytes plain = Pattern(c.input, 13);
        OpcUa_UInt32 length = 0;
        // A null output buffer makes the call report only the cipher length it would need. That
        // length must already equal the final size.
        ASSERT_EQ(p->AsymmetricEncrypt(p.get(), plain.data(), c.input, &pub, nullptr, &length), OpcUa_Good);
        EXPECT_EQ(length, c.output);
        Bytes cipher(length);
        // The second call writes into a buffer of exactly the queried size and reports the same
        // length again.
        ASSERT_EQ(p->AsymmetricEncrypt(p.get(), plain.data(), c.input, &pub, cipher.data(), &length), OpcUa_Good);
        EXPECT_EQ(length, c.output);

        // Decryption is queried the same way. It returns a capacity rather than the exact plain
        // length, which only the real decryption knows.
        ASSERT_EQ(p->AsymmetricDecrypt(p.get(), cipher.data(), length, &priv, nullptr, &length), OpcUa_Good);
        Bytes back(length); // an upper bound: blocks x largest plain block
        // The cipher length is passed as c.output because length now holds the queried capacity.
        // The resize below trims back to the count actually written.
        ASSERT_EQ(p->AsymmetricDecrypt(p.get(), cipher.data(), c.output, &priv, back.data(), &length), OpcUa_Good);
        back.resize(length);
        EXPECT_EQ(back, plain);
    }
}

TEST_F(RsaTest, DecryptionChecksLengthsAndCapacity)
{
    Provider p(OpcUa_SecurityPolicy_Basic128Rsa15);
    OwnedKey pub(OpcUa_Crypto_KeyType_Rsa_Public, k1024_->publicDer);
    OwnedKey priv(OpcUa_Crypto_KeyType_Rsa_Private, k1024_->privateDer);
    Bytes plain = Pattern(234, 1); // two full blocks of 117
    Bytes cipher(256);
    // length carries the output capacity in and the written size out. 256 is two cipher blocks.
    OpcUa_UInt32 length = 256;
    ASSERT_EQ(p->AsymmetricEncrypt(p.get(), plain.data(), 234, &pub, cipher.data(), &length), OpcUa_Good);

    // 256 bytes are two cipher blocks, packed one after the other.
    Bytes back(234);
    // The capacity is exactly 234, two plain blocks of 117, with no spare byte.
    length = 234;
    ASSERT_EQ(p->AsymmetricDecrypt(p.get(), cipher.data(), 256, &priv, back.data(), &length), OpcUa_Good);
    EXPECT_EQ(length, 234u);
    EXPECT_EQ(back, plain);

    // A cipher length that is not whole blocks, and a buffer too short for
    // the second block: refused, nothing written past the capacity.
    EXPECT_EQ(p->AsymmetricDecrypt(p.get(), cipher.data(), 200, &priv, back.data(), &length), OpcUa_BadInvalidArgument);
    // A refused call leaves length set to all ones, not a partial count.
    EXPECT_EQ(length, 0xFFFFFFFFu);
    // A capacity of 233 is one byte short of the 234 needed. The 16 trailing 0xCC bytes act as a
    // guard that must stay untouched.
    Bytes shortBuffer(233 + 16, 0xCC);
    length = 233;
    EXPECT_EQ(p->AsymmetricDecrypt(p.get(), cipher.data(), 256, &priv, shortBuffer.data(), &length),
              OpcUa_BadInvalidArgument);
    EXPECT_EQ(Bytes(shortBuffer.begin() + 233, shortBuffer.end()), Bytes(16, 0xCC));

    // Encryption measures before it writes.
    Bytes out(255, 0xCC);
    length = 255;
    // 234 plain bytes need two cipher blocks, 256 bytes, so a capacity of 255 is refused. The
    // all-0xCC buffer shows that no first block was written.
    EXPECT_EQ(p->AsymmetricEncrypt(p.get(), plain.data(), 234, &pub, out.data(), &length), OpcUa_BadInvalidArgument);
    EXPECT_EQ(out, Bytes(255, 0xCC));

    // Key types and keys that do not decode.
    length = 256;
    // Decryption needs a private key and encryption a public one. The swapped types are refused as
    // argument errors.
    EXPECT_EQ(p->AsymmetricDecrypt(p.get(), cipher.data(), 256, &pub, back.data(), &length), OpcUa_BadInvalidArgument);
    EXPECT_EQ(p->AsymmetricEncrypt(p.get(), plain.data(), 10, &priv, out.data(), &length), OpcUa_BadInvalidArgument);
    // Correctly typed bytes that do not parse as a key give BadUnexpectedError instead of
    // BadInvalidArgument.
    OwnedKey garbage(OpcUa_Crypto_KeyType_Rsa_Private, Pattern(100, 1));
    EXPECT_EQ(p->AsymmetricDecrypt(p.get(), cipher.data(), 256, &garbage, back.data(), &length),
              OpcUa_BadUnexpectedError);
    // Called directly with a padding value that neither policy here uses, the public-encrypt entry
    // point answers BadNotSupported.
    EXPECT_EQ(OpcUa_P_OpenSSL_Rsa_PublicEncrypt(p.get(), plain.data(), 10, &pub, 2, nullptr, &length),
              OpcUa_BadNotSupported);
    // A corrupted cipher block fails its padding check.
    cipher[5] ^= 0x40;
    // The capacity is reset because the refusals above overwrote length.
    length = 234;
    // A failed padding check reports the generic OpcUa_Bad, not an argument error.
    EXPECT_EQ(p->AsymmetricDecrypt(p.get(), cipher.data(), 256, &priv, back.data(), &length), OpcUa_Bad);
}

// Cipher texts cross between this provider and the openssl tool both ways,
// for both paddings.
TEST_F(RsaTest, CrossDecryptionWithTheOpensslTool)
{
    // Each policy URI is paired with the name the tool's rsa_padding_mode option uses for the same
    // padding.
    struct Case { const char* uri; const char* mode; } cases[] = {
        {OpcUa_SecurityPolicy_Basic128Rsa15, "pkcs1"},
        {OpcUa_SecurityPolicy_Basic256, "oaep"},
    };
    OwnedKey pub(OpcUa_Crypto_KeyType_Rsa_Public, k2048_->publicDer);
    OwnedKey priv(OpcUa_Crypto_KeyType_Rsa_Private, k2048_->privateDer);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.mode);
        Provider p(c.uri);
        const std::string opt = std::string(" -pkeyopt rsa_padding_mode:") + c.mode;
        // Ours to the tool: one block.
        Bytes plain = Pattern(150, 7);
        // A 2048-bit key gives 256-byte cipher blocks, and 150 plain bytes fit one block under
        // both paddings. The tool's pkeyutl therefore gets a single block it can decrypt.
        Bytes cipher(256);
        OpcUa_UInt32 length = 256;
        ASSERT_EQ(p->AsymmetricEncrypt(p.get(), plain.data(), 150, &pub, cipher.data(), &length), OpcUa_Good);
        // The files in the shared suite directory are overwritten on each pass of the loop.
        WriteFile(*dir_ / "c.bin", cipher);
        ASSERT_TRUE(OpenSsl("pkeyutl -decrypt -inkey " + k2048_->pem + opt + " -in " + (*dir_ / "c.bin") + " -out " +
                            (*dir_ / "p.bin")));
        EXPECT_EQ(ReadFile(*dir_ / "p.bin"), plain);

        // The tool's to ours.
        WriteFile(*dir_ / "p2.bin", Pattern(77, 21));
        // The tool encrypts 77 bytes, which fit one block, with the public PEM key and the same
        // padding mode.
        ASSERT_TRUE(OpenSsl("pkeyutl -encrypt -pubin -inkey " + k2048_->pubPem + opt + " -in " + (*dir_ / "p2.bin") +
                            " -out " + (*dir_ / "c2.bin")));
        Bytes toolCipher = ReadFile(*dir_ / "c2.bin");
        Bytes back(256);
        length = 256;
        // The tool's cipher text is passed at its length as read from the file.
        ASSERT_EQ(p->AsymmetricDecrypt(p.get(), toolCipher.data(), static_cast<OpcUa_UInt32>(toolCipher.size()), &priv,
                                       back.data(), &length),
                  OpcUa_Good);
        back.resize(length);
        EXPECT_EQ(back, Pattern(77, 21));
    }
}

// Both policies sign alike: RSA PKCS#1 v1.5 over SHA-1, as the tool's
// "dgst -sha1" signs and verifies.
TEST_F(RsaTest, SignaturesCrossWithTheOpensslTool)
{
    OwnedKey pub(OpcUa_Crypto_KeyType_Rsa_Public, k2048_->publicDer);
    OwnedKey priv(OpcUa_Crypto_KeyType_Rsa_Private, k2048_->privateDer);
    // The data file is written once, before the loop, so both policies are checked against the
    // same bytes on disk.
    Bytes data = Pattern(1000, 3);
    WriteFile(*dir_ / "data.bin", data);
    for (const char* uri : {OpcUa_SecurityPolicy_Basic128Rsa15, OpcUa_SecurityPolicy_Basic256})
    {
        SCOPED_TRACE(uri);
        Provider p(uri);
        // A 2048-bit key gives a 256-byte signature, and the buffer is sized for it up front.
        Bytes signature(256);
        OpcUa_ByteString sig{256, signature.data()};
        ASSERT_EQ(p->AsymmetricSign(p.get(), View(data), &priv, &sig), OpcUa_Good);
        EXPECT_EQ(sig.Length, 256);
        WriteFile(*dir_ / "sig.bin", signature);
        EXPECT_TRUE(OpenSsl("dgst -sha1 -verify " + k2048_->pubPem + " -signature " + (*dir_ / "sig.bin") + " " +
                            (*dir_ / "data.bin")));
        EXPECT_EQ(p->AsymmetricVerify(p.get(), View(data), &pub, &sig), OpcUa_Good);

        // The reverse direction: the tool signs with the private PEM key, and the provider
        // verifies with the matching public DER key.
        ASSERT_TRUE(OpenSsl("dgst -sha1 -sign " + k2048_->pem + " -out " + (*dir_ / "tool.sig") + " " +
                            (*dir_ / "data.bin")));
        Bytes toolSig = ReadFile(*dir_ / "tool.sig");
        OpcUa_ByteString ts = View(toolSig);
        EXPECT_EQ(p->AsymmetricVerify(p.get(), View(data), &pub, &ts), OpcUa_Good);
        // One flipped bit in the tool's signature must fail verification with BadSignatureInvalid.
        toolSig[100] ^= 1;
        EXPECT_EQ(p->AsymmetricVerify(p.get(), View(data), &pub, &ts), OpcUa_BadSignatureInvalid);
        // The data is flipped and then restored, so the next policy signs the same bytes that
        // data.bin holds for the tool.
        data[0] ^= 1;
        EXPECT_EQ(p->AsymmetricVerify(p.get(), View(data), &pub, &sig), OpcUa_BadSignatureInvalid);
        data[0] ^= 1;
    }
}

TEST_F(RsaTest, SignatureArgumentChecks)
{
    Provider p(OpcUa_SecurityPolicy_Basic256);
    OwnedKey pub(OpcUa_Crypto_KeyType_Rsa_Public, k2048_->publicDer);
    OwnedKey priv(OpcUa_Crypto_KeyType_Rsa_Private, k2048_->privateDer);
    Bytes data = Pattern(10, 1), signature(256, 0xAB);
    // Length -1 with null data is a size query. The call reports success and fills in the 256
    // bytes a 2048-bit signature needs.
    OpcUa_ByteString query{-1, nullptr};
    EXPECT_EQ(p->AsymmetricSign(p.get(), View(data), &priv, &query), OpcUa_Good);
    EXPECT_EQ(query.Length, 256);
    OpcUa_ByteString shortSig{255, signature.data()};
    // 255 bytes is one short, so the call refuses, and the 0xAB fill shows nothing was written.
    EXPECT_EQ(p->AsymmetricSign(p.get(), View(data), &priv, &shortSig), OpcUa_BadInvalidArgument);
    EXPECT_EQ(signature, Bytes(256, 0xAB));
    OpcUa_ByteString sig{256, signature.data()};
    OpcUa_ByteString empty{0, data.data()};
    // Zero-length data is refused even though its pointer is valid.
    EXPECT_EQ(p->AsymmetricSign(p.get(), empty, &priv, &sig), OpcUa_BadInvalidArgument);
    // As with encryption, signing with the public key or verifying with the private key is an
    // argument error.
    EXPECT_EQ(p->AsymmetricSign(p.get(), View(data), &pub, &sig), OpcUa_BadInvalidArgument);
    EXPECT_EQ(p->AsymmetricVerify(p.get(), View(data), &priv, &sig), OpcUa_BadInvalidArgument);
    OpcUa_ByteString odd{100, signature.data()};
    // A signature of the wrong length counts as an invalid signature, while a null signature is an
    // argument error.
    EXPECT_EQ(p->AsymmetricVerify(p.get(), View(data), &pub, &odd), OpcUa_BadSignatureInvalid);
    EXPECT_EQ(p->AsymmetricVerify(p.get(), View(data), &pub, nullptr), OpcUa_BadInvalidArgument);
}

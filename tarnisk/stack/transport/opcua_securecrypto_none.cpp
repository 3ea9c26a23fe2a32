// The secure layer's crypto steps while the platform offers no crypto
// provider: policy None only (it needs no provider record), every
// cryptographic step refused.
#include "opcua_securecrypto.h"

#include <cstring>

namespace
{
// The one policy URI this build accepts. It is compared byte for byte, so any other spelling, case
// or trailing character falls through to BadSecurityPolicyRejected.
constexpr const char* kNonePolicy = "http://opcfoundation.org/UA/SecurityPolicy#None";
}

// Policy None needs no provider record, so success and refusal both leave *ppProvider NULL; only
// the status tells them apart. Callers therefore meet a NULL provider on every secured path, and
// the steps below ignore it.
OpcUa_StatusCode OpcUa_SecureCrypto_CreateProvider(const OpcUa_String* pPolicyUri, OpcUa_CryptoProvider** ppProvider)
{
    if (pPolicyUri == nullptr || ppProvider == nullptr)
    {
        return OpcUa_BadInvalidArgument;
    }
    *ppProvider = nullptr;
    const OpcUa_CharA* uri = OpcUa_String_GetRawString(pPolicyUri);
    // A string with no raw characters counts as an unknown policy rather than an argument error.
    if (uri != nullptr && std::strcmp(uri, kNonePolicy) == 0)
    {
        return OpcUa_Good;
    }
    return OpcUa_BadSecurityPolicyRejected;
}

// Nothing is ever allocated here, so deletion only clears the caller's pointer.
OpcUa_Void OpcUa_SecureCrypto_DeleteProvider(OpcUa_CryptoProvider** ppProvider)
{
    if (ppProvider != nullptr)
    {
        *ppProvider = nullptr;
    }
}

// Neutral sizes for an unsecured channel: blocks of 1 keep divisions by the block size defined and
// make every length a whole number of blocks, so no padding follows.
OpcUa_StatusCode OpcUa_SecureCrypto_GetSymmetricBlockSizes(OpcUa_CryptoProvider*, OpcUa_UInt32* pPlain,
                                                           OpcUa_UInt32* pCipher)
{
    *pPlain = 1;
    *pCipher = 1;
    return OpcUa_Good;
}

// No signature bytes are appended or expected.
OpcUa_StatusCode OpcUa_SecureCrypto_GetSymmetricSignatureSize(OpcUa_CryptoProvider*, OpcUa_UInt32* pSize)
{
    *pSize = 0;
    return OpcUa_Good;
}

// Each step that needs a key, a certificate or a primitive answers BadNotSupported, so any secured
// mode fails at its first cryptographic call.
OpcUa_StatusCode OpcUa_SecureCrypto_GetPublicKey(OpcUa_CryptoProvider*, OpcUa_ByteString*, OpcUa_Key*)
{
    return OpcUa_BadNotSupported;
}

OpcUa_StatusCode OpcUa_SecureCrypto_GetAsymmetricBlockSizes(OpcUa_CryptoProvider*, OpcUa_Key*, OpcUa_UInt32*,
                                                            OpcUa_UInt32*)
{
    return OpcUa_BadNotSupported;
}

OpcUa_StatusCode OpcUa_SecureCrypto_GetAsymmetricSignatureSize(OpcUa_CryptoProvider*, OpcUa_Key*, OpcUa_UInt32*)
{
    return OpcUa_BadNotSupported;
}

OpcUa_StatusCode OpcUa_SecureCrypto_Sign(OpcUa_CryptoProvider*, OpcUa_Boolean, OpcUa_Byte*, OpcUa_UInt32, OpcUa_Key*,
                                         OpcUa_Byte*, OpcUa_UInt32)
{
    return OpcUa_BadNotSupported;
}

OpcUa_StatusCode OpcUa_SecureCrypto_Verify(OpcUa_CryptoProvider*, OpcUa_Boolean, OpcUa_Byte*, OpcUa_UInt32,
                                           OpcUa_Key*, OpcUa_Byte*, OpcUa_UInt32)
{
    return OpcUa_BadNotSupported;
}

OpcUa_StatusCode OpcUa_SecureCrypto_Encrypt(OpcUa_CryptoProvider*, OpcUa_Boolean, OpcUa_Byte*, OpcUa_UInt32,
                                            OpcUa_Key*, OpcUa_Key*, OpcUa_Byte*, OpcUa_UInt32, OpcUa_UInt32*)
{
    return OpcUa_BadNotSupported;
}

OpcUa_StatusCode OpcUa_SecureCrypto_Decrypt(OpcUa_CryptoProvider*, OpcUa_Boolean, OpcUa_Byte*, OpcUa_UInt32,
                                            OpcUa_Key*, OpcUa_Key*, OpcUa_Byte*, OpcUa_UInt32, OpcUa_UInt32*)
{
    return OpcUa_BadNotSupported;
}

OpcUa_StatusCode OpcUa_SecureCrypto_GetThumbprint(OpcUa_CryptoProvider*, OpcUa_ByteString*, OpcUa_ByteString*)
{
    return OpcUa_BadNotSupported;
}

OpcUa_StatusCode OpcUa_SecureCrypto_GenerateNonce(OpcUa_CryptoProvider*, OpcUa_ByteString*)
{
    return OpcUa_BadNotSupported;
}

OpcUa_StatusCode OpcUa_SecureCrypto_DeriveKeysets(OpcUa_CryptoProvider*, OpcUa_ByteString, OpcUa_ByteString,
                                                  OpcUa_SecurityKeyset*, OpcUa_SecurityKeyset*)
{
    return OpcUa_BadNotSupported;
}

// AES-CBC without padding: the secure stream pads its chunks itself, so the
// input is always whole 16-byte blocks.
#include <openssl/evp.h>

#include "opcua_p_openssl_internal.h"

namespace {

// AES block size in bytes; every input length must be a multiple of it, so a 48-byte input is
// three blocks and a 40-byte input is refused.
constexpr OpcUa_Int32 kAesBlock = 16;

// Maps the key length in bytes to a CBC cipher: 16, 24 or 32 select AES-128, -192 or -256. Any
// other length, such as 20, yields null, which Crypt reports as OpcUa_Bad.
const EVP_CIPHER* CipherForKey(OpcUa_Int32 keyLength)
{
    switch (keyLength)
    {
    case 16:
        return EVP_aes_128_cbc();
    case 24:
        return EVP_aes_192_cbc();
    case 32:
        return EVP_aes_256_cbc();
    default:
        return nullptr;
    }
}

// Bounds every input before the library sees it: a length that is not whole
// blocks would make the cipher write past an output of inputLen bytes.
OpcUa_StatusCode CheckArguments(const OpcUa_Byte* pInput, OpcUa_Int32 inputLen, const OpcUa_Key* pKey,
                                const OpcUa_Byte* pIV, const OpcUa_UInt32* pOutputLen)
{
    OpcUa_ReturnErrorIfArgumentNull(pInput);
    OpcUa_ReturnErrorIfArgumentNull(pKey);
    OpcUa_ReturnErrorIfArgumentNull(pKey->Key.Data);
    OpcUa_ReturnErrorIfArgumentNull(pIV);
    OpcUa_ReturnErrorIfArgumentNull(pOutputLen);
    // Only a negative key length is refused here; a positive but unsupported length is left to
    // CipherForKey.
    if (inputLen < 1 || inputLen % kAesBlock != 0 || pKey->Key.Length < 0)
    {
        return OpcUa_BadInvalidArgument;
    }
    return OpcUa_Good;
}

// Runs one update over the whole input and then finalizes. With padding off, CBC output is exactly
// as long as its input, so written must equal inputLen and the final call must add zero bytes; any
// other count counts as failure. pOutput must hold inputLen bytes.
OpcUa_StatusCode Run(opcua_openssl::CipherCtx& ctx, const OpcUa_Byte* pInput, OpcUa_Int32 inputLen,
                     OpcUa_Byte* pOutput)
{
    int written = 0;
    if (EVP_CipherUpdate(ctx.get(), pOutput, &written, pInput, inputLen) != 1 || written != inputLen)
    {
        return OpcUa_Bad;
    }
    int tail = 0;
    if (EVP_CipherFinal_ex(ctx.get(), pOutput + written, &tail) != 1 || tail != 0)
    {
        return OpcUa_Bad;
    }
    return OpcUa_Good;
}

// Shared body for both directions; encrypt is 1 or 0 and goes straight to EVP_CipherInit_ex as the
// direction. A null pOutput is a size query: *pOutputLen becomes inputLen, e.g. 32 for a 32-byte
// input, and no data is ciphered.
OpcUa_StatusCode Crypt(OpcUa_Byte* pInput, OpcUa_Int32 inputLen, OpcUa_Key* pKey, OpcUa_Byte* pIV,
                       OpcUa_Byte* pOutput, OpcUa_UInt32* pOutputLen, int encrypt)
{
    OpcUa_ReturnErrorIfBad(CheckArguments(pInput, inputLen, pKey, pIV, pOutputLen));
    // A decrypt size query returns here, before the key length is matched to a cipher, while an
    // encrypt size query first goes through cipher setup.
    if (pOutput == nullptr && !encrypt)
    {
        *pOutputLen = static_cast<OpcUa_UInt32>(inputLen);
        return OpcUa_Good;
    }
    const EVP_CIPHER* cipher = CipherForKey(pKey->Key.Length);
    if (cipher == nullptr)
    {
        return OpcUa_Bad;
    }
    // The context copies the IV, so the caller's IV is never changed.
    opcua_openssl::CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (ctx == nullptr)
    {
        return OpcUa_BadOutOfMemory;
    }
    // Padding is turned off because the input is already whole blocks; with the default padding,
    // encryption would append one more block beyond the inputLen bytes of output.
    if (EVP_CipherInit_ex(ctx.get(), cipher, nullptr, pKey->Key.Data, pIV, encrypt) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1)
    {
        return OpcUa_Bad;
    }
    *pOutputLen = static_cast<OpcUa_UInt32>(inputLen);
    if (pOutput == nullptr)
    {
        return OpcUa_Good;
    }
    return Run(ctx, pInput, inputLen, pOutput);
}

// The slots take the length as UInt32; anything the Int32 primitives cannot
// represent is refused rather than wrapped.
OpcUa_StatusCode SlotLength(OpcUa_UInt32 inputLen, OpcUa_Int32* pLength)
{
    // 0x7FFFFFFF is the largest value the Int32 primitives take; 0x80000000 or more would not fit
    // after the cast.
    if (inputLen > 0x7FFFFFFFu)
    {
        return OpcUa_BadInvalidArgument;
    }
    *pLength = static_cast<OpcUa_Int32>(inputLen);
    return OpcUa_Good;
}

} // namespace

// The provider is ignored here; the key length alone decides between 128-, 192- and 256-bit AES.
OpcUa_StatusCode OpcUa_P_OpenSSL_AesCbc_Encrypt(OpcUa_CryptoProvider* /*pProvider*/, OpcUa_Byte* pInput,
                                                OpcUa_Int32 inputLen, OpcUa_Key* pKey, OpcUa_Byte* pIV,
                                                OpcUa_Byte* pOutput, OpcUa_UInt32* pOutputLen)
{
    return Crypt(pInput, inputLen, pKey, pIV, pOutput, pOutputLen, 1);
}

OpcUa_StatusCode OpcUa_P_OpenSSL_AesCbc_Decrypt(OpcUa_CryptoProvider* /*pProvider*/, OpcUa_Byte* pInput,
                                                OpcUa_Int32 inputLen, OpcUa_Key* pKey, OpcUa_Byte* pIV,
                                                OpcUa_Byte* pOutput, OpcUa_UInt32* pOutputLen)
{
    return Crypt(pInput, inputLen, pKey, pIV, pOutput, pOutputLen, 0);
}

// Requires a 16-byte key and converts the unsigned length through SlotLength before delegating.
// This slot also refuses a null provider and reports a wrong key length as
// OpcUa_BadInvalidArgument.
OpcUa_StatusCode OpcUa_P_OpenSSL_Aes128Cbc_Encrypt(OpcUa_CryptoProvider* pProvider, OpcUa_Byte* pInput,
                                                   OpcUa_UInt32 inputLen, OpcUa_Key* pKey, OpcUa_Byte* pIV,
                                                   OpcUa_Byte* pOutput, OpcUa_UInt32* pOutputLen)
{
    OpcUa_ReturnErrorIfArgumentNull(pProvider);
    OpcUa_ReturnErrorIfArgumentNull(pKey);
    if (pKey->Key.Length != 16)
    {
        return OpcUa_BadInvalidArgument;
    }
    OpcUa_Int32 length = 0;
    OpcUa_ReturnErrorIfBad(SlotLength(inputLen, &length));
    return OpcUa_P_OpenSSL_AesCbc_Encrypt(pProvider, pInput, length, pKey, pIV, pOutput, pOutputLen);
}

// Same checks as the AES-128 encrypt slot, except that the provider is not checked and a wrong key
// length returns OpcUa_Bad.
OpcUa_StatusCode OpcUa_P_OpenSSL_Aes128Cbc_Decrypt(OpcUa_CryptoProvider* pProvider, OpcUa_Byte* pInput,
                                                   OpcUa_UInt32 inputLen, OpcUa_Key* pKey, OpcUa_Byte* pIV,
                                                   OpcUa_Byte* pOutput, OpcUa_UInt32* pOutputLen)
{
    OpcUa_ReturnErrorIfArgumentNull(pKey);
    if (pKey->Key.Length != 16)
    {
        return OpcUa_Bad;
    }
    OpcUa_Int32 length = 0;
    OpcUa_ReturnErrorIfBad(SlotLength(inputLen, &length));
    return OpcUa_P_OpenSSL_AesCbc_Decrypt(pProvider, pInput, length, pKey, pIV, pOutput, pOutputLen);
}

// Requires a 32-byte key, so only AES-256 reaches Crypt; any other key length gives OpcUa_Bad.
OpcUa_StatusCode OpcUa_P_OpenSSL_Aes256Cbc_Encrypt(OpcUa_CryptoProvider* pProvider, OpcUa_Byte* pInput,
                                                   OpcUa_UInt32 inputLen, OpcUa_Key* pKey, OpcUa_Byte* pIV,
                                                   OpcUa_Byte* pOutput, OpcUa_UInt32* pOutputLen)
{
    OpcUa_ReturnErrorIfArgumentNull(pKey);
    if (pKey->Key.Length != 32)
    {
        return OpcUa_Bad;
    }
    OpcUa_Int32 length = 0;
    OpcUa_ReturnErrorIfBad(SlotLength(inputLen, &length));
    return OpcUa_P_OpenSSL_AesCbc_Encrypt(pProvider, pInput, length, pKey, pIV, pOutput, pOutputLen);
}

// Decrypt counterpart of the AES-256 slot, with the same key-length and input-length checks.
OpcUa_StatusCode OpcUa_P_OpenSSL_Aes256Cbc_Decrypt(OpcUa_CryptoProvider* pProvider, OpcUa_Byte* pInput,
                                                   OpcUa_UInt32 inputLen, OpcUa_Key* pKey, OpcUa_Byte* pIV,
                                                   OpcUa_Byte* pOutput, OpcUa_UInt32* pOutputLen)
{
    OpcUa_ReturnErrorIfArgumentNull(pKey);
    if (pKey->Key.Length != 32)
    {
        return OpcUa_Bad;
    }
    OpcUa_Int32 length = 0;
    OpcUa_ReturnErrorIfBad(SlotLength(inputLen, &length));
    return OpcUa_P_OpenSSL_AesCbc_Decrypt(pProvider, pInput, length, pKey, pIV, pOutput, pOutputLen);
}

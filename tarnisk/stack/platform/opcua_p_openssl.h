// The OpenSSL crypto provider: library start-up and shut-down, and the
// operations of the secure policies Basic128Rsa15 and Basic256 (AES-CBC,
// SHA-1, HMAC-SHA1, RSA encryption in blocks, RSA-SHA1 signatures, the
// P_SHA1 key derivation and the channel keysets), RSA key pairs and X.509
// certificates. Slot functions take the arguments of their slot in
// opcua_p_cryptofactory.h.
//
// Rules common to this header:
//  - Every argument that comes from a peer (cipher text, certificates,
//    signatures) is bounded before use: lengths are checked against the
//    caller's buffer before anything is written, and a buffer that is too
//    short is refused (BadInvalidArgument) with the buffer left untouched.
//  - Keys travel as DER bytes in OpcUa_Key: type 6 a PKCS#1 RSA public key
//    (also both halves of a generated pair), type 5 a PKCS#1 RSA private key.
//    A key that does not decode is BadUnexpectedError. The caller owns every
//    key, byte string and buffer it passes, on success and on failure.
//  - Length queries: a key or byte string with Data NULL receives only the
//    needed length (Good); the caller allocates and calls again.
//  - A crypto library operation that fails is Bad (0x80000000) unless stated.
//  - Decoded RSA keys are kept in a small process-wide cache keyed by their
//    DER bytes (eight keys, least recently used dropped first, bytes wiped
//    when dropped), because decoding and preparing a key costs about as much
//    as an RSA operation. OpcUa_P_OpenSSL_Cleanup empties it. Apart from
//    that cache (internally locked) the operations keep no state between
//    calls and may run on several threads at once. Start-up and shut-down
//    run on one thread while no other uses the library.
#pragma once

#include "opcua_p_cryptofactory.h"

struct OpcUa_SecurityKeyset;

// ---------------------------------------------------------------------------
// Start-up and shut-down

// Starts the libraries (error strings included), makes the lock table (one
// recursive mutex per library lock; OpenSSL 3 locks itself, so the table is
// kept for the callback contract only), loads the "legacy" provider when
// present (older PKCS#12 files) beside what the process has, leaving
// OpenSSL to load "default" on first use as it would without us, checks the
// random generator, appends the library's five version lines to the build
// information and takes the TLS data slot "socket index" (allocated once
// per process: OpenSSL never recycles slot indexes).
// BadOutOfMemory or the mutex failure (traced); Bad when the generator is
// not seeded. Nothing done before a failure is undone; OpcUa_P_OpenSSL_Cleanup
// is safe after any failure.
[[nodiscard]] OpcUa_StatusCode OpcUa_P_OpenSSL_Initialize();

// Clears the calling thread's error queue, frees the lock table and the
// decoded-key cache, and unloads the provider loaded by Initialize. Leaves
// the library as the process had it: never ends it (that is irreversible),
// keeps the providers it loaded itself and the TLS data slot for the next
// start. Safe without a prior start.
OpcUa_Void OpcUa_P_OpenSSL_Cleanup();

// The library's locking callback: bit 0 of mode set locks mutex `number` of
// the lock table, clear unlocks it. A number outside the table is traced and
// ignored.
OpcUa_Void OpcUa_P_OpenSSL_LockCallback(OpcUa_Int32 mode, OpcUa_Int32 number, const OpcUa_CharA* file,
                                        OpcUa_Int32 line);
// The calling thread's id.
OpcUa_UInt32 OpcUa_P_OpenSSL_ThreadIdCallback();
// Number of locks in the lock table (0 before the first start).
OpcUa_Int32 OpcUa_P_OpenSSL_GetLockCount();

// Good when the library's random generator is seeded (it seeds itself from
// the operating system); Bad when it is not. Checks once and never loops.
[[nodiscard]] OpcUa_StatusCode OpcUa_P_OpenSSL_SeedPrng();

// Index of the TLS data slot "socket index" while started (the same at
// every start of the process), -1 when not started.
OpcUa_Int32 OpcUa_P_OpenSSL_GetSocketIndex();

// ---------------------------------------------------------------------------
// Symmetric primitives

// AES-CBC without padding, chosen by the key length (16: AES-128, 24:
// AES-192, 32: AES-256; the policies' slots take only their own length). Input and output are inputLen bytes, a multiple of 16; input and
// output may be the same buffer. Only the first 16 bytes of pIV are read and
// pIV is never changed. *pOutputLen receives inputLen; with pOutput NULL that
// is all (encryption builds the key schedule first, decryption does not).
// BadInvalidArgument: NULL input, key, key data, IV or pOutputLen; inputLen
// below 1 or not a multiple of 16; a negative key length. Bad: a key length
// that selects no cipher, or the cipher failed.
[[nodiscard]] OpcUa_StatusCode OpcUa_P_OpenSSL_AesCbc_Encrypt(OpcUa_CryptoProvider* pProvider, OpcUa_Byte* pInput,
                                                              OpcUa_Int32 inputLen, OpcUa_Key* pKey,
                                                              OpcUa_Byte* pIV, OpcUa_Byte* pOutput,
                                                              OpcUa_UInt32* pOutputLen);
[[nodiscard]] OpcUa_StatusCode OpcUa_P_OpenSSL_AesCbc_Decrypt(OpcUa_CryptoProvider* pProvider, OpcUa_Byte* pInput,
                                                              OpcUa_Int32 inputLen, OpcUa_Key* pKey,
                                                              OpcUa_Byte* pIV, OpcUa_Byte* pOutput,
                                                              OpcUa_UInt32* pOutputLen);

// SHA-1 of `length` bytes into the 20 bytes at pDigest. BadInvalidArgument
// for NULL data; Bad for a NULL digest buffer.
[[nodiscard]] OpcUa_StatusCode OpcUa_P_OpenSSL_Sha1_Generate(OpcUa_CryptoProvider* pProvider, const OpcUa_Byte* pData,
                                                             OpcUa_UInt32 length, OpcUa_Byte* pDigest);

// HMAC-SHA1 of the data with the key's bytes. pSignature->Data NULL: Length
// becomes 20 (query). Otherwise pSignature->Length must be at least 20 on
// entry; the 20 bytes are written and Length becomes 20.
// BadInvalidArgument: NULL provider, key, key data, signature or data; a key
// or data length below 1; a signature buffer below 20 bytes.
[[nodiscard]] OpcUa_StatusCode OpcUa_P_OpenSSL_HmacSha1_Generate(OpcUa_CryptoProvider* pProvider,
                                                                 const OpcUa_Byte* pData, OpcUa_Int32 length,
                                                                 OpcUa_Key* pKey, OpcUa_ByteString* pSignature);

// ---------------------------------------------------------------------------
// RSA primitives. Padding numbers are the library's: 1 PKCS#1 v1.5, 3 none,
// 4 OAEP (SHA-1). m is the key's modulus size in bytes; the largest plain
// block is m - 11, m - 42 and m respectively.

// Encrypts the input in plain blocks of the largest size (the last one
// shorter), each into m bytes of output: the output is blocks x m bytes.
// pOutput NULL: *pOutputLen receives blocks x m (query). Otherwise
// *pOutputLen holds the output's capacity on entry; a capacity below
// blocks x m is refused before anything is written; on success it receives
// blocks x m.
// BadInvalidArgument: NULL provider, input, key, key data or pOutputLen;
// inputLen 0; a key type other than 6; a short output. BadUnexpectedError:
// the key does not decode. BadNotSupported: another padding. Bad: the
// library failed. On failure *pOutputLen is 0xFFFFFFFF.
[[nodiscard]] OpcUa_StatusCode OpcUa_P_OpenSSL_Rsa_PublicEncrypt(OpcUa_CryptoProvider* pProvider, OpcUa_Byte* pInput,
                                                                 OpcUa_UInt32 inputLen, OpcUa_Key* pKey,
                                                                 OpcUa_Int16 padding, OpcUa_Byte* pOutput,
                                                                 OpcUa_UInt32* pOutputLen);

// Decrypts each m-byte cipher block and packs the plain blocks without gaps.
// pOutput NULL: *pOutputLen receives blocks x largest plain block (an upper
// bound; query). Otherwise *pOutputLen holds the output's capacity on entry
// (the query's result serves); each block is decrypted into a scratch block
// and copied only when it fits the remaining capacity; on success
// *pOutputLen receives the plain length.
// Padding failures are reported as Bad and are distinguishable from other
// failures by their timing and status: PKCS#1 v1.5 decryption is a padding
// oracle (OpenSSL 3.0 has no implicit rejection); Basic256 uses OAEP.
// BadInvalidArgument: NULL provider, input, key, key data or pOutputLen; a
// key type other than 5; inputLen 0 or not a multiple of m; a plain block
// that does not fit the capacity. BadUnexpectedError: the key does not
// decode. BadNotSupported: another padding. Bad: a block does not decrypt.
// On failure *pOutputLen is 0xFFFFFFFF and the output's contents are
// unspecified (already decrypted blocks may be there).
[[nodiscard]] OpcUa_StatusCode OpcUa_P_OpenSSL_Rsa_PrivateDecrypt(OpcUa_CryptoProvider* pProvider,
                                                                  OpcUa_Byte* pInput, OpcUa_UInt32 inputLen,
                                                                  OpcUa_Key* pKey, OpcUa_Int16 padding,
                                                                  OpcUa_Byte* pOutput, OpcUa_UInt32* pOutputLen);

// Signs a digest (the 20-byte SHA-1 of the data) with RSA PKCS#1 v1.5 and
// SHA-1 (the padding argument is not used). pSignature->Data NULL:
// Length becomes m (query). Otherwise Length on entry is the buffer's
// capacity and must be at least m; it receives the signature's length (m). BadInvalidArgument: NULL provider, key, key data, signature or
// digest data; key type other than 5; digest length below 1; a signature
// buffer below m. BadUnexpectedError: the key does not decode or signing
// failed (the library's error is traced).
[[nodiscard]] OpcUa_StatusCode RSA_Private_Sign(OpcUa_CryptoProvider* pProvider, OpcUa_ByteString* pDigest,
                                                OpcUa_Key* pPrivateKey, OpcUa_Int16 padding,
                                                OpcUa_ByteString* pSignature);

// Good when the signature (its length a multiple of m) verifies over the
// digest with SHA-1 and PKCS#1 v1.5; BadSignatureInvalid otherwise.
// BadInvalidArgument: NULL digest data, key, key data or signature; key type
// other than 6. BadUnexpectedError: the key does not decode.
[[nodiscard]] OpcUa_StatusCode OpcUa_P_OpenSSL_Rsa_PublicVerify(OpcUa_CryptoProvider* pProvider,
                                                                OpcUa_ByteString* pDigest, OpcUa_Key* pPublicKey,
                                                                OpcUa_Int16 padding, OpcUa_ByteString* pSignature);

// ---------------------------------------------------------------------------
// P_SHA1 (the TLS P_hash over HMAC-SHA1)

// A derivation context: secret and seed (each at most 64 KiB) copied,
// A(1) = HMAC(secret, seed). NULL when an argument is refused, allocation or
// the HMAC fails. Released with OpcUa_P_OpenSSL_PSha1_Delete, which wipes
// the secret first.
struct OpcUa_P_OpenSSL_PSha1_Ctx;
OpcUa_P_OpenSSL_PSha1_Ctx* OpcUa_P_OpenSSL_PSha1_Create(const OpcUa_Byte* pSecret, OpcUa_UInt32 secretLen,
                                                        const OpcUa_Byte* pSeed, OpcUa_UInt32 seedLen);
// Writes the next 20-byte block HMAC(secret, A(i) || seed) and advances
// A(i+1) = HMAC(secret, A(i)). BadInvalidArgument for a NULL context, Bad
// for a NULL block or a failing HMAC.
[[nodiscard]] OpcUa_StatusCode OpcUa_P_OpenSSL_PSha1_NextBlock(OpcUa_P_OpenSSL_PSha1_Ctx* pCtx, OpcUa_Byte* pBlock);
// Wipes and frees a context; NULL is ignored.
OpcUa_Void OpcUa_P_OpenSSL_PSha1_Delete(OpcUa_P_OpenSSL_PSha1_Ctx* pCtx);

// DeriveKey slot: P_SHA1(secret, seed) truncated to keyLen bytes (below 0:
// the policy's default, 16 or 32; else 1..512). pKey->Key.Data NULL: Length
// becomes keyLen (query). Otherwise Key.Length on entry is the buffer's
// capacity and must be at least keyLen; Data receives the bytes, Length
// keyLen and Type 1.
// BadInvalidArgument: NULL provider, secret data, seed data or key; a
// secret or seed length below 0 or above 64 KiB; keyLen 0 or above 512; a
// default asked of a provider without key-length record; a short buffer
// (left untouched); a derivation context that cannot be made.
[[nodiscard]] OpcUa_StatusCode OpcUa_P_OpenSSL_DeriveKey(OpcUa_CryptoProvider* pProvider, OpcUa_ByteString secret,
                                                         OpcUa_ByteString seed, OpcUa_Int32 keyLen,
                                                         OpcUa_Key* pKey);

// Derives one keyset: P_SHA1(secret, seed) of signing + encryption + IV
// length bytes, split in this order. When any of the three keys has Data
// NULL, the three lengths are set from the provider (SigningKeyLength,
// EncryptionKeyLength, SymmetricKeyLength) and nothing is derived (query).
// Otherwise each key receives its own Length's bytes; types are unchanged.
// Ownership: the caller owns the three key buffers on every path. On
// failure their bytes are wiped (zero) but the buffers are neither freed
// nor resized, so the caller clears them as usual.
// BadInvalidArgument, BadOutOfMemory, the derivation's failure;
// BadUnexpectedError when the derivation reports no length.
[[nodiscard]] OpcUa_StatusCode OpcUa_P_OpenSSL_DeriveKeyset(OpcUa_CryptoProvider* pProvider, OpcUa_ByteString secret,
                                                            OpcUa_ByteString seed, OpcUa_SecurityKeyset* pKeyset);

// DeriveChannelKeysets slot: the client keyset from secret = server nonce and
// seed = client nonce, then the server keyset from secret = client nonce and
// seed = server nonce (16/16/16 bytes for Basic128Rsa15, 24/32/32 for
// Basic256). Called first with NULL key buffers (all six lengths come back),
// then with allocated buffers. keySize (signed) must be non-zero and not
// above the provider's SymmetricKeyLength; -1 is the usual value.
// BadInvalidArgument: NULL provider or keyset, a nonce without data, keySize
// 0 or too large. Otherwise the first keyset failure (ownership as above).
[[nodiscard]] OpcUa_StatusCode OpcUa_P_OpenSSL_DeriveChannelKeysets(OpcUa_CryptoProvider* pProvider,
                                                                    OpcUa_ByteString clientNonce,
                                                                    OpcUa_ByteString serverNonce,
                                                                    OpcUa_Int32 keySize,
                                                                    OpcUa_SecurityKeyset* pClientKeyset,
                                                                    OpcUa_SecurityKeyset* pServerKeyset);

// ---------------------------------------------------------------------------
// Slot functions of the secure policies

// SymmetricEncrypt / SymmetricDecrypt: AES-CBC as above. The AES-128 slots
// require a 16-byte key and the AES-256 slots a 32-byte key
// (Aes128Cbc_Encrypt: BadInvalidArgument, the three others: Bad).
OpcUa_Crypto_PfnSymmetricCrypt OpcUa_P_OpenSSL_Aes128Cbc_Encrypt;
OpcUa_Crypto_PfnSymmetricCrypt OpcUa_P_OpenSSL_Aes128Cbc_Decrypt;
OpcUa_Crypto_PfnSymmetricCrypt OpcUa_P_OpenSSL_Aes256Cbc_Encrypt;
OpcUa_Crypto_PfnSymmetricCrypt OpcUa_P_OpenSSL_Aes256Cbc_Decrypt;

// AsymmetricEncrypt / AsymmetricDecrypt: RSA in blocks, PKCS#1 v1.5
// (Basic128Rsa15) or OAEP (Basic256); see the primitives for the capacity
// rules of *pOutputLen.
OpcUa_Crypto_PfnAsymmetricCrypt OpcUa_P_OpenSSL_RsaPkcs1_Encrypt;
OpcUa_Crypto_PfnAsymmetricCrypt OpcUa_P_OpenSSL_RsaPkcs1_Decrypt;
OpcUa_Crypto_PfnAsymmetricCrypt OpcUa_P_OpenSSL_RsaOaep_Encrypt;
OpcUa_Crypto_PfnAsymmetricCrypt OpcUa_P_OpenSSL_RsaOaep_Decrypt;

// SymmetricSign: HMAC-SHA1 (see OpcUa_P_OpenSSL_HmacSha1_Generate).
OpcUa_Crypto_PfnSymmetricSign OpcUa_P_OpenSSL_HmacSha1_Sign;
// SymmetricVerify: Good when the 20-byte signature equals HMAC-SHA1 of the
// data (compared in constant time), BadSignatureInvalid otherwise.
// BadInvalidArgument: NULL signature, key or key data; key or data length
// below 1; a signature length other than 20.
OpcUa_Crypto_PfnSymmetricSign OpcUa_P_OpenSSL_HmacSha1_Verify;

// AsymmetricSign / AsymmetricVerify: SHA-1 of the data, then RSA PKCS#1 v1.5
// (both policies sign alike; see RSA_Private_Sign and
// OpcUa_P_OpenSSL_Rsa_PublicVerify). Data without bytes is refused
// (BadInvalidArgument).
OpcUa_Crypto_PfnAsymmetricSign OpcUa_P_OpenSSL_Basic128Rsa15_AsymmetricSign;
OpcUa_Crypto_PfnAsymmetricSign OpcUa_P_OpenSSL_Basic256_AsymmetricSign;
OpcUa_Crypto_PfnAsymmetricSign OpcUa_P_OpenSSL_Basic128Rsa15_AsymmetricVerify;
OpcUa_Crypto_PfnAsymmetricSign OpcUa_P_OpenSSL_Basic256_AsymmetricVerify;

// ---------------------------------------------------------------------------
// Keys and certificates (both secure policies)

// GenerateAsymmetricKeypair slot: type must be 19 (an RSA pair request),
// else BadInvalidArgument; then OpcUa_P_OpenSSL_Rsa_GenerateKeys.
OpcUa_Crypto_PfnGenerateAsymmetricKeypair OpcUa_P_OpenSSL_GenerateAsymmetricKeypair;

// A new RSA key of 1024 or 2048 bits, exponent 65537. When either key's Data
// is NULL, both Lengths that are NULL-data receive `bits` (an upper bound of
// the DER size) and nothing is generated (query). Otherwise each Length on
// entry is its buffer's capacity; both DER encodings are measured before
// anything is written, and a short buffer is refused with both keys
// untouched. On success each Length is the DER size and both types are 6.
// BadInvalidArgument: NULL provider or key, other bit counts, short buffers.
// Bad: generation or encoding failed. BadOutOfMemory.
[[nodiscard]] OpcUa_StatusCode OpcUa_P_OpenSSL_Rsa_GenerateKeys(OpcUa_CryptoProvider* pProvider, OpcUa_UInt32 bits,
                                                                OpcUa_Key* pPublicKey, OpcUa_Key* pPrivateKey);

// GetAsymmetricKeyLength slot: the size in bits of a type-6 RSA public key.
// BadInvalidArgument: NULL key data or pBits (*pBits 0 first), a key type
// other than 6 (*pBits 0xFFFFFFFF). BadUnexpectedError: the key does not
// decode (*pBits 0xFFFFFFFF).
OpcUa_Crypto_PfnGetAsymmetricKeyLength OpcUa_P_OpenSSL_GetAsymmetricKeyLength;

// CreateCertificate slot: a new self-signed X.509 v3 certificate (the issuer
// argument is ignored) signed with SHA-1 (signatureHashAlgorithm 160) and
// verified with the signing key. Serial 0 makes a positive 16-byte serial
// from a new random GUID. Validity starts now (or at validFrom when that
// lies in the future) and ends at validTo. Both keys have type 6 (RSA: the
// public key PKCS#1, the private key PKCS#1) or 408 (EC: the public key as
// SubjectPublicKeyInfo, the private key as an EC private key).
// *ppCertificate receives the new certificate, owned by the caller
// (X509_free); on failure it is NULL.
// BadInvalidArgument: NULL name entries, extensions, private key data or
// ppCertificate; key types that differ or are neither 6 nor 408; keys that
// do not decode; a validTo before now. BadOutOfRange: validity above
// 0xFFFFFFFF seconds. BadNotSupported: another hash. Bad: an unknown name
// field, an extension the library refuses, signing or verification failed.
OpcUa_Crypto_PfnCreateCertificate OpcUa_P_OpenSSL_X509_CreateCertificate;

// Appends one extension built in `ctx` to the certificate. BadInvalidArgument
// for NULL arguments, key 0 or a NULL value; Bad when the library refuses it.
[[nodiscard]] OpcUa_StatusCode OpcUa_P_OpenSSL_X509_AddNidExtension(X509* pCertificate,
                                                                    OpcUa_Crypto_Extension* pExtension,
                                                                    X509V3_CTX* pCtx);

// Compares two DateTimes given as (high, low) word pairs: 0 when equal or
// the same pair, -1 when the first is smaller, 1 otherwise.
OpcUa_Int32 OpcUa_P_CompareUInt64(const OpcUa_UInt32* pFirst, const OpcUa_UInt32* pSecond);

// GetPrivateKeyFromFile slot: the RSA private key of a PKCS#12 file opened
// with the password (never stored or traced), as PKCS#1 DER, type 5.
// Key.Data NULL: Length becomes the DER size (query). Otherwise Length on
// entry is the capacity; a short buffer is refused (BadInvalidArgument,
// untouched). BadInvalidArgument: NULL provider, path or key; the file does
// not open. Bad: nothing read, wrong password. BadNotSupported: not RSA.
OpcUa_Crypto_PfnGetPrivateKeyFromFile OpcUa_P_OpenSSL_GetPrivateKeyFromFile;

// GetPublicKeyFromCertificate slot: the certificate's RSA public key as
// PKCS#1 DER, type 6 (the text argument is ignored). Key.Data NULL: Length
// becomes the DER size (query; type unchanged). Otherwise Length on entry is
// the capacity. BadInvalidArgument for every failure (NULL arguments, a
// certificate or key that does not decode, a short buffer).
OpcUa_Crypto_PfnGetPublicKeyFromCertificate OpcUa_P_OpenSSL_GetPublicKeyFromCertificate;

// GetSignatureFromCertificate slot: the certificate's signature bytes; the
// record's Type receives the numeric object id of the signature algorithm
// (65 for SHA-1 with RSA). Such a Type is 20 or more, which the key clears
// (OpcUa_Key_Clear, OpcUa_P_Key_Clear) take for a handle key: the record's
// fpClearHandle is therefore set to a function that frees its bytes, so that
// either clear releases it like any key.
// Key.Data NULL: Length becomes the signature's length (query). Otherwise
// Length on entry is the capacity; a short buffer is refused
// (BadInvalidArgument, untouched). BadInvalidArgument: NULL arguments. Bad:
// the certificate does not decode or names no known algorithm.
OpcUa_Crypto_PfnGetSignatureFromCertificate OpcUa_P_OpenSSL_GetSignatureFromCertificate;

// GetCertificateThumbprint slot: the SHA-1 of the whole DER certificate
// (20 bytes). Data NULL: Length becomes 20 (query). Otherwise Length on
// entry must be at least 20 (else BadInvalidArgument, untouched) and becomes
// 20. BadInvalidArgument: NULL provider, certificate, certificate data or
// thumbprint.
OpcUa_Crypto_PfnGetCertificateThumbprint OpcUa_P_OpenSSL_GetCertificateThumbprint;

// ---------------------------------------------------------------------------
// Private-key files (the OpenSSL PKI provider's slots; no provider argument).
// Formats: 1 DER, 2 PEM, 3 PKCS#12.

// Reads the RSA private key of a PEM file (decrypted with the password when
// encrypted) or a PKCS#12 file and returns its PKCS#1 DER encoding in a new
// buffer that the caller frees (pPrivateKey must own nothing).
// BadInvalidArgument: NULL path or key, format 0, the file does not open.
// Bad: nothing read from a PEM file, not an RSA key. BadEncodingError: a
// PKCS#12 file that does not read or open with the password.
// BadNotSupported: format 1 or another. BadOutOfMemory. On failure the byte
// string is left null (Length -1, Data NULL).
[[nodiscard]] OpcUa_StatusCode OpcUa_P_OpenSSL_PKI_LoadPrivateKeyFromFile(const OpcUa_CharA* privateKeyFile,
                                                                          OpcUa_Int32 fileFormat,
                                                                          const OpcUa_CharA* password,
                                                                          OpcUa_ByteString* pPrivateKey);

// Writes a PKCS#1 DER RSA private key as PEM (format 2 only). With a
// non-empty password the file is encrypted PKCS#8 with AES-256-CBC; without
// one it is the unencrypted traditional RSA form. The file has mode 0600:
// the key is written to a new file beside it and renamed over it once
// complete, after the format and the key have been checked, so a refused or
// failed save leaves an existing file as it was.
// BadInvalidArgument: NULL path or key, format 0, the file cannot be made.
// BadNotSupported: another format (the file is not touched).
// BadUnexpectedError: the key does not decode, the write or the rename
// failed.
[[nodiscard]] OpcUa_StatusCode OpcUa_P_OpenSSL_PKI_SavePrivateKeyToFile(const OpcUa_CharA* privateKeyFile,
                                                                        OpcUa_Int32 fileFormat,
                                                                        const OpcUa_CharA* password,
                                                                        OpcUa_ByteString* pPrivateKey);

// ---------------------------------------------------------------------------
// Variants that no caller of this system reaches

// SHA-1 as OpcUa_P_OpenSSL_Sha1_Generate, without the provider argument.
[[nodiscard]] OpcUa_StatusCode OpcUa_P_OpenSSL_Sha1_GenerateVariant(const OpcUa_Byte* pData, OpcUa_UInt32 length,
                                                                    OpcUa_Byte* pDigest);

// HMAC-SHA1 as OpcUa_P_OpenSSL_HmacSha1_Generate, but the provider is not
// required. Data, key and lengths are checked alike (BadInvalidArgument).
[[nodiscard]] OpcUa_StatusCode OpcUa_P_OpenSSL_HmacSha1_GenerateVariant(OpcUa_CryptoProvider* pProvider,
                                                                        const OpcUa_Byte* pData, OpcUa_Int32 length,
                                                                        OpcUa_Key* pKey, OpcUa_ByteString* pSignature);

// Random key bytes with the length rules of OpcUa_P_CryptoApi_GenerateKey,
// from the crypto library's generator (checked seeded first); Bad when the
// generator fails.
[[nodiscard]] OpcUa_StatusCode OpcUa_P_OpenSSL_GenerateRandomBytes(OpcUa_CryptoProvider* pProvider, OpcUa_Int32 keyLen,
                                                                   OpcUa_Key* pKey);

// Reads a certificate file (format 1 DER, 2 PEM, 3 PKCS#12 opened with the
// password) and returns its DER encoding in a new buffer that the caller
// frees (pCertificate must own nothing; null on failure).
// BadInvalidArgument: NULL or empty path, NULL output, a file that does not
// open. BadNotSupported: another format. Bad: no certificate read.
// BadOutOfMemory.
[[nodiscard]] OpcUa_StatusCode OpcUa_P_OpenSSL_LoadCertificateFile(const OpcUa_CharA* path, OpcUa_Int32 fileFormat,
                                                                   const OpcUa_CharA* password,
                                                                   OpcUa_ByteString* pCertificate);

// Writes a certificate as PEM to the path (the first argument is not used).
// BadInvalidArgument: NULL certificate, NULL or empty path, a file that does
// not open. Bad: the write or the close failed.
[[nodiscard]] OpcUa_StatusCode OpcUa_P_OpenSSL_SaveCertificateFile(OpcUa_Void* pUnused, const OpcUa_CharA* path,
                                                                   X509* pCertificate);

// As OpcUa_P_OpenSSL_X509_CreateCertificate, except that the validity
// starts at validFrom also when that lies in the past, extensions go through
// OpcUa_P_OpenSSL_X509_AddNidExtensionVariant, and the new signature is not
// verified.
OpcUa_Crypto_PfnCreateCertificate OpcUa_P_OpenSSL_X509_CreateCertificateVariant;

// The same as OpcUa_P_OpenSSL_X509_AddNidExtension.
[[nodiscard]] OpcUa_StatusCode OpcUa_P_OpenSSL_X509_AddNidExtensionVariant(X509* pCertificate,
                                                                           OpcUa_Crypto_Extension* pExtension,
                                                                           X509V3_CTX* pCtx);

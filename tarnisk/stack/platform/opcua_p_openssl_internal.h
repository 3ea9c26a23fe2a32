// Helpers shared by the OpenSSL implementation files only: scoped owners of
// library objects and the decoding of the DER keys that travel in OpcUa_Key.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>

#include "opcua_p_openssl.h"

namespace opcua_openssl {

// Releases a key reference under the decoded-key cache's lock. Keys from the
// cache are shared between threads; releasing every reference under one
// lock orders each thread's last use before the final free in a way the
// thread sanitizer can see (the library's own reference count is atomic but
// not instrumented).
void ReleaseKey(EVP_PKEY* pkey);

struct PkeyFree { void operator()(EVP_PKEY* p) const { ReleaseKey(p); } };
struct PkeyCtxFree { void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); } };
struct CipherCtxFree { void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); } };
struct X509Free { void operator()(X509* p) const { X509_free(p); } };

using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
using Certificate = std::unique_ptr<X509, X509Free>;

// A PKCS#1 DER RSA public key (type 6 bytes); NULL when it does not decode.
Pkey DecodeRsaPublicKey(const OpcUa_Key& key);
// A PKCS#1 DER RSA private key; NULL when it does not decode.
Pkey DecodeRsaPrivateKey(const OpcUa_Key& key);
// The first DER certificate in `length` bytes;
// `pConsumed` (optional) receives the bytes it took. NULL when none decodes.
Certificate DecodeCertificate(const OpcUa_Byte* data, OpcUa_Int32 length, OpcUa_Int32* pConsumed = nullptr);

// Drops every cached decoded key (platform shut-down).
void ClearKeyCache();

// The TLS connection data slot "socket index" that leads the verification
// callback back to its socket record: allocated on the first call, the same
// for the rest of the process (-1 when the library refused it). Thread-safe.
int SocketDataIndex();

} // namespace opcua_openssl

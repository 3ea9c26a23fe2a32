// Helpers of the crypto and PKI tests: hex conversion, owned keys and byte
// strings, a temporary directory, and the openssl command-line tool as the
// independent peer.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "opcua_key.h"
#include "opcua_p_cryptofactory.h"
#include "opcua_p_memory.h"

namespace crypto_test {

using Bytes = std::vector<OpcUa_Byte>;

inline Bytes FromHex(const std::string& hex)
{
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    {
        out.push_back(static_cast<OpcUa_Byte>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

inline std::string ToHex(const OpcUa_Byte* data, std::size_t length)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < length; ++i)
    {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

inline std::string ToHex(const Bytes& b) { return ToHex(b.data(), b.size()); }

inline Bytes Pattern(std::size_t n, int start)
{
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i)
    {
        b[i] = static_cast<OpcUa_Byte>(start + 7 * static_cast<int>(i));
    }
    return b;
}

// A byte string viewing a vector (not owned).
inline OpcUa_ByteString View(Bytes& b)
{
    return OpcUa_ByteString{static_cast<OpcUa_Int32>(b.size()), b.data()};
}

// A key whose bytes live in the platform heap (so the stack may clear it).
struct OwnedKey
{
    OpcUa_Key key;
    OwnedKey() { OpcUa_Key_Initialize(&key); }
    OwnedKey(OpcUa_UInt32 type, const Bytes& bytes) : OwnedKey() { Set(type, bytes); }
    ~OwnedKey() { OpcUa_Key_Clear(&key); }
    OwnedKey(const OwnedKey&) = delete;
    OwnedKey& operator=(const OwnedKey&) = delete;
    void Set(OpcUa_UInt32 type, const Bytes& bytes)
    {
        OpcUa_Key_Clear(&key);
        key.Type = type;
        Allocate(static_cast<OpcUa_Int32>(bytes.size()));
        std::copy(bytes.begin(), bytes.end(), key.Key.Data);
    }
    // A new buffer of `length` bytes (the old one freed), type unchanged.
    void Allocate(OpcUa_Int32 length)
    {
        OpcUa_P_Memory_Free(key.Key.Data);
        key.Key.Data = static_cast<OpcUa_Byte*>(OpcUa_P_Memory_Alloc(static_cast<OpcUa_UInt32>(length > 0 ? length : 1)));
        key.Key.Length = length;
    }
    Bytes bytes() const { return Bytes(key.Key.Data, key.Key.Data + key.Key.Length); }
    OpcUa_Key* operator&() { return &key; }
};

// A provider created for the test's lifetime.
struct Provider
{
    OpcUa_CryptoProvider p{};
    explicit Provider(const char* uri) { EXPECT_EQ(OpcUa_P_CryptoProvider_Create(uri, &p), OpcUa_Good); }
    ~Provider() { (void)OpcUa_P_CryptoProvider_Delete(&p); }
    OpcUa_CryptoProvider* operator->() { return &p; }
    OpcUa_CryptoProvider* get() { return &p; }
};

class TempDir
{
public:
    TempDir()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "kv_crypto_XXXXXX").string();
        path_ = mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
    }
    ~TempDir()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

inline Bytes ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteFile(const std::string& path, const Bytes& data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// Runs the openssl tool with `arguments`; its output goes to `log` (or is
// dropped). True when it exits with 0.
inline bool OpenSsl(const std::string& arguments, const std::string& log = "/dev/null")
{
    const std::string command = "openssl " + arguments + " >" + log + " 2>&1";
    return std::system(command.c_str()) == 0;
}

// An RSA key made by the openssl tool: PEM files and the PKCS#1 DER bytes the
// provider takes (public type 6, private type 5).
struct ToolRsaKey
{
    std::string pem;    // private key, PEM
    std::string pubPem; // public key, PEM (SubjectPublicKeyInfo)
    Bytes publicDer;
    Bytes privateDer;
};

inline ToolRsaKey MakeToolRsaKey(const TempDir& dir, const std::string& name, int bits)
{
    ToolRsaKey k;
    k.pem = dir / (name + ".pem");
    k.pubPem = dir / (name + ".pub.pem");
    EXPECT_TRUE(OpenSsl("genrsa -out " + k.pem + " " + std::to_string(bits)));
    EXPECT_TRUE(OpenSsl("rsa -in " + k.pem + " -pubout -out " + k.pubPem));
    EXPECT_TRUE(OpenSsl("rsa -in " + k.pem + " -RSAPublicKey_out -outform DER -out " + (dir / (name + ".pub.der"))));
    EXPECT_TRUE(OpenSsl("rsa -in " + k.pem + " -traditional -outform DER -out " + (dir / (name + ".der"))));
    k.publicDer = ReadFile(dir / (name + ".pub.der"));
    k.privateDer = ReadFile(dir / (name + ".der"));
    return k;
}

} // namespace crypto_test

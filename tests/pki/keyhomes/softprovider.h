// A soft key provider for the Windows key paths: a double of crypt32's certificate-context,
// "MY" store, message-decryption and private-key functions, advapi32's CryptoAPI base functions and ncrypt's key
// functions, over keys held in files. Installed for its lifetime, it lets the real code run against
// keys the openssl tool made and exported (PKCS#8 under the caller's password, PRIVATEKEYBLOB), and
// it injects the error codes the code branches on.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/testsupport.h"
#include "platform/wincrypt/wincrypt.h"
#include "sdk/pki/keyhomes/mscryptlibs.h"

namespace keyprov {

// The folder of test keys (tests/pki/keyhomes/make_keyprov.sh), made once a day per build; the process that
// makes it removes those of the days before yesterday. Empty with the reason when it cannot be made.
std::string keyCache(std::string *why);

// A whole file's bytes, and whether a text holds a piece: shared by the key-provider tests.
inline std::vector<uint8_t> bytesOfFile(const std::string &path) {
    const std::string s = testsupport::readFile(path);
    return std::vector<uint8_t>(s.begin(), s.end());
}
inline bool has(const std::string &text, const std::string &what) {
    return text.find(what) != std::string::npos;
}

// An entry of a provider's algorithm list.
inline platform::PROV_ENUMALGS alg(uint32_t id, uint32_t bits, const char *name) {
    platform::PROV_ENUMALGS a = {};
    a.aiAlgid = id;
    a.dwBitLen = bits;
    a.dwNameLen = static_cast<uint32_t>(std::strlen(name) + 1);
    std::strncpy(a.szName, name, sizeof a.szName - 1);
    return a;
}

// One key as the provider holds it.
struct SoftKey {
    std::string keyFile;   // PEM key file
    std::string provider;  // CSP or key storage provider name
    std::string container; // container or CNG key name
    platform::DWORD provType = 1;
    platform::DWORD provFlags = 0;                                     // CRYPT_KEY_PROV_INFO dwFlags
    platform::DWORD keySpec = platform::CERT_NCRYPT_KEY_SPEC;          // what CryptAcquireCertificatePrivateKey says
    platform::DWORD exportPolicy = platform::NCRYPT_ALLOW_EXPORT_FLAG; // CNG
    bool capiExportable = true;
    bool capiSha2 = true;      // false: the key's own CSP has no SHA-2 (the enhanced AES one does)
    bool cngPss = true;        // false: NCryptSignHash refuses PSS padding
    bool localMachine = false; // the "MY" store holding the certificate: the local machine's, else the user's
};

// Its libraries are the process's from construction to destruction: providers end in the reverse
// order of their making, so one is destroyed before the next is made in the same place.
class SoftProvider : public platform::WinCryptLoader {
public:
    // Offers crypt32, advapi32, ncrypt and bcrypt unless told otherwise.
    explicit SoftProvider(std::set<std::string> libraries = {"crypt32.dll", "advapi32.dll", "ncrypt.dll",
                                                             "bcrypt.dll"});
    ~SoftProvider() override;
    SoftProvider(const SoftProvider &) = delete;
    SoftProvider &operator=(const SoftProvider &) = delete;

    platform::HMODULE loadLibrary(const char *name) override;
    void *getProcAddress(platform::HMODULE module, const char *name) override;

    // A certificate (DER) whose context carries the key; withKey false: no key-provider property.
    void addCertificate(const std::vector<uint8_t> &der, const SoftKey &key, bool withKey = true);
    // The next calls of the function fail with these codes (a status for ncrypt, the last error
    // otherwise), one code per call.
    void failNext(const std::string &function, std::vector<uint32_t> codes);
    // The provider's algorithm list (CryptGetProvParam PP_ENUMALGS), ended by ERROR_NO_MORE_ITEMS
    // or by the given error.
    void setAlgorithms(std::vector<platform::PROV_ENUMALGS> algs, uint32_t endError = platform::ERROR_NO_MORE_ITEMS);

    // Calls so far: the function's name, and the flags it was given where it takes some.
    struct Call {
        std::string function;
        uint32_t flags;
        std::string text; // provider, container or key name where the call takes one
    };
    std::vector<Call> calls() const;
    int count(const std::string &function) const;
    // Handles opened and not yet closed (contexts, keys, CNG objects).
    int openHandles() const;

    // ---- the entry points' work (public for the C callbacks) ----
    struct Handle {
        enum Kind { kCapiProv, kCapiKey, kCngProv, kCngKey, kCapiHash, kBcryptAlg, kBcryptHash, kStore, kMsg } kind;
        Handle(Kind k, int keyIndex = -1, std::string providerName = "", uint32_t algId = 0)
            : kind(k), key(keyIndex), provider(std::move(providerName)), alg(algId) {}
        int key = -1;               // index in m_keys, -1 for none
        std::string provider;       // CryptoAPI provider contexts: the provider's name
        uint32_t alg = 0;           // hash objects: the algorithm; stores: the location of a "MY" store, 0 for others
        std::vector<uint8_t> data;  // hash objects: the value set, or the data hashed so far; messages: the input
        std::vector<uint8_t> plain; // messages: the content once decrypted
        bool decrypted = false;
    };
    uintptr_t newHandle(Handle h);
    bool closeHandle(uintptr_t h, Handle::Kind kind);
    const Handle *handle(uintptr_t h) const;
    Handle *mutableHandle(uintptr_t h);
    bool takeFailure(const std::string &function, uint32_t &code);
    void record(const std::string &function, uint32_t flags, const std::string &text = "");
    int keyOfContext(platform::PCCERT_CONTEXT context) const;
    int keyByName(const std::string &provider, const std::string &container) const;
    const SoftKey &key(int i) const { return m_keys[i].key; }
    // The next certificate after the index (-1: from the start) that the "MY" store of the location
    // holds; -1 at the end.
    int nextInStore(uint32_t location, int after) const;
    std::vector<uint8_t> certDer(int i) const;
    bool hasKey(int i) const;
    // openssl cms -decrypt of the enveloped message for the certificate and key of the entry; false
    // when the message names no such recipient or does not decrypt.
    bool cmsDecrypt(int i, const std::vector<uint8_t> &msg, std::vector<uint8_t> &plain);
    const std::vector<uint8_t> &keyBlob(int i);
    // openssl pkeyutl with the key and the options on the input; empty on failure.
    std::vector<uint8_t> pkeyutl(int i, const std::string &options, const std::vector<uint8_t> &in);
    // The PKCS#8 export of the key under the password (openssl pkcs8, PKCS#12 triple DES).
    bool pkcs8Export(int i, const std::string &password, uint32_t iterations, std::vector<uint8_t> &out);
    const std::vector<uint8_t> &keyProvInfo(int i);
    platform::PCCERT_CONTEXT createContext(const uint8_t *der, uint32_t n);
    platform::PCCERT_CONTEXT duplicateContext(platform::PCCERT_CONTEXT c);
    bool freeContext(platform::PCCERT_CONTEXT c);
    bool enumAlgorithm(bool first, platform::PROV_ENUMALGS &out, uint32_t &error);
    std::mutex &mutex() const { return m_mutex; }

    static SoftProvider *current();

private:
    struct KeyEntry {
        std::vector<uint8_t> certDer;
        SoftKey key;
        bool withKey = true;
        std::vector<uint8_t> blob, provInfo;
    };
    struct Context;

    mutable std::mutex m_mutex;
    std::set<std::string> m_libraries;
    std::unique_ptr<sarvik::CryptLibraries> m_libs;
    sarvik::ScopedCryptLibs m_installed;
    std::vector<KeyEntry> m_keys;
    std::map<std::string, std::deque<uint32_t>> m_failures;
    std::vector<Call> m_calls;
    std::map<uintptr_t, Handle> m_handles;
    uintptr_t m_nextHandle = 0x1000;
    std::map<const platform::CERT_CONTEXT *, int> m_contextRefs;
    std::vector<platform::PROV_ENUMALGS> m_algs;
    uint32_t m_algsEnd = platform::ERROR_NO_MORE_ITEMS;
    size_t m_algIndex = 0;
    SoftProvider *m_previous;
};

// The fixture of the key-provider tests: the signer certificate of the key cache, its key as the
// providers hold it, and a soft provider made anew for each case. Skipped when the cache cannot be made.
class KeyProviderTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        m_dir = keyCache(&why);
        if (m_dir.empty()) GTEST_SKIP() << why; // the blob tests report the missing tool under CI
        m_der = bytesOfFile(m_dir + "/signer.der");
    }
    void TearDown() override { release(); }
    SoftKey cngKey() const {
        return {m_dir + "/signer.key", "Microsoft Software Key Storage Provider", "cng-box", 0, 0};
    }
    SoftKey capiKey(const char *provider, platform::DWORD type, platform::DWORD keySpec) const {
        return {m_dir + "/signer.key", provider, "capi-box", type, 0, keySpec};
    }
    // A new provider, installed until the next one or the end of the test.
    SoftProvider &freshProvider() {
        release();
        m_soft.reset(new SoftProvider());
        return *m_soft;
    }
    // Ends the provider, which must have nothing left open.
    virtual void release() {
        if (m_soft) {
            EXPECT_EQ(m_soft->openHandles(), 0);
        }
        m_soft.reset();
    }
    std::string m_dir;
    std::vector<uint8_t> m_der;
    std::unique_ptr<SoftProvider> m_soft;
};

} // namespace keyprov

#include "platform/certstore/certstore.h"

#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "platform/certstore/certfields.h"
#include "platform/os/errortext.h"

namespace platform {

namespace {

using CertList = std::vector<std::vector<uint8_t>>;
const DWORD kErrorFileNotFound = 2;
const DWORD kErrorNotEnoughMemory = 8;

const char kDefaultBundle[] = "/etc/ssl/certs/ca-certificates.crt";
// Larger files are not certificate files; reading them would only waste memory.
const long kMaxFileSize = 16L * 1024 * 1024;

bool readFile(const std::string &path, std::vector<uint8_t> &out) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxFileSize) return false;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return false;
    out.resize(static_cast<size_t>(st.st_size));
    const size_t got = out.empty() ? 0 : fread(out.data(), 1, out.size(), f);
    fclose(f);
    out.resize(got);
    return true;
}

int base64Value(uint8_t c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Base64 with white space between the characters; false for any other character.
bool decodeBase64(const uint8_t *p, size_t n, std::vector<uint8_t> &out) {
    uint32_t acc = 0;
    int bits = 0;
    size_t pad = 0;
    for (size_t i = 0; i < n; ++i) {
        const uint8_t c = p[i];
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
        if (c == '=') {
            ++pad;
            continue;
        }
        const int v = base64Value(c);
        if (v < 0 || pad) return false;
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<uint8_t>(acc >> bits));
        }
    }
    return pad <= 2;
}

const uint8_t *findText(const uint8_t *from, const uint8_t *end, const char *text) {
    const size_t n = strlen(text);
    const uint8_t *at = std::search(from, end, text, text + n);
    return at == end ? nullptr : at;
}

void parseInto(const std::vector<uint8_t> &bytes, CertList &out) {
    static const char kBegin[] = "-----BEGIN CERTIFICATE-----";
    static const char kTrustedBegin[] = "-----BEGIN TRUSTED CERTIFICATE-----";
    const uint8_t *p = bytes.data(), *end = bytes.data() + bytes.size();
    bool sawPem = false;
    while (p < end) {
        const uint8_t *a = findText(p, end, kBegin), *b = findText(p, end, kTrustedBegin);
        const uint8_t *begin = a && (!b || a < b) ? a : b;
        if (!begin) break;
        sawPem = true;
        const uint8_t *body = begin + (begin == a ? strlen(kBegin) : strlen(kTrustedBegin));
        const uint8_t *stop = findText(body, end, "-----END");
        if (!stop) break;
        std::vector<uint8_t> der;
        if (decodeBase64(body, static_cast<size_t>(stop - body), der) && !der.empty()) out.push_back(std::move(der));
        p = stop + 8;
    }
    if (!sawPem && !bytes.empty() && bytes[0] == 0x30) out.push_back(bytes);
}

bool endsWithNoCase(const std::string &s, const char *suffix) {
    const size_t n = strlen(suffix);
    if (s.size() < n) return false;
    for (size_t i = 0; i < n; ++i)
        if (tolower(static_cast<unsigned char>(s[s.size() - n + i])) != suffix[i]) return false;
    return true;
}

void readFolder(const std::string &dir, CertList &out) {
    DIR *d = opendir(dir.c_str());
    if (!d) return;
    std::vector<std::string> names;
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        names.push_back(e->d_name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    for (const std::string &name : names) {
        if (endsWithNoCase(name, ".pfx") || endsWithNoCase(name, ".p12")) continue;
        std::vector<uint8_t> bytes;
        if (readFile(dir + "/" + name, bytes)) parseInto(bytes, out);
    }
}

// A folder of hashed links names each certificate more than once: keep the first of equal ones.
void dropDuplicates(CertList &certs) {
    CertList unique;
    for (auto &c : certs)
        if (std::find(unique.begin(), unique.end(), c) == unique.end()) unique.push_back(std::move(c));
    certs.swap(unique);
}

class ContextList;

// A store's certificate: the context the crypt32 functions hand out. The list holds one reference.
class StoreContext final : public CERT_CONTEXT {
public:
    StoreContext(std::vector<uint8_t> &&der, const ContextList *list, size_t index)
        : m_der(std::move(der)), m_list(list), m_index(index) {
        pbCertEncoded = m_der.data();
        cbCertEncoded = static_cast<DWORD>(m_der.size());
    }
    void addRef() const { m_refs.fetch_add(1, std::memory_order_relaxed); }
    void release() const {
        if (m_refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
    }
    const ContextList *list() const { return m_list; }
    size_t index() const { return m_index; }

private:
    std::vector<uint8_t> m_der;
    mutable std::atomic<uint32_t> m_refs{1};
    const ContextList *m_list; // null for a context made from DER
    size_t m_index;
};

const StoreContext *storeContextOf(PCCERT_CONTEXT context) {
    return dynamic_cast<const StoreContext *>(context);
}

class ContextList {
public:
    ContextList() = default;
    ContextList(const ContextList &) = delete;
    ContextList &operator=(const ContextList &) = delete;
    ~ContextList() {
        for (const StoreContext *c : m_items)
            c->release();
    }
    // Takes the certificates; false when memory runs out.
    bool fill(CertList &certs) {
        dropDuplicates(certs);
        m_items.reserve(certs.size());
        for (auto &der : certs) {
            StoreContext *c = new (std::nothrow) StoreContext(std::move(der), this, m_items.size());
            if (!c) return false;
            m_items.push_back(c);
        }
        return true;
    }
    const StoreContext *at(size_t index) const { return index < m_items.size() ? m_items[index] : nullptr; }

private:
    std::vector<const StoreContext *> m_items;
};

std::shared_ptr<const ContextList> makeList(CertList &certs) {
    auto list = std::make_shared<ContextList>();
    if (!list->fill(certs)) return nullptr;
    return list;
}

std::mutex g_bundleLock;
std::shared_ptr<const ContextList> g_bundle;

std::shared_ptr<const ContextList> rootBundle() {
    std::lock_guard<std::mutex> lock(g_bundleLock);
    if (g_bundle) return g_bundle;
    CertList certs;
    const char *file = getenv("SSL_CERT_FILE");
    const char *dir = getenv("SSL_CERT_DIR");
    std::vector<uint8_t> bytes;
    if ((file && *file) || (dir && *dir)) {
        if (file && *file && readFile(file, bytes)) parseInto(bytes, certs);
        if (dir && *dir) readFolder(dir, certs);
    } else if (readFile(kDefaultBundle, bytes)) {
        parseInto(bytes, certs);
    }
    g_bundle = makeList(certs);
    return g_bundle;
}

std::string narrowName(const char16_t *name) {
    std::string out;
    for (; name && *name; ++name) {
        // Store names are ASCII; anything else cannot name a folder of ours.
        if (*name > 0x7e || *name < 0x20 || *name == '/') return std::string();
        out.push_back(static_cast<char>(*name));
    }
    return out;
}

// The folder of the store: its name matched without regard to case among the location's folders.
bool storeFolder(bool localMachine, const std::string &name, std::string &out) {
    const char *base = getenv("SARVIK_CERTSTORE");
    if (!base || !*base || name.empty() || name == "." || name == "..") return false;
    const std::string location = std::string(base) + (localMachine ? "/LocalMachine" : "/CurrentUser");
    DIR *d = opendir(location.c_str());
    if (!d) return false;
    bool found = false;
    while (struct dirent *e = readdir(d)) {
        if (strcasecmp(e->d_name, name.c_str()) != 0) continue;
        const std::string path = location + "/" + e->d_name;
        struct stat st;
        if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            out = path;
            found = true;
            break;
        }
    }
    closedir(d);
    return found;
}

// The certificates of a store; null (with the last error) when it cannot be opened.
std::shared_ptr<const ContextList> openList(bool localMachine, const char16_t *name) {
    const std::string narrow = narrowName(name);
    std::string folder;
    std::shared_ptr<const ContextList> list;
    if (!narrow.empty() && localMachine && strcasecmp(narrow.c_str(), "ROOT") == 0) {
        list = rootBundle();
    } else if (!narrow.empty() && storeFolder(localMachine, narrow, folder)) {
        CertList certs;
        readFolder(folder, certs);
        list = makeList(certs);
    } else {
        setLastError(kErrorFileNotFound);
        return nullptr;
    }
    if (!list) setLastError(kErrorNotEnoughMemory);
    return list;
}

struct Store {
    std::shared_ptr<const ContextList> certs;
};

// The first context of the store after prev (from the first without one), with a reference for
// the caller, that the predicate accepts; prev is released.
template <class Accept> PCCERT_CONTEXT nextInStore(HCERTSTORE store, PCCERT_CONTEXT prev, Accept accept) {
    const Store *s = static_cast<const Store *>(store);
    const StoreContext *from = prev ? storeContextOf(prev) : nullptr;
    const bool prevOk = !prev || (from && s && from->list() == s->certs.get());
    if (prev) crypt32::CertFreeCertificateContext(prev);
    if (!s || !prevOk) {
        setLastError(E_INVALIDARG);
        return nullptr;
    }
    for (size_t i = from ? from->index() + 1 : 0; const StoreContext *c = s->certs->at(i); ++i) {
        if (!accept(*c)) continue;
        c->addRef();
        return c;
    }
    setLastError(CRYPT_E_NOT_FOUND);
    return nullptr;
}

} // namespace

namespace crypt32 {

HCERTSTORE CertOpenStore(LPCSTR provider, DWORD, HCRYPTPROV_LEGACY, DWORD flags, const void *para) {
    const DWORD location = flags & (CERT_SYSTEM_STORE_CURRENT_USER | CERT_SYSTEM_STORE_LOCAL_MACHINE);
    if (provider != certStoreProvSystemW() || !para ||
        (location != CERT_SYSTEM_STORE_CURRENT_USER && location != CERT_SYSTEM_STORE_LOCAL_MACHINE)) {
        setLastError(E_INVALIDARG);
        return nullptr;
    }
    std::shared_ptr<const ContextList> certs =
        openList(location == CERT_SYSTEM_STORE_LOCAL_MACHINE, static_cast<const char16_t *>(para));
    if (!certs) return nullptr;
    Store *store = new (std::nothrow) Store{certs};
    if (!store) setLastError(kErrorNotEnoughMemory);
    return store;
}

BOOL CertCloseStore(HCERTSTORE store, DWORD) {
    delete static_cast<Store *>(store);
    return 1;
}

PCCERT_CONTEXT CertEnumCertificatesInStore(HCERTSTORE store, PCCERT_CONTEXT prev) {
    return nextInStore(store, prev, [](const StoreContext &) { return true; });
}

PCCERT_CONTEXT CertFindCertificateInStore(HCERTSTORE store, DWORD, DWORD, DWORD findType, const void *findPara,
                                          PCCERT_CONTEXT prev) {
    const CERT_CONTEXT *child = static_cast<const CERT_CONTEXT *>(findPara);
    CertFields childFields;
    if (findType != CERT_FIND_ISSUER_OF || !child ||
        !readCertFields(child->pbCertEncoded, child->cbCertEncoded, childFields)) {
        if (prev) CertFreeCertificateContext(prev);
        setLastError(E_INVALIDARG);
        return nullptr;
    }
    return nextInStore(store, prev, [&childFields](const StoreContext &c) {
        CertFields fields;
        return readCertFields(c.pbCertEncoded, c.cbCertEncoded, fields) && isIssuerOf(fields, childFields);
    });
}

PCCERT_CONTEXT CertCreateCertificateContext(DWORD, const BYTE *der, DWORD n) {
    CertFields fields;
    if (!readCertFields(der, n, fields)) {
        setLastError(CRYPT_E_ASN1_BADTAG);
        return nullptr;
    }
    StoreContext *c = new (std::nothrow) StoreContext(std::vector<uint8_t>(der, der + n), nullptr, 0);
    if (!c) setLastError(kErrorNotEnoughMemory);
    return c;
}

PCCERT_CONTEXT CertDuplicateCertificateContext(PCCERT_CONTEXT context) {
    const StoreContext *c = storeContextOf(context);
    if (c) c->addRef();
    return c;
}

BOOL CertFreeCertificateContext(PCCERT_CONTEXT context) {
    const StoreContext *c = storeContextOf(context);
    if (c) c->release();
    return 1;
}

} // namespace crypt32

void certStoreParseFile(const std::vector<uint8_t> &bytes, std::vector<std::vector<uint8_t>> &out) {
    parseInto(bytes, out);
}

void certStoreResetRootBundle() {
    std::lock_guard<std::mutex> lock(g_bundleLock);
    g_bundle.reset();
}

} // namespace platform

#include "platform/certstore/certstore.h"

#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

namespace platform {

namespace {

using CertList = std::vector<std::vector<uint8_t>>;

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

std::mutex g_bundleLock;
std::shared_ptr<const CertList> g_bundle;

std::shared_ptr<const CertList> rootBundle() {
    std::lock_guard<std::mutex> lock(g_bundleLock);
    if (g_bundle) return g_bundle;
    auto certs = std::make_shared<CertList>();
    const char *file = getenv("SSL_CERT_FILE");
    const char *dir = getenv("SSL_CERT_DIR");
    std::vector<uint8_t> bytes;
    if ((file && *file) || (dir && *dir)) {
        if (file && *file && readFile(file, bytes)) parseInto(bytes, *certs);
        if (dir && *dir) readFolder(dir, *certs);
    } else if (readFile(kDefaultBundle, bytes)) {
        parseInto(bytes, *certs);
    }
    dropDuplicates(*certs);
    g_bundle = certs;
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

} // namespace

const std::vector<uint8_t> *CertStore::derAt(size_t index) const {
    return m_certs && index < m_certs->size() ? &(*m_certs)[index] : nullptr;
}

CertStore *certStoreOpen(bool localMachine, const char16_t *name) {
    const std::string narrow = narrowName(name);
    if (narrow.empty()) return nullptr;
    std::shared_ptr<const CertList> certs;
    std::string folder;
    if (localMachine && strcasecmp(narrow.c_str(), "ROOT") == 0) {
        certs = rootBundle();
    } else if (storeFolder(localMachine, narrow, folder)) {
        auto list = std::make_shared<CertList>();
        readFolder(folder, *list);
        certs = list;
    } else {
        return nullptr;
    }
    CertStore *store = new (std::nothrow) CertStore();
    if (store) store->m_certs = certs;
    return store;
}

void certStoreClose(CertStore *store) {
    delete store;
}

void certStoreParseFile(const std::vector<uint8_t> &bytes, std::vector<std::vector<uint8_t>> &out) {
    parseInto(bytes, out);
}

void certStoreResetRootBundle() {
    std::lock_guard<std::mutex> lock(g_bundleLock);
    g_bundle.reset();
}

} // namespace platform

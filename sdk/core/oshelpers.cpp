/*
 * Answers questions about the machine and its settings: time, random bytes, user and host names,
 * registry values and the proxy to use. Names are looked up once per process under std::call_once
 * and served from memory afterwards. Registry reads first reach a key, through openKeyPath or, for
 * the company and product tree under Software, through openProductKey; readRegistryValue then
 * turns the value into text and regCloseKey takes the handle back. Proxy settings come from
 * environment variables, which proxyHostPort brings into host:port form.
 */
#include "sdk/core/oshelpers.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <pwd.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "platform/net/sockets.h"
#include "platform/os/clock.h"
#include "platform/os/entropy.h"
#include "sdk/core/log.h"
#include "sdk/core/stringbuffer.h"

namespace sarvik {

namespace {

using namespace platform;

// Used in log text; the proxy values themselves come from the environment.
const char kInternetSettings[] = "/Software/Microsoft/Windows/CurrentVersion/Internet Settings";

std::string g_userName;
std::string g_computerName;
// Each string is written inside its call_once and read after passing it, so readers need no lock.
std::once_flag g_userOnce, g_computerOnce;

void readUserName() {
    passwd pw{};
    passwd *result = nullptr;
    std::vector<char> buf(16384);
    // The name is that of the effective user, cut at 399 bytes. If the lookup fails it stays
    // empty, and that result is kept for the process.
    if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &result) == 0 && result && result->pw_name)
        g_userName.assign(result->pw_name, strnlen(result->pw_name, 399));
}

void readComputerName() {
    // Offering one byte less than the zeroed array keeps a NUL at the end even if gethostname cuts
    // the name short.
    char name[256] = {};
    if (gethostname(name, sizeof(name) - 1) == 0 && name[0])
        g_computerName = name;
    else
        g_computerName = "Win32";
}

// A domain of at least two labels as RFC 5321 section 4.1.2 writes one: letters, digits and inner
// hyphens, the last label not all digits (that would be an address).
bool isDottedDomain(const std::string &name) {
    if (name.size() > 253 || name.find('.') == std::string::npos) return false;
    bool lastAllDigits = false;
    // Running up to and including size gives a trailing dot an empty last label, so "a.b." is
    // refused while "a.b" ends after two labels.
    for (size_t start = 0; start <= name.size();) {
        size_t end = name.find('.', start);
        if (end == std::string::npos) end = name.size();
        if (end == start || end - start > 63 || name[start] == '-' || name[end - 1] == '-') return false;
        lastAllDigits = true;
        for (size_t i = start; i < end; ++i) {
            const char c = name[i];
            const bool digit = c >= '0' && c <= '9';
            if (!digit && c != '-' && !(c >= 'a' && c <= 'z') && !(c >= 'A' && c <= 'Z')) return false;
            lastAllDigits = lastAllDigits && digit;
        }
        start = end + 1;
    }
    return !lastAllDigits;
}

// The resolver's canonical name of the host name, else the host name itself: the first that is a
// dotted domain (a final dot dropped), or nothing.
std::string lookUpLocalDomainName() {
    StringBuffer host;
    if (!getComputerName(host)) return std::string();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_CANONNAME;
    addrinfo *list = nullptr;
    std::string canonical;
    if (sockGetAddrInfo(host.getString(), nullptr, &hints, &list) == 0 && list && list->ai_canonname)
        canonical = list->ai_canonname;
    // ai_canonname belongs to the list, so it had to be copied into canonical before this.
    sockFreeAddrInfo(list);
    for (std::string name : {canonical, std::string(host.getString())}) {
        if (!name.empty() && name.back() == '.') name.pop_back();
        if (isDottedDomain(name)) return name;
    }
    return std::string();
}

void logLastRegError(LogBase &log, long code) {
    StringBuffer sb("registry error ");
    (void)sb.appendInt(static_cast<int32_t>(code)); // log text
    log.logError(sb.getString());
}

} // namespace

int64_t getTime64() {
    return static_cast<int64_t>(std::time(nullptr));
}

void sleepMs(int ms) {
    // Without the test a negative ms would become a huge unsigned wait: -1 would mean 4294967295
    // ms.
    if (ms > 0) platform::sleepMs(static_cast<uint32_t>(ms));
}

const EntropyProvider *getEntropyProvider() {
    // The provider is one static object that callers must not delete. The one-byte probe runs on
    // each call, so null tells of the source at this moment, not for good.
    static const EntropyProvider provider;
    uint8_t probe = 0;
    const bool available = platform::getEntropyBytes(&probe, 1);
    probe = 0;
    return available ? &provider : nullptr;
}

bool EntropyProvider::getBytes(void *out, size_t n) const {
    return platform::getEntropyBytes(out, n);
}

bool getUserName(StringBuffer &out) {
    // out is not cleared first here, unlike in getComputerName and getLocalDomainName.
    std::call_once(g_userOnce, readUserName);
    return out.append(g_userName.c_str());
}

bool getComputerName(StringBuffer &out) {
    std::call_once(g_computerOnce, readComputerName);
    out.clear();
    return out.append(g_computerName.c_str());
}

bool getLocalDomainName(StringBuffer &out) {
    static std::once_flag once;
    static std::string name;
    // A lookup that finds nothing is remembered too, so later changes to the host name or resolver
    // go unseen. The nested getComputerName has its own once flag, so the two cannot block each
    // other.
    std::call_once(once, [] { name = lookUpLocalDomainName(); });
    out.clear();
    return !name.empty() && out.append(name.c_str());
}

void regCloseKey(HKEY key) {
    // openKeyPath may return the root it was given. This test lets callers hand back whatever they
    // got without closing a predefined key.
    if (key && !isPredefinedKey(key)) platform::closeRegKey(key);
}

// Walks the path one segment at a time, closing each parent once its child is open. A root that is
// not predefined is therefore used up as soon as a segment is tried, whether it opens or fails.
// The caller closes the result with regCloseKey.
HKEY openKeyPath(HKEY root, const char *keyPath, bool readOnly, LogBase *log, bool verbose) {
    if (!keyPath) return nullptr;
    std::vector<std::string> segments;
    std::string all(keyPath);
    size_t i = 0;
    bool anySeparatorOrText = false;
    while (i <= all.size()) {
        size_t j = all.find('/', i);
        if (j == std::string::npos) j = all.size();
        segments.push_back(all.substr(i, j - i));
        anySeparatorOrText = true;
        i = j + 1;
    }
    if (!anySeparatorOrText) return nullptr;
    HKEY current = root;
    for (size_t s = 0; s < segments.size(); ++s) {
        // Leading and doubled slashes give empty segments, so "/Software/X" and "Software/X" open
        // the same key. An empty path returns root itself.
        if (segments[s].empty()) continue;
        bool last = s + 1 == segments.size();
        HKEY next = nullptr;
        // Parents are opened just for reading; the wider access is asked for on the last segment,
        // and not when readOnly is set.
        long rc = regOpenKeyEx(current, segments[s].c_str(), (last && !readOnly) ? KEY_ALL_USED : KEY_READ, &next);
        if (rc != ERROR_SUCCESS) {
            if (log && verbose) {
                log->logError("RegOpenKeyExA function failed.");
                logLastRegError(*log, rc);
            }
            regCloseKey(current);
            return nullptr;
        }
        if (log && verbose) log->logDataStr("openedKey", segments[s].c_str());
        regCloseKey(current);
        current = next;
    }
    return current;
}

bool readRegistryValue(HKEY key, const char *valueName, StringBuffer &out, LogBase &log) {
    uint32_t type = 0, size = 0;
    // Without a buffer this call yields just the size, which the second call then uses. An empty
    // value counts as a failure below, though nothing is logged for it.
    long rc = regQueryValueEx(key, valueName, &type, nullptr, &size);
    if (rc != ERROR_SUCCESS) {
        logLastRegError(log, rc);
        log.logDataStr("RegistryQueryError", "The system cannot find the file specified.");
        log.logDataStr("ValueName", valueName);
        return false;
    }
    if (size == 0) return false;
    std::vector<uint8_t> data(size);
    rc = regQueryValueEx(key, valueName, &type, data.data(), &size);
    if (rc != ERROR_SUCCESS) {
        log.logDataStr("RegistryQueryError2", "The system cannot find the file specified.");
        log.logDataStr("ValueName", valueName);
        return false;
    }
    // The second query sets size again and may report less than the first, so the unused tail must
    // go before the bytes are converted.
    data.resize(size);
    // Text ends at the first NUL, or at the end of the data if it has none.
    if (type == REG_SZ || type == REG_EXPAND_SZ)
        return out.appendN(data.data(), strnlen(reinterpret_cast<const char *>(data.data()), data.size()));
    // The four bytes are stored low byte first and come out in decimal: 01 01 00 00 gives "257".
    // Other types fall through to a hex dump.
    if (type == REG_DWORD && size == 4)
        return out.appendUint(static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8 |
                              static_cast<uint32_t>(data[2]) << 16 | static_cast<uint32_t>(data[3]) << 24);
    return out.appendHexDump(data.data(), static_cast<uint32_t>(data.size()));
}

namespace {
bool readValueUnder(HKEY root, const char *keyPath, const char *valueName, StringBuffer &out, LogBase *log,
                    bool reportFailures) {
    if (!keyPath || !valueName) return false;
    LogNull quiet;
    LogBase &l = log ? *log : quiet;
    // Verbose is off, so a key that does not open is reported here or not at all, as
    // reportFailures says. readRegistryValue logs its own errors either way.
    HKEY key = openKeyPath(root, keyPath, true, &l, false);
    if (!key) {
        if (reportFailures) {
            l.logError(root == HKEY_CURRENT_USER ? "Failed to open CURRENT USER key" : "Failed to open key");
            l.logDataStr("path", keyPath);
        }
        return false;
    }
    bool ok = readRegistryValue(key, valueName, out, l);
    if (!ok && reportFailures) {
        l.logError("Failed to get key value");
        l.logDataStr("valueName", valueName);
    }
    regCloseKey(key);
    return ok;
}
} // namespace

bool readCurrentUserValue(const char *keyPath, const char *valueName, StringBuffer &out, LogBase *log) {
    return readValueUnder(HKEY_CURRENT_USER, keyPath, valueName, out, log, true);
}

bool readLocalMachineValue(const char *keyPath, const char *valueName, StringBuffer &out, LogBase *log) {
    return readValueUnder(HKEY_LOCAL_MACHINE, keyPath, valueName, out, log, false);
}

HKEY openKeyAnyAccess(HKEY parent, const char *name) {
    HKEY key = nullptr;
    // The widest access must come first: starting with KEY_READ would give a read-only handle even
    // where writing is allowed. The caller is not told which access was granted.
    for (uint32_t access : {uint32_t{KEY_ALL_USED}, uint32_t{KEY_READ_CREATE}, uint32_t{KEY_READ}})
        if (regOpenKeyEx(parent, name, access, &key) == ERROR_SUCCESS) return key;
    return nullptr;
}

HKEY openOrCreateSubKey(HKEY parent, const char *name) {
    HKEY key = openKeyAnyAccess(parent, name);
    if (!key) regCreateKeyEx(parent, name, &key);
    return key;
}

HKEY openCompanyKey(const char *company, LogBase *log) {
    HKEY software = nullptr;
    if (regOpenKeyEx(HKEY_LOCAL_MACHINE, "Software", KEY_READ, &software) != ERROR_SUCCESS) {
        if (log) log->logError("Failed to open HKEY_LOCAL_MACHINE/Software");
        return nullptr;
    }
    HKEY key = nullptr;
    // KEY_READ_CREATE comes first so that openProductKey can add a product key below; plain
    // reading is enough for one that exists.
    if (regOpenKeyEx(software, company, KEY_READ_CREATE, &key) != ERROR_SUCCESS &&
        regOpenKeyEx(software, company, KEY_READ, &key) != ERROR_SUCCESS) {
        if (log) {
            log->logError("Failed to open company key");
            log->logDataStr("companyName", company);
        }
        key = nullptr;
    }
    // The company handle has to stay usable after its parent is closed here.
    regCloseKey(software);
    return key;
}

HKEY createCompanyKey(const char *company, LogBase *log) {
    if (HKEY key = openCompanyKey(company, log)) return key;
    HKEY software = nullptr;
    // Failure is silent because openCompanyKey has already logged the same open.
    if (regOpenKeyEx(HKEY_LOCAL_MACHINE, "Software", KEY_READ, &software) != ERROR_SUCCESS) return nullptr;
    HKEY key = nullptr;
    regCreateKeyEx(software, company, &key);
    regCloseKey(software);
    return key;
}

HKEY openProductKey(const char *company, const char *product, LogBase *log) {
    HKEY companyKey = openCompanyKey(company, log);
    if (!companyKey) companyKey = createCompanyKey(company, log);
    if (!companyKey) {
        if (log) log->logError("Failed to open or create Sarvik company registry key");
        return nullptr;
    }
    // Creation is tried after opening has failed with all three access levels. The company key is
    // closed on the way out, so the caller owns just the product handle.
    HKEY productKey = openKeyAnyAccess(companyKey, product);
    if (!productKey) productKey = openOrCreateSubKey(companyKey, product);
    if (!productKey && log) {
        log->logError("Failed to open or create Sarvik product registry key");
        log->logDataStr("product", product);
    }
    regCloseKey(companyKey);
    return productKey;
}

bool readProductValue(const char *company, const char *product, const char *valueName, StringBuffer &out,
                      LogBase *log) {
    // Clearing before the key is opened keeps an old value from passing for a new one when the
    // open fails.
    out.clearKeepMemory();
    LogNull quiet;
    LogBase &l = log ? *log : quiet;
    // Opening also tries to create missing company and product keys, so even a read can add to the
    // registry.
    HKEY key = openProductKey(company, product, &l);
    if (!key) return false;
    bool ok = readRegistryValue(key, valueName, out, l);
    regCloseKey(key);
    return ok;
}

bool proxyHostPort(const char *url, StringBuffer &out) {
    out.clear();
    if (!url) return false;
    std::string s(url);
    size_t b = s.find_first_not_of(" \t");
    size_t e = s.find_last_not_of(" \t\r\n");
    if (b == std::string::npos) return false;
    s = s.substr(b, e - b + 1);
    std::string defaultPort = "80";
    size_t scheme = s.find("://");
    if (scheme != std::string::npos) {
        // The length test is needed because the comparison covers just the scheme's own
        // characters, so "http" would match the start of "https" too.
        if (strncasecmp(s.c_str(), "https", scheme) == 0 && scheme == 5) defaultPort = "443";
        s = s.substr(scheme + 3);
    }
    s = s.substr(0, s.find_first_of("/?#"));
    // The path is cut off before this, so an '@' in it is not mistaken for the end of the
    // credentials. Searching from the right allows an '@' inside the password.
    size_t at = s.rfind('@');
    if (at != std::string::npos) s = s.substr(at + 1); // credentials never reach the host text
    if (s.empty()) return false;
    size_t close = s.rfind(']');
    size_t colon = s.rfind(':');
    // A colon inside the brackets of an IPv6 address is not a port separator: "[::1]" becomes
    // "[::1]:80", while "[::1]:3128" keeps its port.
    bool hasPort = colon != std::string::npos && (close == std::string::npos || colon > close);
    // A bare trailing colon counts as no port, so "host:" becomes "host:80".
    if (hasPort && colon + 1 == s.size()) {
        s.pop_back();
        hasPort = false;
    }
    if (!hasPort) s += ":" + defaultPort;
    return out.append(s.c_str());
}

bool readInternetProxySettings(const char *scheme, StringBuffer &out, bool *enabled, LogBase &log) {
    out.clear();
    *enabled = false;
    auto env = [](const char *lower, const char *upper) {
        // The lower-case name wins, and a variable set to empty counts as unset.
        const char *v = std::getenv(lower);
        if (!v || !*v) v = std::getenv(upper);
        return (v && *v) ? v : nullptr;
    };
    const char *http = env("http_proxy", "HTTP_PROXY");
    const char *https = env("https_proxy", "HTTPS_PROXY");
    if (!http && !https) {
        StringBuffer msg("Failed to read registry: CURRENT_USER");
        (void)msg.append2(kInternetSettings, "/ProxyServer"); // log text
        log.logError(msg.getString());
        log.logInfo("Retry with LOCAL_MACHINE...");
        log.logError("Retry with LOCAL_MACHINE failed.");
        return false;
    }
    *enabled = true;
    const char *chosen = nullptr;
    if (scheme && strcasecmp(scheme, "https") == 0)
        chosen = https;
    else if (scheme && strcasecmp(scheme, "http") == 0)
        chosen = http;
    // With just http_proxy set and scheme "https", the function still returns true with enabled
    // set, but out is empty. Callers must check out before using it.
    if (chosen) proxyHostPort(chosen, out);
    return true;
}

} // namespace sarvik

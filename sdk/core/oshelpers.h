// Small wrappers around the operating system: time, sleeping, user, computer and domain names, the
// version test, and the registry (key paths, typed values, company/product keys, the Internet
// proxy settings), each reporting through a bool or null result and the log.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/registry/registry.h"

namespace sarvik {

class LogBase;
class StringBuffer;

int64_t getTime64();
void sleepMs(int ms);
bool getUserName(StringBuffer &out);                   // appends the cached user name (empty when unreadable)
[[nodiscard]] bool getComputerName(StringBuffer &out); // replaces by the cached host name, "Win32" when unreadable
// The machine's fully-qualified domain name (RFC 5321 section 4.1.4): the resolver's canonical name
// of its host name (getaddrinfo with AI_CANONNAME), else the host name itself, the first that has a
// dot and is a domain of letters, digits and hyphens; looked up once per process. False, and out
// empty, when the machine has none.
[[nodiscard]] bool getLocalDomainName(StringBuffer &out);

// The system's entropy source, from which random bytes are drawn (getrandom(2) behind it).
class EntropyProvider {
public:
    bool getBytes(void *out, size_t n) const; // all n bytes or false
};
// The provider, or null when the source gives no bytes.
const EntropyProvider *getEntropyProvider();

// The version test of code written for Windows: this system counts as Windows 8 or later.
class WindowsVersion {
public:
    WindowsVersion() : m_major(10), m_minor(0) {}
    virtual ~WindowsVersion() = default;
    bool isBeforeWindows8() const { return isBeforeWindows8(m_major, m_minor); }
    static bool isBeforeWindows8(uint32_t major, uint32_t minor) { return major < 6 || (major == 6 && minor < 2); }

private:
    uint32_t m_major;
    uint32_t m_minor;
};

using platform::HKEY;

void regCloseKey(HKEY key); // predefined roots are never closed
HKEY openKeyPath(HKEY root, const char *keyPath, bool readOnly, LogBase *log, bool verbose);
bool readRegistryValue(HKEY key, const char *valueName, StringBuffer &out, LogBase &log);
bool readCurrentUserValue(const char *keyPath, const char *valueName, StringBuffer &out, LogBase *log);
bool readLocalMachineValue(const char *keyPath, const char *valueName, StringBuffer &out, LogBase *log);
HKEY openKeyAnyAccess(HKEY parent, const char *name);
HKEY openOrCreateSubKey(HKEY parent, const char *name);
HKEY openCompanyKey(const char *company, LogBase *log);
HKEY createCompanyKey(const char *company, LogBase *log);
HKEY openProductKey(const char *company, const char *product, LogBase *log);
bool readProductValue(const char *company, const char *product, const char *valueName, StringBuffer &out, LogBase *log);

// The proxy for a scheme ("http", "https"): from http_proxy / https_proxy (lower case first),
// reduced to host:port. A scheme without a variable of its own gives an empty text and true;
// no proxy variable at all is a failure with the registry's messages.
bool readInternetProxySettings(const char *scheme, StringBuffer &out, bool *enabled, LogBase &log);

// "http://user:pw@host:3128/" -> "host:3128"; the port defaults by the URL's scheme.
bool proxyHostPort(const char *url, StringBuffer &out);

} // namespace sarvik

// Cookies from anywhere: a Set-Cookie value a server sends, the Set-Cookie fields of a whole
// response, and a cookie-jar document read back from the cookie directory. Whatever comes in, a
// cookie that reaches a Cookie line carries no control byte, the line fits in a request head, and
// a jar written by the client reads back within its bounds.

#include <cstdint>
#include <string>

#include "sdk/core/hashmap.h"
#include "sdk/core/log.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/core/xstring.h"
#include "sdk/http/httpconnection.h"
#include "sdk/http/httpcontrol.h"
#include "sdk/http/httpcookies.h"
#include "sdk/http/httpresult.h"

using namespace sarvik;

namespace {

constexpr const char *kHost = "www.example.com";

void checkLine(_svHashMap &jars, const char *host) {
    LogNull log;
    _svCookieJar *jar = CookieMgr::loadCookieJar("memory", jars, host, "/", log);
    if (!jar) return;
    if (jar->numCookies() > CookieMgr::kMaxCookiesPerJar) __builtin_trap();
    StringBuffer line;
    if (jar->getCookieHeaderValue(host, true, "/", line, log)) {
        if (line.getSize() > HttpConnectionRc::kMaxResponseHead) __builtin_trap();
        for (uint32_t i = 0; i < line.getSize(); ++i) {
            const auto c = static_cast<unsigned char>(line.charAt(i));
            if (c < 0x20 || c == 0x7f) __builtin_trap();
        }
    }
    delete jar;
}

// The input as one Set-Cookie value, kept in a jar and sent back.
void setCookie(const std::string &field) {
    LogNull log;
    _svCookie cookie;
    if (!cookie.loadCookieFromMimeField(field.c_str(), 0, log)) return;
    if (cookie.m_domain.isEmpty() && !cookie.setDomain(kHost)) return;
    if (!cookie.isSafeToKeep()) return;
    _svHashMap jars;
    if (!CookieMgr::saveCookie("memory", jars, kHost, cookie, log, nullptr)) return;
    checkLine(jars, kHost);
}

// The input's lines as the Set-Cookie fields of one response from a name or an address (picked
// by the first byte), stored and sent back.
void setCookies(const std::string &text) {
    if (text.empty()) return;
    static const char *const hosts[] = {kHost, "127.0.0.1", "::1", "10.0.0.1"};
    const char *host = hosts[static_cast<unsigned char>(text[0]) % 4];
    std::string head = "HTTP/1.1 200 OK\r\n";
    for (size_t at = 1; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        head += "Set-Cookie: " + text.substr(at, end - at) + "\r\n";
        at = end + 1;
    }
    LogNull log;
    HttpResult result;
    if (!result.responseHeader().parseResponseHeader((head + "\r\n").c_str(), log)) return;
    HttpControl control;
    XString dir;
    dir.appendUtf8("memory");
    control.m_cookieDir.copyFromX(dir);
    (void)checkSaveCookies(result, control, host, nullptr, log);
    checkLine(control.m_cookieMemoryMap, host);
}

// The input as the stored jar document of the host's base domain.
void loadJar(const std::string &xml) {
    _svHashMap jars;
    if (!jars.hashInsertString("example_com.xml", xml.c_str())) return;
    checkLine(jars, kHost);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    setCookie(text);
    setCookies(text);
    loadJar(text);
    return 0;
}

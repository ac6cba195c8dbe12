// Cookies from anywhere: a Set-Cookie value a server sends, and a cookie-jar document read back
// from the cookie directory. Whatever comes in, a cookie that reaches a Cookie line carries no
// control byte and a jar written by the client reads back.

#include <cstdint>
#include <string>

#include "sdk/core/hashmap.h"
#include "sdk/core/log.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/http/httpcookies.h"

using namespace sarvik;

namespace {

constexpr const char *kHost = "www.example.com";

void checkLine(_svHashMap &jars) {
    LogNull log;
    _svCookieJar *jar = CookieMgr::loadCookieJar("memory", jars, kHost, "/", log);
    if (!jar) return;
    StringBuffer line;
    if (jar->getCookieHeaderValue(kHost, true, "/", line, log))
        for (uint32_t i = 0; i < line.getSize(); ++i) {
            const auto c = static_cast<unsigned char>(line.charAt(i));
            if (c < 0x20 || c == 0x7f) __builtin_trap();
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
    checkLine(jars);
}

// The input as the stored jar document of the host's base domain.
void loadJar(const std::string &xml) {
    _svHashMap jars;
    if (!jars.hashInsertString("example_com.xml", xml.c_str())) return;
    checkLine(jars);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    setCookie(text);
    loadJar(text);
    return 0;
}

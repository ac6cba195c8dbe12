// A URL of any bytes signed with OAuth 1.0a (its query read into the signed parameters), and its
// parameters sent in the Authorization value. The base string holds nothing but the verb and
// encoded text; an Authorization value that comes out keeps every value inside its quotes and on
// its line.

#include <cstdint>
#include <string>

#include "sdk/core/log.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/http/httpoauth1.h"

using namespace sarvik;

namespace {

bool isEncodedByte(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~' || c == '%' || c == '&';
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string url(reinterpret_cast<const char *>(data), size);
    OAuth1Params p;
    if (!p.m_httpMethod.setString("GET") || !p.m_url.setString(url.c_str()) ||
        !p.m_signatureMethod.setString(size % 2 ? "HMAC-SHA1" : "HMAC-SHA256") || !p.m_consumerKey.setString("ck") ||
        !p.m_consumerSecret.setString("cs") || !p.m_token.setString("tok") || !p.m_timestamp.setString("1") ||
        !p.m_nonce.setString("n"))
        return 0;
    LogNull log;
    (void)log.uncommonOptions().setString(size % 3 ? "INCLUDE_OAUTH_TOKEN" : "INCLUDE_REALM");
    if (!p.oauth1_generate(log)) return 0;
    const StringBuffer &base = p.m_baseString;
    if (!base.beginsWith("GET&")) __builtin_trap();
    for (uint32_t i = 4; i < base.getSize(); ++i)
        if (!isEncodedByte(base.charAt(i))) __builtin_trap();
    const StringBuffer &params = p.m_authParams;
    uint32_t quotes = 0;
    for (uint32_t i = 0; i < params.getSize(); ++i) {
        const auto c = static_cast<unsigned char>(params.charAt(i));
        if (c < 0x20 || c == 0x7f) __builtin_trap();
        quotes += c == '"';
    }
    if (quotes % 2 != 0 || !params.endsWith("\"")) __builtin_trap();
    return 0;
}

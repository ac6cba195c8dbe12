// WWW-Authenticate and Proxy-Authenticate fields from a server: the challenges read from them, a
// Digest answer to each Digest challenge, the NTLM and Negotiate tokens, and the whole answer to a
// 401 carrying them (NTLM's second step included). The credential masking of a head is checked to
// be stable: masking a masked head changes nothing.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzzcheck.h"
#include "sdk/core/log.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/http/httpauth.h"
#include "sdk/http/httpcontrol.h"
#include "sdk/http/httpdigest.h"
#include "sdk/http/httpresult.h"

namespace {

bool isToken68Char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || std::strchr("-._~+/=", c);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using namespace sarvik;
    const std::string text(reinterpret_cast<const char *>(data), size);
    StringBuffer block;
    if (!block.appendN(text.data(), text.size())) return 0;
    LogNull log;

    std::vector<AuthChallenge> challenges;
    check(parseChallengeList(text.data(), text.size(), challenges));
    check(parseAuthChallenges(block, "WWW-Authenticate", challenges));
    check(parseAuthChallenges(block, "Proxy-Authenticate", challenges));
    for (const AuthChallenge &ch : challenges) {
        check(!ch.scheme.empty());
        for (char c : ch.token68)
            check(isToken68Char(c));
        if (!ch.isScheme("Digest")) continue;
        StringBuffer answer;
        if (digestAnswer(ch, "user", "pass", "GET", "/p?q", "0a4f113b", answer, log))
            check(answer.beginsWith("Digest username=\"user\"") && answer.contains("response=\""));
    }

    StringBuffer masked, again;
    check(maskCredentialFields(block, masked) && maskCredentialFields(masked, again));
    check(again.equalsSb(masked));

    std::string head = "HTTP/1.1 401 Unauthorized\r\n" + text;
    if (head.find('\0') != std::string::npos) return 0;
    HttpResult result;
    if (!result.responseHeader().parseResponseHeader(head.c_str(), log)) return 0;
    if (!result.setRequestHeaderText(StringBuffer("GET /p?q HTTP/1.1"))) return 0;
    HttpControl control;
    (void)control.m_login.setFromUtf8(size && (data[0] & 2) ? "default" : "user");
    if (!control.setPassword("pass", log)) return 0;
    bool complete = false;
    StringBuffer value;
    (void)computeAuthorization("/p?q", "GET", result, control, "host", size && (data[0] & 1), nullptr, complete, value,
                               nullptr, log);
    return 0;
}

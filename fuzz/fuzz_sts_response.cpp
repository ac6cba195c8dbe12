// What the servers of a SharePoint Online login answer: a token service's SOAP answer read for its
// binary security token, a realm lookup's JSON read for a federation server, a site's
// WWW-Authenticate field read for the cookie service's path; and texts of any bytes written into the
// token request. Tokens come out trimmed, a federation endpoint is always https on its fixed path,
// and the request's markup is the template's whatever the texts hold.

#include <cstdint>
#include <string>

#include "sdk/core/log.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/http/sharepointlogin.h"

using namespace sarvik;

namespace {

uint32_t countOf(const StringBuffer &sb, char c) {
    uint32_t n = 0;
    for (uint32_t i = 0; i < sb.getSize(); ++i)
        n += sb.charAt(i) == c;
    return n;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    const StringBuffer input(text.c_str());
    LogNull log;

    StringBuffer token;
    if (extractBinarySecurityToken(input, token, log) && !token.isEmpty() &&
        (token.charAt(0) == ' ' || token.lastChar() == ' ' || token.getSize() > size))
        __builtin_trap();

    StringBuffer endpoint;
    if (federatedStsEndpoint(input, endpoint) &&
        (!endpoint.beginsWith("https://") || !endpoint.endsWith("/adfs/services/trust/13/usernamemixed")))
        __builtin_trap();

    if (sharePointAuthEndpoint(text.c_str(), endpoint) && endpoint.containsChar('"')) __builtin_trap();

    StringBuffer plain, request;
    if (!buildWsTrustRequest("", "", "", "", plain) ||
        !buildWsTrustRequest(text.c_str(), text.c_str(), text.c_str(), text.c_str(), request))
        return 0;
    if (countOf(request, '<') != countOf(plain, '<') || countOf(request, '>') != countOf(plain, '>')) __builtin_trap();
    return 0;
}

// What an OAuth 2 token endpoint answers, read for its access token, and claim texts of any bytes
// written into a JWT claim set. A token that comes out is trimmed, not empty and no longer than the
// answer; a claim set is JSON that reads back the texts it was given.

#include <cstdint>
#include <string>

#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/doc/clsjsonobject.h"
#include "sdk/http/httpoauth2.h"

using namespace sarvik;

namespace {

void readToken(const uint8_t *data, size_t size) {
    DataBuffer body;
    if (!body.append(data, size)) return;
    StringBuffer token;
    LogNull log;
    if (!extractAccessToken(body, token, log)) return;
    if (token.isEmpty() || token.getSize() > size) __builtin_trap();
    const char first = token.charAt(0), last = token.lastChar();
    if (first == ' ' || first == '\t' || last == ' ' || last == '\t' || last == '\n' || last == '\r') __builtin_trap();
}

// The input cut at NULs into issuer, scope and subject.
void claimSet(const std::string &text) {
    std::string parts[3];
    size_t at = 0;
    for (std::string &p : parts) {
        const size_t end = text.find('\0', at);
        p = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? text.size() : end + 1;
    }
    const JwtClaims claims{parts[0].c_str(), parts[1].c_str(), parts[2].c_str(), "https://t.test/token", 1, 2};
    StringBuffer json;
    if (!jwtClaimSetJson(claims, json)) return;
    ClsJsonObject *obj = ClsJsonObject::createNewObject();
    if (!obj) return;
    LogNull log;
    StringBuffer scope;
    if (!obj->loadJson(json.getString(), json.getSize(), log) || !obj->stringAtPath("scope", scope, log) ||
        !scope.equals(parts[1].c_str()))
        __builtin_trap();
    obj->decRefCount();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    readToken(data, size);
    claimSet(std::string(reinterpret_cast<const char *>(data), size));
    return 0;
}

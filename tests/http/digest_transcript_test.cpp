// Digest answers as the client writes them on the wire, for the challenge forms servers send: a qop
// list, a realm holding a comma, no qop (RFC 2069), MD5-sess, and an algorithm the client lacks
// offered before one it has. Each response is recomputed by Python's hashlib from the fields sent.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "common/testsupport.h"
#include "http/httptest.h"
#include "sdk/http/clshttp.h"

using namespace sarvik;
using httptest::Client;
using httptest::response;
using httptest::ScriptedServer;
using httptest::ServerConn;

namespace {

// Both end up between single quotes in the shell command of pythonResponse, so neither may contain
// a single quote.
const char *const kUser = "ticket";
const char *const kPassword = "s3cret-P@ss";

// The parameters of the head's "Authorization: Digest" field, quoted values unquoted.
std::map<std::string, std::string> digestFields(const std::string &head) {
    std::map<std::string, std::string> out;
    const std::string tag = "Authorization: Digest ";
    const size_t start = head.find(tag);
    // An empty map tells the caller that the request carried no Digest answer.
    if (start == std::string::npos) return out;
    const std::string line = head.substr(start + tag.size(), head.find("\r\n", start) - start - tag.size());
    size_t i = 0;
    // Each round starts with i on the first character of a name. Text without a further equals
    // sign ends the parse.
    while (i < line.size()) {
        const size_t eq = line.find('=', i);
        if (eq == std::string::npos) break;
        const std::string name = line.substr(i, eq - i);
        std::string value;
        i = eq + 1;
        if (i < line.size() && line[i] == '"') {
            // A comma inside quotes belongs to the value, so realm="Tickets, Box Office" stays
            // whole. A backslash is dropped and the character after it kept, which lets a value
            // hold a quote.
            for (++i; i < line.size() && line[i] != '"'; ++i) {
                if (line[i] == '\\' && i + 1 < line.size()) ++i;
                value += line[i];
            }
            // Steps over the closing quote, so that the separators come next.
            ++i;
        } else {
            // An unquoted value, such as nc=00000001, runs to the next comma or to the end of the
            // line.
            const size_t end = line.find(',', i);
            value = line.substr(i, end == std::string::npos ? std::string::npos : end - i);
            i = end == std::string::npos ? line.size() : end;
        }
        out[name] = value;
        // Without this the next name would start with the separator, and a lookup of "nonce" would
        // miss the key ", nonce".
        while (i < line.size() && (line[i] == ',' || line[i] == ' '))
            ++i;
    }
    return out;
}

// The response RFC 7616 (or RFC 2069 without qop) gives for the fields, by Python's hashlib.
std::string pythonResponse(const std::map<std::string, std::string> &f, const std::string &realm) {
    // A field the client did not send becomes an empty string, so the script still receives the
    // ten arguments it unpacks.
    const auto get = [&](const char *k) {
        const auto it = f.find(k);
        return it == f.end() ? std::string() : it->second;
    };
    // The script stands between double quotes in the shell command, so it uses only single quotes
    // itself. An empty algorithm selects MD5. A name ending in -sess hashes ha1 again with both
    // nonces, and an empty qop leaves nc, cnonce and qop out of the final hash. The print adds no
    // newline, which would spoil the comparison.
    const std::string script =
        "import hashlib,sys\n"
        "alg,user,realm,pw,nonce,cnonce,nc,qop,method,uri=sys.argv[1:]\n"
        "H=lambda s: hashlib.new('sha256' if alg.upper().startswith('SHA-256') else 'md5', s.encode()).hexdigest()\n"
        "ha1=H(user+':'+realm+':'+pw)\n"
        "ha1=H(ha1+':'+nonce+':'+cnonce) if alg.lower().endswith('-sess') else ha1\n"
        "ha2=H(method+':'+uri)\n"
        "print(H(':'.join([ha1,nonce,nc,cnonce,qop,ha2])) if qop else H(ha1+':'+nonce+':'+ha2), end='')\n";
    std::string cmd = "/usr/bin/python3 -c \"" + script + "\"";
    // The order must match the names unpacked in the script. Quoting keeps an empty value as an
    // argument of its own instead of letting it vanish.
    for (const std::string &arg : {get("algorithm"), std::string(kUser), realm, std::string(kPassword), get("nonce"),
                                   get("cnonce"), get("nc"), get("qop"), std::string("GET"), get("uri")})
        cmd += " '" + arg + "'";
    return testsupport::runCommand(cmd);
}

// One server offer and what the answer must then contain. The expected nc and cnonce are not
// listed because qop decides them.
struct Case {
    const char *name;
    std::vector<std::string> challenges; // WWW-Authenticate fields of the 401
    const char *realm;                   // as the server meant it
    const char *nonce;                   // of the challenge the client must answer
    const char *algorithm;               // "" when the answer names none
    const char *qop;                     // "" for the RFC 2069 form
};

} // namespace

TEST(DigestTranscripts, EachChallengeFormGetsItsAnswer) {
    // The last case gives its two challenges different nonces, so the nonce in the answer shows
    // which of them the client chose.
    const Case cases[] = {
        {"qop list",
         {"WWW-Authenticate: Digest realm=\"venue\", nonce=\"n-list\", qop=\"auth,auth-int\", algorithm=MD5"},
         "venue",
         "n-list",
         "MD5",
         "auth"},
        {"realm with a comma",
         {"WWW-Authenticate: Digest realm=\"Tickets, Box Office\", nonce=\"n-comma\", qop=\"auth\""},
         "Tickets, Box Office",
         "n-comma",
         "",
         "auth"},
        {"no qop", {"WWW-Authenticate: Digest realm=\"venue\", nonce=\"n-2069\""}, "venue", "n-2069", "", ""},
        {"MD5-sess",
         {"WWW-Authenticate: Digest realm=\"venue\", nonce=\"n-sess\", qop=\"auth\", algorithm=MD5-sess"},
         "venue",
         "n-sess",
         "MD5-sess",
         "auth"},
        {"unknown algorithm first",
         {"WWW-Authenticate: Digest realm=\"venue\", nonce=\"n-unknown\", qop=\"auth\", algorithm=SHA-512-256",
          "WWW-Authenticate: Digest realm=\"venue\", nonce=\"n-md5\", qop=\"auth\", algorithm=MD5"},
         "venue",
         "n-md5",
         "MD5",
         "auth"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string answered;
        std::vector<std::string> fields = c.challenges;
        // Tells the client that the 401 has no body, so it need not wait for one before it answers
        // on the same connection.
        fields.push_back("Content-Length: 0");
        const auto ok = [&](ServerConn &conn) {
            const std::string head = conn.readHead();
            // An empty head means that the client sent no further request on this connection;
            // answered stays untouched for the handler of the next one.
            if (head.empty()) return;
            answered = head;
            conn.send(response("HTTP/1.1 200 OK", {"Content-Length: 2"}, "ok"));
        };
        // The client may answer the challenge on the same connection or on a new one. The first
        // handler therefore goes on to ok itself, and a second connection gets ok as well.
        ScriptedServer server({[&](ServerConn &conn) {
                                   (void)conn.readHead();
                                   conn.send(response("HTTP/1.1 401 Unauthorized", fields, ""));
                                   ok(conn);
                               },
                               ok});
        // A new client for each case carries no nonce or count over from the case before, so nc is
        // expected to be 00000001.
        Client http;
        XString u(kUser), p(kPassword);
        http->setLogin(u);
        http->setPassword(p);
        XString url(server.url("/secret/a.txt").c_str()), out;
        EXPECT_TRUE(http->QuickGetStr(url, out, nullptr)) << http.lastError();
        EXPECT_EQ(http->get_LastStatus(), 200) << http.lastError();

        const auto f = digestFields(answered);
        // Has to stop the test here, because the lookups with at() below throw for a missing
        // field.
        ASSERT_FALSE(f.empty()) << answered;
        EXPECT_EQ(f.at("username"), kUser);
        EXPECT_EQ(f.at("realm"), c.realm);
        EXPECT_EQ(f.at("nonce"), c.nonce);
        EXPECT_EQ(f.at("uri"), "/secret/a.txt");
        // An algorithm is named in the answer exactly when the challenge named one.
        EXPECT_EQ(f.count("algorithm") ? f.at("algorithm") : "", c.algorithm) << answered;
        EXPECT_EQ(f.count("qop") ? f.at("qop") : "", c.qop) << answered;
        // *c.qop is the first character, which is zero for an empty string: without qop neither nc
        // nor cnonce may appear.
        EXPECT_EQ(f.count("nc") ? f.at("nc") : "", *c.qop ? "00000001" : "") << answered;
        EXPECT_EQ(f.count("cnonce") != 0, *c.qop != 0) << answered;
        // The client picks its own cnonce, so no fixed response can be written down; it is
        // recomputed from the fields sent. The realm comes from the case, so a realm cut at its
        // comma would also change the hash.
        EXPECT_EQ(f.at("response"), pythonResponse(f, c.realm)) << answered;
        // The password may enter the hash but must not appear in clear anywhere in the request
        // head.
        EXPECT_EQ(answered.find(kPassword), std::string::npos);
    }
}

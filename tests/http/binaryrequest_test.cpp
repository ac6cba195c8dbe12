// The certificate code's road to HTTP (the client the start-up installs behind PkiHttpClient): an
// OCSP request answered by `openssl ocsp` and its reply checked by `openssl ocsp -respin`, and an
// RFC 3161 time-stamp query answered by `openssl ts -reply` behind a small Python server, its reply
// checked by `openssl ts -verify`; a refused query keeps the server's body.
#include <memory>

#include "common/netpeers.h"
#include "common/testsupport.h"
#include "http/httptest.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/core/xstring.h"
#include "sdk/pki/cert/pkihttpclient.h"

using namespace sarvik;

namespace {

// The redirect puts the tool's diagnostics into the returned string, where the callers look for
// verdicts. A non-zero exit is recorded as a failure but does not end the test, and code starts at
// -1 so that a status that was not filled in counts as failed too.
std::string run(const std::string &cmd) {
    int code = -1;
    const std::string out = testsupport::runCommand(cmd + " 2>&1", &code);
    EXPECT_EQ(code, 0) << cmd << "\n" << out;
    return out;
}

// Holds what one post leaves behind as plain strings, readable after the client and its buffers
// are gone. The defaults are also the result when no client is installed, so the caller's
// assertion on ok stops it there.
struct Exchange {
    bool ok = false;
    int status = 0;
    std::string reply, log;
};

Exchange post(const std::string &url, const std::string &bodyFile, const char *contentType) {
    const std::string bytes = testsupport::readFile(bodyFile);
    DataBuffer body;
    EXPECT_TRUE(body.append(bytes.data(), bytes.size()));
    std::unique_ptr<PkiHttpClient> client(PkiHttpClient::createClient());
    Exchange e;
    EXPECT_NE(client, nullptr) << "no HTTP client installed";
    if (!client) return e;
    XString u(url.c_str()), user("tsa-user"), password("test-only-secret");
    // The OCSP test searches the log for the password set here. The two literals have to stay the
    // same, otherwise that search could find nothing and prove nothing.
    client->setLogin(user);
    client->setPassword(password);
    DataBuffer reply;
    _svLogger log;
    e.ok = client->binaryRequest("POST", u, body, contentType, &e.status, reply, nullptr, log);
    // Copied by pointer and length because OCSP and time-stamp replies are DER, which may contain
    // zero bytes; a C-string copy would stop at the first one. The copy is made whatever e.ok
    // says, so the body of a refused request is kept as well.
    e.reply.assign(reinterpret_cast<const char *>(reply.getData()), reply.getSize());
    StringBuffer text;
    (void)log.getLogText(text);
    e.log = text.getString();
    return e;
}

} // namespace

TEST(PkiOverHttp, OcspRequestToOpensslOcsp) {
    SKIP_WITHOUT_PEER("openssl");
    std::string why;
    const testsupport::TestPki *pki = testsupport::testPki(&why);
    ASSERT_NE(pki, nullptr) << why;
    testsupport::TempDir dir;
    // The tool prints a line such as "serial=1A2B"; the next two steps cut it to "1A2B", dropping
    // the name before the equals sign and the line end.
    std::string serial = run("openssl x509 -serial -noout -in " + pki->file("srv.crt"));
    serial = serial.substr(serial.find('=') + 1);
    serial = serial.substr(0, serial.find_first_of("\r\n"));
    // The columns are separated by tabs, and the two tabs in a row stand for the empty revocation
    // date of a valid certificate. The responder finds the serial here, which lets it answer good
    // instead of unknown.
    testsupport::writeFile(dir.file("index.txt"), "V\t301231235959Z\t\t" + serial + "\tunknown\t/CN=localhost\n");
    // The later -respin check builds a request of its own, so a nonce echoed from this one could
    // not match it; hence -no_nonce.
    run("openssl ocsp -issuer " + pki->file("inter.crt") + " -cert " + pki->file("srv.crt") + " -no_nonce -reqout " +
        dir.file("req.der"));

    // The responder serves one connection at a time and stalls on one that sends nothing, so it is
    // known ready by its output, not by a probe connection.
    const int port = testsupport::freeTcpPort();
    // Declared after dir and so destroyed before it, while the index file still exists.
    testsupport::Peer responder;
    ASSERT_TRUE(responder.start("openssl ocsp -index " + dir.file("index.txt") + " -port " + std::to_string(port) +
                                    " -rsigner " + pki->file("inter.crt") + " -rkey " + pki->file("inter.key") +
                                    " -CA " + pki->file("inter.crt"),
                                0, 15000, "waiting for OCSP client connections"))
        << responder.output();
    const Exchange e =
        post("http://127.0.0.1:" + std::to_string(port) + "/", dir.file("req.der"), "application/ocsp-request");
    ASSERT_TRUE(e.ok) << e.log;
    EXPECT_EQ(e.status, 200);
    testsupport::writeFile(dir.file("resp.der"), e.reply);
    const std::string check =
        run("openssl ocsp -respin " + dir.file("resp.der") + " -issuer " + pki->file("inter.crt") + " -cert " +
            pki->file("srv.crt") + " -CAfile " + pki->file("cas.crt"));
    // A correctly signed answer may still say revoked or unknown, so the signature verdict and the
    // certificate's status are looked for separately.
    EXPECT_NE(check.find("Response verify OK"), std::string::npos) << check;
    EXPECT_NE(check.find(": good"), std::string::npos) << check;
    EXPECT_EQ(e.log.find("test-only-secret"), std::string::npos) << "the password stays out of the log";
}

TEST(PkiOverHttp, TimeStampQueryToOpensslTs) {
    SKIP_WITHOUT_PEER("openssl");
    SKIP_WITHOUT_PEER("/usr/bin/python3");
    testsupport::TempDir dir;
    const std::string d = dir.path();
    // Time-stamp verification wants a signer whose extended key usage is critical and names time
    // stamping alone. The certificate is self-signed, so it serves as its own trust anchor in the
    // verify step.
    run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + d + "/tsa.key -out " + d +
        "/tsa.crt -days 30 -subj /CN=TSA -addext extendedKeyUsage=critical,timeStamping");
    testsupport::writeFile(d + "/tsaserial", "01\n");
    testsupport::writeFile(d + "/tsa.cnf", "[ tsa ]\ndefault_tsa = tsa_config1\n[ tsa_config1 ]\n"
                                           "serial = " +
                                               d + "/tsaserial\nsigner_cert = " + d + "/tsa.crt\nsigner_key = " + d +
                                               "/tsa.key\ncerts = " + d +
                                               "/tsa.crt\nsigner_digest = sha256\ndefault_policy = 1.2.3.4.1\n"
                                               "digests = sha256, sha384, sha512\ness_cert_id_alg = sha256\n");
    testsupport::writeFile(d + "/data.txt", "the ticket batch of tonight\n");
    // The query carries the SHA-256 of data.txt, so that file must stay unchanged until the verify
    // step hashes it again. With -cert the reply has to include the signer's certificate.
    run("openssl ts -query -data " + d + "/data.txt -sha256 -cert -out " + d + "/q.tsq");

    testsupport::Peer tsa;
    ASSERT_TRUE(tsa.start("/usr/bin/python3 " + testsupport::peerScript("tsa_http.py") + " " + d + "/tsa.cnf " + d, 0))
        << tsa.output();
    const std::string url = "http://127.0.0.1:" + std::to_string(tsa.readyPort()) + "/tsa";
    const Exchange e = post(url, d + "/q.tsq", "application/timestamp-query");
    ASSERT_TRUE(e.ok) << e.log;
    testsupport::writeFile(d + "/r.tsr", e.reply);
    const std::string check =
        run("openssl ts -verify -data " + d + "/data.txt -in " + d + "/r.tsr -CAfile " + d + "/tsa.crt");
    EXPECT_NE(check.find("Verification: OK"), std::string::npos) << check;

    // A query the server refuses: false, the status, and the server's words kept.
    const Exchange refused = post(url, d + "/q.tsq", "application/octet-stream");
    // The same query bytes were accepted above and the content type is the one thing that differs,
    // so the refusal comes from the header.
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.status, 500);
    EXPECT_EQ(refused.reply, "wrong content type");
}

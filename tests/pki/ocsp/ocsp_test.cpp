// OCSP requests and replies against python3-cryptography and openssl:
// - requests: the CertID equals OCSPRequestBuilder's for RSA, P-256 and P-384 issuers (the key hash
//   covers the subjectPublicKey bits alone), python and `openssl ocsp -req_text` read ours, with the
//   nonce and acceptable-responses extensions;
// - replies: every reply of python3-cryptography-vectors' x509/ocsp/ decodes to the JSON python reads;
// - verification: a table of replies made by OCSPResponseBuilder, each verdict equal to that of
//   `openssl ocsp -respin` (but for the nonce echoed in python's RFC 8954 form, which openssl does not
//   unwrap), and each refusal naming its check in the log.
//
// Where the reply JSON keeps the received form rather than judging it (compared in the vectors test):
//   | reply                                     | ours                                   | python     |
//   | statuses 1 to 5 (no responseBytes)        | -1, "Failed to parse outer ASN.1"      | the status |
//   | status 6                                  | 6 at once, no other member             | 6          |
//   | a responseType other than ocspBasic       | the status; the verifier refuses it    | refused    |
//   | successful without responseBytes          | -1, "Failed to parse outer ASN.1"      | refused    |
//   | a status byte outside 0..6                | -1, "Failed to parse outer ASN.1"      | refused    |
//   | revocationReason                          | the raw ENUMERATED content octet       | a flag     |
//   | times                                     | the GeneralizedTime text as received   | datetime   |
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/codectest.h"
#include "common/netpeers.h"
#include "common/recordinglog.h"
#include "common/testsupport.h"
#include "pki/x509/pkitest.h"
#include "platform/certstore/certstore.h"
#include "platform/os/wallclock.h"
#include "sdk/codecs/base64.h"
#include "sdk/core/clsbase.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/doc/clsjsonobject.h"
#include "sdk/pki/ocsp/ocsp.h"
#include "sdk/pki/x509/x509.h"
#include "sdk/pki/x509/x509text.h"

using namespace sarvik;
using codectest::hexOf;

namespace {

const std::string kOcspPyca = std::string(SARVIK_SOURCE_DIR) + "/tests/pki/ocsp/ocsp_pyca.py";

std::string ocspPy(const std::string &args, int *rc) {
    return testsupport::runCommand("/usr/bin/python3 '" + kOcspPyca + "' " + args + " 2>&1", rc);
}

std::string lowerNoLeadingZeros(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    while (s.size() > 1 && s[0] == '0')
        s.erase(0, 1);
    return s;
}

struct OcspJson {
    std::unique_ptr<ClsJsonObject, void (*)(ClsJsonObject *)> obj{ClsJsonObject::createNewObject(),
                                                                  [](ClsJsonObject *j) { j->decRefCount(); }};
    std::string str(const std::string &path) {
        StringBuffer out;
        LogNull quiet;
        obj->stringAtPath(path.c_str(), out, quiet);
        return std::string(out.getString(), out.getSize());
    }
    std::string b64hex(const std::string &path) {
        const std::string text = str(path);
        DataBuffer bytes;
        EXPECT_TRUE(decodeBase64(text.data(), uint32_t(text.size()), bytes));
        return hexOf(bytes);
    }
};

// The file's bytes; a DataBuffer cannot be returned, so this one lives as long as the object.
struct OcspFile {
    DataBuffer bytes;
    explicit OcspFile(const std::string &path) {
        const std::string s = testsupport::readFile(path);
        EXPECT_TRUE(bytes.append(s.data(), s.size()));
    }
};

// The first certificate of a PEM or DER file; holds one reference.
struct OcspCert {
    std::unique_ptr<SarvikX509Holder> holder;
    explicit OcspCert(const std::string &path) {
        const std::string bytes = testsupport::readFile(path);
        std::vector<std::vector<uint8_t>> ders;
        platform::certStoreParseFile(std::vector<uint8_t>(bytes.begin(), bytes.end()), ders);
        LogNull log;
        if (!ders.empty()) holder.reset(SarvikX509Holder::createFromDer(ders[0].data(), uint32_t(ders[0].size()), log));
    }
    SarvikX509 &x() { return *holder->getX509(); }
};

// The request description of one CertID, with a nonce when given.
bool ocspRequestDer(const OcspCertId &id, const DataBuffer &nonce, DataBuffer &der, LogBase &log) {
    StringBuffer name64, key64, nonce64, serial;
    EXPECT_TRUE(encodeBase64(id.issuerNameHash.getData(), id.issuerNameHash.getSize(), name64));
    EXPECT_TRUE(encodeBase64(id.issuerKeyHash.getData(), id.issuerKeyHash.getSize(), key64));
    EXPECT_TRUE(encodeBase64(nonce.getData(), nonce.getSize(), nonce64));
    EXPECT_TRUE(DataBuffer::appendHexWith(id.serial.getData(), id.serial.getSize(), false, 0, serial));
    const std::string json = std::string("{\"extensions\":{\"ocspNonce\":\"") + nonce64.getString() +
                             "\"},\"request\":[{\"cert\":{\"hashAlg\":\"sha1\",\"issuerNameHash\":\"" +
                             name64.getString() + "\",\"issuerKeyHash\":\"" + key64.getString() +
                             "\",\"serialNumber\":\"" + serial.getString() + "\"}}]}";
    OcspJson req;
    return req.obj->loadJson(json.data(), uint32_t(json.size()), log) && createOcspRequest(*req.obj, der, log);
}

TEST(Ocsp, StatusTextsAreExact) {
    const std::vector<std::string> expected = {
        "I:The response does not contain a valid OCSP reply.",
        "I:OCSP status 0:  Successful - Response has valid confirmations.",
        "I:OCSP_status 1:  Malformed request - Illegal confirmation request.",
        "I:OCSP_status 2:  Internal error - Internal error in issuer.",
        "I:OCSP_status 3:  Try later -  Try again later.",
        "I:OCSP_status 4:  Not used - This value is never returned.",
        "I:OCSP_status 5:  Sig required - Must sign the request.",
        "I:OCSP_status 6:  Unauthorized - Request unauthorized.",
        "I:The response does not contain a valid OCSP reply.",
    };
    testsupport::RecordingLog log;
    for (int status = -1; status <= 7; ++status)
        logOcspStatusText(status, log);
    EXPECT_EQ(log.messages(), expected);
}

// The CertID equals python's for each issuer key type, and python and openssl read our request.
TEST(Ocsp, RequestCertIdAndExtensionsAsPythonAndOpensslReadThem) {
    SKIP_WITHOUT_PEER("/usr/bin/python3");
    SKIP_WITHOUT_PEER("openssl");
    std::string why;
    const testsupport::TestPki *pki = testsupport::testPki(&why);
    ASSERT_NE(pki, nullptr) << why;
    testsupport::TempDir dir;
    int rc = 0;
    const std::string ids = ocspPy("certids " + pki->dir + " " + dir.path(), &rc);
    if (rc != 0) SKIP_OR_FAIL() << "python3-cryptography is missing: " << ids;
    std::istringstream lines(ids);
    std::string kind, oid, nameHash, keyHash, serial;
    int seen = 0;
    while (lines >> kind >> oid >> nameHash >> keyHash >> serial) {
        SCOPED_TRACE(kind);
        ++seen;
        OcspCert issuer(dir.file(kind + "-issuer.pem")), leaf(dir.file(kind + "-leaf.pem"));
        ASSERT_TRUE(issuer.holder && leaf.holder);
        OcspCertId id;
        testsupport::RecordingLog log;
        ASSERT_TRUE(ocspCertIdSha1(leaf.x(), issuer.x(), id, log)) << log.all();
        EXPECT_STREQ(id.hashOid.getString(), oid.c_str());
        EXPECT_EQ(hexOf(id.issuerNameHash), nameHash);
        EXPECT_EQ(hexOf(id.issuerKeyHash), keyHash);
        EXPECT_EQ(lowerNoLeadingZeros(hexOf(id.serial)), serial);

        DataBuffer nonce, der;
        ASSERT_TRUE(nonce.append("0123456789abcdef", 16));
        ASSERT_TRUE(ocspRequestDer(id, nonce, der, log)) << log.all();
        const std::string reqFile = dir.file(kind + "-req.der");
        testsupport::writeFile(reqFile, std::string(reinterpret_cast<const char *>(der.getData()), der.getSize()));
        const std::string read = ocspPy("request " + reqFile, &rc);
        ASSERT_EQ(rc, 0) << read;
        EXPECT_EQ(read, oid + " " + nameHash + " " + keyHash + " " + serial + "\n" + "ext 1.3.6.1.5.5.7.48.1.4 " +
                            "300b06092b0601050507300101\n" + "nonce " + hexOf(nonce) + "\n");
        const std::string text = testsupport::runCommand("openssl ocsp -reqin " + reqFile + " -req_text 2>&1", &rc);
        ASSERT_EQ(rc, 0) << text;
        std::string upperKeyHash = keyHash;
        std::transform(upperKeyHash.begin(), upperKeyHash.end(), upperKeyHash.begin(), ::toupper);
        EXPECT_NE(text.find("Issuer Key Hash: " + upperKeyHash), std::string::npos) << text;
        EXPECT_NE(text.find("OCSP Nonce"), std::string::npos) << text;
        EXPECT_NE(text.find("Basic OCSP Response"), std::string::npos) << text;
    }
    EXPECT_EQ(seen, 3) << ids;
}

TEST(Ocsp, RequestDescriptionErrorsAndTheEmptyList) {
    struct Case {
        const char *json;
        const char *error; // null: the request encodes to expectHex
        const char *expectHex;
    };
    const Case cases[] = {
        // No list: the acceptable-responses extension alone.
        {"{}", nullptr, "30223020a21e301c301a06092b0601050507300104040d300b06092b0601050507300101"},
        {"{\"request\":[]}", nullptr, "30223020a21e301c301a06092b0601050507300104040d300b06092b0601050507300101"},
        {"{\"request\":[{\"cert\":{\"issuerNameHash\":\"AAEC\",\"serialNumber\":\"0F\"}}]}",
         "No request[i].cert.issuerKeyHash", nullptr},
        {"{\"request\":[{\"cert\":{\"issuerNameHash\":\"AAEC\",\"issuerKeyHash\":\"AAEC\"}}]}",
         "No request[i].cert.serialNumber", nullptr},
        {"{\"request\":[{\"cert\":{\"issuerKeyHash\":\"AAEC\",\"serialNumber\":\"0F\"}}]}",
         "No request[i].cert.issuerNameHash", nullptr},
        // Caller text never reaches the XML as markup.
        {"{\"request\":[{\"cert\":{\"issuerNameHash\":\"AAEC\",\"issuerKeyHash\":\"AAEC\",\"serialNumber\":"
         "\"0F</int><int>01\"}}]}",
         "Invalid hexadecimal in request[i].cert.serialNumber", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.json);
        OcspJson req;
        testsupport::RecordingLog log;
        ASSERT_TRUE(req.obj->loadJson(c.json, uint32_t(strlen(c.json)), log));
        DataBuffer der;
        const bool ok = createOcspRequest(*req.obj, der, log);
        if (!c.error) {
            EXPECT_TRUE(ok) << log.all();
            EXPECT_EQ(hexOf(der), c.expectHex);
            continue;
        }
        EXPECT_FALSE(ok);
        EXPECT_TRUE(log.hasError(c.error)) << log.all();
        EXPECT_TRUE(log.hasError("Invalid JSON.")) << log.all();
    }
}

// Every reply of the vectors agrees with python3-cryptography (the table above lists where the JSON
// keeps the received form).
TEST(Ocsp, EveryVectorReplyAgreesWithPythonCryptography) {
    SKIP_WITHOUT_PEER("/usr/bin/python3");
    int rc = 0;
    const std::string out = ocspPy("vectors", &rc);
    if (rc != 0 || out.find("resp-") == std::string::npos)
        SKIP_OR_FAIL() << "python3-cryptography or its vectors are missing: " << out;
    // The replies python refuses and what our parser returns for them.
    const std::map<std::string, int> refusedByPython = {
        {"resp-response-type-unknown-oid.der", 0},
        {"resp-successful-no-response-bytes.der", -1},
        {"resp-unknown-response-status.der", -1},
    };
    std::istringstream lines(out);
    std::string line;
    int files = 0, singles = 0;
    while (std::getline(lines, line)) {
        std::istringstream f(line);
        std::string path, status;
        f >> path >> status;
        SCOPED_TRACE(path);
        ++files;
        OcspJson json;
        testsupport::RecordingLog log;
        const int ours = parseOcspReply(OcspFile(path).bytes, *json.obj, log);
        const std::string name = path.substr(path.rfind('/') + 1);
        if (status == "refused") {
            ASSERT_TRUE(refusedByPython.count(name)) << "python refuses a new file";
            EXPECT_EQ(ours, refusedByPython.at(name)) << log.all();
            if (ours < 0) {
                EXPECT_TRUE(log.hasError("Failed to parse outer ASN.1")) << log.all();
            }
            continue;
        }
        ASSERT_EQ(ours, std::stoi(status)) << log.all();
        if (ours != 0) continue;
        std::string responder, producedAt;
        f >> responder >> producedAt;
        if (responder == "name") {
            EXPECT_EQ(json.str("response.responderIdChoice"), "Name");
        } else {
            EXPECT_EQ(json.str("response.responderIdChoice"), "KeyHash");
            EXPECT_EQ("keyhash:" + json.b64hex("response.responderKeyHash"), responder);
        }
        EXPECT_EQ(json.str("response.dateTime"), producedAt);
        std::string hashOid, nameHash, keyHash, serial, certStatus, revTime, reason, thisUpdate, nextUpdate;
        int i = 0;
        for (; f >> hashOid >> nameHash >> keyHash >> serial >> certStatus >> revTime >> reason >> thisUpdate >>
               nextUpdate;
             ++i, ++singles) {
            const std::string at = "response.cert[" + std::to_string(i) + "].";
            SCOPED_TRACE(at);
            if (hashOid != "?") {
                EXPECT_EQ(json.str(at + "hashOid"), hashOid);
            }
            EXPECT_EQ(json.b64hex(at + "issuerNameHash"), nameHash);
            EXPECT_EQ(json.b64hex(at + "issuerKeyHash"), keyHash);
            EXPECT_EQ(lowerNoLeadingZeros(json.str(at + "serialNumber")), lowerNoLeadingZeros(serial));
            EXPECT_EQ(json.str(at + "status"), certStatus);
            EXPECT_EQ(json.str(at + "revocationTime"), revTime == "-" ? "" : revTime);
            const std::string rawReason = json.str(at + "revocationReason");
            EXPECT_EQ(testsupport::toHex(reinterpret_cast<const uint8_t *>(rawReason.data()), rawReason.size()),
                      reason == "-" ? "" : reason);
            EXPECT_EQ(json.str(at + "thisUpdate"), thisUpdate);
            EXPECT_EQ(json.str(at + "nextUpdate"), nextUpdate == "-" ? "" : nextUpdate);
        }
        EXPECT_FALSE(json.obj->pathExists(("response.cert[" + std::to_string(i) + "]").c_str(), log));
    }
    EXPECT_EQ(files, 16);
    EXPECT_GE(singles, 30);
}

TEST(Ocsp, ReplyParserRefusesWhatItCannotUse) {
    struct Case {
        const char *name;
        std::string der;
        int status;
        const char *error;
    };
    const Case cases[] = {
        {"empty", "", -1, "Invalid OCSP reply (empty)"},
        {"not ASN.1", "\xff\xff\xff", -1, "Invalid OCSP reply (invalid ASN.1)"},
        {"two-byte status", std::string("\x30\x04\x0a\x02\x00\x00", 6), -1, "Invalid OCSPResponseStatus"},
        {"try later", std::string("\x30\x03\x0a\x01\x03", 5), -1, "Failed to parse outer ASN.1"},
        {"unauthorized", std::string("\x30\x03\x0a\x01\x06", 5), 6, nullptr},
        {"too large", std::string("\x30\x84\x00\x10\x00\x01", 6) + std::string(kMaxOcspReplySize, '\0'), -1,
         "OCSP reply too large"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        DataBuffer der;
        ASSERT_TRUE(der.append(c.der.data(), c.der.size()));
        OcspJson json;
        testsupport::RecordingLog log;
        EXPECT_EQ(parseOcspReply(der, *json.obj, log), c.status) << log.all();
        if (c.error) {
            EXPECT_TRUE(log.hasError(c.error)) << log.all();
        }
        if (c.status == 6) {
            EXPECT_EQ(json.str("responseStatus"), "6");
        }
    }
}

// openssl's verdict on a reply: the certificate status, or -1 when it refuses the reply or the
// status (verification, nonce, times, an error status, no status for the certificate).
int opensslVerdict(const std::string &reply, const std::string &issuer, const std::string &leaf,
                   const std::string &request, const std::string &caFile, std::string &said) {
    int rc = 0;
    said = testsupport::runCommand("openssl ocsp -no_nonce -respin " + reply + " -issuer " + issuer + " -cert " + leaf +
                                       " -CAfile " + caFile + " 2>&1",
                                   &rc);
    said += testsupport::runCommand("openssl ocsp -respin " + reply + " -reqin " + request + " -issuer " + issuer +
                                        " -CAfile " + caFile + " 2>&1",
                                    &rc);
    for (const char *refusal : {"Response Verify Failure", "Nonce Verify error", "No Status found",
                                "Status times invalid", "Responder Error"})
        if (said.find(refusal) != std::string::npos) return -1;
    if (said.find(": good") != std::string::npos) return 0;
    if (said.find(": revoked") != std::string::npos) return 1;
    if (said.find(": unknown") != std::string::npos) return 2;
    return -2;
}

// The verification table, under a P-256 and an RSA issuer: our verdict, the line that names the
// failed check, and openssl's verdict on the same reply. openssl compares the nonce extensions'
// value octets as they are, so it refuses the request's nonce echoed in an OCTET STRING as RFC 8954
// defines the extension (python3-cryptography's form), which we accept when that OCTET STRING, in
// DER, is the whole value.
TEST(Ocsp, VerificationTableAgreesWithOpenssl) {
    SKIP_WITHOUT_PEER("/usr/bin/python3");
    SKIP_WITHOUT_PEER("openssl");
    std::string why;
    const testsupport::TestPki *pki = testsupport::testPki(&why);
    ASSERT_NE(pki, nullptr) << why;
    constexpr int kAsOurs = -9;
    struct Case {
        const char *name;
        int status;
        const char *error;
        int openssl = kAsOurs;
    };
    const char *const kNonceRefused = "The OCSP reply's nonce is not the request's.";
    const Case cases[] = {
        {"good", 0, nullptr},
        {"good-by-name", 0, nullptr},
        {"revoked", 1, nullptr},
        {"unknown", 2, nullptr},
        {"delegated", 0, nullptr},
        {"no-nonce", 0, nullptr},
        {"delegated-no-ocspsigning", -1, "The OCSP responder's certificate does not carry id-kp-OCSPSigning."},
        {"foreign-responder", -1, "The OCSP responder's certificate is not signed by the issuer."},
        {"flipped-signature", -1, "The OCSP reply's signature does not verify."},
        {"other-serial", -1, "The OCSP reply has no SingleResponse for the CertID asked about."},
        {"future-thisupdate", -1, "The OCSP reply's thisUpdate is in the future."},
        {"expired-nextupdate", -1, "The OCSP reply's nextUpdate has passed."},
        {"wrong-nonce", -1, kNonceRefused},
        {"nonce-rfc8954", 0, nullptr, -1},
        {"other-nonce-rfc8954", -1, kNonceRefused},
        {"nonce-rfc8954-trailing-octet", -1, kNonceRefused},
        {"nonce-rfc8954-long-length", -1, kNonceRefused},
        {"nonce-rfc8954-twice", -1, kNonceRefused},
        {"unauthorized", -1, "The OCSP reply is not a successful one."},
        {"try-later", -1, "The OCSP reply is not a successful one."},
    };
    const int64_t now = platform::wallClockUnixMs() / 1000;
    platform::FixedWallClock clock(now * 1000);
    platform::ScopedWallClock pinned(&clock);
    for (const char *issuerName : {"inter", "inter-rsa"}) {
        SCOPED_TRACE(issuerName);
        testsupport::TempDir dir;
        DataBuffer nonce;
        ASSERT_TRUE(nonce.append("nonce-of-16bytes", 16));
        int rc = 0;
        const std::string made = ocspPy(std::string("replies ") + pki->dir + " " + issuerName + " " +
                                            std::to_string(now) + " " + hexOf(nonce) + " " + dir.path(),
                                        &rc);
        if (rc != 0) SKIP_OR_FAIL() << "python3-cryptography is missing: " << made;
        const std::string issuerFile = pki->file(std::string(issuerName) + ".crt");
        OcspCert issuer(issuerFile), leaf(dir.file("leaf.pem"));
        ASSERT_TRUE(issuer.holder && leaf.holder);
        OcspCertId id;
        DataBuffer request;
        testsupport::RecordingLog setup;
        ASSERT_TRUE(ocspCertIdSha1(leaf.x(), issuer.x(), id, setup)) << setup.all();
        ASSERT_TRUE(ocspRequestDer(id, nonce, request, setup)) << setup.all();
        testsupport::writeFile(dir.file("req.der"),
                               std::string(reinterpret_cast<const char *>(request.getData()), request.getSize()));
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            const std::string file = dir.file(std::string(c.name) + ".der");
            testsupport::RecordingLog log;
            EXPECT_EQ(ocspVerifiedCertStatus(OcspFile(file).bytes, issuer.x(), id, nonce, log), c.status) << log.all();
            if (c.error) {
                EXPECT_TRUE(log.hasError(c.error)) << log.all();
            }
            std::string said;
            EXPECT_EQ(
                opensslVerdict(file, issuerFile, dir.file("leaf.pem"), dir.file("req.der"), pki->file("ca.crt"), said),
                c.openssl == kAsOurs ? c.status : c.openssl)
                << said;
        }
    }
}

// A delegated responder may be named like its CA, but for what RFC 4518 maps away (a zero-width
// space) or folds (a case difference beyond ASCII): the responderID then names both, and the reply's
// signer is the one whose key verifies it, as `openssl ocsp` finds the responder; so too under the
// CA's very name, which makes its certificate self-issued. Being named like the CA gives no authority: a signer under
// the CA's very name that the CA did not sign for OCSP is refused, named by name or by key hash. openssl makes the
// certificates and the replies.
TEST(Ocsp, AResponderNamedLikeItsCaIsFoundByItsKey) {
    SKIP_WITHOUT_PEER("openssl");
    pkitest::OpenSslPki pki;
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -utf8 ";
    pki.openssl("req -x509 " + ec + "-keyout ca.key -subj '/CN=Caisse \xc3\x89t\xc3\xa9' -days 2 " +
                "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign -out ca.pem");
    std::ofstream(pki.path("ocsp.ext")) << "extendedKeyUsage=OCSPSigning\n";
    const auto issue = [&](const std::string &name, const std::string &subject, const std::string &serial,
                           const std::string &ext) {
        pki.openssl("req -new " + ec + "-keyout " + name + ".key -subj '" + subject + "' -out " + name + ".csr");
        pki.openssl("x509 -req -in " + name + ".csr -CA ca.pem -CAkey ca.key -set_serial " + serial + " -days 2 " +
                    ext + " -out " + name + ".pem");
    };
    issue("leaf", "/CN=leaf.caisse", "0x52", "");
    std::ofstream(pki.path("index.txt")) << "V\t491231235959Z\t\t52\tunknown\t/CN=leaf.caisse\n";
    pki.openssl("ocsp -issuer ca.pem -cert leaf.pem -no_nonce -reqout req.der");
    OcspCert ca(pki.path("ca.pem")), leaf(pki.path("leaf.pem"));
    ASSERT_TRUE(ca.holder && leaf.holder);
    OcspCertId id;
    testsupport::RecordingLog setup;
    ASSERT_TRUE(ocspCertIdSha1(leaf.x(), ca.x(), id, setup)) << setup.all();
    const char *const caSubject = "/CN=Caisse \xc3\x89t\xc3\xa9";
    const char *const notSigned = "The OCSP responder's certificate is not signed by the issuer.";
    const struct {
        const char *what, *subject, *ext, *responderId;
        bool selfSigned;
        const char *refusal;
    } cases[] = {
        {"a zero-width space", "/CN=Caisse \xc3\x89t\xc3\xa9\xe2\x80\x8b", "-extfile ocsp.ext", "", false, nullptr},
        {"small letters", "/CN=Caisse \xc3\xa9t\xc3\xa9", "-extfile ocsp.ext", "", false, nullptr},
        {"small letters, by key hash", "/CN=Caisse \xc3\xa9t\xc3\xa9", "-extfile ocsp.ext", "-resp_key_id", false,
         nullptr},
        {"the CA's very name", caSubject, "-extfile ocsp.ext", "", false, nullptr},
        {"the CA's name without id-kp-OCSPSigning", caSubject, "", "", false,
         "The OCSP responder's certificate does not carry id-kp-OCSPSigning."},
        {"the CA's name, self-signed", caSubject, "-addext extendedKeyUsage=OCSPSigning", "", true, notSigned},
        {"the CA's name, self-signed, by key hash", caSubject, "-addext extendedKeyUsage=OCSPSigning", "-resp_key_id",
         true, notSigned},
    };
    int serial = 0x60;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "responder" + std::to_string(serial);
        if (c.selfSigned)
            pki.openssl("req -x509 " + ec + "-keyout " + name + ".key -subj '" + c.subject + "' -days 2 " + c.ext +
                        " -out " + name + ".pem");
        else
            issue(name, c.subject, std::to_string(serial), c.ext);
        ++serial;
        pki.openssl("ocsp -index index.txt -rsigner " + name + ".pem -rkey " + name +
                    ".key -CA ca.pem -reqin req.der -respout " + name + ".der -ndays 1 " + c.responderId);
        OcspCert responder(pki.path(name + ".pem"));
        ASSERT_TRUE(responder.holder);
        DataBuffer caName, responderName;
        ASSERT_TRUE(ca.x().getNameDer(true, caName) && responder.x().getNameDer(true, responderName));
        EXPECT_TRUE(x509NamesMatch(caName, responderName));
        bool ok = false;
        const std::string said =
            pki.openssl("ocsp -respin " + name + ".der -issuer ca.pem -cert leaf.pem -CAfile ca.pem -no_nonce", &ok);
        EXPECT_EQ(ok && said.find("Response verify OK") != std::string::npos, !c.refusal) << said;
        testsupport::RecordingLog log;
        EXPECT_EQ(ocspVerifiedCertStatus(OcspFile(pki.path(name + ".der")).bytes, ca.x(), id, DataBuffer(), log),
                  c.refusal ? -1 : 0)
            << log.all();
        if (c.refusal) {
            EXPECT_TRUE(log.hasError(c.refusal)) << log.all();
        }
    }
}

} // namespace

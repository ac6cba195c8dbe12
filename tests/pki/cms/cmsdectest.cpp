/*
 * Makes encrypted test messages with a Python helper and compares what the library decrypts with
 * what the helper printed. runHelper fills a Made with the shared output folder and one row of
 * fields per name; readDer and checkPkcs12Part then find files and expectations by that name, so
 * they need a successful run first. KeyRing separately turns PEM leaves and their keys into a
 * certificate collection. safeBags reduces decrypted bytes to a short text that can be compared
 * with a helper field.
 */
#include "pki/cms/cmsdectest.h"

#include <gtest/gtest.h>

#include "common/netpeers.h"
#include "sdk/codecs/base64.h"
#include "sdk/core/log.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/crypto/hashalg.h"
#include "sdk/pki/cert/certificate.h"
#include "sdk/pubkey/asn1.h"

using namespace sarvik;

namespace cmsdectest {

void runHelper(Made &made, const std::string &name, const std::vector<std::string> &runs) {
    const std::string script = std::string(SARVIK_SOURCE_DIR) + "/tests/pki/cms/cms_decrypt.py";
    std::string command;
    // The runs are chained with &&, so the first one that fails stops the rest, and each folds its
    // own stderr into the output.
    for (const std::string &run : runs)
        command += (command.empty() ? "" : " && ") + std::string("/usr/bin/python3 '") + script + "' " + run + " 2>&1";
    if (!testsupport::sharedFolder(name, command, {script}, made.dir, made.why)) return;
    for (const auto &row : testsupport::tabRows(made.dir.output)) {
        made.names.push_back(row[0]);
        made.fields[row[0]] = std::vector<std::string>(row.begin() + 1, row.end());
    }
}

void readDer(const Made &made, const std::string &name, DataBuffer &der) {
    const std::string bytes = testsupport::readFile(made.dir.file(name + ".der"));
    EXPECT_TRUE(der.append(bytes.data(), bytes.size()));
}

bool pemDer(const std::string &pem, DataBuffer &der) {
    // The first match is the end of the BEGIN line, since its opening dashes are followed by a
    // letter. Adding 6 skips the five dashes and the newline, leaving just the base64 body.
    const size_t begin = pem.find("-----\n");
    const size_t end = pem.find("-----END");
    if (begin == std::string::npos || end == std::string::npos || end < begin) return false;
    const std::string body = pem.substr(begin + 6, end - begin - 6);
    return decodeBase64(body.data(), uint32_t(body.size()), der);
}

KeyRing::KeyRing(const std::string &pkiDir, const std::vector<std::string> &leaves)
    : m_certs(SystemCerts::createNewObject()) {
    LogNull log;
    for (const std::string &leaf : leaves) {
        const std::string pem = testsupport::readFile(pkiDir + "/" + leaf + ".crt");
        Certificate *cert = createFromText(pem.data(), uint32_t(pem.size()), nullptr, log);
        if (!cert) {
            ADD_FAILURE() << leaf << " does not load";
            continue;
        }
        DataBuffer key;
        EXPECT_TRUE(pemDer(testsupport::readFile(pkiDir + "/" + leaf + ".key"), key)) << leaf;
        EXPECT_TRUE(cert->setPrivateKeyDer(key, log)) << leaf;
        EXPECT_TRUE(m_certs->addCertificate_2(cert, log)) << leaf;
        // Gives up the reference from createFromText; the EXPECT checks above do not leave the
        // loop, so this runs even when one fails.
        cert->decRefCount();
    }
}

KeyRing::~KeyRing() {
    m_certs->decRefCount();
}

namespace {

const char kBagOidPrefix[] = "1.2.840.113549.1.12.10.1.";

// An empty result means the element could not be read as a SafeBag; a bag of another kind still
// counts and gives "bag".
std::string bagEntry(Asn1 *bag) {
    Asn1 *oid = bag ? bag->getSubItem(0) : nullptr;
    StringBuffer text;
    if (!oid || !oid->isOid() || !oid->getOidText(text) || !text.beginsWith(kBagOidPrefix)) return "";
    // sizeof counts the closing NUL, hence the - 1: "1.2.840.113549.1.12.10.1.3" leaves "3", a
    // certificate bag.
    const std::string kind = text.getString() + sizeof(kBagOidPrefix) - 1;
    if (kind == "1") return "key";
    if (kind == "2") return "shrouded";
    if (kind != "3") return "bag";
    // CertBag ::= SEQUENCE { certId, certValue [0] EXPLICIT OCTET STRING }
    Asn1 *value = bag->getSubItem(1);
    // A missing level turns into null and is passed down, so the single check on octets covers the
    // whole descent.
    Asn1 *certBag = value ? value->getSubItem(0) : nullptr;
    Asn1 *explicitCert = certBag ? certBag->getSubItem(1) : nullptr;
    Asn1 *octets = explicitCert ? explicitCert->getSubItem(0) : nullptr;
    DataBuffer der;
    if (!octets || !octets->isOctetString() || !octets->getContentDb(der)) return "";
    uint8_t digest[32];
    hashBytes(der.getData(), der.getSize(), kHashSha256, digest);
    return "cert:" + testsupport::toHex(digest, sizeof digest);
}

} // namespace

std::string safeBags(const DataBuffer &safeContents) {
    LogNull log;
    uint32_t used = 0;
    Asn1 *root = DecodeToAsn(safeContents.getData(), safeContents.getSize(), &used, log);
    if (!root) return "unreadable";
    // Bytes left over after the SEQUENCE make the input unreadable, while an empty SEQUENCE gives
    // an empty string.
    std::string out = used == safeContents.getSize() && root->isSequence() ? "" : "unreadable";
    for (int i = 0; out != "unreadable" && i < root->numSubItems(); ++i) {
        const std::string entry = bagEntry(root->getSubItem(i));
        // One unreadable bag discards the entries gathered so far and ends the loop through its
        // condition.
        out = entry.empty() ? "unreadable" : out + (out.empty() ? "" : ",") + entry;
    }
    root->decRefCount();
    return out;
}

void checkPkcs12Part(const Made &made, const std::string &name) {
    SCOPED_TRACE(name);
    const std::vector<std::string> &f = made.fields.at(name);
    ASSERT_EQ(f.size(), 3u) << (f.empty() ? "" : f[0]);
    ASSERT_EQ(f[0], "p12");
    DataBuffer der;
    readDer(made, name, der);
    Pkcs7 p7;
    testsupport::RecordingLog log;
    bool useMsCryptoApi = false;
    const char *password = f[1] == "(none)" ? nullptr : f[1].c_str();
    ASSERT_TRUE(p7.loadPkcs7Der(der, password, 0, useMsCryptoApi, nullptr, log)) << log.all();
    // Has to stop the test on another type, because the next line dereferences m_encryptedData.
    ASSERT_EQ(p7.getType(), uint32_t(kPkcs7EncryptedData));
    EXPECT_EQ(safeBags(p7.m_encryptedData->m_decrypted), f[2]);
}

} // namespace cmsdectest

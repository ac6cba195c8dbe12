// Every certificate file of python3-cryptography-vectors' x509/ and x509/custom/ folders: what our
// loader reads (DER, serial number, names, validity, key identifiers) agrees with what
// python3-cryptography reads, and a file python refuses is refused here too, with a line.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "common/codectest.h"
#include "common/netpeers.h"
#include "common/testsupport.h"
#include "platform/certstore/certstore.h"
#include "sdk/codecs/base64.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/logger.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/core/xstring.h"
#include "sdk/pki/x509/x509.h"

using namespace sarvik;
using codectest::hexOf;

namespace {

// Python runs once and prints a line per certificate file, and the test goes through those lines
// in order. Each line begins with the path and either the DER in hex or the word "refused"; seven
// more fields follow for a certificate that loaded. The file is then read again from that path and
// given to our loader, and each value is turned into the script's notation before comparing. For
// key identifiers that means Base64 to hex, with "-" for an absent one.
std::string keyIdHex(const StringBuffer &b64) {
    if (b64.isEmpty()) return "-";
    DataBuffer bytes;
    EXPECT_TRUE(decodeBase64(b64.getString(), b64.getSize(), bytes));
    return hexOf(bytes);
}

TEST(PycaX509, EveryCertificateAgreesWithPythonCryptography) {
    SKIP_WITHOUT_PEER("/usr/bin/python3");
    int rc = 0;
    const std::string out = testsupport::runCommand(
        "/usr/bin/python3 '" + std::string(SARVIK_SOURCE_DIR) + "/tests/pki/x509/x509_pyca.py' 2>&1", &rc);
    // A run that names no refused file counts as incomplete, even with exit code 0. Standard error
    // is merged into the output, so the message shows Python's own complaint.
    if (rc != 0 || out.find("refused") == std::string::npos) {
        SKIP_OR_FAIL() << "python3-cryptography or its vectors are missing: " << out;
    }
    std::istringstream lines(out);
    std::string line;
    int agreed = 0, refused = 0;
    while (std::getline(lines, line)) {
        std::istringstream f(line);
        std::string path, der;
        f >> path >> der;
        const std::string bytes = testsupport::readFile(path);
        std::vector<std::vector<uint8_t>> certs;
        platform::certStoreParseFile(std::vector<uint8_t>(bytes.begin(), bytes.end()), certs);
        // When the store parser finds no certificate, the raw octets go to the loader, so a
        // refused file still gets its chance to fail with a logged reason.
        if (certs.empty()) certs.emplace_back(bytes.begin(), bytes.end());
        SarvikX509 *x = SarvikX509::createNewObject();
        _svLogger log;
        const bool loaded = x->loadX509DerAlt(certs[0].data(), static_cast<uint32_t>(certs[0].size()), nullptr, log);
        if (der == "refused") {
            StringBuffer why;
            log.getLogText(why);
            EXPECT_FALSE(loaded) << path << " loads here but python refuses it";
            EXPECT_TRUE(why.contains("  ")) << path << ": no reason logged";
            ++refused;
            // The continue skips the release at the end of the loop, so this branch drops the
            // reference itself.
            x->decRefCount();
            continue;
        }
        std::string serial, subject, issuer, notBefore, notAfter, ski, aki;
        f >> serial >> subject >> issuer >> notBefore >> notAfter >> ski >> aki;
        ASSERT_TRUE(loaded) << path;
        DataBuffer ours, subj, iss;
        ASSERT_TRUE(x->getDer(ours) && x->getNameDer(true, subj) && x->getNameDer(false, iss));
        EXPECT_EQ(hexOf(ours), der) << path;
        EXPECT_EQ(hexOf(subj), subject) << path;
        EXPECT_EQ(hexOf(iss), issuer) << path;
        StringBuffer ourSerial;
        ASSERT_TRUE(x->getSerialNumberHexSb(ourSerial));
        ourSerial.toLowerCase();
        std::string s = ourSerial.getString();
        // Serials are compared as text, so leading zeros go but one digit stays: "00c1" becomes
        // "c1" and "00" becomes "0".
        while (s.size() > 1 && s[0] == '0')
            s.erase(0, 1);
        if (serial != "neg") {
            EXPECT_EQ(s, serial) << path;
        }
        int64_t nb = 0, na = 0;
        EXPECT_TRUE(x->getValidityUnix(nb, na, log)) << path;
        EXPECT_EQ(std::to_string(nb), notBefore) << path;
        EXPECT_EQ(std::to_string(na), notAfter) << path;
        StringBuffer ourSki, ourAki;
        (void)x->getSubjectKeyIdentifier(ourSki, log);
        (void)x->getAuthorityKeyIdentifier(ourAki, log);
        // With "err" in the first identifier field neither identifier is compared.
        if (ski != "err") {
            EXPECT_EQ(keyIdHex(ourSki), ski) << path;
            EXPECT_EQ(keyIdHex(ourAki), aki) << path;
        }
        ++agreed;
        x->decRefCount();
    }
    EXPECT_GT(agreed, 80);
    EXPECT_GT(refused, 0);
}

} // namespace

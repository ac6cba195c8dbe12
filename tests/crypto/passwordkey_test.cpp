// Password keys and password-keyed AES, against Python's hashlib and the cryptography package.
#include <gtest/gtest.h>

#include <string>

#include "common/testsupport.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/crypto/cipher/aeswrap.h"
#include "sdk/crypto/pbkdf2.h"

using namespace sarvik;
using testsupport::runCommand;
using testsupport::toHex;

namespace {

// Runs the script with its standard error discarded and returns its output without line ends, or
// an empty string if the exit code is not 0. The script sits inside single quotes for the shell,
// so its own strings have to use double quotes.
std::string pythonLine(const std::string &script) {
    int rc = 0;
    std::string out = runCommand("/usr/bin/python3 -c '" + script + "' 2>/dev/null", &rc);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return rc == 0 ? out : std::string();
}

} // namespace

TEST(PasswordKey, Md5OfBytesThenMd5OfBase64) {
    if (!testsupport::haveProgram("/usr/bin/python3")) SKIP_OR_FAIL() << "python3 not found";
    for (std::string pw : {"", "secret", "p\xC3\xA4ssw\xC3\xB6rd with spaces and a long tail to wrap nothing"}) {
        DataBuffer key;
        ASSERT_TRUE(passwordKey32(pw.c_str(), key));
        ASSERT_EQ(key.getSize(), 32u);
        EXPECT_TRUE(key.isSecure());
        // The password travels as hex, so its non-ASCII bytes need no quoting and reach Python
        // unchanged. Each MD5 gives 16 bytes, and the two joined make the 32-byte key.
        std::string want =
            pythonLine("import hashlib,base64,sys; p=bytes.fromhex(\"" + toHex(testsupport::bytesOf(pw)) +
                       "\"); print(hashlib.md5(p).hexdigest()+hashlib.md5(base64.b64encode(p)).hexdigest())");
        ASSERT_FALSE(want.empty());
        EXPECT_EQ(toHex(key.getData(), key.getSize()), want) << pw;
    }
}

TEST(PasswordKey, AesWithPasswordMatchesCbcUnderThePasswordKey) {
    // A missing interpreter ends up here as well, since pythonLine then returns an empty string.
    if (pythonLine("import cryptography; print(1)") != "1") SKIP_OR_FAIL() << "python3-cryptography not installed";
    const std::string plain = "ticket secret 0123456789";
    DataBuffer none, enc, dec;
    LogNull log;
    ASSERT_TRUE(aesEncryptWithKey(256, "hunter2", none, plain.data(), plain.size(), enc, log));
    // The expected value is AES-256-CBC with a zero IV, which the call above must match when given
    // the empty buffer. The 24-byte text is padded with 8 bytes to 32, two AES blocks.
    std::string want = pythonLine(
        "import hashlib,base64; from cryptography.hazmat.primitives import padding; "
        "from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes; p=b\"hunter2\"; "
        "k=hashlib.md5(p).digest()+hashlib.md5(base64.b64encode(p)).digest(); "
        "pd=padding.PKCS7(128).padder(); d=pd.update(b\"" +
        plain +
        "\")+pd.finalize(); "
        "e=Cipher(algorithms.AES(k),modes.CBC(bytes(16))).encryptor(); print((e.update(d)+e.finalize()).hex())");
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(toHex(enc.getData(), enc.getSize()), want);
    // Decryption must also strip the padding, giving back 24 bytes and not 32.
    ASSERT_TRUE(aesDecryptWithKey(256, "hunter2", none, enc.getData(), enc.getSize(), dec, log));
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(dec.getData()), dec.getSize()), plain);
}

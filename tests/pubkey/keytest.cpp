#include "keytest.h"

#include "sdk/codecs/base64.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/crypto/hashalg.h"
#include "sdk/crypto/sha2.h"
#include "sdk/pubkey/rsakey.h"

#include <cctype>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>

namespace keytest {

void setMp(sarvik::mp_int &v, const Bytes &bytes) {
    ASSERT_TRUE(sarvik::mp_int::loadBigEndian(&v, bytes.data(), static_cast<int64_t>(bytes.size())));
}

void setMpHex(sarvik::mp_int &v, const std::string &hex) {
    setMp(v, testsupport::fromHex(hex));
}

// Outside the SDK's allocator: tests that make its allocations fail format their results too.
Bytes mpBytes(const sarvik::mp_int &v) {
    if (!v.digits) return {};
    Bytes out(static_cast<size_t>(sarvik::mp_int::byteCount(&v)));
    if (!out.empty()) sarvik::mp_int::toBigEndian(&v, out.data());
    return out;
}

std::string mpHex(const sarvik::mp_int &v) {
    return testsupport::toHex(mpBytes(v));
}

std::string lower(std::string s) {
    for (char &c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

Bytes sha224(const Bytes &msg) {
    std::unique_ptr<sarvik::_svSha2> h(sarvik::_svSha2::createNewObject(224));
    h->update(msg.data(), static_cast<uint32_t>(msg.size()));
    Bytes out(28);
    h->final(out.data());
    return out;
}

Bytes digest(int hashId, const Bytes &msg) {
    sarvik::DataBuffer out;
    EXPECT_TRUE(sarvik::hashBytesToDb(msg.data(), static_cast<uint32_t>(msg.size()), hashId, out));
    return bytesOf(out);
}

Bytes namedDigest(const std::string &hashName, const Bytes &msg) {
    if (hashName == "SHA-224") return sha224(msg);
    const int id = hashName == "SHA-1"     ? sarvik::kHashSha1
                   : hashName == "SHA-256" ? sarvik::kHashSha256
                   : hashName == "SHA-384" ? sarvik::kHashSha384
                                           : sarvik::kHashSha512;
    EXPECT_TRUE(hashName == "SHA-1" || hashName == "SHA-256" || hashName == "SHA-384" || hashName == "SHA-512")
        << hashName;
    return digest(id, msg);
}

Bytes pemToDer(const std::string &pem) {
    const size_t begin = pem.find("-----BEGIN ");
    if (begin == std::string::npos) return {};
    const size_t body = pem.find('\n', begin);
    const size_t end = pem.find("-----END ", body);
    if (body == std::string::npos || end == std::string::npos) return {};
    const std::string b64 = pem.substr(body + 1, end - body - 1);
    sarvik::DataBuffer der;
    sarvik::decodeBase64(b64.data(), static_cast<uint32_t>(b64.size()), der);
    return bytesOf(der);
}

Bytes readBytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.good()) << path;
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void writeBytes(const std::string &path, const Bytes &bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    EXPECT_TRUE(out.good()) << path;
}

std::string run(const std::string &cmd) {
    int status = -1;
    std::string out = testsupport::runCommand(cmd, &status);
    EXPECT_EQ(status, 0) << cmd;
    return out;
}

bool haveOpenssl() {
    return testsupport::haveProgram("openssl");
}

bool havePythonCryptography() {
    static const bool have =
        testsupport::haveProgram("/usr/bin/python3") &&
        testsupport::runCommand("/usr/bin/python3 -c 'import cryptography' 2>/dev/null && echo ok") == "ok\n";
    return have;
}

std::string python(const std::string &script, const std::string &args) {
    testsupport::TempDir dir;
    const std::string path = dir.file("script.py");
    std::ofstream(path) << script;
    return run("/usr/bin/python3 " + path + " " + args);
}

namespace {

bool isHexLine(const std::string &line) {
    bool any = false;
    for (char c : line) {
        if (std::isxdigit(static_cast<unsigned char>(c)))
            any = true;
        else if (c != ' ' && c != '\t' && c != '\r')
            return false;
    }
    return any;
}

} // namespace

LabFile readLabFile(const std::string &path) {
    std::ifstream in(path);
    EXPECT_TRUE(in.good()) << path;
    LabFile file;
    bool privateSection = false;
    Bytes *field = nullptr;
    std::string hex, line;
    auto flush = [&] {
        if (field) *field = testsupport::fromHex(hex);
        field = nullptr;
        hex.clear();
    };
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (field && isHexLine(line)) {
            hex += line;
            continue;
        }
        if (line.rfind("# ", 0) != 0) continue;
        flush();
        std::string label = line.substr(2);
        while (!label.empty() && label.back() == ' ')
            label.pop_back();
        if (label == "Public key") {
            file.keys.emplace_back();
            privateSection = false;
            continue;
        }
        if (label == "Private key") {
            privateSection = true;
            continue;
        }
        if (label.empty() || label.back() != ':' || file.keys.empty()) continue;
        label.pop_back();
        LabKey &k = file.keys.back();
        if (label == "Modulus")
            field = &k.n;
        else if (label == "Exponent")
            field = privateSection ? &k.d : &k.e;
        else if (label == "Prime 1")
            field = &k.p;
        else if (label == "Prime 2")
            field = &k.q;
        else if (label == "Prime exponent 1")
            field = &k.dp;
        else if (label == "Prime exponent 2")
            field = &k.dq;
        else if (label == "Coefficient")
            field = &k.qinv;
        else if (label == "Message" || label == "Message to be signed") {
            file.examples.emplace_back();
            file.examples.back().key = static_cast<int>(file.keys.size()) - 1;
            field = &file.examples.back().message;
        } else if ((label == "Seed" || label == "Salt") && !file.examples.empty())
            field = &file.examples.back().seed;
        else if ((label == "Encryption" || label == "Signature") && !file.examples.empty())
            field = &file.examples.back().output;
    }
    flush();
    return file;
}

void labKey(const LabKey &k, sarvik::rsa_key &key) {
    key.clear();
    setMp(key.n, k.n);
    setMp(key.e, k.e);
    setMp(key.d, k.d);
    setMp(key.p, k.p);
    setMp(key.q, k.q);
    setMp(key.dP, k.dp);
    setMp(key.dQ, k.dq);
    setMp(key.qInv, k.qinv);
    key.keyType = 1;
}

} // namespace keytest

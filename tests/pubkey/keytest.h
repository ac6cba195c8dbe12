// Helpers shared by the RSA, DSA and Diffie-Hellman tests: bytes in and out of the SDK's buffers,
// keys from hex and files, the labelled-hex vector files of RSA Laboratories, and peers run through
// the shell (openssl, python3-cryptography, ssh-keygen).
#pragma once

#include "asn1test.h"
#include "common/testsupport.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/logger.h"
#include "sdk/pubkey/mpint.h"

#include <string>
#include <utility>
#include <vector>

namespace sarvik {
class rsa_key;
class dsa_key;
class SarvikBignum;
} // namespace sarvik

namespace keytest {

using Bytes = std::vector<uint8_t>;

inline Bytes bytesOf(const sarvik::DataBuffer &db) {
    return Bytes(db.getData(), db.getData() + db.getSize());
}
using codectest::hexOf;
// A buffer holding the bytes (an owned copy).
struct Buf : sarvik::DataBuffer {
    Buf() = default;
    explicit Buf(const Bytes &b) { asn1test::mustSucceed(append(b.data(), b.size()), "filling a buffer"); }
    explicit Buf(const std::string &s) { asn1test::mustSucceed(append(s.data(), s.size()), "filling a buffer"); }
};

void setMp(sarvik::mp_int &v, const Bytes &bytes);
void setMpHex(sarvik::mp_int &v, const std::string &hex);
Bytes mpBytes(const sarvik::mp_int &v);
std::string mpHex(const sarvik::mp_int &v); // lower case, no leading zeros ("" for zero)

using codectest::logText;

// The text in lower case (ASCII).
std::string lower(std::string s);

// SHA-224, which the hash registry has no id for (the DSA tests need its digests).
Bytes sha224(const Bytes &msg);
// The digest of a message under a registry id, and under a hash named as the published vector
// files name it ("SHA-1", "SHA-224", "SHA-256", "SHA-384" or "SHA-512"; another name fails the test).
Bytes digest(int hashId, const Bytes &msg);
Bytes namedDigest(const std::string &hashName, const Bytes &msg);

// The DER of the first PEM block of a text (empty when there is none).
Bytes pemToDer(const std::string &pem);

// A file's bytes; a test failure when it cannot be read.
Bytes readBytes(const std::string &path);
void writeBytes(const std::string &path, const Bytes &bytes);

// Runs a shell command and fails the test when it exits non-zero; returns its standard output.
std::string run(const std::string &cmd);
bool haveOpenssl();
bool havePythonCryptography();
// Runs a python3 script (given as text) with the arguments; its standard output.
std::string python(const std::string &script, const std::string &args = "");

// The RSA Laboratories test-vector files (pkcs-1v2-1d2-vec, pkcs1v15*-vectors): keys given as
// labelled hex blocks, each followed by its examples.
struct LabKey {
    Bytes n, e, d, p, q, dp, dq, qinv;
};
struct LabExample {
    int key = 0;
    Bytes message, seed, output; // seed: the OAEP seed, PSS salt or PKCS#1 v1.5 padding string
};
struct LabFile {
    std::vector<LabKey> keys;
    std::vector<LabExample> examples;
};
LabFile readLabFile(const std::string &path);
// A private rsa_key from those values.
void labKey(const LabKey &k, sarvik::rsa_key &key);

} // namespace keytest

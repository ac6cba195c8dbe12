// The TLS record reader for each protection kind, with fixed keys: the first byte picks the kind
// (none, RC4 with SHA-1, CBC under TLS 1.0 and 1.2 with SHA-1, SHA-256 and SHA-384, GCM and
// ChaCha20-Poly1305 under TLS 1.2 and 1.3), the second the content type and whether the rest is
// sealed first (and then has one byte flipped at the position the third byte gives), so both the
// refusals and the paths of good records are reached.
#include <cstddef>
#include <cstdint>

#include "sdk/core/log.h"
#include "sdk/tls/tlsrecord.h"
#include "sdk/tls/tlsversions.h"

using namespace sarvik;

namespace {

struct Kind {
    uint16_t suite;
    int minor;
};

const Kind kKinds[] = {{0x0000, 3}, {0x0005, 3}, {0x002f, 1}, {0x002f, 3}, {0x003c, 3}, {0xc028, 3},
                       {0x000a, 0}, {0xc02f, 3}, {0xcca8, 3}, {0x1301, 4}, {0x1303, 4}, {0x1302, 4}};

bool keyed(TlsSecurityParams &p, const TlsCipherSuite &s, bool write, uint32_t ivLen) {
    static const uint8_t key[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    static const uint8_t mac[48] = {9, 9, 9};
    static const uint8_t iv[16] = {7, 7, 7, 7};
    LogNull quiet;
    return s.id == 0 || p.installKeys(s, write, key, mac, iv, ivLen, quiet);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 3 || size > 20000) return 0;
    const Kind &k = kKinds[data[0] % (sizeof(kKinds) / sizeof(kKinds[0]))];
    const int type = 20 + (data[1] & 3);
    const bool seal = data[1] & 4;
    const TlsCipherSuite *found = findCipherSuiteById(k.suite);
    const TlsCipherSuite &s = found ? *found : kTlsNullSuite;
    const uint32_t ivLen = k.minor == kTls13 ? 12 : static_cast<uint32_t>(s.fixedIvLen);
    TlsSecurityParams reader, writer;
    if (!keyed(reader, s, false, ivLen) || !keyed(writer, s, true, ivLen)) return 0;
    LogNull quiet;
    TlsRawRecord rec;
    rec.contentType = k.minor == kTls13 && s.id ? kTlsApplicationData : type;
    rec.major = 3;
    rec.minor = k.minor == kTls13 ? 3 : k.minor;
    const uint8_t *body = data + 3;
    const uint32_t n = static_cast<uint32_t>(size - 3);
    if (seal && n <= kTlsMaxPlaintext) {
        uint32_t len = n;
        if (!writer.encryptFragment(type, 3, k.minor, body, len, rec.content, quiet)) return 0;
        if (rec.content.getSize() > 0) rec.content.getData()[data[2] % rec.content.getSize()] ^= data[2] & 0x80 ? 1 : 0;
    } else {
        if (!rec.content.append(body, n)) return 0;
    }
    int reason = 0;
    reader.removeProtection(rec, k.minor == kTls13, reason, quiet);
    return 0;
}

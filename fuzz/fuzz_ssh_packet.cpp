// SSH binary packets read with fixed keys from a peer that sends anything. The first input byte
// picks the suite (plain; aes128-cbc with hmac-sha1; aes128-ctr with hmac-sha2-256-etm@openssh.com;
// chacha20-poly1305@openssh.com; plain with zlib); the rest is the byte stream, read packet after
// packet. Key i (A to F) has the bytes 0x11 * (i + 1) + 3 * j. A payload is never longer than a
// packet can hold (or 256 KiB inflated), a packet refused is fatal, and nothing moves the sequence
// number but an accepted packet.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzzcheck.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/ssh/sshpacket.h"

using namespace sarvik;

namespace {

class InputSource : public SshPacketSource {
public:
    InputSource(const uint8_t *data, size_t size) : m_data(data), m_left(size) {}
    bool readBytes(uint32_t n, DataBuffer &out, LogBase &) override {
        if (m_left < n || !out.append(m_data, n)) return false;
        take(n);
        return true;
    }

private:
    void take(uint32_t n) {
        m_data += n;
        m_left -= n;
    }
    const uint8_t *m_data;
    size_t m_left;
};

struct Suite {
    int cipher, mac;
    bool zlib;
};

const Suite kSuites[] = {{kSshCipherNone, kSshMacNone, false},
                         {kSshAes128Cbc, kSshHmacSha1, false},
                         {kSshAes128Ctr, kSshHmacSha256Etm, false},
                         {kSshChaChaPoly, kSshMacNone, false},
                         {kSshCipherNone, kSshMacNone, true}};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const Suite &s = kSuites[data[0] % (sizeof kSuites / sizeof kSuites[0])];
    DataBuffer keys[6];
    for (int i = 0; i < 6; ++i)
        for (int j = 0; j < 64; ++j)
            check(keys[i].appendByte(static_cast<uint8_t>(0x11 * (i + 1) + 3 * j)));
    LogNull log;
    SshPacketDirection in;
    // The receiving end of the client-to-server direction: C, A and E.
    check(in.install(false, s.cipher, s.mac, s.zlib, keys[2], keys[0], keys[4], false, log));
    InputSource src(data + 1, size - 1);
    for (uint32_t n = 0; n < 64; ++n) {
        DataBuffer payload;
        bool fatal = false;
        const bool ok = in.open(src, payload, fatal, log);
        check(in.seq() == (ok ? n + 1 : n));
        if (!ok) {
            check(payload.getSize() == 0);
            break;
        }
        check(payload.getSize() <= (s.zlib ? kSshMaxInflatedPayload : kSshMaxPacketLength));
    }
    return 0;
}

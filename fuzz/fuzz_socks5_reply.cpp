// SOCKS replies from a proxy that sends anything: the SOCKS5 method choice and login status (when
// the first byte asks for them), then the CONNECT reply, each read from what is left of the input;
// or, when the first byte says so, a SOCKS4 reply. A reply that is accepted must carry the version
// byte of its kind and have been read exactly as its layout says; a SOCKS5 CONNECT reply must give
// back its bound address in the form of its type and its two-byte port.
#include <cstdint>
#include <cstring>

#include "fuzzcheck.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/net/ipaddrtext.h"
#include "sdk/net/socksproto.h"

using namespace sarvik;

namespace {

class InputSource : public SocksReplySource {
public:
    InputSource(const uint8_t *data, size_t size) : m_data(data), m_size(size) {}
    bool readExact(uint32_t n, DataBuffer &out, LogBase &) override {
        out.clear();
        if (m_size - m_pos < n) {
            m_pos = m_size;
            return false;
        }
        const bool ok = out.append(m_data + m_pos, n);
        m_pos += n;
        return ok;
    }
    size_t position() const { return m_pos; }

private:
    const uint8_t *m_data;
    size_t m_size;
    size_t m_pos = 0;
};

// The reply was accepted: its length, address and port must be what it says.
void checkAccepted(const uint8_t *reply, size_t consumed, const StringBuffer &address, int port) {
    size_t addressLength = 0;
    uint8_t bytes[16];
    switch (reply[3]) {
    case 1:
        addressLength = 4;
        check(parseIpv4Text(address.getString(), bytes) && std::memcmp(bytes, reply + 4, 4) == 0);
        break;
    case 4:
        addressLength = 16;
        check(parseIpv6Text(address.getString(), bytes) && std::memcmp(bytes, reply + 4, 16) == 0);
        break;
    case 3:
        addressLength = 1 + size_t(reply[4]);
        check(address.getSize() <= reply[4] && std::memcmp(address.getString(), reply + 5, address.getSize()) == 0);
        break;
    default:
        check(false);
    }
    check(reply[0] == 5 && reply[1] == 0);
    check(consumed == 4 + addressLength + 2);
    check(port == (reply[4 + addressLength] << 8 | reply[5 + addressLength]));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const uint8_t mode = data[0];
    InputSource source(data + 1, size - 1);
    LogNull log;
    log.setVerbose((mode & 4) != 0);
    const uint8_t *input = data + 1;
    uint8_t verdict = 0;
    if (mode & 8) {
        if (readSocks4Reply(source, &verdict, log)) check(source.position() == 8 && input[0] == 0);
        return 0;
    }
    if (mode & 1) {
        if (!readSocks5MethodChoice(source, &verdict, log)) return 0;
        check(input[source.position() - 2] == 5);
    }
    if (mode & 2) {
        if (!readSocks5LoginStatus(source, &verdict, log)) return 0;
        check(input[source.position() - 2] == 1);
    }
    const size_t start = source.position();
    StringBuffer address;
    int port = -1;
    if (readSocks5Reply(source, address, &port, log)) {
        checkAccepted(input + start, source.position() - start, address, port);
    } else {
        check(address.getSize() <= 255 && port == 0);
    }
    return 0;
}

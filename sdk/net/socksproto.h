// The bytes of the SOCKS proxy protocols: the SOCKS4 CONNECT request and its reply, and SOCKS5
// (RFC 1928) with the user name/password method (RFC 1929): method selection, login, CONNECT
// request and its reply. Requests are written with ByteWriter, replies read through ByteReader.
#pragma once

#include <cstdint>

namespace sarvik {

class DataBuffer;
class LogBase;
class StringBuffer;

// The one-byte length fields of SOCKS5 hold a user name, a password or a host name of at most this.
constexpr uint32_t kSocks5MaxField = 255;

constexpr uint8_t kSocks4Granted = 90;
constexpr uint8_t kSocks5NoAuthentication = 0;
constexpr uint8_t kSocks5UserPassword = 2;
constexpr uint8_t kSocks5NoAcceptableMethod = 0xff;

// Version 4, CONNECT, the port, the IPv4 address, the NUL-terminated user name.
[[nodiscard]] bool writeSocks4Request(int port, const uint8_t address[4], const StringBuffer &user, DataBuffer &out);
// The methods offered: "no authentication", and user name/password when a login is at hand.
[[nodiscard]] bool writeSocks5Greeting(bool offerUserPassword, DataBuffer &out);
// The RFC 1929 request; false when either text is longer than its length byte allows.
[[nodiscard]] bool writeSocks5Login(const StringBuffer &user, const StringBuffer &password, DataBuffer &out);
// CONNECT to an IPv4 address (type 1) when one is given, else to the host name (type 3).
[[nodiscard]] bool writeSocks5Connect(const uint8_t *ipv4, const StringBuffer &hostName, int port, DataBuffer &out);

// Where replies come from: exact-length reads, each bounded in time by the source.
class SocksReplySource {
public:
    virtual ~SocksReplySource() = default;
    // Exactly n bytes in out, which is emptied first; false when they did not all arrive.
    [[nodiscard]] virtual bool readExact(uint32_t n, DataBuffer &out, LogBase &log) = 0;
};

// Each reader checks the version byte that starts its reply (0 for SOCKS4, 5 for SOCKS5, 1 for the
// login) and fails, after the error line, on another.
// The SOCKS4 reply's code (kSocks4Granted when the proxy connected).
[[nodiscard]] bool readSocks4Reply(SocksReplySource &source, uint8_t *code, LogBase &log);
// The method the SOCKS5 proxy chose.
[[nodiscard]] bool readSocks5MethodChoice(SocksReplySource &source, uint8_t *method, LogBase &log);
// The status of the RFC 1929 login (0: accepted).
[[nodiscard]] bool readSocks5LoginStatus(SocksReplySource &source, uint8_t *status, LogBase &log);
// The reply to a SOCKS5 CONNECT, from its version byte to the port: the bound address as text
// (dotted IPv4, IPv6, or the domain name) and the bound port. False, after the error line, for a
// refusal, an unknown address type or a reply cut short.
[[nodiscard]] bool readSocks5Reply(SocksReplySource &source, StringBuffer &boundAddress, int *boundPort, LogBase &log);

// What a reply code means, for the log; null for a code the protocol does not define.
const char *socks4ReplyText(uint8_t code);
const char *socks5ReplyText(uint8_t code);

} // namespace sarvik

// SOCKS4 (the de-facto protocol, IPv4 only), RFC 1928 (SOCKS5) and RFC 1929 (its user name and
// password method).
#include "sdk/net/socksproto.h"

#include "sdk/core/bytereader.h"
#include "sdk/core/bytewriter.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/net/ipaddrtext.h"

namespace sarvik {

namespace {

constexpr uint8_t kSocks4Version = 4;
// The SOCKS4 reply carries 0 where the request carried its version.
constexpr uint8_t kSocks4ReplyVersion = 0;
constexpr uint8_t kSocks5Version = 5;
constexpr uint8_t kCommandConnect = 1;
// The login exchange carries its own version number, so its messages start with 1 even though they
// run inside a version 5 conversation.
constexpr uint8_t kLoginVersion = 1;
// Requests are written with types 1 and 3 only; the reply reader accepts all three.
constexpr uint8_t kAddressIpv4 = 1;
constexpr uint8_t kAddressDomain = 3;
constexpr uint8_t kAddressIpv6 = 4;

// Adds the bytes alone, with no terminator or length. The SOCKS4 request puts its own 0 after
// them, and addPrefixedText puts a length before them.
bool addText(ByteWriter &w, const StringBuffer &text) {
    return w.addBytes(text.getString(), text.getSize());
}

// Reserves one length byte, adds the text, then fills the byte in on closing: "bob" becomes 03 62
// 6f 62. A text over 255 bytes does not fit the length byte and makes the result false.
bool addPrefixedText(ByteWriter &w, const StringBuffer &text) {
    return w.openLengthPrefix(1) && addText(w, text) && w.closeLengthPrefix();
}

// n bytes from the proxy, laid out for reading; the error line when they do not all come.
bool readField(SocksReplySource &source, uint32_t n, const char *failText, DataBuffer &buf, ByteReader &r,
               LogBase &log) {
    // The size is compared as well, so code after a successful readField can count on exactly n
    // bytes being there.
    if (!source.readExact(n, buf, log) || buf.getSize() != n) return fail(failText, log);
    r = ByteReader(buf);
    return true;
}

// The first byte of every reply names its version; a proxy that answers with another speaks
// another protocol, and the rest of its bytes mean nothing here.
bool checkReplyVersion(ByteReader &r, uint8_t expected, const char *versionText, LogBase &log) {
    // Reading the version moves the reader on by one byte; callers rely on this to find the next
    // field with their next getU8.
    uint8_t version = 0;
    if (!r.getU8(version)) return false;
    if (version == expected) return true;
    log.logError(versionText);
    log.logDataLong("version", version);
    log.logDataLong("expectedVersion", expected);
    return false;
}

// The second byte of an n-byte reply of that version, the one that says how the request went.
bool readSecondByte(SocksReplySource &source, uint32_t n, uint8_t version, const char *failText,
                    const char *versionText, uint8_t *out, LogBase &log) {
    // All n bytes are taken off the connection although only the first two are looked at. Bytes
    // left behind would be read as the start of whatever comes next: for SOCKS4, six stray bytes
    // ahead of the target's own data.
    DataBuffer buf;
    ByteReader r;
    return readField(source, n, failText, buf, r, log) && checkReplyVersion(r, version, versionText, log) &&
           r.getU8(*out);
}

// IPv4 addresses have no length field in the reply; the type alone fixes the four bytes to read.
bool readBoundIpv4(SocksReplySource &source, StringBuffer &out, LogBase &log) {
    DataBuffer buf;
    ByteReader r;
    uint8_t address[4];
    if (!readField(source, 4, "Failed to receive IPv4 address from SOCKS5 server.", buf, r, log) ||
        !r.copyBytes(address, 4))
        return false;
    if (!ipv4ToText(address, out)) return fail("Out of memory for the SOCKS5 bound address.", log);
    log.logDataSb("responseIpv4Addr", out);
    return true;
}

bool readBoundIpv6(SocksReplySource &source, StringBuffer &out, LogBase &log) {
    DataBuffer buf;
    ByteReader r;
    uint8_t address[16];
    if (!readField(source, 16, "Failed to receive IPv6 address from SOCKS5 server.", buf, r, log) ||
        !r.copyBytes(address, 16))
        return false;
    if (!ipv6ToText(address, out)) return fail("Out of memory for the SOCKS5 bound address.", log);
    log.logDataSb("responseIpv6Addr", out);
    return true;
}

// A domain name comes as one length byte and then that many bytes, so it takes two reads: 0b
// announces the 11 bytes of "example.com".
bool readBoundDomain(SocksReplySource &source, StringBuffer &out, LogBase &log) {
    DataBuffer buf;
    ByteReader r;
    uint8_t length = 0;
    if (!readField(source, 1, "Failed to receive domain name length from SOCKS5 server.", buf, r, log) ||
        !r.getU8(length))
        return false;
    if (log.isVerbose()) log.logDataLong("domainNameLen", length);
    // The same buffer serves again because readExact empties it first, so the length byte does not
    // end up in the name.
    if (!readField(source, length, "Failed to receive domain name from SOCKS5 server.", buf, r, log)) return false;
    // This appends, so out must be empty on entry; readSocks5Reply clears it before choosing a
    // reader.
    if (!out.appendN(r.data(), r.remaining())) return fail("Out of memory for the SOCKS5 bound address.", log);
    log.logDataSb("domainName", out);
    return true;
}

} // namespace

bool writeSocks4Request(int port, const uint8_t address[4], const StringBuffer &user, DataBuffer &out) {
    ByteWriter w(out);
    return w.addU8(kSocks4Version) && w.addU8(kCommandConnect) && w.addU16BE(static_cast<uint16_t>(port)) &&
           w.addBytes(address, 4) && addText(w, user) && w.addU8(0) && w.finish();
}

bool writeSocks5Greeting(bool offerUserPassword, DataBuffer &out) {
    ByteWriter w(out);
    // The length prefix doubles as the method count, since each method is one byte: 05 01 00
    // without a login, 05 02 00 02 with one.
    bool ok = w.addU8(kSocks5Version) && w.openLengthPrefix(1) && w.addU8(kSocks5NoAuthentication);
    if (offerUserPassword) ok = ok && w.addU8(kSocks5UserPassword);
    return ok && w.closeLengthPrefix() && w.finish();
}

// User "bob" with password "pw" gives 01 03 62 6f 62 02 70 77.
bool writeSocks5Login(const StringBuffer &user, const StringBuffer &password, DataBuffer &out) {
    ByteWriter w(out);
    return w.addU8(kLoginVersion) && addPrefixedText(w, user) && addPrefixedText(w, password) && w.finish();
}

// With ipv4 set, hostName is ignored; with null, the name goes out unresolved and the proxy looks
// it up. For example.com port 443 the bytes are 05 01 00 03 0b, the 11 name bytes, then 01 bb.
bool writeSocks5Connect(const uint8_t *ipv4, const StringBuffer &hostName, int port, DataBuffer &out) {
    ByteWriter w(out);
    bool ok = w.addU8(kSocks5Version) && w.addU8(kCommandConnect) && w.addU8(0);
    if (ipv4) {
        ok = ok && w.addU8(kAddressIpv4) && w.addBytes(ipv4, 4);
    } else {
        ok = ok && w.addU8(kAddressDomain) && addPrefixedText(w, hostName);
    }
    return ok && w.addU16BE(static_cast<uint16_t>(port)) && w.finish();
}

// True means only that a well-formed reply came. A refusal such as 91 also returns true, so the
// caller must compare the code with kSocks4Granted.
bool readSocks4Reply(SocksReplySource &source, uint8_t *code, LogBase &log) {
    return readSecondByte(source, 8, kSocks4ReplyVersion, "Failed to receive reply to SOCKS4 connect request.",
                          "The SOCKS4 reply does not have version 0.", code, log);
}

// Also true when the proxy picked kSocks5NoAcceptableMethod; the caller has to look at the method
// before going on.
bool readSocks5MethodChoice(SocksReplySource &source, uint8_t *method, LogBase &log) {
    return readSecondByte(source, 2, kSocks5Version, "Failed to receive method-select reply from SOCKS5 server.",
                          "The SOCKS5 method-select reply does not have version 5.", method, log);
}

// A refused login returns true with a nonzero status, which the caller must check.
bool readSocks5LoginStatus(SocksReplySource &source, uint8_t *status, LogBase &log) {
    return readSecondByte(source, 2, kLoginVersion, "Failed to receive username/password reply from SOCKS5 server.",
                          "The SOCKS5 username/password reply does not have version 1.", status, log);
}

// The reply's length depends on its address type, so it is read in steps: four fixed bytes, the
// address, then the port. Asking for more than each step needs could wait for bytes that never
// come or swallow the target's first data.
bool readSocks5Reply(SocksReplySource &source, StringBuffer &boundAddress, int *boundPort, LogBase &log) {
    boundAddress.clear();
    *boundPort = 0;
    DataBuffer buf;
    ByteReader r;
    uint8_t status = 0, reserved = 0, addressType = 0;
    if (!readField(source, 4, "Failed to receive response from SOCKS5 server..", buf, r, log) ||
        !checkReplyVersion(r, kSocks5Version, "The SOCKS5 connect reply does not have version 5.", log) ||
        !r.getU8(status) || !r.getU8(reserved) || !r.getU8(addressType))
        return false;
    // The address and port of a refusal stay unread, so the connection cannot be used for another
    // exchange afterwards.
    if (status != 0) {
        log.logError("SOCKS5 server rejected connection request");
        log.logDataLong("status", status);
        if (const char *why = socks5ReplyText(status)) log.logDataStr("reason", why);
        return false;
    }
    if (log.isVerbose()) log.logDataLong("responseAddressType", addressType);
    bool ok;
    switch (addressType) {
    case kAddressIpv4:
        ok = readBoundIpv4(source, boundAddress, log);
        break;
    case kAddressDomain:
        ok = readBoundDomain(source, boundAddress, log);
        break;
    case kAddressIpv6:
        ok = readBoundIpv6(source, boundAddress, log);
        break;
    // Without a known type the address length is unknown, and the port after it cannot be found.
    default:
        return fail("Invalid response from SOCKS5 server", log);
    }
    uint16_t port = 0;
    // A failed address read stops here before the port is asked for. *boundPort then stays 0,
    // though boundAddress may already be filled if only the port is missing.
    if (!ok || !readField(source, 2, "Failed to receive port reply from SOCKS5 server.", buf, r, log) ||
        !r.getU16BE(port))
        return false;
    *boundPort = port;
    if (log.isVerbose()) log.logDataLong("responsePort", port);
    return true;
}

const char *socks4ReplyText(uint8_t code) {
    switch (code) {
    case 90:
        return "request granted";
    case 91:
        return "request rejected or failed";
    case 92:
        return "request rejected: the proxy cannot reach the client's identd";
    case 93:
        return "request rejected: identd reports another user";
    default:
        return nullptr;
    }
}

// The code is the index into the table, so the order of the texts matters: 5 gives "connection
// refused". The nine entries cover 0 to 8, and 9 or more gives null.
const char *socks5ReplyText(uint8_t code) {
    static const char *const kTexts[] = {
        "succeeded",
        "general SOCKS server failure",
        "connection not allowed by ruleset",
        "network unreachable",
        "host unreachable",
        "connection refused",
        "TTL expired",
        "command not supported",
        "address type not supported",
    };
    return code < sizeof kTexts / sizeof kTexts[0] ? kTexts[code] : nullptr;
}

} // namespace sarvik

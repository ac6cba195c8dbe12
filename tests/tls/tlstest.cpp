/*
 * Lets a single-threaded test drive the TLS engine without a real peer. A Wire joins an engine
 * endpoint to a plain loopback socket, so bytes fed at one end reach the engine and its output is
 * collected there. Other helpers bring the engine into a given state directly, with patterned keys
 * or a handshake marked as done. feedRecord skips the socket for input and uses the Wire only for
 * the endpoint and parameters the engine needs.
 */
#include "tls/tlstest.h"

#include <arpa/inet.h>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "sdk/core/stringbuffer.h"
#include "sdk/net/connsettings.h"
#include "sdk/net/sarviksocket.h"
#include "sdk/tls/tlshandshake.h"
#include "sdk/tls/tlshello.h"

namespace tlstest {

using namespace sarvik;

// Any failure leaves peer_ at -1, so a test has to check connected() before using the Wire.
Wire::Wire() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // Port 0 lets the kernel pick a free port, which getsockname then reads back. The backlog
    // completes the connection before accept4 is called, so one thread can play both sides.
    if (::bind(listener_, reinterpret_cast<sockaddr *>(&a), len) != 0 || ::listen(listener_, 1) != 0) return;
    ::getsockname(listener_, reinterpret_cast<sockaddr *>(&a), &len);
    _clsTls settings;
    LogNull quiet;
    SarvikSocket *s = ep.acquireSocket();
    const bool ok = s && s->connectSocket(StringBuffer("127.0.0.1"), ntohs(a.sin_port), settings, sp, quiet);
    ep.releaseUse();
    if (ok) peer_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
}

Wire::~Wire() {
    closePeer();
    if (listener_ >= 0) ::close(listener_);
}

void Wire::feed(const Bytes &bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed
        // connection into an error return, where SIGPIPE would end the test program.
        const ssize_t n = ::send(peer_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

// Waits up to 200 ms for the first bytes, then stops after 20 ms of silence or when the engine's
// end closes. An empty result therefore means that nothing came in time.
Bytes Wire::take() {
    Bytes out;
    uint8_t buf[65536];
    pollfd p{peer_, POLLIN, 0};
    // The engine has written before take() is called; a short wait lets loopback deliver it.
    while (::poll(&p, 1, out.empty() ? 200 : 20) > 0) {
        const ssize_t n = ::recv(peer_, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0) break;
        out.insert(out.end(), buf, buf + n);
    }
    return out;
}

void Wire::closePeer() {
    if (peer_ >= 0) ::close(peer_);
    // Makes a second call harmless, as when a test closes the peer and the destructor does so
    // again.
    peer_ = -1;
}

Bytes hex(const std::string &h) {
    return testsupport::fromHex(h);
}

Bytes slice(const Bytes &b, size_t from, size_t n) {
    if (from > b.size()) return {};
    // npos is tested first because adding it would wrap: 9 + npos is 8, an end before the start.
    const size_t end = n == std::string::npos || from + n > b.size() ? b.size() : from + n;
    return Bytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(end));
}

std::string toHex(const Bytes &b) {
    return testsupport::toHex(b);
}

const TlsCipherSuite &suite(uint16_t id) {
    const TlsCipherSuite *row = findCipherSuiteById(id);
    EXPECT_NE(row, nullptr) << std::hex << id;
    // The null suite stands in for a missing row, so the test goes on with a recorded failure and
    // a valid reference.
    return row ? *row : kTlsNullSuite;
}

bool installFixedKeys(TlsSecurityParams &params, const TlsCipherSuite &s, bool forWrite, const Bytes &key,
                      const Bytes &mac, const Bytes &iv, uint32_t ivLen) {
    // installKeys gets no length for key or MAC secret, so bytes given by a test must be as long
    // as the suite needs. The default secret of 48 bytes is enough for SHA-384.
    Bytes k = key.empty() ? Bytes(static_cast<size_t>(s.keyLen), 0x11) : key;
    Bytes m = mac.empty() ? Bytes(48, 0x22) : mac;
    const uint32_t n = ivLen ? ivLen : static_cast<uint32_t>(s.fixedIvLen);
    // At least one byte, so that data() has something to point to when the suite has no fixed IV.
    Bytes v = iv.empty() ? Bytes(n ? n : 1, 0x33) : iv;
    LogNull quiet;
    return params.installKeys(s, forWrite, k.data(), m.data(), v.data(), n, quiet);
}

bool installFixedProtection(TlsProtocol &e, const TlsCipherSuite &s, bool forWrite, const Bytes &key, const Bytes &mac,
                            const Bytes &iv, uint32_t ivLen) {
    TlsSecurityParams *params = TlsSecurityParams::createNewObject();
    // (No bytes are held and no other thread sends: the endpoint is never used.)
    TlsEndpoint ep;
    SocketParams sp(nullptr);
    LogNull quiet;
    if (params && installFixedKeys(*params, s, forWrite, key, mac, iv, ivLen))
        return e.installProtection(forWrite, params, ep, sp, quiet);
    // Reached only when no keys were installed; otherwise params has been handed to the engine and
    // must not be deleted here.
    delete params;
    return false;
}

bool completeTls12Handshake(TlsProtocol &e, bool server, SocketParams &sp, LogBase &log, bool secureRenegotiation) {
    EXPECT_TRUE(e.agreeVersion(3, kTls12));
    e.handshakeStarting(server, sp);
    TlsHandshakeState *hs = e.beginHandshake(false);
    if (hs && secureRenegotiation) {
        TlsHandshakeState::takeInto(hs->clientHello, TlsClientHello::createNewObject());
        TlsServerHello *hello = TlsServerHello::createNewObject();
        hello->renegotiationInfo = true;
        TlsHandshakeState::takeInto(hs->serverHello, hello);
        // takeInto hands each object to the handshake state. The two sides get different patterns,
        // 0x44 and 0x55, so swapped verify data would be noticed.
        for (TlsFinished **slot : {&hs->clientFinished, &hs->serverFinished}) {
            TlsFinished *fin = TlsFinished::createNewObject();
            fin->verifyDataLen = 12;
            memset(fin->verifyData, slot == &hs->clientFinished ? 0x44 : 0x55, 12);
            TlsHandshakeState::takeInto(*slot, fin);
        }
    }
    TlsEndpoint ep;
    // endHandshake runs whether or not this succeeds, so the result is kept first.
    const bool done = hs && e.handshakeDone(*hs, ep, sp, log);
    e.endHandshake();
    return done;
}

bool feedRecord(TlsProtocol &e, int contentType, const Bytes &content, Wire &wire, LogBase &log) {
    TlsIncomingSummary summary;
    return e.processPlainRecord(contentType, content.data(), static_cast<uint32_t>(content.size()), wire.ep, wire.sp,
                                summary, log);
}

} // namespace tlstest

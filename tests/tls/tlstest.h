// Shared by the TLS tests: a log that keeps its lines, an engine endpoint wired over loopback to a
// socket the test drives, installing fixed keys into a direction's protection, and a bounded wait.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "common/recordinglog.h"
#include "common/testsupport.h"
#include "sdk/core/log.h"
#include "sdk/net/socketparams.h"
#include "sdk/net/tlsendpoint.h"
#include "sdk/tls/tlshandshakestate.h"
#include "sdk/tls/tlsprotocol.h"

namespace tlstest {

using Bytes = std::vector<uint8_t>;

using testsupport::RecordingLog;

// An endpoint connected to a loopback socket: what the test writes to the peer end arrives at
// the engine, and what the engine sends can be taken from it.
class Wire {
public:
    Wire();
    ~Wire();
    Wire(const Wire &) = delete;
    Wire &operator=(const Wire &) = delete;

    bool connected() const { return peer_ >= 0; }
    void feed(const Bytes &bytes);
    // Everything the engine has sent so far (waits briefly for it to arrive).
    Bytes take();
    void closePeer();

    sarvik::TlsEndpoint ep;
    sarvik::SocketParams sp{nullptr};

private:
    int listener_ = -1;
    int peer_ = -1;
};

Bytes hex(const std::string &h);
Bytes slice(const Bytes &b, size_t from, size_t n = std::string::npos);
std::string toHex(const Bytes &b);
inline Bytes bytesOf(const sarvik::DataBuffer &db) {
    return Bytes(db.getData(), db.getData() + db.getSize());
}

// Gives a params object a suite's protection with keys, MAC secret and IV made of the byte
// patterns (key bytes 0x11.., MAC secret 0x22.., IV 0x33..) unless given.
bool installFixedKeys(sarvik::TlsSecurityParams &params, const sarvik::TlsCipherSuite &suite, bool forWrite,
                      const Bytes &key = {}, const Bytes &mac = {}, const Bytes &iv = {}, uint32_t ivLen = 0);

// The same keys as a direction's current protection of the engine.
bool installFixedProtection(sarvik::TlsProtocol &e, const sarvik::TlsCipherSuite &suite, bool forWrite,
                            const Bytes &key = {}, const Bytes &mac = {}, const Bytes &iv = {}, uint32_t ivLen = 0);

// The engine as a TLS 1.2 handshake on the side leaves it: its state freed, the handshake done;
// with secureRenegotiation, both hellos agreed on RFC 5746, so that the peer may renegotiate.
bool completeTls12Handshake(sarvik::TlsProtocol &e, bool server, sarvik::SocketParams &sp, sarvik::LogBase &log,
                            bool secureRenegotiation = false);

// One record's content handed to the engine as if it had just arrived unprotected.
bool feedRecord(sarvik::TlsProtocol &e, int contentType, const Bytes &content, Wire &wire, sarvik::LogBase &log);

// Waits (up to 20 seconds) until the condition holds.
template <class Condition> bool waitFor(Condition condition) {
    return testsupport::waitFor(condition, 20000);
}

// The first row of the table with the id.
const sarvik::TlsCipherSuite &suite(uint16_t id);

} // namespace tlstest

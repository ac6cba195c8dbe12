// tests/peers/signing_peer.py, the server that checks request signatures with Python's own
// libraries, in one of its modes with its configuration (JSON).
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "common/netpeers.h"
#include "common/testsupport.h"

namespace sarvik {
class DataBuffer;
}

namespace httptest {

// The bytes as a string.
std::string dbText(const sarvik::DataBuffer &db);

class SigningPeer {
public:
    // Over TLS with the test PKI's certificate for localhost when tls is set.
    bool start(const std::string &mode, const nlohmann::json &config, bool tls = false);
    int port() const { return m_peer.readyPort(); }
    std::string url(const std::string &path, const char *host = "127.0.0.1", bool tls = false) const;
    // One line a request: "ok PATH WHAT" or "bad PATH: REASON".
    std::string verdicts() const;
    std::string output() { return m_peer.output(); }

private:
    testsupport::TempDir m_dir;
    testsupport::Peer m_peer;
};

} // namespace httptest

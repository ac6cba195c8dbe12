/*
 * Runs the Python peer script as a child process, handing it a mode, a temporary directory and a
 * JSON configuration stored there. The script's verdicts are read back from a file in that
 * directory, and URLs are built from the port known after a successful start.
 */
#include "http/signingpeer.h"

#include <fstream>
#include <iterator>

#include "sdk/core/databuffer.h"

namespace httptest {

std::string dbText(const sarvik::DataBuffer &db) {
    return std::string(reinterpret_cast<const char *>(db.getData()), db.getSize());
}

bool SigningPeer::start(const std::string &mode, const nlohmann::json &config, bool tls) {
    testsupport::writeFile(m_dir.file("config.json"), config.dump());
    std::string cmd = "/usr/bin/python3 " + testsupport::peerScript("signing_peer.py") + " " + mode + " " +
                      m_dir.path() + " " + m_dir.file("config.json");
    if (tls) {
        std::string why;
        const testsupport::TestPki *pki = testsupport::testPki(&why);
        if (!pki) return false;
        cmd += " --cert " + pki->file("srv.chain.crt") + " --key " + pki->file("srv.key");
    }
    return m_peer.start(cmd, 0);
}

std::string SigningPeer::verdicts() const {
    // A file that does not exist yet reads as an empty string.
    std::ifstream in(m_dir.file("verdicts"), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Here tls picks just the scheme, so it must match what start() was given.
std::string SigningPeer::url(const std::string &path, const char *host, bool tls) const {
    return std::string(tls ? "https://" : "http://") + host + ":" + std::to_string(port()) + path;
}

} // namespace httptest

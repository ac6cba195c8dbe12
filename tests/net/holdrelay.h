// tests/peers/hold_relay.py for the tests of every connection kind: a relay to 127.0.0.1:target (0:
// a sink that only records) taking little into its own socket buffers, which stops reading from its
// client while told to, as a stalled network or a receiver that stops reading would.
#pragma once

#include <unistd.h>

#include <string>

#include "common/netpeers.h"
#include "common/testsupport.h"

namespace nettest {

struct HoldRelay {
    explicit HoldRelay(int target) {
        up = peer.start("/usr/bin/python3 " + testsupport::peerScript("hold_relay.py") + " " + std::to_string(target) +
                            " " + dir.file("record") + " " + dir.file("hold") + " 4096",
                        0);
    }
    int port() const { return peer.readyPort(); }
    // Stops or resumes reading from the client; true once the relay says it did.
    bool hold(bool on) {
        const char *said = on ? "holding" : "reading";
        const size_t before = count(said);
        if (on)
            testsupport::writeFile(dir.file("hold"), "");
        else
            ::unlink(dir.file("hold").c_str());
        return waitUntil([&] { return count(said) > before; });
    }
    // Everything the relay took from its clients.
    std::string record() const { return testsupport::readFile(dir.file("record")); }
    bool recorded(size_t bytes) {
        return waitUntil([&] { return record().size() >= bytes; });
    }
    bool connectionClosed() {
        return waitUntil([&] { return count("closed") > 0; });
    }

    testsupport::TempDir dir; // declared first: the relay stops before its folder goes
    testsupport::Peer peer;
    bool up = false;

private:
    size_t count(const char *line) const {
        const std::string out = peer.output(), wanted = std::string(line) + "\n";
        size_t n = 0;
        for (size_t at = out.find(wanted); at != std::string::npos; at = out.find(wanted, at + 1))
            ++n;
        return n;
    }
    template <class Done> static bool waitUntil(Done done) { return testsupport::waitFor(done, 20000); }
};

} // namespace nettest

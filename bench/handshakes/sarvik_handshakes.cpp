// A small client process of ours: count full TLS handshakes to localhost:port with the chain and
// the host name verified against the given root, then the heap bytes each one allocated. Timed as
// a whole command (process start included) beside libssl_handshakes.cpp by scripts/bench-ratios.
//   sarvik_handshakes <port> <root.pem> <count> <tls13|tls12> [cipher suite]
#include <cstdio>
#include <cstdlib>
#include <string>

#include "../alloccount.h"
#include "../benchtrust.h"
#include "sdk/core/log.h"
#include "sdk/core/logger.h"
#include "sdk/net/connsettings.h"
#include "sdk/net/socket2.h"
#include "sdk/net/socketparams.h"

using namespace sarvik;

int main(int argc, char **argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s <port> <root.pem> <count> <tls13|tls12> [cipher suite]\n", argv[0]);
        return 2;
    }
    const int port = std::atoi(argv[1]);
    const long count = std::atol(argv[3]);
    _clsTls settings;
    if (!benchtrust::startClient(argc, argv, settings)) return 1;
    LogNull log;
    const alloccount::Snapshot before = alloccount::now();
    for (long i = 0; i < count; ++i) {
        SocketParams sp(nullptr);
        Socket2 *s = Socket2::createNewObject();
        if (!s || !s->socket2Connect(StringBuffer("localhost"), port, true, settings, 10000, sp, log)) {
            // Once more with a log, to say why.
            _svLogger why;
            SocketParams again(nullptr);
            if (s) (void)s->socket2Connect(StringBuffer("localhost"), port, true, settings, 10000, again, why);
            StringBuffer text;
            (void)why.getLogText(text);
            std::fprintf(stderr, "handshake %ld failed\n%s\n", i + 1, text.getString());
            if (s) s->decRefCount();
            return 1;
        }
        s->closeConnection(true, false, 1000, log, nullptr, true);
        s->decRefCount();
    }
    const alloccount::Snapshot after = alloccount::now();
    if (alloccount::available() && count > 0)
        std::printf("allocated_bytes_per_handshake %llu\n",
                    static_cast<unsigned long long>((after.allocatedBytes - before.allocatedBytes) / count));
    return 0;
}

// A small client process of ours that opens count verified TLS connections to localhost:port, holds
// them all open and idle, then closes them and exits: scripts/bench-ratios (--idle) reads its peak
// resident memory beside libssl_idle.cpp's. It also reports the heap each idle connection holds and
// the most heap one handshake needed above what was held before it.
//   sarvik_idle <port> <root.pem> <count> <tls13|tls12> [cipher suite]
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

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
    std::vector<Socket2 *> open;
    open.reserve(static_cast<size_t>(count > 0 ? count : 0));
    alloccount::IdleTally tally;
    int rc = 0;
    for (long i = 0; i < count; ++i) {
        alloccount::resetPeak();
        SocketParams sp(nullptr);
        Socket2 *s = Socket2::createNewObject();
        if (!s || !s->socket2Connect(StringBuffer("localhost"), port, true, settings, 10000, sp, log)) {
            std::fprintf(stderr, "connection %ld failed\n", i + 1);
            if (s) s->decRefCount();
            rc = 1;
            break;
        }
        open.push_back(s);
        tally.add(i, count);
    }
    if (rc == 0) tally.print(count);
    for (Socket2 *s : open) {
        s->closeConnection(true, false, 1000, log, nullptr, true);
        s->decRefCount();
    }
    return rc;
}

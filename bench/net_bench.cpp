// Loopback bulk transfer: 64 MiB sent through a plain Socket2 connection (default and 256 KiB send
// chunks) beside the same bytes sent
// with POSIX send(2) on a blocking socket; a thread on the other end drains with recv(2).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <thread>
#include <vector>

#include "sdk/core/log.h"
#include "sdk/net/connsettings.h"
#include "sdk/net/socket2.h"
#include "sdk/net/socketparams.h"

using namespace sarvik;

namespace {

// 67,108,864 bytes, sent as 256 pieces of 262,144. kTotal has to stay a multiple of kPiece, or the
// loops would send more than the byte count they report.
constexpr size_t kTotal = 64u << 20;
constexpr size_t kPiece = 256u << 10;

// The receiving end: a listener on a loopback port and a thread that accepts one connection and
// discards what arrives until the stream ends.
struct Sink {
    int lfd = -1, port = 0;
    std::thread drain;
    Sink() {
        lfd = socket(AF_INET, SOCK_STREAM, 0);
        // The zeroed address leaves the port at 0, so the kernel picks a free one at bind;
        // getsockname then reads back which one it was.
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sa;
        bind(lfd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
        listen(lfd, 1);
        getsockname(lfd, reinterpret_cast<sockaddr *>(&sa), &len);
        port = ntohs(sa.sin_port);
        // Started after listen and after port is set, so a client may connect as soon as the
        // constructor returns; the connection waits in the backlog until accept takes it.
        drain = std::thread([this] {
            const int c = accept(lfd, nullptr, nullptr);
            std::vector<char> buf(1 << 20);
            while (recv(c, buf.data(), buf.size(), 0) > 0) {}
            close(c);
        });
    }
    ~Sink() {
        // Returns only when the sender has closed its connection, so each benchmark closes its
        // socket before sink goes out of scope.
        drain.join();
        close(lfd);
    }
};

void Socket2_LoopbackSend(benchmark::State &state) {
    const std::vector<uint8_t> data(kPiece, 0x5a);
    Sink sink;
    RcRef<Socket2> s(Socket2::createNewObject());
    _clsTls settings;
    SocketParams sp(nullptr);
    LogNull log;
    if (!s->socket2Connect(StringBuffer("127.0.0.1"), sink.port, false, settings, 5000, sp, log)) {
        state.SkipWithError("connect failed");
        return;
    }
    for (auto _ : state) {
        for (size_t done = 0; done < kTotal; done += kPiece) {
            uint32_t sent = 0;
            if (!s->sendBytes(data.data(), kPiece, uint32_t(state.range(0)), false, 30000, &sent, log, sp))
                state.SkipWithError("send failed");
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTotal));
    s->closeConnection(false, false, 1000, log, nullptr, false);
}

void Posix_LoopbackSend(benchmark::State &state) {
    const std::vector<uint8_t> data(kPiece, 0x5a);
    Sink sink;
    const int c = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(sink.port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connect(c, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    for (auto _ : state) {
        for (size_t done = 0; done < kTotal; done += kPiece) {
            // send may accept only part of a piece: if it takes 200,000 of the 262,144 bytes, the
            // next call starts at that offset with 62,144 left.
            for (size_t off = 0; off < kPiece;) {
                // MSG_NOSIGNAL makes a closed peer an error return instead of a SIGPIPE that would
                // end the process.
                const ssize_t n = send(c, data.data() + off, kPiece - off, MSG_NOSIGNAL);
                if (n <= 0) break;
                off += size_t(n);
            }
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTotal));
    // Gives the drain thread its end of stream, which the join in the Sink destructor waits for.
    close(c);
}

} // namespace

// Argument: the send chunk size (0: the socket's default of 16,800 bytes).
BENCHMARK(Socket2_LoopbackSend)->Arg(0)->Arg(262144)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(Posix_LoopbackSend)->Unit(benchmark::kMillisecond)->MinTime(2.0);

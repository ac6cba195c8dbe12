// An HTTP response from a server that sends anything: the head read (bounded), its parse, the body
// by Content-Length, chunks or the close, and gzip undone, over a loopback connection whose peer
// writes the input and closes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/core/output.h"
#include "sdk/http/httpconnection.h"
#include "sdk/http/httpcontrol.h"
#include "sdk/http/httpresult.h"
#include "sdk/net/connsettings.h"
#include "sdk/net/socketparams.h"

using namespace sarvik;

namespace {

// One loopback listener for the whole run.
int listenerPort(int *fd) {
    static int lfd = -1, port = 0;
    if (lfd < 0) {
        lfd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sa;
        bind(lfd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
        listen(lfd, 4);
        getsockname(lfd, reinterpret_cast<sockaddr *>(&sa), &len);
        port = ntohs(sa.sin_port);
    }
    *fd = lfd;
    return port;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    int lfd = -1;
    const int port = listenerPort(&lfd);
    HttpConnectionRc *conn = HttpConnectionRc::createNewObject();
    conn->incRefCount();
    HttpControl control;
    control.m_readTimeoutMs = 2000;
    control.m_maxResponseSize = 1 << 20;
    _clsTls settings;
    SocketParams sp(nullptr);
    LogNull log;
    if (conn->openHttpConnection(control, settings, "127.0.0.1", port, false, false, sp, log)) {
        const int peer = accept(lfd, nullptr, nullptr);
        if (peer >= 0) {
            // Inputs of fuzzing size fit the socket buffers; then the end of stream.
            if (size) (void)!write(peer, data, size);
            close(peer);
            DataBuffer head;
            HttpResult result;
            if (conn->readResponseHeader(control, head, sp, log)) {
                if (head.getSize() > HttpConnectionRc::kMaxResponseHead + 4) __builtin_trap();
                DataBuffer body;
                OutputDataBuffer out(&body);
                if (result.responseHeader().parseResponseHeaderDb(head, log) &&
                    conn->readResponseBody(control, result, out, false, sp, log)) {
                    if (body.getSize() > size) __builtin_trap();
                    (void)checkUngzipResponse(control, body, result, nullptr, log);
                    if (body.getSize() > static_cast<uint32_t>(control.m_maxResponseSize)) __builtin_trap();
                }
            }
        }
    }
    conn->decRefCount();
    return 0;
}

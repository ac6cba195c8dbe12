// An HTTP response from a server that sends anything: the head read (bounded), its parse, the body
// by Content-Length, chunks or the close, and gzip undone, over a loopback connection whose peer
// writes the input and closes.

#include <cstdint>

#include "fuzzloopback.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/core/output.h"
#include "sdk/http/httpconnection.h"
#include "sdk/http/httpcontrol.h"
#include "sdk/http/httpresult.h"
#include "sdk/net/connsettings.h"
#include "sdk/net/socketparams.h"

using namespace sarvik;

namespace {} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    int lfd = -1;
    const int port = fuzzloopback::listenerPort(&lfd);
    HttpConnectionRc *conn = HttpConnectionRc::createNewObject();
    conn->incRefCount();
    HttpControl control;
    control.m_readTimeoutMs = 2000;
    control.m_maxResponseSize = 1 << 20;
    _clsTls settings;
    SocketParams sp(nullptr);
    LogNull log;
    if (conn->openHttpConnection(control, settings, "127.0.0.1", port, false, false, sp, log) &&
        fuzzloopback::feedPeer(lfd, data, size)) {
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
    conn->decRefCount();
    return 0;
}

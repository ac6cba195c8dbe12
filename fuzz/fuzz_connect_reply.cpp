// A proxy that answers CONNECT with anything: the reply reader (head, then a body framed by
// Content-Length or chunks) and the chunked-body reader on their own, over a loopback socket that
// the input fills before it closes; and the head parsers over the input as a head.

#include <cstdint>

#include "fuzzloopback.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/net/connsettings.h"
#include "sdk/net/httpproxyconnect.h"
#include "sdk/net/sarviksocket.h"
#include "sdk/net/socketparams.h"

using namespace sarvik;

namespace {

// A socket whose peer sent the bytes and closed; false when the loopback connection fails.
bool fedSocket(SarvikSocket &s, const uint8_t *data, size_t size) {
    int lfd = -1;
    const int port = fuzzloopback::listenerPort(&lfd);
    _clsTls settings;
    SocketParams sp(nullptr);
    LogNull log;
    return s.connectSocket(StringBuffer("127.0.0.1"), port, settings, sp, log) &&
           fuzzloopback::feedPeer(lfd, data, size);
}

void readReply(const uint8_t *data, size_t size) {
    SarvikSocket s;
    if (!fedSocket(s, data, size)) return;
    SocketParams sp(nullptr);
    LogNull log;
    ProxyReply reply;
    bool headRead = false;
    const bool ok = readProxyReply(s, 2000, sp, log, reply, &headRead);
    if (reply.head.getSize() > size || (ok && !headRead)) __builtin_trap();
    int code = 0;
    if (headRead && parseProxyStatusCode(reply.head, code) != (reply.status != 0)) __builtin_trap();
    if (reply.status != 0 && (reply.status != code || code < 100 || code > 599)) __builtin_trap();
}

void readChunks(const uint8_t *data, size_t size) {
    SarvikSocket s;
    if (!fedSocket(s, data, size)) return;
    SocketParams sp(nullptr);
    LogNull log;
    DataBuffer body;
    (void)readChunkedProxyResponse(s, 2000, sp, log, body);
    if (body.getSize() > size || body.getSize() > kProxyMaxBodyBytes) __builtin_trap();
}

void parseHead(const uint8_t *data, size_t size) {
    StringBuffer head;
    if (!head.appendN(data, size)) return;
    StringBuffer value;
    if (getProxyHeaderField(head, "Content-Length", value) && value.getSize() > head.getSize()) __builtin_trap();
    for (const char *scheme : {"Basic", "NTLM", "Negotiate"}) {
        value.clear();
        if (getProxyAuthParam(head, "Proxy-Authenticate", scheme, value) && value.getSize() > head.getSize())
            __builtin_trap();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    if (data[0] & 1)
        readChunks(data + 1, size - 1);
    else
        readReply(data + 1, size - 1);
    parseHead(data + 1, size - 1);
    return 0;
}

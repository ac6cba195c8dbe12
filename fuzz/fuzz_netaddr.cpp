// Address texts, host names and host:port values: the parsers must not read past their input, and
// every IPv6 address they accept must print to a text that parses back to the same bytes.
#include <cstdint>
#include <cstring>
#include <string>

#include "sdk/core/log.h"
#include "sdk/net/connsettings.h"
#include "sdk/net/ipaddrtext.h"
#include "sdk/net/resolve.h"
#include "sdk/net/sarviksocket.h"
#include "sdk/net/socketparams.h"

using namespace sarvik;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    const char *s = text.c_str();
    uint8_t v4[4], v6[16], again[16];
    (void)parseIpv4Text(s, v4);
    (void)isNumericIpv4(s);
    if (parseIpv6Text(s, v6)) {
        StringBuffer printed;
        if (!ipv6ToText(v6, printed)) return 0;
        if (!parseIpv6Text(printed.getString(), again) || std::memcmp(v6, again, 16) != 0) __builtin_trap();
    }
    if (size >= 16) {
        StringBuffer printed;
        if (!ipv6ToText(data, printed)) return 0;
        if (!parseIpv6Text(printed.getString(), again) || std::memcmp(data, again, 16) != 0) __builtin_trap();
    }

    SarvikSocket sock;
    SocketParams sp(nullptr);
    LogNull log;
    StringBuffer host(s);
    (void)sock.normalizeHostname(host, sp, log);
    StringBuffer cleaned;
    if (!cleanHostnameForRetry(s, cleaned)) return 0;

    _clsTls settings;
    settings.setHttpProxyHostAndPort(s);
    settings.setHttpProxyFromUrl(s);
    return 0;
}

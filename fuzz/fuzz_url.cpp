// URL texts from anywhere: crackUrl and the URL object's load, the join of a redirect location with
// a current URL (the input split at its first newline), dot-segment removal and base domains.
#include <cstdint>
#include <cstring>
#include <string>

#include "sdk/core/log.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/http/urlobject.h"

using namespace sarvik;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string input(reinterpret_cast<const char *>(data), size);
    const std::string text = input.substr(0, input.find('\0'));
    LogNull log;

    StringBuffer host, login, password, path, query, fragment;
    int port = 0;
    bool ipv6 = false;
    if (!SarvikUrl::crackUrl(text.c_str(), host, &port, login, password, path, query, fragment, &ipv6, nullptr))
        __builtin_trap();
    if (port < 1 || port > 65535) __builtin_trap();

    UrlObject url;
    if (url.urlObject_loadUrl(text.c_str(), log)) {
        if (url.m_host.isEmpty() || url.m_path.isEmpty()) __builtin_trap();
        // What a loaded URL hands to the request line and the Host field has no control byte.
        for (const StringBuffer *part : {&url.m_host, &url.m_path, &url.m_query})
            for (uint32_t i = 0; i < part->getSize(); ++i)
                if (static_cast<uint8_t>(part->charAt(i)) < 0x20) __builtin_trap();
    }

    const size_t nl = text.find('\n');
    const std::string current = text.substr(0, nl);
    const std::string location = nl == std::string::npos ? std::string() : text.substr(nl + 1);
    StringBuffer joined;
    SarvikUrl::newLocation(current.c_str(), location.c_str(), joined, log);

    StringBuffer dots(text.c_str());
    SarvikUrl::removeDotSegments(dots);
    if (dots.getSize() > text.size()) __builtin_trap();

    StringBuffer base;
    SarvikUrl::getBaseDomain(host.getString(), base);
    if (base.getSize() > host.getSize()) __builtin_trap();
    return 0;
}

// A request built from outside text: the URL's query split into parameters, their URL-encoded and
// name-value texts in two charsets, the multipart body (its size computed and written must agree),
// and the head, which must refuse or keep every line whole. Input: the URL, a NUL byte, then
// name=value lines added as parameters.

#include <cstdint>
#include <cstring>
#include <string>

#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/core/output.h"
#include "sdk/http/httpcontrol.h"
#include "sdk/http/httprequest.h"
#include "sdk/http/requestheader.h"
#include "sdk/net/connsettings.h"

using namespace sarvik;

namespace {

// Every CR is followed by LF and every LF preceded by CR; the request line has exactly two spaces.
void checkHead(const StringBuffer &line, const StringBuffer &header) {
    std::string head(line.getString(), line.getSize());
    head.append(header.getString(), header.getSize());
    for (size_t i = 0; i < head.size(); ++i) {
        if (head[i] == '\r' && (i + 1 >= head.size() || head[i + 1] != '\n')) __builtin_trap();
        if (head[i] == '\n' && (i == 0 || head[i - 1] != '\r')) __builtin_trap();
        if (head[i] == '\0') __builtin_trap();
    }
    const std::string first = head.substr(0, head.find("\r\n"));
    size_t spaces = 0;
    for (char c : first)
        spaces += c == ' ';
    if (spaces != 2) __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string input(reinterpret_cast<const char *>(data), size);
    const size_t nul = input.find('\0');
    const std::string url = input.substr(0, nul);
    const std::string rest = nul == std::string::npos ? std::string() : input.substr(nul + 1);
    LogNull log;
    for (const char *verb : {"GET", "POST"}) {
        _svHttpRequest req;
        req.setVerb(verb);
        (void)req.setFromUrl(url.c_str(), verb[0] == 'G', true, log);
        size_t start = 0;
        while (start < rest.size()) {
            size_t end = rest.find('\n', start);
            if (end == std::string::npos) end = rest.size();
            const std::string pair = rest.substr(start, end - start);
            const size_t eq = pair.find('=');
            (void)req.addParam(pair.substr(0, eq).c_str(), eq == std::string::npos ? "" : pair.substr(eq + 1).c_str());
            start = end + 1;
        }
        StringBuffer text;
        for (const char *charset : {"utf-8", "windows-1252", "shift_jis"}) {
            (void)req.m_data.genUrlEncodedBody(text, charset, log);
            (void)req.m_data.genNameValueBody(text, charset, log);
        }
        _svIoParams io(nullptr);
        if (req.m_data.genMultipartFormData("windows-1252", "B", nullptr, io, log)) {
            const int64_t sized = req.m_data.m_bodySize;
            DataBuffer body;
            OutputDataBuffer out(&body);
            if (req.m_data.genMultipartFormData(nullptr, nullptr, &out, io, log) &&
                (sized != req.m_data.m_bodySize || static_cast<int64_t>(body.getSize()) != sized))
                __builtin_trap();
        }
        for (const char *type : {"", "text/namevalue", "multipart/form-data"}) {
            (void)req.m_contentType.setString(type);
            HttpControl control;
            _clsHttpProxyClient proxy;
            StringBuffer line, target, header;
            int kind = 0;
            if (generateRequestHeader(req, false, "h.test", 8080, false, nullptr, control, proxy, line, target, header,
                                      &kind, log))
                checkHead(line, header);
        }
    }
    return 0;
}

// Every allocation of the client's text work failing in turn: the request head, the URL model and
// the response head and body text each report the failure or give the undisturbed result (never a
// head, URL or text cut short), and leak nothing.
#include <gtest/gtest.h>

#include <string>

#include "common/allocfailure.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/core/xstring.h"
#include "sdk/http/httpcontrol.h"
#include "sdk/http/httpresult.h"
#include "sdk/http/requestheader.h"
#include "sdk/http/urlobject.h"
#include "sdk/net/connsettings.h"

using namespace sarvik;
using testsupport::expectCleanAllocationFailures;

namespace {

// Longer than a buffer's inline room, so that every part needs the heap.
const std::string kLongPath = "/tickets/" + std::string(120, 'p') + " seat/x.pdf";
const std::string kLongQuery = "order=" + std::string(100, 'q') + "&name=Ren\xC3\xA9 D";

TEST(AllocationFailures, RequestHead) {
    _clsHttpProxyClient proxy;
    proxy.setHttpProxyHostAndPort("127.0.0.1:3128");
    for (bool ipv6 : {false, true}) {
        HttpControl control;
        LogNull setupLog;
        ASSERT_TRUE(control.m_requestHeader.addMimeField("X-Long", std::string(100, 'h').c_str(), false, setupLog));
        control.m_resumePoint = 1000;
        ASSERT_TRUE(control.m_bearerToken.setString(std::string(100, 't').c_str()));
        expectCleanAllocationFailures([&](std::string &out) {
            HttpResult result;
            StringBuffer head, kept, line, target;
            LogNull log;
            const char *host = ipv6 ? "fe80::1" : "tickets.example.test";
            if (!buildQuickRequest(host, ipv6, false, 8080, "GET", kLongPath.c_str(), kLongQuery.c_str(), control,
                                   proxy, nullptr, result, head, log) ||
                !result.getRequestHeaderText(kept) ||
                !genStartLine("GET", "1.1", host, 8080, false, kLongPath.c_str(), kLongQuery.c_str(), control, proxy,
                              line, target, log))
                return false;
            out = std::string(head.getString()) + "|" + kept.getString() + "|" + line.getString();
            return true;
        });
    }
}

TEST(AllocationFailures, UrlModel) {
    const std::string url = "https://user:secret@Tickets.Example.TEST:8443" + kLongPath + "?" + kLongQuery + "#frag";
    expectCleanAllocationFailures([&](std::string &out) {
        UrlObject u;
        StringBuffer joined, relative, built;
        LogNull log;
        if (!u.urlObject_loadUrl(url.c_str(), log) || !u.appendPathAndQuery(built) ||
            !SarvikUrl::buildUrlText(u.m_host.getString(), u.m_port, true, u.m_path.getString(), built))
            return false;
        // The joins report a failure by an empty URL.
        SarvikUrl::newLocation(url.c_str(), "../../other/./page?x=1", relative, log);
        SarvikUrl::newLocation(url.c_str(), ("/" + std::string(100, 'a')).c_str(), joined, log);
        if (relative.isEmpty() || joined.isEmpty()) return false;
        out = std::string(u.m_host.getString()) + "|" + std::to_string(u.m_port) + "|" + u.m_path.getString() + "|" +
              u.m_query.getString() + "|" + u.m_fragment.getString() + "|" + u.m_login.getString() + "|" +
              u.m_urlText.getString() + "|" + built.getString() + "|" + relative.getString() + "|" + joined.getString();
        return true;
    });
}

const std::string kResponseHead = "HTTP/1.1 302 " + std::string(100, 'r') +
                                  "\r\nContent-Type: application/json\r\nContent-Length: 120\r\nLocation: ../next " +
                                  std::string(100, 'l') + "\r\n\r\n";

TEST(AllocationFailures, ResponseHeadCopy) {
    // Parsed once: the split of the field lines is the header store's own concern.
    HttpResult r;
    LogNull parseLog;
    ASSERT_TRUE(r.responseHeader().parseResponseHeader(kResponseHead.c_str(), parseLog));
    expectCleanAllocationFailures([&](std::string &out) {
        HttpResult copy;
        StringBuffer fields, reason, statusLine;
        LogNull log;
        if (!copy.copyFrom(r) || !copy.responseHeader().getHeaderText(fields, 0, log) ||
            !copy.responseHeader().getReasonText(reason) || !copy.responseHeader().getStatusLine(statusLine))
            return false;
        out = std::string(fields.getString()) + "|" + std::to_string(copy.responseHeader().getContentLength()) + "|" +
              reason.getString() + "|" + statusLine.getString();
        return true;
    });
}

TEST(AllocationFailures, RedirectAndBodyText) {
    const std::string current = "http://h.test/a/b/" + std::string(100, 'c');
    const std::string json = "{\"venue\":\"Caf\xC3\xA9 " + std::string(100, 'j') + "\"}";
    const std::string utf16 = std::string("\xFF\xFE", 2) + std::string("C\0a\0f\0\xE9\0", 8) + std::string(200, 'u');
    HttpResult r;
    LogNull parseLog;
    ASSERT_TRUE(r.responseHeader().parseResponseHeader(kResponseHead.c_str(), parseLog));
    expectCleanAllocationFailures([&](std::string &out) {
        DataBuffer jsonBody, utf16Body;
        StringBuffer location, newUrl;
        XString jsonText, utf16Text;
        LogNull log;
        if (!jsonBody.append(json.data(), json.size()) || !utf16Body.append(utf16.data(), utf16.size()) ||
            !r.getRedirectUrl(current.c_str(), location, newUrl, log) ||
            !convertResponseBodyToUtf8(jsonBody, r, jsonText, log) ||
            !convertResponseBodyToUtf8(utf16Body, r, utf16Text, log))
            return false;
        out = std::string(newUrl.getString()) + "|" + jsonText.getUtf8() + "|" + utf16Text.getUtf8();
        return true;
    });
}

} // namespace

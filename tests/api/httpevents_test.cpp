// SvHttp's event callback object, against scripted servers (tests/peers/linescript.py): the HTTP
// events reach a class-3 object until it is removed, and a caller bounds a whole download with a
// heartbeat and an AbortCheck that gives up at its deadline, although the body trickles in well
// within the idle time-out.
#include <gtest/gtest.h>

#include <string>

#include "common/netpeers.h"
#include "common/testsupport.h"
#include "platform/os/clock.h"
#include "sdk/api/svcallbacks.h"
#include "sdk/api/svhttp.h"
#include "sdk/api/svstring.h"

using namespace sarvik;

namespace {

// The script step that sends the bytes.
std::string sendStep(const std::string &bytes) {
    return "!send " + testsupport::toHex(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
}

const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\n%PDF-1.4";

struct HttpEvents : SvCallbacks::Class3 {
    std::string seen;
    void HttpBeginSend() override { seen += "send "; }
    void HttpEndReceive(bool ok) override { seen += ok ? "received " : "failed "; }
};

// Gives up once the deadline has passed: what a caller does to bound a download's total time. It
// counts from the call's first check, so that a slow start (a loaded machine takes some hundreds of
// ms to connect) does not spend it before the body begins.
struct Deadline : SvCallbacks::Base {
    explicit Deadline(uint32_t ms) : limitMs(ms) {}
    void AbortCheck(bool *abort) override {
        const uint32_t now = platform::getTickCount();
        if (checks++ == 0) start = now;
        *abort = now - start >= limitMs;
    }
    uint32_t start = 0, limitMs;
    int checks = 0;
};

} // namespace

TEST(HttpEvents, ReachTheCallbackObjectUntilItIsRemoved) {
    SKIP_WITHOUT_PEER("/usr/bin/python3");
    testsupport::LineScript peer;
    ASSERT_TRUE(peer.start({"!recv-until 0d0a0d0a", sendStep(kOk), "!recv-until 0d0a0d0a", sendStep(kOk), "!close"}));
    const std::string url = "http://127.0.0.1:" + std::to_string(peer.port()) + "/t.pdf";
    SvHttp http;
    HttpEvents events;
    http.put_EventCallbackObject(&events);
    SvBinData bd;
    ASSERT_TRUE(http.QuickGetBd(url.c_str(), bd)) << http.lastErrorText();
    EXPECT_EQ(events.seen, "send received ");
    http.put_EventCallbackObject(nullptr);
    ASSERT_TRUE(http.QuickGetBd(url.c_str(), bd)) << http.lastErrorText();
    EXPECT_EQ(events.seen, "send received ");
}

TEST(HttpEvents, ADeadlineEndsABodyThatTricklesIn) {
    SKIP_WITHOUT_PEER("/usr/bin/python3");
    testsupport::LineScript peer;
    // A byte every 10 ms: the idle time-out never strikes, and the whole body would take 50 s.
    ASSERT_TRUE(peer.start({"!recv-until 0d0a0d0a", sendStep("HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n"),
                            "!drip 10 " + std::string(2 * 5000, '6')}));
    SvHttp http;
    http.put_HeartbeatMs(50);
    Deadline deadline(300);
    http.put_EventCallbackObject(&deadline);
    SvBinData bd;
    EXPECT_FALSE(http.QuickGetBd(("http://127.0.0.1:" + std::to_string(peer.port()) + "/t.pdf").c_str(), bd));
    const std::string log = http.lastErrorText();
    EXPECT_NE(log.find("aborted by application"), std::string::npos) << log;
    EXPECT_GE(deadline.checks, 2) << "asked again while the body kept coming";
    // The body had begun, but a response cut short is no response: none of it is handed out.
    EXPECT_NE(log.find("The response did not arrive whole."), std::string::npos) << log;
    SvByteData got;
    ASSERT_TRUE(bd.GetBinary(got));
    EXPECT_EQ(got.getSize(), 0u);
}

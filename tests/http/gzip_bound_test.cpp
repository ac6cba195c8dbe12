// What a gzip response body may inflate to, in memory and in a downloaded file. A peer streams a body of about 1 MB
// that inflates to 1 GiB of zeros: on both roads the call fails with its error once the body passes the default bound
// (100 times its own size), and everything the SDK buffered on the way (what it released during the call and what it
// still holds) stays near that bound, far from the gigabyte. MaxResponseSize lowers the bound further. A 50 MB body of
// realistic text, about 2.7:1, still arrives whole.
#include <sstream>

#include "common/netpeers.h"
#include "common/scaling.h"
#include "common/testsupport.h"
#include "http/httptest.h"
#include "sdk/core/clsbindata.h"
#include "sdk/crypto/hashalg.h"
#include "sdk/http/clshttp.h"
#include "sdk/http/clshttpresponse.h"

using namespace sarvik;
using httptest::Client;
using httptest::Response;

namespace {

constexpr const char *kInflatesTooFar = "The gzip response body inflates to more than allowed.";

// tests/peers/gzip_body_peer.py serving its body to the given number of connections.
struct GzipPeer {
    testsupport::Peer peer;
    int64_t plainSize = 0, packedSize = 0;
    std::string sha256;

    bool start(const char *kind, int64_t size, int connections) {
        if (!peer.start("/usr/bin/python3 " + testsupport::peerScript("gzip_body_peer.py") + " " + kind + " " +
                            std::to_string(size) + " " + std::to_string(connections),
                        0, 60000))
            return false;
        std::istringstream out(peer.output());
        std::string plainWord, packedWord;
        out >> plainWord >> plainSize >> sha256 >> packedWord >> packedSize;
        return plainWord == "plain" && plainSize == size && packedSize > 0;
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(peer.readyPort()) + "/tickets.log"; }
};

struct BombRun {
    bool ok = false;
    size_t buffered = 0; // released during the call, and still held by what it handed out
    std::string log;
};

BombRun fetchBomb(const std::string &url, bool fullRoad, int64_t maxResponseSize) {
    BombRun run;
    Client http;
    http->m_control.m_maxResponseSize = maxResponseSize;
    XString u(url.c_str());
    if (fullRoad) {
        XString json("{\"since\":0}");
        Response r;
        run.buffered = testsupport::bytesReleasedDuring([&] { r.reset(http->PostJson(u, json, nullptr)); });
        run.ok = r != nullptr;
        if (r) run.buffered += r->getBody().getCapacity();
    } else {
        ClsBinData *bd = ClsBinData::createNewObject();
        run.buffered = testsupport::bytesReleasedDuring([&] { run.ok = http->QuickGetBd(u, *bd, nullptr); });
        run.buffered += bd->bytes().getCapacity();
        bd->decRefCount();
    }
    run.log = http.lastError();
    return run;
}

} // namespace

TEST(GzipBound, ABombStopsAtTheDefaultBoundOnBothRoads) {
    SKIP_WITHOUT_PEER("/usr/bin/python3");
    GzipPeer bomb;
    ASSERT_TRUE(bomb.start("zeros", 1ll << 30, 3)) << bomb.peer.output();
    ASSERT_LT(bomb.packedSize, 1200000) << "the peer's body is the 1 MB the case is about";
    struct Case {
        bool fullRoad;
        int64_t maxResponseSize;
        size_t bound; // what the body may inflate to
    };
    const size_t byRatio = static_cast<size_t>(100 * bomb.packedSize);
    const Case cases[] = {
        {false, 0, byRatio},
        {true, 0, byRatio},
        {false, 10 << 20, 10 << 20},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.fullRoad ? "PostJson" : "QuickGetBd") +
                     (c.maxResponseSize ? ", MaxResponseSize 10 MiB" : ""));
        const BombRun run = fetchBomb(bomb.url(), c.fullRoad, c.maxResponseSize);
        EXPECT_FALSE(run.ok);
        EXPECT_NE(run.log.find(kInflatesTooFar), std::string::npos) << run.log;
        EXPECT_NE(run.log.find("maxInflatedSize: " + std::to_string(c.bound)), std::string::npos) << run.log;
        // The inflated bytes up to the bound, a last step of the buffer's growth, the body as received.
        EXPECT_LT(run.buffered, c.bound + (16u << 20) + 2 * static_cast<size_t>(bomb.packedSize));
    }
}

// A download inflates on disk, where the same bound keeps a small body from filling the disk.
TEST(GzipBound, ABombDownloadStopsAtTheBoundAndLeavesNoFile) {
    SKIP_WITHOUT_PEER("/usr/bin/python3");
    GzipPeer bomb;
    ASSERT_TRUE(bomb.start("zeros", 1ll << 30, 1)) << bomb.peer.output();
    testsupport::TempDir dir;
    Client http;
    XString url(bomb.url().c_str()), local(dir.file("tickets.log").c_str());
    EXPECT_FALSE(http->Download(url, local, nullptr));
    const std::string log = http.lastError();
    EXPECT_NE(log.find("maxOutput: " + std::to_string(100 * bomb.packedSize)), std::string::npos) << log;
    EXPECT_NE(log.find("Failed to unGzip output file"), std::string::npos) << log;
    EXPECT_EQ(testsupport::runCommand("ls -A " + dir.path()), "") << "no inflated or partial file is left";
}

TEST(GzipBound, ARealisticFiftyMegabyteBodyArrivesWhole) {
    SKIP_WITHOUT_PEER("/usr/bin/python3");
    GzipPeer text;
    ASSERT_TRUE(text.start("text", 50ll << 20, 1)) << text.peer.output();
    Client http;
    ClsBinData *bd = ClsBinData::createNewObject();
    XString url(text.url().c_str());
    EXPECT_TRUE(http->QuickGetBd(url, *bd, nullptr)) << http.lastError();
    DataBuffer digest;
    ASSERT_TRUE(hashBytesToDb(bd->bytes().getData(), bd->bytes().getSize(), hashAlgIdFromName("sha256"), digest));
    EXPECT_EQ(static_cast<int64_t>(bd->bytes().getSize()), text.plainSize);
    EXPECT_EQ(testsupport::toHex(digest.getData(), digest.getSize()), text.sha256);
    bd->decRefCount();
}

// The response cache of quick GETs: the entry file read through bounds checks, which responses are
// stored (only whole ones, their bodies decoded), freshness under a pinned wall clock, revalidation
// with the stored validators, and entries shared between threads.
#include <algorithm>
#include <fstream>
#include <mutex>
#include <thread>

#include "common/codectest.h"
#include "common/filesafety.h"
#include "common/testsupport.h"
#include "http/httptest.h"
#include "platform/os/wallclock.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/http/httpcache.h"

using namespace sarvik;
using httptest::Client;
using httptest::response;
using httptest::ScriptedServer;
using httptest::ServerConn;

namespace {

// 2026-12-13 12:00:00 UTC.
constexpr int64_t kCacheNowMs = 1797163200000LL;

// A keep-alive server that answers every request with the same response and keeps the heads.
struct Origin {
    // Guards heads, which the server's handlers append to while the test asks for the count. The
    // two field members are read without it and therefore have to be set before the first request.
    std::mutex mutex;
    std::vector<std::string> heads;
    std::vector<std::string> fields;
    std::string notModifiedFields; // non-empty: a conditional request gets a 304 with these
    // Declared last on purpose of order: members are built top to bottom, so the handlers find the
    // mutex and the lists ready, and the server is destroyed before the data it uses.
    ScriptedServer server{{[this](ServerConn &c) { serve(c); }, [this](ServerConn &c) { serve(c); }}};

    explicit Origin(std::vector<std::string> f) : fields(std::move(f)) {}
    // Answers request after request on one connection and leaves when readHead gives an empty
    // head.
    void serve(ServerConn &c) {
        for (;;) {
            const std::string head = c.readHead();
            if (head.empty()) return;
            // The line break in front ties the match to the start of a header line, so "If-"
            // inside a path or a value does not count. Both If-None-Match and If-Modified-Since
            // are caught.
            bool conditional = head.find("\r\nIf-") != std::string::npos;
            {
                std::lock_guard<std::mutex> lock(mutex);
                // Stored before the answer is sent, so a test that already holds its reply finds
                // the request counted. Storing it after the send would let requests() lag behind.
                heads.push_back(head);
            }
            // A copy per request; adding the length to fields itself would pile up one more
            // Content-Length with each answer. The 5 is the size of "hello".
            std::vector<std::string> f = fields;
            f.push_back("Content-Length: 5");
            if (conditional && !notModifiedFields.empty())
                c.send(response("HTTP/1.1 304 Not Modified", {notModifiedFields}, ""));
            else
                c.send(response("HTTP/1.1 200 OK", f, "hello"));
        }
    }
    size_t requests() {
        std::lock_guard<std::mutex> lock(mutex);
        return heads.size();
    }
};

// A client with both lookup and store on and a cache directory of its own, so one case cannot be
// served from what another stored. The directory is declared first and thus outlives the client
// that writes into it.
struct CachingClient {
    testsupport::TempDir root;
    Client http;
    CachingClient() {
        XString dir;
        dir.appendUtf8(root.path().c_str());
        http->AddCacheRoot(dir);
        http->setCacheLookup(true);
        http->setCacheStore(true);
    }
    // A failed call is recorded and still returns what was received, so the caller's comparison of
    // the body runs as well.
    std::string get(const std::string &url) {
        XString u(url.c_str()), out;
        EXPECT_TRUE(http->QuickGetStr(u, out, nullptr)) << http.lastError();
        return httptest::utf8(out);
    }
};

} // namespace

TEST(CacheEntry, TheHeaderReadsBackAndAnythingShortOrUnmarkedIsRefused) {
    DataBuffer built;
    const StringBuffer etag("\"v1\"");
    ASSERT_TRUE(buildCacheEntryHeader(46000.5, etag, built));
    // The fixed part takes 21 bytes and the tag adds 4, its quotes included. Without the 4 length
    // bytes in front, 21 bytes of the 25 remain for the parser.
    ASSERT_EQ(built.getSize(), 21u + 4u);
    // The file reader hands over the header without its 4-byte length.
    DataBuffer header;
    ASSERT_TRUE(header.append(built.getData() + 4, built.getSize() - 4));
    double expiry = 0;
    StringBuffer got;
    ASSERT_TRUE(parseCacheEntryHeader(header, &expiry, got));
    EXPECT_EQ(expiry, 46000.5);
    EXPECT_STREQ(got.getString(), "\"v1\"");

    DataBuffer swapped;
    ASSERT_TRUE(swapped.appendDb(header));
    swapped.getData()[2] = 0xFE;
    swapped.getData()[3] = 0x9A;
    EXPECT_TRUE(parseCacheEntryHeader(swapped, &expiry, got)); // either marker order

    // Runs over the strict prefixes, 0 to 20 bytes of the 21. The parser has to refuse them by
    // comparing sizes before it reads a field, or it would read past the buffer.
    for (uint32_t n = 0; n < header.getSize(); ++n) {
        DataBuffer cut;
        ASSERT_TRUE(cut.append(header.getData(), n));
        EXPECT_FALSE(parseCacheEntryHeader(cut, &expiry, got)) << n;
    }
    DataBuffer unmarked, longTag;
    ASSERT_TRUE(unmarked.appendDb(header) && longTag.appendDb(header));
    // Bytes 2 and 3 carry the marker. Changing byte 3 alone leaves the same value in both, which
    // matches neither order.
    unmarked.getData()[3] = 0x9A;
    EXPECT_FALSE(parseCacheEntryHeader(unmarked, &expiry, got));
    longTag.getData()[14] = 0xFF; // the tag length runs past the header
    EXPECT_FALSE(parseCacheEntryHeader(longTag, &expiry, got));
}

TEST(CacheStore, WhichResponsesAreServedFromTheCache) {
    platform::FixedWallClock clock(kCacheNowMs);
    // Works through a pointer to clock, so clock must be declared first and outlive it. With the
    // time standing still, a 60-second lifetime cannot run out between two calls on a slow
    // machine.
    platform::ScopedWallClock scoped(&clock);
    struct Case {
        std::vector<std::string> fields;
        bool cached;
    } cases[] = {
        {{"Cache-Control: max-age=60"}, true},
        {{"Cache-Control: public, max-age=60"}, true},
        {{"Cache-Control: no-store"}, false},
        {{"Cache-Control: no-cache, private"}, false},
        {{"Cache-Control: public, no-store"}, false}, // anywhere in the list
        {{"Cache-Control: max-age=0"}, false},
        {{"Cache-Control: s-maxage=0, public"}, false},
        {{"Pragma: no-cache"}, false},
        {{"Expires: 0"}, false},
        {{"Expires: Sun, 13 Dec 2026 13:00:00 GMT"}, true},
        {{}, true}, // no freshness information: the default freshness
    };
    // Both calls return "hello" whether or not the cache took part, so the body proves nothing;
    // the server's count does. One request means the second call came from the cache, two mean it
    // did not. A new server and a new cache directory per case keep the counts apart.
    for (const Case &k : cases) {
        Origin origin(k.fields);
        CachingClient client;
        const std::string url = origin.server.url("/page");
        EXPECT_EQ(client.get(url), "hello");
        EXPECT_EQ(client.get(url), "hello");
        // The case without header fields has no element 0 to print, hence the test for an empty
        // list.
        EXPECT_EQ(origin.requests(), k.cached ? 1u : 2u) << (k.fields.empty() ? "" : k.fields[0]);
    }
}

// The times of one case, in seconds: stored at 0 with a lifetime of 60, still fresh at 59, stale
// at 61, where a conditional request gets the 304. That answer renews the entry until 121, so at
// 100 the cache serves it without a third request; counted from the first store it would have been
// stale since 60.
TEST(CacheStore, FreshnessEndsWithMaxAgeAndRevalidationUsesTheStoredValidators) {
    platform::FixedWallClock clock(kCacheNowMs);
    platform::ScopedWallClock scoped(&clock);
    struct Case {
        std::vector<std::string> fields;
        const char *conditional;
    } cases[] = {
        {{"Cache-Control: max-age=60", "ETag: \"abc\"", "Last-Modified: Fri, 11 Dec 2026 10:00:00 GMT"},
         "\r\nIf-None-Match: \"abc\"\r\n"},
        {{"Cache-Control: max-age=60", "Last-Modified: Fri, 11 Dec 2026 10:00:00 GMT"},
         "\r\nIf-Modified-Since: Fri, 11 Dec 2026 10:00:00 GMT\r\n"},
    };
    for (const Case &k : cases) {
        // The case before left the clock 100 seconds ahead. Without this reset the next entry
        // would be stored at that later time and the steps below would run backwards.
        clock.set(kCacheNowMs);
        Origin origin(k.fields);
        // The 304 carries this one field and neither validators nor a length, so the body and the
        // rest must come from the stored entry.
        origin.notModifiedFields = "Cache-Control: max-age=60";
        CachingClient client;
        const std::string url = origin.server.url("/doc");
        EXPECT_EQ(client.get(url), "hello");
        clock.set(kCacheNowMs + 59 * 1000);
        EXPECT_EQ(client.get(url), "hello");
        EXPECT_EQ(origin.requests(), 1u);
        clock.set(kCacheNowMs + 61 * 1000);
        EXPECT_EQ(client.get(url), "hello"); // a 304 serves the stored body
        // An assertion that ends the test, because the next line indexes the second recorded head.
        ASSERT_EQ(origin.requests(), 2u);
        // The searched text includes the line breaks on both sides, so the header must carry the
        // stored value exactly. With both validators stored, the ETag one is looked for; the date
        // is looked for where there is no ETag.
        EXPECT_NE(origin.heads[1].find(k.conditional), std::string::npos) << origin.heads[1];
        // The caller sees the status of the stored response, not the 304 that travelled over the
        // wire.
        EXPECT_EQ(client.http->get_LastStatus(), 200);
        clock.set(kCacheNowMs + 100 * 1000); // the 304 gave the entry another minute
        EXPECT_EQ(client.get(url), "hello");
        EXPECT_EQ(origin.requests(), 2u);
    }
}

namespace {

// Answers the requests of every connection with the answers in turn (the last one again and again);
// an answer marked to close ends its connection.
struct SequenceOrigin {
    // The bytes are sent as they stand, head included, so an answer may announce a longer body
    // than it delivers.
    struct Answer {
        std::string bytes;
        bool close;
    };
    std::vector<Answer> answers;
    std::mutex mutex;
    size_t served = 0;
    ScriptedServer server{{[this](ServerConn &c) { serve(c); }, [this](ServerConn &c) { serve(c); },
                           [this](ServerConn &c) { serve(c); }}};

    explicit SequenceOrigin(std::vector<Answer> a) : answers(std::move(a)) {}
    void serve(ServerConn &c) {
        while (!c.readHead().empty()) {
            Answer a;
            {
                std::lock_guard<std::mutex> lock(mutex);
                // With two answers, requests one, two and three get index 0, 1 and 1. The counter
                // keeps growing past the end and so doubles as the number of requests. The list
                // must not be empty, since size() - 1 would wrap around.
                a = answers[std::min(served++, answers.size() - 1)];
            }
            c.send(a.bytes);
            // Ending the write side shows the client the end of the stream before the announced
            // length is reached; a connection merely left open would keep it waiting.
            if (a.close) {
                c.shutdownWrite();
                return;
            }
        }
    }
    size_t requests() {
        std::lock_guard<std::mutex> lock(mutex);
        return served;
    }
};

} // namespace

// A body that does not inflate or is cut short is not stored, so the next request asks the server
// again; a gzip body is stored inflated and served from the cache as the first call gave it (a
// body that is itself gzip data is not inflated a second time).
TEST(CacheStore, OnlyABodyReceivedWholeAndDecodedIsStored) {
    platform::FixedWallClock clock(kCacheNowMs);
    platform::ScopedWallClock scoped(&clock);
    const std::string fresh = "Cache-Control: max-age=60";
    // A gzip header, then a deflate block of the reserved type.
    const std::string badGzip = std::string("\x1f\x8b\x08\0\0\0\0\0\0\xff\xff", 11) + std::string(29, 'x');
    const std::string packed = httptest::gzipped("hello");
    // The announced length is that of the packed body, so the transfer itself is complete and a
    // failure can be put down to the decoding.
    const auto gzipAnswer = [&](const std::string &body) {
        return response("HTTP/1.1 200 OK",
                        {fresh, "Content-Encoding: gzip", "Content-Length: " + std::to_string(body.size())}, body);
    };
    struct Case {
        const char *name;
        SequenceOrigin::Answer first;
        bool firstOk;
        std::string body; // what every successful call gives
        size_t requests;  // after three calls
    };
    // A failed first call stores nothing, so the second call asks again and stores the plain
    // answer, and the third is served from the cache: two requests. When the first call succeeds,
    // the other two need no server and the count stays at one. In the last row the expected body
    // is still gzip data, because one layer is removed and no more.
    const Case cases[] = {
        {"gzip that does not inflate", {gzipAnswer(badGzip), false}, false, "hello", 2},
        {"cut short", {"HTTP/1.1 200 OK\r\n" + fresh + "\r\nContent-Length: 100\r\n\r\nhel", true}, false, "hello", 2},
        {"gzip", {gzipAnswer(packed), false}, true, "hello", 1},
        {"gzip of gzip data", {gzipAnswer(httptest::gzipped(packed)), false}, true, packed, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The second answer is a good one with a body of its own, so a wrongly stored first answer
        // would show up in the body as well as in the count.
        SequenceOrigin origin({c.first, {response("HTTP/1.1 200 OK", {fresh, "Content-Length: 5"}, "hello"), false}});
        CachingClient client;
        XString url(origin.server.url("/ticket").c_str());
        for (int call = 0; call < 3; ++call) {
            DataBuffer body;
            const bool ok = client.http->QuickGet(url, body, nullptr);
            if (call == 0 && !c.firstOk) {
                EXPECT_FALSE(ok);
                continue;
            }
            EXPECT_TRUE(ok) << call << client.http.lastError();
            EXPECT_EQ(codectest::bytesOf(body), c.body) << call;
        }
        EXPECT_EQ(origin.requests(), c.requests);
    }
}

// Lookup and store are requested but there is no directory to use. The cache may complain in the
// log, yet the page must still arrive from the server.
TEST(CacheStore, WithoutRootsTheRequestStillSucceeds) {
    Origin origin({"Cache-Control: max-age=60"});
    Client http;
    http->setCacheLookup(true);
    http->setCacheStore(true);
    XString url(origin.server.url("/").c_str()), out;
    ASSERT_TRUE(http->QuickGetStr(url, out, nullptr)) << http.lastError();
    EXPECT_EQ(httptest::utf8(out), "hello");
    EXPECT_TRUE(http.logHas("No cache roots have been set.  Need to call AddRoot at least once."));
    EXPECT_TRUE(http.logHas("Cache not updated."));
}

TEST(CacheStore, ATruncatedOrForeignEntryIsAMiss) {
    platform::FixedWallClock clock(kCacheNowMs);
    platform::ScopedWallClock scoped(&clock);
    // This mask would leave a file created with ordinary permissions readable by others. The 0600
    // expected below therefore has to come from the cache's own code and not from the environment.
    filesafety::ScopedUmask mask(022);
    Origin origin({"Cache-Control: max-age=60"});
    CachingClient client;
    const std::string url = origin.server.url("/t");
    EXPECT_EQ(client.get(url), "hello");
    // A second cache object over the same directory is asked for the file's path, so the test need
    // not know how paths are derived from URLs.
    ClsCache *cache = ClsCache::createNewObject();
    cache->AddRoot(client.root.path().c_str());
    StringBuffer path;
    LogNull log;
    ASSERT_TRUE(cache->getCacheFilePath(url.c_str(), path, log));
    cache->decRefCount();
    EXPECT_EQ(filesafety::modeOf(path.getString()), 0600) << "an entry holds a response: its owner's alone";
    // Taken once before any damage, so the broken variants are all derived from the same good
    // entry.
    const std::string entry = testsupport::readFile(path.getString());
    const std::vector<std::string> damaged = {
        entry.substr(0, 3),                         // not even a length
        entry.substr(0, 12),                        // header cut short
        entry.substr(0, entry.size() - 4 - 5),      // payload offset beyond the payload
        std::string("\xff\xff\x00\x00", 4) + entry, // a header length past the file
        entry.substr(0, entry.size() - 2),          // a body shorter than its Content-Length
    };
    size_t expected = 1;
    // Each damaged entry must cost one more request, so the expected count runs from 2 to 6. The
    // body is "hello" in any case; a damaged entry taken for a good one would be noticed by the
    // count that did not move. The refetch may store a good entry again, which the next round
    // overwrites.
    for (const std::string &bytes : damaged) {
        // The temporary stream is closed at the end of this statement, so the bytes are in the
        // file before the client looks.
        std::ofstream(path.getString(), std::ios::binary | std::ios::trunc) << bytes;
        EXPECT_EQ(client.get(url), "hello");
        EXPECT_EQ(origin.requests(), ++expected);
    }
}

TEST(CacheStore, TwoThreadsStoringOneUrlLeaveAWholeEntry) {
    testsupport::TempDir root;
    const char *url = "http://example.test/shared";
    // Each thread has its own cache object, so no lock inside an object can keep the two apart;
    // whatever protects the entry must work between separate objects on the same directory. A
    // failed ASSERT in here leaves the lambda and not the test.
    auto store = [&](char fill) {
        ClsCache *cache = ClsCache::createNewObject();
        cache->AddRoot(root.path().c_str());
        cache->put_Level(2);
        DataBuffer payload;
        ASSERT_TRUE(payload.append(std::string(20000, fill).data(), 20000));
        SarvikSysTime none;
        none.clear();
        LogNull log;
        for (int i = 0; i < 20; ++i)
            EXPECT_TRUE(cache->saveToCache(url, none, "\"e\"", payload, log));
        cache->decRefCount();
    };
    std::thread a(store, 'a'), b(store, 'b');
    a.join();
    b.join();
    ClsCache *cache = ClsCache::createNewObject();
    cache->AddRoot(root.path().c_str());
    cache->put_Level(2);
    DataBuffer payload;
    LogNull log;
    ASSERT_TRUE(cache->fetchFromCache(url, payload, log));
    cache->decRefCount();
    // Both payloads have the same length, so the size cannot reveal a mixture of the two. The loop
    // below does: every byte must equal the first. Which thread stored last is left open.
    ASSERT_EQ(payload.getSize(), 20000u);
    const char first = static_cast<char>(payload.getData()[0]);
    for (uint32_t i = 0; i < payload.getSize(); ++i)
        ASSERT_EQ(static_cast<char>(payload.getData()[i]), first) << i;
}

// A store killed at any instant leaves the entry it replaces or the new one, never a cut one.
TEST(CacheStore, AStoreKilledHalfWayNeverLeavesACutEntry) {
    testsupport::TempDir root;
    const char *url = "http://example.test/big";
    ClsCache *cache = ClsCache::createNewObject();
    cache->AddRoot(root.path().c_str());
    DataBuffer a, b;
    // The lengths differ so that a cut file matches neither payload, and neither does the shorter
    // one written over the longer with an old tail left behind.
    ASSERT_TRUE(a.append(std::string(300000, 'a').data(), 300000) && b.append(std::string(200000, 'b').data(), 200000));
    SarvikSysTime none;
    none.clear();
    LogNull log;
    // Stored before the killing starts, so an entry has to be there at every later check. Finding
    // none is then a failure even if the first interrupted save achieved nothing.
    ASSERT_TRUE(cache->saveToCache(url, none, "\"a\"", a, log));
    // The first callback saves, b for an even number and a for an odd one, so successive saves
    // replace one payload by the other. The second gives an empty string when the entry is whole
    // and otherwise a description, which becomes the test's message.
    const std::string complaint = filesafety::killDuringSaves(
        20, [&](unsigned i) { (void)cache->saveToCache(url, none, "\"e\"", i % 2 ? a : b, log); },
        [&]() -> std::string {
            DataBuffer payload;
            if (!cache->fetchFromCache(url, payload, log)) return "the entry is gone";
            return payload.equals(a) || payload.equals(b) ? "" : "a cut entry of " + std::to_string(payload.getSize());
        });
    cache->decRefCount();
    EXPECT_EQ(complaint, "");
}

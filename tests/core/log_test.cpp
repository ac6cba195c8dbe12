#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/recordinglog.h"
#include "platform/os/clock.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/doc/lastjsonops.h"

using namespace sarvik;

using testsupport::RecordingLog;

TEST(Log, NullLoggingStackHas64Levels) {
    LogBase log;
    for (int i = 0; i < 64; ++i)
        log.pushNullLogging(i % 2 == 0); // the 64th saves "true" (set by the 63rd) and sets false
    EXPECT_FALSE(log.isNullLogging());
    log.pushNullLogging(true); // 65th: ignored entirely
    EXPECT_FALSE(log.isNullLogging());
    log.popNullLogging(); // restores what the 64th saved
    EXPECT_TRUE(log.isNullLogging());
    for (int i = 0; i < 70; ++i)
        log.popNullLogging();
    EXPECT_FALSE(log.isNullLogging());
}

TEST(Log, DataLines) {
    RecordingLog log;
    StringBuffer sb("abcdef");
    log.logDataSbMax("max", sb, 6);
    log.logDataSbMax("short", sb, 7);
    log.logDataHex("hex", 255);
    log.logDataBool("t", true);
    log.logDataBool("f", false);
    log.logDataLong("neg", -5);
    log.logDataInt64("big", -9000000000ll);
    log.logDataBracketed("b", "x");
    log.logDataHexBytes("hb", "\x0A\xFF", 2);
    log.logDataHexBytes("none", nullptr, 0);
    DataBuffer db;
    EXPECT_TRUE(db.append("\x01", 1));
    log.logDataDb("db", db);
    std::vector<std::string> want = {
        "D:max=abcdef...",   "D:short=abcdef", "D:hex=0xff", "D:t=True",       "D:f=False", "D:neg=-5",
        "D:big=-9000000000", "D:b=[x]",        "D:hb=0AFF",  "D:none=(empty)", "D:db=01"};
    EXPECT_EQ(log.lines, want);

    log.lines.clear();
    log.pushNullLogging(true);
    log.logDataLong("x", 1);
    log.logMemoryAllocFailed(1, 2);
    EXPECT_TRUE(log.lines.empty());
}

TEST(Log, ElapsedTimeLimits) {
    platform::ManualClock clock(1000000000);
    platform::ScopedClock use(&clock);
    RecordingLog log;
    uint32_t now = platform::getTickCount();
    log.logElapsedMs("later", now + 5); // start after now: nothing
    log.logElapsedMs("span", now - 899999999);
    log.logElapsedMs("toolong", now - 900000000);
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0], "D:span=Elapsed time: 899999999 millisec");
}

TEST(Log, ContextsCloseOnEveryPathAndClosedOnesLeaveNoTrace) {
    RecordingLog log;
    auto op = [&](bool early) {
        LogContextExitor ctx(log, "op");
        LogContextExitor verboseOnly(log, "detail", false);
        if (early) return;
        log.logError("late");
    };
    op(true);
    op(false);
    std::vector<std::string> want = {"{op", "}", "{op", "E:late", "}"};
    EXPECT_EQ(log.lines, want);
}

TEST(Log, LogNullKeepsKeywordsOfItsSource) {
    LogBase log;
    EXPECT_TRUE(log.uncommonOptions().append("TLS_NO_GCM,SendQ"));
    LogNull quiet(log);
    EXPECT_TRUE(quiet.hasUncommonOption("sendq"));
    EXPECT_FALSE(LogNull().hasUncommonOption("SendQ"));
}

TEST(Log, LastJsonSeamIsInertUntilInstalledAndCountsReferences) {
    setLastJsonOps(nullptr); // the program's start-up installs the document layer's operations
    LogBase log;
    log.updateLastJsonString("smtp.lastStatus", "250");
    EXPECT_EQ(log.getLastJsonData(), nullptr);

    static std::vector<std::string> calls;
    struct Obj : RefCountedObject {};
    static const LastJsonOps ops = {[] {
                                        auto *o = new Obj();
                                        o->incRefCount();
                                        return static_cast<RefCountedObject *>(o);
                                    },
                                    [](RefCountedObject *, const char *p, const char *t) {
                                        calls.push_back(std::string(p) + "=" + t);
                                        return true;
                                    },
                                    [](RefCountedObject *, const char *p, int v) {
                                        calls.push_back(std::string(p) + "=" + std::to_string(v));
                                        return true;
                                    },
                                    nullptr, nullptr};
    setLastJsonOps(&ops);
    {
        LogBase l2;
        StringBuffer prefix("smtp");
        l2.updateLastJsonStringAt(prefix, "status", "ok");
        l2.updateLastJsonIntAt(prefix, "code", 250);
        EXPECT_STREQ(prefix.getString(), "smtp");
        l2.updateLastJsonBool("b", true); // no setter installed: nothing
        ASSERT_NE(l2.getLastJsonData(), nullptr);
        EXPECT_EQ(l2.getLastJsonData()->getRefCount(), 1);
    } // destruction releases the object (ASan would report a leak otherwise)
    setLastJsonOps(&jsonObjectLastJsonOps());
    std::vector<std::string> want = {"smtp.status=ok", "smtp.code=250"};
    EXPECT_EQ(calls, want);
}

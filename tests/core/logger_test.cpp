#include "sdk/core/logger.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <fstream>
#include <string>

#include "common/filesafety.h"
#include "common/testsupport.h"
#include "platform/os/clock.h"

using namespace sarvik;

namespace {

std::string loggedText(_svLogger &log) {
    StringBuffer sb;
    EXPECT_TRUE(log.getLogText(sb));
    return sb.getString();
}

std::string golden(const std::string &name) {
    return testsupport::readFile(std::string(SARVIK_TEST_DATA_DIR) + "/log/" + name);
}

// A method log in the shape every public call leaves: header lines, a timed nested context with
// awkward text, an empty context that disappears, an error.
void recordSample(_svLogger &log, platform::ManualClock &clock) {
    log.setVerbose(true);
    log.resetLog();
    log.enterContext("SendEmail", true);
    log.logData("DllDate", "Jun 11 2024");
    log.logData(" Server Name ", "smtp.example.com");
    {
        log.enterContext("connect", true);
        clock.advance(15);
        log.logInfo("Connecting <b> & waiting");
        log.logData("reply", "220 ready\r\nline two");
        log.logData("nullValue", nullptr);
        log.leaveContext();
    }
    log.enterContext("nothingHappens", true);
    log.leaveContext();
    log.logError("Failed.");
    log.leaveContext();
}

bool xmllintAccepts(const std::string &xml) {
    testsupport::TempDir dir;
    std::ofstream(dir.file("log.xml"), std::ios::binary) << xml;
    int rc = -1;
    testsupport::runCommand("xmllint --noout " + dir.file("log.xml") + " 2>&1", &rc);
    return rc == 0;
}

} // namespace

TEST(Logger, RenderingsMatchGoldenFiles) {
    platform::ManualClock clock(5000);
    platform::ScopedClock use(&clock);
    _svLogger log;
    recordSample(log, clock);
    StringBuffer xml, html;
    ASSERT_TRUE(log.getLogXml(xml));
    ASSERT_TRUE(log.getLogHtml(html));
    EXPECT_EQ(loggedText(log), golden("sample.txt"));
    EXPECT_EQ(std::string(xml.getString()), golden("sample.xml"));
    EXPECT_EQ(std::string(html.getString()), golden("sample.html"));
}

// The log's memory is kept from call to call: a later call, after a small or a large one, renders
// exactly as on a fresh log.
TEST(Logger, ReusedLogRendersLikeAFreshOne) {
    platform::ManualClock clock(5000);
    platform::ScopedClock use(&clock);
    _svLogger log;
    for (int lines : {0, 3, 5000}) {
        log.resetLog();
        log.enterContext("big", true);
        for (int i = 0; i < lines; ++i)
            log.logData("line", std::string(100, 'a' + i % 26).c_str());
        log.leaveContext();
        recordSample(log, clock);
        StringBuffer xml, html;
        ASSERT_TRUE(log.getLogXml(xml));
        ASSERT_TRUE(log.getLogHtml(html));
        EXPECT_EQ(loggedText(log), golden("sample.txt")) << lines;
        EXPECT_EQ(std::string(xml.getString()), golden("sample.xml")) << lines;
        EXPECT_EQ(std::string(html.getString()), golden("sample.html")) << lines;
    }
}

// Pruning an empty context keeps its siblings in order, whether it came first, after a line or
// after a context that stays.
TEST(Logger, PrunedContextsLeaveTheirSiblingsInOrder) {
    _svLogger log;
    log.enterContext("m", true);
    log.enterContext("first", true);
    log.leaveContext();
    log.logInfo("a");
    log.enterContext("afterLine", true);
    log.enterContext("nested", true);
    log.leaveContext();
    log.leaveContext();
    log.logInfo("b");
    log.enterContext("kept", true);
    log.logInfo("c");
    log.leaveContext();
    log.enterContext("afterKept", true);
    log.leaveContext();
    log.logInfo("d");
    for (int i = 0; i < 2 * LogEntry2::kMaxChildren; ++i) { // more than the cap: each one is taken out again
        log.enterContext("loop", true);
        log.leaveContext();
    }
    log.logInfo("e");
    log.leaveContext();
    EXPECT_EQ(loggedText(log), "SarvikLog:\r\n  m:\r\n    a\r\n    b\r\n    kept:\r\n      c\r\n    --kept\r\n"
                               "    d\r\n    e\r\n  --m\r\n--SarvikLog\r\n");
}

TEST(Logger, ResetLeavesRootOnly) {
    _svLogger log;
    log.enterContext("a", true);
    log.logInfo("x");
    EXPECT_TRUE(log.resetLog());
    EXPECT_EQ(loggedText(log), "SarvikLog:\r\n--SarvikLog\r\n");
}

TEST(Logger, DataNamesAndNullValues) {
    _svLogger log;
    EXPECT_TRUE(log.logData(" a b ", "v"));
    EXPECT_FALSE(log.logData("   ", "v"));
    EXPECT_FALSE(log.logData(nullptr, "v"));
    EXPECT_TRUE(log.logData("n", nullptr));
    EXPECT_TRUE(log.logError(nullptr)); // nothing to write, not a failure
    EXPECT_EQ(loggedText(log), "SarvikLog:\r\n  a_b: v\r\n  n: (NULL)\r\n--SarvikLog\r\n");
}

TEST(Logger, ElapsedTimeOnlyWhenVerboseAndNonZero) {
    platform::ManualClock clock(100);
    platform::ScopedClock use(&clock);
    struct Case {
        bool verbose;
        uint32_t advance;
        const char *line;
    } cases[] = {{false, 20, "  m:\r\n"}, {true, 0, "  m:\r\n"}, {true, 20, "  m(20ms):\r\n"}};
    for (auto c : cases) {
        _svLogger log;
        log.setVerbose(c.verbose);
        log.enterContext("m", true);
        log.logInfo("i");
        clock.advance(c.advance);
        log.leaveContext();
        EXPECT_NE(loggedText(log).find(c.line), std::string::npos) << c.verbose << " " << c.advance;
    }
    // Still open: no time shown.
    _svLogger open;
    open.setVerbose(true);
    open.enterContext("m", true);
    open.logInfo("i");
    clock.advance(50);
    EXPECT_NE(loggedText(open).find("  m:\r\n"), std::string::npos);
}

TEST(Logger, EmptyContextsArePrunedBelowTheMethodOnly) {
    _svLogger log;
    log.enterContext("method", true);
    log.leaveContext();
    log.enterContext("outer", true);
    log.enterContext("inner", true);
    log.leaveContext();
    log.leaveContext();
    EXPECT_EQ(loggedText(log), "SarvikLog:\r\n  method:\r\n  --method\r\n  outer:\r\n  --outer\r\n--SarvikLog\r\n");
    log.leaveContext(); // on the root: nothing changes
    EXPECT_EQ(loggedText(log).substr(0, 12), "SarvikLog:\r\n");
}

TEST(Logger, ChildCapRefusesEntriesAndNestedContexts) {
    _svLogger log;
    log.enterContext("full", true);
    for (int i = 0; i < LogEntry2::kMaxChildren - 1; ++i)
        log.logInfo("x");
    log.enterContext("last", true); // the 10,000th child
    log.leaveContext();             // empty, so it is pruned again
    log.logInfo("10000th");
    log.logInfo("refused");
    log.enterContext("nested", true); // refused: the stack is unchanged
    log.logInfo("still in full");     // refused as well
    log.leaveContext();               // closes "full" itself
    log.logInfo("at root");
    std::string t = loggedText(log);
    EXPECT_NE(t.find("10000th"), std::string::npos);
    EXPECT_EQ(t.find("refused"), std::string::npos);
    EXPECT_EQ(t.find("nested"), std::string::npos);
    EXPECT_EQ(t.find("still in full"), std::string::npos);
    EXPECT_NE(t.find("  --full\r\n  at root\r\n"), std::string::npos);
}

TEST(Logger, NullLoggingWritesNothingButResetStillWorks) {
    _svLogger log;
    log.logInfo("before");
    log.pushNullLogging(true);
    EXPECT_TRUE(log.logInfo("hidden"));
    EXPECT_TRUE(log.enterContext("hidden", true));
    EXPECT_TRUE(log.logData("hidden", "v"));
    log.popNullLogging();
    EXPECT_EQ(loggedText(log).find("hidden"), std::string::npos);
}

TEST(Logger, MirrorFileLines) {
    platform::ManualClock clock(100);
    platform::ScopedClock use(&clock);
    testsupport::TempDir dir;
    _svLogger log;
    log.setLogFilePathUtf8(dir.file("mirror.log").c_str());
    StringBuffer path;
    log.getLogFilePathUtf8(path);
    EXPECT_EQ(std::string(path.getString()), dir.file("mirror.log"));
    log.setVerbose(true);
    log.enterContext("Method", true);
    log.logInfo("hello");
    log.logData(" a b ", nullptr);
    log.enterContext("inner", true);
    clock.advance(7);
    log.logError("bad");
    log.leaveContext();
    log.leaveContext();
    log.debugFileLine("plain");
    log.debugFileDataInt("count", -3);
    EXPECT_EQ(testsupport::readFile(dir.file("mirror.log")),
              "Method:\n    hello\n    a_b: (NULL)\r\n    inner:\n        bad\n        (leaveContext 7ms)\n"
              "    (leaveContext 7ms)\nplain\ncount: -3\r\n");
    log.setLogFilePathUtf8("");
    log.getLogFilePathUtf8(path);
    EXPECT_TRUE(path.isEmpty());
    log.logInfo("not mirrored");
    EXPECT_EQ(testsupport::readFile(dir.file("mirror.log")).find("not mirrored"), std::string::npos);
}

TEST(Logger, XmlCdataRules) {
    EXPECT_TRUE(LogEntry2::needsCdata("a<b"));
    EXPECT_TRUE(LogEntry2::needsCdata("tab\there"));
    EXPECT_FALSE(LogEntry2::needsCdata("plain text"));
    EXPECT_FALSE(LogEntry2::needsCdata("<![CDATA[x]]>"));

    _svLogger log;
    log.logData("v", "a<b");
    log.logData("w", "<![CDATA[x<y]]>");
    StringBuffer xml;
    log.getLogXml(xml);
    EXPECT_NE(std::string(xml.getString()).find("<v><![CDATA[a<b]]></v>"), std::string::npos);
    EXPECT_NE(std::string(xml.getString()).find("<w><![CDATA[x<y]]></w>"), std::string::npos);
}

TEST(Logger, XmlIsWellFormedForHostileText) {
    if (!testsupport::haveProgram("xmllint")) SKIP_OR_FAIL() << "xmllint (libxml2-utils) not installed";
    platform::ManualClock clock(100);
    platform::ScopedClock use(&clock);
    _svLogger sample;
    recordSample(sample, clock);
    StringBuffer xml;
    sample.getLogXml(xml);
    EXPECT_TRUE(xmllintAccepts(xml.getString()));

    _svLogger log;
    log.enterContext("1st context:with <odd> name", true);
    log.logData("9 lives", "x]]>y<z");
    log.logData("ok", "<![CDATA[a]]> & <![CDATA[b]]>");
    log.logData("émoji", "bad utf-8 \xC3\x28 and \x01 control");
    log.logError("]]>]]> & <![CDATA[");
    log.logRaw("<unclosed>");
    log.logInfo("plain");
    log.leaveContext();
    log.getLogXml(xml);
    EXPECT_TRUE(xmllintAccepts(xml.getString())) << xml.getString();
    EXPECT_NE(std::string(xml.getString()).find("<_st_context_with__odd__name>"), std::string::npos);
    EXPECT_NE(std::string(xml.getString()).find("<__lives><![CDATA[x]]]]><![CDATA[>y<z]]></__lives>"),
              std::string::npos);
}

TEST(Logger, SaveLogToFileWritesTheXml) {
    testsupport::TempDir dir;
    _svLogger log;
    log.logInfo("saved");
    EXPECT_TRUE(log.saveLogToFile(nullptr, dir.file("log.xml").c_str()));
    StringBuffer xml;
    log.getLogXml(xml);
    EXPECT_EQ(testsupport::readFile(dir.file("log.xml")), xml.getString());
}

// The mirror at /dev/stdout piped into a reader that quits (as `| head` does): the lines that came
// while it read reach it, the next ones fail quietly, and the process goes on (SIGPIPE taken as
// every file writer takes it, its disposition left as the default). An alarm ends a hang.
TEST(Logger, AMirrorIntoAPipeWhoseReaderLeftNeverEndsTheProcess) {
    EXPECT_EQ(filesafety::inChild([]() -> std::string {
                  alarm(30);
                  signal(SIGPIPE, SIG_DFL);
                  int p[2];
                  if (pipe(p) != 0 || dup2(p[1], 1) != 1) return "no pipe";
                  close(p[1]);
                  _svLogger log;
                  log.setLogFilePathUtf8("/dev/stdout");
                  log.logInfo("first line");
                  char got[64] = {};
                  if (read(p[0], got, sizeof got - 1) <= 0 || std::string(got).find("first line") == std::string::npos)
                      return std::string("the reader got: ") + got;
                  close(p[0]);
                  log.logInfo("second line");
                  log.logError("third line");
                  return "";
              }),
              "");
}

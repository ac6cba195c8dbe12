// The log's data lines for text strings, encodings, times and digests.
#include <cctype>

#include "common/codectest.h"
#include "common/recordinglog.h"
#include "sdk/core/log.h"
#include "sdk/core/systime.h"
#include "sdk/core/xstring.h"

using namespace sarvik;
using namespace codectest;

namespace {

using testsupport::RecordingLog;

// h:mm:ss.mmm or hh:mm:ss.mmm
bool isClockText(const std::string &s) {
    // A one-digit hour gives 11 characters, such as 3:04:05.678; other lengths are held against
    // the 12-character shape. A 9 in the shape stands for any digit, the rest must match exactly.
    const std::string shape = s.size() == 11 ? "9:99:99.999" : "99:99:99.999";
    if (s.size() != shape.size()) return false;
    for (size_t i = 0; i < s.size(); ++i)
        if (shape[i] == '9' ? !std::isdigit(static_cast<unsigned char>(s[i])) : s[i] != shape[i]) return false;
    return true;
}

} // namespace

TEST(LogDataLines, Renderings) {
    RecordingLog log;
    XString x("caf\xC3\xA9");
    // The same padded text serves two lines: trimming strips both ends, while quoted-printable
    // keeps them and writes the blank before the line break as =20.
    StringBuffer padded(" \t value \r\n");
    SarvikSysTime t;
    t.m_year = 2024;
    t.m_month = 1;
    t.m_day = 5;
    // 5 January 2024 is a Friday, day 5 when Sunday is 0.
    t.m_dayOfWeek = 5;
    t.m_hour = 3;
    t.m_minute = 4;
    t.m_second = 5;
    EXPECT_TRUE(log.logDataX("x", x));
    EXPECT_TRUE(log.logDataSbTrimmed("trimmed", padded));
    EXPECT_TRUE(log.logDataAnsi("ansi", "caf\xE9"));
    EXPECT_TRUE(log.logDataHexBytes("hex", "\x0A\xFF", 2));
    EXPECT_TRUE(log.logDataHexBytes("none", "", 0));
    EXPECT_TRUE(log.logDataBase64Bytes("b64", "Man", 3));
    EXPECT_TRUE(log.logDataQp("qp", "a=b \xE9"));
    EXPECT_TRUE(log.logDataQpSb("qpsb", padded));
    EXPECT_TRUE(log.logDataQpBracketed("bracket", "x\r\ny", 4));
    EXPECT_TRUE(log.logDataDateTime("when", t));
    EXPECT_TRUE(log.logHashBytes("sha256", "SHA-256", "hexlower", "abc", 3));
    // Empty input is still digested, unlike the empty hex line, which shows (empty).
    EXPECT_TRUE(log.logHashBytes("md5", "md5", "base64", "", 0));
    const std::vector<std::string> expected = {
        "D:x=caf\xC3\xA9",
        "D:trimmed=value",
        "D:ansi=caf\xC3\xA9",
        "D:hex=0AFF",
        "D:none=(empty)",
        "D:b64=TWFu",
        "D:qp=a=3Db =E9",
        "D:qpsb= \t value=20\r\n",
        "D:bracket=[x\r\ny]",
        "D:when=Fri, 05 Jan 2024 03:04:05 GMT",
        "D:sha256=ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
        "D:md5=1B2M2Y8AsgTpgAmY7PhCfg==",
    };
    EXPECT_EQ(log.lines, expected);

    log.lines.clear();
    log.logCurrentTime("now");
    log.logTimestampMark(3);
    ASSERT_EQ(log.lines.size(), 2u);
    // Dropping six characters removes "D:now=" and leaves the clock text.
    EXPECT_TRUE(isClockText(log.lines[0].substr(6))) << log.lines[0];
    EXPECT_EQ(log.lines[1].rfind("D:Timestamp-3=", 0), 0u);

    log.lines.clear();
    // Code 0 logs nothing, so the two calls leave one line.
    log.logWindowsError(0);
    log.logWindowsError(2);
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].rfind("D:WindowsError=", 0), 0u);
    // The prefix has 15 characters, so this asks for at least two characters of message.
    EXPECT_GT(log.lines[0].size(), 16u);
    log.lines.clear();
    log.logLastWindowsError();
    // Here the message line is followed by the code in hexadecimal.
    ASSERT_EQ(log.lines.size(), 2u);
    EXPECT_EQ(log.lines[1].rfind("D:WindowsErrorCode=0x", 0), 0u);

    log.lines.clear();
    // While logging is suppressed, the data calls still return true, but no line is recorded.
    log.pushNullLogging(true);
    EXPECT_TRUE(log.logDataQp("qp", "x"));
    EXPECT_TRUE(log.logHashBytes("h", "sha1", "hex", "x", 1));
    log.logCurrentTime("now");
    EXPECT_TRUE(log.lines.empty());
}

// Authentication and transport-service messages without a server: the parsers on hand-built
// payloads, the info request as XML, the request bytes that get signed, and the read limits and
// keep-alive rule on the manual clock.

#include "common/codectest.h"
#include "common/testsupport.h"
#include "platform/os/clock.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/extptrarray.h"
#include "sdk/core/logger.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/core/xstring.h"
#include "sdk/net/socketparams.h"
#include "sdk/ssh/sshauthreq.h"
#include "sdk/ssh/sshmsgparse.h"
#include "sdk/ssh/sshtransport.h"
#include "sdk/ssh/sshwire.h"

#include <string>
#include <vector>

using namespace sarvik;

namespace {

// A payload from a type byte and SSH strings/uint32s/booleans in order.
struct AuthMsg {
    explicit AuthMsg(uint8_t type) { (void)db.appendByte(type); }
    // Returns a reference so that calls chain on a temporary, which lives to the end of the full
    // expression: a test can build a payload and pass its db to a parser in one statement. The
    // length comes from the std::string, so control bytes go in as they are.
    AuthMsg &str(const std::string &s) {
        (void)sshPackBytes(s.data(), static_cast<uint32_t>(s.size()), db);
        return *this;
    }
    AuthMsg &u32(uint32_t v) {
        (void)sshPackUint32(v, db);
        return *this;
    }
    AuthMsg &flag(bool b) {
        (void)sshPackBool(b, db);
        return *this;
    }
    DataBuffer db;
};

} // namespace

TEST(SshAuthMessages, FailureListDropsEmptyNamesAndTruncationIsNumbered) {
    _svLogger log;
    ExtPtrArraySb methods;
    methods.setOwnsObjects(true);
    // Starts as the opposite of the expected value, so the check below proves that the parser
    // wrote it.
    bool partial = true;
    ASSERT_TRUE(parseUserAuthFailure(AuthMsg(51).str("password,,publickey").flag(false).db, methods, partial, log));
    // The list has three comma-separated fields and the middle one is empty, which leaves two
    // entries in their original order.
    ASSERT_EQ(methods.getSize(), 2);
    EXPECT_STREQ(methods.sbAt(0)->getString(), "password");
    EXPECT_STREQ(methods.sbAt(1)->getString(), "publickey");
    EXPECT_FALSE(partial);

    struct Case {
        DataBuffer *msg;
        const char *error;
    };
    // Each message breaks at a different field, and the number in the log line is that field's
    // place. Type 52 instead of 51 fails at (1). A failure with its list but no boolean fails at
    // (3), after type and list. A disconnect with a code but no reason string also fails at (3).
    AuthMsg wrongType(52), noFlag(51), shortDisc(1);
    noFlag.str("password");
    shortDisc.u32(11);
    ExtPtrArraySb m2;
    m2.setOwnsObjects(true);
    // One logger per call, so that each search can match only the line its own parse wrote.
    _svLogger l1, l2, l3;
    EXPECT_FALSE(parseUserAuthFailure(wrongType.db, m2, partial, l1));
    EXPECT_NE(codectest::logText(l1).find("Error parsing userauth failure (1)"), std::string::npos);
    EXPECT_FALSE(parseUserAuthFailure(noFlag.db, m2, partial, l2));
    EXPECT_NE(codectest::logText(l2).find("Error parsing userauth failure (3)"), std::string::npos);
    uint32_t code = 0;
    StringBuffer reason;
    EXPECT_FALSE(parseDisconnect(shortDisc.db, code, reason, l3));
    EXPECT_EQ(code, 11u); // fields read before the missing one stay
    EXPECT_NE(codectest::logText(l3).find("Error parsing disconnect (3)"), std::string::npos);
}

TEST(SshAuthMessages, InfoRequestPasswordChangeAndPromptLimit) {
    struct Case {
        const char *instruction, *prompt;
        bool change;
    };
    // The first row has a plain prompt, so the instruction alone makes it a password change, and
    // in mixed case. The second mentions a password but asks for the current one, which is an
    // ordinary login prompt. The third is recognised by its prompt with no instruction at all.
    const Case cases[] = {
        {"Your password has EXPIRED", "Password: ", true},
        {"", "(current) UNIX password: ", false},
        {"", "Enter New Password: ", true},
    };
    for (const Case &c : cases) {
        _svLogger log;
        ExtPtrArraySb prompts;
        prompts.setOwnsObjects(true);
        bool change = !c.change;
        // The field order is name, instruction, language, prompt count, then a text and an echo
        // flag for each prompt.
        ASSERT_TRUE(parseUserAuthInfoRequest(
            AuthMsg(60).str("").str(c.instruction).str("").u32(1).str(c.prompt).flag(false).db, prompts, change, log));
        EXPECT_EQ(change, c.change) << c.instruction << c.prompt;
        EXPECT_EQ(prompts.getSize(), 1);
    }
    // 101 prompts is a hostile server: refused before any is read.
    AuthMsg many(60);
    // All 101 announced prompts really follow, so the refusal can only come from the count and not
    // from a payload that ends early.
    many.str("").str("").str("").u32(101);
    for (int i = 0; i < 101; ++i)
        many.str("p").flag(false);
    _svLogger log;
    ExtPtrArraySb prompts;
    prompts.setOwnsObjects(true);
    bool change = false;
    EXPECT_FALSE(parseUserAuthInfoRequest(many.db, prompts, change, log));
    EXPECT_EQ(prompts.getSize(), 0);
    StringBuffer xml;
    infoRequestToXml(many.db, xml, log);
    EXPECT_TRUE(xml.isEmpty());
}

TEST(SshAuthMessages, InfoRequestXml) {
    _svLogger log;
    StringBuffer xml;
    // The instruction is 9 bytes: four letters, 0x01, 0x1b and "[2J". The two control bytes vanish
    // from the XML and the printable rest stays. A bare & is escaped, while an existing &amp; is
    // not escaped a second time. The language field does not appear in the output.
    infoRequestToXml(AuthMsg(60)
                         .str("A & B")
                         .str(std::string("line\x01\x1b[2J", 9))
                         .str("en")
                         .u32(2)
                         .str("Code <6 digits>: ")
                         .flag(true)
                         .str("&amp; kept")
                         .flag(false)
                         .db,
                     xml, log);
    EXPECT_STREQ(xml.getString(), "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\r\n"
                                  "<infoRequest numPrompts=\"2\">\r\n"
                                  "\t<name>A &amp; B\t</name>\r\n"
                                  "\t<instruction>line[2J\t</instruction>\r\n"
                                  "\t<prompt1 echo=\"1\">Code &lt;6 digits&gt;: </prompt1>\r\n"
                                  "\t<prompt2 echo=\"0\">&amp; kept</prompt2>\r\n"
                                  "</infoRequest>\r\n");
    // A prompt cut short: no XML and the field's letter.
    _svLogger cut;
    // The xml buffer still holds the document from the first call, so finding it empty shows that
    // a failed parse clears it. The missing echo flag is the seventh field, and g is the seventh
    // letter.
    infoRequestToXml(AuthMsg(60).str("").str("").str("").u32(1).str("p").db, xml, cut);
    EXPECT_TRUE(xml.isEmpty());
    EXPECT_NE(codectest::logText(cut).find("Error parsing userauth info request (g)"), std::string::npos);
}

TEST(SshAuthMessages, ServerTextIsEscapedForTheLog) {
    StringBuffer out;
    // Control bytes become \x and two hex digits, printable ones pass unchanged, and 0 means
    // nothing was left out.
    EXPECT_EQ(sshEscapeServerText("Welcome\r\n\x1b]0;pwned\x07", out), 0u);
    EXPECT_STREQ(out.getString(), "Welcome\\x0d\\x0a\\x1b]0;pwned\\x07");
    // A text longer than the log shows is cut, and the count of what was left out comes back.
    const std::string longText(kSshShownTextMax + 904, 'a');
    EXPECT_EQ(sshEscapeServerText(longText.c_str(), out), 904u);
    // The buffer held the previous result, so this also shows that each call replaces the contents
    // instead of appending.
    EXPECT_EQ(std::string(out.getString()), longText.substr(0, kSshShownTextMax));
    // A cut that would split a UTF-8 character goes before it.
    const std::string accented = std::string(kSshShownTextMax - 1, 'a') + "\xc3\xa9"
                                                                          "b";
    // The two-byte character starts at the last position that fits. Cutting at the limit would
    // keep only its first byte, so the cut moves back by one and 2 + 1 = 3 bytes are left out. The
    // literal is written in two pieces because a "b" right after \xa9 would be read as another hex
    // digit.
    EXPECT_EQ(sshEscapeServerText(accented.c_str(), out), 3u);
    EXPECT_EQ(std::string(out.getString()), accented.substr(0, kSshShownTextMax - 1));
}

TEST(SshAuthMessages, RequestLayouts) {
    SshAuthRequest req;
    ASSERT_TRUE(req.user.append("bob", 3));
    DataBuffer out;
    req.method = "password";
    req.passwordChange = true;
    ASSERT_TRUE(req.secret.append("old1", 4) && req.newSecret.append("new2", 4));
    ASSERT_TRUE(sshBuildAuthRequest(req, out));
    EXPECT_TRUE(
        out.equals(AuthMsg(50).str("bob").str("ssh-connection").str("password").flag(true).str("old1").str("new2").db));
    req.method = "keyboard-interactive";
    // The password fields and the change flag are still set from the previous request, and none of
    // them may show up here: the method alone decides the layout.
    ASSERT_TRUE(sshBuildAuthRequest(req, out));
    EXPECT_TRUE(
        out.equals(AuthMsg(50).str("bob").str("ssh-connection").str("keyboard-interactive").str("").str("").db));
    req.method = "publickey";
    // The bytes to be signed carry a true flag and end with the key blob, with no signature after
    // it.
    req.signedRequest = true;
    req.algorithm = "ssh-ed25519";
    ASSERT_TRUE(req.keyBlob.append("KB", 2));
    ASSERT_TRUE(sshBuildAuthRequest(req, out));
    EXPECT_TRUE(out.equals(
        AuthMsg(50).str("bob").str("ssh-connection").str("publickey").flag(true).str("ssh-ed25519").str("KB").db));
}

TEST(SshReadLimits, ReadParamsAndTotalLimit) {
    SshTransportImpl t;
    SshReadParams rp;
    EXPECT_EQ(rp.m_totalTimeoutMs_wf, 60000);
    EXPECT_EQ(rp.channelNum, -1);
    EXPECT_TRUE(rp.extDataToData);
    t.setIdleTimeout(0);
    t.initReadParams(rp);
    // Zero does not mean an endless wait here: it becomes six hours, 6 x 3600 x 1000 ms. The
    // special value below is what yields 0.
    EXPECT_EQ(rp.idleTimeoutMs, 21600000u);
    t.setIdleTimeout(0xABCD0123);
    t.initReadParams(rp);
    EXPECT_EQ(rp.idleTimeoutMs, 0u);

    platform::ManualClock clock(5000);
    platform::ScopedClock scoped(&clock);
    _svLogger log;
    SocketParams sp(nullptr);
    struct Case {
        int limitMs;
        uint32_t advanceMs;
        bool timedOut;
    };
    const Case cases[] = {
        {500, 29000, false},   {500, 31000, true}, // below a second means 30 s
        {0, 100000000, false},                     // no limit
        {5000, 5001, true},    {5000, 4000, false},
    };
    for (const Case &c : cases) {
        // The clock runs on from row to row, so a fresh r gives each row a wait of its own. With a
        // limit of 500 raised to 30000, 29000 ms passes and 31000 ms times out.
        SshReadParams r;
        r.m_totalTimeoutMs_wf = c.limitMs;
        EXPECT_FALSE(t.checkMaxWait(r, sp, log));
        clock.advance(c.advanceMs);
        EXPECT_EQ(t.checkMaxWait(r, sp, log), c.timedOut) << c.limitMs << " " << c.advanceMs;
        EXPECT_EQ(sp.m_timedOut, c.timedOut);
        // Clears the timed-out flag, since the row after a time-out expects it to be false.
        sp.clearResults();
    }
}

TEST(SshReadLimits, KeepAliveSendsIgnoreOnlyWhenIdle) {
    platform::ManualClock clock(100000);
    platform::ScopedClock scoped(&clock);
    SshTransportImpl t; // not connected: a send attempt shows as its error line
    t.m_keepAliveMs = 20000;
    // Read after the manual clock is installed, so the last send lies on the same time line that
    // the test advances.
    t.m_lastSendTick = platform::getTickCount();
    SocketParams sp(nullptr);
    _svLogger quiet;
    clock.advance(15000);
    EXPECT_TRUE(t.keepAliveIfIdle(sp, quiet));
    EXPECT_EQ(codectest::logText(quiet).find("IGNORE"), std::string::npos);
    _svLogger idle;
    // Nothing was sent at 15 s, so the idle time adds up to 25 s, past the 20 s interval. The
    // attempt fails for want of a connection, and that failure is the evidence that a send was
    // tried.
    clock.advance(10000);
    EXPECT_FALSE(t.keepAliveIfIdle(sp, idle));
    EXPECT_NE(codectest::logText(idle).find("Error sending IGNORE message"), std::string::npos);
    // An interval of zero turns the rule off: the connection is still 25 s idle, yet the call
    // succeeds without trying to send.
    t.m_keepAliveMs = 0;
    EXPECT_TRUE(t.keepAliveIfIdle(sp, idle));
}

TEST(SshReadLimits, StringProperties) {
    SshTransportImpl t;
    ASSERT_TRUE(t.m_serverIdent.setString("SSH-2.0-OpenSSH_9.2p1 Debian"));
    ASSERT_TRUE(t.m_disconnectReason.setString("Too many authentication failures"));
    // The property name matches despite the surrounding blanks and different case, and the
    // searched text ignores case too.
    EXPECT_TRUE(t.stringPropContains("  ServerVersion ", "openssh"));
    EXPECT_TRUE(t.stringPropContains("lastDisconnectReason", "authentication failures"));
    EXPECT_FALSE(t.stringPropContains("banner", ""));
    // The server's identification does contain this text, so a false result shows that the
    // client's property is not answered from it.
    EXPECT_FALSE(t.stringPropContains("clientversion", "OpenSSH"));
}

// The reply reader, the EHLO capability parse and the DATA encoder on their own: replies fed in
// scripted pieces, lines and whole replies at and over their caps, and message bytes encoded in any split.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "sdk/core/bufferview.h"
#include "sdk/core/log.h"
#include "sdk/core/readuntilmatch.h"
#include "sdk/mail/smtpconn.h"

using namespace sarvik;

namespace {

// Hands out the script's bytes in pieces of the given size; then reports the end of the stream.
class ScriptedSource : public ReadUntilMatchSrc {
public:
    // The piece size must be at least 1: with 0, receiveBytes would report success without adding
    // a byte, and a reader waiting for a line end would get no further.
    ScriptedSource(std::string bytes, size_t piece) : m_bytes(std::move(bytes)), m_piece(piece) {}
    DataBufferView *getBufferedInput() override { return &m_queue; }
    // Sets eof on each call, and at the end of the script returns false with eof true; an append
    // that fails also returns false, but with eof false, and leaves the position where it was.
    bool receiveBytes(DataBuffer &out, uint32_t maxChunk, uint32_t, bool *eof, _svIoParams &, LogBase &) override {
        *eof = m_pos >= m_bytes.size();
        if (*eof) return false;
        // The smallest of the piece size, the caller's limit and what is left, so no call exceeds
        // maxChunk or runs past the script.
        const size_t n = std::min({m_piece, static_cast<size_t>(maxChunk), m_bytes.size() - m_pos});
        if (!out.append(m_bytes.data() + m_pos, n)) return false;
        m_pos += n;
        return true;
    }

private:
    DataBufferView m_queue;
    std::string m_bytes;
    size_t m_piece;
    size_t m_pos = 0;
};

// One read's result, copied out of the reply so that it outlives it.
struct Read {
    SmtpReplyRead outcome;
    int code;
    std::vector<std::string> lines;
};

// Reads replies from one source until a read is not Complete. That last read is recorded too, so a
// script of two good replies gives three entries.
std::vector<Read> readAll(const std::string &bytes, size_t piece) {
    ScriptedSource src(bytes, piece);
    _svIoParams io(nullptr);
    LogNull log;
    std::vector<Read> out;
    for (;;) {
        // A new reply on each pass, so the code and lines recorded belong to that read alone.
        SmtpResponse reply;
        const SmtpReplyRead r = readSmtpReply(src, 600000, reply, io, log);
        Read read{r, reply.m_code, {}};
        for (int i = 0; i < reply.m_lines.getSize(); ++i)
            read.lines.emplace_back(reply.m_lines.sbAt(i)->getString(), reply.m_lines.sbAt(i)->getSize());
        out.push_back(read);
        if (r != SmtpReplyRead::Complete) return out;
    }
}

} // namespace

TEST(SmtpReply, LinesCodesAndCaps) {
    // Four bytes of code and space, 65530 of text and two of CRLF make 65536; overLine has one
    // more x and comes to 65537.
    const std::string longLine = "250 " + std::string(65536 - 6, 'x') + "\r\n";
    const std::string overLine = "250 " + std::string(65536 - 5, 'x') + "\r\n";
    std::string thousand, thousandAndOne;
    for (int i = 0; i < 999; ++i)
        thousand += "250-x\r\n";
    // Built while thousand still holds 999 lines: 999 and two more make 1,001. Only then does
    // thousand get its own last line.
    thousandAndOne = thousand + "250-x\r\n250 end\r\n";
    thousand += "250 end\r\n";
    // Lines of 64 KiB, each within the line cap: eight make the whole reply's cap of 512 KiB.
    const std::string fullLine = "250-" + std::string(65536 - 6, 'x') + "\r\n";
    std::string eightFull, overByALine;
    for (int i = 0; i < 7; ++i)
        eightFull += fullLine;
    // Copied before eightFull gets its last line, because the space after the code in longLine
    // ends a reply. Seven full lines and longLine make 8 * 65536 = 524288 bytes; this one has
    // eight full lines and nine bytes more.
    overByALine = eightFull + fullLine + "250 end\r\n";
    eightFull += longLine;
    // The code is 0 for each outcome but Complete, while lines counts what the reply still holds
    // after a refusal: a line over a size cap is kept, the 1,001st line is not.
    struct Case {
        const char *name;
        std::string bytes;
        SmtpReplyRead first;
        int code;
        size_t lines;
    } cases[] = {
        {"one line", "250 ok\r\n", SmtpReplyRead::Complete, 250, 1},
        {"continued", "220-mx.test\r\n220 ready\r\n", SmtpReplyRead::Complete, 220, 2},
        {"three digits and CRLF", "250\r\n", SmtpReplyRead::Complete, 250, 1},
        {"three bytes", "2\r\n", SmtpReplyRead::Unrecognized, 0, 1},
        {"bad fourth byte", "250x\r\n", SmtpReplyRead::Unrecognized, 0, 1},
        {"not a number", "abc ok\r\n", SmtpReplyRead::NoCode, 0, 1},
        {"code zero", "000 ok\r\n", SmtpReplyRead::NoCode, 0, 1},
        {"a bare LF does not end a line", "250 a\nb\r\n", SmtpReplyRead::Complete, 250, 1},
        {"a line of exactly 64 KiB", longLine, SmtpReplyRead::Complete, 250, 1},
        {"a line one byte over", overLine, SmtpReplyRead::TooLarge, 0, 1},
        {"1,000 lines", thousand, SmtpReplyRead::Complete, 250, 1000},
        {"1,001 lines", thousandAndOne, SmtpReplyRead::TooLarge, 0, 1000},
        {"512 KiB in all", eightFull, SmtpReplyRead::Complete, 250, 8},
        {"a line past 512 KiB in all", overByALine, SmtpReplyRead::TooLarge, 0, 9},
        {"a line within its cap crossing 512 KiB in all", "250-a\r\n" + eightFull, SmtpReplyRead::TooLarge, 0, 9},
        {"the stream ends inside a reply", "250-a\r\n250 b", SmtpReplyRead::Failed, 0, 1},
    };
    for (const Case &c : cases) {
        // Pieces of one byte part CR from LF; pieces of three cut "250 ok" after the code.
        for (size_t piece : {size_t(1), size_t(3), size_t(4096)}) {
            // Byte by byte is left out for the scripts of 64 KiB and more; the thousand-line ones,
            // about 7,000 bytes, still run.
            if (piece == 1 && c.bytes.size() > 10000) continue;
            SCOPED_TRACE(std::string(c.name) + " in pieces of " + std::to_string(piece));
            const auto reads = readAll(c.bytes, piece);
            ASSERT_FALSE(reads.empty());
            EXPECT_EQ(reads[0].outcome, c.first);
            EXPECT_EQ(reads[0].code, c.code);
            EXPECT_EQ(reads[0].lines.size(), c.lines);
        }
    }
    // Bytes after a reply wait for the next read.
    const auto reads = readAll("250 a\r\n354 b\r\n", 4096);
    // Both replies arrive in a single piece of 14 bytes, so the second can only come from what the
    // first read left in the source's queue. The third entry is the read at the end of the stream.
    ASSERT_EQ(reads.size(), 3u);
    EXPECT_EQ(reads[1].code, 354);
    // A kept line still has its CRLF.
    EXPECT_EQ(reads[1].lines, std::vector<std::string>{"354 b\r\n"});
}

TEST(SmtpReply, EhloCapabilities) {
    // authAlone is the value parseEhloReply returns, true only for AUTH with no mechanism after
    // it. Keywords match in either case, AUTH=LOGIN beside AUTH LOGIN changes nothing, and a line
    // too short to hold a keyword is passed over.
    struct Case {
        std::vector<const char *> lines;
        bool pipelining, startTls, dsn, authAlone;
        std::vector<SmtpAuthMech> mechs;
    } cases[] = {
        {{"250-mx.test\r\n", "250-PIPELINING\r\n", "250-STARTTLS\r\n", "250 DSN\r\n"}, true, true, true, false, {}},
        {{"250-mx.test\r\n", "250 AUTH LOGIN PLAIN CRAM-MD5 XOAUTH2\r\n"},
         false,
         false,
         false,
         false,
         {kMechLogin, kMechPlain, kMechCramMd5, kMechXoauth2}},
        {{"250-mx.test\r\n", "250 auth ntlm msn gssapi digest-md5 kerberos_v4 anonymous\r\n"},
         false,
         false,
         false,
         false,
         {kMechNtlm, kMechMsn, kMechGssapi, kMechDigestMd5, kMechKerberosV4, kMechAnonymous}},
        {{"250-mx.test\r\n", "250-AUTH LOGIN\r\n", "250 AUTH=LOGIN\r\n"}, false, false, false, false, {kMechLogin}},
        {{"250-mx.test\r\n", "250 AUTH\r\n"}, false, false, false, true, {}},
        {{"250-mx.test\r\n", "25\r\n", "250 8BITMIME\r\n"}, false, false, false, false, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.lines.back());
        SmtpResponse reply;
        for (const char *l : c.lines)
            reply.m_lines.appendString(l);
        SmtpCapabilities caps;
        LogNull log;
        EXPECT_EQ(caps.parseEhloReply(reply, log), c.authAlone);
        EXPECT_EQ(caps.pipelining, c.pipelining);
        EXPECT_EQ(caps.startTls, c.startTls);
        EXPECT_EQ(caps.dsn, c.dsn);
        // Goes through every mechanism, so one switched on without being offered fails as well.
        for (int m = 0; m < kNumAuthMechs; ++m) {
            const bool want = std::find(c.mechs.begin(), c.mechs.end(), m) != c.mechs.end();
            EXPECT_EQ(caps.auth[m], want) << "mechanism " << m;
        }
    }
}

TEST(SmtpReply, DataEncoderMakesCrlfThenDoublesLeadingDots) {
    // A lone CR, a lone LF and a CRLF each become one CRLF. In "a\r\r\n\n." the first CR, the CRLF
    // and the last LF give three line ends, and the dot then starts a line and is doubled.
    struct Case {
        std::string in, out;
    } cases[] = {
        {".", ".."},
        {"a\r\n.\r\nb", "a\r\n..\r\nb"},
        {"..\r\n.x", "...\r\n..x"},
        {"a.\r\nb .", "a.\r\nb ."},
        {"a\n.\nb", "a\r\n..\r\nb"},
        {"a\r.\rb", "a\r\n..\r\nb"},
        {"a\r\r\n\n.", "a\r\n\r\n\r\n.."},
        {"\r\n.\r\n", "\r\n..\r\n"},
        {"", ""},
    };
    // A fixed seed gives the same splits on every run, so a failure can be repeated.
    std::mt19937 rng(7);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.in);
        // Split 0 passes the input whole; the other 19 cut it into random pieces of one to three
        // bytes.
        for (int split = 0; split < 20; ++split) {
            // One encoder serves all pieces of a split, since it must remember a CR or a line
            // start from one call to the next. A new one per split begins at a line start again.
            SmtpDataEncoder enc;
            DataBuffer out;
            size_t pos = 0;
            while (pos < c.in.size()) {
                const size_t n = split == 0 ? c.in.size() : 1 + rng() % 3;
                const size_t take = std::min(n, c.in.size() - pos);
                ASSERT_TRUE(
                    enc.encode(reinterpret_cast<const uint8_t *>(c.in.data() + pos), static_cast<uint32_t>(take), out));
                pos += take;
            }
            EXPECT_EQ(std::string(reinterpret_cast<const char *>(out.getData()), out.getSize()), c.out);
        }
    }
}

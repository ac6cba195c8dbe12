// Reading until a match over a scripted connection: bytes already buffered, matches split across
// receives, the match against the alternative, megabytes parked and joined, time-outs, the end of
// the stream under each mode, growing read sizes and the failure paths.
#include "common/codectest.h"
#include "common/streamtest.h"

#include "platform/os/clock.h"
#include "sdk/core/bufferview.h"
#include "sdk/core/readuntilmatch.h"
#include "sdk/core/stringbuffer.h"

using namespace sarvik;
using namespace streamtest;

namespace {

// Delivers its script piece by piece, never more than asked; once the script is used up it
// reports the end of the stream, a time-out or a plain failure.
class ScriptedConnection : public ReadUntilMatchSrc {
public:
    // Eof sets *eofSeen and returns true, so the end of the stream counts as a successful receive
    // without bytes. Timeout marks the io object and returns false. Fail returns false and leaves
    // no other trace.
    enum class AtEnd { Eof, Timeout, Fail };

    explicit ScriptedConnection(std::vector<std::string> script) {
        for (auto &s : script)
            m_script.emplace_back(s.begin(), s.end());
    }
    explicit ScriptedConnection(std::vector<Bytes> script) : m_script(std::move(script)) {}

    DataBufferView *getBufferedInput() override { return &view; }
    // The count of receives stands in for the connection's life: with disconnectAfter at 1, the
    // connection is up for the first receive and down from then on.
    bool isConnected(LogBase &) override { return receives < disconnectAfter; }
    bool receiveBytes(DataBuffer &out, uint32_t maxChunk, uint32_t timeoutMs, bool *eofSeen, _svIoParams &io,
                      LogBase &) override {
        *eofSeen = false;
        // The request is noted before the script is consulted, so a receive that meets the end of
        // the script is in the lists too.
        asked.push_back(maxChunk);
        timeouts.push_back(timeoutMs);
        deliveredBefore.push_back(delivered);
        ++receives;
        if (m_next >= m_script.size()) {
            if (atEnd == AtEnd::Eof) *eofSeen = true;
            if (atEnd == AtEnd::Timeout) io.setTimedOut();
            return atEnd == AtEnd::Eof;
        }
        const Bytes &piece = m_script[m_next];
        // One call delivers from a single piece, so piece boundaries are also receive boundaries.
        // A piece larger than maxChunk is spread over several calls: 5000 bytes asked for in steps
        // of 2048 arrive as 2048, 2048 and 904.
        const size_t n = std::min<size_t>(maxChunk, piece.size() - m_offset);
        EXPECT_TRUE(out.append(piece.data() + m_offset, n));
        delivered += n;
        m_offset += n;
        if (m_offset == piece.size()) {
            ++m_next;
            m_offset = 0;
        }
        return true;
    }

    std::string unconsumed() {
        return std::string(reinterpret_cast<const char *>(view.getUnconsumedData()), view.getUnconsumedSize());
    }

    DataBufferView view;
    AtEnd atEnd = AtEnd::Eof;
    int disconnectAfter = 1 << 30;
    int receives = 0;
    size_t delivered = 0;
    std::vector<uint32_t> asked, timeouts;
    // Runs parallel to asked and timeouts: entry i holds the bytes delivered before receive i.
    std::vector<size_t> deliveredBefore;

private:
    std::vector<Bytes> m_script;
    size_t m_next = 0, m_offset = 0;
};

// The socket layer's kind of parameters: time-outs and a closed connection are remembered.
class FlagIo : public _svIoParams {
public:
    FlagIo() : _svIoParams(nullptr) {}
    // Only a time-out counts as an error here; a closed connection is kept in its own flag and
    // does not show up in this answer.
    bool hasAnyError() override { return timedOut; }
    bool isSshChannelEof() override { return sshEof; }
    void setTimedOut() override { timedOut = true; }
    void setConnectionClosed() override { closed = true; }
    bool timedOut = false, closed = false, sshEof = false;
};

struct Outcome {
    bool ok;
    bool eof;
    std::string received;
};

// Calls the function with a first read size of 2048 and gathers its results. The alternative is
// measured with strlen and so must be zero-terminated, while the match carries its own length.
// Without flags or log from the caller, each call gets fresh ones, so no time-out is carried over
// from an earlier call.
Outcome readUntil(ScriptedConnection &c, const std::string &match, const char *alt = nullptr, int mode = 2,
                  uint32_t timeoutMs = 30000, FlagIo *flags = nullptr, LogBase *log = nullptr) {
    FlagIo localIo;
    LogNull localLog;
    DataBuffer received;
    // Starts as true so that a test expecting false also proves that the call cleared it.
    bool eof = true;
    const bool ok = rumReceiveUntilMatchDb(c, reinterpret_cast<const uint8_t *>(match.data()),
                                           static_cast<uint32_t>(match.size()), reinterpret_cast<const uint8_t *>(alt),
                                           alt ? static_cast<uint32_t>(std::strlen(alt)) : 0, received, 2048, timeoutMs,
                                           mode, &eof, flags ? *flags : localIo, log ? *log : localLog);
    return {ok, eof, codectest::bytesOf(received)};
}

TEST(ReceiveUntilMatch, ServedFromBufferedLines) {
    ScriptedConnection c(std::vector<std::string>{});
    // Each of the two lines is 8 bytes long, terminator included, which makes the 16.
    c.view.append("250 ok\r\n354 go\r\n", 16);
    Outcome r = readUntil(c, "\r\n");
    EXPECT_TRUE(r.ok);
    EXPECT_FALSE(r.eof);
    EXPECT_EQ(r.received, "250 ok\r\n");
    EXPECT_EQ(c.unconsumed(), "354 go\r\n");
    // The script is empty, so a receive would have run into the end of the stream. The buffered
    // bytes have to be searched first.
    EXPECT_EQ(c.receives, 0);
    r = readUntil(c, "\r\n");
    EXPECT_EQ(r.received, "354 go\r\n");
    EXPECT_EQ(c.view.getUnconsumedSize(), 0u);
}

TEST(ReceiveUntilMatch, MatchSplitAcrossReceives) {
    // The two bytes of the match arrive in different receives. A search that looked at newly
    // received bytes alone would miss it, since the "\r" is already in the buffer when the "\n"
    // comes.
    ScriptedConnection c(std::vector<std::string>{"220 hel", "lo\r", "\nnext line"});
    c.view.append("22", 2); // part of the reply was buffered already
    const Outcome r = readUntil(c, "\r\n");
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.received, "22220 hello\r\n");
    EXPECT_EQ(c.unconsumed(), "next line") << "what follows the match waits for the next reader";
}

TEST(ReceiveUntilMatch, TheMatchWinsOverAnEarlierAlternative) {
    struct Case {
        std::vector<std::string> script;
        std::string received, left;
    } cases[] = {
        {{"line1\r\nline2\r\n.\r\nafter"}, "line1\r\nline2\r\n.\r\n", "after"},
        {{"abc\r\nrest"}, "abc\r\n", "rest"},
        // The match is not complete when the alternative arrives: the alternative answers.
        {{"abc\r", "\n.\r", "\nz"}, "abc\r\n", ".\r"},
    };
    for (const auto &c : cases) {
        ScriptedConnection conn(c.script);
        // In the first row the alternative is complete after "line1\r\n", but the longer match is
        // in the same receive and decides the result. In the last row the second receive makes the
        // buffer "abc\r\n.\r": the alternative is there and the match still lacks its "\n", so the
        // call returns "abc\r\n" and the third piece is not asked for.
        const Outcome r = readUntil(conn, "\r\n.\r\n", "\r\n");
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.received, c.received);
        EXPECT_EQ(conn.unconsumed(), c.left);
    }
    // The same preference has to hold when the bytes were in the buffer before the call and
    // nothing is received.
    ScriptedConnection buffered(std::vector<std::string>{});
    buffered.view.append("x\r\ny\r\n.\r\n", 9);
    EXPECT_EQ(readUntil(buffered, "\r\n.\r\n", "\r\n").received, "x\r\ny\r\n.\r\n");
}

TEST(ReceiveUntilMatch, MegabytesWithoutAMatchAreParkedAndJoinedIntact) {
    const std::string marker = "<<END-OF-DATA>>";
    // 3158073 bytes, all lowercase letters, so the marker with its angle brackets and capitals
    // cannot turn up early.
    Bytes data(3 * 1048576 + 12345);
    std::mt19937 rng(3);
    for (auto &b : data)
        b = static_cast<uint8_t>('a' + rng() % 26);
    Bytes all = data;
    all.insert(all.end(), marker.begin(), marker.end());
    const std::string after = "tail";
    all.insert(all.end(), after.begin(), after.end());
    // Irregular pieces, so the marker and the parking cuts fall anywhere.
    std::vector<Bytes> script;
    for (size_t pos = 0; pos < all.size();) {
        // Pieces are 1 to 90000 bytes long, the last one cut to what remains. The connection
        // splits them further when fewer bytes are asked for.
        const size_t n = std::min<size_t>(1 + rng() % 90000, all.size() - pos);
        script.emplace_back(all.begin() + pos, all.begin() + pos + n);
        pos += n;
    }
    ScriptedConnection c(std::move(script));
    const Outcome r = readUntil(c, marker);
    ASSERT_TRUE(r.ok);
    ASSERT_EQ(r.received.size(), data.size() + marker.size());
    EXPECT_TRUE(std::equal(data.begin(), data.end(), r.received.begin()));
    EXPECT_EQ(r.received.substr(data.size()), marker);
    EXPECT_EQ(c.unconsumed(), after);
}

TEST(ReceiveUntilMatch, MarkerStraddlingEveryCut) {
    // The marker split at each of its positions across two receives, after enough data to park.
    const std::string marker = "\r\n.\r\n";
    const Bytes filler(1048600 + 3, 'q');
    // For the 5-byte marker split runs from 1 to 4, so neither half is empty. With split at 2, the
    // first piece ends in "\r\n" and the second is ".\r\n". Bytes set aside too eagerly would take
    // the start of the marker with them and the match would be lost.
    for (size_t split = 1; split < marker.size(); ++split) {
        std::vector<Bytes> script{filler};
        script.back().insert(script.back().end(), marker.begin(), marker.begin() + split);
        script.emplace_back(marker.begin() + split, marker.end());
        ScriptedConnection c(script);
        const Outcome r = readUntil(c, marker);
        ASSERT_TRUE(r.ok) << split;
        EXPECT_EQ(r.received.size(), filler.size() + marker.size());
        EXPECT_EQ(r.received.substr(filler.size()), marker);
    }
}

TEST(ReceiveUntilMatch, TimeoutsHandedToTheSource) {
    struct Case {
        // A time-out of 0 reaches the source as 21600000 ms, which is six hours,
        // kRumSourceDefaultTimeout reaches it as 0, and other values such as 5000 pass unchanged.
        uint32_t given, expected;
    } cases[] = {{0, 21600000}, {kRumSourceDefaultTimeout, 0}, {5000, 5000}};
    // Time stands still, so the second receive is handed what is left of the call's time-out: all of it.
    platform::ManualClock clock;
    const platform::ScopedClock frozen(&clock);
    for (const auto &c : cases) {
        // Neither piece alone ends the call before the second receive, which is why two time-outs
        // are expected.
        ScriptedConnection conn(std::vector<std::string>{"a", "b\n"});
        ASSERT_TRUE(readUntil(conn, "\n", nullptr, 2, c.given).ok);
        EXPECT_EQ(conn.timeouts, (std::vector<uint32_t>{c.expected, c.expected}));
    }
}

TEST(ReceiveUntilMatch, EndOfStreamUnderEachMode) {
    const Bytes big(2500000, 'x'); // parked before the end arrives
    for (int mode : {2, 0, 1}) {
        ScriptedConnection c(
            std::vector<Bytes>{Bytes(big.begin(), big.begin() + 1500000), Bytes(big.begin() + 1500000, big.end())});
        const Outcome r = readUntil(c, "\r\n", nullptr, mode);
        EXPECT_TRUE(r.eof);
        // Success and end of stream are separate answers: modes 0 and 1 accept what came before
        // the end as the result, and eof is set under all three.
        EXPECT_EQ(r.ok, mode != 2) << mode;
        EXPECT_EQ(r.received.size(), big.size()) << "everything received, the parked part too";
        // Under mode 2 the end of the stream is a failure: the bytes wait for the next reader.
        EXPECT_EQ(c.view.getUnconsumedSize(), mode == 2 ? big.size() : 0u) << mode;
    }
}

TEST(ReceiveUntilMatch, ReadSizeGrowsWithTheData) {
    ScriptedConnection c(std::vector<Bytes>{Bytes(1200000, 'z'), Bytes{'\n'}});
    ASSERT_TRUE(readUntil(c, "\n").ok);
    ASSERT_GT(c.asked.size(), 10u);
    EXPECT_EQ(c.asked[0], 2048u);
    uint32_t expected = 2048;
    for (size_t i = 0; i < c.asked.size(); ++i) {
        if (c.deliveredBefore[i] > 1048600) break; // parking resets what the next size is taken from
        // The next size is a tenth of the bytes so far, capped at 65536, and does not shrink.
        // After 10 receives of 2048 a tenth of 20480 is still 2048; after the 11th, 22528 bytes
        // give 2252. The cap is reached from 655360 bytes on.
        expected = std::max<uint32_t>(expected, std::min<uint32_t>(c.deliveredBefore[i] / 10, 65536));
        ASSERT_EQ(c.asked[i], expected) << "receive " << i << " after " << c.deliveredBefore[i] << " bytes";
    }
    // The last receive comes after parking and still asks for the full 65536: the reset lowers the
    // basis of the calculation, not the size already reached.
    EXPECT_EQ(c.asked.back(), 65536u);
}

TEST(ReceiveUntilMatch, FailuresGiveTheBytesBackToTheView) {
    {
        ScriptedConnection c(std::vector<std::string>{"partial"});
        // The first receive delivers "partial"; the connection then counts as down, and the call
        // has to mark the io object as closed instead of receiving again.
        c.disconnectAfter = 1;
        FlagIo io;
        const Outcome r = readUntil(c, "\r\n", nullptr, 2, 1000, &io);
        EXPECT_FALSE(r.ok);
        EXPECT_TRUE(io.closed);
        // On failure the bytes are in both places: copied to the output and still unconsumed in
        // the view.
        EXPECT_EQ(r.received, "partial");
        EXPECT_EQ(c.unconsumed(), "partial");
    }
    {
        ScriptedConnection c(std::vector<std::string>{"some", "more"});
        c.atEnd = ScriptedConnection::AtEnd::Timeout;
        FlagIo io;
        RecordingLog log;
        const Outcome r = readUntil(c, "\r\n", nullptr, 2, 1000, &io, &log);
        EXPECT_FALSE(r.ok);
        EXPECT_TRUE(io.timedOut);
        EXPECT_EQ(c.unconsumed(), "somemore");
        EXPECT_TRUE(log.errors().empty()) << "the source reports its own time-out";
        // The next reader finds the bytes and the match that follows.
        c.view.append("!\r\n", 3);
        // This call gets its own io object. The one above still has timedOut set, which
        // hasAnyError would report.
        EXPECT_EQ(readUntil(c, "\r\n").received, "somemore!\r\n");
    }
    {
        ScriptedConnection c(std::vector<std::string>{"abc"});
        c.atEnd = ScriptedConnection::AtEnd::Fail;
        RecordingLog log;
        const Outcome r = readUntil(c, "\r\n", nullptr, 2, 1000, nullptr, &log);
        EXPECT_FALSE(r.ok);
        // A plain failure sets no flag on the io object, so here the reading function logs the
        // line itself, unlike after a time-out.
        EXPECT_EQ(log.allErrors(), "[Failed to receive more bytes.]");
        EXPECT_EQ(c.unconsumed(), "abc");
    }
    {
        ScriptedConnection c(std::vector<std::string>{"never read"});
        FlagIo io;
        // A channel that is already at its end fails the call before the first receive, so the
        // script stays untouched.
        io.sshEof = true;
        EXPECT_FALSE(readUntil(c, "\r\n", nullptr, 2, 1000, &io).ok);
        EXPECT_EQ(c.receives, 0);
    }
    {
        // The base class, used as it stands, supplies no input buffer. The call must give up with
        // a message instead of reading.
        ReadUntilMatchSrc none;
        DataBuffer received;
        FlagIo io;
        RecordingLog log;
        bool eof = false;
        EXPECT_FALSE(rumReceiveUntilMatchDb(none, reinterpret_cast<const uint8_t *>("\n"), 1, nullptr, 0, received,
                                            2048, 0, 2, &eof, io, log));
        EXPECT_EQ(log.allErrors(), "[No buffer for reading until match.]");
    }
}

// Megabytes parked before a failure go back to the view in order with the rest, for every way of
// failing.
TEST(ReceiveUntilMatch, AFailureAfterParkingKeepsEveryByte) {
    Bytes data(2600000);
    std::mt19937 rng(7);
    for (auto &b : data)
        b = static_cast<uint8_t>('a' + rng() % 26);
    // Each half is larger than the 1048600 bytes at which parking is expected, and the data has no
    // "\r\n", so the reading runs until the source fails.
    const std::vector<Bytes> script{Bytes(data.begin(), data.begin() + 1300000),
                                    Bytes(data.begin() + 1300000, data.end())};
    for (auto atEnd : {ScriptedConnection::AtEnd::Timeout, ScriptedConnection::AtEnd::Fail}) {
        ScriptedConnection c(script);
        c.atEnd = atEnd;
        FlagIo io;
        const Outcome r = readUntil(c, "\r\n", nullptr, 2, 1000, &io);
        EXPECT_FALSE(r.ok);
        // Has to stop the test on a mismatch, because the comparison below reads data.size() bytes
        // from the view.
        ASSERT_EQ(c.view.getUnconsumedSize(), data.size());
        EXPECT_TRUE(std::equal(data.begin(), data.end(), c.view.getUnconsumedData()));
        EXPECT_EQ(r.received.size(), data.size());
    }
}

TEST(ReceiveUntilMatch, StringBufferForm) {
    ScriptedConnection c(std::vector<std::string>{"HTTP/1.1 200 OK\r\nHost", ": x\r\n\r\nbody"});
    StringBuffer match, out;
    EXPECT_TRUE(match.append("\r\n\r\n"));
    // The earlier content must be replaced, not extended: "old" is absent from the result.
    EXPECT_TRUE(out.append("old"));
    FlagIo io;
    LogNull log;
    bool eof = false;
    ASSERT_TRUE(rumReceiveUntilMatchSb(c, match, out, 2048, 1000, 2, &eof, io, log));
    EXPECT_STREQ(out.getString(), "HTTP/1.1 200 OK\r\nHost: x\r\n\r\n");
    EXPECT_EQ(c.unconsumed(), "body");
    // The view still holds "body" and the script is used up, so mode 2 turns the end of the stream
    // into a failure.
    ASSERT_FALSE(rumReceiveUntilMatchSb(c, match, out, 2048, 1000, 2, &eof, io, log));
    EXPECT_TRUE(eof);
    EXPECT_STREQ(out.getString(), "body") << "the bytes come back also on failure";
}

} // namespace

// NTLM messages and responses: the published examples of MS-NLMP section 4.2, python3-ntlm-auth's
// hash and response functions over random cases, the byte layout of TYPE1 and TYPE3, TYPE2s that
// lie about their sizes, and no secret in the log.
#include <gtest/gtest.h>

#include <cctype>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "common/netpeers.h"
#include "common/recordinglog.h"
#include "common/testsupport.h"
#include "sdk/codecs/base64.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/core/xstring.h"
#include "sdk/net/clsntlm.h"

using namespace sarvik;
using testsupport::fromHex;
using testsupport::RecordingLog;
using testsupport::toHex;

namespace {

std::string hexOf(const DataBuffer &db) {
    return toHex(db.getData(), db.getSize());
}

std::string bytes(const std::string &hex) {
    const std::vector<uint8_t> v = fromHex(hex);
    return std::string(v.begin(), v.end());
}

std::string hexOf(const std::string &s) {
    return toHex(reinterpret_cast<const uint8_t *>(s.data()), s.size());
}

std::string base64(const std::string &raw) {
    StringBuffer sb;
    EXPECT_TRUE(encodeBase64(raw.data(), static_cast<uint32_t>(raw.size()), sb));
    return sb.getString();
}

std::string unbase64(XString &text) {
    DataBuffer db;
    EXPECT_TRUE(decodeBase64(text.getUtf8(), text.getSizeUtf8(), db));
    return std::string(reinterpret_cast<const char *>(db.getData()), db.getSize());
}

std::string le16(uint32_t v) {
    return {static_cast<char>(v & 0xff), static_cast<char>((v >> 8) & 0xff)};
}

std::string le32(uint32_t v) {
    return le16(v & 0xffff) + le16(v >> 16);
}

// Widens ASCII only: each character gets a zero high byte, so "MX" becomes 4d 00 58 00. Other text
// needs its bytes spelled out, as for Zoë below.
std::string utf16le(const char *ascii) {
    std::string out;
    for (const char *p = ascii; *p; ++p)
        out += std::string(1, *p) + '\0';
    return out;
}

// The length counts bytes, not characters: "MX" in UTF-16 gives 01 00 04 00 and four bytes of
// value. avPair(0, "") gives the four zero bytes that end a list.
std::string avPair(uint16_t id, const std::string &value) {
    return le16(id) + le16(static_cast<uint32_t>(value.size())) + value;
}

// A CHALLENGE message: target name, then target information, right after the 48-byte header.
std::string type2(uint32_t flags, const std::string &challenge, const std::string &info, const std::string &name = "") {
    // challenge must be 8 bytes, or the fields after it shift: 8 + 4 + 8 (name buffer) + 4 + 8 + 8
    // zeros + 8 (info buffer) make the 48 used for the offsets. With a 14-byte name the info
    // starts at 62.
    const uint32_t n = static_cast<uint32_t>(name.size()), i = static_cast<uint32_t>(info.size());
    return std::string("NTLMSSP\0", 8) + le32(2) + le16(n) + le16(n) + le32(48) + le32(flags) + challenge +
           std::string(8, '\0') + le16(i) + le16(i) + le32(48 + n) + name + info;
}

// Starts at the highest byte: 34 12 with width 2 gives 0x12, then 0x1234. at() throws when the
// message is too short, so a truncated field ends the test instead of being read past the end.
uint32_t readLe(const std::string &msg, size_t at, int width) {
    uint32_t v = 0;
    for (int k = width - 1; k >= 0; --k)
        v = (v << 8) | static_cast<uint8_t>(msg.at(at + k));
    return v;
}

// An AUTHENTICATE message taken apart; each field's offset kept to check the payload order.
struct Type3 {
    uint32_t flags = 0;
    std::string lm, nt, domain, user, workstation, sessionKeyBuffer;
    uint32_t offsets[5] = {}; // domain, user, workstation, LM, NT
};

Type3 readType3(const std::string &msg) {
    Type3 t;
    EXPECT_GE(msg.size(), 64u);
    // EXPECT_GE only records the failure, so a short message has to be turned away here, before
    // the fixed offsets below are read.
    if (msg.size() < 64) return t;
    EXPECT_EQ(msg.substr(0, 12), std::string("NTLMSSP\0\3\0\0\0", 12));
    auto field = [&](size_t at, uint32_t &offset) {
        const uint32_t len = readLe(msg, at, 2);
        EXPECT_EQ(readLe(msg, at + 2, 2), len) << "maximum length at " << at;
        offset = readLe(msg, at + 4, 4);
        EXPECT_LE(static_cast<uint64_t>(offset) + len, msg.size()) << "buffer at " << at;
        return offset + len <= msg.size() ? msg.substr(offset, len) : std::string();
    };
    // The header lists LM and NT first while the payload puts them last; the index into offsets
    // follows the payload, not the order of these reads.
    t.lm = field(12, t.offsets[3]);
    t.nt = field(20, t.offsets[4]);
    t.domain = field(28, t.offsets[0]);
    t.user = field(36, t.offsets[1]);
    t.workstation = field(44, t.offsets[2]);
    t.sessionKeyBuffer = msg.substr(52, 8);
    t.flags = readLe(msg, 60, 4);
    return t;
}

// One NTLM object for the scope, with fixed client challenge and time when asked.
class Ntlm {
public:
    Ntlm(const char *user, const char *password, const char *domain, int version, const char *workstation = "")
        : obj_(ClsNtlm::createNewObject()) {
        EXPECT_NE(obj_, nullptr);
        XString u(user), p(password), d(domain), w(workstation);
        obj_->put_UserName(u);
        obj_->put_Password(p);
        obj_->put_Domain(d);
        obj_->put_Workstation(w);
        obj_->put_NtlmVersion(version);
    }
    ~Ntlm() { obj_->decRefCount(); }
    // A copy would share the single reference from createNewObject, and both destructors would
    // release it.
    Ntlm(const Ntlm &) = delete;
    Ntlm &operator=(const Ntlm &) = delete;
    ClsNtlm *operator->() const { return obj_; }

    // Makes responses repeatable, since the client challenge is otherwise random. Only a pointer
    // is passed on, without a length, so the string must hold a whole 8-byte challenge.
    void fix(const std::string &clientChallenge, uint64_t fileTime) {
        obj_->setFixedInputsForTests(reinterpret_cast<const uint8_t *>(clientChallenge.data()), fileTime);
    }
    std::string type1(LogBase &log) {
        XString out;
        EXPECT_TRUE(obj_->genType1(out, log));
        return unbase64(out);
    }
    // The TYPE3 bytes answering these TYPE2 bytes; empty when genType3 fails.
    std::string type3(const std::string &challengeMsg, LogBase &log) { return type3Text(base64(challengeMsg), log); }
    // Takes the text as it stands, so tests can pass Base64 that does not decode. An empty result
    // can only mean failure to a caller, as a real TYPE3 has at least its 64-byte header.
    std::string type3Text(const std::string &text, LogBase &log) {
        XString in(text.c_str()), out;
        if (!obj_->genType3(in, out, log)) {
            EXPECT_TRUE(out.isEmpty());
            return "";
        }
        EXPECT_EQ(std::string(out.getUtf8()).find_first_of("\r\n"), std::string::npos) << "one line";
        return unbase64(out);
    }

private:
    ClsNtlm *obj_;
};

// ---- MS-NLMP section 4.2: user "User", password "Password", domain "Domain", workstation
// "COMPUTER", server challenge 0123456789abcdef, client challenge aaaaaaaaaaaaaaaa, time 0 ----

const std::string kServerChallenge = bytes("0123456789abcdef");
const std::string kClientChallenge = bytes("aaaaaaaaaaaaaaaa");
// 4.2.4: MsvAvNbDomainName "Domain", MsvAvNbComputerName "Server", MsvAvEOL.
const std::string kAvPairs = bytes("02000c0044006f006d00610069006e00"
                                   "01000c005300650072007600650072000000"
                                   "0000");

TEST(NtlmKnownAnswers, PublishedExamples) {
    // 4.2.2.1: LMOWFv1 and NTOWFv1; 4.2.4.1.1: NTOWFv2.
    XString password("Password"), user("User"), domain("Domain");
    DataBuffer nt, lm, v2;
    ASSERT_TRUE(NtlmResponses::ntHash(password, nt));
    ASSERT_TRUE(NtlmResponses::lmHash(password, 850, lm));
    RecordingLog log;
    ASSERT_TRUE(NtlmResponses::ntowfV2(nt, user, domain, v2, log));
    EXPECT_EQ(hexOf(nt), "a4f49c406510bdcab6824ee7c30fd852");
    EXPECT_EQ(hexOf(lm), "e52cac67419a9a224a3b108f3fa6cb6d");
    EXPECT_EQ(hexOf(v2), "0c868a403bfd7a93a3001ef22ef02e3f");
    EXPECT_TRUE(nt.isSecure() && lm.isSecure() && v2.isSecure());

    // The NTLMv2 blob: 01 01 and six zeros, the time, the client challenge, 4 zeros, the AV pairs
    // copied from the TYPE2, 4 zeros. That is 28 bytes before the pairs and 4 after, so with the
    // 36 bytes of kAvPairs and the 16-byte proof in front the NT response has 84.
    const std::string temp = "0101000000000000"
                             "0000000000000000"
                             "aaaaaaaaaaaaaaaa"
                             "00000000" +
                             hexOf(kAvPairs) + "00000000";
    struct Example {
        const char *section;
        int version;
        // Bit 0x80000 separates the two version 1 examples: 0xe2028233 lacks it, 0x820a8233 has
        // it, and the LM slot then holds the client challenge and 16 zeros.
        uint32_t serverFlags;
        std::string lmResponse, ntResponse;
    } examples[] = {
        {"4.2.2 NTLMv1", 1, 0xe2028233, "98def7b87f88aa5dafe2df779688a172def11c7d5ccdef13",
         "67c43011f30298a2ad35ece64f16331c44bdbed927841f94"},
        {"4.2.3 NTLMv1 with client challenge", 1, 0x820a8233, "aaaaaaaaaaaaaaaa00000000000000000000000000000000",
         "7537f803ae367128ca458204bde7caf81e97ed2683267232"},
        {"4.2.4 NTLMv2", 2, 0xe28a8233, "86c35097ac9cec102554764a57cccc19aaaaaaaaaaaaaaaa",
         "68cd0ab851e51c96aabc927bebef6a1c" + temp},
    };
    for (const Example &e : examples) {
        SCOPED_TRACE(e.section);
        Ntlm ntlm("User", "Password", "Domain", e.version, "COMPUTER");
        ntlm.fix(kClientChallenge, 0);
        const Type3 t = readType3(ntlm.type3(type2(e.serverFlags, kServerChallenge, kAvPairs), log));
        EXPECT_EQ(hexOf(t.lm), e.lmResponse);
        EXPECT_EQ(hexOf(t.nt), e.ntResponse);
        EXPECT_EQ(t.user, utf16le("User"));
        EXPECT_EQ(t.domain, utf16le("Domain"));
        EXPECT_EQ(t.workstation, utf16le("COMPUTER"));
        EXPECT_EQ(t.flags, e.serverFlags & ClsNtlm::kDefaultFlags);
    }
}

// ---- python3-ntlm-auth over random cases ----

struct RandomCase {
    std::string user, password, domain, serverChallenge, clientChallenge, fileTime, targetInfo;
};

std::string randomText(std::mt19937 &rng, size_t minLen, size_t maxLen) {
    // ASCII, letters of code page 850, and characters it lacks (œ, €, Greek, Cyrillic, CJK, one
    // outside the BMP), which its text replaces by '?'.
    static const std::vector<std::string> kPool = [] {
        // The 95 ASCII characters must come first, because the % 95 below finds them by index.
        std::vector<std::string> pool;
        for (char c = ' '; c <= '~'; ++c)
            pool.emplace_back(1, c);
        for (const char *s : {"é", "è", "ë", "à", "ç", "ü", "ö", "ñ", "ø", "å", "æ",  "É",
                              "Ü", "Ñ", "Ø", "Å", "œ", "€", "Ω", "ω", "ж", "Ж", "日", "🎫"})
            pool.emplace_back(s);
        return pool;
    }();
    std::string s;
    const size_t n = std::uniform_int_distribution<size_t>(minLen, maxLen)(rng);
    for (size_t i = 0; i < n; ++i) {
        // Mostly ASCII, as most names and passwords are.
        const size_t pick = std::uniform_int_distribution<size_t>(0, kPool.size() + 150)(rng);
        // pick runs from 0 to 269 for a pool of 119. Below 119 it names an entry directly; the
        // other 151 values fold onto ASCII, so 200 gives entry 10, '*'. Non-ASCII thus comes up 24
        // times in 270.
        s += kPool[pick < kPool.size() ? pick : pick % 95];
    }
    return s;
}

std::string randomBytes(std::mt19937 &rng, size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i)
        s += static_cast<char>(rng() & 0xff);
    return s;
}

// The oracle's words are separated by spaces, so an empty value would vanish and shift those after
// it; the dot keeps its place and cannot be mistaken for hex.
std::string hexOrDot(const std::string &s) {
    return s.empty() ? "." : hexOf(s);
}

// le must hold 8 bytes, lowest first. The oracle gets these bytes as hex while the NTLM object
// takes a number, and both have to mean the same time.
uint64_t fileTimeOf(const std::string &le) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | static_cast<uint8_t>(le[i]);
    return v;
}

// The oracle's answer for each case, as its hex words.
std::vector<std::vector<std::string>> askOracle(const std::vector<RandomCase> &cases) {
    testsupport::TempDir dir;
    std::ostringstream in;
    for (const RandomCase &c : cases)
        in << hexOrDot(c.user) << ' ' << hexOrDot(c.password) << ' ' << hexOrDot(c.domain) << ' '
           << hexOf(c.serverChallenge) << ' ' << hexOf(c.clientChallenge) << ' ' << hexOf(c.fileTime) << ' '
           << hexOrDot(c.targetInfo) << '\n';
    testsupport::writeFile(dir.file("cases"), in.str());
    int rc = -1;
    const std::string out = testsupport::runCommand(
        "OPENSSL_CONF=" + testsupport::peerScript("openssl-legacy.cnf") +
            " /usr/bin/python3 " SARVIK_SOURCE_DIR "/tests/net/ntlm_oracle.py " + dir.file("cases"),
        &rc);
    // A failing oracle is recorded here with its output but does not stop the test; the caller's
    // check of the answer count does that when lines are missing.
    EXPECT_EQ(rc, 0) << out;
    std::vector<std::vector<std::string>> answers;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        answers.emplace_back(std::istream_iterator<std::string>(words), std::istream_iterator<std::string>());
    }
    return answers;
}

bool havePythonNtlmAuth() {
    int rc = -1;
    testsupport::runCommand("/usr/bin/python3 -c 'import ntlm_auth' 2>/dev/null", &rc);
    return rc == 0;
}

TEST(NtlmDifferential, HashesResponsesAndFieldsMatchPythonNtlmAuth) {
    SKIP_WITHOUT_PEER("/usr/bin/python3");
    if (!havePythonNtlmAuth()) SKIP_OR_FAIL() << "python3-ntlm-auth is not installed";
    // The fixed seed repeats the cases from run to run with the same standard library; another may
    // implement uniform_int_distribution differently. Adding or moving a draw below changes the
    // cases after it.
    std::mt19937 rng(20261213);
    std::vector<RandomCase> cases(48);
    for (RandomCase &c : cases) {
        c.user = randomText(rng, 1, 20);
        c.password = randomText(rng, 0, 24); // empty, and beyond the 14 bytes of the LM hash
        c.domain = randomText(rng, 0, 15);
        c.serverChallenge = randomBytes(rng, 8);
        c.clientChallenge = randomBytes(rng, 8);
        c.fileTime = randomBytes(rng, 8);
        // 0 to 99 arbitrary bytes, so a TYPE3 must come out even when the target information
        // cannot be read as AV pairs.
        c.targetInfo = randomBytes(rng, rng() % 100);
    }
    const auto answers = askOracle(cases);
    // This count and the word count in the loop are ASSERTs because the indexing after them would
    // otherwise run past the vectors.
    ASSERT_EQ(answers.size(), cases.size());
    // Positions of the words in an oracle line, with kWords, the last, as their number, 11. The
    // order has to match the script's output.
    enum { kNt, kLm, kV2Key, kV1Nt, kV1Lm, kEssNt, kEssLm, kV2Nt, kV2Lm, kOemUser, kOemDomain, kWords };
    // kEss lacks bit 0x1, so on its own it plays the server without Unicode. Joined with kUnicode
    // it gives 0x80201, which makes version 1 use its other pair of responses.
    constexpr uint32_t kUnicode = 0x00000201, kEss = 0x00080200;
    for (size_t i = 0; i < cases.size(); ++i) {
        const RandomCase &c = cases[i];
        const std::vector<std::string> &want = answers[i];
        SCOPED_TRACE("case " + std::to_string(i) + ": user " + c.user + ", password " + c.password + ", domain " +
                     c.domain);
        ASSERT_EQ(want.size(), static_cast<size_t>(kWords));
        XString password(c.password.c_str()), user(c.user.c_str()), domain(c.domain.c_str());
        DataBuffer nt, lm, key;
        LogNull quiet;
        // ntowfV2 works from nt, so && both orders the calls and keeps the second from running on
        // a failed hash.
        ASSERT_TRUE(NtlmResponses::ntHash(password, nt) && NtlmResponses::ntowfV2(nt, user, domain, key, quiet));
        EXPECT_EQ(hexOf(nt), want[kNt]);
        EXPECT_EQ(hexOf(key), want[kV2Key]);
        ASSERT_TRUE(NtlmResponses::lmHash(password, 850, lm));
        EXPECT_EQ(hexOf(lm), want[kLm]);

        // The same through the messages: the version and the server's flags choose the responses.
        struct Run {
            int version;
            uint32_t serverFlags;
            int ntWord, lmWord;
        } runs[] = {{1, kUnicode, kV1Nt, kV1Lm}, {1, kUnicode | kEss, kEssNt, kEssLm}, {2, kUnicode, kV2Nt, kV2Lm}};
        for (const Run &r : runs) {
            Ntlm ntlm(c.user.c_str(), c.password.c_str(), c.domain.c_str(), r.version);
            ntlm.fix(c.clientChallenge, fileTimeOf(c.fileTime));
            const Type3 t = readType3(ntlm.type3(type2(r.serverFlags, c.serverChallenge, c.targetInfo), quiet));
            EXPECT_EQ(hexOf(t.nt), want[r.ntWord]) << "version " << r.version << " flags " << r.serverFlags;
            EXPECT_EQ(hexOf(t.lm), want[r.lmWord]) << "version " << r.version;
        }
        // A server without Unicode gets the names in the OEM code page.
        Ntlm ntlm(c.user.c_str(), c.password.c_str(), c.domain.c_str(), 2);
        // No fix() here: the responses differ from run to run, but only the names are compared. An
        // empty name becomes a dot to match the oracle's word.
        const Type3 oem = readType3(ntlm.type3(type2(kEss, c.serverChallenge, c.targetInfo), quiet));
        EXPECT_EQ(hexOrDot(oem.user), want[kOemUser]);
        EXPECT_EQ(hexOrDot(oem.domain), want[kOemDomain]);
    }
}

// ---- the byte layout ----

TEST(NtlmMessages, Type1Layout) {
    // The header has 32 bytes (signature, type, flags, domain buffer, workstation buffer), so the
    // first string starts at 0x20. An empty string has an all-zero buffer, offset included. A
    // domain adds 0x1000 to the flags and a workstation 0x2000: 0x88207 becomes 0x8b207 with both,
    // and "PC" after the two bytes of "Dé" lies at 0x22.
    struct Case {
        const char *domain, *workstation;
        std::string expected;
    } cases[] = {
        {"", "",
         bytes("4e544c4d53535000"
               "01000000"
               "07820800"
               "0000000000000000"
               "0000000000000000")},
        {"D", "",
         bytes("4e544c4d53535000"
               "01000000"
               "07920800"
               "0100010020000000"
               "0000000000000000"
               "44")},
        // ANSI code page 1252 for both strings; the workstation follows the domain.
        {"Dé", "PC",
         bytes("4e544c4d53535000"
               "01000000"
               "07b20800"
               "0200020020000000"
               "0200020022000000"
               "44e9"
               "5043")},
        {"", "PC",
         bytes("4e544c4d53535000"
               "01000000"
               "07a20800"
               "0000000000000000"
               "0200020020000000"
               "5043")},
    };
    RecordingLog log;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.domain + std::string("/") + c.workstation);
        Ntlm ntlm("u", "p", c.domain, 2, c.workstation);
        EXPECT_EQ(hexOf(ntlm.type1(log)), hexOf(c.expected));
    }
    // The log gathers all four cases; the value is that of the flags without the domain and
    // workstation bits.
    EXPECT_TRUE(log.has("D:t1_flags=0x88207")) << log.all();
}

TEST(NtlmMessages, Type3LayoutFlagsAndVersions) {
    RecordingLog log;
    const std::string info = avPair(1, utf16le("MX")) + avPair(0, "");
    {
        // The domain flag of a TYPE1 stays for the TYPE3 of the same object; the server's flags
        // are ANDed with the client's.
        Ntlm ntlm("Zoë", "pw", "D", 2, "PC");
        (void)ntlm.type1(log);
        const Type3 t = readType3(ntlm.type3(type2(0xffffffff, kServerChallenge, info), log));
        // 0x88207 plus the 0x1000 and 0x2000 that genType1 set for the domain and workstation; a
        // server with all bits set removes none of them.
        EXPECT_EQ(t.flags, 0x0008b207u);
        EXPECT_EQ(t.lm.size(), 24u);
        EXPECT_EQ(t.nt.size(), 16u + 28u + info.size() + 4u);
        EXPECT_EQ(t.user, bytes("5a006f00eb00"));
        EXPECT_EQ(t.sessionKeyBuffer, std::string(8, '\0'));
        // Domain, user name, workstation, LM and NT responses follow the 64-byte header in that order.
        const std::string *fields[5] = {&t.domain, &t.user, &t.workstation, &t.lm, &t.nt};
        // Walks the payload and allows no gaps: 2 bytes of domain at 64, 6 of user at 66, 4 of
        // workstation at 72, 24 of LM at 76, then NT at 100.
        uint32_t at = 64;
        for (int i = 0; i < 5; ++i) {
            EXPECT_EQ(t.offsets[i], at) << i;
            at += static_cast<uint32_t>(fields[i]->size());
        }
    }
    {
        // Without Unicode the names go in code page 850 (ë is 0x89 there).
        Ntlm ntlm("Zoë", "pw", "é", 2);
        // 0x00080200 has no bit 0x1. The same é is e9 in a TYPE1, which uses code page 1252, but
        // 82 here.
        const Type3 t = readType3(ntlm.type3(type2(0x00080200, kServerChallenge, info), log));
        EXPECT_EQ(t.user, bytes("5a6f89"));
        EXPECT_EQ(t.domain, bytes("82"));
    }
    struct VersionCase {
        int put;
        uint32_t serverFlags;
        size_t ntSize;
        // Whole responses are compared: NTLMv2 gives 60 bytes of NT against 24 of LM, while NTLMv1
        // gives two 24-byte values that differ unless the server sets 0x400.
        bool lmIsNt;
    } versions[] = {
        {2, 0x201, 16 + 28 + info.size() + 4, false},
        {3, 0x201, 24, false}, // anything but 2 means NTLMv1
        {0, 0x201, 24, false},
        {1, 0x601, 24, true}, // the server's 0x400: the NT response in the LM slot too
    };
    for (const VersionCase &v : versions) {
        SCOPED_TRACE(v.put);
        Ntlm ntlm("u", "pw", "", v.put);
        const Type3 t = readType3(ntlm.type3(type2(v.serverFlags, kServerChallenge, info), log));
        EXPECT_EQ(t.nt.size(), v.ntSize);
        EXPECT_EQ(t.lm == t.nt, v.lmIsNt);
    }
    // The object's own default is NTLMv1; every login uses the process default, 2.
    ClsNtlm *bare = ClsNtlm::createNewObject();
    ASSERT_NE(bare, nullptr);
    XString in(base64(type2(0x201, kServerChallenge, info)).c_str()), out;
    // The result is kept so that the reference can be dropped before ASSERT_TRUE, which returns
    // from the test on failure and would leak the object.
    const bool answered = bare->genType3(in, out, log);
    bare->decRefCount();
    ASSERT_TRUE(answered);
    EXPECT_EQ(readType3(unbase64(out)).nt.size(), 24u);
    EXPECT_EQ(ClsNtlm::defaultNtlmVersion(), 2);
}

TEST(NtlmMessages, LmHashTakesTheFirstFourteenOemBytes) {
    auto lm = [](const char *password) {
        XString p(password);
        DataBuffer out;
        EXPECT_TRUE(NtlmResponses::lmHash(p, 850, out));
        return hexOf(out);
    };
    // Both come down to 0123456789ABCD: neither the EFG after byte 14 nor the case of the letters
    // may count.
    EXPECT_EQ(lm("0123456789abcdEFG"), lm("0123456789ABCD"));
    // One byte per letter in code page 850: fourteen é fill the key, seven do not.
    EXPECT_EQ(lm("ééééééééééééééxyz"), lm("ÉÉÉÉÉÉÉÉÉÉÉÉÉÉ"));
    // In UTF-8 é takes two bytes, so seven of them already fill 14. Cutting the password before
    // its conversion to the code page would make these two hashes equal.
    EXPECT_NE(lm("éééééééééééééé"), lm("ééééééé"));
}

// ---- TYPE2s that lie ----

TEST(NtlmMessages, MalformedChallenges) {
    const std::string header = std::string("NTLMSSP\0", 8) + le32(2);
    // A CHALLENGE whose buffers are set by hand: name (length, offset), info (length, offset).
    auto withBuffers = [&](uint32_t nameLen, uint32_t nameOff, uint32_t infoLen, uint32_t infoOff,
                           const std::string &payload = "") {
        // Lengths and offsets are written as given, without a check against payload, which starts
        // at byte 48.
        return header + le16(nameLen) + le16(nameLen) + le32(nameOff) + le32(0x201) + kServerChallenge +
               std::string(8, '\0') + le16(infoLen) + le16(infoLen) + le32(infoOff) + payload;
    };
    // Six bytes: the pair claims 65520 bytes of value and has two. The info buffer's own length is
    // right, so the TYPE2 is accepted and all six go into the blob.
    const std::string longAv = le16(1) + le16(0xfff0) + "ab";
    // Decoding tolerates some shortage: 40 bytes of info at offset 48 are accepted though the
    // message ends there, while an 8-byte name at 100 is refused. The last case is well formed as
    // a TYPE2, but its 65535 bytes of info plus 48 of proof and blob make 65583, more than a
    // 16-bit length can hold.
    struct Case {
        const char *name;
        std::string text;  // the Base64 text given to genType3
        const char *error; // null: the TYPE2 is accepted
        size_t infoSize;   // what the NTLMv2 blob carries when accepted
    } cases[] = {
        {"empty", "", "Expected TYPE2 message to begin with NTLMSSP.", 0},
        {"not Base64", "@@@@", "Expected TYPE2 message to begin with NTLMSSP.", 0},
        {"another signature", base64("NTLMSSX" + type2(0x201, kServerChallenge, "").substr(7)),
         "Expected TYPE2 message to begin with NTLMSSP.", 0},
        {"signature only", base64(std::string("NTLMSSP\0", 8)), "TYPE2 message type not equal to 2", 0},
        {"a TYPE3", base64(std::string("NTLMSSP\0", 8) + le32(3) + std::string(40, '\0')),
         "TYPE2 message type not equal to 2", 0},
        // The missing fixed fields read as zeros.
        {"signature and type only", base64(header), nullptr, 0},
        {"name beyond the padding", base64(withBuffers(8, 100, 0, 0)), "Failed to get target name from TYPE2 message.",
         0},
        {"name offset near 4 GiB", base64(withBuffers(0xffff, 0xffffffff, 0, 0)),
         "Failed to get target name from TYPE2 message.", 0},
        {"info beyond the padding", base64(withBuffers(0, 48, 0xffff, 48)),
         "Failed to get target info data from TYPE2 message.", 0},
        {"info in the padding", base64(withBuffers(0, 48, 40, 48)), nullptr, 40},
        {"an AV pair longer than the info", base64(withBuffers(0, 48, 6, 48, longAv)), nullptr, 6},
        {"info too long to answer", base64(withBuffers(0, 48, 0xffff, 48, std::string(0xffff, '\x07'))),
         "An NTLM TYPE3 field is longer than 65535 bytes.", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // One log per case, so an error left by an earlier case cannot satisfy hasError.
        RecordingLog log;
        // Version 2, because its NT response carries the info and so shows how much was taken;
        // NTLMv1's has 24 bytes whatever the info.
        Ntlm ntlm("u", "pw", "d", 2);
        const std::string t3 = ntlm.type3Text(c.text, log);
        if (c.error) {
            EXPECT_TRUE(t3.empty());
            EXPECT_TRUE(log.hasError(c.error)) << log.all();
            continue;
        }
        EXPECT_EQ(readType3(t3).nt.size(), 16u + 28u + c.infoSize + 4u) << log.all();
    }
}

// ---- the log ----

TEST(NtlmLog, NamesFlagsAndResponsesButNoSecret) {
    const char *kPassword = "Tr0ub4dor&3";
    XString password(kPassword), user("alice"), domain("EXAMPLE");
    DataBuffer nt, lm, key;
    LogNull quiet;
    // The keys are worked out here, apart from the object under test, so that the search at the
    // end knows which values must not appear.
    ASSERT_TRUE(NtlmResponses::ntHash(password, nt) && NtlmResponses::lmHash(password, 850, lm) &&
                NtlmResponses::ntowfV2(nt, user, domain, key, quiet));
    // Ids 2, 1, 4 and 3 carry the names looked for in the log. Id 7 sits between them with a value
    // that is no name, so the reader must step over it by its length to reach the DNS names.
    const std::string info = avPair(2, utf16le("EXAMPLE")) + avPair(1, utf16le("MX")) + avPair(7, "skipped") +
                             avPair(4, utf16le("example.test")) + avPair(3, utf16le("mx.example.test")) +
                             avPair(0, "") + avPair(1, utf16le("after the end"));
    for (int version : {1, 2}) {
        SCOPED_TRACE(version);
        RecordingLog log;
        Ntlm ntlm("alice", kPassword, "EXAMPLE", version, "PC");
        (void)ntlm.type1(log);
        // 0x28205 lacks 0x1000 and 0x2000, so the bits genType1 set for the domain and workstation
        // fall away; 0x20000 is not among the client's flags, which leaves the 0x8205 expected
        // below.
        ASSERT_FALSE(ntlm.type3(type2(0x00028205, kServerChallenge, info, utf16le("EXAMPLE")), log).empty());
        for (const char *line :
             {"D:TargetName=EXAMPLE", "D:nbComputer=MX", "D:nbDomain=EXAMPLE", "D:dnsComputer=mx.example.test",
              "D:dnsDomain=example.test", "D:t2_flags=0x28205", "D:t3_flags=0x8205", "D:ntlmUsername=alice",
              "D:ntlmDomain=EXAMPLE", "D:workstation=PC", "I:Generating random client challenge."})
            EXPECT_TRUE(log.has(line)) << line << "\n" << log.all();
        EXPECT_TRUE(log.has(version == 2 ? "{ntlmVersion2" : "{ntlmVersion1"));
        // The client challenge is random here and the response depends on it, so only the start of
        // these lines can be checked.
        EXPECT_TRUE(log.hasPrefix("D:NtResponse=") && log.hasPrefix("D:ClientChallenge="));
        // Lower case on both sides: toHex writes small letters, and a key logged in capitals must
        // be found as well.
        std::string all = log.all();
        for (char &ch : all)
            ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        // The responses may be logged, but not the password or the three keys they are made from.
        // The password is searched for as text, the keys as hex.
        for (const std::string &secret : {std::string("tr0ub4dor&3"), hexOf(nt), hexOf(lm), hexOf(key)})
            EXPECT_EQ(all.find(secret), std::string::npos) << secret;
    }
}

} // namespace

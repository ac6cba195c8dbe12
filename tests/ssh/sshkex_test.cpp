// The pieces of an SSH key exchange on their own: the group-exchange sizes, the key derivation
// beside Python's hashlib, the client's lists and the choices, the server's KEXINIT and EXT_INFO,
// the identification reader, and the values a hostile server may send in a reply.

#include "common/codectest.h"
#include "common/netpeers.h"
#include "common/testsupport.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/logger.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/ssh/sshhostkey.h"
#include "sdk/ssh/sshident.h"
#include "sdk/ssh/sshkex.h"
#include "sdk/ssh/sshnegotiate.h"
#include "sdk/ssh/sshpacket.h"
#include "sdk/ssh/sshwire.h"

#include <memory>
#include <string>
#include <vector>

using namespace sarvik;

namespace {

using Db = std::unique_ptr<DataBuffer>;

// Returns an owning pointer, so a call such as *bytes(h) may be passed straight to a function: the
// temporary lives until the end of the full expression, but not beyond it.
Db bytes(const std::string &hex) {
    Db db(new DataBuffer);
    const std::vector<uint8_t> v = testsupport::fromHex(hex);
    EXPECT_TRUE(db->append(v.data(), v.size()));
    return db;
}

// Takes the length from the std::string, not from a terminator, so a NUL inside the text reaches
// the buffer. The NUL case of the identification test depends on this.
Db text(const std::string &s) {
    Db db(new DataBuffer);
    EXPECT_TRUE(db->append(s.data(), s.size()));
    return db;
}

// A server KEXINIT with the given lists (kex, host key, cipher, MAC, compression; both directions
// the same).
Db serverKexInit(const std::string &kex, const std::string &hostKey, const std::string &cipher, const std::string &mac,
                 const std::string &comp) {
    // The message is laid out by hand as RFC 4253 orders it, so the parser is tested against bytes
    // that the client's own KEXINIT builder did not make.
    Db holder(new DataBuffer);
    DataBuffer &p = *holder;
    // The message type, then the 16-byte cookie. A fixed cookie will do, since parsing and
    // negotiation are tested here without an exchange hash.
    EXPECT_TRUE(p.appendByte(20) && p.appendByteN(7, 16));
    // Cipher, MAC and compression each appear twice, first for client to server, then for server
    // to client. The order is that of the wire and must not change.
    for (const std::string *s : {&kex, &hostKey, &cipher, &cipher, &mac, &mac, &comp, &comp})
        EXPECT_TRUE(sshPackBytes(s->data(), static_cast<uint32_t>(s->size()), p));
    // The two language lists are empty, so each is just a zero length. The flag for a guessed
    // first packet is off, and the reserved word closes the message.
    EXPECT_TRUE(sshPackUint32(0, p) && sshPackUint32(0, p) && p.appendByte(0) && sshPackUint32(0, p));
    return holder;
}

} // namespace

// Checks the sizes chosen for a cipher and hash, then the bytes of both forms of the
// group-exchange request and the refusal of a size beyond the maximum.
TEST(SshKex, GexSizes) {
    struct Case {
        int cipher, hashKind;
        uint32_t numBits, pbits;
    };
    // In each row numBits is the smaller of the cipher's key length and the hash's output length:
    // AES-256 with SHA-1 gives min(256, 160) = 160, and Arcfour-256 with SHA-512 gives min(256,
    // 512) = 256. The group size grows with it: 1024 for 128, 2048 for 160 and 192, 4096 for 256.
    const Case cases[] = {
        {kSshAes128Ctr, kSshHashSha256, 128, 1024},  {kSshChaChaPoly, kSshHashSha256, 256, 4096},
        {kSshAes256Ctr, kSshHashSha1, 160, 2048},    {kSshTripleDesCbc, kSshHashSha256, 192, 2048},
        {kSshArcfour256, kSshHashSha512, 256, 4096},
    };
    for (const Case &c : cases) {
        const SshGexSizes s = sshComputeGexSizes(c.cipher, c.hashKind);
        EXPECT_EQ(s.numBits, c.numBits) << c.cipher;
        EXPECT_EQ(s.pbits, c.pbits) << c.cipher;
    }
    _svLogger log;
    SshKeyExchange kex;
    ASSERT_TRUE(kex.begin(kSshKexGexSha256, kSshHashSha256, log));
    DataBuffer req;
    ASSERT_TRUE(kex.buildGexRequest(false, 1024, req, log));
    // Type 0x22 (34), then minimum 0x400 = 1024, preferred 1024 and maximum 0x2000 = 8192.
    EXPECT_EQ(testsupport::toHex(req.getData(), req.getSize()), "22000004000000040000002000");
    ASSERT_TRUE(kex.buildGexRequest(true, 2048, req, log));
    // The older form has type 0x1e (30) and carries the preferred size alone, 0x800 = 2048. The
    // same buffer held the 13 bytes of the first request, so the builder has to replace its
    // content rather than append to it.
    EXPECT_EQ(testsupport::toHex(req.getData(), req.getSize()), "1e00000800");
    // 16384 lies above the 8192 that the request names as its maximum, so no message can be built
    // for it.
    EXPECT_FALSE(kex.buildGexRequest(false, 16384, req, log));
    EXPECT_NE(codectest::logText(log).find("group bit size is out of range."), std::string::npos);
}

// K, H and the session id fixed; the blocks as RFC 4253 section 7.2 makes them, computed by hashlib.
TEST(SshKex, CalculateKeyBesideHashlib) {
    if (!testsupport::missingPeer("/usr/bin/python3").empty()) GTEST_SKIP() << "no python3";
    // K is already in its wire form: the length 0x21 = 33, a zero byte because the next one, f1,
    // has its top bit set, then 32 bytes of value. Both sides hash all of it, length included.
    const std::string k = "0000002100f1e2d3c4b5a697887766554433221100ffeeddccbbaa99887766554433221100";
    const std::string h = "000102030405060708090a0b0c0d0e0f10111213";
    const std::string sid = "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3";
    struct Case {
        int hashKind;
        const char *pyHash;
        uint32_t needed;
    };
    // The lengths cover the ways blocks can fill the output. SHA-1 needs four 20-byte blocks, cut
    // from 80 to 64; SHA-256 needs exactly one; SHA-512 needs a third block for a single byte, as
    // two make 128.
    const Case cases[] = {{kSshHashSha1, "sha1", 64}, {kSshHashSha256, "sha256", 32}, {kSshHashSha512, "sha512", 129}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pyHash);
        // The first block hashes K, H, the letter and the session id; each later one hashes K, H
        // and all the output so far. The letter C here must match the one given to calculateKey
        // below.
        const std::string code =
            "import hashlib\nK=bytes.fromhex(\"" + k + "\");H=bytes.fromhex(\"" + h + "\");S=bytes.fromhex(\"" + sid +
            "\")\nout=hashlib." + c.pyHash + "(K+H+b\"C\"+S).digest()\nwhile len(out)<" + std::to_string(c.needed) +
            ": out+=hashlib." + c.pyHash + "(K+H+out).digest()\nprint(out[:" + std::to_string(c.needed) + "].hex())";
        const std::string expected = codectest::python(code);
        _svLogger log;
        SshKeyExchange kex;
        ASSERT_TRUE(kex.setSharedSecretForTest(c.hashKind, *bytes(k)));
        DataBuffer out;
        ASSERT_TRUE(kex.calculateKey(c.needed, 'C', *bytes(h), *bytes(sid), out, log));
        // Python's print ends its line with a newline, so one is added to the hex before
        // comparing.
        EXPECT_EQ(testsupport::toHex(out.getData(), out.getSize()) + "\n", expected);
    }
    // Four SHA-1 blocks make 80 bytes; more is refused.
    _svLogger log;
    SshKeyExchange kex;
    ASSERT_TRUE(kex.setSharedSecretForTest(kSshHashSha1, *bytes(k)));
    DataBuffer out;
    EXPECT_TRUE(kex.calculateKey(80, 'A', *bytes(h), *bytes(sid), out, log));
    EXPECT_FALSE(kex.calculateKey(81, 'A', *bytes(h), *bytes(sid), out, log));
    EXPECT_NE(codectest::logText(log).find("Failed to calculate key."), std::string::npos);
}

// Builds the client's offer for several server identifications and options, and checks which kex
// names stay in it and how the list ends.
TEST(SshKex, ClientLists) {
    struct Case {
        const char *ident, *options;
        bool kexHas, markers; // the probe name is in the list; the markers end it
        const char *probe;
    };
    // An option has to name a whole algorithm. The second row's full names take group1 out of the
    // list, while no-diffie-hellman in the third row is only a prefix and leaves it there.
    const Case cases[] = {
        {"SSH-2.0-OpenSSH_9.2", "", true, true, "diffie-hellman-group-exchange-sha1"},
        {"SSH-2.0-OpenSSH_9.2", "no-diffie-hellman-group-exchange-sha1,no-diffie-hellman-group1-sha1", false, true,
         "diffie-hellman-group1-sha1"},
        {"SSH-2.0-OpenSSH_9.2", "no-diffie-hellman", true, true, "diffie-hellman-group1-sha1"},
        // The byte-exact variant keeps its trailing comma and gets no marker.
        {"SSH-2.0-Erlang/4.0", "", true, false, "diffie-hellman-group14-sha256"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.ident) + " " + c.options);
        _svLogger log;
        (void)log.uncommonOptions().setString(c.options);
        SshClientOffer offer;
        ASSERT_TRUE(offer.build(StringBuffer(c.ident), log));
        const std::string kex = offer.kex.getString();
        EXPECT_EQ(kex.find(c.probe) != std::string::npos, c.kexHas) << kex;
        // Taking a name out must take its comma too, or an empty name would be left in the middle
        // of the list.
        EXPECT_EQ(kex.find(",,"), std::string::npos);
        const std::string tail = ",ext-info-c,kex-strict-c-v00@openssh.com";
        // The length is compared first because the subtraction is unsigned and would wrap for a
        // list shorter than the tail.
        EXPECT_EQ(kex.size() > tail.size() && kex.compare(kex.size() - tail.size(), tail.size(), tail) == 0, c.markers)
            << kex;
        if (!c.markers) {
            EXPECT_EQ(kex.back(), ',');
        }
    }
    _svLogger log;
    (void)log.uncommonOptions().setString("NoSshEtm,PreferSshSha256");
    SshClientOffer offer;
    ASSERT_TRUE(offer.build(StringBuffer("SSH-2.0-x"), log));
    // The whole string is compared, so the order counts as well, and with NoSshEtm no
    // encrypt-then-MAC name may appear.
    EXPECT_STREQ(offer.mac.getString(),
                 "hmac-sha1,hmac-sha2-256,hmac-sha2-512,hmac-ripemd160,hmac-sha1-96,hmac-md5,none");
}

// Runs a built offer against a parsed server KEXINIT and checks the outcome, the reason for a
// refusal and the values left in the result.
TEST(SshKex, Choices) {
    const std::string ok = "curve25519-sha256@libssh.org";
    struct Case {
        const char *name;
        std::string kex, hostKey, cipher, comp;
        bool allowCompression;
        const char *ident;
        bool agreed;
        int reason;
        int rsaKind;
        const char *chosenCipher;
    };
    // The client's order decides, not the server's: a server listing AES256-CTR first still gets
    // aes128-ctr, matched without regard to case. With both SHA-2 names on offer the RSA kind is
    // SHA-256, and SHA-512 is taken only when it stands alone. The 7.5p1 identification brings the
    // kind back to SHA-1 even though the host key algorithm is rsa-sha2-256. Refused rows still
    // expect the cipher in the result, except where the cipher itself has no match.
    const Case cases[] = {
        {"client order and case", ok, "ssh-ed25519", "AES256-CTR,AES128-CTR", "none", false, "SSH-2.0-x", true, 0,
         kSshRsaSha1, "aes128-ctr"},
        {"512 before 256", ok, "rsa-sha2-512,rsa-sha2-256", "aes128-ctr", "none", false, "SSH-2.0-x", true, 0,
         kSshRsaSha256, "aes128-ctr"},
        {"512 alone", ok, "rsa-sha2-512", "aes128-ctr", "none", false, "SSH-2.0-x", true, 0, kSshRsaSha512,
         "aes128-ctr"},
        {"7.5p1", ok, "rsa-sha2-256", "aes128-ctr", "none", false, "SSH-2.0-OpenSSH-7.5p1", true, 0, kSshRsaSha1,
         "aes128-ctr"},
        {"zlib wins", ok, "ssh-ed25519", "aes128-ctr", "zlib@openssh.com,zlib", true, "SSH-2.0-x", true, 0, kSshRsaSha1,
         "aes128-ctr"},
        {"only zlib", ok, "ssh-ed25519", "aes128-ctr", "zlib", false, "SSH-2.0-x", false, kSshReasonCompression,
         kSshRsaSha1, "aes128-ctr"},
        {"no cipher", ok, "ssh-ed25519", "aes512-gcm", "none", false, "SSH-2.0-x", false, kSshReasonCipher, kSshRsaSha1,
         ""},
        // The markers are offered, never chosen.
        {"markers", "ext-info-c,kex-strict-c-v00@openssh.com", "ssh-ed25519", "aes128-ctr", "none", false, "SSH-2.0-x",
         false, kSshReasonKex, kSshRsaSha1, "aes128-ctr"},
        {"host key", ok, "ssh-xmss", "aes128-ctr", "none", false, "SSH-2.0-x", false, kSshReasonHostKey, kSshRsaSha1,
         "aes128-ctr"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        _svLogger log;
        SshClientOffer offer;
        offer.allowCompression = c.allowCompression;
        // The offer and the negotiation get the same identification, since what is chosen can
        // depend on it, as the 7.5p1 row shows.
        const StringBuffer ident(c.ident);
        ASSERT_TRUE(offer.build(ident, log));
        SshServerKexInit server;
        ASSERT_TRUE(server.parse(*serverKexInit(c.kex, c.hostKey, c.cipher, "hmac-sha2-256", c.comp), log));
        SshNegotiated out;
        // Starts at a value no row expects, so a success must write 0 itself.
        int reason = -1;
        EXPECT_EQ(sshNegotiate(offer, server, ident, out, reason, log), c.agreed) << codectest::logText(log);
        EXPECT_EQ(reason, c.reason);
        EXPECT_EQ(out.userAuthRsaSigKind, c.rsaKind);
        EXPECT_EQ(out.outCipherName, c.chosenCipher);
        if (std::string(c.name) == "zlib wins") {
            EXPECT_EQ(out.outCompression, kSshCompressZlib);
            EXPECT_FALSE(out.delayedCompression);
        }
    }
    // Strict key exchange is the server's marker in its kex list.
    _svLogger log;
    SshClientOffer offer;
    ASSERT_TRUE(offer.build(StringBuffer("SSH-2.0-x"), log));
    SshServerKexInit server;
    ASSERT_TRUE(server.parse(
        *serverKexInit(ok + ",kex-strict-s-v00@openssh.com", "ssh-ed25519", "aes128-ctr", "hmac-sha1", "none"), log));
    SshNegotiated out;
    int reason = 0;
    ASSERT_TRUE(sshNegotiate(offer, server, StringBuffer("SSH-2.0-x"), out, reason, log));
    // The server's marker differs from the client's, so it can't be found by matching the two
    // lists; it has to be looked for on its own. It must not become the chosen kex name either.
    EXPECT_TRUE(out.strictKex);
    EXPECT_EQ(out.kexName, ok);
}

// Feeds the parser a wrong message type, an oversized list and each shortened form of a good
// message, then the good message itself.
TEST(SshKex, ServerKexInitRefusals) {
    _svLogger log;
    SshServerKexInit server;
    Db newKeys_ = bytes("15");
    // The named pointer keeps the buffer alive. A reference bound directly to *bytes(...) would
    // dangle as soon as that statement ended.
    DataBuffer &newKeys = *newKeys_;
    EXPECT_FALSE(server.parse(newKeys, log));
    EXPECT_NE(codectest::logText(log).find("Unexpected message received.  Expected KEXINIT."), std::string::npos);
    // A 70,000-byte name-list.
    EXPECT_FALSE(
        server.parse(*serverKexInit(std::string(70000, 'a'), "ssh-ed25519", "aes128-ctr", "hmac-sha1", "none"), log));
    EXPECT_NE(codectest::logText(log).find("Error in KEXINIT message from server"), std::string::npos);
    // Cut anywhere: refused, never read past the end.
    const Db whole_ = serverKexInit("a,b", "c", "d", "e", "none");
    DataBuffer &whole = *whole_;
    // Starts with an empty message and stops one byte short of the whole, which is the length that
    // must pass.
    for (uint32_t n = 0; n < whole.getSize(); ++n) {
        DataBuffer cut;
        ASSERT_TRUE(cut.appendRange(whole, 0, n));
        EXPECT_FALSE(server.parse(cut, log)) << n;
    }
    EXPECT_TRUE(server.parse(whole, log));
    // The same object has been through all the cut messages by now, so two names also show that
    // nothing from them was kept and added to.
    EXPECT_EQ(server.lists[SshServerKexInit::kKex].size(), 2u);
}

// Covers the parsing of EXT_INFO and then the choice of an RSA signature kind from the algorithms
// it lists.
TEST(SshKex, ExtInfo) {
    _svLogger log;
    std::vector<std::string> algs;
    bool found = false;
    // The type and a count of two extensions; the name and value pairs are appended below. The
    // second is not server-sig-algs, so the parser has to step over it without disturbing the
    // result.
    Db p_ = bytes("07 00000002");
    DataBuffer &p = *p_;
    ASSERT_TRUE(sshPackCString("server-sig-algs", p) && sshPackCString("ssh-ed25519,rsa-sha2-512,ssh-rsa", p) &&
                sshPackCString("publickey-hostbound@openssh.com", p) && sshPackCString("0", p));
    ASSERT_TRUE(sshParseExtInfo(p, algs, found, log));
    EXPECT_TRUE(found);
    EXPECT_EQ(algs.size(), 3u);
    // Oversized: too many extensions, or a value past the text limit.
    Db many_ = bytes("07 00010000");
    DataBuffer &many = *many_;
    EXPECT_FALSE(sshParseExtInfo(many, algs, found, log));
    Db big_ = bytes("07 00000001");
    DataBuffer &big = *big_;
    ASSERT_TRUE(sshPackCString("server-sig-algs", big));
    const std::string huge(70000, 'x');
    ASSERT_TRUE(sshPackBytes(huge.data(), static_cast<uint32_t>(huge.size()), big));
    EXPECT_FALSE(sshParseExtInfo(big, algs, found, log));
    // The first message set this to true, so a refused message must clear it instead of leaving
    // the earlier answer standing.
    EXPECT_FALSE(found);

    struct Case {
        int hostKeyKind;
        std::vector<std::string> algs;
        bool force;
        int kind;
    };
    // An RSA SHA-512 host key carries its hash over to the user's signature when the server lists
    // it. Otherwise SHA-256 goes before SHA-512 in whatever order they come, SHA-1 is what
    // remains, and the force flag gives SHA-1 even when only rsa-sha2-256 is listed.
    const Case cases[] = {
        {kSshHostKeyRsaSha512, {"rsa-sha2-256", "rsa-sha2-512"}, false, kSshRsaSha512},
        {kSshHostKeyEd25519, {"rsa-sha2-512", "rsa-sha2-256"}, false, kSshRsaSha256},
        {kSshHostKeyEd25519, {"rsa-sha2-512"}, false, kSshRsaSha512},
        {kSshHostKeyEd25519, {"ssh-rsa"}, false, kSshRsaSha1},
        {kSshHostKeyEd25519, {"rsa-sha2-256"}, true, kSshRsaSha1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(sshRsaKindFromSigAlgs(c.hostKeyKind, c.algs, c.force), c.kind);
}

// Gives the reader one line at a time, as a connection would, and checks the result of the last.
TEST(SshKex, IdentificationLines) {
    struct Case {
        const char *name;
        std::vector<std::string> lines;
        SshIdentReader::Result last;
    };
    // Joined from pieces because a std::string made from one literal would end at the NUL.
    const std::string nul = std::string("SSH-2.0-x") + '\0' + "y\r\n";
    // The length limit counts the line end: 8 + 245 + 2 = 255 passes, one more is refused. The two
    // limits on preceding text are reached separately: 1,025 lines of 3 bytes are only 3,075
    // bytes, while 17 lines of 4,001 bytes make 68,017, past 65,536, where 16 would make 64,016
    // and still fit.
    const Case cases[] = {
        {"text first", {"hello\r\n", "world\n", "SSH-2.0-OpenSSH_9.2\r\n"}, SshIdentReader::kFound},
        {"1.99", {"SSH-1.99-x\r\n"}, SshIdentReader::kFound},
        {"255 bytes", {"SSH-2.0-" + std::string(245, 'a') + "\r\n"}, SshIdentReader::kFound},
        {"256 bytes", {"SSH-2.0-" + std::string(246, 'a') + "\r\n"}, SshIdentReader::kRefused},
        {"NUL", {nul}, SshIdentReader::kRefused},
        {"FTP", {"220 ftp ready\r\n"}, SshIdentReader::kFtpServer},
        {"1,025 lines", std::vector<std::string>(1025, "x\r\n"), SshIdentReader::kRefused},
        {"64 KiB", std::vector<std::string>(17, std::string(4000, 'z') + "\n"), SshIdentReader::kRefused},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LogNull log;
        SshIdentReader reader;
        StringBuffer ident;
        SshIdentReader::Result r = SshIdentReader::kNeedMore;
        for (const std::string &l : c.lines) {
            // Checked before each further line, so a limit that takes effect one line too early
            // fails the test as well.
            ASSERT_EQ(r, SshIdentReader::kNeedMore);
            r = reader.takeLine(*text(l), ident, log);
        }
        EXPECT_EQ(r, c.last);
        if (r == SshIdentReader::kFound) {
            EXPECT_FALSE(ident.endsWith("\n"));
        }
    }
}

// Replies a hostile server may send; each is refused with its line.
TEST(SshKex, HostileReplies) {
    _svLogger log;
    // Lays out a reply as type, host key blob, the server's public value and signature. The blob
    // and signature are mere filler, since the public value is what each of these replies is
    // refused for.
    auto reply = [](uint8_t type, const DataBuffer &value) {
        Db holder(new DataBuffer);
        DataBuffer &p = *holder;
        EXPECT_TRUE(p.appendByte(type) && sshPackCString("ssh-ed25519 blob", p) && sshPackBinaryString(value, p) &&
                    sshPackCString("sig", p));
        return holder;
    };
    DataBuffer init, ks, sig;
    {
        SshKeyExchange kex;
        ASSERT_TRUE(kex.begin(kSshKexCurve25519, kSshHashSha256, log) && kex.buildInit(0, init, log));
        // A Curve25519 public key is 32 bytes, so this one is a byte short. The other 31 is the
        // message type.
        EXPECT_FALSE(kex.takeReply(*reply(31, *text(std::string(31, 'q'))), ks, sig, log));
        EXPECT_NE(codectest::logText(log).find("Invalid server public key."), std::string::npos);
    }
    {
        // A P-256 point that is not on the curve.
        SshKeyExchange kex;
        ASSERT_TRUE(kex.begin(kSshKexNistp256, kSshHashSha256, log) && kex.buildInit(0, init, log));
        Db point_ = bytes("04");
        DataBuffer &point = *point_;
        // The 04 prefix and two 32-byte coordinates give the right form and length of 65 bytes, so
        // only the curve equation can reject the point.
        ASSERT_TRUE(point.appendByteN(1, 64));
        EXPECT_FALSE(kex.takeReply(*reply(31, point), ks, sig, log));
        EXPECT_NE(codectest::logText(log).find("Failed to load SSH server's ECDH KEX public key."), std::string::npos);
    }
    {
        // f = 1 and f = p - 1 in group 14.
        SshKeyExchange kex;
        ASSERT_TRUE(kex.begin(kSshKexGroup14Sha256, kSshHashSha256, log) && kex.buildInit(128, init, log));
        // Both values would make the shared secret predictable: 1 to any power is 1, and p - 1 to
        // any power is 1 or p - 1.
        EXPECT_FALSE(kex.takeReply(*reply(31, *bytes("01")), ks, sig, log));
        DataBuffer pMinus1;
        ASSERT_TRUE(SarvikDh().useGroup(14, log));
        SarvikDh g14;
        ASSERT_TRUE(g14.useGroup(14, log) && g14.get_p().appendBigEndian(pMinus1));
        pMinus1.getData()[pMinus1.getSize() - 1] ^= 1; // p is odd: p - 1 differs in the last bit
        EXPECT_FALSE(kex.takeReply(*reply(31, pMinus1), ks, sig, log));
        EXPECT_NE(codectest::logText(log).find("Failed to find K."), std::string::npos);
    }
    {
        // Groups of 512 and 9,000 bits, and an even p.
        SshKeyExchange kex;
        ASSERT_TRUE(kex.begin(kSshKexGexSha256, kSshHashSha256, log));
        for (uint32_t bits : {512u, 9000u}) {
            DataBuffer p, group;
            // A top byte of 0x80 makes the size exact: 64 bytes for 512 bits, 1,125 bytes for
            // 9,000. One falls below the accepted range and one above it.
            ASSERT_TRUE(p.appendByte(0x80) && p.appendByteN(0xff, bits / 8 - 1));
            // Message number 31 is shared among the key exchange methods. In a group exchange it
            // carries the group, p and then the generator, here 2, instead of a reply.
            ASSERT_TRUE(group.appendByte(31) && sshPackMpintBytes(p.getData(), p.getSize(), group) &&
                        sshPackMpintBytes(bytes("02")->getData(), 1, group));
            EXPECT_FALSE(kex.takeGexGroup(group, log)) << bits;
        }
        EXPECT_NE(codectest::logText(log).find("The server's group is outside 1024 to 8192 bits."), std::string::npos);
    }
}

// The signature's algorithm and the blob's type must fit the negotiated kind (checked before any
// key arithmetic).
TEST(SshKex, HostKeyNamesMustFit) {
    struct Case {
        int kind;
        const char *blobType, *sigName, *line;
    };
    // Each row has a single misfit. In the first two the blob type is right, as an RSA key blob is
    // named ssh-rsa whatever hash signs, and the signature's name is wrong. In the last two it is
    // the other way round.
    const Case cases[] = {
        {kSshHostKeyRsaSha256, "ssh-rsa", "ssh-rsa", "The host key signature's algorithm is not the negotiated one."},
        {kSshHostKeyRsa, "ssh-rsa", "rsa-sha2-512", "The host key signature's algorithm is not the negotiated one."},
        {kSshHostKeyNistp256, "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp256",
         "The host key's type does not fit the negotiated host key algorithm."},
        {kSshHostKeyEd25519, "ssh-rsa", "ssh-ed25519",
         "The host key's type does not fit the negotiated host key algorithm."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        _svLogger log;
        DataBuffer blob, sigBlob;
        Db h = bytes("00112233");
        // Only the names are well formed; what follows is neither a key nor a signature. Finding
        // the expected line in the log therefore shows that the names were compared before the
        // rest was parsed.
        ASSERT_TRUE(sshPackCString(c.blobType, blob) && sshPackCString("junk", blob));
        ASSERT_TRUE(sshPackCString(c.sigName, sigBlob) && sshPackCString("junk", sigBlob));
        SshHostKeyFingerprints fp;
        EXPECT_FALSE(sshVerifyHostKey(c.kind, blob, sigBlob, *h, fp, log));
        EXPECT_NE(codectest::logText(log).find(c.line), std::string::npos) << codectest::logText(log);
    }
}

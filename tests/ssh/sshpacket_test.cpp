// SSH binary packets with fixed keys: ChaCha20 against published vectors, the framing sizes, round
// trips through every cipher, MAC and compression, and the packets that must be refused.

#include "common/codectest.h"
#include "common/recordinglog.h"
#include "common/testsupport.h"
#include "sdk/codecs/zlibstream.h"
#include "sdk/core/byteorder.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/logger.h"
#include "sdk/ssh/sshchacha.h"
#include "sdk/ssh/sshpacket.h"
#include "ssh/sshtest.h"

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

using namespace sarvik;

namespace {

using Bytes = std::vector<uint8_t>;

// A buffer holding the bytes start, start + 1, ... (mod 256).
struct Pattern : DataBuffer {
    // Values wrap after 255, so Pattern(3, 36852) is a repeating ramp. The check is EXPECT because
    // gtest's fatal assertions cannot be used in a constructor: a failed append marks the test as
    // failed and the loop goes on.
    Pattern(uint8_t start, uint32_t n) {
        for (uint32_t i = 0; i < n; ++i)
            EXPECT_TRUE(appendByte(static_cast<uint8_t>(start + i)));
    }
};

// A sender and a receiver keyed alike.
struct Pair {
    // Each direction carries its own cipher, MAC, compression and sequence state, so in has to
    // open the packets in the order out sealed them.
    SshPacketDirection out, in;
    // Every suite gets the same 64 key bytes, 16 IV bytes and 64 MAC key bytes; 64 is the key size
    // ChaCha20-Poly1305 insists on. Calling it again rekeys both sides, which also starts new zlib
    // streams.
    bool install(const char *cipher, const char *mac, bool compress = false) {
        _svLogger log;
        const Pattern key(0x10, 64), iv(0x60, 16), macKey(0x80, 64);
        // The first argument is the role, true for sending and false for receiving. Everything
        // else must match on both sides or the receiver cannot read the packets. The false before
        // the log keeps the MAC key at full length.
        return out.install(true, sshCipherId(cipher), sshMacId(mac), compress, key, iv, macKey, false, log) &&
               in.install(false, sshCipherId(cipher), sshMacId(mac), compress, key, iv, macKey, false, log);
    }
};

// Compressible bytes repeat "abcdefg" and draw nothing from rng; the others take the low byte of
// one draw each. With the fixed seeds of the callers, a failing payload comes back on the next
// run.
Bytes randomPayload(std::mt19937 &rng, uint32_t n, bool compressible) {
    Bytes b(n);
    for (uint32_t i = 0; i < n; ++i)
        b[i] = compressible ? static_cast<uint8_t>('a' + i % 7) : static_cast<uint8_t>(rng());
    return b;
}

} // namespace

// Each usable row is run through the key set-up, the nonce set-up and two chachaXor calls, so it
// checks both the keystream and that a call resumes in mid-block where the previous one stopped.
TEST(SshChaCha, PublishedKeystreams) {
    int rows = 0;
    for (const auto &c : testsupport::readVecFile(testsupport::vectorsDir() + "/botan/stream/chacha.vec")) {
        if (c.section != "ChaCha(20)" || !c.has("Nonce")) continue;
        const Bytes key = c.bytes("Key"), nonce = c.bytes("Nonce"), expected = c.bytes("Out");
        // Only 32-byte keys with 8-byte nonces fit the layout used here, where words 12 and 13 are
        // a 64-bit counter. Other rows are passed over, not failed.
        if (key.size() != 32 || nonce.size() != 8) continue;
        SCOPED_TRACE(c.line);
        ChaChaState s;
        chachaKeySetup(key.data(), s);
        chachaIvSetup(nonce.data(), s);
        // Rows that start further into the stream set the 64-bit block counter and skip the rest.
        const uint64_t seek = c.has("Seek") ? std::stoull(c.get("Seek")) : 0;
        // Word 12 takes the low half of the block number and word 13 the high half. For a Seek of
        // 130 the block is 130 / 64 = 2, and the 130 % 64 = 2 bytes left over are consumed below.
        s.state[12] = static_cast<uint32_t>(seek / 64);
        s.state[13] = static_cast<uint32_t>(seek / 64 >> 32);
        Bytes skipped(seek % 64);
        chachaXor(static_cast<uint32_t>(skipped.size()), skipped.data(), s);
        // A row without input is run over zeros: XOR with zero leaves the keystream itself, which
        // is then what "Out" holds.
        Bytes stream(c.has("In") ? c.bytes("In") : Bytes(expected.size(), 0));
        // Odd first pieces go through the byte path, the rest through whole blocks.
        const uint32_t first = static_cast<uint32_t>(stream.size() < 3 ? stream.size() : 3);
        // A stream under three bytes is taken whole here, so the length of the second call comes
        // to 0 and cannot wrap below it.
        chachaXor(first, stream.data(), s);
        chachaXor(static_cast<uint32_t>(stream.size()) - first, stream.data() + first, s);
        EXPECT_EQ(testsupport::toHex(stream), testsupport::toHex(expected));
        ++rows;
    }
    // Keeps the test from passing on nothing when the filters above drop almost every row: at
    // least four must have run.
    EXPECT_GT(rows, 3);
}

TEST(SshPacket, HmacRipemd160KnownAnswers) {
    // No peer here speaks hmac-ripemd160: the published rows check the MAC the packet table keys
    // for it, and the round trips check the framing around it.
    int rows = 0;
    for (const auto &c : testsupport::readVecFile(testsupport::vectorsDir() + "/botan/mac/hmac.vec")) {
        if (c.section != "HMAC(RIPEMD-160)") continue;
        SCOPED_TRACE(c.line);
        const Bytes key = c.bytes("Key"), in = c.bytes("In"), expected = c.bytes("Out");
        _svHmacKey mac;
        ASSERT_TRUE(mac.init(key.data(), static_cast<uint32_t>(key.size()), kHashRipemd160));
        // A RIPEMD-160 digest is 20 bytes, and the MAC is compared untruncated.
        uint8_t out[20];
        ASSERT_TRUE(mac.mac(in.data(), static_cast<uint32_t>(in.size()), out));
        EXPECT_EQ(testsupport::toHex(out, 20), testsupport::toHex(expected));
        ++rows;
    }
    EXPECT_GE(rows, 4);
    // A packet's MAC is that HMAC over the sequence number and the packet.
    const Pattern key(0x0b, 20);
    // Without a cipher there is no key or IV to give, so an empty buffer stands for both.
    const DataBuffer none;
    SshPacketDirection out;
    _svLogger log;
    ASSERT_TRUE(out.install(true, kSshCipherNone, sshMacId("hmac-ripemd160"), false, none, none, key, false, log));
    // A sequence number other than zero shows that it really enters the MAC: it is the big-endian
    // 0, 0, 0, 7 at the head of macInput below.
    out.setSeq(7);
    DataBuffer wire;
    ASSERT_TRUE(out.seal(Pattern(1, 9), wire, log));
    // Length field 4, padding length 1 and payload 9 make 14 bytes. At least 4 bytes of padding
    // are needed and the total must be a multiple of 8, so 10 are added to reach 24; the MAC
    // follows.
    ASSERT_EQ(wire.getSize(), 24u + 20u);
    Bytes macInput = {0, 0, 0, 7};
    macInput.insert(macInput.end(), wire.getData(), wire.getData() + 24);
    _svHmacKey mac;
    uint8_t expected[20];
    ASSERT_TRUE(mac.init(key.getData(), 20, kHashRipemd160) &&
                mac.mac(macInput.data(), static_cast<uint32_t>(macInput.size()), expected));
    EXPECT_EQ(testsupport::toHex(wire.getData() + 24, 20), testsupport::toHex(expected, 20));
}

TEST(SshPacket, FramingSizes) {
    // packetLen is the value of the length field, which does not count its own 4 bytes. In the
    // first row 4 + 1 + 11 is already 16, but padding may not be under 4, so a whole block of 16
    // is added: 1 + 11 + 16 = 28. Under etm and ChaCha the length field stays out of the
    // alignment: 1 + 11 + 4 = 16 and 1 + 1 + 6 = 8.
    struct {
        const char *cipher, *mac;
        uint32_t payload, paddingLen, packetLen, macLen;
    } cases[] = {
        {"aes128-ctr", "hmac-sha2-256", 11, 16, 28, 32},
        {"aes128-ctr", "hmac-sha2-256", 12, 15, 28, 32},
        {"chacha20-poly1305@openssh.com", "none", 1, 6, 8, 16},
        {"aes128-cbc", "hmac-sha1-96", 20, 7, 28, 12},
        {"aes256-ctr", "hmac-sha2-512-etm@openssh.com", 11, 4, 16, 64},
        {"3des-cbc", "hmac-md5", 3, 8, 12, 16},
        {"none", "none", 0, 11, 12, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.cipher) + " " + c.mac + " " + std::to_string(c.payload));
        Pair p;
        ASSERT_TRUE(p.install(c.cipher, c.mac));
        _svLogger log;
        DataBuffer wire;
        ASSERT_TRUE(p.out.seal(Pattern(1, c.payload), wire, log));
        EXPECT_EQ(wire.getSize(), c.packetLen + 4 + c.macLen);
        // The receiver reads it back: its padding and length are what the table says.
        sshtest::MemorySource src(wire);
        DataBuffer payload;
        bool fatal = true;
        ASSERT_TRUE(p.in.open(src, payload, fatal, log)) << codectest::logText(log);
        EXPECT_TRUE(payload.equals(Pattern(1, c.payload)));
        // The receiver counts a packet by itself once it is opened; a sender is moved on by
        // nextSeq().
        EXPECT_EQ(p.in.seq(), 1u);
        EXPECT_EQ(c.packetLen - c.payload - 1, c.paddingLen);
    }
}

TEST(SshPacket, PlainPacketBytes) {
    // Without a cipher the padding length and packet length are visible on the wire.
    Pair p;
    ASSERT_TRUE(p.install("none", "hmac-sha1-96"));
    _svLogger log;
    DataBuffer wire;
    ASSERT_TRUE(p.out.seal(Pattern(0x41, 5), wire, log));
    // 4 + 1 + 5 = 10 bytes are padded by 6 to 16, so the length field reads 16 - 4 = 12. The SHA-1
    // MAC is cut to 12 bytes.
    ASSERT_EQ(wire.getSize(), 16u + 12u);
    EXPECT_EQ(byteorder::load32be(wire.getData()), 12u);
    EXPECT_EQ(wire.getData()[4], 6u);
}

// Every cipher is crossed with every MAC, with and without zlib. Four packets per key set make the
// cipher chaining, the sequence numbers and the zlib stream carry over from one packet to the
// next.
TEST(SshPacket, RoundTripsKeepTheirStateAcrossPackets) {
    const char *ciphers[] = {
        "aes128-ctr",     "aes192-ctr",   "aes256-ctr", "aes128-cbc", "aes192-cbc", "aes256-cbc", "twofish128-cbc",
        "twofish256-cbc", "blowfish-cbc", "3des-cbc",   "arcfour128", "arcfour256", "none"};
    const char *macs[] = {"hmac-sha1",
                          "hmac-sha1-96",
                          "hmac-md5",
                          "hmac-sha2-256",
                          "hmac-sha2-512",
                          "hmac-ripemd160",
                          "hmac-sha1-etm@openssh.com",
                          "hmac-sha2-256-etm@openssh.com",
                          "hmac-sha2-512-etm@openssh.com"};
    std::mt19937 rng(44);
    struct Suite {
        std::string cipher, mac;
    };
    std::vector<Suite> suites;
    for (const char *c : ciphers)
        for (const char *m : macs)
            suites.push_back({c, m});
    // ChaCha20-Poly1305 makes its own tag, so it is paired with no MAC and stays out of the cross
    // product.
    suites.push_back({"chacha20-poly1305@openssh.com", "none"});
    for (const Suite &s : suites) {
        for (bool compress : {false, true}) {
            SCOPED_TRACE(s.cipher + " " + s.mac + (compress ? " zlib" : ""));
            Pair p;
            ASSERT_TRUE(p.install(s.cipher.c_str(), s.mac.c_str(), compress));
            _svLogger log;
            DataBuffer wire;
            std::vector<Bytes> sent(4);
            for (int i = 0; i < 4; ++i) {
                // Sizes run from 0 to 2999, so an empty payload is allowed. Packets 0 and 2
                // compress well, 1 and 3 are noise, which gives both ways of sealing one of each.
                sent[i] = randomPayload(rng, rng() % 3000, i % 2 == 0);
                DataBuffer payload;
                ASSERT_TRUE(payload.append(sent[i].data(), sent[i].size()));
                // The last two go as a head and a body, as channel data does.
                const auto n = static_cast<uint32_t>(sent[i].size()), cut = std::min<uint32_t>(9, n);
                // Both calls append to wire, which ends up holding four packets back to back. Nine
                // bytes is the header of an SSH channel data message (1 + 4 + 4); a payload
                // shorter than that goes entirely into the head, with an empty body.
                ASSERT_TRUE(i < 2 ? p.out.seal(payload, wire, log)
                                  : p.out.sealParts(sent[i].data(), cut, sent[i].data() + cut, n - cut, wire, log));
                // Sealing leaves the sequence number alone, so the sender has to advance it after
                // each packet. Without this the second packet would be authenticated under number
                // 0 while the receiver expects 1.
                p.out.nextSeq();
            }
            sshtest::MemorySource src(wire);
            for (int i = 0; i < 4; ++i) {
                DataBuffer payload;
                bool fatal = false;
                ASSERT_TRUE(p.in.open(src, payload, fatal, log)) << codectest::logText(log);
                EXPECT_TRUE(payload.equalsBytes(sent[i].data(), sent[i].size()));
            }
            // The four opens must use up the wire exactly, with no MAC or padding bytes left over.
            EXPECT_TRUE(src.atEnd());
        }
    }
}

TEST(SshPacket, CompressionStartsAStreamAndStoresSmallPayloads) {
    Pair p;
    ASSERT_TRUE(p.install("none", "none", true));
    _svLogger log;
    DataBuffer wire;
    ASSERT_TRUE(p.out.seal(Pattern(0x20, 40), wire, log));
    // The zlib header, then a stored block (BFINAL 0, BTYPE 00) holding the 40 bytes as they are.
    const uint8_t *payload = wire.getData() + 5;
    EXPECT_EQ(payload[0], 0x78);
    EXPECT_EQ(payload[1], 0x9C);
    // The low three bits of the first block byte are BFINAL and BTYPE. A stored block then gives
    // its length in two little-endian bytes and the complement in two more, so the data starts at
    // 2 + 1 + 4 = 7.
    EXPECT_EQ(payload[2] & 0x07, 0);
    EXPECT_EQ(byteorder::load16le(payload + 3), 40u);
    EXPECT_EQ(std::memcmp(payload + 7, Pattern(0x20, 40).getData(), 40), 0);
    // The next payload continues the stream; new keys start a new one.
    DataBuffer more, rekeyed;
    // A buffer of its own keeps the second payload at offset 5 as well, after the length field and
    // the padding length.
    ASSERT_TRUE(p.out.seal(Pattern(0x20, 40), more, log));
    EXPECT_NE(more.getData()[5], 0x78);
    ASSERT_TRUE(p.install("none", "none", true));
    ASSERT_TRUE(p.out.seal(Pattern(0x20, 40), rekeyed, log));
    EXPECT_EQ(rekeyed.getData()[5], 0x78);
    EXPECT_EQ(rekeyed.getData()[6], 0x9C);
}

TEST(SshPacket, PoorlyCompressingPayloadsAreFollowedByStoredOnes) {
    // After a payload that deflates by less than an eighth, the next 16 go out stored; the
    // receiver inflates every one of them.
    Pair p;
    ASSERT_TRUE(p.install("none", "none", true));
    _svLogger log;
    std::mt19937 rng(8);
    // The noise at index 0 sets off the storing. The text would shrink to a small part of its 1000
    // bytes if deflated, so a larger size can only mean that it was stored.
    const Bytes noise = randomPayload(rng, 1000, false), text = randomPayload(rng, 1000, true);
    std::vector<uint32_t> sizes;
    DataBuffer all;
    for (int i = 0; i < 19; ++i) {
        const Bytes &b = i == 0 ? noise : text;
        DataBuffer payload, wire;
        ASSERT_TRUE(payload.append(b.data(), b.size()));
        ASSERT_TRUE(p.out.seal(payload, wire, log));
        p.out.nextSeq();
        // With no cipher the compressed size can be read off the wire: packet_length less
        // padding_length less the padding length byte.
        sizes.push_back(byteorder::load32be(wire.getData()) - wire.getData()[4] - 1);
        ASSERT_TRUE(all.appendDb(wire));
    }
    for (int i = 1; i <= 16; ++i)
        EXPECT_GT(sizes[i], 1000u) << i; // stored
    EXPECT_LT(sizes[17], 200u);          // compressed again
    sshtest::MemorySource src(all);
    for (int i = 0; i < 19; ++i) {
        DataBuffer payload;
        bool fatal = false;
        ASSERT_TRUE(p.in.open(src, payload, fatal, log)) << codectest::logText(log);
        const Bytes &b = i == 0 ? noise : text;
        EXPECT_TRUE(payload.equalsBytes(b.data(), b.size()));
    }
}

TEST(SshPacket, HostilePacketsAreFatal) {
    // Each case makes the bytes the receiver gets.
    struct Case {
        const char *name, *cipher, *mac;
        bool compress;
        // Fills the wire with one packet, either sealed by the sender and then altered or written
        // by hand without it.
        std::function<void(SshPacketDirection &, DataBuffer &)> make;
        const char *line;
    };
    // Takes the messages from building the packets, so that the expected line can only come from
    // the receiver's log.
    _svLogger quiet;
    // An ASSERT leaves only the lambda, not the test; it also needs a function that returns void.
    auto sealed = [&quiet](SshPacketDirection &out, DataBuffer &wire, uint32_t n) {
        ASSERT_TRUE(out.seal(Pattern(5, n), wire, quiet));
    };
    // A plain packet written by hand: packet_length, padding_length, payload, padding.
    auto plain = [](DataBuffer &wire, uint32_t packetLen, uint8_t paddingLen) {
        // Puts packetLen + 4 bytes on the wire; payload and padding are all zeros, as only the two
        // length fields matter.
        ASSERT_TRUE(wire.appendUInt32BE(packetLen) && wire.appendByte(paddingLen) &&
                    wire.appendByteN(0, packetLen - 1));
    };
    // The handwritten cases isolate one rule where they can: 12 + 4 = 16 is aligned, so only the
    // padding is wrong, while 13 + 4 = 17 is not. A length of 36,865 is misaligned too, so the
    // line expected for it shows that the limit is checked first.
    const std::vector<Case> cases = {
        {"padding_length 3", "none", "none", false, [&](SshPacketDirection &, DataBuffer &w) { plain(w, 12, 3); },
         "Invalid padding length."},
        {"padding longer than the packet", "none", "none", false,
         [&](SshPacketDirection &, DataBuffer &w) { plain(w, 12, 12); }, "Invalid padding length."},
        {"length not a whole number of blocks", "none", "none", false,
         [&](SshPacketDirection &, DataBuffer &w) { plain(w, 13, 4); }, "not a whole number of blocks"},
        {"36,865", "none", "none", false, [&](SshPacketDirection &, DataBuffer &w) { plain(w, 36865, 4); },
         "Invalid packet length"},
        {"flipped MAC", "aes128-ctr", "hmac-sha2-256", false,
         [&](SshPacketDirection &o, DataBuffer &w) {
             sealed(o, w, 30);
             w.getData()[w.getSize() - 1] ^= 1;
         },
         "MAC is invalid."},
        {"flipped etm MAC", "aes256-ctr", "hmac-sha2-512-etm@openssh.com", false,
         [&](SshPacketDirection &o, DataBuffer &w) {
             sealed(o, w, 30);
             // The MAC is the last 64 bytes, so this alters its first byte, where the case before
             // altered the last one.
             w.getData()[w.getSize() - 64] ^= 0x80;
         },
         "MAC is invalid."},
        {"flipped ciphertext", "aes128-cbc", "hmac-sha1", false,
         [&](SshPacketDirection &o, DataBuffer &w) {
             sealed(o, w, 30);
             // Byte 20 is in the second 16-byte block. The first block, which holds the length,
             // still decrypts correctly, so the packet gets as far as the MAC check.
             w.getData()[20] ^= 1;
         },
         "MAC is invalid."},
        {"flipped tag", "chacha20-poly1305@openssh.com", "none", false,
         [&](SshPacketDirection &o, DataBuffer &w) {
             sealed(o, w, 30);
             w.getData()[w.getSize() - 16] ^= 1;
         },
         "Poly1305 mac is invalid."},
        {"zlib bomb past 256 KiB", "none", "none", true,
         [&](SshPacketDirection &, DataBuffer &w) {
             // 300,000 zeros deflate to a few hundred bytes.
             SarvikDeflate z;
             z.setLevel(9);
             DataBuffer zeros, bomb;
             ASSERT_TRUE(zeros.appendByteN(0, 300000));
             ASSERT_TRUE(z.beginCompress(bomb, quiet) && z.compressMore(zeros, false, bomb, quiet, nullptr));
             // Pads 4 + 1 + bomb bytes to a multiple of 8 with at least 4. For a bomb of 310
             // bytes, 319 % 8 = 7 gives 4 + 1 = 5, and 310 + 5 + 5 = 320. The outer % 8 turns an
             // extra 8 into 0 when the minimum already fits.
             const uint32_t paddingLen = 4 + (8 - (bomb.getSize() + 9) % 8) % 8;
             ASSERT_TRUE(w.appendUInt32BE(bomb.getSize() + paddingLen + 1) &&
                         w.appendByte(static_cast<uint8_t>(paddingLen)) && w.appendDb(bomb) &&
                         w.appendByteN(0, paddingLen));
         },
         "Failed to begin zlib decompression."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Pair p;
        ASSERT_TRUE(p.install(c.cipher, c.mac, c.compress));
        DataBuffer wire;
        c.make(p.out, wire);
        sshtest::MemorySource src(wire);
        _svLogger log;
        DataBuffer payload;
        // Starts as the opposite of what is expected, so the true checked below must have been set
        // by open().
        bool fatal = false;
        EXPECT_FALSE(p.in.open(src, payload, fatal, log));
        EXPECT_TRUE(fatal);
        // A refused packet is not counted.
        EXPECT_EQ(p.in.seq(), 0u);
        EXPECT_NE(codectest::logText(log).find(c.line), std::string::npos) << codectest::logText(log);
    }
}

// A packet whose bytes come a few at a time (reads that end early) is kept across the opens, in every
// framing: the length in the first cipher block, in clear under etm, under ChaCha's header key.
TEST(SshPacket, APacketArrivingInPiecesIsKeptAcrossOpens) {
    struct Suite {
        const char *cipher, *mac;
        bool compress;
    };
    const Suite suites[] = {{"aes128-cbc", "hmac-sha1", false},
                            {"aes256-ctr", "hmac-sha2-256-etm@openssh.com", true},
                            {"chacha20-poly1305@openssh.com", "none", false},
                            {"3des-cbc", "none", false}};
    std::mt19937 rng(95);
    for (const Suite &s : suites) {
        SCOPED_TRACE(s.cipher);
        Pair p;
        ASSERT_TRUE(p.install(s.cipher, s.mac, s.compress));
        _svLogger log;
        DataBuffer wire;
        std::vector<Bytes> sent;
        // The one-byte packet sits between two longer ones, so the pieces also cut across packet
        // boundaries close together.
        for (uint32_t size : {300u, 1u, 2000u}) {
            sent.push_back(randomPayload(rng, size, false));
            DataBuffer payload;
            ASSERT_TRUE(payload.append(sent.back().data(), size));
            ASSERT_TRUE(p.out.seal(payload, wire, log));
            p.out.nextSeq();
        }
        sshtest::MemorySource src(wire);
        std::vector<Bytes> got;
        // The limit grows by 7, which matches no cipher block size, so reads end at many different
        // places in a packet. The bound of size + 7 lets it reach the whole wire: for 100 bytes
        // the last limit is 105.
        for (size_t limit = 0; got.size() < sent.size() && limit < wire.getSize() + 7; limit += 7) {
            src.limitTo(limit);
            DataBuffer payload;
            // True at first, so the check after the loop proves that open() itself reports a short
            // read as not fatal.
            bool fatal = true;
            // One step can complete a packet, so opening goes on until the bytes run out; what was
            // read of the next packet has to survive inside p.in until the limit is raised.
            while (p.in.open(src, payload, fatal, log)) {
                got.emplace_back(payload.getData(), payload.getData() + payload.getSize());
                payload.clear();
            }
            ASSERT_FALSE(fatal) << "at " << limit << ": " << codectest::logText(log);
        }
        ASSERT_EQ(got.size(), sent.size()) << codectest::logText(log);
        for (size_t i = 0; i < sent.size(); ++i)
            EXPECT_TRUE(got[i] == sent[i]) << "packet " << i;
        // Three packets count as three, however many opens came back early.
        EXPECT_EQ(p.in.seq(), 3u);
        EXPECT_TRUE(src.atEnd());
    }
}

TEST(SshPacket, LengthLimitAndShortInput) {
    // 36,864 is the largest packet accepted: a 36,852-byte payload pads to it under etm.
    Pair p;
    ASSERT_TRUE(p.install("aes128-ctr", "hmac-sha2-256-etm@openssh.com"));
    _svLogger log;
    DataBuffer wire;
    ASSERT_TRUE(p.out.seal(Pattern(3, 36852), wire, log));
    // Under etm the length field is not part of the alignment: 1 + 36,852 + 11 bytes of padding =
    // 36,864, a multiple of 16.
    ASSERT_EQ(byteorder::load32be(wire.getData()), 36864u);
    sshtest::MemorySource src(wire);
    DataBuffer payload;
    bool fatal = true;
    ASSERT_TRUE(p.in.open(src, payload, fatal, log)) << codectest::logText(log);
    EXPECT_EQ(payload.getSize(), 36852u);
    // A stream that ends inside a packet is the source's failure, not a refused packet.
    DataBuffer cut;
    // These bytes announce 36,864 but end after 100. The receiver is already at the next sequence
    // number, which does not matter here because the input runs out before the MAC.
    ASSERT_TRUE(cut.append(wire.getData(), 100));
    sshtest::MemorySource shortSrc(cut);
    EXPECT_FALSE(p.in.open(shortSrc, payload, fatal, log));
    EXPECT_FALSE(fatal);
}

TEST(SshPacket, InstallRefusesShortKeysAndUnknownIds) {
    SshPacketDirection d;
    _svLogger log;
    const Pattern shortKey(1, 32), iv(2, 16), mac(3, 20);
    // 32 bytes is half of what this cipher takes: it needs one 32-byte key for the packet and
    // another for the length field.
    EXPECT_FALSE(d.install(true, kSshChaChaPoly, kSshMacNone, false, shortKey, iv, mac, false, log));
    EXPECT_NE(codectest::logText(log).find("chacha20 outgoing key size not equal to 64 bytes."), std::string::npos);
    EXPECT_FALSE(d.install(false, 99, kSshMacNone, false, shortKey, iv, mac, false, log));
    EXPECT_NE(codectest::logText(log).find("No mutually implemented encryption algorithm is available."),
              std::string::npos);
    // Names are matched without regard to case, and a name that is not implemented gives -1, as
    // the last check shows.
    EXPECT_EQ(sshCipherId("AES128-CTR"), kSshAes128Ctr);
    EXPECT_EQ(sshMacId("hmac-sha2-256-etm@openssh.com"), kSshHmacSha256Etm);
    EXPECT_EQ(sshCipherId("aes128-gcm@openssh.com"), -1);
}

TEST(SshPacket, HmacBugKeysSha1WithSixteenBytes) {
    // HMAC pads a short key with zeros, so the first 16 bytes of E and four zeros key the same MAC
    // as the 16 bytes a buggy server uses; the whole of E does not.
    _svLogger log;
    const DataBuffer none;
    const Pattern e(0x70, 20);
    DataBuffer shortened;
    ASSERT_TRUE(shortened.append(e.getData(), 16) && shortened.appendByteN(0, 4));
    struct {
        // A reference, so the key buffers above have to outlive the table.
        const DataBuffer &receiverKey;
        bool accepted;
    } cases[] = {{shortened, true}, {e, false}};
    for (const auto &c : cases) {
        SshPacketDirection out, in;
        // The true before the log asks for the shortened key: the sender is given all 20 bytes of
        // e but keys its MAC with the first 16. The receivers below use their key as given.
        ASSERT_TRUE(out.install(true, kSshCipherNone, kSshHmacSha1, false, none, none, e, true, log));
        ASSERT_TRUE(in.install(false, kSshCipherNone, kSshHmacSha1, false, none, none, c.receiverKey, false, log));
        DataBuffer wire, payload;
        ASSERT_TRUE(out.seal(Pattern(9, 10), wire, log));
        sshtest::MemorySource src(wire);
        bool fatal = false;
        // The second case must fail: with all of e the receiver computes a different MAC.
        EXPECT_EQ(in.open(src, payload, fatal, log), c.accepted) << codectest::logText(log);
    }
    EXPECT_NE(codectest::logText(log).find("Shortened HMAC key by 4 bytes for buggy server."), std::string::npos);
}

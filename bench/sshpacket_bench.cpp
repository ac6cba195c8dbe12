// SSH packets of 32 KiB payloads protected and unprotected with fixed keys: our packet code (frame,
// random padding, encrypt, MAC; then read back, check, decrypt) beside libcrypto's EVP doing the same
// work on the same framing (keyed contexts kept across packets, EVP_MAC re-initialised on its key;
// for chacha20-poly1305 one ChaCha20 context per key, keyed once, each call setting only its IV).
// Before timing, libcrypto's reader checks and opens one packet of ours.
#include "benchcheck.h"
#include "sdk/core/byteorder.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/ssh/sshpacket.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#ifdef SARVIK_BENCH_OPENSSL
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#endif

using namespace sarvik;

namespace {

// Each timed pass seals one payload into a wire buffer and opens it again, so a figure covers both
// directions of a packet. The benchmark argument selects a row of the suite table, which sets up
// either implementation. BenchKeys gives sender and receiver identical key material. Each
// EvpDirection then keeps its own cipher state and sequence number, so a receiver must open the
// packets once each, in the order they were sealed. The SshPacketDirection rows read the wire back
// through Source, while EvpDirection works directly on the byte vector.
const uint32_t kPayload = 32768;

// The values index kSuites, so the two lists must keep the same order.
enum Suite { CtrSha256Etm, Ctr256Sha512, ChaChaPoly };

// A null digest selects the ChaCha20 path in EvpDirection. macLen is both the tag size and the
// HMAC key length there, and etm also means that the length field is left out of the padding sum.
struct SuiteInfo {
    int cipher, mac;
    unsigned keyBytes;
    const char *digest; // null for chacha20-poly1305
    unsigned macLen;
    bool etm;
};

const SuiteInfo kSuites[] = {{kSshAes128Ctr, kSshHmacSha256Etm, 16, "SHA256", 32, true},
                             {kSshAes256Ctr, kSshHmacSha512, 32, "SHA512", 64, false},
                             {kSshChaChaPoly, kSshMacNone, 64, nullptr, 16, true}};

// Each buffer holds 64 bytes, enough for the two 32-byte ChaCha20 keys or a 64-byte HMAC key;
// suites that need less read a prefix. The key bytes run from 1 to 64, the IV bytes from 0xA0 to
// 0xDF.
struct BenchKeys {
    BenchKeys() {
        for (int j = 0; j < 64; ++j)
            (void)(key.appendByte(uint8_t(j + 1)) && iv.appendByte(uint8_t(0xA0 + j)) &&
                   mac.appendByte(uint8_t(0x55 ^ j)));
    }
    DataBuffer key, iv, mac;
};

// Keeps a reference, so the wire buffer must outlive it. The position starts at 0, which is why
// the timing loop makes a new one for each packet.
class Source : public SshPacketSource {
public:
    explicit Source(const DataBuffer &wire) : m_wire(wire) {}
    bool readBytes(uint32_t n, DataBuffer &out, LogBase &) override {
        const bool ok = out.append(m_wire.getData() + m_pos, n);
        m_pos += n;
        return ok;
    }

private:
    const DataBuffer &m_wire;
    uint32_t m_pos = 0;
};

// Appends to db, which must start empty. The bytes go 7, 38, 69 and so on modulo 256;
// OpenSSL_SshPacket fills its payload with the same pattern.
void payloadOf(DataBuffer &db) {
    for (uint32_t i = 0; i < kPayload; ++i)
        (void)db.appendByte(uint8_t(i * 31 + 7));
}

// Only the first argument differs between the two installs; the shared keys and IV are what let in
// read what out seals.
bool installPair(const SuiteInfo &s, SshPacketDirection &out, SshPacketDirection &in) {
    const BenchKeys k;
    LogNull log;
    return out.install(true, s.cipher, s.mac, false, k.key, k.iv, k.mac, false, log) &&
           in.install(false, s.cipher, s.mac, false, k.key, k.iv, k.mac, false, log);
}

#ifdef SARVIK_BENCH_OPENSSL
// The same protection through EVP: one direction's contexts and its sequence number.
class EvpDirection {
public:
    EvpDirection(const SuiteInfo &s, bool encrypt) : m_s(s) {
        const BenchKeys k;
        if (s.digest) {
            m_cipher = EVP_CIPHER_CTX_new();
            // CTR takes the first 16 IV bytes here once. Later updates continue the same keystream
            // from packet to packet.
            m_ok = EVP_CipherInit_ex(m_cipher, s.keyBytes == 16 ? EVP_aes_128_ctr() : EVP_aes_256_ctr(), nullptr,
                                     k.key.getData(), k.iv.getData(), encrypt) == 1;
            m_macAlg = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
            m_mac = EVP_MAC_CTX_new(m_macAlg);
            OSSL_PARAM params[] = {
                OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char *>(s.digest), 0),
                OSSL_PARAM_construct_end()};
            m_ok = m_ok && EVP_MAC_init(m_mac, k.mac.getData(), s.macLen, params) == 1;
        } else {
            m_cipher = EVP_CIPHER_CTX_new();
            m_header = EVP_CIPHER_CTX_new();
            // The first 32 key bytes encrypt the payload and the next 32 the length field. No IV
            // is given yet because chacha() sets one on each call.
            m_ok = EVP_EncryptInit_ex(m_cipher, EVP_chacha20(), nullptr, k.key.getData(), nullptr) == 1 &&
                   EVP_EncryptInit_ex(m_header, EVP_chacha20(), nullptr, k.key.getData() + 32, nullptr) == 1;
            m_macAlg = EVP_MAC_fetch(nullptr, "POLY1305", nullptr);
            m_mac = EVP_MAC_CTX_new(m_macAlg);
            m_ok = m_ok && m_mac;
        }
    }
    ~EvpDirection() {
        EVP_CIPHER_CTX_free(m_cipher);
        EVP_CIPHER_CTX_free(m_header);
        EVP_MAC_CTX_free(m_mac);
        EVP_MAC_free(m_macAlg);
    }
    bool ok() const { return m_ok; }

    // Frames and protects one payload into wire (replaced).
    bool seal(const std::vector<uint8_t> &payload, std::vector<uint8_t> &wire) {
        const unsigned block = m_s.digest ? 16 : 8, d = m_s.etm ? 4 : 0;
        const uint32_t n = uint32_t(payload.size());
        // Padding is at least 4 bytes and rounds the encrypted part up to a whole block; d drops
        // the length field from the sum when it is not encrypted with the rest. For 32768 bytes
        // with AES-CTR and etm, 32773 % 16 is 5, so pad is 4 + 11 = 15 and len is 32784, or 2049
        // blocks. Without etm, pad is 11 and 4 + len is 32784.
        const uint32_t pad = 4 + (block - (n - d + 9) % block) % block, len = n + pad + 1;
        wire.resize(4 + len + m_s.macLen);
        byteorder::store32be(wire.data(), len);
        wire[4] = uint8_t(pad);
        std::memcpy(wire.data() + 5, payload.data(), n);
        if (RAND_bytes(wire.data() + 5 + n, int(pad)) != 1) return false;
        uint8_t *mac = wire.data() + 4 + len;
        bool ok;
        if (!m_s.digest) {
            // The tag covers the encrypted length and body, so it comes last. The body starts at
            // block 1 because block 0 supplies the Poly1305 key.
            ok = chacha(m_header, 0, wire.data(), 4) && chacha(m_cipher, 1, wire.data() + 4, len) &&
                 poly(wire.data(), 4 + len, mac);
        } else if (m_s.etm) {
            // The length stays in clear, and the MAC covers it together with the ciphertext.
            ok = ctr(wire.data() + 4, len) && hmac(wire.data(), 4 + len, mac);
        } else {
            // Here the MAC covers the plaintext, so it must be computed before ctr() overwrites
            // the buffer; the length is encrypted too.
            ok = hmac(wire.data(), 4 + len, mac) && ctr(wire.data(), 4 + len);
        }
        ++m_seq;
        return ok;
    }

    // Checks and opens one packet in place; the payload is left at out (its length in outLen).
    bool open(std::vector<uint8_t> &wire, const uint8_t *&out, uint32_t &outLen) {
        // Sized for the longest tag, the 64 bytes of HMAC-SHA512.
        uint8_t expected[64];
        uint32_t len;
        bool ok;
        if (!m_s.digest) {
            // The length is decrypted in a copy, since the tag was made over its encrypted form,
            // which must stay in wire for poly().
            uint8_t clear[4];
            std::memcpy(clear, wire.data(), 4);
            len = chacha(m_header, 0, clear, 4) ? byteorder::load32be(clear) : 0;
            ok = poly(wire.data(), 4 + len, expected) && CRYPTO_memcmp(expected, wire.data() + 4 + len, 16) == 0 &&
                 chacha(m_cipher, 1, wire.data() + 4, len);
        } else if (m_s.etm) {
            len = byteorder::load32be(wire.data());
            ok = hmac(wire.data(), 4 + len, expected) &&
                 CRYPTO_memcmp(expected, wire.data() + 4 + len, m_s.macLen) == 0 && ctr(wire.data() + 4, len);
        } else {
            // The length is inside the first encrypted block, so 16 bytes are decrypted to learn
            // it. The second ctr() call continues the keystream at byte 16, and only then can the
            // MAC over the plaintext be checked.
            ok = ctr(wire.data(), 16);
            len = byteorder::load32be(wire.data());
            ok = ok && ctr(wire.data() + 16, 4 + len - 16) && hmac(wire.data(), 4 + len, expected) &&
                 CRYPTO_memcmp(expected, wire.data() + 4 + len, m_s.macLen) == 0;
        }
        ++m_seq;
        out = wire.data() + 5;
        // Removes the padding-length byte and the padding: with len 32784 and pad 15 this gives
        // 32768. Use the result only when open returns true.
        outLen = len - 1 - wire[4];
        return ok;
    }

private:
    bool ctr(uint8_t *p, uint32_t n) {
        int outl = 0;
        return EVP_CipherUpdate(m_cipher, p, &outl, p, int(n)) == 1;
    }
    bool hmac(const uint8_t *p, uint32_t n, uint8_t *out) {
        uint8_t seq[4];
        // The sequence number is authenticated but not sent, so both ends must have counted the
        // same packets.
        byteorder::store32be(seq, m_seq);
        size_t outl = 0;
        // A null key restarts the MAC under the key given in the constructor.
        return EVP_MAC_init(m_mac, nullptr, 0, nullptr) == 1 && EVP_MAC_update(m_mac, seq, 4) == 1 &&
               EVP_MAC_update(m_mac, p, n) == 1 && EVP_MAC_final(m_mac, out, &outl, 64) == 1;
    }
    // ChaCha20 under the context's key at the packet's nonce from the given block: only the IV is set.
    bool chacha(EVP_CIPHER_CTX *ctx, uint32_t counter, uint8_t *p, uint32_t n) {
        uint8_t iv[16] = {};
        // The 16-byte IV is the block counter, little-endian, followed by the sequence number as a
        // big-endian 64-bit nonce. Encryption and decryption are the same XOR, so both directions
        // use the encrypt calls.
        byteorder::store32le(iv, counter);
        byteorder::store64be(iv + 8, m_seq);
        int outl = 0;
        return EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv) == 1 &&
               EVP_EncryptUpdate(ctx, p, &outl, p, int(n)) == 1;
    }
    bool poly(const uint8_t *p, uint32_t n, uint8_t *tag) {
        // Encrypting zeros yields raw keystream, and its first 32 bytes at block 0 become this
        // packet's one-time Poly1305 key.
        uint8_t polyKey[32] = {};
        size_t outl = 0;
        return chacha(m_cipher, 0, polyKey, 32) && EVP_MAC_init(m_mac, polyKey, 32, nullptr) == 1 &&
               EVP_MAC_update(m_mac, p, n) == 1 && EVP_MAC_final(m_mac, tag, &outl, 16) == 1;
    }

    // A reference into kSuites, which lives for the whole run.
    const SuiteInfo &m_s;
    EVP_CIPHER_CTX *m_cipher = nullptr; // the main key's for chacha20-poly1305
    EVP_CIPHER_CTX *m_header = nullptr; // the header key's, for chacha20-poly1305 only
    EVP_MAC *m_macAlg = nullptr;
    EVP_MAC_CTX *m_mac = nullptr;
    uint32_t m_seq = 0;
    bool m_ok = false;
};
#endif

void Ours_SshPacket(benchmark::State &state) {
    const SuiteInfo &s = kSuites[state.range(0)];
    SshPacketDirection out, in;
    benchcheck::require(installPair(s, out, in), "install");
    DataBuffer payload, wire, back;
    payloadOf(payload);
    LogNull log;
#ifdef SARVIK_BENCH_OPENSSL
    {
        // libcrypto's reader takes our packet: both sides do the same work.
        SshPacketDirection check, unused;
        // A separate pair, so the check leaves the state of the timed out and in untouched.
        benchcheck::require(installPair(s, check, unused), "install");
        DataBuffer ours;
        benchcheck::require(check.seal(payload, ours, log), "seal");
        EvpDirection evp(s, false);
        std::vector<uint8_t> bytes(ours.getData(), ours.getData() + ours.getSize());
        const uint8_t *opened = nullptr;
        uint32_t openedLen = 0;
        benchcheck::require(evp.ok() && evp.open(bytes, opened, openedLen), "libcrypto opens our packet");
        benchcheck::requireSame(opened, openedLen, payload.getData(), payload.getSize(), "payload");
    }
#endif
    for (auto _ : state) {
        wire.clear();
        back.clear();
        bool fatal = false;
        Source src(wire);
        const bool ok = out.seal(payload, wire, log) && in.open(src, back, fatal, log);
        // Only out has its sequence number advanced by this loop, after the packet is sealed.
        out.nextSeq();
        if (!ok) return state.SkipWithError("packet refused");
        benchmark::DoNotOptimize(back.getData());
    }
    // The payload counts once per pass, although it is both sealed and opened.
    state.SetBytesProcessed(int64_t(state.iterations()) * kPayload);
}
BENCHMARK(Ours_SshPacket)->Arg(CtrSha256Etm)->Arg(Ctr256Sha512)->Arg(ChaChaPoly);

#ifdef SARVIK_BENCH_OPENSSL
void OpenSSL_SshPacket(benchmark::State &state) {
    const SuiteInfo &s = kSuites[state.range(0)];
    // One seal and one open per pass keep the two sequence numbers and CTR keystreams in step.
    EvpDirection out(s, true), in(s, false);
    if (!out.ok() || !in.ok()) return state.SkipWithError("libcrypto lacks the suite");
    std::vector<uint8_t> payload(kPayload), wire;
    for (uint32_t i = 0; i < kPayload; ++i)
        payload[i] = uint8_t(i * 31 + 7);
    for (auto _ : state) {
        const uint8_t *opened = nullptr;
        uint32_t openedLen = 0;
        if (!out.seal(payload, wire) || !in.open(wire, opened, openedLen)) return state.SkipWithError("packet refused");
        benchmark::DoNotOptimize(opened);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kPayload);
}
BENCHMARK(OpenSSL_SshPacket)->Arg(CtrSha256Etm)->Arg(Ctr256Sha512)->Arg(ChaChaPoly);
#endif

} // namespace

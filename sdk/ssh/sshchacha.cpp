/*
 * Runs ChaCha20 keystreams and combines two of them to encrypt, tag and check SSH packets. Keys
 * are set once per direction, then each packet restarts the streams from its sequence number. The
 * tag functions work on ciphertext, so a sender encrypts first and a receiver can verify before
 * decrypting in place. They reposition only the main stream; the header stream moves to a new
 * packet through chachaPolyPacketSetup alone.
 */
#include "sdk/ssh/sshchacha.h"

#include "sdk/core/bytearray.h"
#include "sdk/core/byteorder.h"
#include "sdk/crypto/cipher/chachacore.h"

#include <cstring>

namespace sarvik {

namespace {

// The nonce of a packet: the sequence number as a 64-bit big-endian integer.
void nonceOf(uint32_t seqNr, uint8_t nonce[8]) {
    byteorder::store64be(nonce, seqNr);
}

// Block 0 of the main stream at the packet's nonce keys Poly1305; the stream is then at block 1.
void polyKeyFor(SshChaChaPoly &pair, uint32_t seqNr, _svPoly1305 &poly) {
    uint8_t nonce[8];
    nonceOf(seqNr, nonce);
    chachaIvSetup(nonce, pair.main);
    chachaBlock(pair.main);
    poly.init(pair.main.keystream);
    // Drops what the key left of block 0, so the next chachaXor starts with block 1.
    pair.main.position = 64;
}

} // namespace

ChaChaState::ChaChaState() : state(), position(64), keystream() {}

ChaChaState::~ChaChaState() {
    secureWipe(state, sizeof(state));
    secureWipe(keystream, sizeof(keystream));
}

// Leaves words 12 to 15 untouched, so chachaIvSetup must run before any keystream is drawn.
void chachaKeySetup(const uint8_t key[32], ChaChaState &s) {
    static const uint8_t kSigma[] = "expand 32-byte k";
    for (unsigned i = 0; i < 4; ++i)
        s.state[i] = byteorder::load32le(kSigma + 4 * i);
    for (unsigned i = 0; i < 8; ++i)
        s.state[4 + i] = byteorder::load32le(key + 4 * i);
    s.position = 64;
}

void chachaIvSetup(const uint8_t nonce[8], ChaChaState &s) {
    s.state[12] = 0;
    s.state[13] = 0;
    s.state[14] = byteorder::load32le(nonce);
    s.state[15] = byteorder::load32le(nonce + 4);
    s.position = 64;
}

void chachaBlock(ChaChaState &s) {
    chachaBlock(s.state, s.keystream);
    if (++s.state[12] == 0) ++s.state[13];
    s.position = 0;
}

void chachaXor(uint32_t count, uint8_t *data, ChaChaState &s) {
    uint32_t i = 0;
    // Leftover keystream goes first, so split calls match one long call. At position 60 with count
    // 200: 4 bytes here, 3 whole blocks (192), then 4 bytes from a fresh block.
    while (i < count && s.position < 64)
        data[i++] ^= s.keystream[s.position++];
    const uint32_t whole = (count - i) / 64;
    if (whole) {
        chachaXorBlocks(s.state, data + i, data + i, whole);
        i += whole * 64;
    }
    while (i < count) {
        if (s.position == 64) chachaBlock(s);
        data[i++] ^= s.keystream[s.position++];
    }
}

void chachaPolyKeySetup(const uint8_t key[64], SshChaChaPoly &pair) {
    chachaKeySetup(key + 32, pair.header);
    chachaKeySetup(key, pair.main);
}

void chachaPolyPacketSetup(SshChaChaPoly &pair, uint32_t seqNr) {
    uint8_t nonce[8];
    nonceOf(seqNr, nonce);
    chachaIvSetup(nonce, pair.header);
    chachaIvSetup(nonce, pair.main);
    // Position stays 64, so the first chachaXor generates block 1.
    pair.main.state[12] = 1;
}

void chachaPolyTag(SshChaChaPoly &pair, uint8_t *packet, uint32_t len, uint32_t seqNr) {
    _svPoly1305 poly;
    polyKeyFor(pair, seqNr, poly);
    (void)poly.update(packet, len);
    (void)poly.finalize(packet + len);
}

// The buffer at rest must hold restLen + 16 bytes, the tag being last.
bool chachaPolyVerify(SshChaChaPoly &pair, const uint8_t lengthBytes[4], const uint8_t *rest, uint32_t restLen,
                      uint32_t seqNr) {
    _svPoly1305 poly;
    polyKeyFor(pair, seqNr, poly);
    uint8_t expected[kSshChaChaTagLen];
    const bool computed = poly.update(lengthBytes, 4) && poly.update(rest, restLen) && poly.finalize(expected);
    const bool ok = computed && constantTimeEquals(expected, rest + restLen, kSshChaChaTagLen);
    secureWipe(expected, sizeof(expected));
    return ok;
}

} // namespace sarvik

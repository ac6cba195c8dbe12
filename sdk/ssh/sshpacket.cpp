/*
 * Turns payloads into SSH wire packets and wire bytes back into payloads for one direction, under
 * the cipher, MAC and compression that install() puts in force. Sealing runs from optional deflate
 * through padding to one of three orders: ChaCha with its tag, encrypt-then-MAC, or
 * encrypt-and-MAC. Opening first learns the packet's length, then reads the rest, checks and
 * decrypts it, and strips padding before inflating. The cipher context, zlib stream and sequence
 * number carry over between packets, so packets must be handled in wire order. A receive cut short
 * keeps its bytes in members, and the next open() resumes from them.
 */
#include "sdk/ssh/sshpacket.h"

#include "sdk/core/bytearray.h"
#include "sdk/core/byteorder.h"
#include "sdk/core/bytewriter.h"
#include "sdk/core/log.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/crypto/random/randomgen.h"

#include <cstring>

namespace sarvik {

namespace {

// Ties a negotiated cipher id to its wire name and to the settings for the crypt object. The bits
// value also sets how much key material installCipher demands: 192 bits means 24 bytes.
struct CipherRow {
    int id;
    const char *name;
    int cryptId; // 0: none needed
    int bits;
    int mode;
    // Logged when the row is installed for the outgoing direction; an incoming install logs
    // nothing from it.
    const char *outInfo;
};

// Lookups scan by id or by name and take the first match, so both must stay unique, while row
// order carries no preference.
const CipherRow kCiphers[] = {
    {kSshAes256Cbc, "aes256-cbc", CRYPT_AES, 256, CIPHER_MODE_CBC, "Outgoing encryption is now AES 256 CBC"},
    {kSshAes128Cbc, "aes128-cbc", CRYPT_AES, 128, CIPHER_MODE_CBC, "Outgoing encryption is now AES 128 CBC"},
    {kSshAes192Cbc, "aes192-cbc", CRYPT_AES, 192, CIPHER_MODE_CBC, "Outgoing encryption is now AES 192 CBC"},
    {kSshAes256Ctr, "aes256-ctr", CRYPT_AES, 256, CIPHER_MODE_CTR, "Outgoing encryption is now AES 256 CTR"},
    {kSshAes128Ctr, "aes128-ctr", CRYPT_AES, 128, CIPHER_MODE_CTR, "Outgoing encryption is now AES 128 CTR"},
    {kSshAes192Ctr, "aes192-ctr", CRYPT_AES, 192, CIPHER_MODE_CTR, "Outgoing encryption is now AES 192 CTR"},
    {kSshTwofish256Cbc, "twofish256-cbc", CRYPT_TWOFISH, 256, CIPHER_MODE_CBC,
     "Outgoing encryption is now Twofish 256"},
    {kSshTwofish128Cbc, "twofish128-cbc", CRYPT_TWOFISH, 128, CIPHER_MODE_CBC,
     "Outgoing encryption is now Twofish 128"},
    {kSshBlowfishCbc, "blowfish-cbc", CRYPT_BLOWFISH, 128, CIPHER_MODE_CBC, "Outgoing encryption is now Blowfish 128"},
    // Three-key EDE: cipher id 7 at 192 bits.
    {kSshTripleDesCbc, "3des-cbc", CRYPT_DES, 192, CIPHER_MODE_CBC, "Outgoing encryption is now 3DES"},
    {kSshArcfour128, "arcfour128", CRYPT_ARC4, 128, CIPHER_MODE_NONE, "Outgoing encryption is now arcfour128"},
    {kSshArcfour256, "arcfour256", CRYPT_ARC4, 256, CIPHER_MODE_NONE, "Outgoing encryption is now arcfour256"},
    {kSshChaChaPoly, "chacha20-poly1305@openssh.com", 0, 512, CIPHER_MODE_NONE,
     "Outgoing encryption is now chacha20-poly1305@openssh.com"},
};

// The key is as long as the hash's digest (RFC 4253 section 7.2 takes it from the start of the
// derived bytes); the MAC sent may be shorter.
struct MacRow {
    int id;
    const char *name;
    int hashId;
    uint32_t keyLength;
    // Bytes of MAC on the wire. hmac-sha1-96 is the row where this differs from the key length: a
    // 20-byte key, but 12 bytes sent.
    uint32_t length;
    // True when the MAC covers the encrypted bytes and packet_length travels in clear; this moves
    // both the padding arithmetic and the point where the MAC is made.
    bool etm;
};

const MacRow kMacs[] = {
    {kSshHmacSha1, "hmac-sha1", kHashSha1, 20, 20, false},
    {kSshHmacMd5, "hmac-md5", kHashMd5, 16, 16, false},
    {kSshHmacSha256, "hmac-sha2-256", kHashSha256, 32, 32, false},
    {kSshHmacSha512, "hmac-sha2-512", kHashSha512, 64, 64, false},
    {kSshHmacRipemd160, "hmac-ripemd160", kHashRipemd160, 20, 20, false},
    {kSshHmacSha1_96, "hmac-sha1-96", kHashSha1, 20, 12, false},
    {kSshHmacSha1Etm, "hmac-sha1-etm@openssh.com", kHashSha1, 20, 20, true},
    {kSshHmacSha256Etm, "hmac-sha2-256-etm@openssh.com", kHashSha256, 32, 32, true},
    {kSshHmacSha512Etm, "hmac-sha2-512-etm@openssh.com", kHashSha512, 64, 64, true},
};

const CipherRow *cipherRow(int id) {
    for (const CipherRow &r : kCiphers)
        if (r.id == id) return &r;
    return nullptr;
}

const MacRow *macRow(int id) {
    for (const MacRow &r : kMacs)
        if (r.id == id) return &r;
    return nullptr;
}

// A packet's plaintext: packet_length, padding_length, payload, padding.
struct PlainPacket {
    uint32_t packetLen;
    uint8_t paddingLen;
};

// Packets are whole cipher blocks, and stream ciphers and no cipher still align them to 8 bytes
// (RFC 4253 section 6).
uint32_t alignmentOf(const _svCrypt *crypt) {
    // A null crypt means no cipher or chacha20-poly1305, which keeps its state in m_chacha; both
    // align to 8. AES gives 16, and a cipher with smaller blocks is raised to 8.
    return crypt && crypt->blockSize > 8 ? crypt->blockSize : 8;
}

// Payloads that deflate this poorly are followed by stored ones for a while, to save the work.
const uint32_t kStoredAfterPoorRatio = 16;
// Payloads of this size or less are never judged for their ratio, so a run of short messages can't
// switch deflating off.
const uint32_t kMinCompressible = 64;

} // namespace

// "none" yields 0 and an unknown name -1, so callers must compare with -1 rather than test for
// zero.
int sshCipherId(const char *name) {
    StringBuffer sb(name);
    if (sb.equalsIgnoreCase("none")) return kSshCipherNone;
    for (const CipherRow &r : kCiphers)
        if (sb.equalsIgnoreCase(r.name)) return r.id;
    return -1;
}

int sshMacId(const char *name) {
    StringBuffer sb(name);
    if (sb.equalsIgnoreCase("none")) return kSshMacNone;
    for (const MacRow &r : kMacs)
        if (sb.equalsIgnoreCase(r.name)) return r.id;
    return -1;
}

// An unknown id reads the same as no cipher, so the result can't be used to validate an id.
const char *sshCipherName(int id) {
    const CipherRow *r = cipherRow(id);
    return r ? r->name : "none";
}

const char *sshMacName(int id) {
    const MacRow *r = macRow(id);
    return r ? r->name : "none";
}

// Marks the buffers that hold keys, clear packets or padding as secure before anything is put in
// them, and caps what a single inflate call may produce, which bounds the memory a small
// compressed packet can claim.
SshPacketDirection::SshPacketDirection() {
    m_work.setSecure(true);
    m_padPool.setSecure(true);
    m_inPlain.setSecure(true);
    m_settings.secretKey.setSecure(true);
    m_settings.iv.setSecure(true);
    m_zlib.setMaxOutputPerCall(kSshMaxInflatedPayload);
}

SshPacketDirection::~SshPacketDirection() {
    clearKeys();
}

// Frees the owned cipher object and wipes the key and IV copies in the settings. The null pointer
// matters: alignmentOf, sealParts and the finish methods read it as "no block or stream cipher".
void SshPacketDirection::clearKeys() {
    delete m_crypt;
    m_crypt = nullptr;
    m_settings.secretKey.secureClear();
    m_settings.iv.secureClear();
}

bool SshPacketDirection::install(bool outgoing, int cipherId, int macId, bool compress, const DataBuffer &key,
                                 const DataBuffer &iv, const DataBuffer &macKey, bool hmacBug, LogBase &log) {
    // The old cipher must go first: the "none" and ChaCha paths of installCipher return without
    // touching m_crypt, and a leftover object would still be used for packets.
    clearKeys();
    // Bytes of a half-received packet belong to the old keys and are discarded, so an install on a
    // receiving direction has to fall between packets.
    dropPartial();
    // Set before installCipher runs, because that method takes the cipher id from the member and
    // not from a parameter.
    m_cipherId = cipherId;
    m_compress = compress;
    m_streamStartPending = compress;
    m_storedPayloadsLeft = 0;
    if (!installCipher(outgoing, key, iv, log)) return false;
    // ChaCha20-Poly1305 authenticates by itself, so the negotiated MAC id and key are ignored.
    // m_macLen becomes the tag length, and m_etm stays false because the ChaCha paths are chosen
    // by cipher id.
    if (cipherId == kSshChaChaPoly) {
        m_macId = kSshMacNone;
        m_macLen = kSshChaChaTagLen;
        m_etm = false;
        return true;
    }
    return installMac(macId, macKey, hmacBug, log);
}

bool SshPacketDirection::installCipher(bool outgoing, const DataBuffer &key, const DataBuffer &iv, LogBase &log) {
    if (m_cipherId == kSshCipherNone) return true;
    const CipherRow *row = cipherRow(m_cipherId);
    if (!row) {
        log.logError("No mutually implemented encryption algorithm is available.");
        return false;
    }
    if (outgoing) log.logInfo(row->outInfo);
    // Examples: aes256 needs 256 / 8 = 32 bytes, chacha20-poly1305 needs 512 / 8 = 64. A longer
    // key is accepted, and the table's other ciphers take just its first keyBytes.
    const uint32_t keyBytes = static_cast<uint32_t>(row->bits) / 8;
    if (key.getSize() < keyBytes) {
        log.logError(m_cipherId == kSshChaChaPoly ? (outgoing ? "chacha20 outgoing key size not equal to 64 bytes."
                                                              : "chacha20 incoming key size not equal to 64 bytes.")
                                                  : "Encryption key too short.");
        log.logDataUint("keySize", key.getSize());
        return false;
    }
    if (m_cipherId == kSshChaChaPoly) {
        chachaPolyKeySetup(key.getData(), m_chacha);
        return true;
    }
    m_crypt = _svCrypt::createNewObject(row->cryptId);
    if (!m_crypt) return false;
    m_settings.cipherMode = row->mode;
    m_settings.paddingScheme = 0;
    m_settings.setKeyLength(row->bits, row->cryptId);
    // RFC 4345 has arcfour128 and arcfour256 discard the first 1536 keystream bytes; both ends
    // must do so or nothing decrypts.
    m_settings.arc4Drop1536 = row->cryptId == CRYPT_ARC4;
    m_settings.secretKey.secureClear();
    const uint32_t blockSize = m_crypt->blockSize;
    // A block size of 1 marks a stream cipher, which takes no IV. For the others an IV longer than
    // one block is cut to the block size, and a shorter one fails the install.
    if (!m_settings.secretKey.append(key.getData(), keyBytes) ||
        (blockSize > 1 && (iv.getSize() < blockSize || !m_settings.setIvBytes(iv.getData(), blockSize)))) {
        log.logError("Initialization vector too short.");
        return false;
    }
    // The IV is loaded into m_ctx once per install. From then on the context carries the chaining
    // or counter state from packet to packet.
    if ((blockSize > 1 && !m_ctx.loadIv(blockSize, m_settings, log)) ||
        !m_crypt->initCrypt(outgoing, m_settings, &m_ctx, log)) {
        // The log has always named chacha20 here, whatever the cipher.
        log.logError(outgoing ? "Outgoing chacha20 init failed." : "Incoming chacha20 init failed.");
        return false;
    }
    return true;
}

bool SshPacketDirection::installMac(int macId, const DataBuffer &macKey, bool hmacBug, LogBase &log) {
    // The length and order are reset before the lookup, so "none" and a failed install both leave
    // no MAC length behind from the previous keys.
    m_macId = macId;
    m_macLen = 0;
    m_etm = false;
    if (macId == kSshMacNone) return true;
    const MacRow *row = macRow(macId);
    if (!row) {
        log.logError("No mutually implemented MAC algorithm is available.");
        return false;
    }
    // Checked against the full table length even when hmacBug will shorten the key: hmac-sha1
    // still needs 20 bytes supplied, of which 16 are then used.
    if (macKey.getSize() < row->keyLength) {
        log.logError("MAC key too short.");
        log.logDataUint("keySize", macKey.getSize());
        return false;
    }
    uint32_t keyLen = row->keyLength;
    // Matches plain hmac-sha1 alone; the -96 and -etm variants keep their 20-byte key.
    if (hmacBug && macId == kSshHmacSha1) {
        // Old servers keyed hmac-sha1 with 16 bytes.
        log.logInfo("Shortened HMAC key by 4 bytes for buggy server.");
        keyLen = 16;
        log.logDataUint("HMAC_keylen", keyLen);
    }
    if (!m_macKey.init(macKey.getData(), keyLen, row->hashId)) return false;
    m_macLen = row->length;
    m_etm = row->etm;
    return true;
}

// Adds one payload to the running deflate stream, either compressed or stored. Stored payloads
// pass through the same stream, so the peer's inflater needs no signal when the choice changes.
bool SshPacketDirection::compressPayload(const DataBuffer &payload, DataBuffer &out, LogBase &log) {
    if (m_streamStartPending) {
        if (!m_zlib.beginCompress(out, log)) return false;
        m_streamStartPending = false;
    }
    const bool stored = m_storedPayloadsLeft > 0;
    if (stored) --m_storedPayloadsLeft;
    // Measured after beginCompress, so that anything it puts in the buffer doesn't count against
    // this payload's ratio.
    const uint32_t before = out.getSize();
    if (!m_zlib.compressMore(payload, stored, out, log, nullptr)) return false;
    const uint32_t n = payload.getSize(), compressed = out.getSize() - before;
    // Triggers when deflate saves less than about an eighth. For n = 800, a result of 701 gives
    // 800 < 801 and the next 16 payloads are stored; 700 gives 800 < 800, so deflating goes on.
    // Once the 16 are used up, the next payload is deflated again and judged afresh.
    if (!stored && n > kMinCompressible && n < compressed + n / 8) m_storedPayloadsLeft = kStoredAfterPoorRatio;
    return true;
}

// Authenticates the sequence number followed by one or two byte ranges. The number is never sent,
// so a lost, repeated or reordered packet makes the two ends disagree and the MAC fail.
bool SshPacketDirection::computeMac(const uint8_t *a, uint32_t aLen, const uint8_t *b, uint32_t bLen,
                                    uint8_t *out) const {
    uint8_t seq[4];
    byteorder::store32be(seq, m_seq);
    const uint8_t *parts[] = {seq, a, b};
    const uint32_t lengths[] = {4, aLen, bLen};
    return m_macKey.mac(parts, lengths, bLen ? 3 : 2, out);
}

bool SshPacketDirection::checkMac(const uint8_t *a, uint32_t aLen, const uint8_t *b, uint32_t bLen,
                                  const uint8_t *received, LogBase &log) const {
    // Room for the longest digest in kMacs, SHA-512's 64 bytes. The comparison covers m_macLen
    // bytes, so a truncated MAC such as the 12-byte one is matched on its leading part.
    uint8_t expected[64];
    const bool ok = computeMac(a, aLen, b, bLen, expected) && constantTimeEquals(expected, received, m_macLen);
    secureWipe(expected, sizeof(expected));
    if (!ok) log.logError("MAC is invalid.");
    return ok;
}

bool SshPacketDirection::appendPadding(uint32_t n, DataBuffer &out) {
    const uint32_t kPoolBytes = 4096;
    // A remainder too short for this request is thrown away and a new pool drawn. The largest
    // request is 4 + 15 = 19 bytes with 16-byte blocks, far below the pool size.
    if (m_padPool.getSize() - m_padUsed < n) {
        m_padPool.secureClear();
        m_padUsed = 0;
        if (!genRandomBytesDb(kPoolBytes, m_padPool)) return false;
    }
    // The position advances before the copy, so pool bytes are not handed out twice even if the
    // append fails.
    m_padUsed += n;
    return out.append(m_padPool.getData() + m_padUsed - n, n);
}

bool SshPacketDirection::appendPlain(const uint8_t *head, uint32_t headLen, const uint8_t *body, uint32_t bodyLen,
                                     uint32_t paddingLen, DataBuffer &out) {
    ByteWriter plain(out);
    // packet_length leaves out its own four bytes but counts the padding_length byte: 20 bytes of
    // payload with 7 of padding give 28.
    return plain.addU32BE(headLen + bodyLen + paddingLen + 1) && plain.addU8(static_cast<uint8_t>(paddingLen)) &&
           plain.addBytes(head, headLen) && plain.addBytes(body, bodyLen) && appendPadding(paddingLen, out);
}

bool SshPacketDirection::sealChaCha(const uint8_t *head, uint32_t headLen, const uint8_t *body, uint32_t bodyLen,
                                    uint32_t paddingLen, DataBuffer &wire) {
    // Built in place in the wire buffer and encrypted there: no copy of the packet of its own.
    const uint32_t start = wire.getSize(), total = headLen + bodyLen + paddingLen + 5;
    // Room for the tag is reserved before dst is taken, since growing the buffer may move it. On
    // failure the clear bytes already appended are removed, so they can't go out with the next
    // write.
    if (!appendPlain(head, headLen, body, bodyLen, paddingLen, wire) || !wire.getAppendPtr(kSshChaChaTagLen)) {
        wire.shorten(wire.getSize() - start);
        return false;
    }
    uint8_t *dst = wire.getData() + start;
    chachaPolyPacketSetup(m_chacha, m_seq);
    // The length field is encrypted under its own key, separate from the body's, so the receiver
    // can decode it before the rest has arrived.
    chachaXor(4, dst, m_chacha.header);
    chachaXor(total - 4, dst + 4, m_chacha.main);
    // Made after both encryptions, because the tag covers the encrypted length and body. The bytes
    // behind the packet become part of the wire buffer with addToSize.
    chachaPolyTag(m_chacha, dst, total, m_seq);
    wire.addToSize(kSshChaChaTagLen);
    return true;
}

bool SshPacketDirection::seal(const DataBuffer &payload, DataBuffer &wire, LogBase &log) {
    return sealParts(payload.getData(), payload.getSize(), nullptr, 0, wire, log);
}

// Builds one packet and appends it to wire. The cipher state advances with each call, so sealed
// packets must be sent, and in the order they were sealed. m_seq is used but not moved; the caller
// does that with nextSeq().
bool SshPacketDirection::sealParts(const uint8_t *head, uint32_t headLen, const uint8_t *body, uint32_t bodyLen,
                                   DataBuffer &wire, LogBase &log) {
    DataBuffer joined, compressed;
    joined.setSecure(true);
    compressed.setSecure(true);
    if (m_compress) {
        // The deflate stream takes one buffer; its cost dwarfs joining the parts.
        if (!joined.append(head, headLen) || !joined.append(body, bodyLen) || !compressPayload(joined, compressed, log))
            return false;
        // From here the compressed bytes stand in for both parts; they live in a local buffer that
        // outlasts every use of head.
        head = compressed.getData();
        headLen = compressed.getSize();
        body = nullptr;
        bodyLen = 0;
    }
    const uint32_t n = headLen + bodyLen, c = alignmentOf(m_crypt);
    // The four length bytes sit outside the block-aligned part when they are sent in clear
    // (encrypt-then-MAC) or encrypted separately (ChaCha).
    const uint32_t d = (m_etm || m_cipherId == kSshChaChaPoly) ? 4 : 0;
    // Gives at least 4 bytes and rounds the aligned part up to whole blocks. With 16-byte blocks
    // and n = 20: for d = 0, 29 % 16 = 13, so padding is 4 + 3 = 7 and the total 32; for d = 4, 25
    // % 16 = 9, so padding is 11 and the total 36, of which 32 are encrypted. For n below d the
    // unsigned subtraction wraps, and adding 9 brings it back.
    const uint32_t paddingLen = 4 + (c - (n - d + 9) % c) % c;
    const uint32_t total = n + paddingLen + 5;
    if (m_cipherId == kSshChaChaPoly) {
        if (sealChaCha(head, headLen, body, bodyLen, paddingLen, wire)) return true;
        log.logError("Out of memory.");
        return false;
    }
    m_work.clear();
    if (!appendPlain(head, headLen, body, bodyLen, paddingLen, m_work)) {
        log.logError("Out of memory.");
        return false;
    }
    uint8_t mac[64];
    const uint8_t *p = m_work.getData();
    // Encrypt-and-MAC authenticates the plaintext, so its MAC is made first.
    if (m_macLen && !m_etm && !computeMac(p, total, nullptr, 0, mac)) return false;
    // With encrypt-then-MAC the length goes out unencrypted but is still covered by the MAC.
    const uint32_t clearHead = m_etm ? 4 : 0;
    const uint32_t start = wire.getSize();
    if (!wire.append(p, clearHead)) return false;
    if (m_crypt) {
        if (!m_crypt->encryptSegment(&m_ctx, m_settings, p + clearHead, total - clearHead, wire, log)) return false;
        // The input is whole blocks, so the output must be equally long; any other size would
        // break the framing the receiver derives from packet_length.
        if (wire.getSize() - start != total) {
            log.logError("Size of encrypted data changed!");
            log.logDataUint("unencryptedPacketSize", total);
            log.logDataUint("encryptedPacketSize", wire.getSize() - start);
            return false;
        }
    } else if (!wire.append(p + clearHead, total - clearHead)) {
        return false;
    }
    // Read from the wire buffer rather than m_work: this MAC covers the clear length plus the
    // ciphertext just appended.
    if (m_macLen && m_etm && !computeMac(wire.getData() + start, total, nullptr, 0, mac)) return false;
    const bool ok = wire.append(mac, m_macLen);
    secureWipe(mac, sizeof(mac));
    return ok;
}

// Takes the encrypted length apart from packetLen because it includes the length field only in the
// encrypt-and-MAC layout. The maximum is tested first: a packetLen of 0xFFFFFFFC plus 4 wraps to 0
// and would pass the block test alone.
bool SshPacketDirection::checkLength(uint32_t packetLen, uint32_t encryptedLen, LogBase &log) const {
    if (packetLen > kSshMaxPacketLength) {
        log.logError("Invalid packet length");
        log.logDataHex("packetLen", packetLen);
        return false;
    }
    // The smallest packet: padding_length and four bytes of padding, in one block.
    if (packetLen < 5 || encryptedLen % alignmentOf(m_crypt) != 0) {
        log.logError("Packet length is not a whole number of blocks.");
        log.logDataUint("packetLen", packetLen);
        return false;
    }
    return true;
}

bool SshPacketDirection::fill(SshPacketSource &src, DataBuffer &buf, uint32_t n, LogBase &log) {
    // buf may already hold bytes from an earlier attempt, so just the missing count is requested.
    // m_readFailed lets open() tell a source that ran short from a packet that was refused.
    if (buf.getSize() < n) m_readFailed = !src.readBytes(n - buf.getSize(), buf, log);
    return !m_readFailed;
}

// Runs once per packet, after which m_inRestLen tells open() to skip it on a resume. That matters
// because decrypting the first block moves the cipher state, and a second pass would garble the
// stream.
bool SshPacketDirection::takeLength(SshPacketSource &src, LogBase &log) {
    // The first block holds the packet length (encrypt-and-MAC); no packet is shorter.
    const bool lengthInClear = m_cipherId == kSshChaChaPoly || m_etm;
    const uint32_t first = lengthInClear ? 4 : alignmentOf(m_crypt);
    if (!fill(src, m_inHead, first, log)) return false;
    const uint8_t *head = m_inHead.getData();
    uint32_t packetLen = 0;
    if (m_cipherId == kSshChaChaPoly) {
        uint8_t clear[4];
        // A copy is decrypted, since finishChaCha needs the length bytes in m_inHead still
        // encrypted to verify the tag.
        std::memcpy(clear, head, 4);
        // Also prepares the key state for the body and tag, which finishChaCha uses later without
        // another setup, so m_seq must not change in between.
        chachaPolyPacketSetup(m_chacha, m_seq);
        chachaXor(4, clear, m_chacha.header);
        packetLen = byteorder::load32be(clear);
        if (!checkLength(packetLen, packetLen, log)) return false;
        m_inRestLen = packetLen + kSshChaChaTagLen;
    } else if (m_etm) {
        packetLen = byteorder::load32be(head);
        if (!checkLength(packetLen, packetLen, log)) return false;
        m_inRestLen = packetLen + m_macLen;
    } else {
        if (m_crypt ? !m_crypt->decryptSegment(&m_ctx, m_settings, head, first, m_inPlain, log)
                    : !m_inPlain.append(head, first)) {
            return false;
        }
        if (m_inPlain.getSize() != first) {
            log.logError("Size of decrypted packet length changed!");
            return false;
        }
        packetLen = byteorder::load32be(m_inPlain.getData());
        if (!checkLength(packetLen, packetLen + 4, log)) return false;
        // The first block already holds part of the packet. With 16-byte blocks, a packetLen of 28
        // and a 32-byte MAC, 28 + 4 - 16 + 32 = 48 bytes are still to come.
        m_inRestLen = packetLen + 4 - first + m_macLen;
    }
    m_inPacketLen = packetLen;
    return true;
}

bool SshPacketDirection::finishChaCha(DataBuffer &packet, LogBase &log) {
    // The tag is verified before the body is decrypted, so a forged packet yields no plaintext.
    if (!chachaPolyVerify(m_chacha, m_inHead.getData(), m_inRest.getData(), m_inPacketLen, m_seq)) {
        log.logError("Poly1305 mac is invalid.");
        return false;
    }
    // The received buffer is swapped in rather than copied, then cut by the tag and decrypted in
    // place.
    packet.exchangeData(m_inRest);
    packet.shorten(kSshChaChaTagLen);
    chachaXor(m_inPacketLen, packet.getData(), m_chacha.main);
    return true;
}

// Checks the MAC over the clear length and the ciphertext first, so a refused packet never reaches
// the cipher. The MAC lies directly behind the m_inPacketLen encrypted bytes.
bool SshPacketDirection::finishEtm(DataBuffer &packet, LogBase &log) {
    const uint8_t *raw = m_inRest.getData();
    if (!checkMac(m_inHead.getData(), 4, raw, m_inPacketLen, raw + m_inPacketLen, log)) return false;
    if (!m_crypt) return packet.append(raw, m_inPacketLen);
    return m_crypt->decryptSegment(&m_ctx, m_settings, raw, m_inPacketLen, packet, log);
}

// Decrypts the remaining blocks behind the first one in m_inPlain, because this MAC covers the
// whole clear packet including its length. The four length bytes are then left out, so all three
// finish methods hand on the same layout, starting at padding_length.
bool SshPacketDirection::finishEncryptAndMac(DataBuffer &packet, LogBase &log) {
    const uint32_t rest = m_inRestLen - m_macLen;
    const uint8_t *raw = m_inRest.getData();
    if (m_crypt ? !m_crypt->decryptSegment(&m_ctx, m_settings, raw, rest, m_inPlain, log)
                : !m_inPlain.append(raw, rest)) {
        return false;
    }
    if (m_macLen && !checkMac(m_inPlain.getData(), m_inPacketLen + 4, nullptr, 0, raw + rest, log)) return false;
    return packet.append(m_inPlain.getData() + 4, m_inPacketLen);
}

// Zeroing m_inRestLen makes the next open() start with a new length, and emptying m_inHead makes
// hasPartial() false.
void SshPacketDirection::dropPartial() {
    m_inHead.clear();
    m_inPlain.secureClear();
    m_inRest.clear();
    m_inPacketLen = m_inRestLen = 0;
}

bool SshPacketDirection::takePayload(const DataBuffer &packet, DataBuffer &payload, LogBase &log) {
    const uint32_t size = packet.getSize();
    const uint32_t paddingLen = packet.byteAt(0);
    // Equality of paddingLen + 1 and size is allowed and means an empty payload: size 5 with
    // padding 4 leaves n = 0.
    if (size == 0 || paddingLen < 4 || paddingLen + 1 > size) {
        log.logError("Invalid padding length.");
        log.logDataUint("paddingLen", paddingLen);
        return false;
    }
    const uint8_t *body = packet.getData() + 1;
    // Continuing the 28-byte example with 7 bytes of padding: 28 - 7 - 1 = 20 bytes of payload.
    const uint32_t n = size - paddingLen - 1;
    if (!m_compress) return payload.append(body, n);
    // The stream's per-call limit stops a payload that would inflate past 256 KiB.
    bool ok;
    // The first payload after an install or startCompression() opens the zlib stream; later ones
    // continue it and depend on the history kept in m_zlib.
    if (m_streamStartPending) {
        ok = m_zlib.beginDecompress(true, body, n, payload, log, nullptr);
        if (!ok) log.logError("Failed to begin zlib decompression.");
        m_streamStartPending = false;
    } else {
        DataBuffer piece;
        piece.borrowData(body, n);
        ok = m_zlib.moreDecompress(piece, payload, log, nullptr);
        if (!ok) log.logError("Failed to continue zlib decompression.");
    }
    return ok;
}

bool SshPacketDirection::open(SshPacketSource &src, DataBuffer &payload, bool &fatal, LogBase &log) {
    fatal = false;
    m_readFailed = false;
    DataBuffer packet;
    packet.setSecure(true);
    // A nonzero m_inRestLen means an earlier call already decoded this packet's length, so reading
    // continues with the rest. takeLength likewise resumes a partly filled m_inHead.
    bool framed = (m_inRestLen != 0 || takeLength(src, log)) && fill(src, m_inRest, m_inRestLen, log);
    // A read that ended early keeps the packet's bytes so far for the next open.
    if (!framed && m_readFailed) return false;
    if (framed) {
        if (m_cipherId == kSshChaChaPoly)
            framed = finishChaCha(packet, log);
        else if (m_etm)
            framed = finishEtm(packet, log);
        else
            framed = finishEncryptAndMac(packet, log);
    }
    // Done for accepted and refused packets alike, after the finish method has moved or copied
    // what it needs into packet.
    dropPartial();
    // A packet that was read but not accepted leaves the stream at an unknown place.
    if (!framed || !takePayload(packet, payload, log)) {
        fatal = true;
        return false;
    }
    // Moved last because the MAC, tag and ChaCha setup above all use this packet's number. It
    // wraps from 2^32 - 1 to 0, as the protocol expects.
    ++m_seq;
    return true;
}

} // namespace sarvik

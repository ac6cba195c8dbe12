// The SSH binary packet protocol (RFC 4253 section 6) for one direction: framing and random padding,
// zlib compression with a full flush per payload (RFC 4253 section 6.2), the block and stream
// ciphers, HMAC in encrypt-and-MAC and encrypt-then-MAC order (RFC 6668, the "-etm@openssh.com"
// MACs), and chacha20-poly1305@openssh.com. Keys come from installation; the bytes come and go
// through the caller, so the same code serves the transport, the tests and the fuzzers.
//
// A received packet is refused, and the connection cannot go on, when its length is over 36,864
// bytes, its encrypted part is not a whole number of blocks, its padding is shorter than 4 bytes or
// longer than the packet, its MAC or tag does not match (compared in constant time), or its
// payload inflates past 256 KiB.
#pragma once

#include <cstdint>

#include "sdk/codecs/zlibstream.h"
#include "sdk/core/databuffer.h"
#include "sdk/crypto/cipher/crypt.h"
#include "sdk/crypto/hmac.h"
#include "sdk/ssh/sshchacha.h"

namespace sarvik {

class LogBase;

// Cipher ids of the negotiation.
enum SshCipherId : int {
    kSshCipherNone = 0,
    kSshAes256Cbc = 1,
    kSshAes128Cbc = 2,
    kSshTwofish256Cbc = 3,
    kSshTwofish128Cbc = 4,
    kSshBlowfishCbc = 5,
    kSshTripleDesCbc = 6,
    kSshArcfour128 = 7,
    kSshArcfour256 = 8,
    kSshAes256Ctr = 9,
    kSshAes128Ctr = 10,
    kSshAes192Ctr = 11,
    kSshAes192Cbc = 12,
    kSshChaChaPoly = 13,
};

// MAC ids of the negotiation.
enum SshMacId : int {
    kSshMacNone = 0,
    kSshHmacSha1 = 1,
    kSshHmacMd5 = 2,
    kSshHmacSha256 = 3,
    kSshHmacSha512 = 4,
    kSshHmacRipemd160 = 5,
    kSshHmacSha1_96 = 6,
    kSshHmacSha1Etm = 7,
    kSshHmacSha256Etm = 8,
    kSshHmacSha512Etm = 9,
};

// Compression ids of the negotiation.
enum SshCompressionId : int { kSshCompressNone = 0, kSshCompressZlib = 1, kSshCompressZlibDelayed = 2 };

static const uint32_t kSshMaxPacketLength = 36864;
static const uint32_t kSshMaxInflatedPayload = 262144;

// The id of a cipher or MAC name (ASCII case ignored), -1 for a name not in the table.
int sshCipherId(const char *name);
int sshMacId(const char *name);
// The name of an id; "none" for 0 and unknown ids.
const char *sshCipherName(int id);
const char *sshMacName(int id);

// Where a packet reader takes its bytes from.
class SshPacketSource {
public:
    virtual ~SshPacketSource() = default;
    // The next n bytes of the packet appended to out; true once all n came. A read that ends early
    // leaves what did arrive in out.
    virtual bool readBytes(uint32_t n, DataBuffer &out, LogBase &log) = 0;
};

// One direction's protection: ids, keys, cipher state, MAC key, compression and sequence number.
class SshPacketDirection {
public:
    SshPacketDirection();
    ~SshPacketDirection();
    SshPacketDirection(const SshPacketDirection &) = delete;
    SshPacketDirection &operator=(const SshPacketDirection &) = delete;

    // Puts the ids in force with their keys: the cipher key and IV (a chacha20-poly1305 key has 64
    // bytes), the MAC key (for hmac-sha1 cut to 16 bytes with hmacBug), and starts a new zlib stream
    // when compressing. The sequence number carries on. False, with the reason logged, for an id
    // without an implementation or a key too short.
    [[nodiscard]] bool install(bool outgoing, int cipherId, int macId, bool compress, const DataBuffer &key,
                               const DataBuffer &iv, const DataBuffer &macKey, bool hmacBug, LogBase &log);

    // The wire bytes of one payload (compressed, padded, encrypted, with its MAC) appended to wire.
    // The sequence number is not moved: the sender does that, sent or not.
    [[nodiscard]] bool seal(const DataBuffer &payload, DataBuffer &wire, LogBase &log);
    // The same for a payload given as a head and the body that follows it (a channel message and
    // its data): the body is copied once, into the packet.
    [[nodiscard]] bool sealParts(const uint8_t *head, uint32_t headLen, const uint8_t *body, uint32_t bodyLen,
                                 DataBuffer &wire, LogBase &log);

    // Reads one packet from the source and appends its payload (inflated when compressing). On a
    // refused packet fatal is set: the stream cannot be resynchronised. A source that ends early (a
    // read's time-out) loses nothing: the bytes of the packet so far are kept, and the next open
    // goes on from there. The sequence number moves on only after a packet passed every check.
    [[nodiscard]] bool open(SshPacketSource &src, DataBuffer &payload, bool &fatal, LogBase &log);

    // zlib@openssh.com after USERAUTH_SUCCESS: a new zlib stream from the next packet on.
    void startCompression() { m_compress = m_streamStartPending = true; }

    // Some of a packet's bytes arrived and the rest did not yet.
    bool hasPartial() const { return !m_inHead.isEmpty(); }
    int macId() const { return m_macId; }
    uint32_t macLength() const { return m_macLen; }
    uint32_t seq() const { return m_seq; }
    void setSeq(uint32_t seq) { m_seq = seq; }
    void nextSeq() { ++m_seq; }

private:
    void clearKeys();
    [[nodiscard]] bool installCipher(bool outgoing, const DataBuffer &key, const DataBuffer &iv, LogBase &log);
    [[nodiscard]] bool installMac(int macId, const DataBuffer &macKey, bool hmacBug, LogBase &log);
    [[nodiscard]] bool compressPayload(const DataBuffer &payload, DataBuffer &out, LogBase &log);
    [[nodiscard]] bool computeMac(const uint8_t *a, uint32_t aLen, const uint8_t *b, uint32_t bLen, uint8_t *out) const;
    [[nodiscard]] bool checkMac(const uint8_t *a, uint32_t aLen, const uint8_t *b, uint32_t bLen,
                                const uint8_t *received, LogBase &log) const;
    [[nodiscard]] bool checkLength(uint32_t packetLen, uint32_t encryptedLen, LogBase &log) const;
    // Reads into buf until it holds n bytes.
    [[nodiscard]] bool fill(SshPacketSource &src, DataBuffer &buf, uint32_t n, LogBase &log);
    // The packet's first bytes, and from them its length and what follows it.
    [[nodiscard]] bool takeLength(SshPacketSource &src, LogBase &log);
    // The whole packet read: checked, decrypted, its padding length first.
    [[nodiscard]] bool finishChaCha(DataBuffer &packet, LogBase &log);
    [[nodiscard]] bool finishEtm(DataBuffer &packet, LogBase &log);
    [[nodiscard]] bool finishEncryptAndMac(DataBuffer &packet, LogBase &log);
    void dropPartial();
    [[nodiscard]] bool takePayload(const DataBuffer &packet, DataBuffer &payload, LogBase &log);
    [[nodiscard]] bool appendPadding(uint32_t n, DataBuffer &out);
    // Appends the clear packet: length, padding length, payload, padding.
    [[nodiscard]] bool appendPlain(const uint8_t *head, uint32_t headLen, const uint8_t *body, uint32_t bodyLen,
                                   uint32_t paddingLen, DataBuffer &out);
    [[nodiscard]] bool sealChaCha(const uint8_t *head, uint32_t headLen, const uint8_t *body, uint32_t bodyLen,
                                  uint32_t paddingLen, DataBuffer &wire);

    int m_cipherId = kSshCipherNone;
    int m_macId = kSshMacNone;
    uint32_t m_macLen = 0;
    bool m_etm = false;
    bool m_compress = false;
    bool m_streamStartPending = false;
    uint32_t m_storedPayloadsLeft = 0;
    uint32_t m_seq = 0;
    bool m_readFailed = false;
    _svCrypt *m_crypt = nullptr;
    _svSymSettings m_settings;
    _svCryptContext m_ctx;
    SshChaChaPoly m_chacha;
    _svHmacKey m_macKey;
    SarvikDeflate m_zlib;
    DataBuffer m_work; // the packet being built or read
    // The packet being received, kept across reads that end early: its first bytes (the length
    // field, or the first cipher block), that block decrypted, and the rest as it arrives.
    DataBuffer m_inHead;
    DataBuffer m_inPlain;
    DataBuffer m_inRest;
    uint32_t m_inPacketLen = 0;
    uint32_t m_inRestLen = 0; // 0 until the length is known
    // Random bytes drawn in bulk for the padding of the packets to come: one draw from the
    // generator per many packets instead of one per packet.
    DataBuffer m_padPool;
    uint32_t m_padUsed = 0;
};

} // namespace sarvik

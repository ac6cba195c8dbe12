// SarvikDh: one finite-field Diffie-Hellman agreement (RFC 2631 terms): a group (p, g), a private
// exponent x, the public value e = g^x mod p and the shared secret K = f^x mod p. The fixed groups are
// RFC 3526's 2048, 4096 and 8192-bit MODP groups 14, 16 and 18 and RFC 2409's 1024-bit group 2;
// SSH group exchange and TLS DHE pass the server's group. Refuses groups and peer values that would
// make the secret predictable. Every value is wiped when released.
#pragma once

#include <cstdint>

#include "sdk/core/objectbase.h"
#include "sdk/pubkey/sarvikbignum.h"

namespace sarvik {

class DataBuffer;
class LogBase;

class SarvikDh : public SarvikObject {
public:
    static constexpr uint32_t kMaxPrimeBits = 16384;

    SarvikDh() {}
    ~SarvikDh() override {}

    // Group 14, 16 or 18; any other number gives group 2. Clears every value first.
    bool useGroup(int group, LogBase &log);
    // A server's group as big-endian bytes. Refuses an even p, p above 16,384 bits and g outside
    // (1, p - 1). x, e and K are left as they are.
    bool setGroupBytes(const uint8_t *p, uint32_t pLen, const uint8_t *g, uint32_t gLen, LogBase &log);
    bool setGroup(const SarvikBignum &p, const SarvikBignum &g, LogBase &log);

    // Chooses x with 1 < x < q = (p - 1) / 2 from uniform random bits (for n at or above the bit
    // length of q: x masked to that length; below it: an (n + 1)-bit x) and computes e. n is 1 to
    // 60,000.
    bool create_E(uint32_t n, LogBase &log);
    // x sized by the group, never by a peer's value. For a group RFC 3526 names (14, 16 or 18, with
    // g = 2), chosen by number or given by its values: a short x of 225, 325 or 400 random bits
    // (create_E of that n), the lengths RFC 7919 section 5.2 gives these sizes, at least twice the
    // group's security strength as NIST SP 800-56A asks of safe-prime groups; for group 2 and any
    // other group, x of full length, below q. Then e.
    bool create_E_forGroup(LogBase &log);
    // Uses the given x (1 < x < p - 1) and computes e: for known-answer checks.
    bool useExponent(const SarvikBignum &x, LogBase &log);
    // K = f^x mod p. Refuses f <= 1, f >= p - 1 and a result of 1.
    bool computeSharedSecret(const SarvikBignum &f, LogBase &log);
    // p, g and e as unsigned big-endian bytes (each buffer cleared first); false when one is unset.
    bool exportParams(DataBuffer &p, DataBuffer &g, DataBuffer &e) const;

    const SarvikBignum &get_g() const { return m_g; }
    const SarvikBignum &get_p() const { return m_p; }
    const SarvikBignum &get_q() const { return m_q; }
    const SarvikBignum &get_e() const { return m_e; }
    const SarvikBignum &get_K() const { return m_K; }
    const SarvikBignum &get_x() const { return m_x; }

private:
    void clearAll();
    bool finishGroup(LogBase &log);
    bool computeE(LogBase &log);

    SarvikBignum m_g, m_p, m_q, m_mask, m_x, m_e, m_K;
    uint32_t m_namedExponentBits = 0; // x's random bits in a named group; 0 for full length
};

} // namespace sarvik

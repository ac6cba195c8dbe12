// ServerKeyExchange (RFC 5246 §7.4.3; RFC 4492 and RFC 8422 §5.4 for ECDHE on named curves; RFC
// 6101 §5.6.5 for SSL 3.0): the ephemeral Diffie-Hellman or ECDHE parameters with their signature,
// read and written. Checking what they hold is the key exchange's business.

#include <cstring>

#include "sdk/core/bytereader.h"
#include "sdk/core/bytewriter.h"
#include "sdk/core/log.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/tls/tlshandshake.h"
#include "sdk/tls/tlskeyexchange.h"
#include "sdk/tls/tlsmsg.h"

namespace sarvik {

TlsServerKeyExchangeFields::~TlsServerKeyExchangeFields() {
    dhP.secureClear();
    dhG.secureClear();
    dhYs.secureClear();
}

namespace {

// Logs the common error and returns false, so that a reader can fail in a single return statement.
bool skeTooShort(LogBase &log) {
    log.logError("ServerKeyExchange message too short");
    return false;
}

// The signature part that follows the parameters: (TLS 1.2) hash and signature bytes, then a
// 2-byte length and exactly that many bytes.
bool readSignature(ByteReader &r, bool tls12, TlsServerKeyExchangeFields &ske, uint32_t msgLen, const char *lengthError,
                   LogBase &log) {
    // Before TLS 1.2 the message does not name its algorithms, so hashByte and signatureByte keep
    // the values they had.
    if (tls12) {
        uint8_t hash = 0, sig = 0;
        if (!r.getU8(hash) || !r.getU8(sig)) return skeTooShort(log);
        ske.hashByte = hash;
        ske.signatureByte = sig;
        if (log.isVerbose()) {
            log.logDataLong("selectHashAlg", hash);
            log.logDataLong("selectSignAlg", sig);
        }
    }
    uint16_t sigLen = 0;
    if (!r.getU16BE(sigLen)) return skeTooShort(log);
    if (log.isVerbose()) log.logDataLong("signatureLen", sigLen);
    // The signature is the last field, so its length must match the rest exactly. Both a cut-off
    // signature and bytes behind it fail here, with the text the caller passed in.
    if (r.remaining() != sigLen) {
        log.logError(lengthError);
        log.logDataUint("msgLen", msgLen);
        log.logDataUint("sigLen", sigLen);
        return false;
    }
    ske.signature.clear();
    return r.appendBytes(sigLen, ske.signature);
}

// Reads one value with a 2-byte length and replaces what out held. A length of zero is accepted
// and gives an empty buffer; judging the value is left to later code.
bool readOpaque16(ByteReader &r, DataBuffer &out, const char *name, LogBase &log) {
    ByteReader value;
    if (!r.getU16LengthPrefixed(value)) return skeTooShort(log);
    if (log.isVerbose()) log.logDataLong(name, static_cast<int32_t>(value.remaining()));
    out.clear();
    return out.append(value.data(), value.remaining());
}

} // namespace

// Reads p, g and Ys in wire order, keeps the exact bytes the signature covers, and then reads the
// signature. On false, out may be partly filled.
bool readServerKeyExchangeDhe(const uint8_t *body, uint32_t len, bool tls12, TlsServerKeyExchangeFields &out,
                              LogBase &log) {
    ByteReader r(body, len);
    if (!readOpaque16(r, out.dhP, "dh_p_len", log) || !readOpaque16(r, out.dhG, "dh_g_len", log) ||
        !readOpaque16(r, out.dhYs, "dh_Ys_len", log))
        return false;
    // Whatever the reader has consumed so far is the parameter part. With a 256-byte p, a 1-byte g
    // and a 256-byte Ys that is 258 + 3 + 258 = 519 bytes. This has to be taken before
    // readSignature moves the reader on.
    const uint32_t paramsLen = len - static_cast<uint32_t>(r.remaining());
    out.signedParams.clear();
    if (!out.signedParams.append(body, paramsLen)) return false;
    out.isEcdhe = false;
    return readSignature(r, tls12, out, len, "Invalid signature length.", log);
}

// Reads curve type, curve id and the server's point, then the signature as in the DHE form.
// Nothing is stored in out until the curve is known and the point has been read in full.
bool readServerKeyExchangeEcdhe(const uint8_t *body, uint32_t len, bool tls12, TlsServerKeyExchangeFields &out,
                                LogBase &log) {
    if (len == 0) {
        log.logError("Zero length message.");
        return false;
    }
    ByteReader r(body, len);
    uint8_t curveType = 0;
    uint16_t curve = 0;
    if (!r.getU8(curveType)) return skeTooShort(log);
    if (log.isVerbose()) log.logDataLong("curveType", curveType);
    // Type 3 is named_curve. The other types describe the curve by explicit parameters, which
    // would have a different layout from here on.
    if (curveType != 3) {
        log.logError("Unsupported curve type.");
        return false;
    }
    if (!r.getU16BE(curve)) return skeTooShort(log);
    StringBuffer curveName;
    // The name lookup doubles as the test for a supported curve; the name itself is only logged.
    if (!curveNameFromId(curve, curveName)) {
        log.logDataLong("namedCurve", curve);
        log.logError("Unsupported named curve.");
        return false;
    }
    if (log.isVerbose()) log.logDataSb("namedCurve", curveName);
    ByteReader pt;
    if (!r.getU8LengthPrefixed(pt)) return skeTooShort(log);
    if (log.isVerbose()) log.logDataLong("ecPointLen", static_cast<int32_t>(pt.remaining()));
    out.namedCurve = curve;
    out.pointLen = static_cast<uint32_t>(pt.remaining());
    // The 1-byte length prefix limits pointLen to 255, and out.point must have room for that many
    // bytes. Whether the length fits the curve is not decided here.
    std::memcpy(out.point, pt.data(), out.pointLen);
    out.signedParams.clear();
    // The 4 covers the curve type (1), the curve id (2) and the point's length byte (1). A 65-byte
    // uncompressed P-256 point gives 69 signed bytes.
    if (!out.signedParams.append(body, 4 + out.pointLen)) return false;
    out.isEcdhe = true;
    return readSignature(r, tls12, out, len, "Invalid ECDHE signature length.", log);
}

// Produces the layout that readServerKeyExchangeDhe reads back: each value behind its own 2-byte
// length, in the order p, g, Ys. Signer and verifier must cover identical bytes, so this order is
// fixed.
bool writeDheParams(const DataBuffer &p, const DataBuffer &g, const DataBuffer &ys, DataBuffer &out) {
    ByteWriter w(out);
    const DataBuffer *values[3] = {&p, &g, &ys};
    for (const DataBuffer *v : values)
        if (!w.openLengthPrefix(2) || !w.addBytes(v->getData(), v->getSize()) || !w.closeLengthPrefix()) return false;
    return w.finish();
}

// The leading 3 is the named_curve type the reader insists on. The point sits behind a 1-byte
// length, so it can be at most 255 bytes.
bool writeEcdheParams(int namedCurve, const uint8_t *point, uint32_t pointLen, DataBuffer &out) {
    ByteWriter w(out);
    return w.addU8(3) && w.addU16BE(static_cast<uint16_t>(namedCurve)) && w.openLengthPrefix(1) &&
           w.addBytes(point, pointLen) && w.closeLengthPrefix() && w.finish();
}

bool writeServerKeyExchangeSignature(bool tls12, uint8_t hashByte, uint8_t signatureByte, const DataBuffer &signature,
                                     DataBuffer &out) {
    ByteWriter w(out);
    // Earlier versions have no algorithm bytes, so both arguments are ignored there.
    if (tls12 && (!w.addU8(hashByte) || !w.addU8(signatureByte))) return false;
    return w.openLengthPrefix(2) && w.addBytes(signature.getData(), signature.getSize()) && w.closeLengthPrefix() &&
           w.finish();
}

// signedParams must be the very bytes the signature was made over, as writeDheParams or
// writeEcdheParams produced them. They are copied in unchanged.
bool writeServerKeyExchange(const DataBuffer &signedParams, bool tls12, uint8_t hashByte, uint8_t signatureByte,
                            const DataBuffer &signature, DataBuffer &out) {
    // The body is built first because its size goes into the 3-byte length. With 69 parameter
    // bytes and a 256-byte signature under TLS 1.2 it is 69 + 2 + 2 + 256 = 329, written as 00 01
    // 49.
    DataBuffer body;
    if (!body.appendDb(signedParams) ||
        !writeServerKeyExchangeSignature(tls12, hashByte, signatureByte, signature, body))
        return false;
    ByteWriter w(out);
    return w.addU8(kHsServerKeyExchange) && w.addU24BE(body.getSize()) && w.addBytes(body.getData(), body.getSize()) &&
           w.finish();
}

} // namespace sarvik

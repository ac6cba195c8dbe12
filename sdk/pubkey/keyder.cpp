/*
 * Builds key DER by appending nodes to an Asn1 tree and encoding it, and reads it back by decoding
 * a tree and picking INTEGER children by index.
 */
#include "sdk/pubkey/keyder.h"

#include "sdk/core/databuffer.h"
#include "sdk/pubkey/asn1.h"
#include "sdk/pubkey/mpint.h"

namespace sarvik {

bool appendPositiveInteger(Asn1 &seq, const mp_int &value) {
    if (mp_int::isZero(&value) || value.sign != 0) return false;
    return seq.appendSubItem(Asn1::newIntegerFromMpInt(value));
}

bool appendAlgorithmId(Asn1 &seq, const char *oid, Asn1 *parameters) {
    // Owned from here on, so a failed step also frees the caller's parameters; null leaves the
    // field out.
    RcRef<Asn1> params(parameters);
    RcRef<Asn1> algorithm(Asn1::newSequence());
    if (!algorithm || !algorithm->appendSubItem(Asn1::newOid(oid))) return false;
    if (params && !algorithm->appendSubItem(params.release())) return false;
    return seq.appendSubItem(algorithm.release());
}

bool encodeKeyDer(Asn1 &node, DataBuffer &out, LogBase &log) {
    out.secureClear();
    // Marked before encoding, so the key bytes are covered once written.
    out.setSecure(true);
    return node.encodeDer(out, false, log);
}

bool childInteger(Asn1 &node, int index, mp_int &out) {
    Asn1 *child = node.getSubItem(index);
    // A context tag [2] shares INTEGER's tag number, hence the class test.
    return child && child->getTagClass() == kAsnUniversal && child->isInteger() && child->getMpInt(out);
}

Asn1 *decodeWholeDer(const uint8_t *der, uint32_t n, LogBase &log) {
    if (!der || n == 0) return nullptr;
    uint32_t consumed = 0;
    Asn1 *node = DecodeToAsn(der, n, &consumed, log);
    // Trailing bytes reject the input: 30 00 00 consumes 2 of 3, so the node is released.
    if (node && consumed != n) {
        node->decRefCount();
        return nullptr;
    }
    return node;
}

} // namespace sarvik

#include "platform/certstore/certfields.h"

#include <cstring>

namespace platform {

namespace {

const uint8_t kSequence = 0x30;
const uint8_t kSubjectKeyIdOid[] = {0x55, 0x1d, 0x0e};   // 2.5.29.14
const uint8_t kAuthorityKeyIdOid[] = {0x55, 0x1d, 0x23}; // 2.5.29.35

// A run of DER values, read one at a time.
struct DerRun {
    const uint8_t *p;
    const uint8_t *end;

    bool atTag(uint8_t tag) const { return p < end && *p == tag; }

    // The next value: its tag, its content, and the whole value with its header. Definite lengths of
    // at most four octets; certificates use no high tag numbers.
    bool next(uint8_t &tag, DerRun &content, DerSpan *whole = nullptr) {
        const uint8_t *start = p;
        if (end - p < 2) return false;
        tag = *p++;
        if ((tag & 0x1f) == 0x1f) return false;
        size_t len = *p++;
        if (len & 0x80) {
            const size_t octets = len & 0x7f;
            if (octets == 0 || octets > 4 || static_cast<size_t>(end - p) < octets) return false;
            len = 0;
            for (size_t i = 0; i < octets; ++i)
                len = (len << 8) | *p++;
        }
        if (static_cast<size_t>(end - p) < len) return false;
        content = DerRun{p, p + len};
        p += len;
        if (whole) *whole = DerSpan{start, static_cast<size_t>(p - start)};
        return true;
    }

    bool expect(uint8_t wanted, DerRun &content, DerSpan *whole = nullptr) {
        uint8_t tag = 0;
        return next(tag, content, whole) && tag == wanted;
    }

    bool isOid(const uint8_t *oid, size_t n) const {
        return static_cast<size_t>(end - p) == n && memcmp(p, oid, n) == 0;
    }
};

// The key identifiers of an Extensions SEQUENCE; a malformed extension ends the walk.
void readKeyIds(DerRun exts, CertFields &out) {
    DerRun ext, oid, value, inner;
    while (exts.expect(kSequence, ext)) {
        if (!ext.expect(0x06, oid)) return;
        if (ext.atTag(0x01) && !ext.expect(0x01, inner)) return;
        if (!ext.expect(0x04, value)) return;
        if (oid.isOid(kSubjectKeyIdOid, sizeof(kSubjectKeyIdOid))) {
            if (value.expect(0x04, inner))
                out.subjectKeyId = DerSpan{inner.p, static_cast<size_t>(inner.end - inner.p)};
        } else if (oid.isOid(kAuthorityKeyIdOid, sizeof(kAuthorityKeyIdOid))) {
            DerRun aki;
            if (value.expect(kSequence, aki) && aki.expect(0x80, inner))
                out.authorityKeyId = DerSpan{inner.p, static_cast<size_t>(inner.end - inner.p)};
        }
    }
}

} // namespace

bool DerSpan::equals(const DerSpan &o) const {
    return size == o.size && (size == 0 || memcmp(data, o.data, size) == 0);
}

bool readCertFields(const uint8_t *der, size_t n, CertFields &out) {
    out = CertFields();
    if (!der) return false;
    DerRun all{der, der + n}, cert, tbs, skip;
    if (!all.expect(kSequence, cert) || !cert.expect(kSequence, tbs)) return false;
    if (tbs.atTag(0xa0) && !tbs.expect(0xa0, skip)) return false;
    if (!tbs.expect(0x02, skip) || !tbs.expect(kSequence, skip) || !tbs.expect(kSequence, skip, &out.issuer) ||
        !tbs.expect(kSequence, skip) || !tbs.expect(kSequence, skip, &out.subject) || !tbs.expect(kSequence, skip))
        return false;
    uint8_t tag = 0;
    DerRun field, exts;
    while (tbs.next(tag, field))
        if (tag == 0xa3 && field.expect(kSequence, exts)) readKeyIds(exts, out);
    return true;
}

bool isIssuerOf(const CertFields &candidate, const CertFields &child) {
    if (!candidate.subject.equals(child.issuer)) return false;
    if (candidate.subjectKeyId.size == 0 || child.authorityKeyId.size == 0) return true;
    return candidate.subjectKeyId.equals(child.authorityKeyId);
}

} // namespace platform

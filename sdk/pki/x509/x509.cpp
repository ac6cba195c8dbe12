// X.509 certificates (RFC 5280 section 4.1): loading and checking the DER, names, serial number and
// validity; PKCS#7 certificate bundles (RFC 2315 section 9.1) load as their first certificate.
#include "sdk/pki/x509/x509.h"

#include <cstring>
#include <new>

#include "platform/os/wallclock.h"
#include "sdk/core/critsec.h"
#include "sdk/core/extptrarray.h"
#include "sdk/core/log.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/core/systime.h"
#include "sdk/core/xstring.h"
#include "sdk/doc/clsxml.h"
#include "sdk/pki/x509/derreader.h"
#include "sdk/pki/x509/x509text.h"
#include "sdk/pubkey/asn1.h"
#include "sdk/pubkey/asnxml.h"

namespace sarvik {

namespace {

const char kSignedDataOid[] = "1.2.840.113549.1.7.2";

// Well-formed UTF-8 (RFC 3629): no overlong forms, no surrogates, nothing past U+10FFFF.
bool isUtf8(ByteReader text) {
    uint8_t b = 0;
    while (text.getU8(b)) {
        if (b < 0x80) continue;
        int more = 0;
        uint32_t c = 0, min = 0;
        // The lead octet sets how many continuation octets follow and the smallest code point that
        // length may carry. The minimum catches overlong forms: C0 80 decodes to 0, which is below
        // 0x80.
        if ((b & 0xe0) == 0xc0) {
            more = 1, c = b & 0x1f, min = 0x80;
        } else if ((b & 0xf0) == 0xe0) {
            more = 2, c = b & 0x0f, min = 0x800;
        } else if ((b & 0xf8) == 0xf0) {
            more = 3, c = b & 0x07, min = 0x10000;
        } else {
            return false;
        }
        for (int i = 0; i < more; ++i) {
            if (!text.getU8(b) || (b & 0xc0) != 0x80) return false;
            c = (c << 6) | (b & 0x3f);
        }
        // For example, ED A0 80 decodes to D800, a surrogate, and F4 90 80 80 to 110000; both are
        // refused here.
        if (c < min || c > 0x10ffff || (c >= 0xd800 && c < 0xe000)) return false;
    }
    return true;
}

// A Name: SEQUENCE OF SET OF SEQUENCE { OID, value }, every RDN holding at least one attribute.
bool checkName(ByteReader name) {
    // A Name without any RDN passes, so an empty subject is accepted. Reading the SET has already
    // moved name to the next RDN, and the inner loop uses up only the SET's own content.
    while (!name.empty()) {
        der::Value rdn, atv, oid, value;
        if (!der::read(name, der::kSet, rdn) || rdn.content.empty()) return false;
        while (!rdn.content.empty()) {
            if (!der::read(rdn.content, der::kSequence, atv) || !der::read(atv.content, der::kOid, oid) ||
                !der::readAny(atv.content, value) || !atv.content.empty())
                return false;
            // UTF8String is the one type whose content is examined; values of other types are
            // taken as they are.
            if (value.tag == der::kUtf8String && !isUtf8(value.content)) return false;
        }
    }
    return true;
}

// Extensions: SEQUENCE OF SEQUENCE { OID, BOOLEAN DEFAULT FALSE, OCTET STRING }, at least one.
bool checkExtensions(ByteReader exts) {
    // The loop below would accept an empty list, so the minimum of one extension needs this
    // separate test.
    if (exts.empty()) return false;
    while (!exts.empty()) {
        der::Value ext, oid, critical, value;
        bool present = false;
        // The BOOLEAN may be left out, but when present it must be one octet long. Each extension
        // has to end right after its OCTET STRING, whose content is not looked into.
        if (!der::read(exts, der::kSequence, ext) || !der::read(ext.content, der::kOid, oid) ||
            !der::readOptional(ext.content, der::kBoolean, critical, present) ||
            (present && critical.content.remaining() != 1) || !der::read(ext.content, der::kOctetString, value) ||
            !ext.content.empty())
            return false;
    }
    return true;
}

} // namespace

// RFC 5280 section 4.1.2.5: UTCTime YYMMDDHHMMSSZ or GeneralizedTime YYYYMMDDHHMMSSZ.
bool x509TimeToUnix(const uint8_t *p, uint32_t n, int64_t &unixSeconds) {
    // p must point at the whole encoding, identifier octet included, because the tag decides
    // whether the year has two or four digits. unixSeconds is written only on success.
    if (n < 2) return false;
    ByteReader r(p, n);
    der::Value v;
    if (!der::readAny(r, v)) return false;
    const bool utc = v.tag == der::kUtcTime;
    if (!utc && v.tag != der::kGeneralizedTime) return false;
    const size_t digits = utc ? 12 : 14;
    const uint8_t *t = v.content.data();
    if (v.content.remaining() != digits + 1 || t[digits] != 'Z') return false;
    int f[7] = {0};
    // Digits of year, month, day, hour, minute and second. They add up to 12 or 14, the length
    // checked above, so t[at] stops right before the 'Z'.
    const int widths[7] = {utc ? 2 : 4, 2, 2, 2, 2, 2, 0};
    size_t at = 0;
    for (int i = 0; i < 6; ++i) {
        for (int k = 0; k < widths[i]; ++k, ++at) {
            if (t[at] < '0' || t[at] > '9') return false;
            f[i] = f[i] * 10 + (t[at] - '0');
        }
    }
    // Two-digit years from 50 up belong to the 1900s, the others to the 2000s: 49 is 2049 and 50
    // is 1950.
    if (utc) f[0] += f[0] >= 50 ? 1900 : 2000;
    // February is given 29 days here; the leap-year test below then refuses the 29th in other
    // years, such as 2023 or 1900, but not in 2000.
    static const int kMonthDays[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (f[1] < 1 || f[1] > 12 || f[2] < 1 || f[2] > kMonthDays[f[1] - 1] || f[3] > 23 || f[4] > 59 || f[5] > 59)
        return false;
    const bool leap = (f[0] % 4 == 0 && f[0] % 100 != 0) || f[0] % 400 == 0;
    if (f[1] == 2 && f[2] == 29 && !leap) return false;
    // For example, 700102000001Z is day 1 after the epoch plus one second: 86401.
    unixSeconds = daysFromCivil(f[0], f[1], f[2]) * 86400 + f[3] * 3600 + f[4] * 60 + f[5];
    return true;
}

// m_selfIssued starts at -1 for "not worked out yet"; isSelfIssued later stores 0 or 1 in it.
SarvikX509::SarvikX509() : m_loaded(false), m_version(0), m_selfIssued(-1) {}

SarvikX509::~SarvikX509() {}

// The count is raised here, so the caller holds a reference and has to give it back, through an
// RcRef or decRefCount. Null when memory runs out.
SarvikX509 *SarvikX509::createNewObject() {
    SarvikX509 *x509 = new (std::nothrow) SarvikX509();
    if (x509) x509->incRefCount();
    return x509;
}

// The spans are offsets into m_der and the caches belong to the certificate it held, so all of
// them are dropped together with it.
void SarvikX509::reset() {
    m_publicKeyCache.clear();
    m_spkiCache.clear();
    m_der.clear();
    m_loaded = false;
    m_version = 0;
    m_selfIssued = -1;
    m_tbs = m_serial = m_issuer = m_notBefore = m_notAfter = m_subject = Span();
    m_spki = m_keyAlgOid = m_publicKey = m_extensions = m_sigAlg = m_signature = Span();
}

// The sum is taken in 64 bits so that it cannot wrap around. A span reaching past m_der gives an
// empty reader, and so does one that was never set.
ByteReader SarvikX509::reader(const Span &s) const {
    if (static_cast<uint64_t>(s.offset) + s.length > m_der.getSize()) return ByteReader();
    return ByteReader(m_der.getData() + s.offset, s.length);
}

// p must point into m_der, not into the buffer the caller loaded from. Storing offsets instead of
// pointers keeps a span valid even if m_der's memory moves.
SarvikX509::Span SarvikX509::spanOf(const uint8_t *p, size_t n) const {
    Span s;
    s.offset = static_cast<uint32_t>(p - m_der.getData());
    s.length = static_cast<uint32_t>(n);
    return s;
}

bool SarvikX509::loadX509Der(const DataBuffer &der, LogBase &log) {
    LogContextExitor ctx(log, "loadX509Der");
    return loadX509DerAlt(der.getData(), der.getSize(), nullptr, log);
}

bool SarvikX509::loadX509DerAlt(const uint8_t *der, uint32_t n, X509BundleSink *bundle, LogBase &log) {
    CritSecExitor lock(this);
    LogContextExitor ctx(log, "loadX509DerAlt");
    // The old certificate goes first, so a failed load leaves the object empty and does not bring
    // the previous one back.
    reset();
    ByteReader in(der, n);
    der::Value outer, first;
    ByteReader inner;
    if (!der || !der::read(in, der::kSequence, outer)) return fail("Failed to convert DER to XML.", log);
    inner = outer.content;
    if (!der::readAny(inner, first)) return fail("Cert XML is empty.", log);
    // The first inner value tells the two forms apart: a PKCS#7 ContentInfo begins with an OID, a
    // certificate with the SEQUENCE of its tbsCertificate.
    if (first.tag == der::kOid) return loadPkcs7(der, n, bundle, log);
    // Only the outer SEQUENCE is copied, so bytes following it in the input are left behind. The
    // copy must come before parseCertificate, which reads m_der and makes its spans relative to
    // it.
    if (!m_der.append(outer.start, outer.encodedLength)) return fail("Out of memory.", log);
    if (!parseCertificate(log)) {
        reset();
        return false;
    }
    return true;
}

// Steps through ContentInfo and SignedData in their fixed field order; version, digest algorithms
// and encapsulated content are read only to get past them to the [0] certificate set. Runs under
// the lock and after the reset of loadX509DerAlt.
bool SarvikX509::loadPkcs7(const uint8_t *der, uint32_t n, X509BundleSink *bundle, LogBase &log) {
    ByteReader in(der, n);
    der::Value contentInfo, oid, explicit0, signedData, version, digestAlgs, encap, certSet;
    if (!der::read(in, der::kSequence, contentInfo) || !der::read(contentInfo.content, der::kOid, oid) ||
        !der::oidEquals(oid.content, kSignedDataOid) || !der::read(contentInfo.content, der::kContext0, explicit0) ||
        !der::read(explicit0.content, der::kSequence, signedData) ||
        !der::read(signedData.content, der::kInteger, version) ||
        !der::read(signedData.content, der::kSet, digestAlgs) ||
        !der::read(signedData.content, der::kSequence, encap) ||
        !der::read(signedData.content, der::kContext0, certSet))
        return fail("Unrecognized PKCS7 cert format.", log);
    if (log.isVerbose()) {
        // Counts on a copy of the reader, so the loop below still starts at the first entry. The
        // number includes entries of the other kinds, which that loop passes over.
        ByteReader count = certSet.content;
        int32_t num = 0;
        der::Value v;
        while (der::readAny(count, v))
            ++num;
        log.logDataLong("numPkcs7Certs", num);
    }
    der::Value firstCert;
    bool haveFirst = false;
    while (!certSet.content.empty()) {
        der::Value cert;
        // A malformed entry ends the walk without failing the load; the certificates found before
        // it still count.
        if (!der::readAny(certSet.content, cert)) break;
        if (log.isVerbose()) log.logInfo("Loading PKCS7 (p7b) certificate...");
        // Other certificate choices ([0] extended, [1]-[3] attribute and other formats) are passed over.
        if (cert.tag != der::kSequence) continue;
        if (!haveFirst) {
            firstCert = cert;
            haveFirst = true;
        }
        // The sink gets every certificate in the set, the first one included, as raw DER that has
        // not been parsed yet. This happens before the first one is checked, so the sink may have
        // received entries even when the load returns false.
        if (bundle) bundle->addBundleCert(cert.start, static_cast<uint32_t>(cert.encodedLength), log);
    }
    if (!haveFirst) return fail("No certificates in PKCS7.", log);
    if (!m_der.append(firstCert.start, firstCert.encodedLength)) return fail("Out of memory.", log);
    const bool ok = parseCertificate(log);
    if (!ok) reset();
    if (log.isVerbose()) log.logDataBool("success", ok);
    return ok;
}

// Reads the fields of m_der in their fixed order and stores most spans only once everything has
// passed. The version and the extensions are stored on the way, so after a false return the caller
// has to call reset, as both callers do.
bool SarvikX509::parseCertificate(LogBase &log) {
    ByteReader all(m_der);
    der::Value cert, tbs, version, serial, sigAlgInner, issuer, validity, notBefore, notAfter, subject, spki;
    der::Value keyAlg, keyOid, key, uid, exts, extSeq, sigAlg, signature;
    if (!der::read(all, der::kSequence, cert) || !der::read(cert.content, der::kSequence, tbs))
        return fail("Failed to load X509 XML.", log);
    // The two outer fields behind the tbsCertificate are read first, and nothing may follow them
    // inside the certificate.
    if (!der::read(cert.content, der::kSequence, sigAlg) || !der::read(cert.content, der::kBitString, signature) ||
        !cert.content.empty())
        return fail("The certificate's signature fields are malformed.", log);
    bool present = false;
    ByteReader t = tbs.content;
    // The version field holds the number less one, and its absence means version 1: m_version is 0
    // for v1 and 2 for v3, the highest accepted.
    m_version = 0;
    if (!der::readOptional(t, der::kContext0, version, present)) return fail("Bad certificate version.", log);
    if (present) {
        der::Value v;
        uint8_t b = 0;
        if (!der::read(version.content, der::kInteger, v) || !version.content.empty() || v.content.remaining() != 1 ||
            !v.content.peekU8(b) || b > 2)
            return fail("Bad certificate version.", log);
        m_version = b;
    }
    if (!der::read(t, der::kInteger, serial) || serial.content.empty())
        return fail("Certificate has no serial number.", log);
    if (!der::read(t, der::kSequence, sigAlgInner) || !der::read(t, der::kSequence, issuer) ||
        !checkName(issuer.content))
        return fail("The certificate's issuer is malformed.", log);
    // The times are converted here only to check them; getValidityUnix converts them again when
    // asked.
    int64_t unusedTime = 0;
    if (!der::read(t, der::kSequence, validity) || !der::readAny(validity.content, notBefore) ||
        !der::readAny(validity.content, notAfter) || !validity.content.empty() ||
        !x509TimeToUnix(notBefore.start, static_cast<uint32_t>(notBefore.encodedLength), unusedTime) ||
        !x509TimeToUnix(notAfter.start, static_cast<uint32_t>(notAfter.encodedLength), unusedTime))
        return fail("The certificate's validity is malformed.", log);
    if (!der::read(t, der::kSequence, subject) || !checkName(subject.content))
        return fail("The certificate's subject is malformed.", log);
    if (!der::read(t, der::kSequence, spki) || !der::read(spki.content, der::kSequence, keyAlg) ||
        !der::read(keyAlg.content, der::kOid, keyOid) || !der::read(spki.content, der::kBitString, key) ||
        !spki.content.empty() || key.content.empty())
        return fail("The certificate's public key info is malformed.", log);
    // issuerUniqueID [1] and subjectUniqueID [2] are implicit BIT STRINGs.
    if (!der::readOptional(t, 0x81, uid, present) || !der::readOptional(t, 0x82, uid, present))
        return fail("Bad unique identifier.", log);
    if (!der::readOptional(t, der::kContext3, exts, present)) return fail("Bad extensions.", log);
    if (present) {
        if (!der::read(exts.content, der::kSequence, extSeq) || !exts.content.empty() ||
            !checkExtensions(extSeq.content))
            return fail("The certificate's extensions are malformed.", log);
        // The span covers the content of the inner SEQUENCE, that is the extensions one after
        // another without an enclosing header. It stays empty when there are none.
        m_extensions = spanOf(extSeq.content.data(), extSeq.content.remaining());
    }
    // Fields out of order or unknown are left over in t and are caught here.
    if (!t.empty()) return fail("Unexpected data at the end of the tbsCertificate.", log);
    // Spans made from start cover the whole encoding with its header, which name, time and
    // signature code needs. Those made from content.data() leave the header out: serial number,
    // key algorithm OID, public key and signature.
    m_tbs = spanOf(tbs.start, tbs.encodedLength);
    m_serial = spanOf(serial.content.data(), serial.content.remaining());
    m_issuer = spanOf(issuer.start, issuer.encodedLength);
    m_notBefore = spanOf(notBefore.start, notBefore.encodedLength);
    m_notAfter = spanOf(notAfter.start, notAfter.encodedLength);
    m_subject = spanOf(subject.start, subject.encodedLength);
    m_spki = spanOf(spki.start, spki.encodedLength);
    m_keyAlgOid = spanOf(keyOid.content.data(), keyOid.content.remaining());
    // BIT STRING content begins with the octet that counts unused bits, so this span and
    // m_signature both include it. getSignedParts strips it from the signature.
    m_publicKey = spanOf(key.content.data(), key.content.remaining());
    m_sigAlg = spanOf(sigAlg.start, sigAlg.encodedLength);
    m_signature = spanOf(signature.content.data(), signature.content.remaining());
    m_loaded = true;
    return true;
}

bool SarvikX509::getDer(DataBuffer &out) const {
    // The lock needs a non-const object, though nothing in it is changed.
    CritSecExitor lock(const_cast<SarvikX509 *>(this));
    return !m_der.isEmpty() && out.appendDb(m_der);
}

bool SarvikX509::getSerialNumberHexSb(StringBuffer &out) {
    CritSecExitor lock(this);
    if (!m_loaded || m_serial.length == 0) return false;
    const ByteReader r = reader(m_serial);
    // These are the content octets of the INTEGER as encoded, so the leading 00 that keeps a large
    // serial number positive is part of them.
    return DataBuffer::appendHexWith(r.data(), static_cast<uint32_t>(r.remaining()), false, 0, out);
}

bool SarvikX509::getSerialNumberHex(XString &out) {
    StringBuffer hex;
    return getSerialNumberHexSb(hex) && out.appendSbUtf8(hex);
}

bool SarvikX509::dn_getDN(bool subject, bool withKeywords, XString &out, LogBase &log) {
    CritSecExitor lock(this);
    out.clear();
    if (!m_loaded) return false;
    const ByteReader r = reader(subject ? m_subject : m_issuer);
    (void)nameDerToDnText(r.data(), static_cast<uint32_t>(r.remaining()), withKeywords, 0, out, log);
    // True says that a certificate is loaded, not that text came out: out stays empty for an empty
    // Name.
    return true;
}

// Takes no lock and does not test m_loaded; getIssuerPart and getSubjectPart do both before they
// call it.
bool SarvikX509::namePart(bool subject, const char *oid, XString &out) {
    const ByteReader r = reader(subject ? m_subject : m_issuer);
    return nameDerFindPart(r.data(), static_cast<uint32_t>(r.remaining()), oid, out);
}

bool SarvikX509::getIssuerPart(const char *oid, XString &out, LogBase &log) {
    CritSecExitor lock(this);
    out.clear();
    if (!m_loaded) return fail("Cannot get certificate issuer value (1)", log);
    // A null oid gives false with out already cleared, and without a log line.
    return oid && namePart(false, oid, out);
}

bool SarvikX509::getSubjectPart(const char *oid, XString &out, LogBase &log) {
    CritSecExitor lock(this);
    out.clear();
    if (!m_loaded) return fail("Navigation to the certificate subject failed.", log);
    return oid && namePart(true, oid, out);
}

Asn1 *SarvikX509::getNameAsn(bool subject, LogBase &log) {
    CritSecExitor lock(this);
    if (!m_loaded) return nullptr;
    const ByteReader r = reader(subject ? m_subject : m_issuer);
    return DecodeToAsn(r.data(), static_cast<uint32_t>(r.remaining()), nullptr, log);
}

bool SarvikX509::getNameDer(bool subject, DataBuffer &out) {
    CritSecExitor lock(this);
    if (!m_loaded) return false;
    const ByteReader r = reader(subject ? m_subject : m_issuer);
    // Appends the Name with its SEQUENCE header; what out held before is kept.
    return out.append(r.data(), r.remaining());
}

bool SarvikX509::getValidityUnix(int64_t &notBefore, int64_t &notAfter, LogBase &log) {
    CritSecExitor lock(this);
    if (!m_loaded) return fail("Failed to get X509 certificate Valid-From date/timme", log);
    const ByteReader nb = reader(m_notBefore), na = reader(m_notAfter);
    // The stored spans include the tag, which x509TimeToUnix needs to tell UTCTime from
    // GeneralizedTime.
    if (!x509TimeToUnix(nb.data(), static_cast<uint32_t>(nb.remaining()), notBefore) ||
        !x509TimeToUnix(na.data(), static_cast<uint32_t>(na.remaining()), notAfter))
        return fail("Unexpected date/time content.", log);
    return true;
}

bool SarvikX509::getValidityDate(bool notBefore, SarvikSysTime &out, LogBase &log) {
    int64_t nb = 0, na = 0;
    if (!getValidityUnix(nb, na, log)) return false;
    const int64_t t = notBefore ? nb : na;
    int64_t year = 0;
    int month = 0, day = 0;
    // Rounds down for dates before 1970 too, where plain division would round towards zero. For t
    // = -1, (-1 - 86399) / 86400 = -1 and secs = 86399, which is 23:59:59 on 1969-12-31.
    const int64_t days = t >= 0 ? t / 86400 : (t - 86399) / 86400;
    const int64_t secs = t - days * 86400;
    civilFromDays(days, &year, &month, &day);
    out.clear();
    out.m_year = static_cast<uint16_t>(year);
    out.m_month = static_cast<uint16_t>(month);
    out.m_day = static_cast<uint16_t>(day);
    out.m_hour = static_cast<uint16_t>(secs / 3600);
    out.m_minute = static_cast<uint16_t>(secs / 60 % 60);
    out.m_second = static_cast<uint16_t>(secs % 60);
    out.m_dayOfWeek = static_cast<uint16_t>(((days % 7) + 11) % 7); // 1970-01-01 was a Thursday
    out.m_isLocal = false;
    return true;
}

bool SarvikX509::isExpiredAt(int64_t now, LogBase &log) {
    int64_t nb = 0, na = 0;
    LogNull quiet;
    // A certificate whose dates cannot be read is not taken as current.
    if (!getValidityUnix(nb, na, quiet)) return true;
    (void)log;
    // Both end points still count as valid. A certificate whose validity has not begun is reported
    // as expired too.
    return now > na || now < nb;
}

bool SarvikX509::isExpired(LogBase &log) {
    // The clock gives milliseconds, while validity times are in seconds.
    return isExpiredAt(platform::wallClockUnixMs() / 1000, log);
}

bool SarvikX509::isSelfIssued(LogBase &) {
    CritSecExitor lock(this);
    if (!m_loaded) return false;
    // Asked at every step of chain building; the names never change while loaded.
    if (m_selfIssued >= 0) return m_selfIssued == 1;
    const ByteReader a = reader(m_issuer), b = reader(m_subject);
    // Identical encodings settle most of the work cheaply. The lengths are compared first because
    // memcmp reads that many octets from both Names.
    bool same = a.remaining() == b.remaining() && memcmp(a.data(), b.data(), a.remaining()) == 0;
    if (!same) {
        // The Names as chains compare them: their text would make CN=Foo and O=Foo one name.
        DataBuffer issuer, subject;
        same = issuer.append(a.data(), a.remaining()) && subject.append(b.data(), b.remaining()) &&
               x509NamesMatch(issuer, subject);
    }
    // Kept until reset puts it back to -1, so loading another certificate works it out anew.
    m_selfIssued = same ? 1 : 0;
    return same;
}

bool SarvikX509::getAsnXml(StringBuffer &out, LogBase &log) {
    CritSecExitor lock(this);
    StringBuffer xml;
    // The XML is built in a local buffer first, so a failed conversion adds nothing to out.
    return m_loaded && der_to_xml(m_der, false, true, xml, nullptr, log) && out.appendSb(xml);
}

bool SarvikX509::getSignedParts(DataBuffer &tbs, StringBuffer &sigAlgOid, DataBuffer &sigAlgDer, DataBuffer &signature,
                                LogBase &log) {
    CritSecExitor lock(this);
    tbs.clear();
    sigAlgOid.clear();
    sigAlgDer.clear();
    signature.clear();
    if (!m_loaded) return fail("Failed to get certificate DER.", log);
    ByteReader alg = reader(m_sigAlg), sig = reader(m_signature), t = reader(m_tbs);
    der::Value seq, oid;
    // Starts at 1, a value the test below refuses; only an octet actually read as 0 lets the
    // signature through.
    uint8_t unused = 1;
    if (!der::read(alg, der::kSequence, seq) || !der::read(seq.content, der::kOid, oid) ||
        !der::oidText(oid.content, sigAlgOid))
        return fail("Failed to get signature algorithm OID.", log);
    // A fresh reader, because reading the SEQUENCE above moved alg past it. The caller gets the
    // whole AlgorithmIdentifier, parameters included, since an OID such as RSASSA-PSS says too
    // little without them.
    const ByteReader whole = reader(m_sigAlg);
    if (!sig.getU8(unused) || unused != 0 || sig.empty()) return fail("Failed to get signature bytes.", log);
    // tbs is given with its header, because the signature is computed over the complete encoding
    // of the tbsCertificate.
    return tbs.append(t.data(), t.remaining()) && sigAlgDer.append(whole.data(), whole.remaining()) &&
           signature.append(sig.data(), sig.remaining());
}

// ---- holders and lists ----

SarvikX509Holder::SarvikX509Holder() : m_x509(SarvikX509::createNewObject()) {}

SarvikX509Holder::~SarvikX509Holder() {
    if (m_x509) m_x509->decRefCount();
    m_x509 = nullptr;
}

void SarvikX509Holder::setX509(SarvikX509 *x509) {
    if (!x509 || x509 == m_x509) return;
    // The new reference is taken before the old one is released, so an object kept alive only
    // through the old certificate cannot vanish in between. A null argument leaves the holder as
    // it was.
    x509->incRefCount();
    if (m_x509) m_x509->decRefCount();
    m_x509 = x509;
}

SarvikX509Holder *SarvikX509Holder::createFromX509(SarvikX509 *x509, LogBase &) {
    if (!x509) return nullptr;
    SarvikX509Holder *h = new (std::nothrow) SarvikX509Holder();
    // Replaces the empty certificate the constructor made and adds a reference of the holder's
    // own; the caller keeps its reference.
    if (h) h->setX509(x509);
    return h;
}

SarvikX509Holder *SarvikX509Holder::createFromDer(const uint8_t *der, uint32_t n, LogBase &log) {
    SarvikX509Holder *h = new (std::nothrow) SarvikX509Holder();
    // m_x509 is null when the constructor could not allocate it, hence the test before loading.
    // Deleting the holder also releases its certificate.
    if (!h || !h->m_x509 || !h->m_x509->loadX509DerAlt(der, n, nullptr, log)) {
        delete h;
        return nullptr;
    }
    return h;
}

bool appendX509ToList(SarvikX509 *x509, ExtPtrArray &list, LogBase &log) {
    SarvikX509Holder *h = SarvikX509Holder::createFromX509(x509, log);
    if (!h) return false;
    if (list.appendObject(h)) return true;
    // The list takes the holder only when the append succeeds; otherwise it is still ours to
    // delete.
    delete h;
    return false;
}

// The certificate of one child: the ASN.1 XML at its first child back to DER, then loaded. The
// cursor returns to the node.
static bool appendX509FromChild(ClsXml &node, int index, ExtPtrArray &list, LogBase &log) {
    // No move has been made when this fails, so there is nothing to undo. Each later successful
    // move down is matched by one GetParent2, also when the certificate does not load.
    if (!node.GetChild2(index)) return false;
    bool ok = false;
    if (node.FirstChild2()) {
        DataBuffer der;
        RcRef<SarvikX509> x509(SarvikX509::createNewObject());
        // The object is filled through its DER and not from the XML directly, so it passes the
        // same checks as a certificate loaded from a file.
        ok = x509 && xml_to_der(node, der, log) && x509->loadX509Der(der, log);
        if (ok && log.isVerbose()) {
            XString dn;
            (void)x509->dn_getDN(true, true, dn, log);
            log.logDataX("xDn", dn);
        }
        // The holder takes its own reference, so the RcRef may release the local one on leaving
        // the block.
        ok = ok && appendX509ToList(x509.get(), list, log);
        (void)node.GetParent2();
    }
    (void)node.GetParent2();
    return ok;
}

bool loadX509_fromXml(ClsXml *node, ExtPtrArray &list, LogBase &log) {
    LogContextExitor ctx(log, "loadX509_fromXml");
    if (!node) return false;
    const int n = node->get_NumChildren();
    if (log.isVerbose()) log.logDataLong("numCerts", n);
    for (int i = 0; i < n; ++i) {
        if (log.isVerbose()) log.logInfo("Loading PKCS7 (p7b) certificate...");
        // Stops at the first child that fails; certificates appended before it stay in the list.
        if (!appendX509FromChild(*node, i, list, log)) return false;
    }
    return true;
}

SarvikX509 *x509AtIndex(ExtPtrArray &list, int index) {
    // The cast is unchecked: the list must contain nothing but SarvikX509Holder objects, as
    // appendX509ToList puts there.
    SarvikX509Holder *h = static_cast<SarvikX509Holder *>(list.elementAt(index));
    return h ? h->getX509() : nullptr;
}

} // namespace sarvik

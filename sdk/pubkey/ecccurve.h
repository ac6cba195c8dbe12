// Elliptic-curve domain parameters and points: the thirteen named prime-field curves (SEC 2 version 2
// and RFC 5639) selected by name, alias or OID, and the ANSI X9.62 / SEC 1 section 2.3.3 octet form of
// a point. Points read from outside are checked against their curve (SEC 1 section 3.2.2.1) before
// any use; every curve of the table has cofactor 1, so a point on the curve lies in the group.
#pragma once

#include <cstdint>

#include "sdk/core/stringbuffer.h"
#include "sdk/pubkey/mpint.h"

namespace sarvik {

class Asn1;
class DataBuffer;
class LogBase;

// The curves in the order the names are tried.
enum EccCurveId {
    kEccNone = -1,
    kEccP256 = 0,
    kEccP384,
    kEccP521,
    kEccK256,
    kEccP192,
    kEccP224,
    kEccBp256,
    kEccBp160,
    kEccBp192,
    kEccBp224,
    kEccBp320,
    kEccBp384,
    kEccBp512,
    kEccCurveCount
};

// One curve's values as numbers, parsed once per process and shared read-only by every thread.
struct EccCurveParams {
    mp_int p, a, b, n, gx, gy;
    int pBits = 0, nBits = 0;
    bool aIsMinus3 = false;
};

// The parsed values of a curve of the table; null for kEccNone.
const EccCurveParams *eccCurveParams(int id);

class _svEccCurve {
public:
    _svEccCurve();
    virtual ~_svEccCurve();
    _svEccCurve(const _svEccCurve &) = delete;
    _svEccCurve &operator=(const _svEccCurve &) = delete;

    // Trimmed and lower-cased, the text is matched row by row against each curve's names (a brainpool
    // row also matches any text containing its compact name, "bp256r1"); otherwise the text as given
    // is tried as an OID. "Unsupported ECC curve.." when neither matches; the curve is then empty.
    bool loadCurveByName(const char *name, LogBase &log);
    // Exact comparison with the dotted OIDs; "Unsupported ECDSA curve." otherwise.
    bool loadCurveByOid(const char *oid, LogBase &log);
    // Finds the curve whose p, a, b, generator, order and cofactor all equal an explicit SEC 1
    // ECParameters SEQUENCE, and loads it.
    bool loadCurveByExplicitParams(Asn1 &params, LogBase &log);
    void clearCurve();
    [[nodiscard]] bool copyCurve(const _svEccCurve &other);

    // The SSH curve identifier (RFC 5656 section 10): "nistp256", "nistp224", "nistp384", "nistp521",
    // and "nistk256" for secp256k1; null for a curve SSH has no name for.
    const char *sshCurveName() const;

    int curveId() const { return m_id; }
    bool isLoaded() const { return m_id != kEccNone; }
    const EccCurveParams *params() const { return eccCurveParams(m_id); }
    // The SEC 2 seed of the NIST curves (20 bytes), for the explicit-parameter key form; null otherwise.
    const char *seedHex() const;

    int size;          // coordinate size in bytes (20 to 66); 0 when no curve is loaded
    StringBuffer name; // canonical lower-case name
    StringBuffer oid;
    StringBuffer p;
    StringBuffer a; // the brainpool coefficient; empty for the SEC 2 curves
    uint8_t hasA;
    StringBuffer b, n, gx, gy;

private:
    bool loadById(int id);

    int m_id;
};

class _svEccPoint {
public:
    _svEccPoint();
    virtual ~_svEccPoint();
    _svEccPoint(const _svEccPoint &) = delete;
    _svEccPoint &operator=(const _svEccPoint &) = delete;

    // The uncompressed (04) or hybrid (06, 07) form, after one 00 in front of an even length (the
    // unused-bits octet of a BIT STRING). Compressed points are refused. The coordinates are not
    // checked here: eccValidatePoint does that against the curve.
    bool loadEccPoint(const DataBuffer &bytes, LogBase &log);
    bool loadEccPoint(const uint8_t *bytes, uint32_t n, LogBase &log);
    // Appends 04 || x || y, each coordinate as exactly L bytes. False when a coordinate needs more than
    // L bytes, is negative, or L exceeds 256.
    bool exportEccPoint(int coordLen, DataBuffer &out, LogBase &log) const;
    [[nodiscard]] bool copyPoint(const _svEccPoint &other);
    void clearPoint();
    // Sets the affine point (x, y, 1).
    bool setAffine(const mp_int &px, const mp_int &py);

    int format;
    uint32_t coordLen; // bytes of each coordinate as last loaded from an octet form; 0 otherwise
    mp_int x, y, z;
};

// A public point for the curve: affine (z = 1), both coordinates in [0, p), on the curve, and (when
// loaded from an octet form) with coordinates of exactly the curve's size and, for a hybrid form,
// the parity of y that its first octet states. Logs "Invalid ECC public
// point." otherwise.
bool eccValidatePoint(const _svEccCurve &curve, const _svEccPoint &point, LogBase &log);

} // namespace sarvik

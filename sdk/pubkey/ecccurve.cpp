/*
 * Holds the parameters of the supported curves, finds the one that a name, an OID or a set of
 * explicit parameters means, and reads, writes and validates curve points. A curve is known by its
 * row number in kCurves: the lookups end in loadById, which fills the object's text fields from
 * that row, while eccCurveParams gives the same row as numbers, converted once and shared by the
 * whole process. Reading a point checks its layout but nothing about a curve, so eccValidatePoint
 * has to follow before a received point is used in arithmetic.
 */
#include "sdk/pubkey/ecccurve.h"

#include <cstring>

#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/pubkey/asn1.h"
#include "sdk/pubkey/eccfixed.h"
#include "sdk/pubkey/keyoids.h"

namespace sarvik {

namespace {

// One row of the table: SEC 2 version 2 for the secp curves, RFC 5639 for the brainpool ones.
struct CurveDef {
    // Names and aliases are in lower case because loadCurveByName lowers its input before
    // comparing.
    const char *name;
    // Unused places are null, and the search skips them.
    const char *aliases[4];
    const char *compact; // brainpool: also matched inside any text
    const char *oid;
    // Bytes in one coordinate, the bit length of p rounded up: 521 bits need 66 bytes.
    int size;
    bool explicitA; // brainpool: a is not -3
    // Null in rows without an SSH name; sshCurveName passes that null on.
    const char *ssh;
    const char *seed;
    // Hexadecimal, most significant digit first. The same text fills the strings of _svEccCurve
    // and the numbers of EccCurveParams.
    const char *p, *a, *b, *n, *gx, *gy;
};

// The position of a row is the curve's id, used by loadById, eccCurveParams and eccFixedSupports,
// so rows cannot be moved without changing the ids to match. The order also settles name searches,
// where the first matching row wins.
const CurveDef kCurves[kEccCurveCount] = {
    {"secp256r1",
     {"p-256", "prime256v1", "ecdsa-sha2-nistp256", "nistp256"},
     nullptr,
     "1.2.840.10045.3.1.7",
     32,
     false,
     "nistp256",
     "C49D360886E704936A6678E1139D26B7819F7E90",
     "FFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFF",
     "FFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFC",
     "5AC635D8AA3A93E7B3EBBD55769886BC651D06B0CC53B0F63BCE3C3E27D2604B",
     "FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551",
     "6B17D1F2E12C4247F8BCE6E563A440F277037D812DEB33A0F4A13945D898C296",
     "4FE342E2FE1A7F9B8EE7EB4A7C0F9E162BCE33576B315ECECBB6406837BF51F5"},
    {"secp384r1",
     {"p-384", "ecdsa-sha2-nistp384", "nistp384"},
     nullptr,
     "1.3.132.0.34",
     48,
     false,
     "nistp384",
     "A335926AA319A27A1D00896A6773A4827ACDAC73",
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFFFF0000000000000000FFFFFFFF",
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFFFF0000000000000000FFFFFFFC",
     "B3312FA7E23EE7E4988E056BE3F82D19181D9C6EFE8141120314088F5013875AC656398D8A2ED19D2A85C8EDD3EC2AEF",
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFC7634D81F4372DDF581A0DB248B0A77AECEC196ACCC52973",
     "AA87CA22BE8B05378EB1C71EF320AD746E1D3B628BA79B9859F741E082542A385502F25DBF55296C3A545E3872760AB7",
     "3617DE4A96262C6F5D9E98BF9292DC29F8F41DBD289A147CE9DA3113B5F0B8C00A60B1CE1D7E819D7A431D7C90EA0E5F"},
    {"secp521r1",
     {"p-521", "ecdsa-sha2-nistp521", "nistp521"},
     nullptr,
     "1.3.132.0.35",
     66,
     false,
     "nistp521",
     "D09E8800291CB85396CC6717393284AAA0DA64BA",
     "01FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"
     "FFFFFFFFFFFFFFFFFFF",
     "01FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"
     "FFFFFFFFFFFFFFFFFFC",
     "0051953EB9618E1C9A1F929A21A0B68540EEA2DA725B99B315F3B8B489918EF109E156193951EC7E937B1652C0BD3BB1BF073573DF883D2C3"
     "4F1EF451FD46B503F00",
     "01FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFA51868783BF2F966B7FCC0148F709A5D03BB5C9B8899C4"
     "7AEBB6FB71E91386409",
     "00C6858E06B70404E9CD9E3ECB662395B4429C648139053FB521F828AF606B4D3DBAA14B5E77EFE75928FE1DC127A2FFA8DE3348B3C1856A4"
     "29BF97E7E31C2E5BD66",
     "011839296A789A3BC0045C8A5FB42C7D1BD998F54449579B446817AFBD17273E662C97EE72995EF42640C550B9013FAD0761353C7086A272C"
     "24088BE94769FD16650"},
    {"secp256k1",
     {},
     nullptr,
     "1.3.132.0.10",
     32,
     false,
     "nistk256",
     nullptr,
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFC2F",
     "0000000000000000000000000000000000000000000000000000000000000000",
     "0000000000000000000000000000000000000000000000000000000000000007",
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364141",
     "79BE667EF9DCBBAC55A06295CE870B07029BFCDB2DCE28D959F2815B16F81798",
     "483ADA7726A3C4655DA4FBFC0E1108A8FD17B448A68554199C47D08FFB10D4B8"},
    {"secp192r1",
     {"p-192", "prime192v1"},
     nullptr,
     "1.2.840.10045.3.1.1",
     24,
     false,
     nullptr,
     nullptr,
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFFFFFFFFFFFF",
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFFFFFFFFFFFC",
     "64210519E59C80E70FA7E9AB72243049FEB8DEECC146B9B1",
     "FFFFFFFFFFFFFFFFFFFFFFFF99DEF836146BC9B1B4D22831",
     "188DA80EB03090F67CBF20EB43A18800F4FF0AFD82FF1012",
     "07192B95FFC8DA78631011ED6B24CDD573F977A11E794811"},
    {"secp224r1",
     {"p-224", "prime224v1", "ecdsa-sha2-nistp224", "nistp224"},
     nullptr,
     "1.3.132.0.33",
     28,
     false,
     "nistp224",
     nullptr,
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF000000000000000000000001",
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFE",
     "B4050A850C04B3ABF54132565044B0B7D7BFD8BA270B39432355FFB4",
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFF16A2E0B8F03E13DD29455C5C2A3D",
     "B70E0CBD6BB4BF7F321390B94A03C1D356C21122343280D6115C1D21",
     "BD376388B5F723FB4C22DFE6CD4375A05A07476444D5819985007E34"},
    {"brainpoolp256r1",
     {"bp-256"},
     "bp256r1",
     "1.3.36.3.3.2.8.1.1.7",
     32,
     true,
     nullptr,
     nullptr,
     "A9FB57DBA1EEA9BC3E660A909D838D726E3BF623D52620282013481D1F6E5377",
     "7D5A0975FC2C3057EEF67530417AFFE7FB8055C126DC5C6CE94A4B44F330B5D9",
     "26DC5C6CE94A4B44F330B5D9BBD77CBF958416295CF7E1CE6BCCDC18FF8C07B6",
     "A9FB57DBA1EEA9BC3E660A909D838D718C397AA3B561A6F7901E0E82974856A7",
     "8BD2AEB9CB7E57CB2C4B482FFC81B7AFB9DE27E1E3BD23C23A4453BD9ACE3262",
     "547EF835C3DAC4FD97F8461A14611DC9C27745132DED8E545C1D54C72F046997"},
    {"brainpoolp160r1",
     {"bp-160"},
     "bp160r1",
     "1.3.36.3.3.2.8.1.1.1",
     20,
     true,
     nullptr,
     nullptr,
     "E95E4A5F737059DC60DFC7AD95B3D8139515620F",
     "340E7BE2A280EB74E2BE61BADA745D97E8F7C300",
     "1E589A8595423412134FAA2DBDEC95C8D8675E58",
     "E95E4A5F737059DC60DF5991D45029409E60FC09",
     "BED5AF16EA3F6A4F62938C4631EB5AF7BDBCDBC3",
     "1667CB477A1A8EC338F94741669C976316DA6321"},
    {"brainpoolp192r1",
     {"bp-192"},
     "bp192r1",
     "1.3.36.3.3.2.8.1.1.3",
     24,
     true,
     nullptr,
     nullptr,
     "C302F41D932A36CDA7A3463093D18DB78FCE476DE1A86297",
     "6A91174076B1E0E19C39C031FE8685C1CAE040E5C69A28EF",
     "469A28EF7C28CCA3DC721D044F4496BCCA7EF4146FBF25C9",
     "C302F41D932A36CDA7A3462F9E9E916B5BE8F1029AC4ACC1",
     "C0A0647EAAB6A48753B033C56CB0F0900A2F5C4853375FD6",
     "14B690866ABD5BB88B5F4828C1490002E6773FA2FA299B8F"},
    {"brainpoolp224r1",
     {"bp-224"},
     "bp224r1",
     "1.3.36.3.3.2.8.1.1.5",
     28,
     true,
     nullptr,
     nullptr,
     "D7C134AA264366862A18302575D1D787B09F075797DA89F57EC8C0FF",
     "68A5E62CA9CE6C1C299803A6C1530B514E182AD8B0042A59CAD29F43",
     "2580F63CCFE44138870713B1A92369E33E2135D266DBB372386C400B",
     "D7C134AA264366862A18302575D0FB98D116BC4B6DDEBCA3A5A7939F",
     "0D9029AD2C7E5CF4340823B2A87DC68C9E4CE3174C1E6EFDEE12C07D",
     "58AA56F772C0726F24C6B89E4ECDAC24354B9E99CAA3F6D3761402CD"},
    {"brainpoolp320r1",
     {"bp-320"},
     "bp320r1",
     "1.3.36.3.3.2.8.1.1.9",
     40,
     true,
     nullptr,
     nullptr,
     "D35E472036BC4FB7E13C785ED201E065F98FCFA6F6F40DEF4F92B9EC7893EC28FCD412B1F1B32E27",
     "3EE30B568FBAB0F883CCEBD46D3F3BB8A2A73513F5EB79DA66190EB085FFA9F492F375A97D860EB4",
     "520883949DFDBC42D3AD198640688A6FE13F41349554B49ACC31DCCD884539816F5EB4AC8FB1F1A6",
     "D35E472036BC4FB7E13C785ED201E065F98FCFA5B68F12A32D482EC7EE8658E98691555B44C59311",
     "43BD7E9AFB53D8B85289BCC48EE5BFE6F20137D10A087EB6E7871E2A10A599C710AF8D0D39E20611",
     "14FDD05545EC1CC8AB4093247F77275E0743FFED117182EAA9C77877AAAC6AC7D35245D1692E8EE1"},
    {"brainpoolp384r1",
     {"bp-384"},
     "bp384r1",
     "1.3.36.3.3.2.8.1.1.11",
     48,
     true,
     nullptr,
     nullptr,
     "8CB91E82A3386D280F5D6F7E50E641DF152F7109ED5456B412B1DA197FB71123ACD3A729901D1A71874700133107EC53",
     "7BC382C63D8C150C3C72080ACE05AFA0C2BEA28E4FB22787139165EFBA91F90F8AA5814A503AD4EB04A8C7DD22CE2826",
     "04A8C7DD22CE28268B39B55416F0447C2FB77DE107DCD2A62E880EA53EEB62D57CB4390295DBC9943AB78696FA504C11",
     "8CB91E82A3386D280F5D6F7E50E641DF152F7109ED5456B31F166E6CAC0425A7CF3AB6AF6B7FC3103B883202E9046565",
     "1D1C64F068CF45FFA2A63A81B7C13F6B8847A3E77EF14FE3DB7FCAFE0CBD10E8E826E03436D646AAEF87B2E247D4AF1E",
     "8ABE1D7520F9C2A45CB1EB8E95CFD55262B70B29FEEC5864E19C054FF99129280E4646217791811142820341263C5315"},
    {"brainpoolp512r1",
     {"bp-512"},
     "bp512r1",
     "1.3.36.3.3.2.8.1.1.13",
     64,
     true,
     nullptr,
     nullptr,
     "AADD9DB8DBE9C48B3FD4E6AE33C9FC07CB308DB3B3C9D20ED6639CCA703308717D4D9B009BC66842AECDA12AE6A380E62881FF2F2D82C6852"
     "8AA6056583A48F3",
     "7830A3318B603B89E2327145AC234CC594CBDD8D3DF91610A83441CAEA9863BC2DED5D5AA8253AA10A2EF1C98B9AC8B57F1117A72BF2C7B9E"
     "7C1AC4D77FC94CA",
     "3DF91610A83441CAEA9863BC2DED5D5AA8253AA10A2EF1C98B9AC8B57F1117A72BF2C7B9E7C1AC4D77FC94CADC083E67984050B75EBAE5DD2"
     "809BD638016F723",
     "AADD9DB8DBE9C48B3FD4E6AE33C9FC07CB308DB3B3C9D20ED6639CCA70330870553E5C414CA92619418661197FAC10471DB1D381085DDADDB"
     "58796829CA90069",
     "81AEE4BDD82ED9645A21322E9C4C6A9385ED9F70B5D916C1B43B62EEF4D0098EFF3B1F78E2D0D48D50D1687B93B97D5F7C6D5047406A5E688"
     "B352209BCB9F822",
     "7DDE385D566332ECC0EABFA9CF7822FDF209F70024A57B1AA000C55B881F8111B2DCDE494A5F485E5BCA4BD88A2763AED1CA2B2FA8F054067"
     "8CD1E0F3AD80892"},
};

bool parseHex(mp_int &out, const char *hex) {
    return mp_int::loadRadix(&out, hex, 16);
}

// Builds one entry of the process-wide table; false only when memory runs out.
bool buildParams(const CurveDef &def, EccCurveParams &out) {
    if (!parseHex(out.p, def.p) || !parseHex(out.b, def.b) || !parseHex(out.n, def.n) || !parseHex(out.gx, def.gx) ||
        !parseHex(out.gy, def.gy))
        return false;
    // An all-zero a (secp256k1) loads as zero, which loadRadix reports as success too.
    mp_int::loadRadix(&out.a, def.a, 16);
    // In the field -3 is p - 3, so a is compared with that number. The result comes from the
    // values and not from explicitA: secp256k1 has a = 0 and gets false.
    mp_int minus3;
    out.aIsMinus3 = mp_int::subDigit(&out.p, 3, &minus3) == mp_int::kOk && mp_int::compare(&minus3, &out.a) == 0;
    // Exact bit counts, which can be below 8 * size: secp521r1 has 521 bits in its 66 bytes, not
    // 528.
    out.pBits = mp_int::bitCount(&out.p);
    out.nBits = mp_int::bitCount(&out.n);
    return out.pBits > 0;
}

// The constructor converts the rows, and a row that fails is marked in ok without stopping the
// others.
struct ParamsTable {
    EccCurveParams params[kEccCurveCount];
    bool ok[kEccCurveCount];
    ParamsTable() {
        for (int i = 0; i < kEccCurveCount; ++i)
            ok[i] = buildParams(kCurves[i], params[i]);
    }
};

// The unsigned value of a primitive INTEGER or OCTET STRING child.
bool childValue(Asn1 &node, int index, bool octets, mp_int &out) {
    // A missing child, a constructed encoding or a tag outside the universal class counts as no
    // match.
    Asn1 *child = node.getSubItem(index);
    if (!child || child->getTagClass() != kAsnUniversal || !child->isPrimitive()) return false;
    // octets picks the one type that is taken: a and b are read as OCTET STRING, and p, n and the
    // cofactor as INTEGER.
    if (octets ? !child->isOctetString() : !child->isInteger()) return false;
    DataBuffer content;
    if (!child->getContentDb(content) || content.isEmpty()) return false;
    // A negative INTEGER never equals a curve value.
    if (!octets && (content.firstByte() & 0x80) != 0) return false;
    // The bytes are read as a number, so zeros in front do not matter: 00 05 and 05 both give 5.
    return mp_int::loadBigEndian(&out, content.getData(), content.getSize());
}

bool equalValue(Asn1 &node, int index, bool octets, const mp_int &expected) {
    mp_int v;
    return childValue(node, index, octets, v) && mp_int::compare(&v, &expected) == 0;
}

// The generator: 04 || x || y with coordinates of the curve's size.
bool equalGenerator(Asn1 &params, const CurveDef &def, const EccCurveParams &cp) {
    Asn1 *base = params.getSubItem(3);
    DataBuffer g;
    if (!base || !base->isOctetString() || !base->getContentDb(g)) return false;
    const uint32_t half = static_cast<uint32_t>(def.size);
    // For a 32-byte curve this asks for 1 + 2 * 32 = 65 bytes beginning with 04, so a compressed
    // generator does not match.
    if (g.getSize() != 1 + 2 * half || g.firstByte() != 0x04) return false;
    mp_int x, y;
    return mp_int::loadBigEndian(&x, g.getData() + 1, half) &&
           mp_int::loadBigEndian(&y, g.getData() + 1 + half, half) && mp_int::compare(&x, &cp.gx) == 0 &&
           mp_int::compare(&y, &cp.gy) == 0;
}

// All these values have to agree, because loadById then puts the table's values in place of the
// encoded ones; a match on p alone could load a curve with another generator or order. The
// cofactor, child 5, must be present and equal to 1. A seed in the curve SEQUENCE is not looked
// at. The version, child 0, is left to the caller.
bool matchesExplicit(Asn1 &params, const CurveDef &def, const EccCurveParams &cp) {
    Asn1 *fieldId = params.getSubItem(1);
    Asn1 *curve = params.getSubItem(2);
    StringBuffer fieldOid;
    mp_int one;
    mp_int::setDigit(&one, 1);
    return fieldId && curve && fieldId->isSequence() && curve->isSequence() && fieldId->getSubItem(0) &&
           fieldId->getSubItem(0)->isOid() && fieldId->getSubItem(0)->getOidText(fieldOid) &&
           fieldOid.equals(kPrimeFieldOid) && equalValue(*fieldId, 1, false, cp.p) &&
           equalValue(*curve, 0, true, cp.a) && equalValue(*curve, 1, true, cp.b) && equalGenerator(params, def, cp) &&
           equalValue(params, 4, false, cp.n) && equalValue(params, 5, false, one);
}

} // namespace

// The table is built on the first call, and the language runs that initialization once even with
// several threads. The returned pointer stays good while the process runs and must not be freed.
const EccCurveParams *eccCurveParams(int id) {
    static const ParamsTable table;
    if (id < 0 || id >= kEccCurveCount || !table.ok[id]) return nullptr;
    return &table.params[id];
}

// ---- _svEccCurve ----

_svEccCurve::_svEccCurve() : size(0), hasA(0), m_id(kEccNone) {}

_svEccCurve::~_svEccCurve() {}

// Setting m_id to kEccNone is what makes sshCurveName and seedHex answer null afterwards.
void _svEccCurve::clearCurve() {
    size = 0;
    m_id = kEccNone;
    for (StringBuffer *sb : {&name, &oid, &p, &b, &n, &gx, &gy})
        sb->clear();
}

// An unloaded source makes this curve unloaded too, and that counts as success.
bool _svEccCurve::copyCurve(const _svEccCurve &other) {
    if (&other == this) return true;
    // Every loaded curve is a row of the table, so copying it is loading that row.
    if (!other.isLoaded()) {
        clearCurve();
        return true;
    }
    return loadById(other.m_id);
}

// id must be a valid row number, since kCurves[id] is bound before eccCurveParams tests the range.
// The callers pass a loop index or the m_id of a loaded curve.
bool _svEccCurve::loadById(int id) {
    const CurveDef &def = kCurves[id];
    if (!eccCurveParams(id)) return false;
    m_id = id;
    size = def.size;
    hasA = def.explicitA ? 1 : 0;
    bool ok = name.setString(def.name) && oid.setString(def.oid) && p.setString(def.p) && b.setString(def.b) &&
              n.setString(def.n) && gx.setString(def.gx) && gy.setString(def.gy);
    // Cleared first so that an object reloaded from a brainpool curve to another does not keep the
    // old a; without explicitA it stays empty.
    a.clear();
    if (def.explicitA) ok = ok && a.setString(def.a);
    // A string that cannot be stored undoes the load, so no half-filled curve passes as loaded.
    if (!ok) clearCurve();
    return ok;
}

bool _svEccCurve::loadCurveByName(const char *text, LogBase &log) {
    LogContextExitor ctx(log, "loadCurveByName");
    if (log.isVerbose()) log.logDataStr("name", text);
    // Done before the search, so a failed call leaves an unloaded curve and not the previous one.
    clearCurve();
    if (!text) {
        log.logError("Unsupported ECC curve..");
        return false;
    }
    // With blanks cut and letters lowered, " P-256 " becomes "p-256" and matches an alias of
    // secp256r1.
    StringBuffer lower(text);
    lower.trimWhitespace();
    lower.toLowerCase();
    for (int id = 0; id < kEccCurveCount; ++id) {
        const CurveDef &def = kCurves[id];
        bool match = lower.equals(def.name);
        for (const char *alias : def.aliases)
            match = match || (alias && lower.equals(alias));
        // A substring test, unlike the two above: "my-bp256r1-key" finds brainpoolp256r1.
        match = match || (def.compact && lower.contains(def.compact));
        if (match) return loadById(id);
    }
    // The text may also be an OID. The quiet log keeps that attempt from adding its own error, so
    // one failure gives one message. The original text is passed on, so an OID with blanks around
    // it is not found.
    LogNull quiet(log);
    if (loadCurveByOid(text, quiet)) return true;
    log.logError("Unsupported ECC curve..");
    return false;
}

bool _svEccCurve::loadCurveByOid(const char *text, LogBase &log) {
    LogContextExitor ctx(log, "loadCurveByOid");
    if (log.isVerbose()) log.logDataStr("oid", text);
    clearCurve();
    // The null test sits in the loop condition, so a null text goes straight to the error below.
    for (int id = 0; text && id < kEccCurveCount; ++id)
        if (std::strcmp(text, kCurves[id].oid) == 0) return loadById(id);
    log.logError("Unsupported ECDSA curve.");
    return false;
}

bool _svEccCurve::loadCurveByExplicitParams(Asn1 &params, LogBase &log) {
    LogContextExitor ctx(log, "loadCurveByExplicitParams");
    clearCurve();
    int32_t version = 0;
    // Parameters with another version are not compared with the table and end in the same error as
    // an unknown curve.
    if (params.isSequence() && params.getChildInteger(0, version) && version == 1) {
        for (int id = 0; id < kEccCurveCount; ++id) {
            const EccCurveParams *cp = eccCurveParams(id);
            // After a match the object is the same as if the curve had been given by its OID.
            if (cp && matchesExplicit(params, kCurves[id], *cp)) return loadById(id);
        }
    }
    log.logError("The explicit ECC domain parameters are not those of a supported curve.");
    return false;
}

// Null has two meanings: no curve is loaded, or the curve has no SSH name, as in the brainpool
// rows. The text belongs to the table and is not to be freed.
const char *_svEccCurve::sshCurveName() const {
    return m_id == kEccNone ? nullptr : kCurves[m_id].ssh;
}

const char *_svEccCurve::seedHex() const {
    return m_id == kEccNone ? nullptr : kCurves[m_id].seed;
}

// ---- _svEccPoint ----

_svEccPoint::_svEccPoint() : format(4), coordLen(0) {}

_svEccPoint::~_svEccPoint() {}

// Z = 0 turns the cleared point into the point at infinity, which eccValidatePoint refuses.
void _svEccPoint::clearPoint() {
    format = 4;
    coordLen = 0;
    mp_int::setZero(&x);
    mp_int::setZero(&y);
    mp_int::setZero(&z);
}

// A copy that fails partway can leave new coordinates beside old ones, so the target has no
// meaning after false.
bool _svEccPoint::copyPoint(const _svEccPoint &other) {
    if (&other == this) return true;
    format = other.format;
    coordLen = other.coordLen;
    return mp_int::copyValue(&other.x, &x) == mp_int::kOk && mp_int::copyValue(&other.y, &y) == mp_int::kOk &&
           mp_int::copyValue(&other.z, &z) == mp_int::kOk;
}

// coordLen 0 says that no encoded length is known, and eccValidatePoint then skips its length
// test. Z is the plain 1, not its Montgomery form.
bool _svEccPoint::setAffine(const mp_int &px, const mp_int &py) {
    format = 4;
    coordLen = 0;
    mp_int::setDigit(&z, 1);
    return mp_int::copyValue(&px, &x) == mp_int::kOk && mp_int::copyValue(&py, &y) == mp_int::kOk;
}

bool _svEccPoint::loadEccPoint(const DataBuffer &bytes, LogBase &log) {
    return loadEccPoint(bytes.getData(), bytes.getSize(), log);
}

bool _svEccPoint::loadEccPoint(const uint8_t *bytes, uint32_t n, LogBase &log) {
    LogContextExitor ctx(log, "loadEccPoint");
    clearPoint();
    if (n == 0) {
        log.logError("dbX963 is empty.");
        return false;
    }
    if (!bytes) return false;
    const uint8_t *start = bytes;
    uint32_t len = n;
    // A point takes 1 + 2 * half bytes, an odd number. An even length with 00 in front is read as
    // one extra byte, as at the start of a BIT STRING's content: the 66 bytes 00 04 x y become 65.
    if (len % 2 == 0 && start[0] == 0x00) {
        ++start;
        --len;
    }
    bool valid = len % 2 == 1;
    if (valid) {
        // 4 is the uncompressed form; 6 and 7 are the hybrid forms, which also carry y in full.
        // The compressed forms 2 and 3 are refused. Whether 6 or 7 fits the parity of y is tested
        // in eccValidatePoint.
        format = start[0];
        if (format != 4 && format != 6 && format != 7) {
            log.logError("First byte of ECC point is invalid.");
            valid = false;
        }
    }
    // len is at least 1 here, so the subtraction cannot wrap. A lone format byte gives half = 0
    // and is refused; 65 bytes give 32.
    const uint32_t half = (len - 1) / 2;
    valid = valid && half > 0 && mp_int::loadBigEndian(&x, start + 1, half) &&
            mp_int::loadBigEndian(&y, start + 1 + half, half);
    // z is still 0 from clearPoint, so with x and y cleared a failed load leaves no usable point.
    if (!valid) {
        mp_int::setZero(&x);
        mp_int::setZero(&y);
        log.logDataHexBytes("eccPoint", bytes, n);
        log.logError("Invalid ANSI X9.63 ECC point.");
        return false;
    }
    coordLen = half;
    mp_int::setDigit(&z, 1);
    return true;
}

bool _svEccPoint::exportEccPoint(int coordLenOut, DataBuffer &out, LogBase &log) const {
    LogContextExitor ctx(log, "exportEccPoint");
    // These limits keep the writes below inside buf, which has room for two coordinates of 256
    // bytes, and keep a long number from starting before its field. Z is not looked at, so the
    // point must already be affine.
    if (coordLenOut <= 0 || coordLenOut > 256 || x.sign || y.sign || mp_int::byteCount(&x) > coordLenOut ||
        mp_int::byteCount(&y) > coordLenOut) {
        log.logError("ECC point does not fit the coordinate size.");
        return false;
    }
    uint8_t buf[1 + 2 * 256] = {0x04};
    const int xl = mp_int::byteCount(&x), yl = mp_int::byteCount(&y);
    // The numbers are set against the right end of their fields and the zeroed buffer supplies the
    // padding: a 31-byte x in a 32-byte field starts at buf[2] and leaves buf[1] zero.
    mp_int::toBigEndian(&x, buf + 1 + coordLenOut - xl);
    mp_int::toBigEndian(&y, buf + 1 + 2 * coordLenOut - yl);
    return out.append(buf, 1 + 2 * static_cast<size_t>(coordLenOut));
}

namespace {

// y^2 = x^3 + a x + b (mod p), in the field's own arithmetic on the curves of fixed-size code.
bool onCurve(int curveId, const EccCurveParams &cp, const mp_int &x, const mp_int &y) {
    if (eccFixedSupports(curveId)) return eccFixedOnCurve(curveId, x, y);
    mp_int lhs, rhs, t;
    // The right side is built as (x^2 + a) x + b, which saves a multiplication. Its sums grow
    // beyond p and are reduced once at the end, before the two sides are compared.
    return mp_int::sqr(&y, &t) == mp_int::kOk && mp_int::mod(&t, &cp.p, &lhs) == mp_int::kOk &&
           mp_int::sqr(&x, &t) == mp_int::kOk && mp_int::add(&t, &cp.a, &t) == mp_int::kOk &&
           mp_int::mul(&t, &x, &t) == mp_int::kOk && mp_int::add(&t, &cp.b, &t) == mp_int::kOk &&
           mp_int::mod(&t, &cp.p, &rhs) == mp_int::kOk && mp_int::compare(&lhs, &rhs) == 0;
}

} // namespace

bool eccValidatePoint(const _svEccCurve &curve, const _svEccPoint &point, LogBase &log) {
    const EccCurveParams *cp = curve.params();
    // cp is tested first because later terms read through it, and the ranges come before the curve
    // equation, which would also accept x + p for x. Format 6 asks for an even y and 7 for an odd
    // one. There is no multiplication by n: with cofactor 1, a point on the curve other than
    // infinity already has order n.
    const bool ok = cp && mp_int::compareDigit(&point.z, 1) == 0 && !point.x.sign && !point.y.sign &&
                    mp_int::compare(&point.x, &cp->p) < 0 && mp_int::compare(&point.y, &cp->p) < 0 &&
                    (point.coordLen == 0 || point.coordLen == static_cast<uint32_t>(curve.size)) &&
                    (point.format == 4 || (point.format == 7) == mp_int::isOdd(&point.y)) &&
                    onCurve(curve.curveId(), *cp, point.x, point.y);
    if (!ok) log.logError("Invalid ECC public point.");
    return ok;
}

} // namespace sarvik

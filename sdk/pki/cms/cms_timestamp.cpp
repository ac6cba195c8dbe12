/*
 * Builds an RFC 3161 time-stamp request, posts it to the authority named in the signing
 * attributes, and accepts the reply only after checking it. getTimestampToken drives the whole
 * path: it hashes the data, calls createTimestampRequest, sends the result over HTTP and passes
 * the reply to verifyTimestampReply. A TimestampQuery carries the imprint and nonce from the
 * request to the check, so both calls must use the same one. The reply is either a full response
 * or a bare token; both end in tspCheckToken, which verifies the signature, then the signers' key
 * usage, then the content. Results are PKI status numbers, where 0 and 1 mean success and -1 and
 * -2 are local failures.
 */
#include "sdk/pki/cms/cms_timestamp.h"

#include <memory>

#include "sdk/core/bytereader.h"
#include "sdk/core/extptrarray.h"
#include "sdk/core/log.h"
#include "sdk/core/xstring.h"
#include "sdk/crypto/hashalg.h"
#include "sdk/crypto/random/randomgen.h"
#include "sdk/doc/clsjsonobject.h"
#include "sdk/pki/cert/pkihttpclient.h"
#include "sdk/pki/cert/systemcerts.h"
#include "sdk/pki/cms/cades.h"
#include "sdk/pki/cms/pkcs7.h"
#include "sdk/pki/x509/derreader.h"
#include "sdk/pki/x509/pkioids.h"
#include "sdk/pki/x509/x509.h"
#include "sdk/pubkey/asn1.h"
#include "sdk/pubkey/keyder.h"

namespace sarvik {

namespace {

const char kTspTimeStampingEku[] = "1.3.6.1.5.5.7.3.8"; // id-kp-timeStamping
// 12 bytes are 96 bits, of which tspDrawNonce leaves 95 random because it clears the top one. The
// encoded content is never longer than this count.
constexpr unsigned kTspNonceBytes = 12;
// Limit for copying a reply into a verbose log: 49999 bytes are still written as Base64, while at
// 50000 only the size is logged.
constexpr uint32_t kTspVerboseReplyMax = 50000;

// The position in the table is the status value, so entries must keep their order. The range test
// comes before the indexing because the value is read from the reply and may be negative or large;
// such values give "unknown".
const char *tspStatusMeaning(int32_t status) {
    static const char *const kMeanings[] = {"granted", "grantedWithMods",   "rejection",
                                            "waiting", "revocationWarning", "revocationNotification"};
    return (status >= 0 && status <= 5) ? kMeanings[status] : "unknown";
}

// Both reply forms record through here, so a bare token's version lands under the same JSON keys
// as a real status.
void tspRecordStatus(int32_t status, LogBase &log) {
    log.logDataLong("PKI_status", status);
    log.updateLastJsonInt("timestampReply.pkiStatus.value", status);
    log.updateLastJsonString("timestampReply.pkiStatus.meaning", tspStatusMeaning(status));
}

// 12 random bytes with the top bit cleared, written as the content octets of a minimal positive
// INTEGER (leading zero octets dropped, one kept in front of a high bit).
bool tspDrawNonce(DataBuffer &out, LogBase &log) {
    uint8_t bytes[kTspNonceBytes];
    if (!genRandomBytes(kTspNonceBytes, bytes)) {
        log.logError("Failed to generate random bytes.");
        return false;
    }
    // Clearing the top bit makes the INTEGER positive. It also guarantees that a high bit found at
    // first below means first is at least 1, so stepping back cannot run before the array.
    bytes[0] &= 0x7f;
    unsigned first = 0;
    while (first < kTspNonceBytes && bytes[first] == 0)
        ++first;
    // Drawn bytes 00 9A ... stop at first = 1 with a high bit, so one zero is taken back and 00 9A
    // ... is written, 12 octets. Bytes 00 05 ... need no zero and give 11 octets starting with 05.
    // If all twelve are zero, first goes from 12 to 11 and a single 00 is written, which is the
    // INTEGER 0.
    if (first == kTspNonceBytes || (bytes[first] & 0x80)) {
        --first;
        bytes[first] = 0;
    }
    return out.append(bytes + first, kTspNonceBytes - first);
}

// Compares octets, not numbers: a nonce with a different count of leading zeros would not match,
// which is why tspDrawNonce already writes the minimal form. The reader is not advanced.
bool tspReaderEquals(const ByteReader &r, const DataBuffer &db) {
    return db.equalsBytes(r.data(), r.remaining());
}

// The fields of a TSTInfo (RFC 3161 section 2.4.2) that answer the request.
struct TspTstInfo {
    int32_t version = 0;
    // These three readers own nothing. The buffer that was parsed must stay alive and unchanged
    // for as long as they are used.
    ByteReader hashOid;
    ByteReader hash;
    ByteReader nonce;
    bool hasNonce = false;
};

// Reads the algorithm and the hash, and refuses anything left over after either. The imprint is
// taken by value, so the caller's reader stays where it was.
bool tspReadImprint(ByteReader imprint, TspTstInfo &out) {
    der::Value alg, oid, hash;
    if (!der::read(imprint, der::kSequence, alg) || !der::read(imprint, der::kOctetString, hash) || !imprint.empty())
        return false;
    if (!der::read(alg.content, der::kOid, oid)) return false;
    der::Value params;
    bool present = false;
    // The algorithm parameters may be an explicit NULL or be absent, since both spellings occur
    // for hash algorithms. Other parameters fail the read.
    if (!der::readOptional(alg.content, der::kNull, params, present) || !alg.content.empty()) return false;
    out.hashOid = oid.content;
    out.hash = hash.content;
    return true;
}

// Strict DER; the fields after the nonce (tsa, extensions) are not needed.
bool tspReadTstInfo(const DataBuffer &der, TspTstInfo &out) {
    ByteReader in(der);
    der::Value top, version, policy, imprint, serial, genTime, skipped, nonce;
    if (!der::read(in, der::kSequence, top) || !in.empty()) return false;
    ByteReader &r = top.content;
    uint8_t v = 0;
    // The version must be exactly one content octet, so out.version ends between 0 and 255.
    if (!der::read(r, der::kInteger, version) || version.content.remaining() != 1 || !version.content.getU8(v))
        return false;
    out.version = v;
    bool present = false;
    // The reads follow the field order of TSTInfo and each one moves r forward, so they cannot be
    // reordered. The optional SEQUENCE and BOOLEAN are accuracy and ordering; they are stepped
    // over only to reach the nonce, and whether they were there does not matter.
    if (!der::read(r, der::kOid, policy) || !der::read(r, der::kSequence, imprint) ||
        !tspReadImprint(imprint.content, out) || !der::read(r, der::kInteger, serial) ||
        !der::read(r, der::kGeneralizedTime, genTime) || !der::readOptional(r, der::kSequence, skipped, present) ||
        !der::readOptional(r, der::kBoolean, skipped, present) ||
        !der::readOptional(r, der::kInteger, nonce, out.hasNonce))
        return false;
    out.nonce = nonce.content;
    return true;
}

// RFC 3161 section 2.4.2: the token answers this request, not another one. info is read from the
// DER and points into it.
bool tspMatchesQuery(const DataBuffer &tstInfoDer, const TimestampQuery *sent, TspTstInfo &info, LogBase &log) {
    // Parsing comes before the test for a null query because tspVerifyBareToken needs info.version
    // even when there is nothing to compare.
    if (!tspReadTstInfo(tstInfoDer, info)) {
        log.logError("The timestamp token's content is not a TSTInfo.");
        return false;
    }
    if (!sent) return true;
    if (!der::oidEquals(info.hashOid, sent->hashOid.getString()) || !tspReaderEquals(info.hash, sent->hash)) {
        log.logError("The timestamp token's messageImprint does not match the request.");
        return false;
    }
    // A nonce is demanded only if one was sent. When the request had none, a nonce in the token is
    // ignored.
    if (!sent->nonce.isEmpty() && (!info.hasNonce || !tspReaderEquals(info.nonce, sent->nonce))) {
        log.logError("The timestamp token's nonce does not match the request.");
        return false;
    }
    return true;
}

// RFC 3161 section 2.3: only a certificate issued for time stamping signs tokens.
bool tspSignersMayTimestamp(Pkcs7 &token, LogBase &log) {
    // With several signers, one unsuitable certificate rejects the token. A count of zero skips
    // the loop and is refused by the final return.
    const int count = token.numSignerCerts();
    for (int i = 0; i < count; ++i) {
        SarvikX509 *cert = token.getSignerCert(i);
        bool present = false;
        ExtPtrArraySb oids;
        oids.setOwnsObjects(true);
        // A certificate without the extension is refused too, although in general its absence
        // means unrestricted use.
        if (!cert || !cert->getExtendedKeyUsage(present, oids, log) || !present ||
            !oids.containsExact(kTspTimeStampingEku)) {
            log.logError("The timestamp token's signer lacks the timeStamping extended key usage.");
            return false;
        }
    }
    return count > 0;
}

// Loads and verifies a token (a SignedData ContentInfo) and checks what it says: 0 with its TSTInfo
// in content and read into info, -1 when it does not load, -2 when a check fails.
int32_t tspCheckToken(const DataBuffer &der, SystemCerts &certs, const TimestampQuery *sent, DataBuffer &content,
                      TspTstInfo &info, LogBase &log) {
    Pkcs7 token;
    bool useMsCryptoApi = false;
    if (!token.loadPkcs7Der(der, nullptr, kPkcs7SignedData, useMsCryptoApi, &certs, log)) {
        log.logError("Failed to load timestamp DER.");
        return -1;
    }
    // Verification runs with default options, not with those of the signature being created.
    _clsCades defaults;
    // This call fills content, which tspMatchesQuery parses afterwards, so the signature check has
    // to come first.
    if (!token.verifyOpaque(content, defaults, certs, log)) {
        log.logError("Timestamp token verification failed.");
        return -2;
    }
    if (!tspSignersMayTimestamp(token, log) || !tspMatchesQuery(content, sent, info, log)) return -2;
    return 0;
}

// The first form: a TimeStampResp whose status has been read.
int32_t tspVerifyResponse(Asn1 &root, int32_t status, SystemCerts &certs, const TimestampQuery *sent, DataBuffer &token,
                          LogBase &log) {
    // Recorded before the status is judged, so a refusal by the authority also shows in the JSON
    // log.
    tspRecordStatus(status, log);
    if (status != 0 && status != 1) return status;
    // Item 0 is the status structure and item 1 the token. A reply that claims success but has no
    // item 1 ends with -1.
    Asn1 *tokenNode = root.getSubItem(1);
    if (!tokenNode) {
        log.logError("Unexpected ASN.1 (2)");
        return -1;
    }
    if (!tokenNode->encodeDer(token, false, log)) {
        token.clear();
        log.logError("Failed to encode timestamp token to DER.");
        return -1;
    }
    DataBuffer tstInfo;
    TspTstInfo info;
    const int32_t checked = tspCheckToken(token, certs, sent, tstInfo, info, log);
    if (checked != 0) return checked;
    log.logDataBase64Bytes("timestampTokenOriginalData", tstInfo.getData(), tstInfo.getSize());
    log.logInfo("Timestamp token signature is valid.");
    return status;
}

// The second form: the token alone. Its TSTInfo's leading integer (the version) stands for the
// status, and the token is delivered when it says granted.
int32_t tspVerifyBareToken(Asn1 &root, SystemCerts &certs, const TimestampQuery *sent, DataBuffer &token,
                           LogBase &log) {
    log.logInfo("This is PKCS7 signedData.");
    DataBuffer der, tstInfo;
    if (!root.encodeDer(der, false, log)) {
        log.logError("Unexpected ASN.1");
        return -1;
    }
    TspTstInfo info;
    const int32_t checked = tspCheckToken(der, certs, sent, tstInfo, info, log);
    if (checked != 0) return checked;
    log.logInfo("Extracted contents of PKCS7 signed data.");
    log.logDataBase64Bytes("contents", tstInfo.getData(), tstInfo.getSize());
    tspRecordStatus(info.version, log);
    if ((info.version == 0 || info.version == 1) && !token.appendDb(der)) return -1;
    return info.version;
}

// The login and password of the JSON on the client for the length of one request, and emptied
// after it; nothing is touched when the JSON lacks either.
class TspLoginScope {
public:
    // Keeps a reference to the client, so the scope must end before the client does. A missing
    // login or password leaves m_set and m_ok at false and true: the request goes ahead with
    // whatever the client already holds.
    TspLoginScope(ClsJsonObject &attrs, PkiHttpClient &http) : m_http(http), m_set(false), m_ok(true) {
        LogNull quiet;
        StringBuffer login, password;
        password.setSecure(true);
        if (!attrs.stringAtPath("timestampToken.tsaUsername", login, quiet) ||
            !attrs.stringAtPath("timestampToken.tsaPassword", password, quiet))
            return;
        XString x, secret;
        secret.setSecure(true);
        // Set before the copies are tried, so that the destructor empties the client even when a
        // copy fails and ok() is false.
        m_set = true;
        m_ok = x.setFromUtf8(login.getString()) && secret.setFromUtf8(password.getString());
        m_http.setLogin(x);
        m_http.setPassword(secret);
    }
    ~TspLoginScope() {
        if (!m_set) return;
        XString empty;
        m_http.setLogin(empty);
        m_http.setPassword(empty);
    }
    TspLoginScope(const TspLoginScope &) = delete;
    TspLoginScope &operator=(const TspLoginScope &) = delete;

    // False when the credentials could not be copied whole (no memory): no request then.
    bool ok() const { return m_ok; }

private:
    PkiHttpClient &m_http;
    bool m_set;
    bool m_ok;
};

} // namespace

bool createTimestampRequest(const char *hashName, const char *hashB64, const char *policyOid, bool addNonce,
                            bool certReq, DataBuffer &request, TimestampQuery *sent, LogBase &log) {
    LogContextExitor ctx(log, "createTimestampRequest");
    log.logDataStr("hashAlg", hashName);
    log.logDataStr("hashVal64", hashB64);
    log.logDataStr("policyOid", policyOid);
    log.logDataBool("addNonce", addNonce);
    log.logDataBool("reqTsaCert", certReq);
    request.clear();
    TimestampQuery local;
    // The request is always built from a query, the caller's or a local one, so the encoded values
    // and those later compared are the same. Its fields are cleared first because the code below
    // appends to them and a reused query would otherwise mix two requests.
    TimestampQuery &query = sent ? *sent : local;
    query.hashOid.clear();
    query.hash.clear();
    query.nonce.clear();
    StringBuffer policy(policyOid);
    policy.trimWhitespace();
    if (!hashAlgIdToOidText(hashAlgIdFromName(hashName), query.hashOid)) {
        log.logError("The hash algorithm has no OID.");
        return false;
    }
    if (!query.hash.appendEncodedByName(hashB64, "base64") || query.hash.isEmpty()) {
        log.logError("The hash is not Base64.");
        return false;
    }
    if (addNonce && !tspDrawNonce(query.nonce, log)) return false;

    RcRef<Asn1> req(Asn1::newSequence());
    RcRef<Asn1> imprint(Asn1::newSequence());
    // Children are appended in the order they appear in the encoding: version, imprint, then
    // policy and nonce if wanted, then certReq. The chain stops at the first failure, and
    // release() hands the finished imprint over to req.
    bool ok = req && imprint && appendAlgorithmId(*imprint, query.hashOid.getString(), Asn1::newNull()) &&
              imprint->appendSubItem(Asn1::newOctetString(query.hash.getData(), query.hash.getSize())) &&
              req->appendSubItem(Asn1::newInteger(1)) && req->appendSubItem(imprint.release());
    if (ok && !policy.isEmpty()) {
        Asn1 *oid = Asn1::newOid(policy.getString());
        if (!oid) log.logError("The policy is not an OID.");
        ok = oid && req->appendSubItem(oid);
    }
    if (ok && addNonce) ok = req->appendSubItem(Asn1::newIntegerBytes(query.nonce.getData(), query.nonce.getSize()));
    ok = ok && req->appendSubItem(Asn1::newBoolean(certReq)) && req->encodeDer(request, false, log);
    // A failed encoding may have written part of the output, so the caller gets an empty buffer
    // instead.
    if (!ok) request.clear();
    return ok;
}

int32_t verifyTimestampReply(const DataBuffer &reply, SystemCertsHolder &holder, const TimestampQuery *sent,
                             DataBuffer &token, LogBase &log) {
    LogContextExitor ctx(log, "verifyTimestampReply");
    // Cleared before the first possible return, so an early failure cannot leave an older token in
    // the caller's buffer.
    token.clear();
    SystemCerts *certs = holder.getSystemCerts();
    if (!certs) {
        log.logError("No system certs for verification.");
        return -1;
    }
    log.logDataUint("szReply", reply.getSize());
    if (log.isVerbose() && reply.getSize() < kTspVerboseReplyMax)
        log.logDataBase64Bytes("tspReply", reply.getData(), reply.getSize());
    RcRef<Asn1> root(DecodeToAsn(reply.getData(), reply.getSize(), nullptr, log));
    if (!root) {
        log.logError("Failed to ASN.1 decode timestamp reply.");
        return -1;
    }
    Asn1 *first = root->isConstructed() ? root->getSubItem(0) : nullptr;
    int32_t status = 0;
    // The first child tells the two forms apart. A response starts with a SEQUENCE whose first
    // item is the status INTEGER; a bare token is a ContentInfo, which starts with the signedData
    // OID. Whatever fits neither ends with -1.
    if (root->getTagClass() == kAsnUniversal && root->isSequence() && first && first->getTagClass() == kAsnUniversal &&
        first->isSequence() && first->isConstructed() && first->getChildInteger(0, status))
        return tspVerifyResponse(*root, status, *certs, sent, token, log);
    StringBuffer oid;
    if (first && first->getTagClass() == kAsnUniversal && first->getOidText(oid)) {
        log.logDataSb("sbOid", oid);
        if (oid.equals(kOidSignedData)) return tspVerifyBareToken(*root, *certs, sent, token, log);
    }
    log.logError("Unexpected ASN.1");
    return -1;
}

bool getTimestampToken(ClsJsonObject &signingAttrs, const DataBuffer &toStamp, _clsCades &cades, DataBuffer &token,
                       LogBase &log) {
    LogContextExitor ctx(log, "getTimestampToken");
    token.clear();
    LogNull quiet;
    StringBuffer url, policy, hashName;
    if (!signingAttrs.stringAtPath("timestampToken.tsaUrl", url, quiet)) {
        log.logError("timestampToken.tsaUrl is missing.  (The SigningAttributes property must include a "
                     "timestampToken.tsaUrl member.)");
        return false;
    }
    if (!signingAttrs.stringAtPath("timestampToken.policyOid", policy, quiet)) policy.clear();
    if (!signingAttrs.stringAtPath("timestampToken.hashAlg", hashName, quiet)) hashName.clear();
    // The digest is computed from hashId, while the request derives its OID from hashName. The
    // fallback therefore sets both to SHA-256; changing only one would announce a different hash
    // from the one used.
    int hashId = hashName.isEmpty() ? 0 : hashAlgIdFromName(hashName.getString());
    if (hashId == 0) {
        hashId = kHashSha256;
        if (!hashName.setString("sha256")) return false;
    }
    const bool addNonce = signingAttrs.boolAtPath("timestampToken.addNonce");
    const bool certReq = signingAttrs.boolAtPath("timestampToken.requestTsaCert");

    // Declared at function level because the client's certificates are still needed by
    // verifyTimestampReply after the request. A client from cades is only borrowed and is not
    // deleted here.
    std::unique_ptr<PkiHttpClient> temporary;
    PkiHttpClient *http = cades.m_tsaHttp;
    if (!http) {
        temporary.reset(PkiHttpClient::createClient());
        http = temporary.get();
    }
    if (!http) {
        log.logError("No HTTP client for the time-stamp request.");
        return false;
    }

    DataBuffer digest, request, reply;
    StringBuffer digest64;
    TimestampQuery sent;
    if (!hashBytesToDb(toStamp.getData(), toStamp.getSize(), hashId, digest) ||
        !digest.encodeToSb("base64", digest64)) {
        log.logError("Failed to hash the bytes to stamp.");
        return false;
    }
    if (!createTimestampRequest(hashName.getString(), digest64.getString(), policy.getString(), addNonce, certReq,
                                request, &sent, log))
        return false;
    {
        // The inner block ends the login scope right after the request, on the failing return as
        // well, so the credentials are off the client before the reply is examined.
        TspLoginScope login(signingAttrs, *http);
        XString target;
        int status = 0;
        if (!login.ok() || !target.setFromUtf8(url.getString()) ||
            !http->binaryRequest("POST", target, request, "application/timestamp-query", &status, reply,
                                 cades.m_socketParams, log))
            return false;
    }
    const int32_t status = verifyTimestampReply(reply, http->getSystemCerts(), &sent, token, log);
    if (status != 0 && status != 1) {
        // verifyTimestampReply may leave a token here that failed its checks. Clearing it ensures
        // that false always comes with an empty token.
        token.clear();
        log.logError("Timestamp server reply does not indicate success.");
        return false;
    }
    return true;
}

} // namespace sarvik

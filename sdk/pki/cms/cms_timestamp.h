// RFC 3161 time stamps for CAdES-T signatures: the TimeStampReq, its POST to the time-stamping
// authority (TSA) named in the signing-attributes JSON, and the check of the TimeStampResp.
//
// A verified token is not a trust decision: its CMS signature is valid with the certificates it
// carries (and those of the collection), and the TSTInfo answers the request, but the TSA's chain is
// not required to end at a trust anchor. Whoever relies on the time judges the TSA.
#pragma once

#include <cstdint>

#include "sdk/core/databuffer.h"
#include "sdk/core/stringbuffer.h"

namespace sarvik {

class ClsJsonObject;
class DataBuffer;
class _clsCades;
class LogBase;
class SystemCertsHolder;

// What a request asked for, which the TSTInfo of the reply must echo (RFC 3161 section 2.4.2).
struct TimestampQuery {
    StringBuffer hashOid; // dotted OID of the imprint's hash
    DataBuffer hash;      // the imprint's hashed message
    DataBuffer nonce;     // content octets of the nonce INTEGER; empty when none was sent
};

// Writes the DER TimeStampReq into request (cleared first): version 1, the imprint of the named hash
// (a name the hash table does not know means SHA-1) over the Base64 digest, the trimmed policy OID
// when not empty, a 96-bit positive nonce when asked, and certReq written out in every case. sent,
// when given, receives the imprint and nonce. False when the hash has no OID, the digest is not
// Base64 or the policy is not an OID, or the random generator fails.
[[nodiscard]] bool createTimestampRequest(const char *hashName, const char *hashB64, const char *policyOid,
                                          bool addNonce, bool certReq, DataBuffer &request, TimestampQuery *sent,
                                          LogBase &log);

// Checks a TimeStampResp (or a bare SignedData token) with the holder's certificates, which also
// receive those the token carries. Returns the PKIStatus (0 to 5, or another received value; a
// status other than 0 and 1 is returned before the token is looked at), -1 when the reply or token
// does not read or load, -2 when the token's signature does not verify, its signer lacks the
// timeStamping extended key usage, or its TSTInfo does not answer sent (imprint and nonce; not
// compared when sent is null). A TimeStampResp's token DER goes to token as soon as it is read and
// stays there whatever the verdict, so that it can be examined: only a status of 0 or 1 makes it a
// token to use. A bare token is handed over only then.
[[nodiscard]] int32_t verifyTimestampReply(const DataBuffer &reply, SystemCertsHolder &certs,
                                           const TimestampQuery *sent, DataBuffer &token, LogBase &log);

// Obtains a token over toStamp from the TSA of the "timestampToken" members of signingAttrs,
// through the cades HTTP client (or a temporary one), and checks it with that client's
// certificates. A login and password from the JSON hold for this request only.
[[nodiscard]] bool getTimestampToken(ClsJsonObject &signingAttrs, const DataBuffer &toStamp, _clsCades &cades,
                                     DataBuffer &token, LogBase &log);

} // namespace sarvik

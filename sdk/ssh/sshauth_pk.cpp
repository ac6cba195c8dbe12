// Public-key user authentication (RFC 4252 section 7): the query, the signed request for DSA, RSA
// (of the kind server-sig-algs chose), ECDSA and Ed25519 keys, and the optional password step.

#include <cstring>

#include "sdk/core/extptrarray.h"
#include "sdk/core/log.h"
#include "sdk/core/xstring.h"
#include "sdk/crypto/hashalg.h"
#include "sdk/net/socketparams.h"
#include "sdk/pubkey/privatekeyops.h"
#include "sdk/pubkey/publickey.h"
#include "sdk/pubkey/sshkeyblob.h"
#include "sdk/ssh/sshauthreq.h"
#include "sdk/ssh/sshmsgparse.h"
#include "sdk/ssh/sshtransport.h"
#include "sdk/ssh/sshwire.h"

namespace sarvik {

namespace {

// The signed request of an Ed25519 key is bounded, so a user name of any size is refused before
// anything is sent rather than signed.
const uint32_t kEd25519MaxSigned = 400;

// The SSH algorithm name of the key, null for a key type SSH cannot use.
const char *pkAlgorithmName(const _svPublicKey &key, int rsaKind, LogBase &log) {
    if (key.isDsa()) {
        log.logInfo("Using a DSA key.");
        return "ssh-dss";
    }
    if (key.isRsa()) {
        log.logInfo("Using an RSA key.");
        // An rsaKind that is neither of the two SHA-2 kinds falls back to "ssh-rsa". The name
        // returned here goes into the request and also picks the hash in userAuthHashId, so the
        // two can't disagree.
        const char *name =
            rsaKind == kSshRsaSha256 ? "rsa-sha2-256" : (rsaKind == kSshRsaSha512 ? "rsa-sha2-512" : "ssh-rsa");
        if (rsaKind != kSshRsaSha1) log.logInfo(rsaKind == kSshRsaSha256 ? "Using rsa-sha2-256" : "Using rsa-sha2-512");
        return name;
    }
    if (key.isEd25519()) {
        log.logInfo("Using an Ed25519 key.");
        return "ssh-ed25519";
    }
    if (key.isEcdsa()) {
        const int bits = key.getBitLength();
        // The key size alone picks the curve name: 256 bits gives nistp256, 384 gives nistp384,
        // and 521 is above 384 and gives nistp521. userAuthHashId splits at the same two sizes, so
        // a change here has to be made there too.
        const char *name =
            bits <= 256 ? "ecdsa-sha2-nistp256" : (bits > 384 ? "ecdsa-sha2-nistp521" : "ecdsa-sha2-nistp384");
        StringBuffer info("Using an ");
        (void)info.append2(name, " key.");
        log.logInfo(info.getString());
        return name;
    }
    // sshAuthenticatePk tests for this null before it builds any request.
    return nullptr;
}

// The hash of the signed data: the RSA algorithm's, SHA-1 for DSA, by curve size for ECDSA (RFC 5656
// section 6.2.1). Ed25519 signs the data itself.
int userAuthHashId(int keyType, int keyBits, const char *alg) {
    if (keyType == kKeyRsa) {
        // RSA is the one key type whose hash depends on the algorithm name rather than on the key,
        // since the same key can sign under three names. Any name other than the two SHA-2 ones
        // means SHA-1.
        if (std::strcmp(alg, "rsa-sha2-256") == 0) return kHashSha256;
        return std::strcmp(alg, "rsa-sha2-512") == 0 ? kHashSha512 : kHashSha1;
    }
    if (keyType == kKeyEcc) return keyBits <= 256 ? kHashSha256 : (keyBits <= 384 ? kHashSha384 : kHashSha512);
    return keyType == kKeyDsa ? kHashSha1 : kHashNone;
}

// Signs data with the hash that fits the key and algorithm. DSA, RSA and ECDSA keys sign a digest
// computed here, and a failed hash stops the call before the key is used.
bool signUserAuthData(PrivateKeyOps &key, const char *alg, const DataBuffer &data, DataBuffer &sig, LogBase &log) {
    KeySignRequest req;
    req.hashId = userAuthHashId(key.keyType(), key.keyBits(), alg);
    req.form = SigForm::Ssh;
    // Ed25519 does its own hashing over the full message, so the data goes in undigested although
    // the method is called signDigest. This return has to come before the hashing step, because
    // the hash id is kHashNone for this type.
    if (key.keyType() == kKeyEd25519) return key.signDigest(req, data.getData(), data.getSize(), sig, log);
    DataBuffer digest;
    return hashBytesToDb(data.getData(), data.getSize(), req.hashId, digest) &&
           key.signDigest(req, digest.getData(), digest.getSize(), sig, log);
}

} // namespace

// Wraps signUserAuthData with the logging for each key type. On success sig holds only the
// signature; pkSignedRequest adds the algorithm name and the length prefixes around it.
bool SshTransportImpl::signForUserAuth(PrivateKeyOps &key, const char *alg, const DataBuffer &data, DataBuffer &sig,
                                       LogBase &log) {
    const int type = key.keyType();
    if (!signUserAuthData(key, alg, data, sig, log)) {
        if (type == kKeyRsa) log.logError("Failed to create RSA signature.");
        if (type == kKeyDsa) log.logError("Failed to create DSA signature.");
        if (type == kKeyEcc) log.logError("Failed to create ECDSA signature.");
        return false;
    }
    if (type == kKeyRsa) {
        log.logDataUint("rsaSigLen", sig.getSize());
        log.updateLastJsonString("public_key_type", "rsa");
    } else if (type == kKeyDsa) {
        log.logDataUint("dssSigLen", sig.getSize());
        log.updateLastJsonString("public_key_type", "dsa");
    } else {
        // ECDSA records the full algorithm name, so the log also shows the curve, for example
        // "ecdsa-sha2-nistp384".
        log.updateLastJsonString("public_key_type", type == kKeyEcc ? alg : "ed25519");
    }
    return true;
}

// Runs the login in a fixed order: service request, key checks, unsigned query, signed request.
// The return value is the verdict. resultCode starts at 0 and names the kind of failure where one
// is set, but some local failures, such as a user name that is too long, return false and leave it
// 0.
bool SshTransportImpl::sshAuthenticatePk(XString &user, const char *password, _svPublicKey &key, int &resultCode,
                                         SocketParams &sp, LogBase &log) {
    CritSecExitor lock(*this);
    LogContextExitor ctx(log, "sshAuthenticatePk");
    StringBuffer fingerprint;
    // The fingerprint is only for the log, so a failure to compute it doesn't stop the login.
    if (key.getSshFingerprint(fingerprint, log)) log.logDataSb("keyFingerprint", fingerprint);
    resultCode = 0;
    // SSH requires the user authentication service to be accepted before a USERAUTH_REQUEST may be
    // sent, so this comes ahead of the query.
    if (!requestUserAuthService(sp, log)) {
        resultCode = kAuthCodeIo;
        return false;
    }
    SshAuthRequest req;
    req.method = "publickey";
    req.algorithm = pkAlgorithmName(key, m_userAuthRsaSigKind, log);
    // A key without its private half could still pass the query, which needs only the public blob,
    // but could not sign afterwards. It is turned away here before the query goes out.
    if (!req.algorithm || !key.isPrivateKey()) {
        log.logError("Must be a DSA or RSA key.");
        resultCode = kAuthCodeKey;
        return false;
    }
    if (!keyToPublicKeyBlob(key, req.keyBlob, log)) {
        log.logError("Failed to get public key blob.");
        resultCode = kAuthCodeKey;
        return false;
    }
    if (!req.user.append(user.getUtf8(), user.getSizeUtf8())) return false;
    if (key.isEd25519()) {
        // The signed data's size is known before anything is sent.
        DataBuffer probe;
        // The flag is set so that the probe has the form of the message that will be signed.
        req.signedRequest = true;
        if (!sshBuildAuthRequest(req, probe)) return false;
        // Counts the request, the session id with its 4-byte length, and a fixed 64. With a
        // 32-byte session id and the standard 51-byte key blob, the request is 107 bytes plus the
        // user name, so the sum is 207 plus the name: 193 bytes reach exactly 400 and pass, 194
        // are refused.
        if (probe.getSize() + 4 + m_sessionId.getSize() + 64 > kEd25519MaxSigned) {
            log.logError("username too long.");
            return false;
        }
        // The same req is used for the query next, which must go out with the flag false because
        // it carries no signature. pkSignedRequest sets it again.
        req.signedRequest = false;
    }
    if (!pkQuery(req, resultCode, sp, log)) return false;
    return pkSignedRequest(req, key, user, password, resultCode, sp, log);
}

// Asks whether the server would take this key before a signature is made. True means go on to the
// signed request, which does not require that the server said yes; see the failure branch.
bool SshTransportImpl::pkQuery(SshAuthRequest &req, int &resultCode, SocketParams &sp, LogBase &log) {
    if (!sendUserAuthRequest(req, "USERAUTH_REQUEST (publickey)", sp, log)) {
        log.logError("Error sending public-key check");
        resultCode = kAuthCodeIo;
        return false;
    }
    log.logInfo("Sent public-key request.");
    DataBuffer reply;
    if (!readAuthReply(reply, sp, log)) {
        log.logError("Error reading public key auth response.");
        resultCode = kAuthCodeIo;
        return false;
    }
    const uint32_t type = sshPayloadType(reply);
    // Message number 60 is shared by several authentication methods and gets its meaning from the
    // request it answers. After a publickey query it means the key is acceptable.
    if (type == kSshMsgUserAuth60) {
        log.logInfo("OK to proceed with publickey authentication.");
        return true;
    }
    if (type == kSshMsgUserAuthFailure) {
        ExtPtrArraySb methods;
        methods.setOwnsObjects(true);
        bool partial = false;
        if (parseUserAuthFailure(reply, methods, partial, log)) {
            XString joined;
            (void)methods.joinStrings(",", joined);
            log.logDataStr("AuthList", joined.getUtf8());
            transcriptFailure(partial, joined.getUtf8());
            // A refused query is not final while the server still lists publickey. A list of
            // "publickey,password" goes on to the signed request, while "password" alone ends with
            // kAuthCodeNoMethod, as does a failure message that can't be parsed.
            if (methods.containsString("publickey", true)) {
                log.logInfo("Proceeding with publickey authentication...");
                return true;
            }
        }
        log.logError("Authentication failed or partial success. (3)");
        log.logDataBool("PartialSuccess3", partial);
        resultCode = kAuthCodeNoMethod;
    } else {
        log.logError("Unable to proceed with publickey authentication.");
        resultCode = kAuthCodeProtocol;
    }
    log.updateLastJsonString("authResult", "failed");
    log.updateLastJsonString("authFailReason", "Publickey authentication not supported by the server");
    return false;
}

// Builds the request, signs it together with the session id, appends the signature and acts on the
// answer. A true return can also come from the password step that pkRejected may start.
bool SshTransportImpl::pkSignedRequest(SshAuthRequest &req, _svPublicKey &key, XString &user, const char *password,
                                       int &resultCode, SocketParams &sp, LogBase &log) {
    req.signedRequest = true;
    DataBuffer msg, signedData, sig, sigField;
    // The signature covers the length-prefixed session id followed by the request up to and
    // including the key blob. The session id ties the signature to this connection. msg must not
    // change between this copy and the append of the signature, or the server would verify
    // different bytes.
    if (!sshBuildAuthRequest(req, msg) || !sshPackBinaryString(m_sessionId, signedData) || !signedData.appendDb(msg))
        return false;
    RcRef<MemoryPrivateKey> signer(MemoryPrivateKey::createOver(key, nullptr));
    if (!signer) return false;
    if (!signForUserAuth(*signer.get(), req.algorithm, signedData, sig, log)) {
        if (!key.isEd25519()) resultCode = kAuthCodeKey;
        return false;
    }
    // The signature field is nested: algorithm name and signature, each with a length, are packed
    // together and then added to msg as one string. For Ed25519 that is 4 + 11 + 4 + 64 = 83
    // bytes, or 87 with the outer length.
    if (!sshPackCString(req.algorithm, sigField) || !sshPackBinaryString(sig, sigField) ||
        !sshPackBinaryString(sigField, msg))
        return false;
    if (!sendMessage("USERAUTH_REQUEST (publickey)", nullptr, msg, sp, log)) {
        log.logError("Error sending public-key with signature");
        resultCode = kAuthCodeIo;
        return false;
    }
    log.logInfo("Sent public-key request with signature.");
    DataBuffer reply;
    // A SERVICE_ACCEPT arriving at this point is logged and skipped, and the next reply is read.
    // The loop ends on another message type or a read error.
    do {
        if (!readAuthReply(reply, sp, log)) {
            log.logError("Error reading final public key auth response.");
            resultCode = kAuthCodeIo;
            return false;
        }
        if (sshPayloadType(reply) == kSshMsgServiceAccept) log.logInfo("Received unexpected SERVICE_ACCEPT.");
    } while (sshPayloadType(reply) == kSshMsgServiceAccept);
    const uint32_t type = sshPayloadType(reply);
    if (type == kSshMsgUserAuthSuccess) {
        log.logInfo("Public-key authentication succeeded.");
        log.updateLastJsonString("authResult", "success");
        log.updateLastJsonString("authSuccessReason", "Key is correct");
        // Delayed compression may begin only once authentication has succeeded, so it is started
        // on the success paths alone, here and in pkPasswordStep.
        startDelayedCompression(log);
        return true;
    }
    if (type == kSshMsgUserAuthFailure) return pkRejected(reply, user, password, resultCode, sp, log);
    log.logError("Publickey authentication failed.");
    log.logDataUint("msgType", type);
    resultCode = kAuthCodeProtocol;
    log.updateLastJsonString("authResult", "failed");
    log.updateLastJsonString("authFailReason", "Protocol error");
    return false;
}

// A USERAUTH_FAILURE to the signed request: the key was refused, or accepted with another method
// still to go (partial success), which the password step may complete.
bool SshTransportImpl::pkRejected(const DataBuffer &reply, XString &user, const char *password, int &resultCode,
                                  SocketParams &sp, LogBase &log) {
    ExtPtrArraySb methods;
    methods.setOwnsObjects(true);
    bool partial = false;
    // Without a parsed message neither the partial flag nor the method list can be relied on, so
    // the password step is not considered.
    if (!parseUserAuthFailure(reply, methods, partial, log)) {
        log.logError("Failed to parse user auth failure message.");
        resultCode = kAuthCodeProtocol;
        log.updateLastJsonString("authFailReason", "Protocol error");
        return false;
    }
    log.logError("Authentication failed or partial success. (4)");
    log.logDataBool("PartialSuccess4", partial);
    if (!partial) {
        log.logError("When partial success is 0, it means you are NOT using the correct private key that corresponds "
                     "to the public key installed in the SSH user account.");
        log.logError("(less common) It can also mean that Sarvik tried to use rsa-sha2-256 for the authentication, "
                     "because the server indicated it supports rsa-sha2-256, but does not actually support it for "
                     "PK authentication.");
        log.logError("A workaround is to set the UncommonOptions property equal to \"ForceUserAuthRsaSha1\" and then "
                     "re-try.");
    }
    XString joined;
    (void)methods.joinStrings(",", joined);
    log.logDataStr("AuthList", joined.getUtf8());
    transcriptFailure(partial, joined.getUtf8());
    // A refused key normally ends the login even when a password was supplied. The password is
    // tried after a refusal only with the PubkeyOrPassword option, and after partial success
    // without it.
    const bool tryPassword = partial || log.hasUncommonOption("PubkeyOrPassword");
    if (!partial && tryPassword) log.logInfo("publickey not accepted, but continuing to authenticate the password...");
    // Only a null password skips the step; an empty string is still sent. The server must also
    // list the password method.
    if (tryPassword && password && methods.containsString("password", true))
        return pkPasswordStep(user, password, partial, resultCode, sp, log);
    log.logError("Publickey authentication failed..");
    resultCode = kAuthCodeRejected;
    log.updateLastJsonString("authResult", "failed");
    log.updateLastJsonString("authFailReason", "Key or username is incorrect");
    return false;
}

// Sends one password request on the same connection after the key step. keyAccepted changes only
// what is logged, not what is sent.
bool SshTransportImpl::pkPasswordStep(XString &user, const char *password, bool keyAccepted, int &resultCode,
                                      SocketParams &sp, LogBase &log) {
    log.updateLastJsonString("partialAuthResult", keyAccepted
                                                      ? "publickey success. continue to authenticate with password..."
                                                      : "publickey failed. continue to authenticate with password...");
    log.logInfo("Continuing to authenticate with the password...");
    // A fresh request is built, so no publickey field carries over from the earlier one.
    SshAuthRequest req;
    req.method = "password";
    if (!req.user.append(user.getUtf8(), user.getSizeUtf8()) || !req.secret.append(password, std::strlen(password)))
        return false;
    if (!sendUserAuthRequest(req, "USERAUTH_REQUEST (password)", sp, log)) {
        log.logError("Error sending login/password");
        resultCode = kAuthCodeIo;
        return false;
    }
    DataBuffer reply;
    if (!readAuthReply(reply, sp, log)) {
        log.logError("Error reading PWPK user auth response.");
        resultCode = kAuthCodeIo;
        return false;
    }
    const uint32_t type = sshPayloadType(reply);
    if (type == kSshMsgUserAuthSuccess) {
        log.logInfo("Password authentication successful..");
        log.updateLastJsonString("authResult", "success");
        log.updateLastJsonString("authSuccessReason", "Key and password are both correct");
        startDelayedCompression(log);
        return true;
    }
    // Anything but success or failure ends the login as a protocol error. That includes message
    // 60, which in answer to a password request asks for a password change.
    if (type != kSshMsgUserAuthFailure) {
        log.logError("Password authentication failed.");
        resultCode = kAuthCodeProtocol;
        log.updateLastJsonString("authFailReason", "Protocol error");
        return false;
    }
    log.logError("Received SSH2_MSG_USERAUTH_FAILURE response.");
    ExtPtrArraySb methods;
    methods.setOwnsObjects(true);
    bool partial = false;
    if (parseUserAuthFailure(reply, methods, partial, log) && partial) {
        // The password was taken but the server wants yet another method: not a login.
        XString joined;
        (void)methods.joinStrings(",", joined);
        log.updateLastJsonString("partialAuthResult", joined.getUtf8());
        resultCode = kAuthCodeNoMethod;
        log.updateLastJsonString("authResult", "failed");
        log.updateLastJsonString("authFailReason", "Additional authentication required");
        return false;
    }
    // Reached on a plain refusal and also when the failure message can't be parsed; both are
    // reported as a rejected password.
    userAuthNonSuccess(reply, log);
    resultCode = kAuthCodeRejected;
    log.updateLastJsonString("authResult", "failed");
    log.updateLastJsonString("authFailReason", "Password is incorrect");
    return false;
}

} // namespace sarvik

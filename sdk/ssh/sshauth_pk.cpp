// Public-key user authentication (RFC 4252 section 7): the query, the signed request for DSA, RSA
// (of the kind server-sig-algs chose), ECDSA and Ed25519 keys, and the optional password step.

#include <cstring>

#include "sdk/core/extptrarray.h"
#include "sdk/core/log.h"
#include "sdk/core/xstring.h"
#include "sdk/crypto/hashalg.h"
#include "sdk/crypto/random/prng.h"
#include "sdk/net/socketparams.h"
#include "sdk/pubkey/dsasig.h"
#include "sdk/pubkey/ecckey.h"
#include "sdk/pubkey/ed25519.h"
#include "sdk/pubkey/ed25519key.h"
#include "sdk/pubkey/publickey.h"
#include "sdk/pubkey/rsa2.h"
#include "sdk/pubkey/rsapadding.h"
#include "sdk/pubkey/sshkeyblob.h"
#include "sdk/ssh/sshauthreq.h"
#include "sdk/ssh/sshmsgparse.h"
#include "sdk/ssh/sshtransport.h"
#include "sdk/ssh/sshwire.h"

namespace sarvik {

namespace {

// Ed25519 signing needs the message plus 64 bytes in one buffer; longer requests are refused.
const uint32_t kEd25519MaxSigned = 400;

// The SSH algorithm name of the key, null for a key type SSH cannot use.
const char *pkAlgorithmName(const _svPublicKey &key, int rsaKind, LogBase &log) {
    if (key.isDsa()) {
        log.logInfo("Using a DSA key.");
        return "ssh-dss";
    }
    if (key.isRsa()) {
        log.logInfo("Using an RSA key.");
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
        const char *name =
            bits <= 256 ? "ecdsa-sha2-nistp256" : (bits > 384 ? "ecdsa-sha2-nistp521" : "ecdsa-sha2-nistp384");
        StringBuffer info("Using an ");
        (void)info.append2(name, " key.");
        log.logInfo(info.getString());
        return name;
    }
    return nullptr;
}

bool signRsa(const _svPublicKey &key, const char *alg, const DataBuffer &data, DataBuffer &sig, LogBase &log) {
    const int hashId = std::strcmp(alg, "rsa-sha2-256") == 0
                           ? kHashSha256
                           : (std::strcmp(alg, "rsa-sha2-512") == 0 ? kHashSha512 : kHashSha1);
    DataBuffer digest;
    if (!hashBytesToDb(data.getData(), data.getSize(), hashId, digest) ||
        !Rsa2::padAndSignHash(digest.getData(), digest.getSize(), kRsaPkcs1v15, hashId, 0, *key.getRsaKey(), 1, true,
                              sig, log)) {
        log.logError("Failed to create RSA signature.");
        return false;
    }
    log.logDataUint("rsaSigLen", sig.getSize());
    log.updateLastJsonString("public_key_type", "rsa");
    return true;
}

bool signDsa(const _svPublicKey &key, const DataBuffer &data, DataBuffer &sig, LogBase &log) {
    DataBuffer digest;
    if (!hashBytesToDb(data.getData(), data.getSize(), kHashSha1, digest) ||
        !dsaSignHashSsh(digest.getData(), digest.getSize(), *key.getDsaKey(), sig, log)) {
        log.logError("Failed to create DSA signature.");
        return false;
    }
    log.logDataUint("dssSigLen", sig.getSize());
    log.updateLastJsonString("public_key_type", "dsa");
    return true;
}

bool signEcdsa(const _svPublicKey &key, const char *alg, const DataBuffer &data, DataBuffer &sig, LogBase &log) {
    const int bits = key.getBitLength();
    const int hashId = bits <= 256 ? kHashSha256 : (bits <= 384 ? kHashSha384 : kHashSha512);
    DataBuffer digest;
    // The nonce is RFC 6979's; the generator argument is not used for it.
    _svPrngR250 prng;
    if (!hashBytesToDb(data.getData(), data.getSize(), hashId, digest) ||
        !key.getEccKey()->eccSignHash_forSsh(digest.getData(), digest.getSize(), prng, sig, log)) {
        log.logError("Failed to create ECDSA signature.");
        return false;
    }
    log.updateLastJsonString("public_key_type", alg);
    return true;
}

bool signEd25519(const _svPublicKey &key, const DataBuffer &data, DataBuffer &sig, LogBase &log) {
    const _svEd25519 &ed = *key.getEd25519Key();
    if (ed.privateKey.getSize() != 32 || ed.publicKey.getSize() != 32) return false;
    if (data.getSize() + 64 > kEd25519MaxSigned) {
        log.logError("username too long.");
        return false;
    }
    DataBuffer secret;
    secret.setSecure(true);
    uint8_t signedMsg[kEd25519MaxSigned];
    uint64_t signedLen = 0;
    const bool ok = secret.appendDb(ed.privateKey) && secret.appendDb(ed.publicKey) &&
                    ed25519Sign(signedMsg, &signedLen, data.getData(), data.getSize(), secret.getData()) &&
                    sig.append(signedMsg, 64);
    secret.secureClear();
    if (ok) log.updateLastJsonString("public_key_type", "ed25519");
    return ok;
}

} // namespace

bool SshTransportImpl::signForUserAuth(const _svPublicKey &key, const char *alg, const DataBuffer &data,
                                       DataBuffer &sig, LogBase &log) {
    sig.clear();
    if (key.isDsa()) return signDsa(key, data, sig, log);
    if (key.isRsa()) return signRsa(key, alg, data, sig, log);
    if (key.isEcdsa()) return signEcdsa(key, alg, data, sig, log);
    return signEd25519(key, data, sig, log);
}

bool SshTransportImpl::sshAuthenticatePk(XString &user, const char *password, _svPublicKey &key, int &resultCode,
                                         SocketParams &sp, LogBase &log) {
    CritSecExitor lock(*this);
    LogContextExitor ctx(log, "sshAuthenticatePk");
    StringBuffer fingerprint;
    if (key.getSshFingerprint(fingerprint, log)) log.logDataSb("keyFingerprint", fingerprint);
    resultCode = 0;
    if (!requestUserAuthService(sp, log)) {
        resultCode = kAuthCodeIo;
        return false;
    }
    SshAuthRequest req;
    req.method = "publickey";
    req.algorithm = pkAlgorithmName(key, m_userAuthRsaSigKind, log);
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
        req.signedRequest = true;
        if (!sshBuildAuthRequest(req, probe)) return false;
        if (probe.getSize() + 4 + m_sessionId.getSize() + 64 > kEd25519MaxSigned) {
            log.logError("username too long.");
            return false;
        }
        req.signedRequest = false;
    }
    if (!pkQuery(req, resultCode, sp, log)) return false;
    return pkSignedRequest(req, key, user, password, resultCode, sp, log);
}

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

bool SshTransportImpl::pkSignedRequest(SshAuthRequest &req, _svPublicKey &key, XString &user, const char *password,
                                       int &resultCode, SocketParams &sp, LogBase &log) {
    req.signedRequest = true;
    DataBuffer msg, signedData, sig, sigField;
    if (!sshBuildAuthRequest(req, msg) || !sshPackBinaryString(m_sessionId, signedData) || !signedData.appendDb(msg))
        return false;
    if (!signForUserAuth(key, req.algorithm, signedData, sig, log)) {
        if (!key.isEd25519()) resultCode = kAuthCodeKey;
        return false;
    }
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
    const bool tryPassword = partial || log.hasUncommonOption("PubkeyOrPassword");
    if (!partial && tryPassword) log.logInfo("publickey not accepted, but continuing to authenticate the password...");
    if (tryPassword && password && methods.containsString("password", true))
        return pkPasswordStep(user, password, partial, resultCode, sp, log);
    log.logError("Publickey authentication failed..");
    resultCode = kAuthCodeRejected;
    log.updateLastJsonString("authResult", "failed");
    log.updateLastJsonString("authFailReason", "Key or username is incorrect");
    return false;
}

bool SshTransportImpl::pkPasswordStep(XString &user, const char *password, bool keyAccepted, int &resultCode,
                                      SocketParams &sp, LogBase &log) {
    log.updateLastJsonString("partialAuthResult", keyAccepted
                                                      ? "publickey success. continue to authenticate with password..."
                                                      : "publickey failed. continue to authenticate with password...");
    log.logInfo("Continuing to authenticate with the password...");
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
    userAuthNonSuccess(reply, log);
    resultCode = kAuthCodeRejected;
    log.updateLastJsonString("authResult", "failed");
    log.updateLastJsonString("authFailReason", "Password is incorrect");
    return false;
}

} // namespace sarvik

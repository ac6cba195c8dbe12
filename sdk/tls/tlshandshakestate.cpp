// The per-handshake state: its kept messages, its transcript, and the wiping of its secrets when the
// handshake ends.

#include "sdk/tls/tlshandshakestate.h"

#include "sdk/core/bytearray.h"
#include "sdk/core/bytewriter.h"
#include "sdk/core/log.h"
#include "sdk/crypto/hashalg.h"
#include "sdk/pubkey/dh.h"
#include "sdk/tls/tlscertmsgs.h"
#include "sdk/tls/tlshello.h"
#include "sdk/tls/tlsversions.h"

namespace sarvik {

namespace {

// Nulling the slot makes a second release harmless.
template <class T> void releaseSlot(T *&msg) {
    if (msg) msg->decRefCount();
    msg = nullptr;
}

// The new reference is taken before the old one is dropped. Were the slot set to the message it
// already holds, with a count of one, the other order would free it before it is stored again. A
// null msg just empties the slot.
template <class T> void replaceSlot(T *&slot, T *msg) {
    if (msg) msg->incRefCount();
    releaseSlot(slot);
    slot = msg;
}

} // namespace

TlsHandshakeState::TlsHandshakeState() {
    // Marked before any secret is written to them; a new buffer for key material has to join this
    // list to be wiped too.
    DataBuffer *secrets[] = {&premaster, &x25519Public,        &x25519Private,    &clientTrafficSecret,
                             &clientKey, &serverTrafficSecret, &serverKey,        &clientIv,
                             &serverIv,  &clientFinishedKey,   &serverFinishedKey};
    for (DataBuffer *b : secrets)
        b->setSecure(true);
}

// Messages are shared and so only give up a reference, while the key objects belong to this state
// alone and are deleted.
TlsHandshakeState::~TlsHandshakeState() {
    releaseSlot(clientHello);
    releaseSlot(serverHello);
    releaseSlot(serverKeyExchange);
    releaseSlot(clientKeyExchange);
    releaseSlot(clientFinished);
    releaseSlot(serverFinished);
    releaseSlot(certificateRequest);
    releaseSlot(serverHelloDone);
    releaseSlot(clientCerts);
    for (_svEccKey *k : eccShares)
        delete k;
    delete serverEcc;
    delete serverDh;
    // The secure buffers wipe their blocks as they go.
    secureWipe(earlySecret, sizeof(earlySecret));
}

// The slot adds its own reference, so the caller still has to release the one it holds.
void TlsHandshakeState::setClientHello(TlsClientHello *msg) {
    replaceSlot(clientHello, msg);
}

void TlsHandshakeState::setServerHello(TlsServerHello *msg) {
    replaceSlot(serverHello, msg);
}

void TlsHandshakeState::setServerKeyExchange(TlsServerKeyExchange *msg) {
    replaceSlot(serverKeyExchange, msg);
}

// The marks are offsets into the transcript and would point past its end if they outlived its
// bytes.
void TlsHandshakeState::resetTranscript() {
    transcript.clear();
    markCertificateVerify = 0;
    markFinished = 0;
    markServerHello = 0;
}

// After a HelloRetryRequest, TLS 1.3 replaces the first ClientHello in the transcript with a
// message holding its hash. markServerHello must be the end of that hello. With a 200-byte hello
// in a 300-byte transcript and SHA-256, the result is 4 + 32 + 100 = 136 bytes.
bool TlsHandshakeState::restartTranscriptForRetry(int hashId, LogBase &log) {
    LogContextExitor ctx(log, "RestartHandshakeHash", log.diag(LogDiag::TlsHandshake));
    const uint32_t hashLen = static_cast<uint32_t>(hashAlgIdToLen(hashId));
    const uint32_t firstHelloLen = markServerHello;
    uint8_t digest[kMaxHashLen];
    hashBytes(transcript.getData(), firstHelloLen, hashId, digest);
    // Built apart because the tail is copied out of the old transcript; a failed write leaves that
    // transcript and its mark untouched.
    DataBuffer restarted;
    ByteWriter w(restarted);
    if (!w.addU8(kHsMessageHash) || !w.addU24BE(hashLen) || !w.addBytes(digest, hashLen) ||
        !w.addBytes(transcript.getData() + firstHelloLen, transcript.getSize() - firstHelloLen) || !w.finish())
        return false;
    transcript.takeFrom(restarted);
    // One type byte, three length bytes and the digest: 36 for SHA-256.
    markServerHello = 4 + hashLen;
    return true;
}

// Presence is tested before either random is read, and only the first problem found is logged.
bool TlsHandshakeState::hellosWithRandoms(const char *what, LogBase &log) const {
    if (serverHello == nullptr) {
        tlsLogError3("Cannot ", what, " without ServerHello.", log);
    } else if (clientHello == nullptr) {
        tlsLogError3("Cannot ", what, " without ClientHello.", log);
    } else if (clientHello->random.getSize() != 32) {
        tlsLogError3("Failed to get client random data for ", what, ".", log);
    } else if (serverHello->random.getSize() != 32) {
        tlsLogError3("Failed to get server random data for ", what, ".", log);
    } else {
        return true;
    }
    return false;
}

// The three NIST curves have consecutive group numbers, 23 to 25, so secp384r1 (24) maps to index
// 1. Other groups fall outside 0 to 2 and give false.
bool TlsHandshakeState::hasKeyShare(int group) const {
    if (group == kGroupX25519) return x25519Private.getSize() == 32;
    const int i = group - kGroupSecp256r1;
    return i >= 0 && i < 3 && eccShares[i] != nullptr;
}

void TlsHandshakeState::dropKeyShares() {
    x25519Public.secureClear();
    x25519Private.secureClear();
    for (_svEccKey *&k : eccShares) {
        delete k;
        // Without this the destructor would delete the key again.
        k = nullptr;
    }
}

} // namespace sarvik

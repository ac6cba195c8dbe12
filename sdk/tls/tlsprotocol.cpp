// The engine object: construction, reset, the handshake's state, the lock, the version window and
// the cipher suite.

#include "sdk/tls/tlsprotocol.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <new>
#include <utility>

#include "sdk/core/log.h"
#include "sdk/core/progress.h"
#include "sdk/crypto/hashalg.h"
#include "sdk/net/connsettings.h"
#include "sdk/net/socketparams.h"
#include "sdk/net/tlsendpoint.h"
#include "sdk/pki/cert/certchain.h"
#include "sdk/pubkey/publickey.h"
#include "sdk/tls/tlscertmsgs.h"
#include "sdk/tls/tlshandshakestate.h"
#include "sdk/tls/tlshello.h"
#include "sdk/tls/tlsserveridentity.h"
#include "sdk/tls/tlsversions.h"

namespace sarvik {

namespace {

// Gives up one reference and clears the pointer, so a second call on the same pointer does
// nothing.
template <class T> void releaseHeld(T *&obj) {
    if (obj) obj->decRefCount();
    obj = nullptr;
}

} // namespace

TlsKeptSettings::~TlsKeptSettings() {
    releaseHeld(m_clientCertChain);
}

// Copies the few settings a later handshake on this connection needs, so that the full settings
// object can be freed. A false result leaves this object partly filled, and the caller has to
// discard it.
bool TlsKeptSettings::keep(_clsTls &from) {
    m_tlsProtocol = from.m_tlsProtocol;
    m_minAcceptableRsaSize = from.m_minAcceptableRsaSize;
    m_requireSslCertVerify = from.m_requireSslCertVerify;
    SharedCertChain *chain = from.getClientCertChain();
    // The new reference is taken before the old one is released. If both are the same chain with a
    // count of 1, the count goes to 2 and back to 1; the other order would destroy the chain in
    // between.
    if (chain) chain->incRefCount();
    releaseHeld(m_clientCertChain);
    m_clientCertChain = chain;
    return m_tlsPinSet.setString(from.m_tlsPinSet.getUtf8()) &&
           m_allowedCiphers.setString(from.m_allowedCiphers.getUtf8()) &&
           m_alpnProtocol.setString(from.m_alpnProtocol.getUtf8());
}

// The reverse of keep. This object stays unchanged, so after a failure the caller can try again
// with a new target.
bool TlsKeptSettings::restore(_clsTls &into) const {
    into.m_tlsProtocol = m_tlsProtocol;
    into.m_minAcceptableRsaSize = m_minAcceptableRsaSize;
    into.m_requireSslCertVerify = m_requireSslCertVerify;
    into.setClientCertChain(m_clientCertChain);
    return into.m_tlsPinSet.setFromUtf8(m_tlsPinSet.getString()) &&
           into.m_allowedCiphers.setFromUtf8(m_allowedCiphers.getString()) &&
           into.m_alpnProtocol.setFromUtf8(m_alpnProtocol.getString());
}

// Remembers the earlier setting instead of assuming false. When two of these are nested, the inner
// one restores true and only the outer one lets percent reports through again. A null monitor is
// allowed.
QuietPercent::QuietPercent(ProgressMonitor *pm) : m_pm(pm), m_was(pm ? pm->getSuppressPercent() : false) {
    if (m_pm) m_pm->setSuppressPercent(true);
}

QuietPercent::~QuietPercent() {
    if (m_pm) m_pm->setSuppressPercent(m_was);
}

TlsProtocol::TlsProtocol()
    : m_window(tlsVersionWindow(0)), m_tls13Enabled(true), m_tls13DisabledForGood(false), m_negotiatedMajor(0),
      m_negotiatedMinor(0), m_suite(kTlsNullSuite), m_minRsaKeySize(512), m_isServer(false), m_sessionReused(false),
      m_handshakeComplete(false), m_changeCipherSpecReceived(false), m_changeCipherSpecByte(0),
      m_closeNotifyReceived(false), m_implicitTls(false), m_lastAlertLevel(0), m_lastAlertDescription(0),
      m_jsonPrefix("tls"), m_pendingRead(nullptr), m_pendingWrite(nullptr),
      m_currentRead(TlsSecurityParams::createNewObject()), m_currentWrite(TlsSecurityParams::createNewObject()),
      m_lockOwner(std::thread::id()), m_lockDepth(0), m_settingsCopy(nullptr), m_writeGeneration(0), m_turnDepth(0),
      m_turnReleases(0), m_turnEp(nullptr), m_turnSp(nullptr), m_turnLog(nullptr), m_writeSide(WriteSide::Open),
      m_keyUpdateOwed(false), m_readDepth(0), m_callDeadline(0), m_readStop(ReadStop::None), m_idleCounts{},
      m_handshakeBytesLeft(0), m_holdingFlight(false), m_flightTurn(false), m_appDataAllowed(false),
      m_appDataDest(nullptr), m_parsers(nullptr), m_unwrapping(false), m_hs(nullptr), m_renegotiating(false),
      m_pausedRenegotiation(-1), m_sendReads(false), m_fallbackRetry(false), m_serverParsers(false),
      m_serverIdentity(nullptr), m_clientCertChain(nullptr), m_secureRenegotiation(false), m_serverCerts(nullptr),
      m_masterSecretReady(false) {
    // These buffers hold key material or handshake data, so they are marked secure before anything
    // is written to them.
    DataBuffer *secrets[] = {&m_masterSecret,      &m_carryOver,         &m_savedClientVerify,
                             &m_savedServerVerify, &m_readTrafficSecret, &m_writeTrafficSecret};
    for (DataBuffer *b : secrets)
        b->setSecure(true);
    m_acceptableCaNames.setOwnsObjects(true);
    installDefaultParsers();
}

// Passing false makes resetEngine hand null to replaceProtection, so no new parameter objects are
// created in an engine that is going away.
TlsProtocol::~TlsProtocol() {
    LogNull quiet;
    resetEngine(false, quiet);
    delete m_settingsCopy;
    m_settingsCopy = nullptr;
    releaseHeld(m_serverIdentity);
}

// With keepSet the first reason recorded wins: a reason of 107 already stored stays, and only 0 is
// replaced. The result is always false, so callers can return the call directly.
bool TlsProtocol::failWith(SocketParams &sp, int reason, bool keepSet) {
    if (!keepSet || sp.m_connectFailReason == 0) sp.m_connectFailReason = reason;
    return false;
}

bool TlsProtocol::failWithAlert(SocketParams &sp, int alert, int reason, const char *text, TlsEndpoint &ep,
                                LogBase &log) {
    log.logError(text);
    sendFatalAlert(sp, alert, ep, log);
    // Stored after the alert has been sent, so the given reason is the one that remains, whatever
    // the sending did to the field.
    sp.m_connectFailReason = reason;
    return false;
}

// ---------------------------------------------------------------------------------------------
// The lock

TlsProtocol::EngineLock::EngineLock(TlsProtocol &engine) : m_engine(engine), m_locked(engine.enterIfLocking()) {
    // Depth and owner are touched only once the lock is held. Nested locks on the same thread only
    // raise the depth; the first one records the owner, which IoUnlock compares with its own
    // thread.
    if (m_locked && m_engine.m_lockDepth++ == 0) m_engine.m_lockOwner.store(std::this_thread::get_id());
}

TlsProtocol::EngineLock::~EngineLock() {
    // A depth of 0 means nothing is held any more, for instance because an IoUnlock inside this
    // scope could not take the lock back. Leaving here would be one leave too many.
    if (!m_locked || m_engine.m_lockDepth == 0) return;
    // The owner is cleared while the lock is still held. After leaveLocked another thread may
    // enter and store its own id, which a late store would overwrite.
    if (--m_engine.m_lockDepth == 0) m_engine.m_lockOwner.store(std::thread::id());
    m_engine.leaveLocked();
}

// Gives the lock up completely for the time of a blocking call, however deeply it is nested, and
// remembers the depth for the destructor. A thread that does not own the lock changes nothing, and
// its m_depth stays 0.
TlsProtocol::IoUnlock::IoUnlock(TlsProtocol &engine) : m_engine(engine), m_depth(0) {
    if (engine.m_lockOwner.load() != std::this_thread::get_id()) return;
    m_depth = engine.m_lockDepth;
    // Both fields are reset before the first leave, because after the last one they belong to
    // whichever thread enters next.
    engine.m_lockDepth = 0;
    engine.m_lockOwner.store(std::thread::id());
    for (int i = 0; i < m_depth; ++i)
        engine.leaveLocked();
}

// Takes the lock again as many times as it was given up. Engine state may have changed in the
// meantime, so code after this scope must not rely on values it read before.
TlsProtocol::IoUnlock::~IoUnlock() {
    int held = 0;
    // Only successful entries are counted, so the restored depth matches the number of leaves the
    // outer EngineLock objects will make.
    for (int i = 0; i < m_depth; ++i)
        if (m_engine.enterIfLocking()) ++held;
    if (held == 0) return;
    m_engine.m_lockDepth = held;
    m_engine.m_lockOwner.store(std::this_thread::get_id());
}

// ---------------------------------------------------------------------------------------------
// Reset

void TlsProtocol::applyTls13Options(const LogBase &log) {
    // If both options are set, enabling wins. If neither is set, both flags keep their values, so
    // an earlier choice survives a reset.
    if (log.hasUncommonOption("EnableTls13")) {
        m_tls13Enabled = true;
        m_tls13DisabledForGood = false;
    } else if (log.hasUncommonOption("DisableTls13")) {
        m_tls13Enabled = false;
        m_tls13DisabledForGood = true;
    }
}

// Returns the state already open when keepOpened allows it; otherwise the old state is destroyed
// together with its unsent flight and pending keys. Pointers into the old state are then invalid.
// The result is null when memory runs out.
TlsHandshakeState *TlsProtocol::beginHandshake(bool keepOpened) {
    if (m_hs && keepOpened) return m_hs;
    endHandshake();
    m_idleCounts[kIdleIgnoredHelloRequest] = 0;
    m_hs = new (std::nothrow) TlsHandshakeState();
    return m_hs;
}

void TlsProtocol::endHandshake() {
    delete m_hs;
    m_hs = nullptr;
    // A flight a failed handshake left unsent goes with it, and so does the turn it held.
    dropFlight();
    // Keys derived for a ChangeCipherSpec that never came must not wait for a later one.
    for (TlsSecurityParams **p : {&m_pendingRead, &m_pendingWrite}) {
        delete *p;
        *p = nullptr;
    }
}

// Brings the engine back to its state before any connection, under the lock for the whole time.
// With recreateParams false the engine has no current protection objects afterwards, which suits
// only destruction or a caller that supplies them. The version window and the server identity are
// not touched in this body.
void TlsProtocol::resetEngine(bool recreateParams, LogBase &log) {
    EngineLock lock(*this);
    applyTls13Options(log);
    endHandshake();
    dropServerSession();
    delete m_settingsCopy;
    m_settingsCopy = nullptr;
    m_keptSettings.reset();
    m_masterSecret.secureClear();
    m_masterSecretReady = false;
    m_readTrafficSecret.secureClear();
    m_writeTrafficSecret.secureClear();
    // The current pair starts unprotected.
    for (bool write : {false, true})
        replaceProtection(write, recreateParams ? TlsSecurityParams::createNewObject() : nullptr);
    m_queue.removeAllRc();
    m_carryOver.secureClear();
    m_closeNotifyReceived = false;
    m_implicitTls = false;
    m_sessionReused = false;
    m_handshakeComplete = false;
    m_changeCipherSpecReceived = false;
    m_changeCipherSpecByte = 0;
    m_appDataAllowed = false;
    m_appDataDest = nullptr;
    m_pausedRenegotiation = -1;
    m_renegotiating = false;
    dropFlight();
    // The connection is gone: a send of another thread still under way seals nothing more (and drops
    // what it writes from when it returns), and the next connection's first handshake opens the
    // write side again.
    m_writeSide = WriteSide::Closed;
    m_keyUpdateOwed = false;
    // Inside a turn the sending code may still be using this buffer, so it is freed only when no
    // turn is open.
    if (m_turnDepth == 0) m_recordOut.clearAndFree();
    m_readStop = ReadStop::None;
    std::fill(std::begin(m_idleCounts), std::end(m_idleCounts), 0u);
    // Bytes of the previous connection must never surface in the next one.
    m_pendingAppData.secureClear();
    if (m_clientCertChain && log.isVerbose()) {
        log.logInfo("Clearing TLS client certificates.");
        m_clientCertChain->logCertChain(log);
    }
    // Released only after the logging above, which still needs the chain.
    releaseHeld(m_clientCertChain);
    m_lastAlertLevel = 0;
    m_lastAlertDescription = 0;
    m_suite = kTlsNullSuite;
}

// ---------------------------------------------------------------------------------------------
// What the drivers report

void TlsProtocol::setTls13Enabled(bool on) {
    // Switching off here also sets the lasting bar, so a later setProtocolVersionRange cannot
    // bring TLS 1.3 back. Switching on lifts the bar.
    m_tls13Enabled = on;
    m_tls13DisabledForGood = !on;
}

void TlsProtocol::handshakeStarting(bool server, SocketParams &sp) {
    // (A renegotiation follows a completed handshake and leaves the write side as it is.)
    if (!m_handshakeComplete) m_writeSide = WriteSide::Open;
    // m_handshakeComplete is cleared only after the test above has used it to tell a first
    // handshake from a renegotiation.
    m_isServer = server;
    m_handshakeComplete = false;
    m_changeCipherSpecReceived = false;
    // The rest concerns only a client: the certificates and session data of the previous server,
    // and close_notify marks that would make the new handshake look already closed.
    if (server) return;
    dropServerSession();
    m_closeNotifyReceived = false;
    sp.m_closeNotifyReceived = false;
}

// An exact window looks only at minMinor. With minMinor 3 (TLS 1.2), minor 4 fails when exact is
// set but passes in an open window whose maxMinor is 4.
bool TlsProtocol::versionInWindow(int minor) const {
    return m_window.exact ? minor == m_window.minMinor : minor >= m_window.minMinor && minor <= m_window.maxMinor;
}

// SSL 3.0 and all TLS versions share major 3. On refusal the previously negotiated version stays
// as it was.
bool TlsProtocol::agreeVersion(int major, int minor) {
    if (major != 3 || !versionInWindow(minor)) return false;
    m_negotiatedMajor = major;
    m_negotiatedMinor = minor;
    return true;
}

const TlsSuiteSwitches &TlsProtocol::applySuiteOptions(LogBase &log) {
    m_suiteSwitches.applyOptions(log);
    return m_suiteSwitches;
}

// Uses up the mark, so one ChangeCipherSpec switches the read keys once; a second call without a
// new message returns false. False also covers a failed installation, so the caller cannot tell
// the two apart from the result alone.
bool TlsProtocol::peerChangedCipherSpec(TlsEndpoint &ep, SocketParams &sp, LogBase &log) {
    if (!m_changeCipherSpecReceived) return false;
    m_changeCipherSpecReceived = false;
    return installReadParams(ep, sp, log);
}

// TLS 1.3 peers may send a ChangeCipherSpec for the sake of middleboxes. It changes no keys there,
// so the mark is cleared without installing anything.
void TlsProtocol::dropCompatibilityChangeCipherSpec() {
    m_changeCipherSpecReceived = false;
}

bool TlsProtocol::handshakeDone(const TlsHandshakeState &hs, TlsEndpoint &ep, SocketParams &sp, LogBase &log) {
    const bool tls13 = negotiatedTls13();
    // Installed before any flag changes, so a failure leaves the handshake marked as incomplete
    // and application data still barred.
    if (tls13 && !installTls13KeysAndIvs(hs, ep, sp, log)) return false;
    shrinkSettingsCopy(tls13);
    m_handshakeComplete = true;
    m_appDataAllowed = true;
    // Messages that arrived early are handled only now, when the handshake already counts as
    // complete.
    if (hasQueuedMessages()) handshakeQueue(log);
    // Kept for a later renegotiation, which has to prove that it continues this handshake. TLS 1.3
    // has no renegotiation. The values come from hs, so the handshake state must still exist here.
    if (!tls13) saveSecureRenegInfo(hs, !m_isServer, log);
    releaseRecordBlock();
    return true;
}

void TlsProtocol::shrinkSettingsCopy(bool tls13) {
    if (m_settingsCopy == nullptr) return;
    // TLS 1.3 has no later handshake (an idle connection holds its traffic secrets, for KeyUpdate,
    // in its place); without memory for the small form, the whole copy stays.
    if (!tls13) {
        std::unique_ptr<TlsKeptSettings> kept(new (std::nothrow) TlsKeptSettings());
        // A half-filled small form is destroyed by the unique_ptr on return, and the full copy
        // remains in use.
        if (!kept || !kept->keep(*m_settingsCopy)) return;
        m_keptSettings = std::move(kept);
    }
    delete m_settingsCopy;
    m_settingsCopy = nullptr;
}

// ---------------------------------------------------------------------------------------------
// Versions

void TlsProtocol::setProtocolVersionRange(int code, const StringBuffer &jsonPrefix, LogBase &log) {
    const TlsVersionWindow w = tlsVersionWindow(code);
    m_window = w;
    // The bar set by setTls13Enabled is not changed here. A window up to TLS 1.2 followed by one
    // with TLS 1.3 therefore turns it on again, unless it was barred.
    if (!w.tls13)
        m_tls13Enabled = false;
    else if (!m_tls13DisabledForGood)
        m_tls13Enabled = true;
    if (log.isVerbose()) log.logData("tlsProtocol", w.text);
    StringBuffer prefix;
    (void)prefix.appendSb(jsonPrefix);
    log.updateLastJsonStringAt(prefix, "allowConnectionOnlyIfServerChooses", w.text);
}

const char *TlsProtocol::versionName() const {
    return tlsVersionName(m_negotiatedMajor, m_negotiatedMinor);
}

void TlsProtocol::logNegotiatedVersion(LogBase &log) {
    log.updateLastJsonStringAt(m_jsonPrefix, "negotiatedTlsVersion", versionName());
}

// Before a suite has been selected, the name reported is that of the null suite.
bool TlsProtocol::setNegotiatedInfo(_clsTls &settings) const {
    return settings.m_negotiatedVersion.setString(versionName()) &&
           settings.m_negotiatedCipherSuite.setString(m_suite.name);
}

// Only checks; storing the version is left to agreeVersion. The first text is for a version that
// is too high, and the branches below replace it. With an open window from 3 to 4, minor 2 gives
// "not high enough".
bool TlsProtocol::checkServerVersion(int minor, TlsEndpoint &ep, SocketParams &sp, LogBase &log) {
    if (versionInWindow(minor)) return true;
    const char *error = "Server chose a higher version of SSL/TLS than what we want";
    if (m_window.exact)
        error = "Server did not choose the exact version of SSL/TLS that is required.";
    else if (minor < m_window.minMinor)
        error = "Server did not choose a high enough version of SSL/TLS.";
    log.logError(error);
    sendFatalAlert(sp, kAlertHandshakeFailure, ep, log);
    sp.m_connectFailReason = 107;
    return false;
}

// ---------------------------------------------------------------------------------------------
// Cipher suites

bool TlsProtocol::selectCipherSuite(const uint8_t suiteBytes[2], LogBase &log) {
    // On an unknown id m_suite keeps its previous value. Whether the client offered this suite is
    // not checked here.
    const TlsCipherSuite *row = findCipherSuite(suiteBytes[0], suiteBytes[1]);
    if (row == nullptr) {
        log.logError("Did not find cipher suite!");
        log.logDataHexBytes("cipherSuiteId", suiteBytes, 2);
        return false;
    }
    m_suite = *row;
    return true;
}

bool TlsProtocol::buildCipherSuiteList(TlsHandshakeState &hs, bool afterHelloRetry, _clsTls &settings, DataBuffer &out,
                                       LogBase &log) {
    m_suiteSwitches.applyOptions(log);
    // The ids are collected anew for each ClientHello, so the second one after a HelloRetryRequest
    // does not keep entries of the first. The builder fills this list and the wire bytes in out
    // together.
    hs.offeredSuiteIds.clear();
    TlsSuiteListBuilder builder(m_window.helloMinor, afterHelloRetry, m_suiteSwitches, out, hs.offeredSuiteIds);
    return builder.build(settings.m_allowedCiphers.getUtf8(), settings, log);
}

// Accepts the row only if the client listed it. On a match the two id bytes go into serverHello,
// from where writeServerHello sends them, and the row becomes the engine's suite. Both hello
// objects must exist beforehand.
bool TlsProtocol::pickOfferedSuite(TlsHandshakeState &hs, const TlsCipherSuite &row, LogBase &log) {
    if (hs.clientHello == nullptr || hs.serverHello == nullptr) {
        log.logError("Cannot pick cipher suite, internal error.");
        return false;
    }
    const DataBuffer &offered = hs.clientHello->cipherSuites;
    const uint8_t *p = offered.getData();
    // Testing i + 1 skips a stray odd byte at the end and copes with an empty list. Each pair is
    // read high byte first: c0 2f becomes 0xc02f.
    for (uint32_t i = 0; i + 1 < offered.getSize(); i += 2) {
        if (static_cast<uint16_t>(p[i] << 8 | p[i + 1]) != row.id) continue;
        hs.serverHello->cipherSuite[0] = p[i];
        hs.serverHello->cipherSuite[1] = p[i + 1];
        if (log.isVerbose()) log.logData("chosenCipherSuite", row.name);
        m_suite = row;
        return true;
    }
    return false;
}

bool TlsProtocol::serverCanServe(const TlsHandshakeState &hs, const TlsCipherSuite &row) const {
    // Serving needs an RSA key, which rules out ECDSA suites; TLS 1.3 suites are never chosen this
    // way. The version test below reads m_negotiatedMinor, so the version must be agreed first. A
    // CBC suite with SHA-256, for example, is refused at minor 2 but allowed at 3.
    if (hs.serverKeyType != kKeyRsa || row.kxKind == kKxTls13 || row.kxKind == kKxEcdheEcdsa) return false;
    // RFC 5246 §A.5, RFC 5288 §4, RFC 7905 §2: not negotiated before TLS 1.2.
    const bool tls12Only = row.isAead() || row.macHashId == kHashSha256 || row.macHashId == kHashSha384;
    return !tls12Only || m_negotiatedMinor >= kTls12;
}

// The order of the table decides among suites with the same cipher and key length, not the
// client's order. pickOfferedSuite comes last in the condition because it stores its choice as
// soon as it matches.
bool TlsProtocol::pickSuiteByCipher(TlsHandshakeState &hs, int bulkCipher, int keyLen, LogBase &log) {
    for (int i = 0; i < kTlsCipherSuiteRows; ++i) {
        const TlsCipherSuite &row = kTlsCipherSuites[i];
        if (row.bulkCipher == bulkCipher && row.keyLen == keyLen && serverCanServe(hs, row) &&
            pickOfferedSuite(hs, row, log))
            return true;
    }
    return false;
}

void TlsProtocol::clientHelloCipherSuites(const DataBuffer &offered, LogBase &log) {
    const uint8_t *p = offered.getData();
    for (uint32_t i = 0; i + 1 < offered.getSize(); i += 2) {
        // 00 ff is no cipher suite but a client's signal that it supports secure renegotiation, so
        // it is logged by name and not looked up. Unknown ids are passed over silently.
        if (p[i] == 0x00 && p[i + 1] == 0xff) {
            log.logData("cipherSuite", "TLS_EMPTY_RENEGOTIATION_INFO_SCSV");
            continue;
        }
        const TlsCipherSuite *row = findCipherSuite(p[i], p[i + 1]);
        if (row) log.logData("cipherSuite", row->name);
    }
}

// Undoes shrinkSettingsCopy: a renegotiation gets a full settings object back, built from the
// small form if there is one. An existing copy is left alone.
bool TlsProtocol::ensureSettingsCopy() {
    if (m_settingsCopy) return true;
    m_settingsCopy = new (std::nothrow) _clsTls();
    if (m_settingsCopy == nullptr) return false;
    // This value serves when no kept settings exist; otherwise restore below replaces it.
    m_settingsCopy->m_minAcceptableRsaSize = m_minRsaKeySize;
    if (!m_keptSettings) return true;
    if (!m_keptSettings->restore(*m_settingsCopy)) {
        // A partly restored copy must not remain, or the next call would take it for complete. The
        // kept settings are still there for another try.
        delete m_settingsCopy;
        m_settingsCopy = nullptr;
        return false;
    }
    m_keptSettings.reset();
    return true;
}

} // namespace sarvik

// The server handshake (RFC 5246 §7.3 and §7.4; RFC 6101 for SSL 3.0): the engine's server entry
// and its ClientHello parser, and the state machine from the client's hello to the server's
// Finished: the version (with RFC 7507's fallback signal), the suite for the certificate's key, the
// first flight in one send (ServerHello with RFC 5746's renegotiation_info, Certificate,
// ServerKeyExchange, an optional CertificateRequest naming acceptable CAs, ServerHelloDone), the
// client's Certificate (validated up to an acceptable root when CAs were named), ClientKeyExchange
// and CertificateVerify, then both Finished messages. A renegotiation (RFC 5746 §3.7) runs the same
// machine over the established connection.

#include "sdk/tls/tlsserver_driver.h"

#include <algorithm>
#include <cstring>

#include "sdk/core/bytewriter.h"
#include "sdk/core/log.h"
#include "sdk/core/xstring.h"
#include "sdk/crypto/hashalg.h"
#include "sdk/net/connsettings.h"
#include "sdk/net/socketparams.h"
#include "sdk/net/tlsendpoint.h"
#include "sdk/pki/cert/certchain.h"
#include "sdk/pki/x509/distinguishedname.h"
#include "sdk/pki/x509/x509.h"
#include "sdk/pubkey/publickey.h"
#include "sdk/pubkey/rsa2.h"
#include "sdk/pubkey/rsapadding.h"
#include "sdk/tls/tlscertmsgs.h"
#include "sdk/tls/tlshandshakestate.h"
#include "sdk/tls/tlshello.h"
#include "sdk/tls/tlsprotocol.h"
#include "sdk/tls/tlsserveridentity.h"
#include "sdk/tls/tlsversions.h"

namespace sarvik {

namespace {

// The ciphers that "best-practices" leaves out; chooseDefaultSuite asks this for a table row's
// bulk cipher. Of these ids, kCipherItems below pairs 9 with the RC4 keywords and 777 with the
// 3DES ones.
bool isLegacyBulkCipher(int cipher) {
    return cipher == 7 || cipher == 8 || cipher == 9 || cipher == 777;
}

// Serves the log alone and decides nothing. A key type without a case of its own, such as the
// kKeyNone that buildServerHello stores when there is no identity, gets the default text.
const char *keyTypeLine(int keyType) {
    switch (keyType) {
    case kKeyRsa:
        return "Using an RSA-based server certificate...";
    case kKeyEcc:
        return "Using an ECDSA-based server certificate...";
    case kKeyDsa:
        return "Using an DSA-based server certificate...";
    default:
        return "Unknown type of server certificate.";
    }
}

// The explicit choice's keywords: a cipher and key length, tried in the table's order; "AES"
// tries 32 bytes, then 16.
const struct {
    // Has to be in upper case: chooseExplicitSuite upper-cases the app's text and pickItem
    // compares the whole word. A keyword may stand in several rows, and their order here is the
    // order of preference.
    const char *item;
    int cipher;
    int keyLen;
} kCipherItems[] = {
    {"RC4", 9, 16},    {"ARC4", 9, 16},       {"ARCFOUR", 9, 16}, {"3DES-CBC", 777, 24},
    {"3DES", 777, 24}, {"AES128-CBC", 2, 16}, {"AES128", 2, 16},  {"AES256-CBC", 2, 32},
    {"AES256", 2, 32}, {"AES", 2, 32},        {"AES", 2, 16},
};

} // namespace

// ---------------------------------------------------------------------------------------------
// The engine's server entry and its ClientHello parser

bool TlsProtocol::serverHandshake(bool renegotiation, _clsTls &settings, TlsEndpoint &ep, uint32_t timeoutMs,
                                  SocketParams &sp, TlsServerIdentity *identity, LogBase &log) {
    if (!isAlive()) return false;
    EngineLock lock(*this);
    LogContextExitor ctx(log, "serverHandshake");
    // The lock and the read turn are both locals, so they last until this method returns and cover
    // the whole handshake. Without the turn it returns here, before the settings, the identity or
    // m_isServer are touched.
    ReadTurn reading(*this, timeoutMs, sp, log);
    if (!reading.held()) return false;
    StringBuffer prefix;
    (void)(prefix.appendSb(m_jsonPrefix) && prefix.append(".params"));
    setProtocolVersionRange(settings.m_tlsProtocol, prefix, log);
    // The engine keeps a counted reference of its own, taken on the new identity before the old
    // one's is given back. A null identity, or the one already held, leaves m_serverIdentity as it
    // is, so a later call need not pass it again.
    if (identity && identity != m_serverIdentity) {
        identity->incRefCount();
        if (m_serverIdentity) m_serverIdentity->decRefCount();
        m_serverIdentity = identity;
    }
    // Cleared before anything can fail, so that a handshake that breaks off early does not leave
    // the previous one's version and suite in the caller's settings. sendFirstFlight records the
    // new results.
    settings.m_negotiatedVersion.clear();
    settings.m_negotiatedCipherSuite.clear();
    m_isServer = true;
    m_minRsaKeySize = settings.m_minAcceptableRsaSize;
    if (!ensureSettingsCopy()) return false;
    // The caller may pass the engine's own copy, which must not be copied onto itself.
    // verifyCertificateVerifySignature later takes its RSA key size limit from this copy, so it
    // has to be filled before the machine runs.
    if (&settings != m_settingsCopy) m_settingsCopy->copyTlsSettings(settings);
    if (!m_serverParsers) installServerParsers();
    QuietPercent quietPercent(sp.getProgressMonitor());
    return serverHandshake2(renegotiation, ep, settings, timeoutMs, sp, log);
}

// The driver lives for this one call, so what it remembers, such as m_certificateRequested, does
// not carry over into a later handshake on the same engine.
bool TlsProtocol::serverHandshake2(bool renegotiation, TlsEndpoint &ep, _clsTls &settings, uint32_t timeoutMs,
                                   SocketParams &sp, LogBase &log) {
    TlsServerDriver driver(*this, ep, settings, timeoutMs, sp, log);
    return driver.run(renegotiation);
}

// The names do two jobs: addCertificateRequest sends them to the client in DER, and
// checkClientChain compares their text with the root's DN. A list that is not empty is also what
// makes the server ask for a client certificate. On success the list keeps the string; on failure
// it is deleted here, and deleting null does nothing.
bool TlsProtocol::addAcceptableCaName(const char *dnText) {
    StringBuffer *sb = StringBuffer::createNewObjectFromStr(dnText);
    if (sb && m_acceptableCaNames.appendSb(sb)) return true;
    delete sb;
    return false;
}

// Parses a ClientHello body and queues the result, which the driver's readClientHello takes out
// again with dequeueClientHello. Parsing and judging are separate: version, suites and
// renegotiation_info are weighed later, by the driver's states.
bool TlsProtocol::processClientHello(const uint8_t *body, uint32_t len, TlsEndpoint &ep, SocketParams &sp,
                                     LogBase &log) {
    TlsClientHello *hello = TlsClientHello::createNewObject();
    if (hello == nullptr) return false;
    TlsMsgError err;
    // A parse failure is answered with illegal_parameter whatever its cause; the text, which may
    // be null, goes to the log alone. The hello has not been queued at this point, so its
    // reference is dropped here.
    if (!readClientHello(body, len, *hello, err, log)) {
        hello->decRefCount();
        if (err.text) log.logError(err.text);
        sendFatalAlert(sp, kAlertIllegalParameter, ep, log);
        return false;
    }
    if (log.isVerbose()) {
        clientHelloCipherSuites(hello->cipherSuites, log);
        log.logInfo("Queueing ClientHello message.");
        log.logInfo("ClientHello is OK.");
    }
    // The message is handed over with its reference: nothing is released here, whichever result
    // queueMessage returns.
    return queueMessage(hello);
}

// ---------------------------------------------------------------------------------------------
// The machine

TlsServerDriver::TlsServerDriver(TlsProtocol &engine, TlsEndpoint &ep, _clsTls &settings, uint32_t timeoutMs,
                                 SocketParams &sp, LogBase &log)
    : TlsHandshakeDriver(engine, engine.peekHandshakeType() == kHsClientHello, ep, settings, timeoutMs, sp, log),
      m_certificateRequested(false) {}

// Hands the loop to runStates with the state to begin in and a callback that turns the current
// state into the next one.
bool TlsServerDriver::run(bool renegotiation) {
    return runStates<State>("serverHandshake2", renegotiation, State::Start,
                            [this](State state) { return step(state); });
}

// The order of the handshake is not visible here: it lies in what the handlers return, as when
// readClientHello returns ChooseVersion. To insert a state, change the return value of the handler
// before it as well as adding a case.
TlsServerDriver::State TlsServerDriver::step(State state) {
    switch (state) {
    case State::Start:
        return start();
    case State::ReadClientHello:
        return readClientHello();
    case State::ChooseVersion:
        return chooseVersion();
    case State::BuildServerHello:
        return buildServerHello();
    case State::SendFirstFlight:
        return sendFirstFlight();
    case State::ReadClientCertificate:
        return readClientCertificate();
    case State::ReadClientKeyExchange:
        return readClientKeyExchange();
    case State::ReadCertificateVerify:
        return readCertificateVerify();
    case State::ReadChangeCipherSpec:
        return readChangeCipherSpec();
    case State::ReadClientFinished:
        return readClientFinished();
    case State::SendServerFinished:
        return sendServerFinished();
    // The two end states have no handler and map to themselves. Naming them instead of writing a
    // default lets a compiler that warns about unhandled enumerators point out a new state that
    // has no case.
    case State::Done:
    case State::Failed:
        break;
    }
    return state;
}

// ---------------------------------------------------------------------------------------------
// The client's hello

// A renegotiation's hello is already queued, and in the transcript of the state it opened, which
// the driver took over.
TlsServerDriver::State TlsServerDriver::start() {
    m_engine.handshakeStarting(true, m_sp);
    m_certificateRequested = false;
    if (m_log.isVerbose()) m_log.logDataBool("bInitialHandshake", !m_renegotiation);
    return State::ReadClientHello;
}

TlsServerDriver::State TlsServerDriver::readClientHello() {
    TlsProtocol &e = m_engine;
    // The network is read only if no ClientHello is waiting. A renegotiation's hello has already
    // arrived, and reading again would wait for a message that the client has no reason to send.
    if (e.peekHandshakeType() != kHsClientHello &&
        !e.readHandshakeMessages(m_summary, false, m_ep, m_sp, m_timeoutMs, m_log)) {
        m_log.logError("Failed to receive ClientHello.");
        fail(119, true);
        return State::Failed;
    }
    // A read can succeed because a ChangeCipherSpec came in, not a message. Its place is after the
    // ClientKeyExchange, where readChangeCipherSpec expects it, so here it ends the handshake.
    if (e.changeCipherSpecReceived()) {
        failWithAlert(kAlertUnexpectedMessage, 119, "Received ChangeCipherSpec while trying to read ClientHello.");
        return State::Failed;
    }
    TlsClientHello *hello = e.dequeueClientHello(m_log);
    if (hello == nullptr) {
        failWithAlert(kAlertUnexpectedMessage, 119, "Expected ClientHello but did not receive it.");
        return State::Failed;
    }
    // The following states reach the hello through m_hs->clientHello, so this method does not
    // release it. It has to be stored before checkRenegotiationInfo, which reads it from there.
    TlsHandshakeState::takeInto(m_hs->clientHello, hello);
    if (!checkRenegotiationInfo()) return State::Failed;
    if (m_log.isVerbose()) m_log.logInfo("Received ClientHello!");
    return State::ChooseVersion;
}

// RFC 5746 §3.6 and §3.7: an initial hello's renegotiation_info is empty; a renegotiation's carries
// the client's verify data of the connection it renews, and no SCSV.
bool TlsServerDriver::checkRenegotiationInfo() {
    const TlsProtocol &e = m_engine;
    const TlsClientHello &hello = *m_hs->clientHello;
    if (!m_renegotiation) {
        // An initial hello passes if the extension is absent, or present, well formed and empty. A
        // malformed one is refused like one that is not empty. The SCSV plays no part in this
        // test; compileServerHello looks at it when it decides on the reply.
        if (!hello.renegotiationInfo || (!hello.renegotiationInfoMalformed && hello.renegotiatedConnection.isEmpty()))
            return true;
        return failWithAlert(kAlertHandshakeFailure, 102, "The initial ClientHello's renegotiation_info is not empty.");
    }
    if (hello.renegotiationScsv)
        return failWithAlert(kAlertHandshakeFailure, 116,
                             "Client sent TLS_EMPTY_RENEGOTIATION_INFO_SCSV in a renegotiation.");
    if (!hello.renegotiationInfo)
        return failWithAlert(kAlertHandshakeFailure, 116,
                             "Client does not support the secure renegotiation_info extension.");
    const DataBuffer &received = hello.renegotiatedConnection;
    const DataBuffer &saved = e.savedClientVerify();
    // The sizes are compared first because tlsConstantTimeEqual takes a single length and would
    // read past the end of a shorter received value. A malformed extension does not get as far as
    // the comparison.
    if (!hello.renegotiationInfoMalformed && received.getSize() == saved.getSize() &&
        tlsConstantTimeEqual(received.getData(), saved.getData(), saved.getSize())) {
        m_log.logInfo("Client renegotiation verify data is correct.");
        return true;
    }
    m_log.logError("Client renegotiation verify data does not match.");
    m_log.logDataUint("receivedVerifyDataSize", received.getSize());
    m_log.logDataDb("receivedVerifyData", received);
    m_log.logDataDb("savedClientVerifyData", saved);
    m_log.logDataDb("savedServerVerifyData", e.savedServerVerify());
    return failWithAlert(kAlertHandshakeFailure, 116, "Refusing the renegotiation.");
}

// RFC 7507 §3: a client that retries below TLS 1.2 while the server allows 1.2 was pushed down.
bool TlsServerDriver::refuseFallback() {
    const TlsVersionWindow &window = m_engine.versionWindow();
    const TlsClientHello &hello = *m_hs->clientHello;
    const bool tls12Allowed = window.exact ? window.helloMinor == kTls12 : window.minMinor <= kTls12;
    // True means refused. By minor version, where TLS 1.2 is 3: a hello with the signal and minor
    // 2 is refused if the server allows 1.2, while one with minor 3 goes on, since that client was
    // not pushed below 1.2.
    if (!hello.fallbackScsv || hello.minorVersion >= kTls12 || !tls12Allowed) return false;
    m_log.logError("Client sent TLS_FALLBACK_SCSV with a version below TLS 1.2, which the server allows.");
    // The alert goes out from here, because chooseVersion sends none of its own for this case and
    // adds just the log line and the fail reason.
    m_engine.sendFatalAlert(m_sp, kAlertInappropriateFallback, m_ep, m_log);
    return true;
}

// A refusal sends its alert at the place where it is found; the common end only logs and sets the
// fail reason. A new branch that clears ok therefore has to send its own alert.
TlsServerDriver::State TlsServerDriver::chooseVersion() {
    TlsProtocol &e = m_engine;
    const TlsClientHello *hello = m_hs->clientHello;
    bool ok = true;
    if (hello == nullptr) {
        m_log.logError("No ClientHello available.");
        e.sendFatalAlert(m_sp, kAlertInternalError, m_ep, m_log);
        ok = false;
    } else if (hello->majorVersion != 3) {
        m_log.logError("Unexpected SSL/TLS major version number.");
        e.sendFatalAlert(m_sp, kAlertHandshakeFailure, m_ep, m_log);
        ok = false;
    } else if (refuseFallback()) {
        ok = false;
    } else {
        const int lowest = e.lowestAcceptedMinor();
        // A client that offers more than the window (TLS 1.3 included) is served the window's
        // highest version, TLS 1.2 at most.
        const int minor =
            e.versionWindow().exact ? lowest : std::min<int>({hello->minorVersion, e.versionWindow().maxMinor, kTls12});
        // With a range of minors 1 to 3, a client offering 2 gets min(2, 3, 3) = 2, and one
        // offering 0 is refused because 0 < 1. The first test matters most for an exact window:
        // there minor is the required version whatever the client offered, so with 3 required and
        // 2 offered it alone stops the handshake. agreeVersion is called only once that test has
        // passed.
        if (hello->minorVersion < lowest || !e.agreeVersion(3, minor)) {
            m_log.logError("Server requires higher TLS version than what client can accept.");
            m_log.logDataLong(e.versionWindow().exact ? "reqMinorVersion" : "minMinorVersion", lowest);
            m_log.logDataLong("clientMaxMinorVersion", hello->minorVersion);
            e.sendFatalAlert(m_sp, kAlertHandshakeFailure, m_ep, m_log);
            ok = false;
        }
    }
    if (ok) return State::BuildServerHello;
    m_log.logError("Unable to agree on a TLS protocol version.");
    m_sp.m_connectFailReason = 117;
    return State::Failed;
}

// ---------------------------------------------------------------------------------------------
// The ServerHello and the first flight

TlsServerDriver::State TlsServerDriver::buildServerHello() {
    TlsProtocol &e = m_engine;
    TlsServerIdentity *identity = e.serverIdentity();
    // Stored before the suite is chosen, because chooseSuite passes m_hs to serverCanServe and the
    // suite has to fit the certificate's key. Without an identity the type is kKeyNone and the
    // search still runs.
    m_hs->serverKeyType = identity ? identity->keyType(m_log) : kKeyNone;
    m_log.logInfo(keyTypeLine(m_hs->serverKeyType));
    // Nothing in common with the client is a handshake failure; anything else is ours.
    int alert = kAlertInternalError;
    TlsServerHello *hello = m_hs->clientHello ? TlsServerHello::createNewObject() : nullptr;
    if (m_hs->clientHello == nullptr) m_log.logError("Cannot build ServerHello, no ClientHello is available.");
    if (hello) {
        // The pointer stays usable after this call because m_hs now holds the object; the version
        // and the random are filled in through it. compileServerHello writes the message from the
        // same object later.
        TlsHandshakeState::takeInto(m_hs->serverHello, hello);
        hello->majorVersion = e.negotiatedMajor();
        hello->minorVersion = e.negotiatedMinor();
        if (m_log.isVerbose()) {
            StringBuffer line;
            (void)line.append2("Choosing ", e.versionName());
            m_log.logInfo(line.getString());
        }
        if (e.createRandom(false, hello->random, m_log)) {
            alert = kAlertHandshakeFailure;
            if (chooseSuite()) {
                // Method 0 is no compression, the one method looked for here. The suite has been
                // picked by now, but a client that does not list 0 still fails, with the same
                // alert as for a missing suite.
                if (m_hs->clientHello->compressionMethods.containsByte(0)) return State::SendFirstFlight;
                m_log.logError("Unable to select suitable compression method.");
            }
        }
    }
    e.sendFatalAlert(m_sp, alert, m_ep, m_log);
    m_sp.m_connectFailReason = 118;
    return State::Failed;
}

bool TlsServerDriver::chooseSuite() {
    const TlsSuiteSwitches &on = m_engine.applySuiteOptions(m_log);
    StringBuffer text;
    (void)text.append(m_settings.m_allowedCiphers.getUtf8());
    // Trimming comes first so that a setting of blanks counts as empty. Empty and "all" take the
    // default table, "best-practices" takes it with the legacy ciphers left out, and other text is
    // read as a list of items. Case does not matter for the keywords.
    text.trimWhitespace();
    const bool bestPractices = text.equalsIgnoreCase("best-practices");
    const bool ok = text.isEmpty() || bestPractices || text.equalsIgnoreCase("all")
                        ? chooseDefaultSuite(bestPractices, on)
                        : chooseExplicitSuite(text.getString());
    if (!ok) m_log.logError("Unable to select suitable cipher suite.");
    return ok;
}

// The server's table decides the preference: rows are tried from the top and the first one that
// passes the filters, can be served and was offered by the client wins. Moving a row in the table
// therefore changes what gets negotiated.
bool TlsServerDriver::chooseDefaultSuite(bool bestPractices, const TlsSuiteSwitches &on) {
    TlsProtocol &e = m_engine;
    if (m_log.isVerbose())
        m_log.logInfo(bestPractices ? "Using best-practices for TLS cipher suites."
                                    : "Allowing all default SSL/TLS cipher suites.");
    if (bestPractices) m_settings.m_minAcceptableRsaSize = 1024;
    for (int i = 0; i < kTlsCipherSuiteRows; ++i) {
        const TlsCipherSuite &row = kTlsCipherSuites[i];
        if (bestPractices && isLegacyBulkCipher(row.bulkCipher)) continue;
        if ((row.isDhe() && !on.dheAllowed) || (row.isEcdhe() && !on.ecdheAllowed)) continue;
        // Mode 6 is what the gcmAllowed switch governs. GCM suites exist from TLS 1.2 on, so these
        // rows are also skipped under a window whose helloMinor is lower.
        if (row.cipherMode == 6 && (!on.gcmAllowed || e.versionWindow().helloMinor < kTls12)) continue;
        // pickOfferedSuite has to come last, since its success settles the suite and ends the
        // search; a row that fails an earlier test must not reach it.
        if (e.serverCanServe(*m_hs, row) && e.pickOfferedSuite(*m_hs, row, m_log)) return true;
    }
    return false;
}

bool TlsServerDriver::chooseExplicitSuite(const char *text) {
    if (m_log.isVerbose()) m_log.logData("allowedTlsCiphers", text);
    StringBuffer upper;
    (void)upper.append(text);
    upper.toUpperCase();
    ExtPtrArraySb items;
    // The list owns the strings that split creates, so they are freed with it on any way out of
    // this method.
    items.setOwnsObjects(true);
    if (!upper.split(items, ',', false, false)) return false;
    // The app's order is the preference here: for "aes256, rc4" AES with 32-byte keys is tried
    // first, and RC4 only if that gives no suite. If no item fits, the result is false and the
    // handshake fails; there is no return to the default table.
    for (int i = 0; i < items.getSize(); ++i) {
        StringBuffer *item = items.sbAt(i);
        if (item == nullptr) continue;
        item->trimWhitespace();
        if (pickItem(item->getString())) return true;
    }
    return false;
}

bool TlsServerDriver::pickItem(const char *item) {
    TlsProtocol &e = m_engine;
    // A full suite name stands for one row, so the first match decides: if that row cannot be
    // served or was not offered, the item fails and chooseExplicitSuite moves on to the next.
    if (std::strncmp(item, "TLS_", 4) == 0) {
        for (int i = 0; i < kTlsCipherSuiteRows; ++i) {
            const TlsCipherSuite &row = kTlsCipherSuites[i];
            if (std::strcmp(row.name, item) == 0)
                return e.serverCanServe(*m_hs, row) && e.pickOfferedSuite(*m_hs, row, m_log);
        }
        return false;
    }
    // Tells a misspelt keyword from a good one that the client did not offer; only the first is
    // logged as unrecognized.
    bool known = false;
    for (const auto &c : kCipherItems) {
        if (std::strcmp(c.item, item) != 0) continue;
        known = true;
        // A failed row does not end the loop. "AES" matches the row with 32 bytes and then the one
        // with 16, so a client that offers only 16-byte AES is still served by the second.
        if (e.pickSuiteByCipher(*m_hs, c.cipher, c.keyLen, m_log)) return true;
    }
    if (!known) m_log.logData("unrecognizedAllowedCipher", item);
    return false;
}

TlsServerDriver::State TlsServerDriver::sendFirstFlight() {
    TlsProtocol &e = m_engine;
    // The results go into both the caller's settings and the engine's copy, since these may be
    // separate objects. The version and the suite are settled by this point.
    if (!e.ensureSettingsCopy() || !e.setNegotiatedInfo(m_settings) || !e.setNegotiatedInfo(*e.settingsCopy())) {
        failWithAlert(kAlertInternalError, 100, "Failed to copy the TLS settings.");
        return State::Failed;
    }
    DataBuffer flight;
    flight.setSecure(true);
    if (!compileToServerHelloDone(flight)) {
        failWithAlert(kAlertInternalError, 100, "Failed to build the first handshake flight.");
        return State::Failed;
    }
    // The transcript must hold the same bytes in the same order as the wire, because the Finished
    // and CertificateVerify checks on both sides hash it. If the append fails, nothing is sent.
    const bool sent = m_hs->transcript.appendDb(flight) &&
                      e.sendHandshakeMessages(flight.getData(), flight.getSize(), e.negotiatedMajor(),
                                              e.negotiatedMinor(), m_ep, m_timeoutMs, m_sp, m_log);
    // Wiped before the result is tested, so that a failed send leaves no copy behind either.
    flight.secureClear();
    if (!sent) {
        fail(120, true);
        return State::Failed;
    }
    m_log.logInfo("Sent handshake messages up to and including ServerHelloDone.");
    // The client's first answer is read here, ahead of the next state, because
    // readClientCertificate starts by peeking at the type of a queued message.
    return readMessage() ? State::ReadClientCertificate : State::Failed;
}

bool TlsServerDriver::compileServerHello(DataBuffer &flight) {
    const TlsProtocol &e = m_engine;
    TlsServerHello &hello = *m_hs->serverHello;
    const TlsClientHello &client = *m_hs->clientHello;
    // Extensions go only to a client that signalled RFC 5746; the verify data only into a
    // renegotiation's.
    hello.renegotiationInfo = client.renegotiationInfo || client.renegotiationScsv;
    DataBuffer renegotiated;
    if (hello.renegotiationInfo && m_renegotiation &&
        !(renegotiated.appendDb(e.savedClientVerify()) && renegotiated.appendDb(e.savedServerVerify())))
        return false;
    const uint32_t before = flight.getSize();
    // The second argument has three cases: null for a client that did not signal, an empty buffer
    // in an initial handshake, and in a renegotiation the client's verify data followed by the
    // server's. That order is fixed by the protocol and must match what the client compares.
    if (!writeServerHello(hello, hello.renegotiationInfo ? &renegotiated : nullptr, e.suite().isEcdhe(), flight))
        return false;
    // The 4 bytes taken off are the handshake header, one of type and three of length, so the log
    // shows the body alone: growth of 74 bytes is logged as 70.
    m_log.logDataUint("ServerHelloSize", flight.getSize() - before - 4);
    return true;
}

bool TlsServerDriver::compileToServerHelloDone(DataBuffer &flight) {
    TlsProtocol &e = m_engine;
    // The order of these calls is the order on the wire, which the protocol fixes. A failure part
    // way leaves a partial flight in the buffer, and sendFirstFlight then sends an alert instead
    // of it.
    if (!compileServerHello(flight)) return false;
    TlsServerIdentity *identity = e.serverIdentity();
    if (!e.buildCertificatesMessage(identity ? identity->chain() : nullptr, flight, m_log)) return false;
    // At most one of these two lines should add a ServerKeyExchange. A suite with neither exchange
    // needs none, as the client then relies on the key in the certificate.
    if (e.suite().isDhe() && !e.addServerDheEx(*m_hs, flight, m_log)) return false;
    if (e.suite().isEcdhe() && !e.addServerEcDheEx(*m_hs, flight, m_log)) return false;
    if (!addCertificateRequest(flight)) return false;
    return writeServerHelloDone(flight);
}

bool TlsServerDriver::addCertificateRequest(DataBuffer &flight) {
    const ExtPtrArraySb &names = m_engine.acceptableCaNames();
    const bool verbose = m_log.isVerbose();
    // Without names the message is left out, and that counts as success; false is kept for a
    // failure to write.
    if (names.getSize() == 0) {
        if (verbose) {
            m_log.logInfo("Not sending a CertificateRequest because app did not provide acceptable DN's");
            m_log.logInfo("*** Make sure to call TlsChannel::addAcceptableClientCaDn before the server handshake.");
        }
        return true;
    }
    if (verbose) {
        m_log.logDataLong("NumAcceptableCaDNs", names.getSize());
        m_log.logInfo("Sending a CertificateRequest.");
        m_log.logDataLong("numAcceptableCAs", names.getSize());
    }
    const uint32_t before = flight.getSize();
    ByteWriter w(flight);
    // The flag is needed because from TLS 1.2 on the message also lists signature algorithms.
    // checkCertificateVerifyAlgorithm later holds the client to that list, so the two have to
    // change together.
    if (!openCertificateRequest(w, m_engine.negotiatedMinor() == kTls12)) return false;
    for (int i = 0; i < names.getSize(); ++i) {
        const StringBuffer *name = names.sbAt(i);
        DataBuffer der;
        // Conversion errors go to this silent log because a name that does not convert is not
        // treated as a failure. A null name likewise leaves der empty and goes out as an empty
        // entry.
        LogNull quiet;
        // A name that does not convert goes as an empty entry.
        if (name && !dnTextToDer(name->getString(), der, quiet)) der.clear();
        if (verbose && name) m_log.logData("AcceptableCA", name->getString());
        if (!addCaName(w, der)) return false;
    }
    if (!closeCertificateRequest(w)) return false;
    m_log.logDataUint("CertificateRequestSize", flight.getSize() - before - 4);
    // Set once the message is complete. From then on readClientKeyExchange insists on a client
    // certificate, and the CertificateVerify has to use a listed algorithm.
    m_certificateRequested = true;
    return true;
}

// ---------------------------------------------------------------------------------------------
// The client's flight

TlsServerDriver::State TlsServerDriver::readClientCertificate() {
    TlsProtocol &e = m_engine;
    // The message was read by the previous state and is only peeked at here. Another type is left
    // in the queue for readClientKeyExchange, which also decides whether going without a
    // certificate is allowed.
    if (e.peekHandshakeType() == kHsCertificate) {
        LogContextExitor ctx(m_log, "handleClientCert");
        if (!processCertificate()) {
            fail(121, false);
            return State::Failed;
        }
        // The certificate has been taken from the queue, so the next message must be fetched
        // before readClientKeyExchange peeks.
        if (!readMessage()) return State::Failed;
    } else if (e.peekHandshakeType() == kHsCertificateUrl) {
        LogContextExitor ctx(m_log, "handleClientCertUrl");
        if (!processCertificateUrl()) {
            fail(122, false);
            return State::Failed;
        }
        if (!readMessage()) return State::Failed;
    }
    return State::ReadClientKeyExchange;
}

bool TlsServerDriver::processCertificate() {
    TlsProtocol &e = m_engine;
    TlsHandshakeMessage *msg = e.dequeueCertificate(m_log);
    if (msg == nullptr)
        return failWithAlert(kAlertUnexpectedMessage, 121, "Expected Certificates, but did not receive it..");
    // Has to come before checkClientChain, which reads the chain from m_hs. The CertificateVerify
    // check later takes the client's key from there too.
    TlsHandshakeState::takeInto(m_hs->clientCerts, msg);
    if (m_log.isVerbose()) {
        m_log.logInfo("Logging received client certificates....");
        m_hs->clientCerts->logCertificates(m_log);
    }
    if (e.acceptableCaNames().getSize() == 0) {
        m_log.logInfo(
            "The acceptable client cert DN authorities is empty.  Client certs from any authority will be accepted.");
        return true;
    }
    if (checkClientChain()) return true;
    return failWithAlert(kAlertUnsupportedCertificate, 121, "Client certificate not verified.");
}

bool TlsServerDriver::checkClientChain() {
    TlsProtocol &e = m_engine;
    TlsCertificates &chain = *m_hs->clientCerts;
    // A client that has no certificate may answer a request with an empty list. That is
    // well-formed TLS, but with acceptable names set it is refused here.
    if (chain.numCerts() == 0) {
        m_log.logError("The server requires a valid client certificate, but the client provided none.");
        return false;
    }
    int alert = 0; // the caller answers with its own
    if (!e.validateCerts(chain, m_settings.getSystemCerts(), alert, m_log)) return false;
    // The chain runs from the client's own certificate at index 0 to the root at the end, so of
    // three certificates the root is number 2. The test for an empty chain above keeps the index
    // from going below zero.
    SarvikX509 *root = chain.certAt(chain.numCerts() - 1);
    XString dn;
    if (root == nullptr || !root->dn_getDN(true, true, dn, m_log)) return false;
    m_log.logDataX("ClientCert_Root_CA_DN", dn);
    m_log.logInfo("Checking this CA cert against the list of acceptable CA DNs..");
    const ExtPtrArraySb &names = e.acceptableCaNames();
    for (int i = 0; i < names.getSize(); ++i) {
        const StringBuffer *name = names.sbAt(i);
        if (name == nullptr) continue;
        m_log.logData("AcceptableCA", name->getString());
        // The match is on the whole DN text, so an app's name has to be written in the form that
        // dn_getDN produces here; the same name with its parts in another order does not match.
        if (name->equals(dn.getUtf8())) return true;
    }
    m_log.logError("Client's root CA DN does not match any acceptable CA DN.");
    return false;
}

// Takes the message off the queue and goes no further: the URL is not fetched and
// m_hs->clientCerts stays unset. If a certificate was requested, readClientKeyExchange therefore
// refuses the client afterwards.
bool TlsServerDriver::processCertificateUrl() {
    TlsHandshakeMessage *msg = m_engine.dequeueAny(m_log);
    if (msg == nullptr || msg->handshakeType() != kHsCertificateUrl) {
        if (msg) msg->decRefCount();
        return failWithAlert(kAlertUnexpectedMessage, 122, "Expected CertificateUrl, but did not receive it..");
    }
    msg->decRefCount();
    if (m_log.isVerbose()) m_log.logInfo("Logging received client certificate URL....");
    return true;
}

TlsServerDriver::State TlsServerDriver::readClientKeyExchange() {
    TlsProtocol &e = m_engine;
    // Catches a client that skipped the Certificate message altogether, or sent a CertificateUrl
    // in its place. An empty Certificate has already been refused in checkClientChain.
    if (m_certificateRequested && m_hs->clientCerts == nullptr) {
        failWithAlert(kAlertHandshakeFailure, 121,
                      "The server requires a valid client cert, but the client provided none.");
        return State::Failed;
    }
    if (e.peekHandshakeType() != kHsClientKeyExchange) {
        failWithAlert(kAlertUnexpectedMessage, 102, "Expected to receive the ClientKeyExchange message.");
        return State::Failed;
    }
    if (!e.svrProcessClientKeyExchange(*m_hs, m_ep, m_sp, m_log)) {
        fail(123, false);
        return State::Failed;
    }
    // What follows may be a CertificateVerify or directly the ChangeCipherSpec, so the read stops
    // at either. The next state tells them apart by whether a message is queued.
    return readUntilChangeCipherSpecOrMessage() ? State::ReadCertificateVerify : State::Failed;
}

TlsServerDriver::State TlsServerDriver::readCertificateVerify() {
    TlsProtocol &e = m_engine;
    // A client certificate proves nothing until its key signs the handshake (RFC 5246 §7.4.8); the
    // fixed-DH certificates that would need no CertificateVerify are not served here.
    const bool certified = m_hs->clientCerts && m_hs->clientCerts->numCerts() > 0;
    // An empty queue means that the ChangeCipherSpec came first. For a client that sent a
    // certificate this is an error; for one that did not, it is the normal course, and the line
    // below skips ahead.
    if (!e.hasQueuedMessages() && certified) {
        failWithAlert(kAlertUnexpectedMessage, 124, "Client certificate was not followed by a CertificateVerify.");
        return State::Failed;
    }
    if (!e.hasQueuedMessages()) return State::ReadChangeCipherSpec;
    if (e.peekHandshakeType() != kHsCertificateVerify) {
        e.unexpectedHandshakeMessage(e.peekHandshakeType(), kHsCertificateVerify, m_ep, m_sp, m_log);
        return State::Failed;
    }
    // A CertificateVerify from a client that sent no certificate also comes this way;
    // verifyCertificateVerifySignature refuses it for want of a key.
    if (!processCertificateVerify()) {
        fail(124, false);
        return State::Failed;
    }
    // The read stops at a further message as well as at the ChangeCipherSpec. In the first case
    // readChangeCipherSpec finds its signal missing and fails the handshake.
    return readUntilChangeCipherSpecOrMessage() ? State::ReadChangeCipherSpec : State::Failed;
}

// Called for TLS 1.2 only, where the message names its own algorithms. On success hashId holds the
// hash that the digest and the signature check must use.
bool TlsServerDriver::checkCertificateVerifyAlgorithm(int hashByte, int signatureByte, int &hashId) {
    hashId = tlsHashIdOfByte(hashByte);
    if (hashId == 0) {
        m_log.logDataLong("unsupportedHashAlg", hashByte);
        return failWithAlert(kAlertUnexpectedMessage, 124, "Unsupported CertificateVerify hash algorithm.");
    }
    // No MD5 signature is accepted; the key is RSA; and after a CertificateRequest the pair is one
    // it listed (RFC 5246 §7.4.8).
    const bool listed = !m_certificateRequested || hashByte == 4 || hashByte == 2;
    // In TLS's numbering hash 4 is SHA-256, 2 is SHA-1 and signature 1 is RSA. The pair (4, 1)
    // passes in either case; (5, 1), SHA-384 with RSA, passes only if no CertificateRequest was
    // sent, because it was then not held to a list.
    if (hashId == kHashMd5 || signatureByte != 1 || !listed) {
        m_log.logDataLong("certVerifyHashAlg", hashByte);
        m_log.logDataLong("certVerifySigAlg", signatureByte);
        return failWithAlert(kAlertIllegalParameter, 124, "CertificateVerify signature algorithm is not acceptable.");
    }
    return true;
}

bool TlsServerDriver::processCertificateVerify() {
    TlsProtocol &e = m_engine;
    TlsHandshakeMessage *msg = e.dequeueCertificateVerify(m_log);
    // The cast gives null both for a missing message and for one of another type, so one test
    // covers both, and only the second has a reference to release.
    TlsCertificateVerify *cv = dynamic_cast<TlsCertificateVerify *>(msg);
    if (cv == nullptr) {
        if (msg) msg->decRefCount();
        return failWithAlert(kAlertUnexpectedMessage, 124, "Expected CertifificateVerify, but did not receive it..");
    }
    DataBuffer signature;
    // The signature and the two algorithm bytes are taken out first, because cv may be gone once
    // its reference is dropped.
    signature.takeFrom(cv->signature);
    const int hashByte = cv->hashByte, signatureByte = cv->signatureByte;
    cv->decRefCount();
    // Below TLS 1.2 the message carries no algorithm bytes, so the check is skipped and
    // calcCertVerify is called with hashId still 0.
    int hashId = 0;
    if (e.negotiatedMinor() == kTls12 && !checkCertificateVerifyAlgorithm(hashByte, signatureByte, hashId))
        return false;
    uint8_t digest[kMaxHashLen];
    uint32_t digestLen = 0;
    if (!e.calcCertVerify(*m_hs, false, kKeyRsa, false, digest, digestLen, hashId, m_log))
        return failWithAlert(kAlertUnexpectedMessage, 124, "Failed to calculate the certificate verify message.");
    return verifyCertificateVerifySignature(signature, digest, digestLen, hashId);
}

bool TlsServerDriver::verifyCertificateVerifySignature(const DataBuffer &signature, const uint8_t *digest,
                                                       uint32_t digestLen, int hashId) {
    TlsProtocol &e = m_engine;
    const TlsCertificates *clientCerts = m_hs->clientCerts;
    if (clientCerts == nullptr)
        return failWithAlert(kAlertUnexpectedMessage, 124,
                             "Unable to check CertificateVerify message: did not receive client certificate.");
    if (m_log.isVerbose()) m_log.logDataLong("numClientCerts", clientCerts->numCerts());
    // Certificate 0 is the client's own, and its key is the one that must have signed. An empty
    // chain ends at the null test.
    SarvikX509 *leaf = clientCerts->certAt(0);
    if (leaf == nullptr)
        return failWithAlert(kAlertCertificateUnknown, 124,
                             "Unable to check CertificateVerify message: no client certificate.");
    DataBuffer spki;
    if (!leaf->x509_getPublicKey(spki, m_log))
        return failWithAlert(kAlertCertificateUnknown, 124, "Failed to get public key from client certificate.");
    _svPublicKey key;
    if (!key.loadAnyDer(spki, m_log)) {
        m_log.logError("Invalid public key DER.");
        return fail(124, false);
    }
    const rsa_key *rsa = key.getRsaKey();
    if (rsa == nullptr) return failWithAlert(kAlertCertificateUnknown, 124, "Non-RSA keys not supported.");
    if (!e.ensureSettingsCopy()) return fail(124, false);
    if (!e.settingsCopy()->checkRsaKeySize(rsa->getBitLength(), m_log))
        return failWithAlert(kAlertInsufficientSecurity, 124, "RSA key size verification failure.");
    if (m_log.isVerbose()) m_log.logDataUint("sigLen", signature.getSize());
    // Two answers are kept apart: the return value of the checks below says whether the signature
    // could be processed, and valid whether it matches. A return of true alone is not enough,
    // which is why valid is tested after both branches.
    bool valid = false;
    // Before TLS 1.2 an RSA signature covers the MD5 and SHA-1 digests side by side, 16 + 20 = 36
    // bytes, without a DigestInfo naming the hash. That form needs a check of its own.
    if (e.negotiatedMinor() == kTls12) {
        // The whole block is compared, its DigestInfo with or without the NULL parameters (RFC 8017
        // §9.2).
        if (!Rsa2::verifyHash(signature.getData(), signature.getSize(), digest, digestLen, hashId, kRsaPkcs1v15, hashId,
                              valid, *rsa, 0, m_log)) {
            m_log.logError("Failed to unsign CertificateVerify signature.");
            return failWithAlert(kAlertBadCertificate, 124,
                                 "It is likely the wrong certificate, and thus the wrong public key was used to "
                                 "unsign/verify this signature.");
        }
    } else if (!Rsa2::verifySslSig(signature.getData(), signature.getSize(), digest, digestLen, valid, *rsa, m_log)) {
        return failWithAlert(kAlertBadCertificate, 124, "Failed to decode CertificateVerify signature.");
    }
    if (!valid) return failWithAlert(kAlertBadCertificate, 124, "CertificateVerify signature is invalid.");
    if (m_log.isVerbose()) m_log.logInfo("CertificateVerify signature is valid.");
    return true;
}

// ---------------------------------------------------------------------------------------------
// The Finished messages

TlsServerDriver::State TlsServerDriver::readChangeCipherSpec() {
    TlsProtocol &e = m_engine;
    const bool verbose = m_log.isVerbose();
    // Nothing is read here: the earlier state read up to this signal or to a message. If a message
    // came instead, its type is logged before the alert.
    if (!e.changeCipherSpecReceived()) {
        if (e.hasQueuedMessages()) m_log.logDataLong("handshakeMessageType", e.peekHandshakeType());
        failWithAlert(kAlertUnexpectedMessage, 102, "Did not receive the expected ChangeCipherSpec");
        return State::Failed;
    }
    if (verbose) m_log.logInfo("ChangeCipherSpec has been received.");
    // Reset before the Finished is read into the same summary, so that this ChangeCipherSpec is
    // not taken for a second one.
    m_summary.changeCipherSpec = false;
    // Derivation waits until the client's key exchange, and its CertificateVerify if there was
    // one, have been accepted. It must come before peerChangedCipherSpec, which puts the incoming
    // keys into use.
    if (!e.derive_keys(*m_hs, m_ep, m_sp, false, m_log)) {
        m_log.logError("Failed to derive keys.");
        fail(100, false);
        return State::Failed;
    }
    if (verbose) m_log.logInfo("Derived keys.");
    // The client's Finished is the first record under the new keys, so the incoming side has to be
    // switched before readClientFinished reads from the network.
    if (!e.peerChangedCipherSpec(m_ep, m_sp, m_log)) {
        fail(100, false);
        return State::Failed;
    }
    if (verbose) m_log.logInfo("Installed new incoming security params.");
    return State::ReadClientFinished;
}

TlsServerDriver::State TlsServerDriver::readClientFinished() {
    TlsProtocol &e = m_engine;
    if (!e.readHandshakeMessages(m_summary, false, m_ep, m_sp, m_timeoutMs, m_log)) {
        m_log.logError("Failed to read the HANDSHAKE_FINISHED message.");
        fail(109, true);
        return State::Failed;
    }
    // This struct tells checkPeerFinished whose Finished to expect and which texts to log for the
    // ways in which it can fail.
    PeerFinished check;
    check.fromClient = true;
    check.alert = true;
    check.detail = m_log.isVerbose();
    check.notFinished = "Expected FINISHED message from client, but received something else.";
    check.bad = "Bad FINISHED message from client.";
    check.invalid = "Verify data in client FINISHED message is invalid.";
    check.verified = nullptr;
    // The client's Finished is checked before the server sends its own. The order matters, because
    // the server's verify data also covers the client's Finished message.
    return checkPeerFinished(check) ? State::SendServerFinished : State::Failed;
}

TlsServerDriver::State TlsServerDriver::sendServerFinished() {
    FinishedFlight flight;
    flight.client = false;
    flight.detail = m_log.isVerbose();
    flight.buildFail = "Failed to build server Finished message";
    flight.sendFail = "Failed to send server Finished message.";
    flight.sendFailReason = 114;
    if (!sendChangeCipherSpecAndFinished(flight)) return State::Failed;
    if (flight.detail) m_log.logInfo("Handshake completed successfully.");
    // Runs after both Finished messages have passed. If it fails, the handshake still counts as
    // failed on this side, although the client may already regard it as complete.
    return m_engine.handshakeDone(*m_hs, m_ep, m_sp, m_log) ? State::Done : State::Failed;
}

} // namespace sarvik

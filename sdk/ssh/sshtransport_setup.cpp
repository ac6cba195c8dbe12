// The set-up of an SSH connection: TCP (direct or through a proxy), identification, the first key
// exchange with host-key verification and the switch to new keys, and the key exchanges a server
// starts later. Strict key exchange (the "kex-strict" markers) and EXT_INFO are handled here.
#include "sdk/ssh/sshtransport.h"

#include <string>

#include "sdk/core/critsec.h"
#include "sdk/core/log.h"
#include "sdk/core/xstring.h"
#include "sdk/crypto/random/randomgen.h"
#include "sdk/net/connsettings.h"
#include "sdk/net/httpproxyconnect.h"
#include "sdk/net/ipaddrtext.h"
#include "sdk/net/sarviksocket.h"
#include "sdk/net/socketparams.h"
#include "sdk/net/socks.h"
#include "sdk/ssh/sshident.h"
#include "sdk/ssh/sshwire.h"

namespace sarvik {

namespace {

const uint8_t kMsgDisconnect = 1;
const uint8_t kMsgIgnore = 2;
const uint8_t kMsgDebug = 4;
const uint8_t kMsgNewKeys = 21;
// The DH and ECDH methods use the same number for their reply, so 31 means a group only while a
// group exchange is waiting for one.
const uint8_t kMsgKexGroup = 31;
// IGNORE and DEBUG messages taken in place of a key-exchange message: each arrives within the idle
// time-out, so without a count a server could hold the set-up open for as long as it liked.
const uint32_t kMaxSkippedKexMessages = 1024;
// The most a DISCONNECT waits for the socket, what is still queued going first: a close is bounded
// whatever the idle time-out (0 would be six hours); what does not go is dropped with the connection.
const uint32_t kDisconnectWaitMs = 3000;

// Messages 1 to 1024 return false, and the 1025th logs the error and returns true. The count
// belongs to the caller, and each wait for a key-exchange message starts its own at zero.
bool tooManySkipped(uint32_t &skipped, LogBase &log) {
    if (++skipped <= kMaxSkippedKexMessages) return false;
    log.logError("The server sent too many messages in place of its key exchange.");
    return true;
}

// A rekey names its method in the log; a method it cannot run ends the rekey.
bool logRekeyMethod(const std::string &kex, LogBase &log) {
    static const struct {
        const char *name;
        const char *line;
        bool verboseOnly;
    } kMethods[] = {
        {"diffie-hellman-group1-sha1", "Using Oakley Group 2", false},
        {"diffie-hellman-group14-sha1", "Using Oakley Group 14", false},
        {"diffie-hellman-group14-sha256", "Using Oakley Group 14", false},
        {"diffie-hellman-group16-sha512", "Using Oakley Group 16", false},
        {"diffie-hellman-group18-sha512", "Using Oakley Group 18", false},
        {"diffie-hellman-group-exchange-sha1", "Using GEX Group", false},
        {"diffie-hellman-group-exchange-sha256", "Using GEX Group", false},
        {"ecdh-sha2-nistp256", "Using ECDH.", true},
        {"ecdh-sha2-nistp384", "Using ECDH.", true},
        {"ecdh-sha2-nistp521", "Using ECDH.", true},
        {"curve25519-sha256", "Using Curve25519.", true},
        {"curve25519-sha256@libssh.org", "Using Curve25519.", true},
    };
    // The whole name has to match. A verboseOnly method still returns true in a normal log, just
    // without a line. A method added to the negotiation needs a row here too, or rekeyStart fails
    // whenever it is chosen.
    for (const auto &m : kMethods) {
        if (kex != m.name) continue;
        if (!m.verboseOnly || log.isVerbose()) log.logInfo(m.line);
        return true;
    }
    log.logInfo("Unexpected key exchange algorithm!");
    return false;
}

bool containsAny(const StringBuffer &s, std::initializer_list<const char *> parts) {
    for (const char *p : parts)
        if (s.contains(p)) return true;
    return false;
}

// IV and key bytes of a cipher, and the MAC key bytes of a MAC.
void keyAndIvSizes(int cipher, uint32_t &ivLen, uint32_t &keyLen) {
    // Both sizes start at 16 and the cases change only what differs: kSshArcfour128 drops the IV
    // and keeps the 16-byte key, kSshBlowfishCbc shortens the IV to 8. A cipher without a case
    // gets 16 and 16 with no error, so a new one with other sizes must be added.
    ivLen = 16;
    keyLen = 16;
    switch (cipher) {
    case kSshAes256Cbc:
    case kSshTwofish256Cbc:
    case kSshAes256Ctr:
        keyLen = 32;
        break;
    case kSshBlowfishCbc:
        ivLen = 8;
        break;
    case kSshTripleDesCbc:
        ivLen = 8;
        keyLen = 24;
        break;
    case kSshArcfour128:
        ivLen = 0;
        break;
    case kSshArcfour256:
        ivLen = 0;
        keyLen = 32;
        break;
    case kSshAes192Ctr:
    case kSshAes192Cbc:
        keyLen = 24;
        break;
    // In SSH this cipher takes two 256-bit keys, hence 64 bytes, and forms its nonce from the
    // packet sequence number, so no IV is derived.
    case kSshChaChaPoly:
        ivLen = 0;
        keyLen = 64;
        break;
    default:
        break;
    }
}

// This is the length of the key to derive, not of the tag on a packet. A MAC without a case gets
// 20 bytes, so a new one with another key length needs its own.
uint32_t macKeySize(int mac) {
    switch (mac) {
    case kSshHmacMd5:
        return 16;
    case kSshHmacSha256:
    case kSshHmacSha256Etm:
        return 32;
    case kSshHmacSha512:
    case kSshHmacSha512Etm:
        return 64;
    case kSshMacNone:
        return 0;
    default:
        return 20;
    }
}

} // namespace

void SshConnectionRecord::clear() {
    host.clear();
    port = 0;
    serverAddress.clear();
    localAddress.clear();
    localPort = 0;
    proxyHost.clear();
    proxyPort = 0;
}

// Dials by SOCKS, HTTP proxy or directly, tested in that order, so a SOCKS version of 4 or 5 wins
// when an HTTP proxy is set as well. Once the socket is acquired there is a single way out, so its
// use is released on success and failure alike.
bool SshTransportImpl::connectRoute(_clsTls &settings, SocketParams &sp, LogBase &log) {
    SarvikSocket *sock = m_endpoint.acquireSocket();
    if (!sock) return false;
    SshConnectionRecord &rec = m_connection;
    bool ok;
    if (settings.get_SocksVersion() == 4 || settings.get_SocksVersion() == 5) {
        ok = settings.get_SocksHostname(rec.proxyHost);
        rec.proxyPort = settings.get_SocksPort();
        StringBuffer bound;
        int boundPort = 0;
        // The proxy's host name must be had before either connect is tried. Only the SOCKS 4 call
        // is handed serverAddress; what SOCKS 5 reports goes into locals and is dropped, so
        // recordConnection may have to fill the field.
        ok = ok &&
             (settings.get_SocksVersion() == 4
                  ? socks4Connect(*sock, m_hostname, m_port, m_idleTimeoutMs, settings, rec.serverAddress, sp, log)
                  : socks5Connect(*sock, m_hostname, m_port, m_idleTimeoutMs, settings, bound, &boundPort, sp, log));
    } else if (settings.hasHttpProxy()) {
        ok = settings.getHttpProxyHostPort(false, rec.proxyHost, &rec.proxyPort, log) &&
             httpProxyConnect(false, *sock, m_hostname, m_port, m_idleTimeoutMs, settings, sp, log);
    } else {
        ok = sock->connectSocket(m_hostname, m_port, settings, sp, log) &&
             rec.serverAddress.setSb(sock->getIpAddressText());
    }
    m_endpoint.releaseUse();
    return ok;
}

bool SshTransportImpl::recordConnection(LogBase &log) {
    SshConnectionRecord &rec = m_connection;
    uint8_t scratch[16];
    const char *host = m_hostname.getString();
    // Only the yes or no of the parse matters, not the bytes in scratch. If the route left no
    // server address, a host given as an IP literal serves as one; a DNS name leaves the field
    // empty.
    const bool literal = parseIpv4Text(host, scratch) || parseIpv6Text(host, scratch);
    if (!rec.host.setSb(m_hostname) || (rec.serverAddress.isEmpty() && literal && !rec.serverAddress.setSb(m_hostname)))
        return fail("Out of memory for the connection record.", log);
    rec.port = m_port;
    // A connection that cannot name its local end is still a connection; the record just lacks it.
    LogNull quiet(log);
    if (!m_endpoint.getSockName(rec.localAddress, &rec.localPort, quiet))
        log.logInfo("No local address for the record.");
    return true;
}

// Opens the TCP link only; identification and key exchange follow in sshSetupConnection. State of
// the previous connection is reset first, so it can be called again for a retry. m_offer and
// m_gexOldRequest are not reset, which lets a retry build on what the last attempt learned.
bool SshTransportImpl::sshConnect(_clsTls &settings, SocketParams &sp, LogBase &log) {
    CritSecExitor lock(*this);
    LogContextExitor ctx(log, "sshConnect");
    sp.clearResults();
    m_serverClosedDuringKex = false;
    m_isRekey = false;
    m_inFirstKex = false;
    m_kexMessageRefused = false;
    // An empty m_sessionId is how takeReplyAndVerify recognises a connection's first exchange. If
    // it were left over, the new server's key would be compared with the host key of the old
    // session.
    m_sessionId.clear();
    m_sessionHostKey.clear();
    m_serverSigAlgsReceived = false;
    m_serverSigAlgs.clear();
    m_serverMessages.reset();
    m_connection.clear();
    terminateConnection(sp, log);
    resetToPlain();
    setSequenceNumbers(0, 0);
    {
        // Packets sealed for the old connection never go out on the new one.
        std::lock_guard<std::mutex> lock(m_mutex);
        // These fields are reset under m_mutex because closeConnection works under that mutex and
        // not the object's lock. Until m_closedBecause is null again, isConnected answers false.
        m_sendBuf.clear();
        m_wireBuf.clear();
        m_heldBack.clear();
        m_kexHoldsSends = false;
        m_disconnected = false;
        m_closedBecause = nullptr;
    }
    if (!connectRoute(settings, sp, log) || !recordConnection(log)) {
        m_connection.clear();
        log.logError("Failed to establish initial TCP/IP connection");
        log.logDataSb("hostname", m_hostname);
        log.logDataLong("port", m_port);
        return false;
    }
    log.logInfo("Established TCP/IP connection with SSH server");
    m_sessionLog.clear();
    m_endpoint.setTcpNoDelay(true, log);
    if (m_sessionLogEnabled) transcript("TRAN* ", "Established TCP/IP connection with SSH server", nullptr);
    return true;
}

// A server may send other lines of text before its identification, so lines are read until the
// reader finds it or gives up. The caller also looks at m_serverIdent after a failure, to
// recognise an FTP greeting.
bool SshTransportImpl::readServerIdentification(SocketParams &sp, LogBase &log) {
    SshIdentReader reader;
    DataBuffer line;
    for (;;) {
        line.clear();
        if (!m_endpoint.receiveLine(line, m_idleTimeoutMs, sp, log)) {
            log.logError("Failed to read initial server version string");
            if (line.getSize()) {
                XString shown;
                const uint32_t cut = sshEscapeForLog(line, shown, 76);
                log.logDataX("bytesReceived", shown);
                sshLogCutText(cut, log);
            }
            log.logError("Hint: One possible cause for this error is if the SSH/SFTP server has banned (or "
                         "temporarily banned) your IP address.  Perhaps a login failed too many times in a brief "
                         "time period.");
            return false;
        }
        const SshIdentReader::Result r = reader.takeLine(line, m_serverIdent, log);
        if (r == SshIdentReader::kNeedMore) continue;
        if (r != SshIdentReader::kFound) return false;
        // This has to be settled before sendKexInit, which builds the key-exchange offer from
        // m_offer.
        if (containsAny(m_serverIdent, {"FlowSsh", "XFB.Gateway", "RemotelyAnywhere"})) {
            log.logInfo("Preference automatically given to RSA host key algorithm for some servers...");
            m_offer.preferRsaHostKey = true;
        }
        return true;
    }
}

bool SshTransportImpl::sendIdentification(SocketParams &sp, LogBase &log) {
    DataBuffer line;
    // The line end is added to the sent copy only: the exchange hash covers the identification
    // without its CR LF, and takeReplyAndVerify passes m_clientIdent as it stands.
    if (!line.appendSb(m_clientIdent) || !line.appendStr("\r\n")) return false;
    log.logDataSb("clientIdentifier", m_clientIdent);
    log.logInfo("Sending client identifier...");
    uint32_t sent = 0;
    if (!m_endpoint.sendBytesDb(line, 400, true, m_idleTimeoutMs, &sent, log, sp)) {
        log.logError("Failed to send initial protocol version string ");
        return false;
    }
    log.logInfo("Done sending client identifier.");
    if (m_sessionLogEnabled) transcript("TRAN> ", m_clientIdent.getString(), nullptr);
    return true;
}

// Adjusts the set-up to known servers by searching their identification for fixed text. It must
// run before sendKexInit and startExchange, which use m_offer and m_gexOldRequest. A server that
// matches nothing leaves the flags as they were.
void SshTransportImpl::applyServerAdjustments(LogBase &log) {
    const StringBuffer &id = m_serverIdent;
    if (id.contains("F-SECURE") && containsAny(id, {"2.1.0", "2.2.0", "2.3.0", "2.0.", "2.1 "})) {
        log.logInfo("Server has SSH-2 HMAC bug.");
        m_hmacBug = true;
    }
    if (containsAny(id, {"SSH-2.0-OpenSSH_4.0", "SSH-2.0-OpenSSH_4.1", "SSH-2.0-OpenSSH_4.2", "SSH-2.0-OpenSSH_3."}))
        m_offer.preferCtr = false;
    // The flag picks the form of the group-exchange request: the old form names one size, the
    // newer one a minimum, a preferred and a maximum size.
    if (containsAny(id, {"OpenSSH_7", "OpenSSH_6", "OpenSSH_8", "OpenSSH_9", "OpenSSH_10", "Erlang", "WS_FTP-SSH_8",
                         "WS_FTP-SSH_9", "WS_FTP-SSH_1", "SSH-2.0-Cisco-1.2", "SSH-1.99-Cisco-1", "Devart-6.0"}))
        m_gexOldRequest = false;
}

// Runs from the identification strings to the first new keys, on a link that sshConnect has
// opened. On failure the two flags tell connectAndSetUp whether a new connection is worth making:
// compressionRetry when compression was the reason negotiation failed, gexRetry when the exchange
// broke where another attempt may help.
bool SshTransportImpl::sshSetupConnection(bool &gexRetry, bool &compressionRetry, SocketParams &sp, LogBase &log) {
    CritSecExitor lock(*this);
    LogContextExitor ctx(log, "sshSetupConnection");
    gexRetry = compressionRetry = false;
    sp.clearResults();
    if (!sendIdentification(sp, log)) return false;
    log.logInfo("Reading server version...");
    if (!readServerIdentification(sp, log)) {
        if (m_serverIdent.beginsWith("220 ")) {
            m_serverIdent.trimWhitespace();
            log.logDataSb("received", m_serverIdent);
            log.logError("You are trying to connect to an FTP server.");
            log.logError("An FTP server expects to communicate using the FTP protocol.");
            log.logError("However, this is trying to establish a connection to an SSH server using the SSH protocol.");
            log.logError("(The SFTP protocol is the Secure File Transfer over SSH, whereas FTPS is the FTP protocol "
                         "over SSL/TLS)");
            log.logError("You should instead use Sarvik Lorvane to connect to an FTP server.");
        }
        return false;
    }
    log.updateLastJsonString("serverVersion", m_serverIdent.getString());
    // A server that speaks both protocol versions announces itself as SSH-1.99, so that one
    // passes, while SSH-1.5 is refused.
    if (m_serverIdent.beginsWith("SSH-1") && !m_serverIdent.beginsWith("SSH-1.99")) {
        log.logError("The older SSH v1.* protocol is not supported.");
        log.logError("Sarvik only implements the SSH v2.0 (or greater) protocol.");
        return false;
    }
    applyServerAdjustments(log);
    if (m_sessionLogEnabled) transcript("TRAN< ", m_serverIdent.getString(), nullptr);
    log.logDataSb("serverVersion", m_serverIdent);
    if (!sendKexInit(sp, log)) return false;
    DataBuffer serverKexInit;
    bool otherFirst = false;
    if (!readFirstKexInit(serverKexInit, otherFirst, sp, log)) return false;
    int reason = kSshReasonNone;
    if (!applyNegotiation(serverKexInit, reason, log)) {
        compressionRetry = reason == kSshReasonCompression;
        return false;
    }
    // The check cannot come earlier: otherFirst is known from the reading, but whether strict key
    // exchange applies is learned from the KEXINIT itself. Without strict mode, an IGNORE ahead of
    // the KEXINIT is accepted.
    if (m_strictKex && otherFirst) {
        log.logError("Strict key exchange: the server's KEXINIT was not its first packet.");
        return false;
    }
    return runFirstKeyExchange(gexRetry, sp, log);
}

// Makes at most three connections. A failure over compression leads to a second one with
// compression allowed, and a gexRetry from the latest attempt leads to one more, with
// m_gexOldRequest flipped before its set-up. So a compression failure followed by a broken
// exchange uses all three. The flags of the final attempt are not looked at, which bounds the
// retries. Each retry needs a new connection because the identification opens a connection and
// cannot be sent again on the old one.
bool SshTransportImpl::connectAndSetUp(_clsTls &settings, SocketParams &sp, LogBase &log) {
    CritSecExitor lock(*this);
    m_serverClosedDuringKex = false;
    m_hostKeyMismatch = false;
    if (!sshConnect(settings, sp, log)) return false;
    bool gexRetry = false, compressionRetry = false;
    if (sshSetupConnection(gexRetry, compressionRetry, sp, log)) return true;
    if (compressionRetry) {
        terminateConnection(sp, log);
        if (!sshConnect(settings, sp, log)) return false;
        m_offer.allowCompression = true;
        if (sshSetupConnection(gexRetry, compressionRetry, sp, log)) return true;
    }
    // A host key that is not the expected one is not a reason to try again.
    if (!gexRetry || m_hostKeyMismatch) return false;
    terminateConnection(sp, log);
    if (!sshConnect(settings, sp, log)) return false;
    m_gexOldRequest = !m_gexOldRequest;
    return sshSetupConnection(gexRetry, compressionRetry, sp, log);
}

// The payload is kept in m_clientKexInit because the exchange hash covers it byte for byte. The 16
// random bytes are the message's cookie, drawn anew for each exchange, rekeys included.
bool SshTransportImpl::sendKexInit(SocketParams &sp, LogBase &log) {
    DataBuffer cookie;
    if (!genRandomBytesDb(16, cookie) || !m_offer.build(m_serverIdent, log) ||
        !sshBuildKexInit(m_offer, cookie, m_clientKexInit) ||
        !sendMessage("KEXINIT", nullptr, m_clientKexInit, sp, log)) {
        log.logError("Error sending KEXINIT message to server");
        return false;
    }
    return true;
}

bool SshTransportImpl::readFirstKexInit(DataBuffer &payload, bool &otherFirst, SocketParams &sp, LogBase &log) {
    otherFirst = false;
    StringBuffer name;
    uint32_t skipped = 0;
    for (;;) {
        uint32_t type = 0;
        if (!readNamedPacket(payload, type, name, "sshConnect1", sp, log)) {
            log.logError("Failed to read 1st key exchange packet");
            return false;
        }
        if (type != kMsgIgnore && type != kMsgDebug) return true;
        otherFirst = true;
        if (tooManySkipped(skipped, log)) return false;
        if (log.isVerbose() && m_serverMessages.shown(type))
            log.logInfo(type == kMsgIgnore ? "Received SSH2_MSG_IGNORE" : "Received SSH2_MSG_DEBUG");
    }
}

// Settles the algorithms for a first exchange or a rekey. The server's payload is copied before it
// is parsed, since the exchange hash needs its exact bytes. The results go to m_chosen, from which
// startExchange and deriveKeys take their sizes. A parse failure leaves reason at kSshReasonNone,
// so it does not lead to the compression retry.
bool SshTransportImpl::applyNegotiation(const DataBuffer &serverKexInit, int &reason, LogBase &log) {
    LogContextExitor ctx(log, "serverKex");
    reason = kSshReasonNone;
    m_serverKexInit.clear();
    SshServerKexInit server;
    if (!m_serverKexInit.appendDb(serverKexInit) || !server.parse(serverKexInit, log)) return false;
    if (m_sessionLogEnabled) {
        static const char *const kLabels[] = {
            "Key Algorithms: ", "Host Key Algorithms: ", "Out Encryption: ", "In Encryption: ", "Out MAC: ",
            "In MAC: ",         "Out Compress: ",        "In Compress: "};
        // The labels must stay in the order of server.raw, since both are read with the same
        // index.
        for (int i = 0; i < 8; ++i) {
            StringBuffer line(kLabels[i]);
            (void)line.append(server.raw[i].c_str());
            transcript("TRAN* ", line.getString(), nullptr);
        }
    }
    const bool agreed = sshNegotiate(m_offer, server, m_serverIdent, m_negotiated, reason, log);
    m_kexFailReason = reason;
    if (!agreed) return false;
    m_chosen.inCipher = m_negotiated.inCipher;
    m_chosen.outCipher = m_negotiated.outCipher;
    m_chosen.inMac = m_negotiated.inMac;
    m_chosen.outMac = m_negotiated.outMac;
    m_chosen.inCompression = m_negotiated.inCompression;
    m_chosen.outCompression = m_negotiated.outCompression;
    m_delayedCompression = m_negotiated.delayedCompression;
    // Once the server has listed its signature algorithms in EXT_INFO, that list decides.
    // Otherwise a rekey would replace the kind set by takeExtInfo with the one from the
    // negotiation.
    m_userAuthRsaSigKind = m_serverSigAlgsReceived ? rsaKindFromSigAlgs() : m_negotiated.userAuthRsaSigKind;
    // Strict key exchange is agreed once per connection, at its first exchange.
    if (!m_isRekey) m_strictKex = m_negotiated.strictKex;
    return true;
}

// Packets with an empty payload are passed over, so there is a type byte to read afterwards.
// resultsName marks in the log which step the failed read belonged to.
bool SshTransportImpl::readNamedPacket(DataBuffer &payload, uint32_t &type, StringBuffer &name, const char *resultsName,
                                       SocketParams &sp, LogBase &log) {
    do {
        if (!readSshPacket(payload, false, 0, sp, log)) {
            sp.logResults(resultsName, log);
            return false;
        }
    } while (payload.getSize() == 0);
    type = sshPayloadType(payload);
    sshMessageName(type, name);
    if (m_serverMessages.take(type, log) && m_sessionLogEnabled) transcript("TRAN< ", name.getString(), nullptr);
    return true;
}

// Waits for the next message that is neither IGNORE nor DEBUG. Any other type counts as success,
// so the caller has to compare it. m_kexMessageRefused tells two failures apart: set, the server
// sent what is not accepted; clear, the read itself failed. Callers use it to decide gexRetry, and
// sshConnect clears it.
bool SshTransportImpl::readKexMessage(DataBuffer &payload, const char *resultsName, SocketParams &sp, LogBase &log) {
    StringBuffer name;
    uint32_t skipped = 0;
    for (;;) {
        uint32_t type = 0;
        if (!readNamedPacket(payload, type, name, resultsName, sp, log)) return false;
        if (type != kMsgIgnore && type != kMsgDebug) return true;
        if (tooManySkipped(skipped, log)) {
            m_kexMessageRefused = true;
            payload.clear();
            return false;
        }
        // Under strict key exchange nothing but the exchange's own messages may come (the
        // sequence numbers an attacker could shift by inserting messages are then reset).
        if (m_strictKex && m_inFirstKex) {
            m_kexMessageRefused = true;
            log.logError("Strict key exchange: the server sent a message outside the key exchange.");
            log.logDataSb("msgType", name);
            payload.clear();
            return false;
        }
        if (log.isVerbose() && m_serverMessages.shown(type))
            log.logInfo("Received IGNORE while waiting for KEX init response.");
    }
}

// In a group exchange this can run only after takeGexGroup, because the client's value is computed
// in the group the server sent. The name chosen here serves the log and transcript; the message
// itself comes from m_kex.
bool SshTransportImpl::sendClientValue(SocketParams &sp, LogBase &log) {
    DataBuffer msg;
    const char *name = m_kex.isGroupExchange()   ? "SSH2_MSG_KEX_DH_GEX_INIT"
                       : m_kex.isDiffieHellman() ? (m_isRekey ? "SSH2_MSG_KEXDH_INIT" : "SSH_MSG_KEXDH_INIT")
                                                 : "SSH2_MSG_KEX_ECDH_INIT";
    if (!m_kex.buildInit(m_gexSizes.numBits, msg, log)) return false;
    const bool ok = sendMessage(name, nullptr, msg, sp, log);
    msg.secureClear();
    if (!ok) log.logDataStr("Error_Sending", name);
    return ok;
}

// Fixed-group and elliptic-curve methods send the client's value at once. A group exchange has to
// ask for a group first: in the first exchange the answer is read here, while in a rekey this
// returns true with m_gexGroupPending set and rekeyKexDhGexGroup carries on when the group
// arrives.
bool SshTransportImpl::startExchange(bool &gexRetry, SocketParams &sp, LogBase &log) {
    m_gexSizes = sshComputeGexSizes(m_chosen.outCipher, m_negotiated.hashKind);
    if (log.isVerbose()) {
        log.logDataUint("numBits", m_gexSizes.numBits);
        log.logDataUint("pbits", m_gexSizes.pbits);
    }
    log.updateLastJsonString("keyExchangeAlg", m_negotiated.kexName.c_str());
    if (!m_kex.begin(m_negotiated.kex, m_negotiated.hashKind, log)) return false;
    if (!m_kex.isGroupExchange()) return sendClientValue(sp, log);
    DataBuffer request;
    if (!m_kex.buildGexRequest(m_gexOldRequest, m_gexSizes.pbits, request, log)) return false;
    if (m_isRekey) log.logInfo("Sending KEX_DH_GEX_REQUEST..");
    if (!sendMessage("KEX_DH_GEX_REQUEST", nullptr, request, sp, log)) {
        log.logError("Error sending KEX_DH_GEX_REQUEST message to server");
        return false;
    }
    if (m_isRekey) {
        // The session's read loop hands the group over.
        m_gexGroupPending = true;
        return true;
    }
    DataBuffer group;
    // From here a failure may mean that the server did not understand this form of request, so a
    // lost read, another message type or an unusable group asks for a retry. The flag is cleared
    // for a refused message and once the group is accepted.
    gexRetry = true;
    if (!readKexMessage(group, "sshDhGex", sp, log)) {
        gexRetry = !m_kexMessageRefused;
        log.logError("Failed to read KEX_DH_GEX_REQUEST response");
        return false;
    }
    if (sshPayloadType(group) != kMsgKexGroup) {
        StringBuffer name;
        sshMessageName(sshPayloadType(group), name);
        log.logError("Unexpected message received.  Expected KEX_DH_GEX_GROUP/KEXDH_REPLY.");
        log.logDataSb("msgType", name);
        return false;
    }
    if (!m_kex.takeGexGroup(group, log)) return false;
    gexRetry = false;
    log.logInfo("Received GEX Group.");
    return sendClientValue(sp, log);
}

// Serves the first exchange and rekeys alike. The checks build on each other: the hash needs the
// host key from the reply, the signature is checked over that hash, and only then is the key
// compared with known ones, since a matching key proves nothing until its holder has signed this
// exchange.
bool SshTransportImpl::takeReplyAndVerify(const DataBuffer &reply, bool &gexRetry, LogBase &log) {
    if (!m_kex.takeReply(reply, m_hostKey, m_sigH, log)) return false;
    const SshHashInputs in{&m_clientIdent, &m_serverIdent, &m_clientKexInit, &m_serverKexInit, &m_hostKey};
    if (!m_kex.exchangeHash(in, m_gexOldRequest, m_gexSizes.pbits, m_exchangeHash, log)) return false;
    // The first exchange hash of a connection becomes its session id and stays so through later
    // rekeys, while m_exchangeHash changes each time. Both fields are filled before the signature
    // is checked; if that fails, the next sshConnect empties them.
    const bool first = m_sessionId.getSize() == 0;
    if (first && !(m_sessionId.appendDb(m_exchangeHash) && m_sessionHostKey.appendDb(m_hostKey))) return false;
    if (!sshVerifyHostKey(m_negotiated.hostKeyKind, m_hostKey, m_sigH, m_exchangeHash, m_hostKeyFingerprints, log)) {
        // In a group exchange the hash also covers the requested sizes. A server that took the
        // request in another form signs a different hash, so a bad signature is reported as worth
        // another attempt.
        gexRetry = true;
        return false;
    }
    // The server the session began with must still be the one signing: a re-exchange under another
    // host key, even one whose signature is valid, is refused.
    if (!first && !m_hostKey.equals(m_sessionHostKey)) {
        log.logError("The server's host key changed in a key re-exchange.");
        log.logDataSb("receivedFingerprint", m_hostKeyFingerprints.sha256);
        return false;
    }
    if (m_expectedHostKeyFingerprint.getSize() &&
        !sshFingerprintMatches(m_expectedHostKeyFingerprint.getString(), m_hostKeyFingerprints)) {
        m_hostKeyMismatch = true;
        log.logError("The server's host key is not the expected one.");
        log.logDataSb("expectedFingerprint", m_expectedHostKeyFingerprint);
        log.logDataSb("receivedFingerprint", m_hostKeyFingerprints.sha256);
        return false;
    }
    if (m_sessionLogEnabled) transcript("TRAN* ", sshHostKeyVerifiedText(m_negotiated.hostKeyKind), nullptr);
    return true;
}

// SSH assigns the letters 'A' to 'F' to two IVs, two cipher keys and two integrity keys, each pair
// with client-to-server first, which is outgoing here; sizes must keep that order. With
// kSshAes256Ctr and kSshHmacSha256 both ways it holds 16, 16, 32, 32, 32, 32. The directions are
// sized apart because each can have its own cipher and MAC.
bool SshTransportImpl::deriveKeys(LogBase &log) {
    uint32_t outIv = 0, outKey = 0, inIv = 0, inKey = 0;
    keyAndIvSizes(m_chosen.outCipher, outIv, outKey);
    keyAndIvSizes(m_chosen.inCipher, inIv, inKey);
    const uint32_t sizes[6] = {outIv, inIv, outKey, inKey, macKeySize(m_chosen.outMac), macKeySize(m_chosen.inMac)};
    for (int i = 0; i < 6; ++i) {
        if (!m_kex.calculateKey(sizes[i], static_cast<char>('A' + i), m_exchangeHash, m_sessionId, m_derivedKeys[i],
                                log)) {
            log.logError("Failed to calculate keys.");
            return false;
        }
    }
    return true;
}

// Announces that the client's later packets use the new keys, so deriveKeys must have succeeded
// first. The message is sealed under m_mutex, which is released before writeHeld is called.
bool SshTransportImpl::sendNewKeys(SocketParams &sp, LogBase &log) {
    log.logInfo(m_isRekey ? "[SSH] Sending newkeys to server..." : "Sending newkeys to server...");
    bool sealed;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        sealed = sealNewKeysLocked(sp, log);
    }
    if (!sealed || !writeHeld(sp, log)) {
        log.logError("Error sending newkeys to server");
        return false;
    }
    log.logInfo("Expecting newkeys from server...");
    return true;
}

// The server's NEWKEYS is the last packet under its old keys, so the incoming side is switched
// only once it has been read. m_strictKex holds for the whole connection, so the incoming sequence
// number returns to 0 after rekeys too.
bool SshTransportImpl::takeServerNewKeys(LogBase &log) {
    if (m_strictKex) m_in.setSeq(0);
    if (m_sessionLogEnabled) transcript("TRAN* ", "SSH Key Exchange Success.", nullptr);
    log.logInfo("SSH Key Exchange Success.");
    LogContextExitor ctx(log, "installNewKeys");
    log.logDataBool("m_isRekey", m_isRekey);
    if (m_delayedCompression && !m_isRekey) log.logInfo("Delay compression until after USERAUTH_SUCCESS");
    return installDirection(false, log);
}

// Runs the whole first exchange in one call: client value, reply, checks, keys, then NEWKEYS each
// way. m_inFirstKex stays true until the server's NEWKEYS has been read, so that readKexMessage
// can enforce strict mode. An early return leaves it set, and sshConnect clears it.
bool SshTransportImpl::runFirstKeyExchange(bool &gexRetry, SocketParams &sp, LogBase &log) {
    m_inFirstKex = true;
    if (!startExchange(gexRetry, sp, log)) return false;
    DataBuffer reply;
    if (!readKexMessage(reply, "sshKexInitResponse", sp, log)) {
        if (sp.m_connectionClosed) m_serverClosedDuringKex = true;
        log.logError("Failed to read KEX init response");
        // A refused message is not a reason to try the other request form, and neither is a
        // server that went silent after it had the exchange's own message: a new connection would
        // only wait as long again.
        gexRetry = !m_kexMessageRefused && !sp.m_timedOut;
        return false;
    }
    // The expected type depends on the method, so m_kex supplies it. gexRetry is false by now, so
    // a wrong type ends the attempt without a new connection.
    if (sshPayloadType(reply) != m_kex.replyType()) {
        StringBuffer expected, got;
        sshMessageName(m_kex.replyType(), expected);
        sshMessageName(sshPayloadType(reply), got);
        log.logError("Unexpected message received.");
        log.logDataSb("expected", expected);
        log.logDataSb("msgType", got);
        return false;
    }
    if (!takeReplyAndVerify(reply, gexRetry, log) || !deriveKeys(log) || !sendNewKeys(sp, log)) return false;
    DataBuffer newKeys;
    if (!readKexMessage(newKeys, "sshNewKeys", sp, log)) {
        log.logError("Failed to read newkeys response");
        return false;
    }
    if (sshPayloadType(newKeys) != kMsgNewKeys) {
        log.logError("Expected newkeys message");
        log.logDataUint("received", sshPayloadType(newKeys));
        return false;
    }
    m_inFirstKex = false;
    return takeServerNewKeys(log);
}

int SshTransportImpl::rsaKindFromSigAlgs() const {
    // "ForceUserAuthRsaSha1" is read where the log is at hand; the 7.5p1 rule is fixed here.
    return sshRsaKindFromSigAlgs(m_negotiated.hostKeyKind, m_serverSigAlgs,
                                 m_serverIdent.equals("SSH-2.0-OpenSSH-7.5p1") || m_forceRsaSha1);
}

// A message without a signature-algorithm list is valid and changes nothing. When there is one,
// the list and m_forceRsaSha1 must be stored before rsaKindFromSigAlgs is called, because it reads
// both.
bool SshTransportImpl::takeExtInfo(const DataBuffer &payload, LogBase &log) {
    LogContextExitor ctx(log, "extInfo");
    bool found = false;
    std::vector<std::string> algs;
    if (!sshParseExtInfo(payload, algs, found, log)) return false;
    if (!found) return true;
    m_serverSigAlgs.swap(algs);
    m_serverSigAlgsReceived = true;
    m_forceRsaSha1 = log.hasUncommonOption("ForceUserAuthRsaSha1");
    m_userAuthRsaSigKind = rsaKindFromSigAlgs();
    log.logDataLong("userAuthRsaSigKind", m_userAuthRsaSigKind);
    return true;
}

// Type byte 5 is followed by the service name as an SSH string. Success means the request was
// sent; the server's answer is not read here.
bool SshTransportImpl::sendServiceRequest(const char *name, SocketParams &sp, LogBase &log) {
    CritSecExitor lock(*this);
    LogContextExitor ctx(log, "sendServiceRequest");
    log.logDataStr("svcName", name);
    DataBuffer msg;
    if (!msg.appendByte(5) || !sshPackCString(name, msg) || !sendMessage("SERVICE_REQUEST", name, msg, sp, log)) {
        log.logError("Error requesting service");
        log.logDataStr("ServiceName", name);
        return false;
    }
    log.logDataStr("SentServiceReq", name);
    return true;
}

bool SshTransportImpl::sendDisconnect(SocketParams &sp, LogBase &log) {
    LogContextExitor ctx(log, "sendDisconnect");
    sp.clearResults();
    // Not used by name again, but it has to live until sendMessage returns, so that the limit
    // covers the send.
    const WriteBound closeWait(kDisconnectWaitMs);
    DataBuffer msg;
    const bool ok = msg.appendByte(kMsgDisconnect) && sshPackUint32(11, msg) &&
                    sshPackCString("disconnect by application", msg) && sshPackCString("en", msg) &&
                    sendMessage("DISCONNECT", nullptr, msg, sp, log);
    if (ok)
        log.logInfo("Sent disconnect");
    else
        log.logError("Error sending disconnect");
    return ok;
}

// Answers a KEXINIT the server sends on a running connection. Later messages come in through
// rekeyKexDhGexGroup, for a group exchange, then rekeyKexDhReply and rekeyNewKeys. m_isRekey is
// set first because applyNegotiation then keeps the agreed strict mode and startExchange does not
// read the group itself.
bool SshTransportImpl::rekeyStart(const DataBuffer &serverKexInit, SocketParams &sp, LogBase &log) {
    LogContextExitor ctx(log, "rekeyStart");
    m_isRekey = true;
    m_gexGroupPending = false;
    if (!sendKexInit(sp, log)) return false;
    int reason = kSshReasonNone;
    if (!applyNegotiation(serverKexInit, reason, log)) {
        log.logError("Failed to parse KEX_INIT");
        return false;
    }
    if (!logRekeyMethod(m_negotiated.kexName, log)) return false;
    // A retry would need a new connection, which a rekey cannot make, so the flag is dropped.
    bool unusedRetry = false;
    if (!startExchange(unusedRetry, sp, log)) return false;
    log.logInfo("rekey procedure successfully started...");
    return true;
}

bool SshTransportImpl::rekeyKexDhGexGroup(const DataBuffer &payload, SocketParams &sp, LogBase &log) {
    LogContextExitor ctx(log, "rekeyKexDhGexGroup");
    // Only startExchange sets this flag, after the request has gone out, so a group that was not
    // asked for is turned away before it reaches m_kex.
    if (!m_gexGroupPending) {
        log.logError("Received unsolicited KEX_DH_GEX_GROUP.");
        return false;
    }
    return m_kex.takeGexGroup(payload, log) && sendClientValue(sp, log);
}

bool SshTransportImpl::rekeyKexDhReply(const DataBuffer &payload, SocketParams &sp, LogBase &log) {
    LogContextExitor ctx(log, "rekeyKexDhReply");
    // The wait for a group ends with the reply, whatever comes of it, so a later group message is
    // refused until another rekey asks for one.
    m_gexGroupPending = false;
    if (!m_isRekey || sshPayloadType(payload) != m_kex.replyType()) {
        log.logError("Received an unexpected key exchange reply.");
        return false;
    }
    bool unusedRetry = false;
    if (!takeReplyAndVerify(payload, unusedRetry, log)) {
        // The server waits for a NEWKEYS that will not come: the connection is of no further use,
        // and one whose server may have been replaced is not kept open.
        terminateConnection(sp, log);
        // Besides the false result, this tells the caller that the connection is gone and not just
        // the rekey.
        sp.m_connectionClosed = true;
        return false;
    }
    return deriveKeys(log) && sendNewKeys(sp, log);
}

// The payload goes unread because NEWKEYS consists of its type byte alone.
bool SshTransportImpl::rekeyNewKeys(const DataBuffer &, SocketParams &, LogBase &log) {
    LogContextExitor ctx(log, "rekeyNewKeys");
    return takeServerNewKeys(log);
}

} // namespace sarvik

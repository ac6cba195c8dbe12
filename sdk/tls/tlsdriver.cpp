#include "sdk/tls/tlsdriver.h"

#include "sdk/tls/tlsprotocol.h"

namespace sarvik {

TlsHandshakeDriver::TlsHandshakeDriver(TlsProtocol &engine, TlsEndpoint &ep, _clsTls &settings, uint32_t timeoutMs,
                                       SocketParams &sp, LogBase &log)
    : m_engine(engine), m_ep(ep), m_settings(settings), m_timeoutMs(timeoutMs), m_sp(sp), m_log(log),
      m_renegotiation(false) {}

bool TlsHandshakeDriver::readMessage() {
    return m_engine.readHandshakeMessages(m_summary, false, m_ep, m_sp, m_timeoutMs, m_log) || fail(109, true);
}

bool TlsHandshakeDriver::readUntilChangeCipherSpecOrMessage() {
    return m_engine.readUntilChangeCipherSpecOrMessage(m_summary, m_ep, m_sp, m_timeoutMs, m_log) || fail(109, true);
}

bool TlsHandshakeDriver::fail(int reason, bool keepSet) {
    return TlsProtocol::failWith(m_sp, reason, keepSet);
}

bool TlsHandshakeDriver::failWithAlert(int alert, int reason, const char *text) {
    return m_engine.failWithAlert(m_sp, alert, reason, text, m_ep, m_log);
}

} // namespace sarvik

// What the client and server handshake drivers share: the engine and connection they drive, the
// failure helpers, the two ways of reading the peer's next message, and the loop that runs their
// states from Start until one names Done or Failed.
#pragma once

#include <cstdint>

#include "sdk/core/log.h"
#include "sdk/tls/tlsrecord.h"

namespace sarvik {

class SocketParams;
class TlsEndpoint;
class TlsProtocol;
class _clsTls;

class TlsHandshakeDriver {
public:
    TlsHandshakeDriver(const TlsHandshakeDriver &) = delete;
    TlsHandshakeDriver &operator=(const TlsHandshakeDriver &) = delete;

protected:
    TlsHandshakeDriver(TlsProtocol &engine, TlsEndpoint &ep, _clsTls &settings, uint32_t timeoutMs, SocketParams &sp,
                       LogBase &log);
    ~TlsHandshakeDriver() = default;

    // Runs step(state) from State::Start, in the log context named, until a state is Done or Failed.
    template <class State, class Step> bool runStates(const char *context, bool renegotiation, const Step &step) {
        LogContextExitor ctx(m_log, context);
        m_renegotiation = renegotiation;
        State state = State::Start;
        while (state != State::Done && state != State::Failed)
            state = step(state);
        return state == State::Done;
    }

    // Reads records until a message is queued (reason 109 when that fails); the second also stops
    // when the peer's ChangeCipherSpec arrived.
    bool readMessage();
    bool readUntilChangeCipherSpecOrMessage();
    bool fail(int reason, bool keepSet);
    bool failWithAlert(int alert, int reason, const char *text);

    TlsProtocol &m_engine;
    TlsEndpoint &m_ep;
    _clsTls &m_settings;
    uint32_t m_timeoutMs;
    SocketParams &m_sp;
    LogBase &m_log;
    bool m_renegotiation;
    TlsIncomingSummary m_summary;
};

} // namespace sarvik

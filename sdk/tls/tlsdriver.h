// What the client and server handshake drivers share: the engine and connection they drive, the
// state of the handshake they run (made when the driver starts, freed when it ends), the failure
// helpers, the two ways of reading the peer's next message, the ChangeCipherSpec and Finished
// flight, the check of the peer's Finished, and the loop that runs their states from Start until
// one names Done or Failed.
#pragma once

#include <cstdint>

#include "sdk/core/calldeadline.h"
#include "sdk/core/log.h"
#include "sdk/tls/tlsrecord.h"

namespace sarvik {

class SocketParams;
class TlsEndpoint;
class TlsHandshakeState;
class TlsProtocol;
class _clsTls;

class TlsHandshakeDriver {
public:
    TlsHandshakeDriver(const TlsHandshakeDriver &) = delete;
    TlsHandshakeDriver &operator=(const TlsHandshakeDriver &) = delete;

protected:
    // keepOpenedState: the handshake goes on in the state a client's hello opened between
    // handshakes, or that a paused renegotiation kept (see TlsProtocol::beginHandshake).
    TlsHandshakeDriver(TlsProtocol &engine, bool keepOpenedState, TlsEndpoint &ep, _clsTls &settings,
                       uint32_t timeoutMs, SocketParams &sp, LogBase &log);
    ~TlsHandshakeDriver();

    // Runs step(state) from the state given, in the log context named, until a state is Done or
    // Failed, or a renegotiation's read pauses the machine (then pausedAt() names the state that
    // read, which a later call goes on from).
    template <class State, class Step>
    bool runStates(const char *context, bool renegotiation, State from, const Step &step) {
        LogContextExitor ctx(m_log, context);
        m_renegotiation = renegotiation;
        if (m_hs == nullptr) return false;
        State state = from;
        while (state != State::Done && state != State::Failed) {
            const State now = state;
            state = step(state);
            if (m_paused) m_pausedAt = static_cast<int>(now);
        }
        return state == State::Done;
    }

public:
    // The state a renegotiation paused at when its read ran out of time (-1: it did not pause).
    int pausedAt() const { return m_pausedAt; }

protected:
    // Reads records until a message is queued (reason 109 when that fails); the second also stops
    // when the peer's ChangeCipherSpec arrived.
    bool readMessage();
    bool readUntilChangeCipherSpecOrMessage();
    // The same for a state that reads before it does anything else (reason when that fails): in a
    // renegotiation, a read that runs out of time pauses the machine in that state, with the
    // handshake's state kept, rather than failing it, and the next read of the connection goes on
    // from there.
    bool readFirst(bool untilChangeCipherSpec, int reason);
    bool fail(int reason, bool keepSet);
    bool failWithAlert(int alert, int reason, const char *text);

    // This side's ChangeCipherSpec, its new write keys and its Finished, in one flight.
    struct FinishedFlight {
        bool client;           // the client's Finished
        bool detail;           // the progress lines are logged
        const char *buildFail; // the Finished could not be built (reason 100)
        const char *sendFail;  // the flight could not be sent
        int sendFailReason;
    };
    bool sendChangeCipherSpecAndFinished(const FinishedFlight &flight);

    // The peer's Finished, taken from the queue, checked in constant time against the transcript
    // before it.
    struct PeerFinished {
        bool fromClient;         // the client's Finished
        bool alert;              // a refusal sends its alert (else the caller closes the connection)
        bool detail;             // the progress line is logged
        const char *notFinished; // the queue holds another message (reason 102)
        const char *bad;         // the Finished cannot be taken (reason 102)
        const char *invalid;     // its verify data differ (reason 116)
        const char *verified;    // logged when verbose once it matches (null: none)
    };
    bool checkPeerFinished(const PeerFinished &check);

    TlsProtocol &m_engine;
    TlsHandshakeState *m_hs; // null when memory ran out: the machine does not start
    TlsEndpoint &m_ep;
    _clsTls &m_settings;
    uint32_t m_timeoutMs;
    // From the driver's start: a renegotiation's steps that read share what is left of the call's
    // time-out (one that runs out pauses it), where a first handshake's each wait their own.
    CallDeadline m_deadline;
    SocketParams &m_sp;
    LogBase &m_log;
    bool m_renegotiation;
    bool m_paused = false;
    int m_pausedAt = -1;
    TlsIncomingSummary m_summary;
};

} // namespace sarvik

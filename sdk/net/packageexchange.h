// PackageExchange3: how a security-package driver (SSPI, NTLM) talks to its server through the
// protocol that carries its tokens. The protocol client implements it; the driver produces the
// tokens and calls back for each one.
#pragma once

namespace sarvik {

class DataBuffer;
class LogBase;
class SocketParams;

class PackageExchange3 {
public:
    virtual ~PackageExchange3() = default;

    // Sends a token that expects an answer; nextToken receives the server's next token.
    virtual bool exchangePackage(const DataBuffer &token, DataBuffer &nextToken, SocketParams &sp, LogBase &log) {
        (void)token, (void)nextToken, (void)sp, (void)log;
        return false;
    }
    // Sends the last token and checks that the server accepted the exchange.
    virtual bool sendFinal(const DataBuffer &token, SocketParams &sp, LogBase &log) {
        (void)token, (void)sp, (void)log;
        return false;
    }
};

} // namespace sarvik

// SarvikSSPI: the security-package client that protocol code owns for one authentication. It
// creates its MsSspi on first use and forwards to it; see MsSspi for the operations.
#pragma once

namespace sarvik {

class DataBuffer;
class LogBase;
class MsSspi;
class PackageExchange3;
class SocketParams;
class XString;

class SarvikSSPI {
public:
    SarvikSSPI() = default;
    virtual ~SarvikSSPI();
    SarvikSSPI(const SarvikSSPI &) = delete;
    SarvikSSPI &operator=(const SarvikSSPI &) = delete;

    // The package's index ("Negotiate", "Kerberos", ignoring case); -1 when it is not available.
    int getPackageIndex(const char *name);
    void setPackageExchange(PackageExchange3 *exchange);
    // Contexts started from now on ask the server to prove itself (its last token completes them).
    void setMutualAuth(bool on);
    // The whole exchange through the package-exchange object; true when the server accepted.
    // target: "service@host" (Kerberos needs it, e.g. "HTTP@www.example.com"); null or empty: none.
    [[nodiscard]] bool authenticate(int packageIndex, XString &domain, XString &user, XString &password,
                                    const char *target, SocketParams &sp, LogBase &log);
    // The first token of a token-by-token exchange.
    [[nodiscard]] bool sspiBegin(const char *packageName, XString &domain, XString &user, XString &password,
                                 const char *target, DataBuffer &outToken, LogBase &log);
    // The next token from the server's; finished once the context is complete (succeeded) or refused.
    [[nodiscard]] bool sspiNext(const DataBuffer &serverToken, DataBuffer &outToken, bool &finished, bool &succeeded,
                                LogBase &log);

private:
    // The MsSspi, made on first use; null (and logged) when it cannot be made.
    MsSspi *sspi(LogBase *log);

    MsSspi *m_sspi = nullptr;
};

} // namespace sarvik

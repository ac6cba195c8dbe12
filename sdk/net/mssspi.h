// MsSspi: the client side of one security context through the platform's security packages
// (platform/sspi): finds a package by name, acquires outbound credentials (the logged-on user's,
// or a user name and password) and produces the successive tokens of the exchange, either token by
// token (sspiBegin, sspiNext) or driving the whole exchange through a PackageExchange3.
#pragma once

#include <cstdint>

#include "platform/sspi/sspi.h"
#include "sdk/core/stringbuffer.h"

namespace sarvik {

class DataBuffer;
class LogBase;
class PackageExchange3;
class SocketParams;
class XString;

class MsSspi {
public:
    // Over this system's packages.
    MsSspi();
    // Over the given table (not owned; tests hand in a double); null: no security packages.
    explicit MsSspi(platform::SecurityFunctionTableA *functions);
    virtual ~MsSspi();
    MsSspi(const MsSspi &) = delete;
    MsSspi &operator=(const MsSspi &) = delete;

    // The index of the first package of that name, ignoring case; -1 when there is none.
    int findPackage(const char *name) const;
    void setPackageExchange(PackageExchange3 *exchange) { m_packageExchange = exchange; }
    // Contexts started from now on ask the server to prove itself with its last token.
    void setMutualAuth(bool on) { m_mutualAuth = on; }

    // target: a host-based service name "service@host", which Kerberos needs; null or empty: none.
    // The user "default" (or none) with the password "default" (or none) stands for the
    // credentials the process already holds.
    [[nodiscard]] bool authenticate(int packageIndex, XString &domain, XString &user, XString &password,
                                    const char *target, SocketParams &sp, LogBase &log);
    [[nodiscard]] bool sspiBegin(const char *packageName, XString &domain, XString &user, XString &password,
                                 const char *target, DataBuffer &outToken, LogBase &log);
    // finished: the context is complete or definitively refused; succeeded: it is complete.
    [[nodiscard]] bool sspiNext(const DataBuffer &serverToken, DataBuffer &outToken, bool &finished, bool &succeeded,
                                LogBase &log);

private:
    // Starts a new security context: credentials for the package and the target of its tokens.
    bool startContext(int packageIndex, XString &domain, XString &user, XString &password, const char *target,
                      LogBase &log);
    bool acquireSspiCredentials(int packageIndex, XString &domain, XString &user, XString &password, LogBase &log);
    bool prepareOutboundPackage(int packageIndex, DataBuffer &outToken, const DataBuffer &serverToken, bool &finished,
                                bool &succeeded, LogBase &log);
    // One InitializeSecurityContextA step, its completion included; the token goes to output.
    platform::SECURITY_STATUS stepContext(platform::ULONG maxToken, const DataBuffer &serverToken, DataBuffer &output,
                                          LogBase &log);
    // The lines of a step that ended the exchange without a token; false.
    bool stepFailed(platform::SECURITY_STATUS status, LogBase &log);
    // The identity of explicit credentials, its texts in buffers of our own.
    bool fillAuthIdentity(XString &domain, XString &user, XString &password);
    void clearAuthIdentity();
    void releaseContext();
    void releaseCredentials();
    void logStatusText(LogBase &log);

    platform::SecPkgInfoA *m_packages = nullptr;
    int32_t m_packageCount = 0;
    int32_t m_selectedPackage = -1;
    platform::SEC_WINNT_AUTH_IDENTITY_A m_authIdentity{};
    StringBuffer m_identityUser;
    StringBuffer m_identityDomain;
    StringBuffer m_identityPassword;
    StringBuffer m_target;
    platform::CredHandle m_credentials{};
    bool m_credentialsAcquired = false;
    platform::CtxtHandle m_context{};
    bool m_contextCreated = false;
    PackageExchange3 *m_packageExchange = nullptr;
    uint32_t m_contextFlags = platform::ISC_REQ_REPLAY_DETECT;
    bool m_mutualAuth = false;
    platform::SecurityFunctionTableA *m_functions = nullptr;
};

} // namespace sarvik

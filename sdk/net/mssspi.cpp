/*
 * Carries a client login leg by leg: a security package turns the server's last token into the
 * next one to send. Both ways in, sspiBegin followed by sspiNext calls and authenticate with its
 * own loop, go through startContext, which drops the old context and acquires credentials, and
 * then through prepareOutboundPackage for the tokens. The context and credential handles stay in
 * the object between legs, with a flag beside each that tells whether it must be released. An
 * object therefore carries one exchange at a time, and starting another ends the earlier one.
 */
#include "sdk/net/mssspi.h"

#include <strings.h>

#include <string>

#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/core/xstring.h"
#include "sdk/net/packageexchange.h"

namespace sarvik {

namespace {

// A package that keeps asking for more never ends the exchange; real ones need a few legs.
constexpr int kMaxExchanges = 32;

struct StatusName {
    platform::SECURITY_STATUS status;
    const char *name;
};
const StatusName kStatusNames[] = {
    {platform::SEC_E_INSUFFICIENT_MEMORY, "SEC_E_INSUFFICIENT_MEMORY"},
    {platform::SEC_E_INVALID_HANDLE, "SEC_E_INVALID_HANDLE"},
    {platform::SEC_E_TARGET_UNKNOWN, "SEC_E_TARGET_UNKNOWN"},
    {platform::SEC_E_INTERNAL_ERROR, "SEC_E_INTERNAL_ERROR"},
    {platform::SEC_E_SECPKG_NOT_FOUND, "SEC_E_SECPKG_NOT_FOUND"},
    {platform::SEC_E_NOT_OWNER, "SEC_E_NOT_OWNER"},
    {platform::SEC_E_UNKNOWN_CREDENTIALS, "SEC_E_UNKNOWN_CREDENTIALS"},
    {platform::SEC_E_NO_CREDENTIALS, "SEC_E_NO_CREDENTIALS"},
    {platform::SEC_E_NO_AUTHENTICATING_AUTHORITY, "SEC_E_NO_AUTHENTICATING_AUTHORITY"},
};

// Null makes logStatus print the number instead and stepFailed leave out its named line.
const char *statusName(platform::SECURITY_STATUS status) {
    for (const StatusName &s : kStatusNames)
        if (s.status == status) return s.name;
    return nullptr;
}

// The status as its name, or as its number for one without a name.
void logStatus(const char *tag, platform::SECURITY_STATUS status, LogBase &log) {
    const char *name = statusName(status);
    if (name) {
        log.logDataStr(tag, name);
        return;
    }
    StringBuffer number;
    if (number.append("0x") && number.appendHex(static_cast<uint32_t>(status), false, 8))
        log.logDataStr(tag, number.getString());
}

bool isDefaultText(XString &s) {
    return s.isEmpty() || s.equalsUtf8("default");
}

} // namespace

MsSspi::MsSspi() : MsSspi(platform::initSecurityInterface()) {}

// With a null table or a failed enumeration the package count is 0. findPackage then answers -1
// and the index checks refuse any index, so no later call gets as far as using the table.
MsSspi::MsSspi(platform::SecurityFunctionTableA *functions) : m_functions(functions) {
    m_identityPassword.setSecure(true);
    if (!m_functions) return;
    platform::ULONG count = 0;
    if (m_functions->EnumerateSecurityPackagesA(&count, &m_packages) != platform::SEC_E_OK || !m_packages) {
        // An array handed out along with an error status still has to be freed; pointer and count
        // are then reset together so that they agree.
        if (m_packages) m_functions->FreeContextBuffer(m_packages);
        m_packages = nullptr;
        count = 0;
    }
    // Indexes are signed, and a larger count could turn negative without the clamp.
    m_packageCount = count > INT32_MAX ? INT32_MAX : static_cast<int32_t>(count);
}

// The context goes before the credentials it was made with. Both releases look at their own flag,
// so an object that never started an exchange calls neither function.
MsSspi::~MsSspi() {
    if (m_packages) m_functions->FreeContextBuffer(m_packages);
    releaseContext();
    releaseCredentials();
    clearAuthIdentity();
}

int MsSspi::findPackage(const char *name) const {
    if (!name) return -1;
    for (int i = 0; i < m_packageCount; ++i)
        if (m_packages[i].Name && strcasecmp(m_packages[i].Name, name) == 0) return i;
    return -1;
}

// The flag decides, not the contents of the handle, so calling this twice deletes the context
// once.
void MsSspi::releaseContext() {
    if (m_contextCreated) m_functions->DeleteSecurityContext(&m_context);
    m_contextCreated = false;
    m_context = platform::CtxtHandle{};
}

void MsSspi::releaseCredentials() {
    if (m_credentialsAcquired) m_functions->FreeCredentialsHandle(&m_credentials);
    m_credentialsAcquired = false;
    m_credentials = platform::CredHandle{};
}

// The identity structure holds bare pointers into these three buffers, so it is emptied together
// with them.
void MsSspi::clearAuthIdentity() {
    m_identityPassword.secureClear();
    m_identityUser.clear();
    m_identityDomain.clear();
    m_authIdentity = platform::SEC_WINNT_AUTH_IDENTITY_A{};
}

// On success m_authIdentity points into the member buffers, which must stay unchanged until the
// credentials call has returned. On failure no partial copy of the password is kept.
bool MsSspi::fillAuthIdentity(XString &domain, XString &user, XString &password) {
    clearAuthIdentity();
    if (!m_identityUser.append(user.getUtf8()) || !m_identityDomain.append(domain.getUtf8()) ||
        !m_identityPassword.append(password.getUtf8())) {
        clearAuthIdentity();
        return false;
    }
    // The pointers are taken after all three appends, since growing a buffer may move its text.
    m_authIdentity.User = reinterpret_cast<const unsigned char *>(m_identityUser.getString());
    m_authIdentity.UserLength = m_identityUser.getSize();
    // Without a domain the fields keep the null pointer and zero length that clearAuthIdentity
    // gave them.
    if (!m_identityDomain.isEmpty()) {
        m_authIdentity.Domain = reinterpret_cast<const unsigned char *>(m_identityDomain.getString());
        m_authIdentity.DomainLength = m_identityDomain.getSize();
    }
    m_authIdentity.Password = reinterpret_cast<const unsigned char *>(m_identityPassword.getString());
    m_authIdentity.PasswordLength = m_identityPassword.getSize();
    m_authIdentity.Flags = platform::SEC_WINNT_AUTH_IDENTITY_ANSI;
    return true;
}

void MsSspi::logStatusText(LogBase &log) {
    const std::string text = m_functions->lastStatusText();
    if (!text.empty()) log.logDataStr("statusText", text.c_str());
}

// A bad index is refused before anything is released, so it leaves earlier credentials in place.
// Past that check they are gone, whatever the outcome.
bool MsSspi::acquireSspiCredentials(int packageIndex, XString &domain, XString &user, XString &password, LogBase &log) {
    LogContextExitor ctx(log, "acquireSspiCredentials");
    if (log.isVerbose()) {
        log.logDataX("sspi_username", user);
        log.logDataX("sspi_domain", domain);
        if (password.isEmpty())
            log.logInfo("password is empty");
        else if (password.equalsUtf8("default"))
            log.logInfo("password is default");
    }
    if (packageIndex < 0 || packageIndex >= m_packageCount) {
        log.logError("Failed to acquire alternate credentials: package index out of range");
        log.logDataLong("PackageIndex", packageIndex);
        log.logDataLong("NumPackages", m_packageCount);
        return false;
    }
    // Both texts must be default. User "default" with an empty password takes the process's own
    // credentials; user "svc" with an empty password goes the explicit way. The domain has no say
    // in the choice.
    const bool useDefault = isDefaultText(user) && isDefaultText(password);
    if (useDefault) log.logInfo("Using default NTLM credentials.");
    releaseCredentials();
    if (!useDefault && !fillAuthIdentity(domain, user, password)) {
        log.logError("Failed to acquire credentials handle");
        return false;
    }
    platform::TimeStamp expiry = 0;
    const platform::SECURITY_STATUS status = m_functions->AcquireCredentialsHandleA(
        nullptr, m_packages[packageIndex].Name, platform::SECPKG_CRED_OUTBOUND, nullptr,
        useDefault ? nullptr : &m_authIdentity, nullptr, nullptr, &m_credentials, &expiry);
    // The handle holds what it needs of the password.
    clearAuthIdentity();
    // Only success sets the flag, because after a failure there is no handle for
    // releaseCredentials to free.
    if (status == platform::SEC_E_OK) {
        m_credentialsAcquired = true;
        return true;
    }
    log.logError("Failed to acquire credentials handle");
    if (!log.isVerbose()) {
        log.logDataX("sspi_domain", domain);
        log.logDataX("sspi_username", user);
    }
    logStatus("status_code", status, log);
    logStatusText(log);
    return false;
}

// The caller must provide output with room for maxToken bytes. Its size is set only when the step
// made a token; otherwise the status alone carries the result.
platform::SECURITY_STATUS MsSspi::stepContext(platform::ULONG maxToken, const DataBuffer &serverToken,
                                              DataBuffer &output, LogBase &log) {
    platform::SecBuffer outBuffer{maxToken, platform::SECBUFFER_TOKEN, output.getData()};
    platform::SecBufferDesc outDesc{platform::SECBUFFER_VERSION, 1, &outBuffer};
    platform::SecBuffer inBuffer{serverToken.getSize(), platform::SECBUFFER_TOKEN,
                                 const_cast<uint8_t *>(serverToken.getData())};
    platform::SecBufferDesc inDesc{platform::SECBUFFER_VERSION, 1, &inBuffer};
    platform::TimeStamp expiry = 0;
    // The first leg passes neither a context nor an input buffer; later legs pass the stored
    // context and the server's token. The handle is written back to m_context each time.
    platform::SECURITY_STATUS status = m_functions->InitializeSecurityContextA(
        &m_credentials, m_contextCreated ? &m_context : nullptr, m_target.isEmpty() ? nullptr : m_target.getString(),
        m_contextFlags, 0, platform::SECURITY_NATIVE_DREP, serverToken.isEmpty() ? nullptr : &inDesc, 0, &m_context,
        &outDesc, &m_contextFlags, &expiry);
    // With these two statuses the token may not be sent until CompleteAuthToken has worked on it.
    if (status == platform::SEC_I_COMPLETE_NEEDED || status == platform::SEC_I_COMPLETE_AND_CONTINUE) {
        const bool more = status == platform::SEC_I_COMPLETE_AND_CONTINUE;
        log.logError(more ? "SarvikSSPI.prepareOutboundPackage: SEC_I_COMPLETE_AND_CONTINUE"
                          : "SarvikSSPI.prepareOutboundPackage: SEC_I_COMPLETE_NEEDED");
        // Set before the completion, so that a context whose completion fails is still deleted by
        // releaseContext.
        m_contextCreated = true;
        const platform::SECURITY_STATUS completed = m_functions->CompleteAuthToken(&m_context, &outDesc);
        // Callers see only plain statuses: COMPLETE_AND_CONTINUE becomes CONTINUE_NEEDED,
        // COMPLETE_NEEDED becomes OK, and a failed completion puts its own status in their place.
        status = completed != platform::SEC_E_OK ? completed
                 : more                          ? platform::SEC_I_CONTINUE_NEEDED
                                                 : platform::SEC_E_OK;
    }
    // A denied logon counts here too, so what the package wrote is still handed on to the caller.
    const bool madeToken = status == platform::SEC_E_OK || status == platform::SEC_I_CONTINUE_NEEDED ||
                           status == platform::SEC_E_LOGON_DENIED;
    if (!madeToken) return status;
    m_contextCreated = true;
    // cbBuffer goes in as the room available and comes back as the bytes written. With room for
    // 100, a returned 101 is refused before setSize could claim a byte outside the buffer.
    if (outBuffer.cbBuffer > maxToken) {
        log.logError("SarvikSSPI.prepareOutboundPackage: the token overruns its buffer");
        return platform::SEC_E_INTERNAL_ERROR;
    }
    output.setSize(outBuffer.cbBuffer);
    return status;
}

bool MsSspi::stepFailed(platform::SECURITY_STATUS status, LogBase &log) {
    logStatusText(log);
    if (status == platform::SEC_E_INVALID_TOKEN) return fail("MS SSPI authentication failed.", log);
    if (const char *name = statusName(status)) {
        StringBuffer line;
        if (line.append2("SarvikSSPI.prepareOutboundPackage: ", name)) log.logError(line.getString());
    }
    logStatus("statusCode", status, log);
    return fail("Finished and NOT authenticated", log);
}

// True means outToken holds this leg's token, and the flags tell the rest: finished is off after
// CONTINUE_NEEDED, both are on after OK, and finished stands alone after a denied logon. They
// start as finished and not succeeded, so the failure returns need not set them.
bool MsSspi::prepareOutboundPackage(int packageIndex, DataBuffer &outToken, const DataBuffer &serverToken,
                                    bool &finished, bool &succeeded, LogBase &log) {
    LogContextExitor ctx(log, "prepareOutboundPackage");
    finished = true;
    succeeded = false;
    if (packageIndex < 0 || packageIndex >= m_packageCount) {
        log.logError("SarvikSSPI.prepareOutboundPackage: package index out of range");
        log.logDataLong("packageIndex", packageIndex);
        return false;
    }
    const platform::ULONG maxToken = m_packages[packageIndex].cbMaxToken;
    DataBuffer output;
    if (!output.ensureCapacity(maxToken) || !output.getData()) return fail("Failed to prepare outbound buffer.", log);
    const platform::SECURITY_STATUS status = stepContext(maxToken, serverToken, output, log);
    if (status == platform::SEC_E_OK) {
        log.logInfo("SSPI finished.");
        succeeded = true;
    } else if (status == platform::SEC_I_CONTINUE_NEEDED) {
        log.logInfo("SSPI will continue...");
        finished = false;
    } else if (status == platform::SEC_E_LOGON_DENIED) {
        log.logError("LOGON_DENIED");
        log.logError("SEC_E_LOGON_DENIED");
    } else {
        return stepFailed(status, log);
    }
    outToken.takeFrom(output);
    return true;
}

bool MsSspi::startContext(int packageIndex, XString &domain, XString &user, XString &password, const char *target,
                          LogBase &log) {
    // A new exchange never continues the context of an earlier one.
    releaseContext();
    // Set afresh for a new context, because stepContext also lets the package write its granted
    // attributes into this field.
    m_contextFlags = platform::ISC_REQ_REPLAY_DETECT | (m_mutualAuth ? platform::ISC_REQ_MUTUAL_AUTH : 0);
    m_target.clear();
    if (target && !m_target.append(target)) return false;
    return acquireSspiCredentials(packageIndex, domain, user, password, log);
}

bool MsSspi::sspiBegin(const char *packageName, XString &domain, XString &user, XString &password, const char *target,
                       DataBuffer &outToken, LogBase &log) {
    LogContextExitor ctx(log, "sspiBegin");
    outToken.clear();
    m_selectedPackage = findPackage(packageName);
    if (m_selectedPackage < 0) {
        log.logError("Failed to get SSPI package index by name");
        log.logDataStr("packageName", packageName ? packageName : "");
        return false;
    }
    if (!startContext(m_selectedPackage, domain, user, password, target, log))
        return fail("SarvikSSPI.sspiBegin: cannot acquire alternate credentials", log);
    // An empty server token makes stepContext leave out the input buffer, as the first call of a
    // context requires.
    const DataBuffer noServerToken;
    bool finished = false, succeeded = false;
    return prepareOutboundPackage(m_selectedPackage, outToken, noServerToken, finished, succeeded, log);
}

// serverToken and outToken must be separate objects, because outToken is cleared before
// serverToken is read.
bool MsSspi::sspiNext(const DataBuffer &serverToken, DataBuffer &outToken, bool &finished, bool &succeeded,
                      LogBase &log) {
    LogContextExitor ctx(log, "sspiNext");
    if (m_selectedPackage < 0) return fail("No SSPI package is selected.", log);
    outToken.clear();
    finished = true;
    succeeded = false;
    return prepareOutboundPackage(m_selectedPackage, outToken, serverToken, finished, succeeded, log);
}

bool MsSspi::authenticate(int packageIndex, XString &domain, XString &user, XString &password, const char *target,
                          SocketParams &sp, LogBase &log) {
    if (!m_packageExchange) return fail("SarvikSSPI.authenticate: no package exchange object", log);
    if (!startContext(packageIndex, domain, user, password, target, log))
        return fail("SarvikSSPI.authenticate: cannot acquire alternate credentials", log);
    DataBuffer token, serverToken;
    bool finished = false, succeeded = false;
    // Leg 0 steps without a server token, leg 1 with the answer to the first one, and so on. A
    // finished package ends the loop with the result of sendFinal; one that never finishes is
    // stopped after 32 exchanged tokens.
    for (int leg = 0; leg < kMaxExchanges; ++leg) {
        if (!prepareOutboundPackage(packageIndex, token, serverToken, finished, succeeded, log))
            return fail(leg == 0 ? "SarvikSSPI.authenticate: failed to prepare 1st outbound package"
                                 : "SarvikSSPI.authenticate: failed to prepare next package",
                        log);
        // A package may be done with its first token (Kerberos without mutual authentication).
        if (finished) return m_packageExchange->sendFinal(token, sp, log);
        // Cleared after the step that used it, so the next leg cannot mistake the previous answer
        // for a new one.
        serverToken.clear();
        if (!m_packageExchange->exchangePackage(token, serverToken, sp, log))
            return fail("SarvikSSPI.authenticate: exchange failed", log);
    }
    return fail("SarvikSSPI.authenticate: the package never finished its exchange", log);
}

} // namespace sarvik

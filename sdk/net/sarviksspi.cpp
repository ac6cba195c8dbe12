/*
 * Forwards security-package calls to one MsSspi, which is allocated lazily and kept until the
 * wrapper is destroyed, so settings, lookups and token steps act on the same object. When that
 * allocation fails, calls fall back to -1, false or no effect. A token-by-token exchange starts
 * with sspiBegin and continues with sspiNext until finished is set.
 */
#include "sdk/net/sarviksspi.h"

#include <new>

#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/net/mssspi.h"

namespace sarvik {

SarvikSSPI::~SarvikSSPI() {
    delete m_sspi;
}

MsSspi *SarvikSSPI::sspi(LogBase *log) {
    // A failed allocation leaves m_sspi null, so the next call tries again.
    if (!m_sspi) m_sspi = new (std::nothrow) MsSspi;
    if (!m_sspi && log) log->logError("No MsSspi object.");
    return m_sspi;
}

int SarvikSSPI::getPackageIndex(const char *name) {
    MsSspi *s = sspi(nullptr);
    return s ? s->findPackage(name) : -1;
}

void SarvikSSPI::setPackageExchange(PackageExchange3 *exchange) {
    if (MsSspi *s = sspi(nullptr)) s->setPackageExchange(exchange);
}

void SarvikSSPI::setMutualAuth(bool on) {
    if (MsSspi *s = sspi(nullptr)) s->setMutualAuth(on);
}

bool SarvikSSPI::authenticate(int packageIndex, XString &domain, XString &user, XString &password, const char *target,
                              SocketParams &sp, LogBase &log) {
    MsSspi *s = sspi(&log);
    return s && s->authenticate(packageIndex, domain, user, password, target, sp, log);
}

bool SarvikSSPI::sspiBegin(const char *packageName, XString &domain, XString &user, XString &password,
                           const char *target, DataBuffer &outToken, LogBase &log) {
    outToken.clear();
    MsSspi *s = sspi(&log);
    return s && s->sspiBegin(packageName, domain, user, password, target, outToken, log);
}

bool SarvikSSPI::sspiNext(const DataBuffer &serverToken, DataBuffer &outToken, bool &finished, bool &succeeded,
                          LogBase &log) {
    outToken.clear();
    // These presets stand if no MsSspi can be made, so a caller looping until finished still
    // stops.
    finished = true;
    succeeded = false;
    MsSspi *s = sspi(&log);
    return s && s->sspiNext(serverToken, outToken, finished, succeeded, log);
}

} // namespace sarvik

// A Kerberos realm on loopback for the Negotiate and Kerberos tests: an MIT KDC for the realm
// TEST.LOCAL in a fresh temp folder, with the user principal alice (password "userpw") and the
// service principal HTTP/localhost, whose keys are in a keytab.
//
// start() points this process at the realm through the environment (KRB5_CONFIG, KRB5_KDC_PROFILE,
// KRB5CCNAME = a credential cache in the folder, KRB5_KTNAME = the keytab, and the acceptor's replay
// cache folder), so the GSSAPI library and every child (kinit, a Python acceptor) use it. The
// destructor stops the KDC, puts the environment back and removes the folder.
//
// Use START_KERBEROS_REALM(realm), which skips the test (fails it under CI) when the MIT KDC is not
// installed or does not start; or check SKIP_WITHOUT_PEER("krb5kdc") before calling start().
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "common/netpeers.h"
#include "common/testsupport.h"

namespace testsupport {

class KerberosRealm {
public:
    KerberosRealm() = default;
    ~KerberosRealm();
    KerberosRealm(const KerberosRealm &) = delete;
    KerberosRealm &operator=(const KerberosRealm &) = delete;

    // Creates the realm and starts its KDC; false (the reason in why()) when it cannot.
    bool start();
    // A ticket-granting ticket for the user in the realm's credential cache.
    bool kinit(const std::string &user, const std::string &password);
    // Empties the credential cache.
    void kdestroy();

    std::string keytab() const { return dir_.file("http.keytab"); }
    std::string dir() const { return dir_.path(); }
    int port() const { return port_; }
    const std::string &why() const { return why_; }

    // The programs the realm needs; empty when all are installed, else why not.
    static std::string missingPrograms();

private:
    bool createRealm();
    void writeConfig() const;
    void setEnvironment();
    void restoreEnvironment();

    TempDir dir_;
    Peer kdc_;
    int port_ = 0;
    std::string why_;
    // The variables start() set, with the values they had (unset: second is false).
    std::vector<std::pair<std::string, std::pair<bool, std::string>>> savedEnv_;
};

} // namespace testsupport

// Declares `realm` and starts it; the test skips (fails under CI) when the KDC is missing or does
// not start.
#define START_KERBEROS_REALM(realm)                                                                                    \
    testsupport::KerberosRealm realm;                                                                                  \
    do {                                                                                                               \
        const std::string missing_ = testsupport::KerberosRealm::missingPrograms();                                    \
        if (!missing_.empty()) {                                                                                       \
            SKIP_OR_FAIL() << missing_;                                                                                \
        }                                                                                                              \
        if (!realm.start()) {                                                                                          \
            SKIP_OR_FAIL() << realm.why();                                                                             \
        }                                                                                                              \
    } while (0)

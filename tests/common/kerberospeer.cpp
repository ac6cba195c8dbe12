/*
 * Builds a throwaway Kerberos realm from generated config files and the MIT command line tools.
 * start() picks a port, writes the configuration, points the environment at it, creates the
 * database and principals, and then launches the KDC. The order matters, because the tools find
 * the realm only through those variables. The previous environment is kept in the object and put
 * back when it is destroyed.
 */
#include "common/kerberospeer.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

namespace testsupport {

namespace {

// Matched by index with the values in setEnvironment, so both lists must keep the same order and
// length.
const char *const kRealmVariables[] = {"KRB5_CONFIG", "KRB5_KDC_PROFILE", "KRB5CCNAME", "KRB5_KTNAME", "KRB5RCACHEDIR"};

std::string fileText(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Nothing is special to the shell inside single quotes except the quote itself, which is closed,
// escaped and reopened: it's becomes 'it'\''s'.
std::string shellQuoted(const std::string &s) {
    std::string out = "'";
    for (char c : s)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

} // namespace

KerberosRealm::~KerberosRealm() {
    // dir_ is declared before kdc_ and so destroyed after it: the folder with the log and database
    // outlives the KDC.
    kdc_.stop();
    restoreEnvironment();
}

std::string KerberosRealm::missingPrograms() {
    for (const char *program : {"krb5kdc", "kdb5_util", "kadmin.local", "kinit", "kdestroy"}) {
        std::string why = missingPeer(program);
        if (!why.empty()) return why;
    }
    return "";
}

bool KerberosRealm::start() {
    why_ = missingPrograms();
    if (!why_.empty()) return false;
    // The KDC takes its port over UDP and TCP; a port free for TCP may still be taken for UDP (or
    // taken by someone else meanwhile), so a KDC that cannot bind gets another port.
    for (int attempt = 0; attempt < 3; ++attempt) {
        port_ = freeTcpPort();
        if (port_ == 0) break;
        writeConfig();
        // Done once: the file paths stay the same between attempts, so a retry only needs the new
        // port written into the configuration.
        if (attempt == 0) {
            setEnvironment();
            if (!createRealm()) return false;
        }
        // -n keeps the KDC in the foreground, so that the process Peer spawned is the one it
        // watches and stops.
        if (kdc_.start("krb5kdc -n", port_, 10000)) return true;
    }
    why_ = "the KDC did not start: " + kdc_.output() + fileText(dir_.file("kdc.log"));
    return false;
}

void KerberosRealm::writeConfig() const {
    const std::string port = std::to_string(port_);
    std::ofstream krb5(dir_.file("krb5.conf"));
    krb5 << "[libdefaults]\n"
            "    default_realm = TEST.LOCAL\n"
            "    dns_lookup_kdc = false\n"
            "    dns_lookup_realm = false\n"
            "    dns_canonicalize_hostname = false\n"
            "    rdns = false\n"
            "[realms]\n"
            "    TEST.LOCAL = {\n"
            "        kdc = 127.0.0.1:"
         << port
         << "\n"
            "    }\n"
            "[domain_realm]\n"
            "    localhost = TEST.LOCAL\n";
    std::ofstream kdc(dir_.file("kdc.conf"));
    kdc << "[kdcdefaults]\n"
           "    kdc_listen = 127.0.0.1:"
        << port << "\n    kdc_tcp_listen = 127.0.0.1:" << port
        << "\n"
           "[realms]\n"
           "    TEST.LOCAL = {\n"
           "        database_name = "
        << dir_.file("principal") << "\n        key_stash_file = " << dir_.file("stash")
        << "\n"
           "    }\n"
           "[logging]\n"
           "    kdc = FILE:"
        << dir_.file("kdc.log") << "\n";
}

bool KerberosRealm::createRealm() {
    int rc = 0;
    // -s stashes the master key in a file, which lets the KDC start without asking for the
    // password.
    std::string out = runCommand("kdb5_util create -s -r TEST.LOCAL -P masterpw 2>&1", &rc);
    if (rc != 0) {
        why_ = "kdb5_util create failed: " + out;
        return false;
    }
    const std::string commands = "addprinc -pw userpw alice\n"
                                 "addprinc -randkey HTTP/localhost\n"
                                 "ktadd -k " +
                                 keytab() + " HTTP/localhost\n";
    out = runCommand("printf %s " + shellQuoted(commands) + " | kadmin.local 2>&1", &rc);
    // The exit status alone does not decide; the output must also confirm the key export, the last
    // of the three commands.
    if (rc != 0 || out.find("added to keytab") == std::string::npos) {
        why_ = "kadmin.local failed: " + out;
        return false;
    }
    return true;
}

void KerberosRealm::setEnvironment() {
    const std::string values[] = {dir_.file("krb5.conf"), dir_.file("kdc.conf"), "FILE:" + dir_.file("ccache"),
                                  "FILE:" + keytab(), dir_.path()};
    for (size_t i = 0; i < std::size(values); ++i) {
        const char *old = std::getenv(kRealmVariables[i]);
        // The old value is copied before setenv, which may invalidate the pointer getenv returned.
        // The flag tells an unset variable from an empty one.
        savedEnv_.push_back({kRealmVariables[i], {old != nullptr, old ? old : ""}});
        setenv(kRealmVariables[i], values[i].c_str(), 1);
    }
}

void KerberosRealm::restoreEnvironment() {
    for (const auto &[name, old] : savedEnv_) {
        if (old.first)
            setenv(name.c_str(), old.second.c_str(), 1);
        else
            unsetenv(name.c_str());
    }
    savedEnv_.clear();
}

bool KerberosRealm::kinit(const std::string &user, const std::string &password) {
    int rc = 0;
    // The password goes in on standard input, ended by a newline as if typed.
    runCommand("printf '%s\\n' " + shellQuoted(password) + " | kinit " + shellQuoted(user) + " >/dev/null 2>&1", &rc);
    return rc == 0;
}

void KerberosRealm::kdestroy() {
    runCommand("kdestroy -q >/dev/null 2>&1");
}

} // namespace testsupport

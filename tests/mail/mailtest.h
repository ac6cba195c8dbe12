// Shared by the mail tests: the scripted SMTP server (tests/peers/linescript.py) whose transcript
// shows the exact bytes the client sent, aiosmtpd with a spool, mail sessions and e-mails that
// release themselves, and an injected clock under which a silent server times out at once.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/netpeers.h"
#include "common/testsupport.h"
#include "platform/net/sockets.h"
#include "platform/os/clock.h"
#include "sdk/mail/clsmailman.h"
#include "sdk/mime/clsemail.h"

namespace mailtest {

#define SKIP_WITHOUT_PYTHON() SKIP_WITHOUT_PEER("/usr/bin/python3")

// The scripted server: one step a line, "=" between connections (see linescript.py); after the
// last step of a connection it answers QUIT with "221 bye", or with "+OK" in POP3 mode.
class ScriptServer : public testsupport::LineScript {
public:
    enum class Mode { Smtp, Pop3 };
    bool start(const std::vector<std::string> &steps, bool tls = false, Mode mode = Mode::Smtp);
};

// The EHLO line of a session that announces itself as "client.test", and the short message the
// tests send.
inline const std::string kEhlo = "EHLO client.test\r\n";
inline const char *const kMime = "Subject: t\r\n\r\nhello\r\n";

// The usual opening of a connection: a greeting and an EHLO reply with the given extensions.
std::vector<std::string> greetAndEhlo(const std::vector<std::string> &extensions);
// Steps that accept one message without pipelining: MAIL, each RCPT, DATA and the data.
std::vector<std::string> acceptMessage(int recipients);
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string> &b);

// A mail session aimed at 127.0.0.1:port that announces itself as "client.test".
class MailMan {
public:
    MailMan();
    explicit MailMan(int port);
    ~MailMan();
    MailMan(const MailMan &) = delete;
    MailMan &operator=(const MailMan &) = delete;
    sarvik::ClsMailMan *operator->() const { return mm_; }
    sarvik::ClsMailMan *get() const { return mm_; }

    void host(const char *h);
    void login(const char *user, const char *password);
    void authMethod(const char *m);
    void token(const char *t);
    void options(const char *o);
    void helo(const char *name);
    void dsn(const char *notify, const char *envid, const char *ret);
    std::string lastError() const;
    std::string status() const;
    std::string sessionLog() const;
    std::vector<std::string> badAddresses() const;
    bool sendMime(const char *from, const char *to, const std::string &mime);

private:
    sarvik::ClsMailMan *mm_;
};

// An e-mail object, released at the end of the scope.
class Email {
public:
    Email();
    ~Email();
    Email(const Email &) = delete;
    Email &operator=(const Email &) = delete;
    sarvik::ClsEmail *operator->() const { return e_; }
    sarvik::ClsEmail *get() const { return e_; }

    void from(const char *f);
    void to(const char *address);
    void subject(const char *s);
    void body(const std::string &text);
    void header(const char *name, const char *value);
    // The MIME text as the mail session renders its sending copy.
    std::string rendered(sarvik::ClsMailMan *mm) const;

private:
    sarvik::ClsEmail *e_;
};

// A manual clock for the scope. With a marker path, socket waits pass for real only until the
// marker exists (the scripted server went silent); from then on a wait that finds nothing moves
// the clock by its time-out instead of waiting.
class InjectedTime {
public:
    explicit InjectedTime(const std::string &silentMarker = "");
    ~InjectedTime();
    InjectedTime(const InjectedTime &) = delete;
    InjectedTime &operator=(const InjectedTime &) = delete;
    platform::ManualClock clock{1000000};

private:
    platform::ScopedClock scoped_{&clock};
    platform::PollFunction previous_ = nullptr;
    bool pollInstalled_ = false;
};

// Sets an environment variable for the length of a scope.
class ScopedEnv {
public:
    ScopedEnv(const char *name, const std::string &value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv &operator=(const ScopedEnv &) = delete;

private:
    std::string name_, old_;
    bool had_ = false;
};

std::string str(const sarvik::StringBuffer &sb);
std::string py(const std::string &code); // the output of /usr/bin/python3 -c code

} // namespace mailtest

/*
 * Gives the mail tests thin wrappers that turn plain strings into the library's string type and
 * hold one reference to a session or e-mail, builders for the scripted server's steps, and a
 * replacement for the socket layer's poll. A test joins step lists, starts the server on them,
 * points a session at its port and reads back errors and logs. The poll replacement has no object
 * of its own: it finds its clock and marker path in two file-wide variables that InjectedTime
 * fills, so two such objects must not overlap.
 */
#include "mail/mailtest.h"

#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include "sdk/core/log.h"

using namespace sarvik;

namespace mailtest {

namespace {

platform::ManualClock *g_clock = nullptr;
std::string g_silentMarker;

// Waits for real in short slices; once the server has gone silent, a wait that finds nothing
// passes at once on the manual clock, without any real wait, so that waits of many minutes take
// the client a moment. A hung test ends after 20 s of real waiting.
int silentAwarePoll(pollfd *fds, nfds_t n, int timeoutMs) {
    // Until the marker appears, a positive time-out does not expire by itself: a wait of 50 ms
    // goes on in 20 ms slices until an event, the marker or the 20 s limit. With the marker there,
    // a wait of 300000 ms polls once with 0, moves the clock by 300000 and returns 0.
    for (int waited = 0;; waited += 20) {
        const bool silent = ::access(g_silentMarker.c_str(), F_OK) == 0 || waited > 20000;
        const int r = ::poll(fds, n, silent ? 0 : timeoutMs < 20 ? timeoutMs : 20);
        // An event or a poll error goes straight to the caller. A zero or negative time-out has no
        // length to add, so it must not reach the clock.
        if (r != 0 || timeoutMs <= 0) return r;
        if (silent) {
            if (g_clock) g_clock->advance(static_cast<uint64_t>(timeoutMs));
            return 0;
        }
    }
}

} // namespace

ScopedEnv::ScopedEnv(const char *name, const std::string &value) : name_(name) {
    const char *old = std::getenv(name);
    // Keeps an unset variable apart from one set to an empty string, so that the destructor knows
    // whether to unset it. The value is copied because setenv may invalidate the pointer from
    // getenv.
    had_ = old != nullptr;
    if (old) old_ = old;
    setenv(name, value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
    if (had_)
        setenv(name_.c_str(), old_.c_str(), 1);
    else
        unsetenv(name_.c_str());
}

std::string str(const StringBuffer &sb) {
    return std::string(sb.getString(), sb.getSize());
}

std::string py(const std::string &code) {
    // The shell takes all but a single quote literally here, so each quote in the code closes the
    // string, adds an escaped quote and reopens it: a'b becomes 'a'\''b'.
    std::string quoted = "'";
    for (char c : code)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return testsupport::runCommand("/usr/bin/python3 -c " + quoted + "'");
}

// ---- the scripted server ----

bool ScriptServer::start(const std::vector<std::string> &steps, bool tls, Mode mode) {
    testsupport::LineScriptOptions options;
    options.tls = tls;
    options.quitReply = mode == Mode::Pop3 ? "+OK" : "221 bye";
    return LineScript::start(steps, options);
}

// SIZE and PIPELINING give 250-mx.test, 250-SIZE, 250 PIPELINING: the space after the code marks
// the last line, without which a client waits for more.
std::vector<std::string> greetAndEhlo(const std::vector<std::string> &extensions) {
    std::vector<std::string> s = {">220 mx.test ESMTP", "<"};
    if (extensions.empty()) {
        s.push_back(">250 mx.test");
        return s;
    }
    s.push_back(">250-mx.test");
    for (size_t i = 0; i < extensions.size(); ++i)
        s.push_back((i + 1 < extensions.size() ? ">250-" : ">250 ") + extensions[i]);
    return s;
}

// Each command gets its own reply, so two recipients make ten steps: two for MAIL, four for RCPT,
// four for DATA.
std::vector<std::string> acceptMessage(int recipients) {
    std::vector<std::string> s = {"<", ">250 sender ok"};
    for (int i = 0; i < recipients; ++i) {
        s.push_back("<");
        s.push_back(">250 recipient ok");
    }
    for (const char *step : {"<", ">354 go ahead", "<data", ">250 queued"})
        s.push_back(step);
    return s;
}

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// ---- the mail session ----

MailMan::MailMan() : mm_(ClsMailMan::createNewObject()) {
    helo("client.test");
}

MailMan::MailMan(int port) : MailMan() {
    host("127.0.0.1");
    mm_->put_SmtpPort(port);
}

MailMan::~MailMan() {
    if (mm_) mm_->decRefCount();
}

void MailMan::host(const char *h) {
    XString x(h);
    mm_->put_SmtpHost(x);
}

void MailMan::login(const char *user, const char *password) {
    XString u(user), p(password);
    mm_->put_SmtpUsername(u);
    mm_->put_SmtpPassword(p);
}

void MailMan::authMethod(const char *m) {
    XString x(m);
    mm_->put_SmtpAuthMethod(x);
}

void MailMan::token(const char *t) {
    XString x(t);
    mm_->put_OAuth2AccessToken(x);
}

void MailMan::options(const char *o) {
    XString x(o);
    mm_->put_UncommonOptions(x);
}

void MailMan::helo(const char *name) {
    XString x(name);
    mm_->put_HeloHostname(x);
}

void MailMan::dsn(const char *notify, const char *envid, const char *ret) {
    XString n(notify), e(envid), r(ret);
    mm_->put_DsnNotify(n);
    mm_->put_DsnEnvid(e);
    mm_->put_DsnRet(r);
}

std::string MailMan::lastError() const {
    StringBuffer sb;
    mm_->get_LastErrorTextSb(sb);
    return str(sb);
}

std::string MailMan::status() const {
    XString x;
    mm_->get_SmtpStatusWord(x);
    return x.getUtf8();
}

std::string MailMan::sessionLog() const {
    XString x;
    mm_->get_SmtpSessionLog(x);
    return x.getUtf8();
}

std::vector<std::string> MailMan::badAddresses() const {
    ExtPtrArraySb list;
    // The list frees its strings when it goes out of scope, so the loop copies them out first.
    list.setOwnsObjects(true);
    mm_->getBadAddresses(list);
    std::vector<std::string> out;
    for (int i = 0; i < list.getSize(); ++i)
        out.push_back(list.sbAt(i)->getString());
    return out;
}

bool MailMan::sendMime(const char *from, const char *to, const std::string &mime) {
    XString f(from), t(to), m;
    m.appendUtf8N(mime.data(), static_cast<uint32_t>(mime.size()));
    return mm_->SendMime(f, t, m, nullptr);
}

// ---- e-mails ----

Email::Email() : e_(ClsEmail::createNewObject()) {}

Email::~Email() {
    if (e_) e_->decRefCount();
}

void Email::from(const char *f) {
    XString x(f);
    e_->put_From(x);
}

void Email::to(const char *address) {
    XString name, a(address);
    e_->AddTo(name, a);
}

void Email::subject(const char *s) {
    XString x(s);
    e_->put_Subject(x);
}

void Email::body(const std::string &text) {
    XString x;
    x.appendUtf8N(text.data(), static_cast<uint32_t>(text.size()));
    e_->Body(x);
}

void Email::header(const char *name, const char *value) {
    LogNull log;
    e_->addHeaderField(name, value, log);
}

std::string Email::rendered(ClsMailMan *mm) const {
    StringBuffer out;
    LogNull log;
    mm->renderToMime(e_, out, log);
    return str(out);
}

// ---- time ----

InjectedTime::InjectedTime(const std::string &silentMarker) {
    g_clock = &clock;
    if (silentMarker.empty()) return;
    g_silentMarker = silentMarker;
    previous_ = platform::setPollFunction(silentAwarePoll);
    pollInstalled_ = true;
}

InjectedTime::~InjectedTime() {
    // This body runs before the members are destroyed, so the poll function and g_clock let go of
    // the clock while it still exists.
    if (pollInstalled_) platform::setPollFunction(previous_);
    g_clock = nullptr;
}

} // namespace mailtest

// The POP3 tests' fixture: a mail session's POP3 side aimed at the scripted server in POP3 mode.
#pragma once

#include <string>
#include <vector>

#include "common/recordinglog.h"
#include "mail/mailtest.h"
#include "sdk/core/log.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/mime/clsemail.h"
#include "sdk/mime/clsemailbundle.h"
#include "sdk/net/socketparams.h"

namespace pop3test {

using mailtest::MailMan;
using mailtest::ScriptServer;

inline const char *const kPassword = "s3cret-P@ss";

// A mail session's POP3 side aimed at the scripted server, logging into a RecordingLog.
struct Session {
    explicit Session(int port, bool withPassword = true) : pop(mm->pop3Session()) {
        (void)pop.m_hostname.setString("127.0.0.1");
        pop.m_port = port;
        (void)pop.m_username.setString("u");
        if (withPassword) setPassword(kPassword);
    }
    void setPassword(const char *p) {
        sarvik::XString x(p);
        EXPECT_TRUE(pop.setPassword(x, log));
    }
    bool open() { return pop.pop3OpenConnection(*mm.get(), sp, log); }
    bool ensure() { return pop.ensureTransactionState(*mm.get(), sp, log); }
    bool quit() { return pop.sendQuit(sp, log); }
    // No line of the log holds the secret.
    void expectNoSecret(const std::string &secret) const {
        for (const std::string &line : log.lines)
            EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }

    MailMan mm;
    sarvik::Pop3 &pop;
    testsupport::RecordingLog log;
    sarvik::SocketParams sp{nullptr};
};

// The script file holds one step a line: line ends inside a step go in as escapes.
inline bool startPop3(ScriptServer &srv, std::vector<std::string> steps, bool tls = false) {
    for (std::string &step : steps) {
        std::string escaped;
        for (char c : step)
            escaped += c == '\r' ? std::string("\\r") : c == '\n' ? std::string("\\n") : std::string(1, c);
        step = escaped;
    }
    return srv.start(steps, tls, ScriptServer::Mode::Pop3);
}

inline std::vector<std::string> greet(const char *line = "+OK ready") {
    return {std::string(">") + line};
}

// The subjects of the bundle's e-mails, in its order.
inline std::vector<std::string> subjects(sarvik::ClsEmailBundle *b) {
    std::vector<std::string> out;
    sarvik::LogNull quiet;
    for (int i = 0; b && i < b->get_MessageCount(); ++i) {
        sarvik::ClsEmail *e = b->getEmailReference(i, quiet);
        sarvik::StringBuffer s;
        e->getSubjectUtf8(s);
        out.push_back(s.getString());
        e->releaseIfValid();
    }
    return out;
}

} // namespace pop3test

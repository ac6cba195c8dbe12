// The name a session announces when the application sets none, and the domain of the Message-IDs it
// makes: the machine's domain name as the resolver gives it, else the address literal of the
// connection (RFC 5321 sections 4.1.3 and 4.1.4), whether the mail is made before the connection
// opens or on it. The resolver's answers come from a hosts file and a host name that libnss-wrapper
// gives a child process; the literal's forms from a table.
#include "mail/mailtest.h"

using namespace mailtest;
using namespace sarvik;

namespace {

// The domains of the Message-ID fields in the bytes, in order.
std::vector<std::string> messageIdDomains(const std::string &received) {
    std::vector<std::string> domains;
    for (size_t at = received.find("\r\nMessage-ID: <"); at != std::string::npos;
         at = received.find("\r\nMessage-ID: <", at + 1)) {
        const size_t start = received.find('@', at) + 1, end = received.find(">\r\n", at);
        domains.push_back(received.substr(start, end - start));
    }
    return domains;
}

// Sends one e-mail object per call through a session that sets no EHLO name.
class Unnamed {
public:
    explicit Unnamed(int port) : mm_(port) { mm_.helo(""); }
    // The Message-ID the e-mail object holds once sent.
    std::string send() {
        Email email;
        email.from("a@x.test");
        email.to("b@y.test");
        email.subject("t");
        email.body("hello");
        EXPECT_TRUE(mm_->sendEmailOrQueue(email.get(), nullptr)) << mm_.lastError();
        StringBuffer id;
        EXPECT_TRUE(email->getHeaderFieldQuiet("Message-ID", id));
        return str(id);
    }

private:
    MailMan mm_;
};

const std::vector<std::string> kTwoMessages = greetAndEhlo({}) + acceptMessage(1) + acceptMessage(1);

} // namespace

TEST(SmtpLocalName, AddressLiterals) {
    const struct {
        const char *ip, *literal;
    } cases[] = {
        {"127.0.0.1", "[127.0.0.1]"},
        {"::ffff:10.1.2.3", "[10.1.2.3]"},
        {"::1", "[IPv6:0:0:0:0:0:0:0:1]"},
        {"2001:db8::1:0:0:1", "[IPv6:2001:db8:0:0:1:0:0:1]"},
        // One zero group: "::" in its place would be no RFC 5321 literal.
        {"2001:db8:0:1:1:1:1:1", "[IPv6:2001:db8:0:1:1:1:1:1]"},
        {"fe80::a00:27ff:fe4e:66a1", "[IPv6:fe80:0:0:0:a00:27ff:fe4e:66a1]"},
    };
    for (const auto &c : cases) {
        StringBuffer out;
        EXPECT_TRUE(smtpAddressLiteral(StringBuffer(c.ip), out)) << c.ip;
        EXPECT_EQ(str(out), c.literal);
    }
    for (const char *text : {"", "mx.test", "1.2.3", "1.2.3.256", "::1::2"}) {
        StringBuffer out;
        EXPECT_FALSE(smtpAddressLiteral(StringBuffer(text), out)) << text;
    }
}

// Run in children under libnss-wrapper (see TheResolversDomainNameElseTheAddressLiteral); CTest never
// runs them alone. The host name is "box".
namespace {

// Two messages over one session that sets no HELO name; what the server received. The e-mail
// objects keep the Message-IDs that went out.
std::string twoMessagesReceived() {
    ScriptServer srv;
    EXPECT_TRUE(srv.start(kTwoMessages));
    std::vector<std::string> ids;
    {
        Unnamed session(srv.port());
        ids.push_back(session.send());
        ids.push_back(session.send());
    }
    EXPECT_TRUE(srv.waitExit());
    const std::string received = srv.received(1);
    for (const std::string &id : ids)
        EXPECT_NE(received.find("\r\nMessage-ID: " + id + "\r\n"), std::string::npos) << id;
    return received;
}

} // namespace

TEST(SmtpLocalNameProbe, DomainName) {
    if (!testsupport::underNssWrapper()) GTEST_SKIP() << "runs in a child that SmtpLocalName starts";
    const std::string received = twoMessagesReceived();
    EXPECT_EQ(received.substr(0, received.find('\n') + 1), "EHLO box.quorvel.test\r\n");
    EXPECT_EQ(messageIdDomains(received), (std::vector<std::string>{"box.quorvel.test", "box.quorvel.test"}));
}

TEST(SmtpLocalNameProbe, ShortName) {
    if (!testsupport::underNssWrapper()) GTEST_SKIP() << "runs in a child that SmtpLocalName starts";
    const std::string received = twoMessagesReceived();
    EXPECT_EQ(received.substr(0, received.find('\n') + 1), "EHLO [127.0.0.1]\r\n");
    // The first mail is made before the connection opens, the second while it is open: both end
    // as the EHLO does.
    EXPECT_EQ(messageIdDomains(received), (std::vector<std::string>{"[127.0.0.1]", "[127.0.0.1]"}));
}

TEST(SmtpLocalName, TheResolversDomainNameElseTheAddressLiteral) {
    SKIP_WITHOUT_PYTHON();
    SKIP_WITHOUT_NSS_WRAPPER();
    const struct {
        const char *probe, *hosts;
    } cases[] = {
        {"SmtpLocalNameProbe.DomainName", "127.0.0.1 box.quorvel.test box"},
        {"SmtpLocalNameProbe.ShortName", "127.0.0.1 box"},
    };
    ScopedEnv hostname("NSS_WRAPPER_HOSTNAME", "box");
    for (const auto &c : cases)
        EXPECT_EQ(testsupport::runSelfWithHosts(c.probe, {c.hosts}, nullptr), 0) << c.probe;
}

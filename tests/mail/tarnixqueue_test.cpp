// The queue hand-off: queue files written from a session (read by Python's email package, their
// encrypted fields opened by openssl under a key Python derives), where they go and how they are
// created, and queue files read back into a session and sent to the scripted server.
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "common/filesafety.h"
#include "common/recordinglog.h"
#include "mail/mailtest.h"
#include "sdk/core/log.h"

using namespace mailtest;
using namespace sarvik;

namespace {

// A registry file announcing (or not) a queue directory, and the directory.
class QueueSetup {
public:
    // The directory is made even when the registry does not name it, so that files() can show that
    // nothing was put there.
    explicit QueueSetup(bool withQueueDir) {
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before a test makes its mailer.
        std::ofstream(dir_.file("registry.ini")) << "[HKEY_LOCAL_MACHINE\\Software\\Sarvik Software, Inc.\\Tarnix]\n"
                                                 << (withQueueDir ? "QueueDir = SZ:" + queueDir() + "\n" : "");
        mkdir(queueDir().c_str(), 0700);
    }
    std::string queueDir() const { return dir_.file("queue"); }
    // Lists every name that does not start with a dot, whatever its ending, so a stray file of
    // another kind counts too. A directory that can't be opened gives an empty list.
    std::vector<std::string> files() const {
        std::vector<std::string> out;
        if (DIR *d = opendir(queueDir().c_str())) {
            while (dirent *e = readdir(d))
                if (e->d_name[0] != '.') out.push_back(e->d_name);
            closedir(d);
        }
        return out;
    }

private:
    // Must stay above env_, whose initializer asks it for the path of the registry file. Members
    // are destroyed in reverse, so the variable's guard goes before the directory does.
    testsupport::TempDir dir_;
    ScopedEnv env_{"SARVIK_REGISTRY", dir_.file("registry.ini")};
};

// The order in which a session with all of these settings writes them. x-Tarnix-Version has to be
// last, since messageAfterQueueFields takes the line after it as the start of the message.
const char *const kFieldOrder[] = {"x-sendMime",
                                   "x-from",
                                   "x-bounceAddr",
                                   "x-recipients",
                                   "x-smtpPort",
                                   "x-smtpHost",
                                   "x-smtpUsername",
                                   "x-smtpPassword",
                                   "x-smtpDomain",
                                   "x-smtpAuthMethod",
                                   "x-sendIndividual",
                                   "x-startTls",
                                   "x-ssl",
                                   "x-autoGenMsgId",
                                   "x-clientIpAddr",
                                   "x-heloHostname",
                                   "x-dsnNotify",
                                   "x-dsnEnvid",
                                   "x-dsnRet",
                                   "x-socksVersion",
                                   "x-socksPort",
                                   "x-socksUsername",
                                   "x-socksPassword",
                                   "x-socksHostname",
                                   "x-httpProxyPort",
                                   "x-httpProxyAuthMethod",
                                   "x-httpProxyUsername",
                                   "x-httpProxyHostname",
                                   "x-httpProxyPassword",
                                   "x-Tarnix-Version"};

// Python reads the file: every field name in order, then each field as name=value with the
// encrypted ones opened by openssl under MD5 of the key text and their two paddings removed.
const char *const kReadQueueFile = R"PY(
import base64, email, hashlib, subprocess, sys
raw = open(sys.argv[1], 'rb').read()
msg = email.message_from_bytes(raw)
key = hashlib.md5(b'k7tmbqe').hexdigest()
secret = {'x-smtpPort', 'x-smtpHost', 'x-smtpUsername', 'x-smtpPassword', 'x-smtpDomain', 'x-smtpAuthMethod',
          'x-socksPassword', 'x-httpProxyPassword'}
def unpad(b):
    n = b[-1]
    assert 1 <= n <= 16 and b[-n:] == bytes([n]) * n, b
    return b[:-n]
for name in msg.keys():
    print('name:' + name)
for name, value in msg.items():
    if name in secret:
        ct = base64.b64decode(value, validate=True)
        pt = subprocess.run(['openssl', 'enc', '-d', '-aes-128-cbc', '-nopad', '-K', key, '-iv', '0' * 32],
                            input=ct, capture_output=True, check=True).stdout
        value = unpad(unpad(pt)).decode()
    print(name + '=' + value)
)PY";

// names keeps every header in file order, those of the message after the queue fields; values maps
// each name to its text, decrypted where the script holds the name as secret.
struct ReadBack {
    std::vector<std::string> names;
    std::map<std::string, std::string> values;
};

// Runs the script on the file and sorts its output into names and values. A script that fails is
// reported here with its output, and the caller then gets whatever could be parsed.
ReadBack readQueueFile(const std::string &path) {
    testsupport::TempDir dir;
    testsupport::writeFile(dir.file("read.py"), kReadQueueFile);
    int rc = -1;
    // The path goes into the command unquoted, so it must hold no spaces.
    const std::string out = testsupport::runCommand("/usr/bin/python3 " + dir.file("read.py") + " " + path, &rc);
    EXPECT_EQ(rc, 0) << out;
    ReadBack r;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        // rfind with position 0 matches only at the start of the line. The name lines carry no
        // equals sign of their own, so they must be sorted out before the test for one.
        if (line.rfind("name:", 0) == 0) {
            r.names.push_back(line.substr(5));
        } else if (const size_t eq = line.find('='); eq != std::string::npos) {
            // Cuts at the first equals sign, so a value may hold more of them. emplace keeps the
            // first value if a name comes twice.
            r.values.emplace(line.substr(0, eq), line.substr(eq + 1));
        }
    }
    return r;
}

// The names the queue program takes: those ending in ".eml" that are not hidden.
std::vector<std::string> queueFiles(const std::string &dir) {
    std::vector<std::string> out;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            const std::string name = e->d_name;
            // The length is tested before compare, because size() - 4 would wrap round for a
            // shorter name and compare would throw.
            if (name[0] != '.' && name.size() > 4 && name.compare(name.size() - 4, 4, ".eml") == 0) out.push_back(name);
        }
        closedir(d);
    }
    return out;
}

// Gives all that follows the line of the version field, or an empty string when the field is
// absent, so a comparison with a real message then fails.
std::string messageAfterQueueFields(const std::string &file) {
    const size_t at = file.find("x-Tarnix-Version");
    return at == std::string::npos ? "" : file.substr(file.find('\n', at) + 1);
}

// Writes a queue file of the session's settings straight to a path.
bool writeQueueFile(MailMan &mm, const std::string &path, const char *from = "a@x.test",
                    const char *bounce = "a@x.test", const char *recipients = "b@y.test,c@z.test") {
    // The defaults give the same address as sender and bounce address, and two recipients. False
    // means that the buffer could not be filled or that the write was refused.
    DataBuffer mime;
    return mime.appendStr(kMime) && mm->sendMimeBytesQ(from, bounce, recipients, path.c_str(), mime, mm->getLog());
}

// The job borrows the bytes: the buffer outlives it.
struct Bytes {
    // The length is passed along, so bytes after a NUL are kept. A failed append is reported here,
    // but the test goes on.
    explicit Bytes(const std::string &s) { EXPECT_TRUE(db.append(s.data(), static_cast<uint32_t>(s.size()))); }
    DataBuffer db;
};

// Asks with a log of its own, so the session's log, which tests search for secrets, is not
// touched. The text is copied into the returned string before p goes away.
std::string smtpPassword(MailMan &mm) {
    XString p;
    LogNull quiet;
    EXPECT_TRUE(mm->smtpConnection().getPassword(p, quiet));
    return p.getUtf8();
}

} // namespace

TEST(TarnixQueue, SendQWritesAFileThatPythonAndOpensslRead) {
    SKIP_WITHOUT_PYTHON();
    SKIP_WITHOUT_PEER("openssl");
    // Made before the mailer and so destroyed after it: the registry setting and the directory
    // last as long as the session that uses them.
    QueueSetup q(true);
    MailMan mm(2525);
    // This option makes sendEmailOrQueue write a file instead of talking to the server, so the
    // host named below is never contacted.
    mm.options("SendQ");
    mm.host("smtp.example.test");
    mm.login("ticket@example.test", "s3cret-P@ss");
    mm.authMethod("LOGIN");
    mm.dsn("SUCCESS,FAILURE", "env-1", "HDRS");
    XString domain("EXAMPLE");
    mm->put_SmtpLoginDomain(domain);
    // Set straight on the member; it comes back as x-clientIpAddr.
    ASSERT_TRUE(mm->m_clientIpAddr.append("127.0.0.1"));
    mm->put_SocksVersion(5);
    mm->put_SocksPort(1080);
    mm->put_SocksHostname("socks.test");
    mm->put_SocksUsername("sockuser");
    XString socksPassword("sock-P@ss"), proxyPassword("proxy-P@ss"), proxyUser("proxyuser"), basic("Basic");
    mm->put_SocksPassword(socksPassword);
    // One text gives two fields: proxy.test goes to x-httpProxyHostname and 3128 to
    // x-httpProxyPort.
    mm->setHttpProxyHostAndPort("proxy.test:3128");
    mm->put_HttpProxyUsername(proxyUser);
    mm->put_HttpProxyPassword(proxyPassword);
    mm->put_HttpProxyAuthMethod(basic);
    Email email;
    // Only the address goes into x-from; the display name stays with the message.
    email.from("Ticket Office <a@x.test>");
    email.to("b@y.test");
    email.header("SVX-Bcc", "hidden@z.test");
    // Differs from the sender, so x-from and x-bounceAddr can be told apart in the file.
    email.header("SVX-Bounce-Address", "bounce@x.test");
    email.subject("Your tickets");
    email.body("hello");
    ASSERT_TRUE(mm->sendEmailOrQueue(email.get(), nullptr)) << mm.lastError();
    EXPECT_EQ(mm.status(), "Success");
    // Copied now, since the checks at the end search this send's log for the passwords.
    const std::string log = mm.lastError();
    EXPECT_NE(log.find("Successfully wrote .eml to queue directory"), std::string::npos) << log;

    const std::vector<std::string> files = q.files();
    ASSERT_EQ(files.size(), 1u);
    // A generated name is "e_", 33 more characters and ".eml": 2 + 33 + 4 = 39, so the ending
    // starts at 35.
    EXPECT_TRUE(files[0].rfind("e_", 0) == 0 && files[0].size() == 39 && files[0].substr(35) == ".eml") << files[0];
    const std::string path = q.queueDir() + "/" + files[0];
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The file holds login data, so only its owner may read or write it. The mask drops the file
    // type bits.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const ReadBack r = readQueueFile(path);
    // Must be an ASSERT: the next check copies that many names from the start of the vector and
    // would run past the end of a shorter one. The message's own headers may follow.
    ASSERT_GE(r.names.size(), std::size(kFieldOrder));
    EXPECT_EQ(std::vector<std::string>(r.names.begin(), r.names.begin() + std::size(kFieldOrder)),
              std::vector<std::string>(std::begin(kFieldOrder), std::end(kFieldOrder)));
    // The values after decryption. x-Tarnix-Version is left out and is only checked for not being
    // empty.
    const std::map<std::string, std::string> expected = {{"x-sendMime", "yes"},
                                                         {"x-from", "a@x.test"},
                                                         {"x-bounceAddr", "bounce@x.test"},
                                                         {"x-recipients", "b@y.test,hidden@z.test"},
                                                         {"x-smtpPort", "2525"},
                                                         {"x-smtpHost", "smtp.example.test"},
                                                         {"x-smtpUsername", "ticket@example.test"},
                                                         {"x-smtpPassword", "s3cret-P@ss"},
                                                         {"x-smtpDomain", "EXAMPLE"},
                                                         {"x-smtpAuthMethod", "LOGIN"},
                                                         {"x-sendIndividual", "yes"},
                                                         {"x-startTls", "no"},
                                                         {"x-ssl", "no"},
                                                         {"x-autoGenMsgId", "yes"},
                                                         {"x-clientIpAddr", "127.0.0.1"},
                                                         {"x-heloHostname", "client.test"},
                                                         {"x-dsnNotify", "SUCCESS,FAILURE"},
                                                         {"x-dsnEnvid", "env-1"},
                                                         {"x-dsnRet", "HDRS"},
                                                         {"x-socksVersion", "5"},
                                                         {"x-socksPort", "1080"},
                                                         {"x-socksUsername", "sockuser"},
                                                         {"x-socksPassword", "sock-P@ss"},
                                                         {"x-socksHostname", "socks.test"},
                                                         {"x-httpProxyPort", "3128"},
                                                         {"x-httpProxyAuthMethod", "Basic"},
                                                         {"x-httpProxyUsername", "proxyuser"},
                                                         {"x-httpProxyHostname", "proxy.test"},
                                                         {"x-httpProxyPassword", "proxy-P@ss"}};
    for (const auto &[name, value] : expected) {
        // find instead of at, so a missing field fails with its name and the end iterator is never
        // read.
        const auto it = r.values.find(name);
        ASSERT_NE(it, r.values.end()) << name;
        EXPECT_EQ(it->second, value) << name;
    }
    EXPECT_FALSE(r.values.at("x-Tarnix-Version").empty());
    // The message follows the queue fields directly, without its private fields.
    const std::string message = messageAfterQueueFields(testsupport::readFile(path));
    EXPECT_NE(message.find("Subject: Your tickets\r\n"), std::string::npos) << message;
    EXPECT_EQ(message.find("SVX-"), std::string::npos) << message;
    // Python finds the subject among the same headers as the queue fields, which shows that no
    // blank line stands between them; one would end the header block and make the rest body text.
    EXPECT_EQ(r.values.at("Subject"), "Your tickets");

    // No password, clear or encrypted, reaches the log.
    for (const char *secret : {"s3cret-P@ss", "sock-P@ss", "proxy-P@ss"})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    const std::string file = testsupport::readFile(path);
    // These fields are stored encrypted. The loop takes each one's text as it stands in the file,
    // from behind the colon and space up to the line end, and looks for exactly that in the log.
    // The host is no password, but its encrypted form must stay out too.
    for (const char *field : {"x-smtpPassword: ", "x-socksPassword: ", "x-httpProxyPassword: ", "x-smtpHost: "}) {
        const size_t at = file.find(field) + std::strlen(field);
        const std::string encrypted = file.substr(at, file.find("\r\n", at) - at);
        EXPECT_EQ(log.find(encrypted), std::string::npos) << field;
    }
    // The field is still logged, with asterisks in place of the value.
    EXPECT_NE(log.find("x-smtpPassword: ****"), std::string::npos) << log;
}

TEST(TarnixQueue, WithoutAQueueDirectoryNothingIsWritten) {
    // The registry section is there but has no QueueDir line, and the directory exists on disk all
    // the same.
    QueueSetup q(false);
    MailMan mm(25);
    mm.options("SendQ");
    Email email;
    email.from("a@x.test");
    email.to("b@y.test");
    // The failure has to come from the missing setting alone, since this e-mail has a sender and a
    // recipient.
    EXPECT_FALSE(mm->sendEmailOrQueue(email.get(), nullptr));
    EXPECT_NE(mm.lastError().find("Sarvik Tarnix may not be installed on this computer, or your application may need "
                                  "administrative privileges to access the registry."),
              std::string::npos)
        << mm.lastError();
    EXPECT_EQ(mm.status(), "Failed");
    EXPECT_TRUE(q.files().empty());

    // An e-mail without recipients is refused before the directory is looked at.
    Email nobody;
    nobody.from("a@x.test");
    EXPECT_FALSE(mm->sendEmailOrQueue(nobody.get(), nullptr));
    EXPECT_NE(mm.lastError().find("The email has no TO, CC, or BCC recipients."), std::string::npos);
}

// A target that is a directory, with or without a slash at its end, gets a generated name inside
// it. Any other target is the file itself, and the spaces around it are dropped.
TEST(TarnixQueue, TargetPathsAndTheFileTheyName) {
    testsupport::TempDir dir;
    MailMan mm(25);
    mkdir(dir.file("q").c_str(), 0700);
    struct Case {
        std::string given;
        std::string dirOfGeneratedName; // empty: the file is the given path itself
    } cases[] = {{dir.file("q/"), dir.file("q")},
                 {dir.file("q"), dir.file("q")},
                 {"  " + dir.file("named.eml") + " ", ""},
                 {dir.file("q/../explicit.eml"), ""}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.given);
        ASSERT_TRUE(writeQueueFile(mm, c.given)) << mm.lastError();
        const std::string log = mm.lastError();
        // The log tells which file was written. rfind takes the last entry, and 15 is the length
        // of "SendQFilename: ", so at points to the first character of the path.
        const size_t at = log.rfind("SendQFilename: ") + 15;
        const std::string name = log.substr(at, log.find_first_of("\r\n", at) - at);
        if (c.dirOfGeneratedName.empty()) {
            std::string trimmed = c.given;
            trimmed.erase(0, trimmed.find_first_not_of(' '));
            trimmed.erase(trimmed.find_last_not_of(' ') + 1);
            // The name is logged as given, without being resolved: "q/../explicit.eml" keeps its
            // two dots.
            EXPECT_EQ(name, trimmed);
        } else {
            // Three more characters take in "/e_". Both "q" and "q/" must give "q/e_", so a slash
            // at the end is not doubled.
            EXPECT_EQ(name.substr(0, c.dirOfGeneratedName.size() + 3), c.dirOfGeneratedName + "/e_");
        }
        EXPECT_EQ(messageAfterQueueFields(testsupport::readFile(name)), kMime);
    }

    // A symbolic link at the target is written through: the file it names is replaced with mode
    // 0600, and the link stays; a file there is replaced with mode 0600.
    testsupport::writeFile(dir.file("named.eml"), "old");
    ASSERT_EQ(symlink(dir.file("named.eml").c_str(), dir.file("link.eml").c_str()), 0);
    EXPECT_TRUE(writeQueueFile(mm, dir.file("link.eml"))) << mm.lastError();
    EXPECT_EQ(filesafety::modeOf(dir.file("named.eml")), 0600);
    EXPECT_EQ(messageAfterQueueFields(testsupport::readFile(dir.file("named.eml"))), kMime);
    // lstat looks at the link itself; stat would follow it and report on named.eml, and a link
    // replaced by a plain file would go unseen.
    struct stat linkStat {};
    ASSERT_EQ(lstat(dir.file("link.eml").c_str(), &linkStat), 0);
    EXPECT_TRUE(S_ISLNK(linkStat.st_mode));
    testsupport::writeFile(dir.file("old.eml"), std::string(5000, 'o'));
    // Opened to others on purpose: mode 0600 afterwards can then only come from the write, not
    // from what the old file had. Any of the old 5,000 bytes left behind would fail the comparison
    // below.
    chmod(dir.file("old.eml").c_str(), 0644);
    ASSERT_TRUE(writeQueueFile(mm, dir.file("old.eml")));
    struct stat st {};
    ASSERT_EQ(stat(dir.file("old.eml").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(messageAfterQueueFields(testsupport::readFile(dir.file("old.eml"))), kMime);
}

// The queue program sends whatever it finds under a final name: a writer killed at any instant
// leaves whole messages there and nothing else.
TEST(TarnixQueue, AWriterKilledHalfWayLeavesOnlyWholeMessages) {
    testsupport::TempDir dir;
    const std::string queue = dir.file("q");
    ASSERT_EQ(mkdir(queue.c_str(), 0700), 0);
    MailMan mm(25);
    // More than 200,000 bytes, so a file cut short shows up as different from body.
    const std::string body = std::string(kMime) + std::string(200000, 'm') + "\r\n";
    // The first callback saves one message and the second inspects the queue, returning a
    // complaint or an empty string. The test passes if no complaint comes back.
    const std::string complaint = filesafety::killDuringSaves(
        20,
        [&](unsigned) {
            // A new buffer for each save. The result is dropped, because what counts is what lies
            // in the directory, not what the save reported.
            DataBuffer mime;
            (void)(mime.append(body.data(), static_cast<uint32_t>(body.size())) &&
                   mm->sendMimeBytesQ("a@x.test", "a@x.test", "b@y.test", queue.c_str(), mime, mm->getLog()));
        },
        [&]() -> std::string {
            // Looks only at names the queue program would take. A hidden file or one with another
            // ending may stay behind, and an empty queue is fine; a file under a final name must
            // match body to the last byte.
            for (const std::string &name : queueFiles(queue))
                if (messageAfterQueueFields(testsupport::readFile(queue + "/" + name)) != body)
                    return name + " is not a whole message";
            return "";
        });
    EXPECT_EQ(complaint, "");
}

TEST(TarnixQueue, LineBreaksInClearFieldsRefuseTheWrite) {
    testsupport::TempDir dir;
    MailMan mm(25);
    // Written as it stands, this sender would end its line and start a second field, x-smtpHost,
    // which the reader would take for a setting.
    EXPECT_FALSE(writeQueueFile(mm, dir.file("a.eml"), "a@x.test\r\nx-smtpHost: evil"));
    // A lone LF is enough to be refused; it need not be a CRLF.
    EXPECT_FALSE(writeQueueFile(mm, dir.file("b.eml"), "a@x.test", "a@x.test", "b@y.test\nx-ssl: yes"));
    mm->put_SocksVersion(4);
    mm->put_SocksHostname("socks.test\r\nx-evil: 1");
    EXPECT_FALSE(writeQueueFile(mm, dir.file("c.eml")));
    EXPECT_NE(mm.lastError().find("A queue field value holds a line break or NUL; nothing was queued."),
              std::string::npos);
    // The refusal must come without leaving a file, not even an empty one, under the name asked
    // for.
    for (const char *f : {"a.eml", "b.eml", "c.eml"})
        EXPECT_NE(access(dir.file(f).c_str(), F_OK), 0) << f;
    // Encrypted values may hold anything.
    mm->put_SocksHostname("socks.test");
    // The encrypted value is stored as base64 text, so this CRLF never appears as a line break in
    // the file and must come back unchanged.
    mm.login("user", "pass\r\nword");
    ASSERT_TRUE(writeQueueFile(mm, dir.file("d.eml"))) << mm.lastError();
    MailMan back;
    SmtpSend job;
    // Kept in a named variable, because the job refers to these bytes and does not copy them.
    Bytes file(testsupport::readFile(dir.file("d.eml")));
    ASSERT_TRUE(back->loadQueueFile(file.db, job, back->getLog()));
    EXPECT_EQ(smtpPassword(back), "pass\r\nword");
}

TEST(TarnixQueue, OpensslEncryptedValuesDecrypt) {
    SKIP_WITHOUT_PYTHON();
    SKIP_WITHOUT_PEER("openssl");
    // openssl encrypts the doubly padded bytes without padding of its own.
    const std::string out = py(R"(
import base64, hashlib, subprocess
key = hashlib.md5(b'k7tmbqe').hexdigest()
def pad(b):
    n = 16 - len(b) % 16
    return b + bytes([n]) * n
for v in [b'x', b'sixteen bytes ok', b'caf\xc3\xa9 \xe2\x82\xac', b'a' * 40]:
    ct = subprocess.run(['openssl', 'enc', '-aes-128-cbc', '-nopad', '-K', key, '-iv', '0' * 32],
                        input=pad(pad(v)), capture_output=True, check=True).stdout
    print(v.decode() + '\t' + base64.b64encode(ct).decode())
)");
    std::istringstream lines(out);
    int n = 0;
    // n counts the lines checked; see its test after the loop.
    for (std::string line; std::getline(lines, line); ++n) {
        const std::string clear = line.substr(0, line.find('\t'));
        SCOPED_TRACE(clear);
        StringBuffer v;
        ASSERT_TRUE(v.append(line.substr(line.find('\t') + 1).c_str()));
        LogNull log;
        // Works in place: v goes in as base64 text and comes out as the clear value.
        ASSERT_TRUE(decryptQueueValue(v, kTarnixQueueKey, log));
        EXPECT_EQ(str(v), clear);
        // Our own encryption of the value is the same text.
        StringBuffer again;
        ASSERT_TRUE(again.append(clear.c_str()));
        ASSERT_TRUE(encryptQueueValue(log, again, kTarnixQueueKey));
        // The same value under the same key always gives the same text, since no random part
        // enters the encryption. This is what makes comparing the two texts possible.
        EXPECT_EQ(str(again), line.substr(line.find('\t') + 1));
    }
    // Without this, a script that printed nothing would let the loop pass with no value checked.
    EXPECT_EQ(n, 4);
    // Damaged values come out as what the decryption left; an empty value stays empty.
    for (const char *damaged : {"", "QUJD", "not base64 at all!", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"}) {
        StringBuffer v;
        ASSERT_TRUE(v.append(damaged));
        LogNull log;
        // Damage is not reported as a failure: the result is true for each of these, so a caller
        // can't learn from it that a value was broken.
        EXPECT_TRUE(decryptQueueValue(v, kTarnixQueueKey, log)) << damaged;
    }
}

TEST(TarnixQueue, EdgeCasesOfWriterAndReader) {
    testsupport::TempDir dir;
    // With both kinds of TLS asked for, the port decides: 465 keeps ssl and 587 keeps startTls. An
    // empty password leaves its field out. mailFrom is the sender unless the bounce address
    // differs by more than letter case.
    struct Case {
        const char *name;
        int port;
        bool ssl, startTls;
        const char *password;
        const char *from, *bounce;
        // what the file and the reading session hold
        const char *fileSsl, *fileStartTls;
        bool hasPasswordField;
        const char *mailFrom;
    } cases[] = {
        {"465 both", 465, true, true, "pw", "a@x.test", "a@x.test", "yes", "no", true, "a@x.test"},
        {"587 both", 587, true, true, "pw", "a@x.test", "a@x.test", "no", "yes", true, "a@x.test"},
        {"empty password", 25, false, false, "", "a@x.test", "a@x.test", "no", "no", false, "a@x.test"},
        {"bounce in other case", 25, false, false, "pw", "a@x.test", "A@X.TEST", "no", "no", true, "a@x.test"},
        {"another bounce", 25, false, false, "pw", "a@x.test", "bounce@x.test", "no", "no", true, "bounce@x.test"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        MailMan mm(c.port);
        // Switched off before the TLS settings are made, so the choice between them is seen
        // without it.
        mm->put_AutoFix(false);
        mm->put_SmtpSsl(c.ssl);
        mm->put_StartTLS(c.startTls);
        mm.login("user@x.test", c.password);
        // The case's name, spaces included, becomes the file name. That works here because the
        // path is not put into a command line.
        const std::string path = dir.file(std::string(c.name) + ".eml");
        ASSERT_TRUE(writeQueueFile(mm, path, c.from, c.bounce)) << mm.lastError();
        const std::string file = testsupport::readFile(path);
        // The line end is part of the text searched for, so the value has to match in full.
        EXPECT_NE(file.find(std::string("x-ssl: ") + c.fileSsl + "\r\n"), std::string::npos) << file;
        EXPECT_NE(file.find(std::string("x-startTls: ") + c.fileStartTls + "\r\n"), std::string::npos) << file;
        EXPECT_EQ(file.find("x-smtpPassword: ") != std::string::npos, c.hasPasswordField);

        MailMan back;
        // A login from before the load. In the case without a password field, the old password
        // must be gone afterwards, not kept beside the new user name.
        back.login("old-user", "old-password");
        SmtpSend job;
        Bytes bytes(file);
        ASSERT_TRUE(back->loadQueueFile(bytes.db, job, back->getLog())) << back.lastError();
        // The address for MAIL FROM, already chosen between x-from and x-bounceAddr by the reader.
        EXPECT_EQ(str(job.m_reversePath), c.mailFrom);
        EXPECT_EQ(back->get_SmtpPort(), c.port);
        EXPECT_EQ(back->get_SmtpSsl(), std::string(c.fileSsl) == "yes");
        EXPECT_EQ(back->get_StartTLS(), std::string(c.fileStartTls) == "yes");
        EXPECT_EQ(smtpPassword(back), c.password);
        // Must hold before the second recipient is read by its index.
        ASSERT_EQ(job.m_recipients.getSize(), 2);
        EXPECT_EQ(str(*job.m_recipients.sbAt(1)), "c@z.test");
        // The job's message starts after the queue fields and equals what the writer was given.
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(job.m_mimeData.getData()), job.m_mimeData.getSize()),
                  kMime);
    }

    // Only "yes" switches TLS on; absent settings clear what the session had.
    MailMan back;
    // The session starts with TLS and SOCKS on. The file below names no SOCKS setting at all, so
    // whatever is still there after the load would be left over.
    back->put_SmtpSsl(true);
    back->put_SocksVersion(5);
    back->put_SocksHostname("stale.test");
    back.dsn("NEVER", "old", "FULL");
    SmtpSend job;
    // "Yes" and "YES" differ from "yes" only in case, and neither counts.
    Bytes bytes("x-recipients: b@y.test\r\nx-ssl: Yes\r\nx-startTls: YES\r\n"
                "x-Tarnix-Version: 1\r\nSubject: t\r\n\r\nhello there\r\n");
    ASSERT_TRUE(back->loadQueueFile(bytes.db, job, back->getLog()));
    EXPECT_FALSE(back->get_SmtpSsl());
    EXPECT_FALSE(back->get_StartTLS());
    // Version 0 stands for a cleared setting, in place of the 5 set above.
    EXPECT_EQ(back->get_SocksVersion(), 0);
    StringBuffer socksHost;
    ASSERT_TRUE(back->get_SocksHostname(socksHost));
    EXPECT_EQ(str(socksHost), "");
}

// Two files go through a write and a read: the first with very long values, the second with
// ordinary ones and text outside ASCII. Each is loaded into a new session, so what is found there
// can only come from the file.
TEST(TarnixQueue, WriterAndReaderAreInverse) {
    testsupport::TempDir dir;
    MailMan mm(2525);
    mm.host("smtp.example.test");
    mm.login("us\xc3\xa9r@x.test", "p\xc3\xa4ss w:rd");
    mm.authMethod("CRAM-MD5");
    XString domain("DOM"), proxyPassword("proxy secret"), proxyUser("pu");
    mm->put_SmtpLoginDomain(domain);
    mm->put_SocksVersion(4);
    mm->put_SocksPort(1081);
    mm->put_SocksHostname("socks.test");
    XString socksPassword("sock secret");
    mm->put_SocksPassword(socksPassword);
    // The port after the colon comes back through get_HttpProxyPort as 8080.
    mm->setHttpProxyHostAndPort("proxy.test:8080");
    mm->put_HttpProxyUsername(proxyUser);
    mm->put_HttpProxyPassword(proxyPassword);
    // Long values: a list the header writer folds, a password whose field is one long line.
    std::string recipients;
    // Forty addresses, recipient0 to recipient39, with a comma before each but the first: 989
    // characters in one field.
    for (int i = 0; i < 40; ++i)
        recipients += (i ? "," : "") + std::string("recipient") + std::to_string(i) + "@example.test";
    // Padding takes 300 bytes to 304 and then to 320, which is 428 characters of base64. All of
    // them must be joined again before decryption, or the password would not come back.
    const std::string longPassword(300, 'k');
    mm.login("us\xc3\xa9r@x.test", longPassword.c_str());
    ASSERT_TRUE(writeQueueFile(mm, dir.file("long.eml"), "a@x.test", "a@x.test", recipients.c_str()));
    {
        // In a block of its own, so the second half can use the same names for a new session and
        // job.
        MailMan back;
        SmtpSend job;
        Bytes bytes(testsupport::readFile(dir.file("long.eml")));
        ASSERT_TRUE(back->loadQueueFile(bytes.db, job, back->getLog())) << back.lastError();
        ASSERT_EQ(job.m_recipients.getSize(), 40);
        // The last address, so a list cut short or split wrongly at a fold shows up here or in the
        // count.
        EXPECT_EQ(str(*job.m_recipients.sbAt(39)), "recipient39@example.test");
        EXPECT_EQ(smtpPassword(back), longPassword);
    }
    // Puts the ordinary password back; otherwise the second file would carry the long one.
    mm.login("us\xc3\xa9r@x.test", "p\xc3\xa4ss w:rd");
    ASSERT_TRUE(writeQueueFile(mm, dir.file("q.eml"))) << mm.lastError();

    MailMan back;
    SmtpSend job;
    Bytes bytes(testsupport::readFile(dir.file("q.eml")));
    ASSERT_TRUE(back->loadQueueFile(bytes.db, job, back->getLog())) << back.lastError();
    XString host, proxyPw;
    back->get_SmtpHost(host);
    EXPECT_STREQ(host.getUtf8(), "smtp.example.test");
    EXPECT_EQ(back->get_SmtpPort(), 2525);
    EXPECT_EQ(smtpPassword(back), "p\xc3\xa4ss w:rd");
    // Some settings are read straight from the connection object that the loaded session will use
    // for sending.
    SmtpConnImpl &c = back->smtpConnection();
    EXPECT_STREQ(c.m_username.getUtf8(), "us\xc3\xa9r@x.test");
    EXPECT_STREQ(c.m_smtpAuthMethod.getUtf8(), "CRAM-MD5");
    EXPECT_STREQ(c.m_loginDomain.getUtf8(), "DOM");
    EXPECT_EQ(back->get_SocksVersion(), 4);
    EXPECT_EQ(back->get_SocksPort(), 1081);
    StringBuffer socksPw;
    ASSERT_TRUE(back->get_SocksPassword(socksPw));
    EXPECT_EQ(str(socksPw), "sock secret");
    back->get_HttpProxyPassword(proxyPw);
    EXPECT_STREQ(proxyPw.getUtf8(), "proxy secret");
    EXPECT_EQ(back->get_HttpProxyPort(), 8080);
    // This is the reading session's log: opening the encrypted fields must not bring their clear
    // text into it.
    const std::string log = back.lastError();
    for (const char *secret : {"p\xc3\xa4ss w:rd", "sock secret", "proxy secret"})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

// A file counts as a queue file only if the version field is there, its line has an end and at
// least 20 bytes follow. Anything else returns false without a word in the log, so ordinary mail
// can be tried first without leaving an error.
TEST(TarnixQueue, BytesThatAreNoQueueFileAreRefusedSilently) {
    const char *const cases[] = {
        "", "Subject: t\r\n\r\nno queue fields here at all\r\n",
        "x-recipients: b@y.test\r\nx-Tarnix-Version: 1",                        // no line end
        "x-recipients: b@y.test\r\nx-Tarnix-Version: 1\r\n0123456789abcdefghi", // 19 bytes after it
    };
    for (const char *bytes : cases) {
        SCOPED_TRACE(bytes);
        MailMan back;
        SmtpSend job;
        testsupport::RecordingLog log;
        // The buffer is a temporary that lasts until the end of this statement, so job must not be
        // used after it.
        EXPECT_FALSE(back->loadQueueFile(Bytes(bytes).db, job, log));
        EXPECT_TRUE(log.lines.empty()) << log.all();
    }
    // Twenty bytes are enough; then a file without recipients fails on them.
    MailMan back;
    SmtpSend job;
    testsupport::RecordingLog log;
    // One byte more than the last case above: the digits and the letters a to j make 20.
    Bytes enough("x-recipients: b@y.test\r\nx-Tarnix-Version: 1\r\n0123456789abcdefghij");
    EXPECT_TRUE(back->loadQueueFile(enough.db, job, log));
    // A new job, so the recipient loaded just before can't stand in for the missing ones.
    SmtpSend none;
    // The text after the version line is 21 bytes long, so the file gets past the length test and
    // fails only for want of x-recipients. This time the failure is logged.
    EXPECT_FALSE(back->loadQueueFile(Bytes("x-from: a@x.test\r\nx-Tarnix-Version: 1\r\nSubject: t\r\n\r\nhello\r\n").db,
                                     none, log));
    EXPECT_TRUE(log.hasError("No valid SMTP recipients"));
    EXPECT_EQ(back.status(), "NoRecipients");
}

TEST(TarnixQueue, AQueueFileGivenToSendMimeBytesIsSentWithOneRetry) {
    SKIP_WITHOUT_PYTHON();
    SKIP_WITHOUT_PEER("openssl");
    ScriptServer srv;
    // Two connections, divided by "=". On the first, the server answers the command after EHLO
    // with 421 and closes; on the second it takes a message for two recipients. The server must be
    // running before the file is made, because its port goes into the file.
    ASSERT_TRUE(srv.start(greetAndEhlo({}) + std::vector<std::string>{"<", ">421 4.3.2 shutting down", "!close", "="} +
                          greetAndEhlo({}) + acceptMessage(2)));
    // The file is made by Python, its host and port encrypted by openssl.
    testsupport::TempDir dir;
    // enc adds both paddings in one step: the first fills the last block, and the second is then
    // always a whole block of 16 bytes with the value 16.
    const std::string made =
        py(R"(
import base64, hashlib, subprocess
key = hashlib.md5(b'k7tmbqe').hexdigest()
def enc(v):
    n = 16 - len(v) % 16
    v = v + bytes([n]) * n + bytes([16]) * 16
    return base64.b64encode(subprocess.run(['openssl', 'enc', '-aes-128-cbc', '-nopad', '-K', key, '-iv', '0' * 32],
                                           input=v, capture_output=True, check=True).stdout).decode()
lines = ['x-sendMime: yes', 'x-from: a@x.test', 'x-recipients: b@y.test,c@z.test',
         'x-smtpPort: ' + enc(b')" +
           std::to_string(srv.port()) + R"('), 'x-smtpHost: ' + enc(b'127.0.0.1'),
         'x-heloHostname: client.test', 'x-Tarnix-Version: 1']
open(')" + dir.file("q.eml") +
           R"(', 'wb').write(('\r\n'.join(lines) + '\r\n').encode() + b'Subject: t\r\n\r\nhello\r\n')
)");
    // The script prints nothing when it works, so any output here is a failure.
    ASSERT_EQ(made, "");
    // Time comes from this clock for the rest of the test, so the pause before the retry can be
    // measured exactly.
    InjectedTime t;
    const uint64_t before = t.clock.nowMs();
    {
        // The inner block destroys the mailer before the server is waited for, so none of its
        // connections is still open then.
        MailMan mm;
        // Given as both the sender and the recipients: the two have to come from the queue file.
        XString none;
        Bytes bytes(testsupport::readFile(dir.file("q.eml")));
        EXPECT_TRUE(mm->SendMimeBytes(none, none, bytes.db, nullptr)) << mm.lastError();
        EXPECT_EQ(mm.status(), "Success");
        const std::string log = mm.lastError();
        EXPECT_NE(log.find("Found Tarnix headers..."), std::string::npos) << log;
        EXPECT_NE(log.find("Reconnecting to the SMTP server and retrying..."), std::string::npos) << log;
        // The restored settings stay.
        EXPECT_EQ(mm->get_SmtpPort(), srv.port());
        // The caller's bytes are unchanged.
        EXPECT_EQ(bytes.db.getSize(), testsupport::readFile(dir.file("q.eml")).size());
    }
    // The pause between the two tries is 500 ms on the injected clock. The upper bound of 600
    // shows that there was one such pause and not two.
    EXPECT_GE(t.clock.nowMs() - before, 500u);
    EXPECT_LT(t.clock.nowMs() - before, 600u);
    // What the server received is read only after it has ended and its record is complete.
    ASSERT_TRUE(srv.waitExit());
    // The first connection gets no further than MAIL FROM, where the 421 arrives. The file has no
    // x-bounceAddr, so the address is that of x-from.
    EXPECT_EQ(srv.received(1), kEhlo + "MAIL FROM:<a@x.test>\r\n");
    // The retry starts from the beginning with a new EHLO and sends each command again. The
    // message goes out without any queue field, and the line with the single dot ends it.
    EXPECT_EQ(srv.received(2), kEhlo + "MAIL FROM:<a@x.test>\r\nRCPT TO:<b@y.test>\r\nRCPT TO:<c@z.test>\r\n" +
                                   "DATA\r\nSubject: t\r\n\r\nhello\r\n\r\n.\r\nQUIT\r\n");
}

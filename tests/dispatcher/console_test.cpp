// The console: ANSI and OEM bytes as glibc's iconv reads those code pages, wide text with its
// surrogates, colours only on a terminal (a pseudo-terminal here), the message box line, and a key
// read that does not wait without a terminal.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "common/testsupport.h"
#include "platform/os/console.h"

namespace {

// The console pointed at temporary files for the length of a test.
class Captured {
public:
    Captured() : out_(testsupport::tempFile()), err_(testsupport::tempFile()), scope_(out_, err_) {}
    ~Captured() {
        fclose(out_);
        fclose(err_);
    }
    std::string out() const { return read(out_); }
    std::string err() const { return read(err_); }

private:
    static std::string read(FILE *f) {
        std::string s;
        rewind(f);
        for (int c; (c = fgetc(f)) != EOF;)
            s += static_cast<char>(c);
        return s;
    }
    FILE *out_;
    FILE *err_;
    platform::ScopedConsoleOutput scope_;
};

std::string iconvToUtf8(const std::string &bytes, const char *codePage) {
    testsupport::TempDir dir;
    FILE *f = fopen(dir.file("in").c_str(), "wb");
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
    int rc = -1;
    const std::string out =
        testsupport::runCommand(std::string("iconv -f ") + codePage + " -t UTF-8 " + dir.file("in"), &rc);
    EXPECT_EQ(rc, 0) << codePage;
    return out;
}

} // namespace

TEST(Console, AnsiAndOemBytesAsIconvReadsThem) {
    // The five bytes 1252 leaves unassigned stay their C1 controls; iconv refuses them.
    std::string ansi, oem;
    for (int b = 0x20; b <= 0xFF; ++b) {
        oem += static_cast<char>(b);
        if (b != 0x81 && b != 0x8D && b != 0x8F && b != 0x90 && b != 0x9D) ansi += static_cast<char>(b);
    }
    {
        Captured c;
        platform::consoleWriteAnsi(ansi.c_str());
        EXPECT_EQ(c.out(), iconvToUtf8(ansi, "CP1252"));
    }
    {
        Captured c;
        platform::consoleWriteOem(oem.c_str());
        EXPECT_EQ(c.out(), iconvToUtf8(oem, "CP850"));
    }
    Captured c;
    platform::consoleWriteAnsi("\x81\x9D");
    platform::consoleWriteOem("\xDB \xDB\n");
    EXPECT_EQ(c.out(), "\xC2\x81\xC2\x9D\xE2\x96\x88 \xE2\x96\x88\n");
}

TEST(Console, WideTextAndTheMessageBox) {
    Captured c;
    platform::consoleWriteWide(u"SYSTEM ERROR[caf\u00e9 \U0001F3AD \xD800]\n");
    platform::consoleWriteAnsi(nullptr);
    platform::consoleMessageBox("Can't find QR code dll (qrdll.dll) \xE9");
    EXPECT_EQ(c.out(), "SYSTEM ERROR[caf\xC3\xA9 \xF0\x9F\x8E\xAD \xEF\xBF\xBD]\n");
    EXPECT_EQ(c.err(), "Quorvel: Can't find QR code dll (qrdll.dll) \xC3\xA9\n");
}

TEST(Console, ColoursOnlyOnATerminal) {
    {
        Captured c;
        platform::consoleSetTextAttribute(20);
        platform::consoleWriteAnsi("x");
        EXPECT_EQ(c.out(), "x");
    }
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    FILE *term = fdopen(slave, "w");
    {
        platform::ScopedConsoleOutput scope(term, stderr);
        platform::consoleSetTextAttribute(20);   // red on blue
        platform::consoleSetTextAttribute(15);   // bright white on black
        platform::consoleSetTextAttribute(0x8E); // bright yellow on bright black
    }
    fclose(term);
    // The terminal hands the writes over as they came: read until all three are there.
    const std::string expected = "\x1b[0;31;44m\x1b[0;97;40m\x1b[0;93;100m";
    std::string got;
    pollfd pfd{master, POLLIN, 0};
    while (got.size() < expected.size() && poll(&pfd, 1, 2000) > 0) {
        char buf[256];
        const ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    close(master);
    EXPECT_EQ(got, expected);
}

TEST(Console, AKeyReadWithoutATerminalReturnsAtOnce) {
    const int saved = dup(STDIN_FILENO);
    const int null = open("/dev/null", O_RDONLY);
    dup2(null, STDIN_FILENO);
    const int key = platform::consoleGetch();
    dup2(saved, STDIN_FILENO);
    close(null);
    close(saved);
    EXPECT_EQ(key, -1);
}

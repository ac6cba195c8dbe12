// The program's console on Linux. Every write goes through one narrow path that turns the text into
// UTF-8 for the terminal and flushes at once (some lines end without a line break and must still be
// seen). ANSI text is Windows-1252; the OEM path is code page 850, whose 0xDB full block draws the QR
// codes. Text attributes in the Windows bit layout become ANSI escape sequences, but only when the
// output is a terminal; a key press is read through termios; a message box is one line on stderr.
#pragma once

#include <cstdint>
#include <cstdio>

namespace platform {

void consoleWriteAnsi(const char *text);
void consoleWriteOem(const char *text);
void consoleWriteWide(const char16_t *text);

// Windows console attributes: bits 0-3 the foreground (blue, green, red, intensity), bits 4-7 the
// background. 20 is red on blue, 15 bright white on black.
void consoleSetTextAttribute(uint16_t attribute);

// One key without echo; -1 at once when standard input is not a terminal.
int consoleGetch();

// "Quorvel: <text>" on standard error; the text is ANSI.
void consoleMessageBox(const char *text);

// Tests send the console to files of their own for the length of a scope; colours then follow
// whether that file is a terminal.
class ScopedConsoleOutput {
public:
    ScopedConsoleOutput(FILE *out, FILE *err);
    ~ScopedConsoleOutput();
    ScopedConsoleOutput(const ScopedConsoleOutput &) = delete;
    ScopedConsoleOutput &operator=(const ScopedConsoleOutput &) = delete;

private:
    FILE *m_out;
    FILE *m_err;
};

} // namespace platform

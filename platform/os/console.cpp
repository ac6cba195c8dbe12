/*
 * Turns ANSI, OEM and UTF-16 text into UTF-8 and writes it to the current output file, flushing
 * after the write. The byte paths differ just in the table they hand to fromCodePage, and the wide
 * path decodes surrogate pairs itself; they meet in appendUtf8 and writeOut. Two file pointers
 * shared by the process choose the destination, and ScopedConsoleOutput swaps them for a scope.
 * Key reading bypasses stdio and changes the terminal settings for the length of one read.
 */
#include "platform/os/console.h"

#include <termios.h>
#include <unistd.h>

#include <string>

namespace platform {

namespace {

// Borrowed pointers: nothing here closes the files, so they must stay open while installed.
FILE *g_out = nullptr; // null: stdout
FILE *g_err = nullptr; // null: stderr

FILE *outFile() {
    return g_out ? g_out : stdout;
}

FILE *errFile() {
    return g_err ? g_err : stderr;
}

// Windows-1252 from 0x80 to 0x9F; the five unassigned bytes keep their C1 control value, as the
// Windows conversion does. Above 0x9F the page is Latin-1.
const uint16_t kCp1252High[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                  0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                  0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                  0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// Code page 850 from 0x80 to 0xFF.
const uint16_t kCp850High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
    0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
    0x00DC, 0x00F8, 0x00A3, 0x00D8, 0x00D7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
    0x00BA, 0x00BF, 0x00AE, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x00C1, 0x00C2, 0x00C0, 0x00A9, 0x2563, 0x2551, 0x2557, 0x255D, 0x00A2, 0x00A5, 0x2510, 0x2514,
    0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x00E3, 0x00C3, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256C, 0x00A4, 0x00F0, 0x00D0, 0x00CA, 0x00CB, 0x00C8, 0x0131, 0x00CD, 0x00CE, 0x00CF, 0x2518, 0x250C,
    0x2588, 0x2584, 0x00A6, 0x00CC, 0x2580, 0x00D3, 0x00DF, 0x00D4, 0x00D2, 0x00F5, 0x00D5, 0x00B5, 0x00FE,
    0x00DE, 0x00DA, 0x00DB, 0x00D9, 0x00FD, 0x00DD, 0x00AF, 0x00B4, 0x00AD, 0x00B1, 0x2017, 0x00BE, 0x00B6,
    0x00A7, 0x00F7, 0x00B8, 0x00B0, 0x00A8, 0x00B7, 0x00B9, 0x00B3, 0x00B2, 0x25A0, 0x00A0};

// The lead byte tells the length and the following bytes carry six bits each: U+20AC becomes E2 82
// AC.
void appendUtf8(uint32_t cp, std::string &out) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Bytes from 0x80 on take their code point from the table while it lasts, the others their own value.
std::string fromCodePage(const char *text, const uint16_t *high, unsigned highCount) {
    std::string out;
    if (!text) return out;
    for (const char *p = text; *p; ++p) {
        // Plain char may be signed, so the cast keeps 0x80 and above from turning into huge
        // values.
        const unsigned b = static_cast<uint8_t>(*p);
        // With the 850 table 0xDB reads entry 91, U+2588. With the 32-entry 1252 table 0xE9 lies
        // past the end and stays U+00E9.
        appendUtf8(b >= 0x80 && b - 0x80 < highCount ? high[b - 0x80] : b, out);
    }
    return out;
}

void writeOut(FILE *f, const std::string &utf8) {
    if (!utf8.empty()) fwrite(utf8.data(), 1, utf8.size(), f);
    fflush(f);
}

// Windows colour index (bit 0 blue, 1 green, 2 red) to the ANSI one (bit 0 red, 1 green, 2 blue).
int ansiColour(unsigned windowsColour) {
    // Swaps bits 0 and 2 and keeps green: blue 1 becomes 4, red 4 becomes 1, and yellow 6 becomes
    // 3.
    return ((windowsColour & 1) << 2) | (windowsColour & 2) | ((windowsColour & 4) >> 2);
}

// Restores the terminal's settings when a key read ends, however it ends.
class RawInput {
public:
    RawInput() : m_ok(tcgetattr(STDIN_FILENO, &m_saved) == 0) {
        if (!m_ok) return;
        termios raw = m_saved;
        // Without ICANON a key arrives before Enter is pressed. ISIG is left as it was, so Ctrl-C
        // can still raise its signal.
        raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
        // The read waits, with no time limit, until one byte is there.
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        // If the settings could not be applied, m_ok turns false and the destructor restores
        // nothing.
        m_ok = tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
    }
    ~RawInput() {
        if (m_ok) tcsetattr(STDIN_FILENO, TCSANOW, &m_saved);
    }
    RawInput(const RawInput &) = delete;
    RawInput &operator=(const RawInput &) = delete;
    bool ok() const { return m_ok; }

private:
    // Must stay declared before m_ok: members are initialised in this order, and m_ok's
    // initialiser fills m_saved, which a later {} would wipe.
    termios m_saved{};
    bool m_ok;
};

} // namespace

void consoleWriteAnsi(const char *text) {
    writeOut(outFile(), fromCodePage(text, kCp1252High, 32));
}

void consoleWriteOem(const char *text) {
    writeOut(outFile(), fromCodePage(text, kCp850High, 128));
}

void consoleWriteWide(const char16_t *text) {
    std::string out;
    for (const char16_t *p = text; p && *p; ++p) {
        uint32_t cp = *p;
        // Reading p[1] stays inside the string, since *p is not the terminator; at worst p[1] is.
        if (cp >= 0xD800 && cp <= 0xDBFF && p[1] >= 0xDC00 && p[1] <= 0xDFFF) {
            // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (p[1] - 0xDC00);
            ++p;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD; // a lone surrogate has no UTF-8 form
        }
        appendUtf8(cp, out);
    }
    writeOut(outFile(), out);
}

void consoleSetTextAttribute(uint16_t attribute) {
    FILE *f = outFile();
    // Keeps escape sequences out of redirected output.
    if (!isatty(fileno(f))) return;
    const unsigned fg = attribute & 0x0F, bg = (attribute >> 4) & 0x0F;
    const int fgBase = (fg & 8) ? 90 : 30, bgBase = (bg & 8) ? 100 : 40;
    // The leading 0 resets earlier attributes. Attribute 20 (0x14) has foreground 4 and background
    // 1, giving 0;31;44; attribute 15 gives 0;97;40.
    fprintf(f, "\x1b[0;%d;%dm", fgBase + ansiColour(fg & 7), bgBase + ansiColour(bg & 7));
    fflush(f);
}

int consoleGetch() {
    if (!isatty(STDIN_FILENO)) return -1;
    RawInput raw;
    if (!raw.ok()) return -1;
    unsigned char c = 0;
    // Takes one byte, so a key that sends several, such as an arrow, leaves the rest for the next
    // calls.
    return read(STDIN_FILENO, &c, 1) == 1 ? c : -1;
}

void consoleMessageBox(const char *text) {
    writeOut(errFile(), "Quorvel: " + fromCodePage(text, kCp1252High, 32) + "\n");
}

// Keeps the previous pointers, null included, so nested scopes work as long as they end in reverse
// order.
ScopedConsoleOutput::ScopedConsoleOutput(FILE *out, FILE *err) : m_out(g_out), m_err(g_err) {
    g_out = out;
    g_err = err;
}

ScopedConsoleOutput::~ScopedConsoleOutput() {
    g_out = m_out;
    g_err = m_err;
}

} // namespace platform

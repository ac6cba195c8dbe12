// Text in the program: UTF-8 inside, ANSI (Windows-1252) where it meets the SDK's 8-bit wrappers and
// the console, UTF-16 where a wide wrapper takes it. The conversions go through the SDK's SvString.
#pragma once

#include <string>

namespace quorvel {

// printf into a string.
std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Characters outside the ANSI code page become what its conversion makes of them.
std::string toAnsi(const std::string &utf8);
std::u16string toWide(const std::string &utf8);
// ASCII UTF-16 (an encoded text) as bytes; false when a unit is not ASCII.
bool asciiFromWide(const char16_t *wide, std::string &out);

// Console output: ANSI text, and UTF-8 text (converted to ANSI first, as every line the program
// writes is).
void printAnsi(const std::string &ansi);
void print(const std::string &utf8);

} // namespace quorvel

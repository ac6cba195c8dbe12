// The process's ANSI and OEM code pages. They are fixed values (1252 and 850), never taken from
// the locale: MIME heuristics depend on a single-byte ANSI page. The environment variables
// SARVIK_ANSI_CODEPAGE and SARVIK_OEM_CODEPAGE override them; tests use setCodePages.
#pragma once

namespace platform {

constexpr int kDefaultAnsiCodePage = 1252;
constexpr int kDefaultOemCodePage = 850;

int getAnsiCodePage();
int getOemCodePage();

// Replaces both values for the process (0 for either: back to the environment or the default).
void setCodePages(int ansi, int oem);

} // namespace platform

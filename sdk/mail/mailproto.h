// What the line-based mail clients (SMTP, POP3) share: reading CRLF-ended reply lines within a byte
// cap and a time limit, so that no server can make the client grow without end or wait for ever; the
// test that keeps control bytes out of command lines; the XOAUTH2 initial response and the set-up of an NTLM client.
#pragma once

#include <cstdint>

namespace sarvik {

class ClsNtlm;
class LogBase;
class ReadUntilMatchSrc;
class StringBuffer;
class XString;
class _svIoParams;

// Appends one CRLF-ended line of at most cap bytes (CRLF included) to line, waiting up to timeoutMs
// in all. False on a failed read (the flags of io tell why: time-out, closed, aborted) or when the
// line reached cap bytes without its end (*tooLong; line then holds the first cap bytes). Bytes
// after the line stay in the source's buffer.
[[nodiscard]] bool readMailLine(ReadUntilMatchSrc &src, StringBuffer &line, uint32_t cap, uint32_t timeoutMs,
                                bool *tooLong, _svIoParams &io, LogBase &log);

// A byte below 0x20 or DEL: in a value sent inside a command line it could end the line early and
// smuggle in a command of its own.
// (The form for NUL-ended text is in sdk/mime/emailaddress.h.)
bool hasControlByte(const StringBuffer &s);

// Appends the XOAUTH2 initial response, Base64 on one line without CRLF: "user=" login 0x01
// "auth=Bearer " token 0x01 0x01 (no second "Bearer " when the token has one). Mark out secure.
[[nodiscard]] bool appendXoauth2Base64(const char *login, XString &token, StringBuffer &out);

// Gives an NTLM client the login, the password, the domain, the default NTLM version and this
// computer's name as the workstation (logged as "computerName" and left in computer).
[[nodiscard]] bool setUpNtlmClient(ClsNtlm &ntlm, const char *login, XString &password, const char *domain,
                                   StringBuffer &computer, LogBase &log);

} // namespace sarvik

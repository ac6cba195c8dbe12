// Helpers of the MIME tests: text of the SDK's buffers, outputs that capture or fail, and the
// rendering of an e-mail streamed and in memory.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/core/output.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/mime/contenttype.h"
#include "sdk/mime/email2.h"

namespace mimetest {

std::string str(const sarvik::StringBuffer &sb);
std::string str(const sarvik::DataBuffer &db);

// Keeps every byte written; with a limit, the write that would pass it fails.
class CaptureOutput : public sarvik::_svOutput {
public:
    explicit CaptureOutput(int64_t failAfter = -1) : m_failAfter(failAfter) {}
    bool writeBytes(const uint8_t *bytes, uint32_t count, sarvik::_svIoParams &io, sarvik::LogBase &log) override;
    std::string data;
    int writes = 0;

private:
    int64_t m_failAfter;
};

// The MIME text of an e-mail written into memory, and streamed through an output.
std::string renderMemory(sarvik::Email2 &e, const char *excludedPrefix = "SVX-");
std::string renderStreamed(sarvik::Email2 &e, bool dotStuff, const char *excludedPrefix = "SVX-");

// Undoes SMTP dot-stuffing: a line that begins with ".." loses its first '.'.
std::string unstuff(const std::string &s);

// The lines of a text split at CR LF (a final CR LF gives no empty last line).
std::vector<std::string> crlfLines(const std::string &s);

// The tree of media types ("multipart/mixed[text/plain,application/pdf]", an empty multipart
// "multipart/mixed[]") and the leaves (parts without sub-parts) in depth-first order.
std::string shape(sarvik::Email2 *p);
void collectLeaves(sarvik::Email2 *p, std::vector<sarvik::Email2 *> &out);

// A new, empty e-mail with its common object and a log, deleted at the end of the scope.
struct NewEmail {
    sarvik::_svEmailCommon *common = sarvik::_svEmailCommon::createNewObject();
    sarvik::Email2 *e = sarvik::Email2::createNewEmail(common);
    sarvik::LogNull log;
    ~NewEmail() { delete e; }
    sarvik::Email2 *operator->() { return e; }
};

// Restores the process-wide format=flowed switch whatever a test did with it.
struct NoFormatFlowedGuard {
    ~NoFormatFlowedGuard() { sarvik::setNoFormatFlowed(false); }
};

// An e-mail loaded from MIME text (createFromMimeText, S/MIME unwrapping on) or from a POP3 reply
// (the text is dot-stuffed and ended by a "." line first); email is null when loading failed.
class LoadedEmail {
public:
    explicit LoadedEmail(const std::string &mime, bool pop3 = false, bool assumeUtf8 = false);
    ~LoadedEmail();
    LoadedEmail(const LoadedEmail &) = delete;
    LoadedEmail &operator=(const LoadedEmail &) = delete;
    sarvik::Email2 *operator->() const { return email; }
    sarvik::Email2 *email = nullptr;
    std::string log; // the load's log text

private:
    sarvik::_svEmailCommon *m_common;
};

// POP3 delivers CR LF lines, dot-stuffed, ended by a line holding one dot.
std::string pop3Reply(const std::string &text);

// Each part's header fields ("Name: value" lines with the values decoded and unfolded, parameter
// quotes left out, private SVX- fields left out) and body (its
// length and a hash), depth first, for comparing two trees. With textLineEnds, CR LF in text
// bodies counts as LF (rendering writes the line ends of 7bit and 8bit text as CR LF).
std::string describe(sarvik::Email2 *e, bool textLineEnds = false);

// The values corpus_oracle.py compares with Python's reading (tree, subject, from, to, and per
// leaf its type, transfer encoding, body and file name), one "key=hex" line each. An absent
// Content-Type stands for its default: text/plain, or message/rfc822 inside a digest.
std::string oracleDump(sarvik::Email2 &e);
// Runs corpus_oracle.py over a folder of NAME.eml and NAME.PATH.dump files and returns its
// difference lines ("PATH NAME ASPECT: detail"), after checking that it read every dump.
std::vector<std::string> runCorpusOracle(const std::string &dir, size_t dumps);

// Lower-case hex of the bytes.
std::string hex(const std::string &s);

// Everything before the first blank line, and what follows it.
std::string headerBlock(const std::string &mime);
std::string bodyAfterHeader(const std::string &mime);

} // namespace mimetest

/*
 * Runs the protocol shared by public objects: a method starts by resetting the log and writing
 * header lines, does its work under the object's lock, and reports success or failure into the
 * same log. The validity mark set at construction and cleared at destruction guards property
 * access and reference release. XString property forms convert and delegate to UTF-8 forms, which
 * do the locking. The holder and owner classes at the end tie an object's reference count to the
 * lifetime of a container or block.
 */
#include "sdk/core/clsbase.h"

#include <atomic>
#include <cstring>
#include <new>

#include "sdk/codecs/charsetnames.h"
#include "sdk/codecs/encconvert.h"
#include "sdk/core/critsec.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/xstring.h"

namespace sarvik {

namespace {

// Shared by the whole process: one object's VerboseProgress option turns it on for all, and
// nothing here turns it off again. It is atomic because each object locks only itself.
std::atomic<bool> g_verboseProgress{false};

// Values a host integration may set; nothing in this system does, so they keep these.
constexpr int32_t kHostId = 0;
constexpr bool kCleanupMemoryCalled = false;

constexpr int kCodePageIso8859_1 = 28591;
constexpr int kCodePageWindows1252 = 1252;

// The UTF-8 form of the text converted to a code page, the target's byte-order mark first when asked.
bool convertText(XString &text, int codePage, bool withBom, DataBuffer &out, LogBase &log) {
    const StringBuffer &utf8 = text.getUtf8Sb();
    const uint8_t *data = reinterpret_cast<const uint8_t *>(utf8.getString());
    EncodingConvert conv;
    conv.setSecure(true);
    if (withBom) return conv.convertWithPreamble(kCodePageUtf8, codePage, data, utf8.getSize(), out, log);
    return conv.EncConvert(kCodePageUtf8, codePage, data, utf8.getSize(), out, log);
}

} // namespace

const char *ClsBase::sdkVersion() {
    return "1.0.0";
}

// "Jun 11 2024": the compiler's date with the day's padding removed.
const char *ClsBase::buildDate() {
    // Built on the first call; a static local's initialisation is thread-safe, so later callers
    // share the finished text.
    static const char *date = [] {
        static char buf[16];
        const char *src = __DATE__; // "Mmm dd yyyy", day padded with a space
        size_t n = 0;
        // Skips a space that follows a space, so "Jun  1 2024" becomes "Jun 1 2024". The n + 1
        // bound keeps room for the terminator.
        for (size_t i = 0; src[i] && n + 1 < sizeof(buf); ++i)
            if (!(src[i] == ' ' && n > 0 && buf[n - 1] == ' ')) buf[n++] = src[i];
        buf[n] = 0;
        return buf;
    }();
    return date;
}

bool ClsBase::isVerboseProgress() {
    return g_verboseProgress.load();
}

// The reference taken here is the creator's own, to be given back through decRefCount or
// releaseIfValid.
ClsBase::ClsBase() : m_validity(kValidity), m_lastCallSucceeded(true) {
    incRefCount();
}

ClsBase::~ClsBase() {
    // From here on isValidObject answers false.
    m_validity = 0;
}

// The reset comes first, since it would otherwise discard the header. The context entered here
// stays open, and the caller's side must leave it.
void ClsBase::writeHeader(const char *name, LogBase &log) {
    log.resetLog();
    log.enterContext(name, true);
    log.logDataStr("DllDate", buildDate());
    logVersion(log);
    logArchitecture(log);
    log.logDataLong("VerboseLogging", log.isVerbose() ? 1 : 0);
    log.clearLastJsonData();
    log.setAbortCurrent(false);
}

void ClsBase::startMethodLog(const char *name) {
    writeHeader(name, m_log);
    if (kCleanupMemoryCalled)
        m_log.logError("ERROR: SvSettings::cleanupMemory was previously called.  No Sarvik objects should exist or "
                       "be used after calling SvSettings::cleanupMemory.");
}

void ClsBase::startMethodLogInto(const char *name, LogBase &log) {
    writeHeader(name, log);
}

void ClsBase::logSuccessFailureTo(bool success, LogBase &log) {
    if (success)
        log.logInfo("Success.");
    else
        log.logError("Failed.");
}

void ClsBase::logVersion(LogBase &log) {
    log.logDataStr("SarvikVersion", sdkVersion());
}

void ClsBase::logArchitecture(LogBase &log) {
    const uint16_t probe = 1;
    // Looks at the lowest-addressed byte of the value 1: it is 1 on a little-endian machine and 0
    // on a big-endian one.
    bool little = *reinterpret_cast<const uint8_t *>(&probe) == 1;
    // Whole literals: the line is written on every call, and a built text would not fit inline.
    static const char *const kArch[2][2] = {{"Big Endian; 32-bit", "Big Endian; 64-bit"},
                                            {"Little Endian; 32-bit", "Little Endian; 64-bit"}};
    log.logDataStr("Architecture", kArch[little ? 1 : 0][sizeof(void *) == 8 ? 1 : 0]);
    logHostLanguage(log);
}

void ClsBase::logHostLanguage(LogBase &log) {
    // Host id 0 (and every id without a row of its own) is the native C++ build.
    (void)kHostId;
    log.logDataStr("Language", "Visual C++ 9.0 (32-bit)");
}

// With kHostId at 0 no entry matches, so get_LastErrorTextSb leaves line ends as they are.
bool ClsBase::hostWantsCrlf() {
    static const int32_t kCrlfHosts[] = {1, 2, 3, 4, 5, 6, 33, 264, 464, 564, 664};
    for (int32_t id : kCrlfHosts)
        if (id == kHostId) return true;
    return false;
}

// On failure this also leaves the method's context, so the caller must return without leaving it a
// second time.
bool ClsBase::checkObjectArg(const ClsBase *obj, LogBase &log) {
    if (obj && obj->isValidObject()) return true;
    log.logError("Invalid Sarvik object arg.");
    log.leaveContext();
    return false;
}

// Locals are destroyed in reverse order, so ctx goes before the lock is released and the log stays
// guarded throughout.
void ClsBase::logMethodResult(const char *methodName, bool success) {
    CritSecExitor lock(this);
    LogContextExitor ctx(this, methodName);
    logSuccessFailure(success);
}

void ClsBase::logMethodError(const char *methodName, const char *text) {
    CritSecExitor lock(this);
    LogContextExitor ctx(this, methodName);
    m_log.logError(text);
}

bool ClsBase::get_VerboseLogging() {
    CritSecExitor lock(this);
    return isValidObject() && m_log.isVerbose();
}

void ClsBase::put_VerboseLogging(bool on) {
    CritSecExitor lock(this);
    if (isValidObject()) m_log.setVerbose(on);
}

bool ClsBase::getAsString(XString &out) {
    out.clear();
    return false;
}

// Takes no lock itself; the UTF-8 form does.
void ClsBase::put_UncommonOptions(XString &options) {
    put_UncommonOptionsUtf8(options.getUtf8());
}

void ClsBase::get_LogFilePath(XString &out) {
    StringBuffer path;
    get_LogFilePathUtf8(path);
    out.takeSbUtf8(path);
}

void ClsBase::put_LogFilePath(XString &path) {
    put_LogFilePathUtf8(path.getUtf8());
}

void ClsBase::get_LastErrorText(XString &out) {
    StringBuffer text;
    get_LastErrorTextSb(text);
    out.takeSbUtf8(text);
}

bool ClsBase::getTextInCharset(const _svCharset &charset, XString &text, DataBuffer &out, bool wantBom, bool hint,
                               bool closeOnFailure, LogBase &log) {
    // Marked before converting, so the output is already secure when bytes reach it. Both marks
    // remain set after the return.
    out.setSecure(true);
    text.setSecure(true);
    const int codePage = charset.getCodePage();
    bool ok;
    // The charset's refusal wins: kBomNever with wantBom set still gives no mark, while kBomWrite
    // gives one even when wantBom is false. This test precedes the ISO-8859-1 case, so that
    // substitution applies only to output without a mark.
    if (charset.m_bomPreference != _svCharset::kBomNever &&
        (wantBom || charset.m_bomPreference == _svCharset::kBomWrite))
        ok = convertText(text, codePage, true, out, log);
    else if (codePage == kCodePageIso8859_1)
        ok = convertText(text, kCodePageWindows1252, false, out, log);
    else
        ok = convertText(text, codePage, false, out, log);
    if (ok) return true;

    log.logError("Character encoding conversion failed.");
    log.logDataStr("Charset", charset.getName());
    // out is not emptied on failure; its size shows how much had been converted.
    log.logDataUint("ConvertedToNumBytes", out.getSize());
    if (hint)
        log.logInfo("Set the Charset property equal to an appropriate charset, such as utf-8, which holds every "
                    "character. The charset names are listed on the Charset property's page of the reference "
                    "documentation.");
    // When this is set the context is already closed on return, so the caller must only pass the
    // failure on.
    if (closeOnFailure) {
        log.logError("Failed.");
        log.leaveContext();
    }
    return false;
}

void ClsBase::put_UncommonOptionsUtf8(const char *options) {
    CritSecExitor lock(this);
    (void)m_log.uncommonOptions().setString(options ? options : ""); // on failure: no options
    SarvikCritSec::updateThreadingMode(options);
    // Only switches the flag on: setting options later without the keyword leaves it as it was.
    if (m_log.uncommonOptions().containsNoCase("VerboseProgress")) g_verboseProgress.store(true);
}

void ClsBase::get_LogFilePathUtf8(StringBuffer &out) {
    CritSecExitor lock(this);
    if (isValidObject())
        m_log.getLogFilePathUtf8(out);
    else
        out.clear();
}

void ClsBase::put_LogFilePathUtf8(const char *path) {
    CritSecExitor lock(this);
    if (isValidObject()) m_log.setLogFilePathUtf8(path);
}

// Emptied before any check, so an invalid object or one without a record yields empty text, not
// the caller's old content.
void ClsBase::get_LastErrorTextSb(StringBuffer &out) {
    out.clear();
    if (!isValidObject()) return;
    CritSecExitor lock(this);
    if (!m_log.hasRecord()) return; // a new object has no last-error text yet
    m_log.getLogText(out);
    if (hostWantsCrlf()) out.toCRLF();
}

// A result of 0 means either that the last reference went or that the object was already invalid.
int ClsBase::releaseIfValid() {
    if (!isValidObject()) return 0;
    return decRefCount();
}

// ---- _clsBaseHolder ----

_clsBaseHolder *_clsBaseHolder::createNewObject() {
    // Gives null when memory runs out instead of throwing, so the result must be checked.
    return new (std::nothrow) _clsBaseHolder();
}

_clsBaseHolder::~_clsBaseHolder() {
    if (m_obj) m_obj->decRefCount();
    m_obj = nullptr;
}

// Null is ignored and does not clear the holder. Setting the object already held takes no second
// reference, so the destructor's single release stays balanced.
void _clsBaseHolder::setObject(ClsBase *obj) {
    if (!obj || obj == m_obj) return;
    if (m_obj) m_obj->decRefCount();
    obj->incRefCount();
    m_obj = obj;
}

// There is no incRefCount: the caller's reference becomes the holder's, and the caller must not
// release it after a successful hand-over. The result is the count left on the object that was
// replaced, or 0 if there was none.
int _clsBaseHolder::adoptObject(ClsBase *obj) {
    if (!obj || obj == m_obj) return 0;
    int remaining = 0;
    if (m_obj && m_obj->isValidObject()) remaining = m_obj->decRefCount();
    m_obj = obj;
    return remaining;
}

// ---- _clsOwner ----

_clsOwner::~_clsOwner() {
    // Goes through the validity check, unlike _clsBaseHolder's destructor, which drops its
    // reference directly.
    if (m_obj) m_obj->releaseIfValid();
    m_obj = nullptr;
}

// The public-method form of the log context: the object's own log, with the start sequence.
LogContextExitor::LogContextExitor(ClsBase *obj, const char *name)
    : m_log(obj ? &obj->getLog() : nullptr), m_magic(kMagic) {
    // With a null obj the log pointer stays null and no method is started.
    if (obj) obj->startMethodLog(name);
}

} // namespace sarvik

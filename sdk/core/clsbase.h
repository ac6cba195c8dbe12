// ClsBase: the base of every public implementation object. It gives each object its reference
// count and lock, its recording log (whose text is the public LastErrorText), the last-call
// flag, the UncommonOptions keywords and the method protocol: every public call resets the log,
// enters the method's context, writes the same header lines and ends with "Success."/"Failed.".
#pragma once

#include <cstdint>

#include "sdk/core/logger.h"
#include "sdk/core/objectbase.h"

namespace sarvik {

class DataBuffer;
class XString;
class _svCharset;

class ClsBase : public RefCountedObject {
public:
    static constexpr uint32_t kValidity = 0x991144aa;

    ClsBase(); // reference count 1: the object belongs to its creator
    ~ClsBase() override;

    bool isValidObject() const { return m_validity == kValidity; }

    // The object's text form; the base has none (out emptied, false).
    virtual bool getAsString(XString &out);
    virtual void logMethodResult(const char *methodName, bool success);
    virtual void logMethodError(const char *methodName, const char *text);
    virtual void put_UncommonOptions(XString &options);
    virtual bool get_VerboseLogging();
    virtual void put_VerboseLogging(bool on);
    virtual void dispose() {}
    virtual void get_LogFilePath(XString &out);
    virtual void put_LogFilePath(XString &path);
    void get_LastErrorText(XString &out);

    // UTF-8 forms of the text properties.
    void put_UncommonOptionsUtf8(const char *options);
    void get_LogFilePathUtf8(StringBuffer &out);
    void put_LogFilePathUtf8(const char *path);
    void get_LastErrorTextSb(StringBuffer &out);

    // The text in a charset for output (a body, a file): with a byte-order mark when the charset
    // asks for one or wantBom is set and the charset does not refuse it; ISO-8859-1 is written as
    // Windows-1252. Both the text and out are marked secure. On failure the reasons are logged, with
    // a hint line when asked, and with closeOnFailure the method's "Failed." and context end too.
    static bool getTextInCharset(const _svCharset &charset, XString &text, DataBuffer &out, bool wantBom, bool hint,
                                 bool closeOnFailure, LogBase &log);

    void startMethodLog(const char *name);
    static void startMethodLogInto(const char *name, LogBase &log);
    void logSuccessFailure(bool success) { logSuccessFailureTo(success, m_log); }
    static void logSuccessFailureTo(bool success, LogBase &log);
    static void logVersion(LogBase &log);
    static void logArchitecture(LogBase &log);
    static void logHostLanguage(LogBase &log);
    static bool checkObjectArg(const ClsBase *obj, LogBase &log);
    static bool hostWantsCrlf();

    _svLogger &getLog() { return m_log; }
    bool get_LastCallSucceeded() const { return m_lastCallSucceeded; }
    void setLastCallSucceeded(bool ok) { m_lastCallSucceeded = ok; }

    // Drops one reference while the object is valid; the count that remains (0 when it went).
    int releaseIfValid();

    static const char *sdkVersion();
    static const char *buildDate();
    static bool isVerboseProgress();

private:
    static void writeHeader(const char *name, LogBase &log);

    _svLogger m_log;
    uint32_t m_validity;
    bool m_lastCallSucceeded;
};

// Keeps one public object alive for a container or task.
class _clsBaseHolder : public SarvikObject {
public:
    _clsBaseHolder() : m_obj(nullptr) {}
    ~_clsBaseHolder() override;
    static _clsBaseHolder *createNewObject();

    void setObject(ClsBase *obj);  // takes a reference of its own
    int adoptObject(ClsBase *obj); // takes over the caller's reference
    ClsBase *getObject() const { return m_obj; }

private:
    ClsBase *m_obj;
};

// How ClsRef lets go of a public object's reference: only while the object is still valid.
struct ReleaseIfValid {
    static void release(ClsBase *obj) { obj->releaseIfValid(); }
};
// Holds one reference of a public object, typed, released with releaseIfValid.
template <class T> using ClsRef = RcRef<T, ReleaseIfValid>;

// Releases one reference of a public object at the end of a block.
class _clsOwner {
public:
    _clsOwner() : m_obj(nullptr) {}
    virtual ~_clsOwner();
    _clsOwner(const _clsOwner &) = delete;
    _clsOwner &operator=(const _clsOwner &) = delete;
    ClsBase *m_obj;
};

} // namespace sarvik

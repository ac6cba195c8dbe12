/*
 * Gives access to a JSON document through one current object, which can be loaded, written out,
 * read by index, or read and updated by path. The document and the object are each reached through
 * a counted _svWeakPtr box that is locked while its pointer is in use; ObjectLock releases the
 * object's box at the end of a block. Updates and emitting create an empty document on demand,
 * while reads leave a missing one missing and return 0, false or -1. Path calls go through
 * jsonWalkObject, whose result tells whether the path was found and whether it ended at a value.
 */
#include "sdk/doc/clsjsonobject.h"

#include <new>

#include "sdk/core/lightmethod.h"
#include "sdk/core/paths.h"
#include "sdk/core/xstring.h"

namespace sarvik {

namespace {

// An exclusive limit in bytes: Load considers a text of up to 511 bytes as a file name.
constexpr uint32_t kMaxFileNameLoad = 512;

} // namespace

// Drops both boxes and leaves the members null, so it can be called again. The document itself is
// deleted only when this is the last reference to its box; otherwise it stays for the other
// holders.
void _clsJsonMixin::releaseAll() {
    if (m_objBox) m_objBox->decRefCount();
    m_objBox = nullptr;
    if (!m_docBox) return;
    if (m_docBox->getRefCount() == 1) {
        auto *doc = static_cast<_svJsonDoc *>(m_docBox->lockPointer());
        if (doc) {
            // The box is emptied while locked, before the delete, so that it no longer leads to
            // the document being destroyed.
            m_docBox->setPointer(nullptr);
            m_docBox->unlockPointer();
            SarvikObject::deleteObject(doc);
        }
    }
    m_docBox->decRefCount();
    m_docBox = nullptr;
}

ClsJsonObject::ClsJsonObject()
    : m_i(0), m_j(0), m_k(0), m_delimiter('.'), m_emitCompact(true), m_emitCrLf(true), m_pathPrefix(nullptr) {}

ClsJsonObject::~ClsJsonObject() {
    CritSecExitor lock(this);
    releaseAll();
    StringBuffer::deleteSb(m_pathPrefix);
    m_pathPrefix = nullptr;
}

ClsJsonObject *ClsJsonObject::createNewObject() {
    return new (std::nothrow) ClsJsonObject();
}

// A non-null result means that the box is now locked and needs one unlockPointer. Callers hand it
// straight to ObjectLock, which does that.
_svJsonObject *ClsJsonObject::lockObject() {
    return m_objBox ? static_cast<_svJsonObject *>(m_objBox->lockPointer()) : nullptr;
}

namespace {

// Holds the current object's box for a block.
class ObjectLock {
public:
    // The box is kept only if locking gave an object, so a failed lock is not followed by an
    // unlock.
    explicit ObjectLock(_svJsonObject *obj, _svWeakPtr *box) : m_obj(obj), m_box(obj ? box : nullptr) {}
    ~ObjectLock() {
        if (m_box) m_box->unlockPointer();
    }
    // A copy would unlock the same box a second time.
    ObjectLock(const ObjectLock &) = delete;
    ObjectLock &operator=(const ObjectLock &) = delete;
    _svJsonObject *get() const { return m_obj; }

private:
    _svJsonObject *m_obj;
    _svWeakPtr *m_box;
};

} // namespace

// ---- loading ----

bool ClsJsonObject::ensureDocument() {
    // Makes an empty document with a top object if there is none yet. After a failure both boxes
    // are null, so a later call can try again.
    if (m_docBox) return true;
    _svJsonDoc *doc = _svJsonDoc::createNewObject();
    if (!doc || !doc->resetTop()) {
        SarvikObject::deleteObject(doc);
        return false;
    }
    m_docBox = _svWeakPtr::createNewObject(doc);
    m_objBox = m_docBox ? _svWeakPtr::createNewObject(doc->top()) : nullptr;
    // This one test covers a failure of either box, as m_objBox stays null when m_docBox could not
    // be made.
    if (!m_objBox) {
        SarvikObject::deleteObject(doc);
        if (m_docBox) m_docBox->decRefCount();
        m_docBox = nullptr;
        return false;
    }
    return true;
}

void ClsJsonObject::clearDocument() {
    CritSecExitor lock(this);
    releaseAll();
}

bool ClsJsonObject::loadJsonDb(DataBuffer &json, LogBase &log) {
    // Unlike ensureDocument, this makes no top object; the parser supplies it, and m_objBox is set
    // from it below.
    if (!m_docBox) {
        _svJsonDoc *doc = _svJsonDoc::createNewObject();
        m_docBox = doc ? _svWeakPtr::createNewObject(doc) : nullptr;
        if (!m_docBox) {
            SarvikObject::deleteObject(doc);
            return false;
        }
    }
    auto *doc = static_cast<_svJsonDoc *>(m_docBox->lockPointer());
    if (!doc) return false;
    bool ok;
    {
        // The inner block ends this lock before releaseAll can drop the box. When there is no
        // object yet, the lock holds no box, so the one assigned to m_objBox below is not unlocked
        // by mistake.
        ObjectLock obj(lockObject(), m_objBox);
        if (obj.get()) {
            // The object keeps its identity: its members are replaced by owned copies.
            ok = obj.get()->clearMembers() && parseJsonDoc(doc, json, false, obj.get(), log);
        } else {
            ok = parseJsonDoc(doc, json, true, nullptr, log);
            if (ok && !doc->top()) {
                log.logError("No top JSON object.");
                ok = false;
            }
            if (ok) {
                m_objBox = _svWeakPtr::createNewObject(doc->top());
                ok = m_objBox != nullptr;
            }
        }
    }
    m_docBox->unlockPointer();
    // A failed load discards the whole document, including what it held before the call; get_Size
    // then returns 0.
    if (!ok) releaseAll();
    return ok;
}

bool ClsJsonObject::loadJson(const void *octets, uint32_t length, LogBase &log) {
    LogContextExitor ctx(log, "loadJson");
    DataBuffer copy;
    if (length && !copy.append(octets, length)) return false;
    return loadJsonDb(copy, log);
}

bool ClsJsonObject::LoadFile(XString &path) {
    LightMethod method(this, "LoadFile");
    LogBase &log = getLog();
    DataBuffer text;
    bool ok = text.loadFile(path.getUtf8(), &log) && loadJsonDb(text, log);
    logSuccessFailure(ok);
    return ok;
}

// Takes either JSON text or a file name. Short, non-empty text without '{' is loaded as a file if
// one of that name exists, and anything else is parsed: {"a":1} is parsed at once, while [1,2] is
// looked up as a file first.
bool ClsJsonObject::Load(XString &text) {
    const StringBuffer &sb = text.getUtf8Sb();
    if (sb.getSize() < kMaxFileNameLoad && !sb.containsChar('{') && !sb.isEmpty()) {
        // The lookup is only a guess about what the text means, so its messages are kept out of
        // the log.
        LogNull quiet;
        bool unableToCheck = false;
        if (fileExistsX(sb.getString(), &unableToCheck, &quiet)) return LoadFile(text);
    }
    LightMethod method(this, "Load");
    bool ok = loadJson(sb.getString(), sb.getSize(), getLog());
    logSuccessFailure(ok);
    return ok;
}

// ---- writing ----

bool ClsJsonObject::get_EmitCompact() {
    CritSecExitor lock(this);
    return m_emitCompact;
}

void ClsJsonObject::put_EmitCompact(bool on) {
    CritSecExitor lock(this);
    m_emitCompact = on;
}

bool ClsJsonObject::emitSb(StringBuffer &out, LogBase &log) {
    CritSecExitor lock(this);
    // Lets an object that was never loaded or updated be written as an empty one instead of
    // failing.
    if (!ensureDocument()) {
        if (log.isVerbose()) log.logError("Failed to check/init new doc.");
        return false;
    }
    ObjectLock obj(lockObject(), m_objBox);
    if (!obj.get()) {
        log.logError("Internal Error: Failed to lock JSON object.");
        return false;
    }
    JsonEmitOptions opts;
    opts.compact = m_emitCompact;
    opts.crlf = m_emitCrLf;
    if (!obj.get()->emit(out, opts)) {
        log.logError("JSON could not be written (out of memory or nested too deeply).");
        return false;
    }
    return true;
}

bool ClsJsonObject::getAsString(XString &out) {
    CritSecExitor lock(this);
    out.clear();
    LogNull quiet;
    return emitSb(out.getUtf8SbForWrite(), quiet);
}

// ---- reading by index ----

int ClsJsonObject::get_Size() {
    CritSecExitor lock(this);
    ObjectLock obj(lockObject(), m_objBox);
    return obj.get() ? obj.get()->numMembers() : 0;
}

int ClsJsonObject::TypeAt(int index) {
    LightMethod method(this, "TypeAt");
    ObjectLock obj(lockObject(), m_objBox);
    return obj.get() ? obj.get()->typeAt(index) : 0;
}

bool ClsJsonObject::NameAt(int index, XString &out) {
    LightMethod method(this, "NameAt");
    out.clear();
    ObjectLock obj(lockObject(), m_objBox);
    return obj.get() && obj.get()->nameAt(index, out.getUtf8SbForWrite());
}

bool ClsJsonObject::StringAt(int index, XString &out) {
    LightMethod method(this, "StringAt");
    out.clear();
    ObjectLock obj(lockObject(), m_objBox);
    return obj.get() && obj.get()->valueTextAt(index, out.getUtf8SbForWrite());
}

int ClsJsonObject::IntAt(int index) {
    LightMethod method(this, "IntAt");
    ObjectLock obj(lockObject(), m_objBox);
    StringBuffer text;
    // A missing member and a stored 0 both give 0; TypeAt or NameAt can be used to tell them
    // apart.
    return (obj.get() && obj.get()->valueTextAt(index, text)) ? text.intValue() : 0;
}

bool ClsJsonObject::nameValueAt(int index, StringBuffer &name, StringBuffer &value) {
    name.clear();
    value.clear();
    ObjectLock obj(lockObject(), m_objBox);
    // The value is read first, so it may already be filled in when a failing name lookup makes the
    // result false.
    return obj.get() && obj.get()->valueTextAt(index, value) && obj.get()->nameAt(index, name);
}

// ---- paths ----

void ClsJsonObject::setPathPrefix(const char *text) {
    CritSecExitor lock(this);
    StringBuffer::deleteSb(m_pathPrefix);
    m_pathPrefix = StringBuffer::createNewObjectFromStr(text);
    if (m_pathPrefix) m_pathPrefix->trimWhitespace();
    // A blank prefix is stored as null, so null is the one form of "no prefix" that the other
    // methods test for.
    if (m_pathPrefix && m_pathPrefix->isEmpty()) {
        StringBuffer::deleteSb(m_pathPrefix);
        m_pathPrefix = nullptr;
    }
}

void ClsJsonObject::getPathPrefix(XString &out) {
    CritSecExitor lock(this);
    out.clear();
    if (m_pathPrefix) out.setFromSbUtf8(*m_pathPrefix);
}

// The result refers into the document, yet the object's box is unlocked on return. The document
// must therefore stay unchanged until the caller has finished with the result; intAtPath, for one,
// holds the critical section across both steps.
JsonPathEnd ClsJsonObject::walk(const char *path, bool autoCreate, LogBase &log) {
    ObjectLock obj(lockObject(), m_objBox);
    if (!obj.get()) return {};
    return jsonWalkObject(obj.get(), path, m_delimiter, autoCreate, m_i, m_j, m_k, log);
}

bool ClsJsonObject::setValueAtPath(const char *path, const char *text, bool autoCreate, bool quoted, LogBase &log) {
    ObjectLock obj(lockObject(), m_objBox);
    if (!obj.get()) {
        log.logError("Unable to lock my JSON object.");
        return false;
    }
    // Escaping comes before the walk, so a failure here cannot leave behind path parts made by
    // autoCreate.
    StringBuffer escaped(text);
    if (!escaped.jsonEscape()) return false;
    const JsonPathEnd end = jsonWalkObject(obj.get(), path, m_delimiter, autoCreate, m_i, m_j, m_k, log);
    if (!end.found()) return false;
    if (!end.value) {
        log.logError("Path did not end at a JSON value (1)");
        return false;
    }
    return end.value->setCopy(escaped.getString(), escaped.getSize(), quoted);
}

// The prefix is joined to the path as plain text, with no delimiter added: "a." and "b" give
// "a.b", but "a" and "b" give "ab". Only updates use it; the reading methods take their path as
// given.
bool ClsJsonObject::updateAtPath(const char *path, const char *text, bool quoted, LogBase &log) {
    CritSecExitor lock(this);
    if (!ensureDocument()) return false;
    StringBuffer full;
    if (m_pathPrefix && !full.appendSb(*m_pathPrefix)) return false;
    if (!full.append(path)) return false;
    return setValueAtPath(full.getString(), text, true, quoted, log);
}

bool ClsJsonObject::updateStringAtPath(const char *path, const char *text, LogBase &log) {
    return updateAtPath(path, text, true, log);
}

bool ClsJsonObject::updateIntAtPath(const char *path, int value, LogBase &log) {
    StringBuffer text;
    // Unquoted, so 5 is stored as a number; updateStringAtPath with "5" stores a string.
    return text.appendInt(value) && updateAtPath(path, text.getString(), false, log);
}

bool ClsJsonObject::updateBoolAtPath(const char *path, bool value, LogBase &log) {
    return updateAtPath(path, value ? "true" : "false", false, log);
}

bool ClsJsonObject::stringAtPathRaw(const char *path, StringBuffer &out, LogBase &log) {
    const JsonPathEnd end = walk(path, false, log);
    if (!end.found()) return false;
    if (!end.value) {
        log.logError("Path did not end at a JSON value (3)");
        return false;
    }
    return end.value->toText(end.doc, out);
}

bool ClsJsonObject::stringAtPath(const char *path, StringBuffer &out, LogBase &log) {
    out.clear();
    return stringAtPathRaw(path, out, log);
}

bool ClsJsonObject::pathExists(const char *path, LogBase &log) {
    // Also true where the path ends at something other than a value, a case in which stringAtPath
    // fails.
    return walk(path, false, log).found();
}

int ClsJsonObject::intAtPath(const char *path, LogBase &log) {
    CritSecExitor lock(this);
    StringBuffer text;
    return stringAtPathRaw(path, text, log) ? text.intValue() : 0;
}

bool ClsJsonObject::boolAtPath(const char *path) {
    CritSecExitor lock(this);
    LogNull quiet;
    StringBuffer text;
    // Only the text "true", in either case, counts; "1", other text and a missing path all give
    // false, with nothing logged.
    return stringAtPathRaw(path, text, quiet) && text.equalsIgnoreCase("true");
}

int ClsJsonObject::arraySizeAtPath(const char *path, LogBase &log) {
    CritSecExitor lock(this);
    const JsonPathEnd end = walk(path, false, log);
    if (!end.found()) return -1;
    if (!end.value) {
        log.logError("Path did not end at a JSON array.");
        return -1;
    }
    // An empty array gives 0, so -1 is left to mean that there is no array at the path.
    return end.value->array() ? end.value->array()->size() : -1;
}

} // namespace sarvik

// ClsJsonObject: the public JSON object. It loads text or a file into a document that keeps its
// source text, reads members by index or path, sets strings, integers and booleans at paths
// (creating what is missing) and writes compact or indented JSON. The log of every public object
// keeps its structured results in one.
#pragma once

#include <cstdint>

#include "sdk/core/clsbase.h"
#include "sdk/doc/jsondoc.h"

namespace sarvik {

class XString;

// Reaches the document and the current object only through weak-pointer boxes, so a target that
// is gone reads as "nothing loaded".
class _clsJsonMixin {
public:
    _clsJsonMixin() : m_docBox(nullptr), m_objBox(nullptr) {}
    virtual ~_clsJsonMixin() { releaseAll(); }
    _clsJsonMixin(const _clsJsonMixin &) = delete;
    _clsJsonMixin &operator=(const _clsJsonMixin &) = delete;

protected:
    void releaseAll();

    _svWeakPtr *m_docBox; // target: _svJsonDoc
    _svWeakPtr *m_objBox; // target: the current _svJsonObject
};

class ClsJsonObject : public ClsBase, public _clsJsonMixin {
public:
    static ClsJsonObject *createNewObject();
    ~ClsJsonObject() override;

    // ---- loading ----
    bool ensureDocument();
    // Lets go of the current document: the next update starts a new, empty one.
    void clearDocument();
    bool loadJsonDb(DataBuffer &json, LogBase &log);
    bool loadJson(const void *octets, uint32_t length, LogBase &log);
    bool LoadFile(XString &path);
    bool Load(XString &text);

    // ---- writing ----
    void put_EmitCompact(bool on);
    bool get_EmitCompact();
    bool emitSb(StringBuffer &out, LogBase &log);
    bool getAsString(XString &out) override;

    // ---- reading by index ----
    int get_Size();
    int TypeAt(int index);
    bool NameAt(int index, XString &out);
    bool StringAt(int index, XString &out);
    int IntAt(int index);
    bool nameValueAt(int index, StringBuffer &name, StringBuffer &value);

    // ---- paths ----
    int get_I() const { return m_i; }
    void put_I(int i) { m_i = i; }
    void setPathPrefix(const char *text);
    void getPathPrefix(XString &out);
    bool setValueAtPath(const char *path, const char *text, bool autoCreate, bool quoted, LogBase &log);
    bool updateStringAtPath(const char *path, const char *text, LogBase &log);
    bool updateIntAtPath(const char *path, int value, LogBase &log);
    bool updateBoolAtPath(const char *path, bool value, LogBase &log);
    bool stringAtPathRaw(const char *path, StringBuffer &out, LogBase &log);
    bool stringAtPath(const char *path, StringBuffer &out, LogBase &log);
    bool pathExists(const char *path, LogBase &log);
    int intAtPath(const char *path, LogBase &log);
    bool boolAtPath(const char *path);
    int arraySizeAtPath(const char *path, LogBase &log);

private:
    ClsJsonObject();

    // The current object with its box locked (the caller unlocks it); null when there is none.
    _svJsonObject *lockObject();
    JsonPathEnd walk(const char *path, bool autoCreate, LogBase &log);
    bool updateAtPath(const char *path, const char *text, bool quoted, LogBase &log);

    int32_t m_i, m_j, m_k;
    char m_delimiter;
    bool m_emitCompact;
    bool m_emitCrLf;
    StringBuffer *m_pathPrefix;
};

} // namespace sarvik

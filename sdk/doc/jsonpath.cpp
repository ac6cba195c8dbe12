// JSON paths: member names separated by a delimiter, array indexes in brackets ("a.b[2].c",
// "cert[i].status"). The walk is a loop over steps, bounded so that a hostile path cannot build
// a tree deeper than the emitter and the destructors can handle.
#include <cstring>

#include "sdk/core/cstrutil.h"
#include "sdk/core/log.h"
#include "sdk/core/numutil.h"
#include "sdk/doc/jsondoc.h"

namespace sarvik {

namespace {

struct PathWalk {
    char delim;
    bool autoCreate;
    int i, j, k;
    LogBase &log;
    // The first item the walk created, as its container and index: everything created after it lies
    // inside it, so removing it undoes a walk that fails.
    _svJsonBase *createdIn = nullptr;
    int createdAt = -1;

    void noteCreated(_svJsonBase *container, int index) {
        if (createdIn) return;
        createdIn = container;
        createdAt = index;
    }
    void rollBack() {
        if (!createdIn) return;
        if (createdIn->kind() == _svJsonBase::kObject)
            static_cast<_svJsonObject *>(createdIn)->removeMemberAt(createdAt);
        else
            static_cast<JsonArray *>(createdIn)->removeElementAt(createdAt);
        createdIn = nullptr;
    }
};

// Where one step leaves the walk: done (end is the result, possibly nothing), or continue in an
// object or an array (next) at rest.
struct StepResult {
    bool done;
    JsonPathEnd end;
    _svJsonBase *next;
    const char *rest;
};

StepResult finish(JsonPathEnd end = {}) {
    return {true, end, nullptr, nullptr};
}
// The end a slot gives: its object, or the slot itself for a text or an array.
StepResult finishAt(JsonSlot &slot) {
    JsonPathEnd end;
    if (_svJsonObject *obj = slot.object())
        end.object = obj;
    else
        end.value = &slot;
    return finish(end);
}
StepResult proceed(_svJsonBase *next, const char *rest) {
    return {false, {}, next, rest};
}

void logPathError(LogBase &log, const char *error, const char *error2, const char *dataName, const char *path) {
    log.logError(error);
    if (error2) log.logError(error2);
    log.logData(dataName, path);
}

// Reads a member name at p; sets *end past it (past the closing quote of a quoted name).
bool readName(const char *p, char delim, const char **name, uint32_t *n, const char **end) {
    if (*p == '"') {
        const char *q = p + 1;
        while (*q && *q != '"') {
            if (*q == '\\') {
                if (q[1] == 0) return false;
                ++q;
            }
            ++q;
        }
        *name = p + 1;
        *n = static_cast<uint32_t>(q - (p + 1));
        *end = *q ? q + 1 : q;
        return true;
    }
    const char *q = p;
    while (*q && *q != delim && *q != '[' && *q != '\t' && *q != '\r' && *q != '\n')
        ++q;
    *name = p;
    *n = static_cast<uint32_t>(q - p);
    *end = q;
    return true;
}

// A value made for what the path does next: an array before '[', an empty string at the end, an
// object before the delimiter.
bool makeValueFor(JsonSlot &slot, _svJsonDoc *doc, char next) {
    if (next == '[') return slot.makeArray(doc);
    if (next == 0) return slot.setCopy("", 0, true);
    return slot.makeObject(doc);
}

JsonMember *createMember(_svJsonObject *obj, const char *name, uint32_t n, char next, LogBase &log) {
    JsonMember *m = obj->insertMember(-1, name, n, log);
    if (!m) return nullptr;
    if (!makeValueFor(m->value, obj->document(), next)) {
        obj->removeMemberAt(obj->numMembers() - 1);
        if (next != '[' && next != 0) log.logError("newObjectMember failure (3)");
        return nullptr;
    }
    return m;
}

StepResult memberStep(PathWalk &w, _svJsonObject *obj, const char *path) {
    const char *p = skipWhite(path);
    if (!*p) return finish();
    if (*p == w.delim && !*++p) return finish();
    const char *name, *rest;
    uint32_t n;
    if (!readName(p, w.delim, &name, &n, &rest)) {
        w.log.logError("JSON path syntax error..");
        return finish();
    }
    const int idx = obj->indexOfNameN(name, n);
    JsonMember *member = idx >= 0 ? obj->memberAt(idx) : nullptr;
    if (!member) {
        if (!w.autoCreate) {
            StringBuffer nameSb;
            (void)nameSb.appendN(name, n); // log text
            w.log.logError("JSON member not found.");
            w.log.logData("memberName", nameSb.getString());
            w.log.logData("jsonPath2", p);
            return finish();
        }
        member = createMember(obj, name, n, *rest, w.log);
        if (!member) return finish();
        w.noteCreated(obj, obj->numMembers() - 1);
    }
    JsonSlot &v = member->value;
    if (v.isEmpty()) return finish();
    const char c = *rest;
    if (c == 0) return finishAt(v);
    if (c == w.delim) {
        if (_svJsonObject *child = v.object()) return proceed(child, rest + 1);
        logPathError(w.log, "Value expected to be an object.", "JSON path syntax error..", "jsonPath2", p);
        return finish();
    }
    if (c == '[') {
        if (JsonArray *array = v.array()) return proceed(array, rest);
        logPathError(w.log, "Value expected to be an array.", "JSON path syntax error..", "jsonPath2", p);
        return finish();
    }
    logPathError(w.log, "Expected a '.' or '[' char.", "JSON path syntax error (2).", "jsonPath2", p);
    return finish();
}

// The index inside "[...]": -1 selects nothing ("*", empty).
int readIndex(const PathWalk &w, const char *p) {
    switch (*p) {
    case 'i':
    case 'I':
        return w.i;
    case 'j':
    case 'J':
        return w.j;
    case 'k':
    case 'K':
        return w.k;
    case '*':
    case ']':
        return -1;
    default: {
        unsigned consumed = 0;
        return parseSignedDec(p, &consumed);
    }
    }
}

JsonSlot *autoCreateElement(PathWalk &w, JsonArray *array, char next) {
    static const char *const kFailures[] = {"Failed to auto-create array value. (1)",
                                            "Failed to auto-create array object.", "Failed to auto-create sub-array."};
    const int kind = next == 0 ? 0 : next == w.delim ? 1 : next == '[' ? 2 : -1;
    if (kind < 0) {
        w.log.logError("invalid path during auto-create (2)");
        return nullptr;
    }
    JsonSlot *slot = array->insertElement(-1);
    if (slot && makeValueFor(*slot, array->document(), next)) return slot;
    if (slot) array->removeElementAt(array->size() - 1);
    w.log.logError(kFailures[kind]);
    return nullptr;
}

StepResult indexStep(PathWalk &w, JsonArray *array, const char *path) {
    const char *p = skipWhite(path);
    if (!*p) return finish();
    if (*p != '[') {
        logPathError(w.log, "JSON path syntax error: Expected an opening '[' char", nullptr, "jsonPath", p);
        return finish();
    }
    const char *close = std::strchr(p, ']');
    if (!close) {
        logPathError(w.log, "Did not find closing ']' in JSON path.", nullptr, "jsonPath", p);
        return finish();
    }
    const int index = readIndex(w, p + 1);
    const char *rest = skipWhite(close + 1);
    JsonSlot *elem = array->elementAt(index);
    if (!elem) {
        if (!w.autoCreate) {
            w.log.logError("JSON array index out-of-bounds");
            w.log.logDataLong("index", index);
            w.log.logData("jsonPath", p);
            return finish();
        }
        elem = autoCreateElement(w, array, *rest);
        if (!elem) return finish();
        w.noteCreated(array, array->size() - 1);
    }
    const char c = *rest;
    if (c == 0) {
        if (!elem->isEmpty()) return finishAt(*elem);
        w.log.logError("Unexpected JSON object type");
        return finish();
    }
    if (c == w.delim && elem->object()) return proceed(elem->object(), rest + 1);
    if (c == '[' && !elem->object()) {
        if (elem->array()) return proceed(elem->array(), rest);
        w.log.logError("Not an array value");
        return finish();
    }
    if (c == w.delim)
        w.log.logError("JSON path error: expected an object.");
    else if (c == '[')
        w.log.logError("JSON path error: expected an array.");
    logPathError(w.log, "Expected a '.' or '[' char.", "JSON path syntax error (1).", "jsonPath", p);
    return finish();
}

JsonPathEnd walkSteps(PathWalk &w, _svJsonBase *start, const char *path) {
    StepResult step = proceed(start, path);
    for (int steps = 0; !step.done; ++steps) {
        if (steps >= kJsonMaxDepth) {
            w.log.logError("JSON path has too many steps.");
            return {};
        }
        if (step.next->kind() == _svJsonBase::kObject)
            step = memberStep(w, static_cast<_svJsonObject *>(step.next), step.rest);
        else
            step = indexStep(w, static_cast<JsonArray *>(step.next), step.rest);
    }
    return step.end;
}

} // namespace

// A walk that fails leaves the tree as it found it: nothing it auto-created stays.
JsonPathEnd jsonWalkObject(_svJsonObject *obj, const char *path, char delimiter, bool autoCreate, int i, int j, int k,
                           LogBase &log) {
    if (!obj || !path) return {};
    PathWalk w{delimiter, autoCreate, i, j, k, log};
    JsonPathEnd end = walkSteps(w, obj, path);
    if (!end.found()) w.rollBack();
    end.doc = obj->document();
    return end;
}

} // namespace sarvik

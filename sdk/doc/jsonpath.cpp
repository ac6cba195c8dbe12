// JSON paths: member names separated by a delimiter, array indexes in brackets ("a.b[2].c",
// "cert[i].status"). The walk is a loop over steps, bounded so that a hostile path cannot build
// a tree deeper than the emitter and the destructors can handle.
#include <cstring>

#include "sdk/core/log.h"
#include "sdk/core/numutil.h"
#include "sdk/doc/jsondoc.h"

namespace sarvik {

namespace {

inline bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

const char *skipBlanks(const char *p) {
    while (isBlank(*p))
        ++p;
    return p;
}

struct PathWalk {
    char delim;
    bool autoCreate;
    int i, j, k;
    LogBase &log;
    // The first node the walk created, as its container and index: everything created after it lies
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
            static_cast<_svJsonValue *>(createdIn)->removeElementAt(createdAt);
        createdIn = nullptr;
    }
};

// Where one step leaves the walk: done (node is the result, possibly null), or continue in an
// object or an array at rest.
struct StepResult {
    bool done;
    _svJsonBase *node;
    const char *rest;
};

StepResult finish(_svJsonBase *node) {
    return {true, node, nullptr};
}
StepResult proceed(_svJsonBase *node, const char *rest) {
    return {false, node, rest};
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

_svJsonMember *createMember(_svJsonObject *obj, const char *name, uint32_t n, char next, LogBase &log) {
    StringBuffer nameSb;
    if (!nameSb.appendN(name, n) && n) return nullptr;
    _svJsonDoc *doc = obj->document();
    _svJsonMember *m;
    if (next == '[')
        m = newArrayMember(doc, nameSb.getString());
    else if (next == 0)
        m = newValueMember(doc, nameSb.getString(), "", true, log);
    else
        m = newObjectMember(doc, nameSb.getString(), log);
    if (!m || !obj->insertMember(-1, m, log)) return nullptr;
    return m;
}

StepResult memberStep(PathWalk &w, _svJsonObject *obj, const char *path) {
    const char *p = skipBlanks(path);
    if (!*p) return finish(nullptr);
    if (*p == w.delim && !*++p) return finish(nullptr);
    const char *name, *rest;
    uint32_t n;
    if (!readName(p, w.delim, &name, &n, &rest)) {
        w.log.logError("JSON path syntax error..");
        return finish(nullptr);
    }
    int idx = obj->indexOfNameN(name, n);
    _svJsonMember *member = idx >= 0 ? obj->memberAt(idx) : nullptr;
    if (!member) {
        if (!w.autoCreate) {
            StringBuffer nameSb;
            (void)nameSb.appendN(name, n); // log text
            w.log.logError("JSON member not found.");
            w.log.logData("memberName", nameSb.getString());
            w.log.logData("jsonPath2", p);
            return finish(nullptr);
        }
        member = createMember(obj, name, n, *rest, w.log);
        if (!member) return finish(nullptr);
        w.noteCreated(obj, obj->numMembers() - 1);
    }
    _svJsonValue *v = member->value();
    if (!v) return finish(nullptr);
    char c = *rest;
    if (c == 0) return finish(v->isObject() ? static_cast<_svJsonBase *>(v->object()) : v);
    if (c == w.delim) {
        if (v->isObject()) return proceed(v->object(), rest + 1);
        logPathError(w.log, "Value expected to be an object.", "JSON path syntax error..", "jsonPath2", p);
        return finish(nullptr);
    }
    if (c == '[') {
        if (v->isArray()) return proceed(v, rest);
        logPathError(w.log, "Value expected to be an array.", "JSON path syntax error..", "jsonPath2", p);
        return finish(nullptr);
    }
    logPathError(w.log, "Expected a '.' or '[' char.", "JSON path syntax error (2).", "jsonPath2", p);
    return finish(nullptr);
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

_svJsonBase *autoCreateElement(PathWalk &w, _svJsonValue *array, char next) {
    if (next == 0) {
        if (!array->addStringAt(-1, "", true, w.log)) {
            w.log.logError("Failed to auto-create array value. (1)");
            return nullptr;
        }
    } else if (next == w.delim) {
        if (!array->addObjectAt(-1)) {
            w.log.logError("Failed to auto-create array object.");
            return nullptr;
        }
    } else if (next == '[') {
        if (!array->addArrayAt(-1, w.log)) {
            w.log.logError("Failed to auto-create sub-array.");
            return nullptr;
        }
    } else {
        w.log.logError("invalid path during auto-create (2)");
        return nullptr;
    }
    return array->elementAt(array->arraySize() - 1);
}

StepResult indexStep(PathWalk &w, _svJsonValue *array, const char *path) {
    const char *p = skipBlanks(path);
    if (!*p) return finish(nullptr);
    if (!array->isArray()) {
        w.log.logError("Not an array value");
        return finish(nullptr);
    }
    if (*p != '[') {
        logPathError(w.log, "JSON path syntax error: Expected an opening '[' char", nullptr, "jsonPath", p);
        return finish(nullptr);
    }
    const char *close = std::strchr(p, ']');
    if (!close) {
        logPathError(w.log, "Did not find closing ']' in JSON path.", nullptr, "jsonPath", p);
        return finish(nullptr);
    }
    int index = readIndex(w, p + 1);
    const char *rest = skipBlanks(close + 1);
    _svJsonBase *elem = (index >= 0 && index < array->arraySize()) ? array->elementAt(index) : nullptr;
    if (!elem) {
        if (!w.autoCreate) {
            w.log.logError("JSON array index out-of-bounds");
            w.log.logDataLong("index", index);
            w.log.logData("jsonPath", p);
            return finish(nullptr);
        }
        elem = autoCreateElement(w, array, *rest);
        if (!elem) return finish(nullptr);
        w.noteCreated(array, array->arraySize() - 1);
    }
    char c = *rest;
    if (c == 0) {
        if (elem->kind() == _svJsonBase::kValue || elem->kind() == _svJsonBase::kObject) return finish(elem);
        w.log.logError("Unexpected JSON object type");
        w.log.logDataLong("objType", elem->kind());
        return finish(nullptr);
    }
    if (c == w.delim && elem->kind() == _svJsonBase::kObject) return proceed(elem, rest + 1);
    if (c == '[' && elem->kind() == _svJsonBase::kValue) return proceed(elem, rest);
    if (c == w.delim)
        w.log.logError("JSON path error: expected an object.");
    else if (c == '[')
        w.log.logError("JSON path error: expected an array.");
    logPathError(w.log, "Expected a '.' or '[' char.", "JSON path syntax error (1).", "jsonPath", p);
    return finish(nullptr);
}

_svJsonBase *walkSteps(PathWalk &w, _svJsonBase *start, const char *path) {
    StepResult step = proceed(start, path);
    for (int steps = 0; !step.done; ++steps) {
        if (steps >= kJsonMaxDepth) {
            w.log.logError("JSON path has too many steps.");
            return nullptr;
        }
        if (step.node->kind() == _svJsonBase::kObject)
            step = memberStep(w, static_cast<_svJsonObject *>(step.node), step.rest);
        else
            step = indexStep(w, static_cast<_svJsonValue *>(step.node), step.rest);
    }
    return step.node;
}

// A walk that fails leaves the tree as it found it: nothing it auto-created stays.
_svJsonBase *walk(PathWalk &w, _svJsonBase *start, const char *path) {
    if (!start || !path) return nullptr;
    _svJsonBase *node = walkSteps(w, start, path);
    if (!node) w.rollBack();
    return node;
}

} // namespace

_svJsonBase *jsonWalkObject(_svJsonObject *obj, const char *path, char delimiter, bool autoCreate, int i, int j, int k,
                            LogBase &log) {
    PathWalk w{delimiter, autoCreate, i, j, k, log};
    return walk(w, obj, path);
}

_svJsonBase *jsonWalkArray(_svJsonValue *array, const char *path, char delimiter, bool autoCreate, int i, int j, int k,
                           LogBase &log) {
    PathWalk w{delimiter, autoCreate, i, j, k, log};
    return walk(w, array, path);
}

} // namespace sarvik

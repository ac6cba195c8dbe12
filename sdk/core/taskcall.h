// What every task function of a public class shares. A class lists the methods that can run as
// tasks in one table (name, argument kinds, result kind and a small adapter that makes the call);
// the task function of an entry checks the object and the task, reads the arguments by index and
// kind, calls the method under the object's lock with the task's progress event, and stores the
// outcome by result kind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "sdk/core/clsbase.h"
#include "sdk/core/clstask.h"
#include "sdk/core/critsec.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/progress.h"
#include "sdk/core/xstring.h"

namespace sarvik {

enum class TaskResultKind {
    kBoolStatus, // a boolean that is also the method's success
    kBool,       // a boolean answer
    kInt,
    kUint,
    kText,  // kept only when the method succeeded
    kBytes, // kept whatever the outcome
    kObject // success when an object came back
};

// The arguments of one call, read from the task by the kinds of a table entry: 'S' text,
// 'I' integer, 'B' boolean, 'D' bytes, 'O' object, 'A' string array (an object too).
class TaskArgs {
public:
    static constexpr int kMaxArgs = 8;

    TaskArgs() {
        // A text argument may be a password.
        for (XString &t : m_text)
            t.setSecure(true);
    }

    // False when an object argument is absent or no longer a valid object.
    bool read(ClsTask &task, const char *kinds) {
        for (int i = 0; i < kMaxArgs && kinds[i]; ++i) {
            switch (kinds[i]) {
            case 'S':
                task.getStringArg(i, m_text[i]);
                break;
            case 'I':
                m_ints[i] = task.getIntArg(i);
                break;
            case 'B':
                m_bools[i] = task.getBoolArg(i);
                break;
            case 'D':
                task.getBinaryArg(i, m_bytes[i]);
                break;
            default:
                m_objects[i] = task.getObjectArg(i);
                if (!m_objects[i] || !m_objects[i]->isValidObject()) return false;
            }
        }
        return true;
    }

    XString &s(int i) { return m_text[i]; }
    DataBuffer &d(int i) { return m_bytes[i]; }
    int i(int i) const { return m_ints[i]; }
    bool b(int i) const { return m_bools[i]; }
    // The object argument as the class the method takes; null for an object of another class.
    template <class T> T *o(int i) const { return dynamic_cast<T *>(m_objects[i]); }

private:
    XString m_text[kMaxArgs];
    DataBuffer m_bytes[kMaxArgs];
    int m_ints[kMaxArgs] = {};
    bool m_bools[kMaxArgs] = {};
    ClsBase *m_objects[kMaxArgs] = {};
};

// What the method returned. Each setter returns true, so an adapter reads
// "return r.ok(m.Method(...));"; text and bytes methods write into text() and bytes().
class TaskOutcome {
public:
    TaskOutcome() { m_text.setSecure(true); }
    bool ok(bool success) {
        m_ok = success;
        return true;
    }
    bool number(int64_t n, bool success) {
        m_number = n;
        return ok(success);
    }
    bool object(ClsBase *obj) {
        m_object = obj;
        return ok(obj != nullptr);
    }
    XString &text() { return m_text; }
    DataBuffer &bytes() { return m_bytes; }

    // Into the task by kind; the object's last-call flag gets the method's success, which the run
    // reports for results that carry none.
    void store(ClsTask &task, ClsBase &caller, TaskResultKind kind) {
        caller.setLastCallSucceeded(m_ok);
        switch (kind) {
        case TaskResultKind::kBoolStatus:
            task.setBoolStatusResult(m_ok);
            break;
        case TaskResultKind::kBool:
            task.setBoolResult(m_ok);
            break;
        case TaskResultKind::kInt:
            task.setIntResult(static_cast<int>(m_number));
            break;
        case TaskResultKind::kUint:
            task.setUintResult(static_cast<unsigned>(m_number));
            break;
        case TaskResultKind::kText:
            task.setStringResult(m_ok, m_text);
            break;
        case TaskResultKind::kBytes:
            task.setBinaryResult(m_ok, m_bytes);
            break;
        case TaskResultKind::kObject:
            task.setObjectResult(m_object);
            break;
        }
    }

private:
    bool m_ok = false;
    int64_t m_number = 0;
    ClsBase *m_object = nullptr;
    XString m_text;
    DataBuffer m_bytes;
};

template <class Cls> struct TaskEntry {
    const char *name;
    const char *args;
    TaskResultKind result;
    // Makes the call; false, with nothing called, when an object argument is of another class.
    bool (*call)(Cls &obj, TaskArgs &args, ProgressEvent *event, TaskOutcome &out);
};

template <class Cls> bool runTaskEntry(const TaskEntry<Cls> &entry, ClsBase *caller, ClsTask *task) {
    if (!caller || !task || !caller->isValidObject() || !task->isValidObject()) return false;
    Cls *obj = dynamic_cast<Cls *>(caller);
    TaskArgs args;
    if (!obj || !args.read(*task, entry.args)) return false;
    TaskOutcome out;
    // The whole call under the object's lock: a direct call from another thread runs before or
    // after it, never during it, also for the entries that take no lock of their own.
    CritSecExitor lock(caller);
    if (!entry.call(*obj, args, &task->getProgressEvent(), out)) return false;
    out.store(*task, *caller, entry.result);
    return true;
}

// Tasks is a class with a static table `kTable` of TaskEntry: the task function of entry I.
template <class Tasks, std::size_t I> bool taskEntryFunction(ClsBase *caller, ClsTask *task) {
    return runTaskEntry(Tasks::kTable[I], caller, task);
}

template <class Tasks, std::size_t... I> TaskFunction findTaskFunction(const char *name, std::index_sequence<I...>) {
    static constexpr TaskFunction kFunctions[] = {&taskEntryFunction<Tasks, I>...};
    for (std::size_t i = 0; name && i < sizeof...(I); ++i)
        if (std::strcmp(Tasks::kTable[i].name, name) == 0) return kFunctions[i];
    return nullptr;
}

// The task function of the method of that name in Tasks' table; null for a method not there.
template <class Tasks> TaskFunction taskFunctionOf(const char *name) {
    constexpr std::size_t n = sizeof(Tasks::kTable) / sizeof(Tasks::kTable[0]);
    return findTaskFunction<Tasks>(name, std::make_index_sequence<n>());
}

} // namespace sarvik

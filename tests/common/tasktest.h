// A session's methods run as tasks in the tests: a task for a method, its arguments by letter, and
// the checks on what the finished task stored.
//
// Argument letters: S text, I integer (the port), B false, D bytes; any other letter is an object
// the area's own maker builds. Result letters: b bool + success, p plain bool, i int, u unsigned,
// t text, y bytes, o object.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "sdk/core/clstask.h"

namespace tasktest {

// A task that calls the method of obj (a class with a taskFunction table).
template <class Cls> sarvik::ClsTask *newTask(Cls *obj, const char *method) {
    sarvik::ClsTask *task = sarvik::ClsTask::createNewObject();
    task->setCaller(obj);
    task->setTaskFunction(Cls::taskFunction(method));
    return task;
}

// Pushes one argument per letter; objects come from newArgObject(letter), and the task keeps the
// only reference.
template <class MakeObject>
void pushTaskArgs(sarvik::ClsTask *task, const char *kinds, const std::string &text, const std::string &bytes, int port,
                  MakeObject newArgObject) {
    for (const char *k = kinds; *k; ++k) {
        switch (*k) {
        case 'S':
            ASSERT_TRUE(task->pushStringArg(text.c_str()));
            break;
        case 'I':
            ASSERT_TRUE(task->pushIntArg(port));
            break;
        case 'B':
            ASSERT_TRUE(task->pushBoolArg(false));
            break;
        case 'D':
            ASSERT_TRUE(task->pushBinaryArg(bytes.data(), static_cast<uint32_t>(bytes.size())));
            break;
        default: {
            sarvik::ClsBase *obj = newArgObject(*k);
            ASSERT_TRUE(task->pushObjectArg(obj));
            obj->decRefCount();
        }
        }
    }
}

// The type code, status flag and success the result letter stores. intTellsSuccess: an int result
// is not negative exactly when the call succeeded (not so where a failure gives 0).
inline void expectTaskResult(sarvik::ClsTask *task, char letter, bool succeeds, bool intTellsSuccess) {
    using sarvik::_svTaskArg;
    const _svTaskArg &r = task->result();
    switch (letter) {
    case 'b':
    case 'p':
        EXPECT_EQ(r.getType(), _svTaskArg::kBool);
        EXPECT_EQ(r.getBool(), succeeds);
        EXPECT_EQ(task->get_ResultStatusValid(), letter == 'b');
        break;
    case 'i':
        EXPECT_EQ(r.getType(), _svTaskArg::kInt);
        if (intTellsSuccess) {
            EXPECT_EQ(r.getInt() >= 0, succeeds);
        }
        EXPECT_FALSE(task->get_ResultStatusValid());
        break;
    case 'u':
        EXPECT_EQ(r.getType(), _svTaskArg::kUint);
        EXPECT_FALSE(task->get_ResultStatusValid());
        break;
    case 't':
        // No text is kept from a failed call.
        EXPECT_EQ(r.getType(), _svTaskArg::kString);
        EXPECT_EQ(r.getString() != nullptr, succeeds);
        break;
    case 'y':
        EXPECT_EQ(r.getType(), _svTaskArg::kBytes);
        EXPECT_NE(r.getBytes(), nullptr);
        break;
    default:
        EXPECT_EQ(r.getType(), _svTaskArg::kObject);
        EXPECT_EQ(r.getHolder() != nullptr, succeeds);
    }
    if (letter != 'i' && letter != 'u' && letter != 'p') {
        EXPECT_TRUE(task->get_ResultStatusValid());
        EXPECT_EQ(task->get_ResultSuccess(), succeeds);
    }
    EXPECT_EQ(task->get_TaskSuccess(), succeeds);
}

// The method's log the task kept (its error text).
inline std::string taskLog(sarvik::ClsTask *task) {
    sarvik::XString s;
    task->get_ResultErrorText(s);
    return s.getUtf8();
}

// The method ran: its log opens with its context.
inline void expectMethodLog(sarvik::ClsTask *task, const std::string &context) {
    const std::string log = taskLog(task);
    EXPECT_NE(log.find("SarvikLog:\r\n  " + context + ":\r\n"), std::string::npos) << log;
}

} // namespace tasktest

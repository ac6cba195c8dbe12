// The task wrappers, one per text family. In this program the event router alone makes them: it
// wraps a finished ClsTask for the application's TaskCompleted callback, handing the wrapper a
// reference it has already taken (setImpl), which the wrapper's destructor drops again.
#pragma once

#include "sdk/api/svbase.h"

namespace sarvik {

class ClsTask;

class SvTask : public SvMultiByteBase {
public:
    SvTask();
    ~SvTask() override = default;
    // Takes over one reference on the task in place of the held one; null is ignored.
    void setImpl(ClsTask *task);
};

class SvTaskW : public SvWideCharBase {
public:
    SvTaskW();
    ~SvTaskW() override = default;
    void setImpl(ClsTask *task);
};

class SvTaskU : public SvUtf16Base {
public:
    SvTaskU();
    ~SvTaskU() override = default;
    void setImpl(ClsTask *task);
};

} // namespace sarvik

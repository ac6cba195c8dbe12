#include "sdk/api/svtask.h"

#include "sdk/core/clstask.h"

namespace sarvik {

SvTask::SvTask() : SvMultiByteBase(ClsTask::createNewObject()) {}

void SvTask::setImpl(ClsTask *task) {
    replaceImpl(task);
}

SvTaskW::SvTaskW() : SvWideCharBase(ClsTask::createNewObject()) {}

void SvTaskW::setImpl(ClsTask *task) {
    replaceImpl(task);
}

SvTaskU::SvTaskU() : SvUtf16Base(ClsTask::createNewObject()) {}

void SvTaskU::setImpl(ClsTask *task) {
    replaceImpl(task);
}

} // namespace sarvik

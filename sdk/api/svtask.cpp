/*
 * Gives each task wrapper a fresh ClsTask at construction, which setImpl later swaps, through
 * replaceImpl, for the task it is handed.
 */
#include "sdk/api/svtask.h"

#include "sdk/core/clstask.h"

namespace sarvik {

SvTask::SvTask() : SvMultiByteBase(svCreate(ClsTask::createNewObject)) {}

void SvTask::setImpl(ClsTask *task) {
    replaceImpl(task);
}

SvTaskW::SvTaskW() : SvWideCharBase(svCreate(ClsTask::createNewObject)) {}

void SvTaskW::setImpl(ClsTask *task) {
    replaceImpl(task);
}

SvTaskU::SvTaskU() : SvUtf16Base(svCreate(ClsTask::createNewObject)) {}

void SvTaskU::setImpl(ClsTask *task) {
    replaceImpl(task);
}

} // namespace sarvik

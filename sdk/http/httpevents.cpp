/*
 * Each function takes the event object from the monitor and hands callProgressEvent a lambda that
 * makes the one matching call; with a null monitor nothing is called.
 */
#include "sdk/http/httpevents.h"

#include "sdk/core/progress.h"

namespace sarvik {

void fireHttpBeginSend(ProgressMonitor *pm) {
    if (pm) callProgressEvent(pm->getProgressEvent(), [](ProgressEvent &ev) { ev.peHttpBeginSend(); });
}

// The lambda carries its own copy of the success flag.
void fireHttpEndSend(ProgressMonitor *pm, bool success) {
    if (pm) callProgressEvent(pm->getProgressEvent(), [success](ProgressEvent &ev) { ev.peHttpEndSend(success); });
}

void fireHttpBeginReceive(ProgressMonitor *pm) {
    if (pm) callProgressEvent(pm->getProgressEvent(), [](ProgressEvent &ev) { ev.peHttpBeginReceive(); });
}

void fireHttpEndReceive(ProgressMonitor *pm, bool success) {
    if (pm) callProgressEvent(pm->getProgressEvent(), [success](ProgressEvent &ev) { ev.peHttpEndReceive(success); });
}

} // namespace sarvik

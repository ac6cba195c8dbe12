// The HTTP progress events (begin and end of sending a request and of receiving its response),
// forwarded to the application's event object when the call has a monitor.
#pragma once

namespace sarvik {

class ProgressMonitor;

void fireHttpBeginSend(ProgressMonitor *pm);
void fireHttpEndSend(ProgressMonitor *pm, bool success);
void fireHttpBeginReceive(ProgressMonitor *pm);
void fireHttpEndReceive(ProgressMonitor *pm, bool success);

} // namespace sarvik

// The SSH transport every tunnel of a connection is created from (installed at start-up).
#pragma once

namespace sarvik {

class SshTransport;

// A new client transport without references, or null when memory runs out.
SshTransport *createSshTransport();

} // namespace sarvik

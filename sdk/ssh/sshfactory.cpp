/*
 * Builds the concrete transport, so callers need only the SshTransport name.
 */
#include "sdk/ssh/sshfactory.h"

#include <new>

#include "sdk/ssh/sshtransport.h"

namespace sarvik {

SshTransport *createSshTransport() {
    return new (std::nothrow) SshTransportImpl();
}

} // namespace sarvik

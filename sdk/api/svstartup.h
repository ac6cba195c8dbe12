// The SDK's start-up. Lower layers reach a few implementations that live above them through seams:
// the log's last-JSON-data operations (documents), the PEM container's certificate source
// (certificates) and the TLS engine behind every connection object. svStartup installs them all;
// every program calls it before its first use of the SDK (the Sv… wrappers call it themselves).
// Later calls do nothing; it is safe from any thread.
#pragma once

namespace sarvik {

void svStartup();

} // namespace sarvik

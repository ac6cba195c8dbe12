/*
 * Connects lower layers to implementations above them by installing five hooks in one run-once
 * step.
 */
#include "sdk/api/svstartup.h"

#include <mutex>

#include "sdk/doc/lastjsonops.h"
#include "sdk/http/httppkiclient.h"
#include "sdk/net/sshseam.h"
#include "sdk/pki/cert/pemcertsource.h"
#include "sdk/ssh/sshfactory.h"
#include "sdk/tls/tlschannel.h"

namespace sarvik {

void svStartup() {
    static std::once_flag once;
    // A thread arriving during the installation waits here, so svStartup returns only when the
    // hooks are in place.
    std::call_once(once, [] {
        setLastJsonOps(&jsonObjectLastJsonOps());
        installPemCertificateSource(certificatePemSource());
        SChannelSarvik::setFactory(TlsChannel::createChannel);
        PkiHttpClient::setFactory(HttpPkiClient::create);
        SshTransport::setFactory(createSshTransport);
    });
}

} // namespace sarvik

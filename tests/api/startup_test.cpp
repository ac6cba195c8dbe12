// The SDK's start-up installs the TLS engine, the PEM certificate source and the last-JSON
// operations that lower layers reach through seams, and a second call changes nothing.
#include <gtest/gtest.h>

#include <memory>

#include "sdk/api/svstartup.h"
#include "sdk/core/log.h"
#include "sdk/pki/cert/pemcertsource.h"
#include "sdk/tls/tlschannel.h"

using namespace sarvik;

TEST(Startup, InstallsEverySeamOnce) {
    svStartup();
    std::unique_ptr<SChannelSarvik> channel(SChannelSarvik::createNewObject());
    EXPECT_NE(dynamic_cast<TlsChannel *>(channel.get()), nullptr);
    EXPECT_EQ(pemCertificateSource(), certificatePemSource());
    LogBase log;
    log.updateLastJsonString("smtp.lastStatus", "250");
    EXPECT_NE(log.getLastJsonData(), nullptr);

    // A later call leaves what a caller installed since.
    const SChannelSarvik::Factory own = [] { return new SChannelSarvik(); };
    const SChannelSarvik::Factory previous = SChannelSarvik::setFactory(own);
    svStartup();
    EXPECT_EQ(SChannelSarvik::setFactory(previous), own);
}

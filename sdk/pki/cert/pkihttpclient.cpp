/*
 * Keeps the installed factory in an atomic pointer, so createClient and setFactory can run on
 * different threads without a lock.
 */
#include "sdk/pki/cert/pkihttpclient.h"

#include <atomic>

namespace sarvik {

namespace {

std::atomic<PkiHttpClient::Factory> g_factory{nullptr};

} // namespace

PkiHttpClient *PkiHttpClient::createClient() {
    Factory f = g_factory.load();
    return f ? f() : nullptr;
}

PkiHttpClient::Factory PkiHttpClient::setFactory(Factory factory) {
    return g_factory.exchange(factory);
}

} // namespace sarvik

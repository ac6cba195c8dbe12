// Key text on arbitrary input: the XML RSAKeyValue / DSAKeyValue loaders and the JWK loaders of RSA
// and DSA keys. Whatever loads is a sane key.
#include <cstddef>
#include <cstdint>

#include "fuzzcheck.h"
#include "sdk/core/clsbase.h"
#include "sdk/core/log.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/doc/clsjsonobject.h"
#include "sdk/doc/clsxml.h"
#include "sdk/pubkey/dsakey.h"
#include "sdk/pubkey/rsakey.h"

using namespace sarvik;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    LogNull log;
    StringBuffer text;
    if (!text.appendN(data, size)) return 0;

    ClsXml *xml = ClsXml::createNewObject();
    if (xml && xml->loadXml(text, true, log)) {
        rsa_key rsa;
        if (rsa.loadAnyXml(*xml, log)) check(rsa.isSane(log));
        dsa_key dsa;
        if (dsa.loadAnyXml(*xml, log)) check(dsa.isSane(log));
    }
    if (xml) xml->decRefCount();

    ClsJsonObject *json = ClsJsonObject::createNewObject();
    if (json && json->loadJson(data, static_cast<uint32_t>(size), log)) {
        rsa_key rsa;
        if (rsa.loadAnyJwk_rsa(*json, log)) check(rsa.isSane(log));
        dsa_key dsa;
        if (dsa.loadAnyJwk_dsa(*json, log)) check(dsa.isSane(log));
    }
    if (json) json->decRefCount();
    return 0;
}

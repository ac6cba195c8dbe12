// The client's settings of the request signers: OAuth 1.0a, HTTP signatures, the service signers'
// key and host fragments, the OAuth 2 token endpoint and the SharePoint Online login host.
#include "sdk/core/log.h"
#include "sdk/http/clshttp.h"
#include "sdk/pubkey/clsprivatekey.h"
#include "sdk/pubkey/publickey.h"

namespace sarvik {

namespace {

// Wipes the old text before storing the new, so a replaced secret does not linger in the field. It
// serves ordinary settings too, which keeps one path for all text.
void setText(StringBuffer &field, XString &value) {
    field.secureClear();
    (void)field.setString(value.getUtf8());
}

// Copies the stored text out, so the application never holds a reference into the client's
// settings.
void getText(const StringBuffer &field, XString &out) {
    out.setFromSbUtf8(field);
}

// The key's DER (PKCS#8), wiped when it is released; false for a key that is not RSA.
bool rsaKeyDer(ClsPrivateKey &key, DataBuffer &der, LogBase &log) {
    _svPublicKey copy;
    // The destination is marked secure and emptied before the key is examined. Offering an RSA key
    // and then an EC key therefore ends with false and no key, not with the earlier one still in
    // use.
    der.setSecure(true);
    der.secureClear();
    // Works on a copy, so the application's key object is not altered. The type test stands before
    // the export, so DER of another key type is not stored in these RSA settings.
    if (!key.copyKeyTo(copy, log) || !copy.isRsa()) {
        log.logError("The key is not an RSA private key.");
        return false;
    }
    return copy.toPrivKeyDer(false, der, log);
}

} // namespace

// The name is stored as given, without a check here, so a misspelled method is not reported by
// this call.
void ClsHttp::put_AuthMethod(XString &method) {
    CritSecExitor lock(this);
    setText(m_control.m_authMethod, method);
}

// The getter needs the lock too: setText clears the field before filling it, and an unlocked read
// could fall between the two steps.
void ClsHttp::get_AuthMethod(XString &out) {
    CritSecExitor lock(this);
    getText(m_control.m_authMethod, out);
}

void ClsHttp::put_OAuthConsumerKey(XString &value) {
    CritSecExitor lock(this);
    setText(m_control.m_oauth1.m_consumerKey, value);
}

void ClsHttp::get_OAuthConsumerKey(XString &out) {
    CritSecExitor lock(this);
    getText(m_control.m_oauth1.m_consumerKey, out);
}

void ClsHttp::put_OAuthConsumerSecret(XString &value) {
    CritSecExitor lock(this);
    // Marks the application's own string, which is passed by reference, so it stays marked secure
    // after the call. The same is done for the token secret and the signature configuration.
    value.setSecure(true);
    setText(m_control.m_oauth1.m_consumerSecret, value);
}

void ClsHttp::put_OAuthToken(XString &value) {
    CritSecExitor lock(this);
    setText(m_control.m_oauth1.m_token, value);
}

void ClsHttp::get_OAuthToken(XString &out) {
    CritSecExitor lock(this);
    getText(m_control.m_oauth1.m_token, out);
}

void ClsHttp::put_OAuthTokenSecret(XString &value) {
    CritSecExitor lock(this);
    value.setSecure(true);
    setText(m_control.m_oauth1.m_tokenSecret, value);
}

void ClsHttp::put_OAuthRealm(XString &value) {
    CritSecExitor lock(this);
    setText(m_control.m_oauth1.m_realm, value);
}

void ClsHttp::get_OAuthRealm(XString &out) {
    CritSecExitor lock(this);
    getText(m_control.m_oauth1.m_realm, out);
}

void ClsHttp::put_OAuthCallback(XString &value) {
    CritSecExitor lock(this);
    setText(m_control.m_oauth1.m_callback, value);
}

void ClsHttp::get_OAuthCallback(XString &out) {
    CritSecExitor lock(this);
    getText(m_control.m_oauth1.m_callback, out);
}

void ClsHttp::put_OAuthVerifier(XString &value) {
    CritSecExitor lock(this);
    setText(m_control.m_oauth1.m_verifier, value);
}

void ClsHttp::get_OAuthVerifier(XString &out) {
    CritSecExitor lock(this);
    getText(m_control.m_oauth1.m_verifier, out);
}

void ClsHttp::put_OAuthVersion(XString &value) {
    CritSecExitor lock(this);
    setText(m_control.m_oauth1.m_oauthVersion, value);
}

void ClsHttp::get_OAuthVersion(XString &out) {
    CritSecExitor lock(this);
    getText(m_control.m_oauth1.m_oauthVersion, out);
}

void ClsHttp::put_OAuthSigMethod(XString &value) {
    CritSecExitor lock(this);
    setText(m_control.m_oauth1.m_signatureMethod, value);
}

void ClsHttp::get_OAuthSigMethod(XString &out) {
    CritSecExitor lock(this);
    getText(m_control.m_oauth1.m_signatureMethod, out);
}

void ClsHttp::put_OAuthBodyHash(bool on) {
    CritSecExitor lock(this);
    // A plain flag needs no text helper, but it is still written under the lock like the other
    // OAuth settings.
    m_control.m_oauth1.m_includeBodyHash = on;
}

bool ClsHttp::get_OAuthBodyHash() {
    CritSecExitor lock(this);
    return m_control.m_oauth1.m_includeBodyHash;
}

void ClsHttp::put_OAuthTokenHostWord(XString &value) {
    CritSecExitor lock(this);
    setText(m_control.m_oauth1.m_tokenInHeaderHostWord, value);
}

void ClsHttp::get_OAuthTokenHostWord(XString &out) {
    CritSecExitor lock(this);
    getText(m_control.m_oauth1.m_tokenInHeaderHostWord, out);
}

bool ClsHttp::AddOAuthExtraParam(XString &name, XString &value) {
    CritSecExitor lock(this);
    // Appends without looking for an existing name, so adding "a" twice keeps two entries in the
    // order given. The result is true on every normal return.
    m_control.m_oauth1.m_extraParams.emplace_back(name.getUtf8(), value.getUtf8());
    return true;
}

void ClsHttp::ClearOAuthExtraParams() {
    CritSecExitor lock(this);
    // Drops all the extra parameters together. To change one, clear the list and add the others
    // again.
    m_control.m_oauth1.m_extraParams.clear();
}

bool ClsHttp::SetOAuthRsaKey(ClsPrivateKey &key) {
    CritSecExitor lock(this);
    // The client is locked first and the key second, in the same order as in SetAuthPrivateKey.
    // Code that takes both must keep that order, or two threads could block each other. The key
    // stays locked until its DER has been made.
    CritSecExitor keyLock(key);
    LogContextExitor ctx(this, "SetOAuthRsaKey");
    const bool ok = rsaKeyDer(key, m_control.m_oauth1.m_rsaKeyDer, getLog());
    logSuccessFailure(ok);
    return ok;
}

void ClsHttp::put_HttpSignatureConfig(XString &json) {
    CritSecExitor lock(this);
    // The JSON is treated as a secret and stored as text. It is not parsed here, so malformed
    // input is not reported by this call.
    json.setSecure(true);
    setText(m_control.m_httpSignatureConfig, json);
}

bool ClsHttp::SetAuthPrivateKey(XString &publicKeyId, ClsPrivateKey &key) {
    CritSecExitor lock(this);
    CritSecExitor keyLock(key);
    LogContextExitor ctx(this, "SetAuthPrivateKey");
    HostAuthSettings &settings = m_control.m_hostAuth;
    // The id is stored before the key is tested. If the key is not RSA, the new id remains with an
    // empty key, and the former pair is gone.
    setText(settings.m_authPublicKeyId, publicKeyId);
    const bool ok = rsaKeyDer(key, settings.m_authPrivateKeyDer, getLog());
    logSuccessFailure(ok);
    return ok;
}

void ClsHttp::put_AmazonPayHostPrefix(XString &value) {
    CritSecExitor lock(this);
    setText(m_control.m_hostAuth.m_amazonPayHostPrefix, value);
}

void ClsHttp::get_AmazonPayHostPrefix(XString &out) {
    CritSecExitor lock(this);
    getText(m_control.m_hostAuth.m_amazonPayHostPrefix, out);
}

void ClsHttp::put_DuoHostDomain(XString &value) {
    CritSecExitor lock(this);
    setText(m_control.m_hostAuth.m_duoHostDomain, value);
}

void ClsHttp::get_DuoHostDomain(XString &out) {
    CritSecExitor lock(this);
    getText(m_control.m_hostAuth.m_duoHostDomain, out);
}

void ClsHttp::put_MastercardHost(XString &value) {
    CritSecExitor lock(this);
    setText(m_control.m_hostAuth.m_mastercardHost, value);
}

void ClsHttp::get_MastercardHost(XString &out) {
    CritSecExitor lock(this);
    getText(m_control.m_hostAuth.m_mastercardHost, out);
}

// Kept on the client itself, not in m_control with the signer settings above.
void ClsHttp::put_OAuth2TokenEndpoint(XString &value) {
    CritSecExitor lock(this);
    setText(m_oauth2TokenEndpoint, value);
}

void ClsHttp::get_OAuth2TokenEndpoint(XString &out) {
    CritSecExitor lock(this);
    getText(m_oauth2TokenEndpoint, out);
}

void ClsHttp::put_SharePointLoginHost(XString &value) {
    CritSecExitor lock(this);
    setText(m_sharePointLoginHost, value);
}

void ClsHttp::get_SharePointLoginHost(XString &out) {
    CritSecExitor lock(this);
    getText(m_sharePointLoginHost, out);
}

} // namespace sarvik

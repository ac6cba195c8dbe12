// The pieces of the SharePoint Online login that read what servers answer or build what is sent:
// the cookie service's path in the site's WWW-Authenticate field, the federated realm of a realm
// lookup, the WS-Trust 1.3 (February 2005) request for a security token, and the binary security
// token of its answer (OASIS WS-Security 1.0).
#pragma once

namespace sarvik {

class LogBase;
class StringBuffer;

// The text between `EndPoint="` and the next '"'; false when there is none.
[[nodiscard]] bool sharePointAuthEndpoint(const char *wwwAuthenticate, StringBuffer &endpoint);

// For a realm whose "NameSpaceType" is "Federated" with a non-empty "AuthURL": true, and the
// federation server's endpoint (https, the host of AuthURL, its username-mixed path).
[[nodiscard]] bool federatedStsEndpoint(const StringBuffer &realmJson, StringBuffer &endpoint);

// The compact SOAP 1.2 envelope of the token request, every text XML-escaped, appended to out.
[[nodiscard]] bool buildWsTrustRequest(const char *userName, const char *password, const char *endpoint,
                                       const char *siteUrl, StringBuffer &out);

// The content of the first wsse:BinarySecurityToken element of the answer (entities decoded) into
// token (replaced, marked secure); false, logged, when the answer is no XML or has none.
[[nodiscard]] bool extractBinarySecurityToken(const StringBuffer &soapXml, StringBuffer &token, LogBase &log);

} // namespace sarvik

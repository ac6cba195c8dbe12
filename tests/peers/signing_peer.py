#!/usr/bin/python3
"""An HTTP/1.1 server on loopback that checks the signature a request carries, each by its own
published rules, with Python's own libraries.

Usage: signing_peer.py MODE OUTDIR CONFIG_FILE [--cert CERT --key KEY]
Listens on an ephemeral port of 127.0.0.1 (over TLS with --cert/--key), prints "ready PORT", and
appends one line to OUTDIR/verdicts for every request: "ok PATH" or "bad PATH: REASON". A request
that passes gets 200 (the body names what was checked), any other 401 with the reason. Stops by
itself after 300 seconds; request bodies over 1 MiB are refused.

MODE
  oauth1       OAuth 1.0a (RFC 5849): the base string rebuilt with oauthlib from the request
               (query, Authorization parameters, CONFIG token when the header leaves it out) and
               the HMAC checked; oauth_body_hash against the body's SHA-256.
               CONFIG: consumer_secret, token_secret, token, body_hash (true: every request must
               carry oauth_body_hash)
  httpsig      HTTP signatures: the string to sign rebuilt from the request and CONFIG headers,
               checked with hmac. CONFIG: key_id, key, headers
  amazonpay    AMZN-PAY-RSASSA-PSS: the canonical request rebuilt, the PSS signature (SHA-256,
               salt 20) checked with python3-cryptography against CONFIG public_key_pem;
               CONFIG: key_id
  duo          Duo's HMAC-SHA1 canonical text recomputed with hmac. CONFIG: ikey, skey
  token        An OAuth 2 token endpoint (RFC 7523): the assertion checked with jwcrypto (RS256,
               CONFIG cert_pem's public key, iss, scope, sub or none, lifetime (exp - iat), and an
               aud that names this endpoint's URL); answers CONFIG answer as the JSON body.
  sharepoint   The site, realm lookup, token service and cookie service of a SharePoint Online
               login: CONFIG user, password, site_url, token, cookie, realm (the JSON the realm
               lookup answers), endpoint (the cookie service's path, named in the site's 401),
               probe_status (what the site answers the probe, 401 by default). The token service
               checks the envelope with ElementTree, its To being this server's /extSTS.srf.
"""
import base64
import hashlib
import hmac
import json
import os
import ssl
import sys
import threading
import urllib.parse
import xml.etree.ElementTree as ET
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

MAX_BODY = 1 << 20
MODE, OUTDIR = sys.argv[1], sys.argv[2]
with open(sys.argv[3]) as config_file:
    CONFIG = json.load(config_file)


class Bad(Exception):
    pass


def expect(cond, reason):
    if not cond:
        raise Bad(reason)


def auth_params(value, scheme):
    """The name="value" pairs after the scheme word, split at commas."""
    expect(value.startswith(scheme + " "), "no %s Authorization" % scheme)
    out = {}
    for item in value[len(scheme) + 1:].split(","):
        name, _, quoted = item.strip().partition("=")
        expect(quoted.startswith('"') and quoted.endswith('"'), "unquoted parameter " + name)
        out[name] = quoted[1:-1]
    return out


def check_oauth1(h, body):
    from oauthlib.oauth1.rfc5849 import signature
    params = auth_params(h.headers.get("Authorization", ""), "OAuth")
    sent = urllib.parse.unquote(params.pop("oauth_signature"))
    params.pop("realm", None)
    if "oauth_token" not in params and CONFIG.get("token"):
        params["oauth_token"] = CONFIG["token"]
    expect("oauth_body_hash" in params or not CONFIG.get("body_hash"), "no oauth_body_hash")
    if "oauth_body_hash" in params:
        expect(params["oauth_body_hash"] == base64.b64encode(hashlib.sha256(body).digest()).decode(),
               "oauth_body_hash is not the body's SHA-256")
    query = urllib.parse.urlsplit(h.path).query
    collected = signature.collect_parameters(uri_query=query, body=list(params.items()))
    uri = signature.base_string_uri("http://" + h.headers["Host"] + urllib.parse.urlsplit(h.path).path)
    base = signature.signature_base_string(h.command, uri, signature.normalize_parameters(collected))
    sign = {"HMAC-SHA1": signature.sign_hmac_sha1, "HMAC-SHA256": signature.sign_hmac_sha256}[
        params["oauth_signature_method"]]
    expected = sign(base, CONFIG["consumer_secret"], CONFIG["token_secret"])
    expect(hmac.compare_digest(expected, sent), "signature mismatch over " + base)
    return "oauth1 " + params["oauth_signature_method"]


def check_httpsig(h, body):
    params = auth_params(h.headers.get("Authorization", ""), "Signature")
    expect(params["keyId"] == CONFIG["key_id"], "keyId")
    names = [n.lower() for n in CONFIG["headers"]]
    expect(params["headers"] == " ".join(n for n in names if n != "(body)"), "headers list " + params["headers"])
    lines = []
    for name in names:
        if name == "(request-target)":
            lines.append("(request-target): %s %s" % (h.command.lower(), h.path))
        elif name == "(body)":
            text = body.decode("latin-1")
            lines.append(text[:-1] if text.endswith("\n") else text)
        else:
            expect(name in h.headers, "no %s field" % name)
            lines.append("%s: %s" % (name, h.headers[name]))
    to_sign = "\n".join(lines).encode("latin-1")
    digest = {"hmac-sha256": hashlib.sha256, "hmac-sha384": hashlib.sha384, "hmac-sha512": hashlib.sha512}[
        params["algorithm"]]
    expected = base64.b64encode(hmac.new(CONFIG["key"].encode(), to_sign, digest).digest()).decode()
    expect(hmac.compare_digest(expected, params["signature"]), "signature mismatch over %r" % to_sign)
    return "httpsig " + params["algorithm"]


def aws_encode(text):
    return urllib.parse.quote(text, safe="-_.~")


def canonical_query(query):
    items = sorted(i for i in query.split("&") if i)
    out = []
    for item in items:
        name, eq, value = item.partition("=")
        out.append(aws_encode(name) + "=" + (aws_encode(urllib.parse.unquote_plus(value)) if eq else ""))
    return "&".join(out)


def check_amazonpay(h, body):
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import padding
    value = h.headers.get("Authorization", "")
    expect(value.startswith("AMZN-PAY-RSASSA-PSS "), "no AMZN-PAY-RSASSA-PSS Authorization")
    fields = dict(p.strip().split("=", 1) for p in value[len("AMZN-PAY-RSASSA-PSS "):].split(","))
    expect(fields["PublicKeyId"] == CONFIG["key_id"], "PublicKeyId")
    names = fields["SignedHeaders"].split(";")
    expect(names == sorted(names), "signed headers out of order")
    for name in ("x-amz-pay-date", "x-amz-pay-host", "x-amz-pay-region"):
        expect(name in names, name + " not signed")
    if h.command == "POST":
        key = h.headers.get("x-amz-pay-idempotency-key", "")
        expect(len(key) == 32 and all(c in "0123456789abcdef" for c in key), "idempotency key " + key)
    canon_headers = "".join("%s:%s\n" % (n, " ".join(h.headers[n].split())) for n in names)
    path, _, query = h.path.partition("?")
    canonical = "\n".join([h.command, path, canonical_query(query), canon_headers, fields["SignedHeaders"],
                           hashlib.sha256(body).hexdigest()])
    to_sign = "AMZN-PAY-RSASSA-PSS\n" + hashlib.sha256(canonical.encode()).hexdigest()
    key = serialization.load_pem_public_key(CONFIG["public_key_pem"].encode())
    try:
        key.verify(base64.b64decode(fields["Signature"]), to_sign.encode(),
                   padding.PSS(mgf=padding.MGF1(hashes.SHA256()), salt_length=20), hashes.SHA256())
    except Exception:
        raise Bad("PSS signature does not verify over %r" % canonical)
    return "amazonpay " + fields["SignedHeaders"] + " " + h.headers["x-amz-pay-region"]


def check_duo(h, body):
    value = h.headers.get("Authorization", "")
    expect(value.startswith("Basic "), "no Basic Authorization")
    ikey, _, sig = base64.b64decode(value[6:]).decode().partition(":")
    expect(ikey == CONFIG["ikey"], "integration key")
    path, _, query = h.path.partition("?")
    params = body.decode() if h.command == "POST" else query
    canon = "\n".join([h.headers["Date"], h.command, h.headers["Host"].split(":")[0].lower(), path,
                       canonical_query(params)])
    expected = hmac.new(CONFIG["skey"].encode(), canon.encode(), hashlib.sha1).hexdigest()
    expect(hmac.compare_digest(expected, sig), "HMAC mismatch over %r" % canon)
    return "duo " + h.command


def check_token(h, body):
    from jwcrypto import jwk, jwt
    form = dict(urllib.parse.parse_qsl(body.decode()))
    expect(form.get("grant_type") == "urn:ietf:params:oauth:grant-type:jwt-bearer", "grant_type")
    assertion = form.get("assertion", "")
    expect(all(c not in assertion for c in "=+/"), "assertion is not base64url without padding")
    key = jwk.JWK.from_pem(CONFIG["cert_pem"].encode())
    token = jwt.JWT(jwt=assertion, key=key, algs=["RS256"])
    header = json.loads(token.header)
    expect(header == {"alg": "RS256", "typ": "JWT"}, "header %r" % header)
    claims = json.loads(token.claims)
    for name in ("iss", "scope"):
        expect(claims.get(name) == CONFIG[name], "%s %r" % (name, claims.get(name)))
    aud = "https://%s%s" % (h.headers["Host"], h.path)
    expect(claims.get("aud") == aud, "aud %r" % claims.get("aud"))
    expect(claims.get("sub") == CONFIG.get("sub"), "sub %r" % claims.get("sub"))
    expect(claims["exp"] - claims["iat"] == CONFIG["lifetime"], "lifetime")
    return "token"


SOAP = "http://www.w3.org/2003/05/soap-envelope"
ADDR = "http://www.w3.org/2005/08/addressing"
SECEXT = "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd"
TRUST = "http://schemas.xmlsoap.org/ws/2005/02/trust"
POLICY = "http://schemas.xmlsoap.org/ws/2004/09/policy"


def check_envelope(body, sts_url):
    root = ET.fromstring(body)
    ns = {"s": SOAP, "a": ADDR, "o": SECEXT, "t": TRUST, "wsp": POLICY}
    expect(root.tag == "{%s}Envelope" % SOAP, "root " + root.tag)

    def text(path):
        node = root.find(path, ns)
        expect(node is not None, "missing " + path)
        return node.text

    must = "{%s}mustUnderstand" % SOAP
    expect(text("s:Header/a:Action") == TRUST + "/RST/Issue", "Action")
    expect(root.find("s:Header/a:Action", ns).get(must) == "1", "Action mustUnderstand")
    expect(text("s:Header/a:ReplyTo/a:Address") == ADDR + "/anonymous", "ReplyTo")
    expect(text("s:Header/a:To") == sts_url, "To")
    expect(root.find("s:Header/o:Security", ns).get(must) == "1", "Security mustUnderstand")
    expect(text("s:Header/o:Security/o:UsernameToken/o:Username") == CONFIG["user"], "Username")
    expect(text("s:Header/o:Security/o:UsernameToken/o:Password") == CONFIG["password"], "Password")
    rst = "s:Body/t:RequestSecurityToken/"
    expect(text(rst + "wsp:AppliesTo/a:EndpointReference/a:Address") == CONFIG["site_url"], "AppliesTo")
    expect(text(rst + "t:KeyType") == "http://schemas.xmlsoap.org/ws/2005/05/identity/NoProofKey", "KeyType")
    expect(text(rst + "t:RequestType") == TRUST + "/Issue", "RequestType")
    expect(text(rst + "t:TokenType") == "urn:oasis:names:tc:SAML:1.0:assertion", "TokenType")


def sharepoint(h, body):
    """(status, extra fields, body) for each of the login's requests."""
    path = urllib.parse.urlsplit(h.path).path
    if path == "/GetUserRealm.srf":
        form = dict(urllib.parse.parse_qsl(body.decode()))
        expect(h.command == "POST" and form == {"login": CONFIG["user"], "handler": "1"}, "realm form %r" % form)
        return 200, [("Content-Type", "application/json")], CONFIG["realm"].encode(), "realm"
    if path == "/extSTS.srf":
        expect(h.headers.get("Content-Type") == "application/xml", "STS content type")
        check_envelope(body, "https://%s/extSTS.srf" % h.headers["Host"])
        token = CONFIG["token"].replace("&", "&amp;")
        answer = ('<S:Envelope xmlns:S="%s" xmlns:wsse="%s"><S:Body><wst:RequestSecurityTokenResponse '
                  'xmlns:wst="%s"><wst:RequestedSecurityToken><wsse:BinarySecurityToken Id="Compact0">%s'
                  '</wsse:BinarySecurityToken></wst:RequestedSecurityToken></wst:RequestSecurityTokenResponse>'
                  '</S:Body></S:Envelope>') % (SOAP, SECEXT, TRUST, token)
        return 200, [("Content-Type", "application/soap+xml")], answer.encode(), "sts"
    if path.endswith(CONFIG["endpoint"]):
        expect(h.headers.get("Authorization") == "BPOSIDCRL " + CONFIG["token"], "cookie service Authorization")
        expect(h.headers.get("X-IDCRL_ACCEPTED") == "t", "X-IDCRL_ACCEPTED")
        return 200, [("Set-Cookie", "SPOIDCRL=%s; path=/; HttpOnly" % CONFIG["cookie"])], b"", "cookie"
    if h.headers.get("X-IDCRL_ACCEPTED") == "t":
        return CONFIG.get("probe_status", 401), [("WWW-Authenticate", 'IDCRL Type="BPOSIDCRL", EndPoint="%s", RootDomain="example.test"'
                      % CONFIG["endpoint"])], b"sign in", "probe"
    cookies = h.headers.get("Cookie", "")
    expect("SPOIDCRL=" + CONFIG["cookie"] in cookies, "no identity cookie in %r" % cookies)
    expect("Authorization" not in h.headers and "X-IDCRL_ACCEPTED" not in h.headers, "login fields left over")
    return 200, [], b"welcome", "page"


CHECKS = {"oauth1": check_oauth1, "httpsig": check_httpsig, "amazonpay": check_amazonpay, "duo": check_duo,
          "token": check_token}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, fields, body):
        self.send_response(status)
        for name, value in fields:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def verdict(self, line):
        with open(os.path.join(OUTDIR, "verdicts"), "a") as f:
            f.write(line + "\n")

    def handle_any(self):
        length = int(self.headers.get("Content-Length", "0"))
        if length > MAX_BODY:
            self.reply(413, [], b"too large")
            return
        body = self.rfile.read(length)
        try:
            if MODE == "sharepoint":
                status, fields, out, what = sharepoint(self, body)
            else:
                what = CHECKS[MODE](self, body)
                status, fields = 200, [("Content-Type", "application/json" if MODE == "token" else "text/plain")]
                out = CONFIG["answer"].encode() if MODE == "token" else (what + "\n").encode()
            self.verdict("ok %s %s" % (self.path, what))
            self.reply(status, fields, out)
        except Exception as e:  # a check that fails, whatever raised it
            self.verdict("bad %s: %s" % (self.path, e))
            self.reply(401, [("Content-Type", "text/plain")], ("bad: %s\n" % e).encode())

    do_GET = do_POST = do_PUT = do_DELETE = handle_any


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    if "--cert" in sys.argv:
        ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        ctx.load_cert_chain(sys.argv[sys.argv.index("--cert") + 1], sys.argv[sys.argv.index("--key") + 1])
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    threading.Timer(300, lambda: os._exit(0)).start()
    print("ready %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()

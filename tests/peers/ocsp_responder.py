#!/usr/bin/python3
"""An OCSP responder over HTTP (RFC 6960 appendix A) made with python3-cryptography: listens on
127.0.0.1:PORT, prints "ready PORT", and answers each POSTed application/ocsp-request with a
successful reply, signed by the issuer's key, that LEAF is good. The request's nonce is taken as
python reads it and echoed as the NONCE mode says:

  rfc8954   x509.OCSPNonce of the request's nonce: the extension value is an OCTET STRING that wraps
            it (Nonce ::= OCTET STRING, RFC 8954)
  other     x509.OCSPNonce of another nonce (each octet inverted)
  none      no nonce extension

Each answer prints "echoed HEX" with the nonce extension's value octets as sent ("-" for none).

Usage: ocsp_responder.py PORT ISSUER_CERT ISSUER_KEY LEAF_CERT NONCE
"""
import datetime
import sys
import warnings
from http.server import BaseHTTPRequestHandler, HTTPServer

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.x509 import ocsp

warnings.simplefilter("ignore")

MAX_REQUEST = 65536
NONCE_OID = x509.ObjectIdentifier("1.3.6.1.5.5.7.48.1.2")


def load_cert(path):
    return x509.load_pem_x509_certificate(open(path, "rb").read())


class Responder(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        if length < 0 or length > MAX_REQUEST:
            self.answer(413, "text/plain", b"request too large")
            return
        try:
            request = ocsp.load_der_ocsp_request(self.rfile.read(length))
            nonce = request.extensions.get_extension_for_class(x509.OCSPNonce).value.nonce
        except Exception as e:
            self.answer(400, "text/plain", str(e).encode())
            return
        now = datetime.datetime.utcnow()
        builder = ocsp.OCSPResponseBuilder().add_response(
            cert=LEAF, issuer=ISSUER, algorithm=hashes.SHA1(), cert_status=ocsp.OCSPCertStatus.GOOD,
            this_update=now - datetime.timedelta(hours=1), next_update=now + datetime.timedelta(days=1),
            revocation_time=None, revocation_reason=None).responder_id(ocsp.OCSPResponderEncoding.HASH, ISSUER)
        if MODE != "none":
            echoed = nonce if MODE == "rfc8954" else bytes(b ^ 0xFF for b in nonce)
            builder = builder.add_extension(x509.OCSPNonce(echoed), critical=False)
        reply = builder.sign(KEY, hashes.SHA256())
        sent = [e.value.public_bytes().hex() for e in reply.extensions if e.oid == NONCE_OID]
        print("echoed", sent[0] if sent else "-", flush=True)
        self.answer(200, "application/ocsp-response", reply.public_bytes(serialization.Encoding.DER))

    def answer(self, status, kind, body):
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


PORT = int(sys.argv[1])
ISSUER = load_cert(sys.argv[2])
KEY = serialization.load_pem_private_key(open(sys.argv[3], "rb").read(), None)
LEAF = load_cert(sys.argv[4])
MODE = sys.argv[5]
if MODE not in ("rfc8954", "other", "none"):
    sys.exit("unknown nonce mode " + MODE)
server = HTTPServer(("127.0.0.1", PORT), Responder)
print("ready %d" % PORT, flush=True)
server.serve_forever()

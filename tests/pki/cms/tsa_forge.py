#!/usr/bin/python3
"""A granted TimeStampResp (RFC 3161) over the SHA-256 of a file, signed with any key and
certificate, for the signer checks that `openssl ts -reply` will not let us reach: it refuses to
sign with a certificate that lacks the timeStamping extended key usage.

Usage: tsa_forge.py KEY.pem CERT.pem DATAFILE OUT.tsr
The TSTInfo carries no nonce; the signature is ECDSA or RSA PKCS#1 v1.5 with SHA-256 over signed
attributes holding the content type and the message digest.
"""
import datetime
import hashlib
import sys

from asn1crypto import cms, pem, tsp, x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, padding, rsa

key_path, cert_path, data_path, out_path = sys.argv[1:5]
key = serialization.load_pem_private_key(open(key_path, "rb").read(), None)
_, _, cert_der = pem.unarmor(open(cert_path, "rb").read())
cert = x509.Certificate.load(cert_der)

tst = tsp.TSTInfo({
    "version": "v1",
    "policy": "1.2.3.4.1",
    "message_imprint": {
        "hash_algorithm": {"algorithm": "sha256"},
        "hashed_message": hashlib.sha256(open(data_path, "rb").read()).digest(),
    },
    "serial_number": 4242,
    "gen_time": datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0),
})
content = tst.dump()
attrs = cms.CMSAttributes([
    {"type": "content_type", "values": ["tst_info"]},
    {"type": "message_digest", "values": [hashlib.sha256(content).digest()]},
])
if isinstance(key, ec.EllipticCurvePrivateKey):
    signature = key.sign(attrs.dump(), ec.ECDSA(hashes.SHA256()))
    sig_alg = "sha256_ecdsa"
elif isinstance(key, rsa.RSAPrivateKey):
    signature = key.sign(attrs.dump(), padding.PKCS1v15(), hashes.SHA256())
    sig_alg = "sha256_rsa"
else:
    sys.exit("unsupported key")

signer = cms.SignerInfo({
    "version": "v1",
    "sid": cms.SignerIdentifier({"issuer_and_serial_number": {
        "issuer": cert.issuer, "serial_number": cert.serial_number}}),
    "digest_algorithm": {"algorithm": "sha256"},
    "signed_attrs": attrs,
    "signature_algorithm": {"algorithm": sig_alg},
    "signature": signature,
})
signed = cms.SignedData({
    "version": "v3",
    "digest_algorithms": [{"algorithm": "sha256"}],
    "encap_content_info": {"content_type": "tst_info", "content": cms.ParsableOctetString(content)},
    "certificates": [cert],
    "signer_infos": [signer],
})
reply = tsp.TimeStampResp({
    "status": {"status": "granted"},
    "time_stamp_token": {"content_type": "signed_data", "content": signed},
})
open(out_path, "wb").write(reply.dump())

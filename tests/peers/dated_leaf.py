#!/usr/bin/python3
"""Issues a P-256 leaf for localhost valid from NOW+FROM days to NOW+TO days, or with a sixth
argument a CA certificate under that certificate's subject name.

Usage: dated_leaf.py ISSUER.crt ISSUER.key NAME FROM_DAYS TO_DAYS [SUBJECT.crt]
(writes NAME.crt, NAME.key)
"""
import datetime
import ipaddress
import sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

issuer_cert = x509.load_pem_x509_certificate(open(sys.argv[1], "rb").read())
issuer_key = serialization.load_pem_private_key(open(sys.argv[2], "rb").read(), None)
name, start, end = sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
key = ec.generate_private_key(ec.SECP256R1())
now = datetime.datetime.now(datetime.timezone.utc)
builder = (
    x509.CertificateBuilder()
    .issuer_name(issuer_cert.subject)
    .public_key(key.public_key())
    .serial_number(x509.random_serial_number())
    .not_valid_before(now + datetime.timedelta(days=start))
    .not_valid_after(now + datetime.timedelta(days=end))
)
if len(sys.argv) > 6:
    subject = x509.load_pem_x509_certificate(open(sys.argv[6], "rb").read()).subject
    builder = builder.subject_name(subject).add_extension(x509.BasicConstraints(ca=True, path_length=None), True)
else:
    builder = (
        builder.subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "localhost")]))
        .add_extension(x509.SubjectAlternativeName([x509.DNSName("localhost"),
                                                    x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]), False)
        .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), False)
        .add_extension(x509.BasicConstraints(ca=False, path_length=None), True)
    )
cert = builder.sign(issuer_key, hashes.SHA256())
open(name + ".crt", "wb").write(cert.public_bytes(serialization.Encoding.PEM))
open(name + ".key", "wb").write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                                  serialization.NoEncryption()))

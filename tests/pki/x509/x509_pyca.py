#!/usr/bin/python3
"""Prints one line per certificate file of python3-cryptography-vectors' x509/ and x509/custom/
folders that python3-cryptography loads: the file, then its DER, serial number, subject and issuer
Name DER, validity as Unix seconds, and the subject and authority key identifiers ("-" when absent,
"err" when python cannot read the extensions), separated by spaces. Files it cannot load print the file
and "refused"."""
import os
import sys
import warnings

from cryptography import x509
from cryptography.hazmat.primitives import serialization

warnings.simplefilter("ignore")
import cryptography_vectors  # noqa: E402

root = os.path.join(os.path.dirname(cryptography_vectors.__file__), "x509")


def load(data):
    if b"-----BEGIN CERTIFICATE-----" in data:
        return x509.load_pem_x509_certificate(data)
    return x509.load_der_x509_certificate(data)


def ext_hex(cert, cls, attr):
    try:
        extensions = cert.extensions
    except Exception:
        return "err"  # another extension does not parse: python reads none of them
    try:
        value = getattr(extensions.get_extension_for_class(cls).value, attr)
        return value.hex() if value else "-"
    except x509.ExtensionNotFound:
        return "-"


for folder in (root, os.path.join(root, "custom")):
    for name in sorted(os.listdir(folder)):
        path = os.path.join(folder, name)
        if not os.path.isfile(path) or not name.endswith((".pem", ".der", ".crt", ".cer")):
            continue
        data = open(path, "rb").read()
        if b"-----BEGIN" in data and b"-----BEGIN CERTIFICATE-----" not in data:
            continue
        try:
            c = load(data)
            der = c.public_bytes(serialization.Encoding.DER)
            fields = [
                der.hex(),
                "%x" % c.serial_number if c.serial_number >= 0 else "neg",
                c.subject.public_bytes().hex(),
                c.issuer.public_bytes().hex(),
                str(int(c.not_valid_before.replace(tzinfo=__import__("datetime").timezone.utc).timestamp())),
                str(int(c.not_valid_after.replace(tzinfo=__import__("datetime").timezone.utc).timestamp())),
                ext_hex(c, x509.SubjectKeyIdentifier, "digest"),
                ext_hex(c, x509.AuthorityKeyIdentifier, "key_identifier"),
            ]
            print(path, " ".join(fields))
        except Exception:
            print(path, "refused")
sys.stdout.flush()

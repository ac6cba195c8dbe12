"""Reads one Base64 certificate per line on stdin and prints, per line, the DER of its subject and
issuer names as python3-cryptography gives them (hex) and its serial number as `openssl x509
-serial` writes it (upper-case hex, "-" before a negative one), space-separated, or "-" when it
cannot load the certificate."""
import base64
import sys

from cryptography import x509

for line in sys.stdin:
    line = line.strip()
    try:
        cert = x509.load_der_x509_certificate(base64.b64decode(line))
        serial = cert.serial_number
        print(cert.subject.public_bytes().hex(), cert.issuer.public_bytes().hex(),
              ("-" if serial < 0 else "") + format(abs(serial), "X"))
    except Exception:  # noqa: BLE001 - any refusal just means "no reference value"
        print("-")
    sys.stdout.flush()

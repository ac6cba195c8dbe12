#!/usr/bin/python3
"""Makes S/MIME messages with the openssl tool and python3-cryptography from the test PKI, and
prints what openssl reads in each.

Usage: smime_messages.py PKIDIR OUTDIR

Every message is signed by srv (an RSA leaf under the test root) and/or encrypted to srv. For each,
OUTDIR/<name>.eml is written and one line printed, tab-separated:
  name, signed layers, encrypted layers, openssl's signature verdict (1/0, signatures only),
  signer serial (upper-case hex, "-" when unsigned), signing time as UTCTime text ("-" when none),
  the innermost body text.
A message that cannot be made prints its name, a tab and "unavailable: " with the reason."""
import email
import os
import re
import subprocess
import sys
import tempfile

pki, out = sys.argv[1], sys.argv[2]
os.makedirs(out, exist_ok=True)
CERT, KEY = os.path.join(pki, "srv.crt"), os.path.join(pki, "srv.key")
MONTHS = "Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec".split()


def run(args, data=None, check=True):
    return subprocess.run(args, input=data, stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=check)


def content(name):
    body = "hello from %s" % name
    return ("Content-Type: text/plain; charset=us-ascii\r\n\r\n%s\r\n" % body).encode(), body


def signer_facts(smime):
    """(verdict, serial, signing time) of the signed S/MIME message, as openssl reads it."""
    with tempfile.TemporaryDirectory() as tmp:
        signer = os.path.join(tmp, "signer.pem")
        ok = run(["openssl", "cms", "-verify", "-noverify", "-out", os.devnull], smime, check=False).returncode == 0
        # The message carries srv's certificate alone.
        p7 = run(["openssl", "smime", "-pk7out"], smime).stdout
        run(["openssl", "pkcs7", "-print_certs", "-out", signer], p7)
        serial = run(["openssl", "x509", "-noout", "-serial", "-in", signer]).stdout.decode().split("=")[1].strip()
        printed = run(["openssl", "cms", "-cmsout", "-print", "-noout"], smime).stdout.decode()
    m = re.search(r"object: signingTime.*?UTCTIME:(\w+) +(\d+) (\d\d):(\d\d):(\d\d) (\d{4}) GMT", printed, re.S)
    when = "-"
    if m:
        when = "%s%02d%02d%s%s%sZ" % (m.group(6)[2:], MONTHS.index(m.group(1)) + 1, int(m.group(2)), m.group(3),
                                      m.group(4), m.group(5))
    return ok, serial.lstrip("0").upper() or "0", when


def encapsulated(smime):
    """The content an opaque signed S/MIME message encapsulates, as its DER holds it."""
    from asn1crypto import cms as asn1cms
    pem = run(["openssl", "smime", "-pk7out"], smime).stdout
    der = run(["openssl", "pkcs7", "-outform", "DER"], pem).stdout
    return asn1cms.ContentInfo.load(der)["content"]["encap_content_info"]["content"].native or b""


def headers(smime, subject):
    return b"From: a@example.com\r\nTo: b@example.com\r\nSubject: " + subject.encode() + b"\r\n" + smime


def smime_sign(data, *extra):
    return run(["openssl", "smime", "-sign", "-signer", CERT, "-inkey", KEY, *extra], data).stdout


def cms_sign(data, *extra):
    return run(["openssl", "cms", "-sign", "-signer", CERT, "-inkey", KEY, *extra], data).stdout


def encrypt(tool, data, *extra):
    recipient = [] if "-recip" in extra else [CERT]
    return run(["openssl", tool, "-encrypt", *extra, *recipient], data).stdout


def pyca(data, detached):
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.serialization import pkcs7
    cert = x509.load_pem_x509_certificate(open(CERT, "rb").read())
    key = serialization.load_pem_private_key(open(KEY, "rb").read(), None)
    options = [pkcs7.PKCS7Options.DetachedSignature] if detached else []
    return pkcs7.PKCS7SignatureBuilder().set_data(data).add_signer(cert, key, hashes.SHA256()).sign(
        serialization.Encoding.SMIME, options)


MAKERS = {
    "smime_sign_detached": (1, 0, lambda d: smime_sign(d)),
    "smime_sign_nodetach": (1, 0, lambda d: smime_sign(d, "-nodetach")),
    "cms_sign_sha256": (1, 0, lambda d: cms_sign(d, "-md", "sha256")),
    "cms_sign_sha384": (1, 0, lambda d: cms_sign(d, "-md", "sha384")),
    "cms_sign_sha512": (1, 0, lambda d: cms_sign(d, "-md", "sha512")),
    "cms_sign_pss": (1, 0, lambda d: cms_sign(d, "-md", "sha256", "-keyopt", "rsa_padding_mode:pss")),
    "smime_encrypt_aes256": (0, 1, lambda d: encrypt("smime", d, "-aes256")),
    "smime_encrypt_des3": (0, 1, lambda d: encrypt("smime", d, "-des3")),
    "cms_encrypt_oaep": (0, 1, lambda d: encrypt("cms", d, "-aes128", "-recip", CERT, "-keyopt", "rsa_padding_mode:oaep")),
    "sign_then_encrypt": (1, 1, lambda d: encrypt("smime", smime_sign(d), "-aes256")),
    "pyca_detached": (1, 0, lambda d: pyca(d, True)),
    "pyca_opaque": (1, 0, lambda d: pyca(d, False)),
}

for name, (signed, encrypted, make) in MAKERS.items():
    data, body = content(name)
    try:
        smime = make(data)
    except (subprocess.CalledProcessError, ImportError, ValueError) as e:
        print("%s\tunavailable: %s" % (name, getattr(e, "stderr", b"") or e))
        continue
    with open(os.path.join(out, name + ".eml"), "wb") as f:
        f.write(headers(smime, name))
    signed_text = smime
    if encrypted:
        signed_text = run(["openssl", "cms", "-decrypt", "-recip", CERT, "-inkey", KEY], smime).stdout
    verdict, serial, when = signer_facts(signed_text) if signed else (True, "-", "-")
    # The innermost body as Python's email reads it.
    inner = signed_text
    if signed:
        outer = email.message_from_bytes(signed_text)
        inner = encapsulated(signed_text) if outer.get_content_type().endswith("pkcs7-mime") else \
            outer.get_payload()[0].as_bytes()
    # Python's email reads the innermost part; the message's own text is what was put in.
    payload = email.message_from_bytes(inner).get_payload(decode=True) or b""
    text = payload.decode().rstrip("\r\n")
    print("\t".join([name, str(signed), str(encrypted), "1" if verdict else "0", serial, when, text or "-"]))

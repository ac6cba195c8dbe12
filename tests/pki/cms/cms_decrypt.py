#!/usr/bin/python3
"""Encrypted CMS messages for the decryption tests, made by others' code.

Usage:
  cms_decrypt.py messages PKIDIR OUTDIR
      EnvelopedData made by `openssl cms -encrypt` to the test PKI's leaves (OUTDIR/msg.txt and
      OUTDIR/big.bin are the inputs), AES-GCM EnvelopedData built with asn1crypto and
      python3-cryptography's AESGCM, and PKCS#12 files made by `openssl pkcs12 -export`, whose
      EncryptedData parts are then written as below.
  cms_decrypt.py p12 OUTDIR FILE|FOLDER...
      The EncryptedData parts of the PKCS#12 files (every *.p12 of a folder).

Every message is written to OUTDIR/<name>.der and printed as one line of tab-separated fields:
  <name>  env   <input file name>  <leaf>                   an EnvelopedData that decrypts to it
                                                            with the key of that leaf alone
  <name>  gcm   ok|refused  <content key in hex>          a GCM EnvelopedData to srv
  <name>  iv    ok|refused  <source>  <IV length>           <source> (an EnvelopedData to srv or a
                                                            PBES2 EncryptedData part) with its IV
                                                            rewritten to that many bytes
  <name>  p12   <password>  <bags>                          one EncryptedData part of a PKCS#12 file
                                                            ("(none)" when openssl took no password, which
                                                            differs from an empty one)
where <bags> lists the SafeBags `openssl pkcs12 -info -nodes` printed for that part, in order and
comma-separated: cert:<sha256 of the certificate DER>, key, shrouded, or bag. A message that cannot
be made prints its name, a tab and "unavailable: " with the reason.
"""
import glob
import hashlib
import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
LEGACY = dict(os.environ, OPENSSL_CONF=os.path.join(HERE, "..", "..", "peers", "openssl-legacy.cnf"))
# The test passwords of the published files and of the files made here.
PASSWORDS = ["password", "cryptography", "test-only", ""]


def run(args, data=None, env=None):
    return subprocess.run(args, input=data, stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=True,
                          env=env).stdout


def unavailable(name, e):
    detail = e.stderr.decode(errors="replace") if isinstance(e, subprocess.CalledProcessError) else str(e)
    print("%s\tunavailable: %s" % (name, detail.replace("\n", " ")[:200]))


def pem_blocks(text):
    return re.findall(r"-----BEGIN ([A-Z ]+)-----\n(.*?)-----END", text, re.S)


def p12_parts(label, path, out):
    """Writes each EncryptedData of the AuthenticatedSafe and prints its line."""
    import base64
    from asn1crypto import pkcs12
    for password in PASSWORDS:
        r = subprocess.run(["openssl", "pkcs12", "-info", "-nodes", "-in", path, "-passin", "pass:" + password],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=LEGACY)
        if r.returncode == 0:
            break
    else:
        print("%s\tunavailable: no known password opens %s" % (label, path))
        return
    if password == "" and subprocess.run(["openssl", "pkcs12", "-info", "-nodes", "-nomacver", "-in", path, "-passin",
                                          "pass:"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                         env=LEGACY).returncode != 0:
        # openssl took no password at all: it tries none first when the MAC verifies without one.
        password = None
    # stderr names the parts and their bags in order, stdout holds one PEM block per bag.
    blocks = iter(pem_blocks(r.stdout.decode(errors="replace")))
    parts = []
    for line in r.stderr.decode(errors="replace").splitlines():
        if line.startswith("PKCS7 Data"):
            parts.append(None)
        elif line.startswith("PKCS7 Encrypted data"):
            parts.append([])
        elif line.startswith(("Certificate bag", "Key bag", "Shrouded Keybag")):
            kind, body = next(blocks, (None, None))
            entry = "bag"
            if line.startswith("Certificate bag") and kind == "CERTIFICATE":
                entry = "cert:" + hashlib.sha256(base64.b64decode(body)).hexdigest()
            elif line.startswith("Key bag"):
                entry = "key"
            elif line.startswith("Shrouded Keybag"):
                entry = "shrouded"
            if parts and parts[-1] is not None:
                parts[-1].append(entry)
    infos = list(pkcs12.Pfx.load(open(path, "rb").read()).authenticated_safe)
    if len(infos) != len(parts):
        print("%s\tunavailable: openssl printed %d parts of %d" % (label, len(parts), len(infos)))
        return
    n = 0
    for info, bags in zip(infos, parts):
        if info["content_type"].native != "encrypted_data":
            continue
        name = "%s-%d" % (label, n)
        n += 1
        with open(os.path.join(out, name + ".der"), "wb") as f:
            f.write(info.dump())
        print("%s\tp12\t%s\t%s" % (name, "(none)" if password is None else password, ",".join(bags)))


def p12_files(out, items):
    for item in items:
        files = sorted(glob.glob(os.path.join(item, "*.p12"))) if os.path.isdir(item) else [item]
        for path in files:
            label = ("p12-pkits-" if "PKITS_data" in path else "p12-pyca-") + os.path.basename(path)[:-4]
            try:
                p12_parts(label, path, out)
            except Exception as e:  # noqa: BLE001 - reported to the test, which decides
                unavailable(label, e)


def envelopes(pki, out):
    def p(name):
        return os.path.join(pki, name + ".crt")

    msg = os.path.join(out, "msg.txt")
    with open(msg, "wb") as f:
        f.write(b"Billets pour la soiree du 14 decembre.\r\n")
    big = os.path.join(out, "big.bin")
    with open(big, "wb") as f:
        f.write(bytes(range(256)) * 300 + b"tail")
    one, three = [p("srv")], [p("srv"), p("client-rsa"), p("wronghost")]
    oaep = ["-keyopt", "rsa_padding_mode:oaep"]
    # Messages to three recipients are opened with the third recipient's key, or the second's
    # when they name the recipients by key identifier.
    made = []
    for cipher in ("aes128", "aes192", "aes256", "des3"):
        made += [("env-%s-1" % cipher, ["-" + cipher] + one, msg, None, "srv"),
                 ("env-%s-3" % cipher, ["-" + cipher] + three, msg, None, "wronghost")]
    for cipher in ("des", "rc2-40", "rc2-64", "rc2-128", "rc4"):
        made += [("env-%s-1" % cipher, ["-" + cipher] + one, msg, LEGACY, "srv"),
                 ("env-%s-3" % cipher, ["-" + cipher] + three, msg, LEGACY, "wronghost")]
    made += [
        ("env-oaep-sha1", ["-aes256", "-recip", p("srv")] + oaep, msg, None, "srv"),
        ("env-oaep-sha256", ["-aes256", "-recip", p("srv")] + oaep + ["-keyopt", "rsa_oaep_md:sha256"], msg, None,
         "srv"),
        ("env-oaep-sha384-mgf1-sha256", ["-aes128", "-recip", p("srv")] + oaep +
         ["-keyopt", "rsa_oaep_md:sha384", "-keyopt", "rsa_mgf1_md:sha256"], msg, None, "srv"),
        ("env-oaep-label", ["-aes256", "-recip", p("srv")] + oaep +
         ["-keyopt", "rsa_oaep_md:sha256", "-keyopt", "rsa_oaep_label:71756f7276656c"], msg, None, "srv"),
        ("env-keyid", ["-keyid", "-aes256"] + three, msg, None, "client-rsa"),
        ("env-stream", ["-stream", "-binary", "-aes256"] + one, big, None, "srv"),
        ("env-stream-keyid", ["-stream", "-binary", "-keyid", "-des3"] + three, big, None, "client-rsa"),
        ("env-rsa-and-ec", ["-aes256", p("srv-p256"), p("srv")], msg, None, "srv"),
        ("refuse-ec-only", ["-aes256", p("srv-p256")], msg, None, "-"),
        ("refuse-gcm", ["-aes-256-gcm", p("srv")], msg, None, "-"),
    ]
    for name, args, infile, env, leaf in made:
        try:
            run(["openssl", "cms", "-encrypt", "-in", infile, "-outform", "DER", "-out",
                 os.path.join(out, name + ".der")] + args, env=env)
            print("%s\tenv\t%s\t%s" % (name, os.path.basename(infile), leaf))
        except Exception as e:  # noqa: BLE001
            unavailable(name, e)


def gcm_envelopes(pki, out):
    """AES-256-GCM EnvelopedData (RFC 5084) to srv, and ones whose tag must not verify."""
    from asn1crypto import algos, cms, core, x509
    from cryptography import x509 as pyx509
    from cryptography.hazmat.primitives.asymmetric import padding
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM

    class GcmParameters(core.Sequence):
        _fields = [("aes_nonce", core.OctetString), ("aes_icvlen", core.Integer, {"default": 12})]

    cert_der = run(["openssl", "x509", "-in", os.path.join(pki, "srv.crt"), "-outform", "DER"])
    cert = x509.Certificate.load(cert_der)
    public = pyx509.load_der_x509_certificate(cert_der).public_key()
    data = b"Billets en GCM pour la soiree du 14 decembre.\r\n" * 3

    def envelope(name, icv_len, mutate, verdict, nonce_len=12, written=lambda n: n):
        key, nonce = os.urandom(32), os.urandom(nonce_len)
        sealed = AESGCM(key).encrypt(nonce, data, None)
        text, tag = sealed[:-16], sealed[-16:][:icv_len]
        content = mutate(text, tag)
        params = GcmParameters({"aes_nonce": written(nonce), "aes_icvlen": icv_len})
        ktri = cms.KeyTransRecipientInfo({
            "version": "v0",
            "rid": cms.RecipientIdentifier(name="issuer_and_serial_number", value=cms.IssuerAndSerialNumber({
                "issuer": cert.issuer, "serial_number": cert.serial_number})),
            "key_encryption_algorithm": cms.KeyEncryptionAlgorithm({"algorithm": "rsaes_pkcs1v15"}),
            "encrypted_key": public.encrypt(key, padding.PKCS1v15()),
        })
        enveloped = cms.EnvelopedData({
            "version": "v0",
            "recipient_infos": [cms.RecipientInfo(name="ktri", value=ktri)],
            "encrypted_content_info": cms.EncryptedContentInfo({
                "content_type": "data",
                "content_encryption_algorithm": algos.EncryptionAlgorithm({
                    "algorithm": "aes256_gcm", "parameters": params}),
                "encrypted_content": content,
            }),
        })
        info = cms.ContentInfo({"content_type": "enveloped_data", "content": enveloped})
        with open(os.path.join(out, name + ".der"), "wb") as f:
            f.write(info.dump())
        print("%s\tgcm\t%s\t%s" % (name, verdict, key.hex()))

    def flip(b, i):
        return b[:i] + bytes([b[i] ^ 0x01]) + b[i + 1:]

    envelope("gcm-icv16", 16, lambda t, g: t + g, "ok")
    envelope("gcm-icv12", 12, lambda t, g: t + g, "ok")
    envelope("gcm-flipped-text", 16, lambda t, g: flip(t, 5) + g, "refused")
    envelope("gcm-flipped-tag", 16, lambda t, g: t + flip(g, 15), "refused")
    envelope("gcm-no-tag", 16, lambda t, g: t, "refused")
    envelope("gcm-shorter-than-tag", 16, lambda t, g: g[:10], "refused")
    # GCM takes a nonce of any length but none (SP 800-38D); 12 bytes is the usual one.
    for n in (8, 16, 17, 100):
        envelope("gcm-nonce-%d" % n, 16, lambda t, g: t + g, "ok", n)
    envelope("gcm-nonce-0", 16, lambda t, g: t + g, "refused", 12, lambda n: b"")
    with open(os.path.join(out, "gcm.txt"), "wb") as f:
        f.write(data)


def iv_variants(out):
    """openssl's EnvelopedData (AES-256, triple DES, RC2) and a PBES2 EncryptedData part (AES-256) with
    the content-encryption IV rewritten to other lengths: the original's first bytes, or the original
    followed by more bytes, so that an IV cut to one block still decrypts the original content."""
    from asn1crypto import algos, cms, core

    def resized(iv, n):
        return iv[:n] if n <= len(iv) else iv + bytes(range(1, n - len(iv) + 1))

    def rewrite(source, lengths, content_alg, set_iv):
        with open(os.path.join(out, source + ".der"), "rb") as f:
            original = f.read()
        for n in lengths:
            info = cms.ContentInfo.load(original)
            alg = content_alg(info)
            block = 16 if "aes" in alg.encryption_cipher else 8
            set_iv(alg, resized(alg.encryption_iv, n))
            name = "iv-%s-%d" % (source, n)
            with open(os.path.join(out, name + ".der"), "wb") as f:
                f.write(info.dump(force=True))
            print("%s\tiv\t%s\t%s\t%d" % (name, "ok" if n == block else "refused", source, n))

    def enveloped(info):
        return info["content"]["encrypted_content_info"]["content_encryption_algorithm"]

    def pbes2_scheme(info):
        return info["content"]["encrypted_content_info"]["content_encryption_algorithm"]["parameters"][
            "encryption_scheme"]

    def octets(alg, iv):
        alg["parameters"] = core.OctetString(iv)

    def rc2(alg, iv):
        alg["parameters"] = algos.Rc2Params({"rc2_parameter_version": alg["parameters"]["rc2_parameter_version"].native,
                                             "iv": iv})

    for source, lengths, set_iv in (("env-aes256-1", (16, 0, 8, 15, 17, 100), octets),
                                    ("env-des3-1", (8, 0, 7, 9, 16), octets),
                                    ("env-rc2-128-1", (8, 0, 7, 9, 16), rc2)):
        try:
            rewrite(source, lengths, enveloped, set_iv)
        except Exception as e:  # noqa: BLE001
            unavailable("iv-" + source, e)
    try:
        rewrite("p12-export-default-0", (16, 0, 8, 15, 17, 100), pbes2_scheme, octets)
    except Exception as e:  # noqa: BLE001
        unavailable("iv-p12-export-default-0", e)


def exported_p12(pki, out):
    """PKCS#12 files of openssl pkcs12 -export: its default, -legacy, and each PKCS#12 PBE for the certificates."""
    key, crt = os.path.join(pki, "srv.key"), os.path.join(pki, "srv.crt")
    chain = os.path.join(pki, "inter.crt")
    variants = [("default", []), ("legacy", ["-legacy"])] + [
        (pbe.lower(), ["-certpbe", pbe, "-keypbe", "PBE-SHA1-3DES"]) for pbe in
        ("PBE-SHA1-RC2-40", "PBE-SHA1-RC2-128", "PBE-SHA1-RC4-40", "PBE-SHA1-RC4-128", "PBE-SHA1-3DES",
         "PBE-SHA1-2DES")]
    variants.append(("nopass-pbe-sha1-3des", ["-certpbe", "PBE-SHA1-3DES", "-keypbe", "PBE-SHA1-3DES"]))
    for name, args in variants:
        path = os.path.join(out, "export-%s.p12" % name)
        password = "" if name.startswith("nopass") else "test-only"
        try:
            run(["openssl", "pkcs12", "-export", "-in", crt, "-inkey", key, "-certfile", chain, "-out", path,
                 "-passout", "pass:" + password] + args, env=LEGACY)
        except Exception as e:  # noqa: BLE001
            unavailable("p12-export-" + name, e)
            continue
        p12_parts("p12-export-" + name, path, out)


def main():
    if len(sys.argv) >= 4 and sys.argv[1] == "messages":
        pki, out = sys.argv[2], sys.argv[3]
        os.makedirs(out, exist_ok=True)
        envelopes(pki, out)
        try:
            gcm_envelopes(pki, out)
        except Exception as e:  # noqa: BLE001
            unavailable("gcm", e)
        exported_p12(pki, out)
        iv_variants(out)
    elif len(sys.argv) >= 4 and sys.argv[1] == "p12":
        os.makedirs(sys.argv[2], exist_ok=True)
        p12_files(sys.argv[2], sys.argv[3:])
    else:
        sys.exit(__doc__)


main()

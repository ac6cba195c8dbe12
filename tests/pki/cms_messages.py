#!/usr/bin/python3
"""Makes CMS messages with the openssl tool, GnuTLS's certtool and python3-cryptography, signed by and
encrypted to the test PKI's leaves, and prints what `openssl cms -cmsout -print` reads in each.

Usage: cms_messages.py PKIDIR OUTDIR

For every message OUTDIR/<name>.der is written and one line is printed: the name, a tab, then the
fields below separated by spaces, in message order:
  type=2 digest=OID... content=LEN:SHA256|- cert=SERIAL... signer=SID;DIGESTOID;SIGOID;md=HEX|-;sig=HEX...
  type=3 recipient=RID;KEYENCOID;key=HEX... alg=OID;iv=HEX|- content=LEN:SHA256 skipped=KIND...
SID and RID are "ias:SERIAL:ISSUERCN" (spaces of the CN as '+') or "ski:HEX"; serial numbers are
upper-case hexadecimal without leading zeros; other hexadecimal is lower case.
The contents are read with asn1crypto (openssl shortens long dumps). A message that cannot be made prints its name, a tab and "unavailable: " with the reason."""
import base64
import hashlib
import os
import re
import subprocess
import sys

pki, out = sys.argv[1], sys.argv[2]
os.makedirs(out, exist_ok=True)
HEXLINE = re.compile(r"^\s*[0-9a-f]{4} - ((?:[0-9a-f]{2}[ -]){1,16})")
ALG = re.compile(r"algorithm: .*\(([0-9.]+)\)")


def p(name):
    return os.path.join(pki, name)


def run(args, data=None):
    return subprocess.run(args, input=data, stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=True).stdout


def hexdump(lines, i):
    """The bytes of the hex dump starting at lines[i]; returns (hex, next index)."""
    acc = ""
    while i < len(lines):
        m = HEXLINE.match(lines[i])
        if not m:
            break
        acc += m.group(1).replace("-", " ").replace(" ", "")
        i += 1
    return acc, i


def asn1_content(der):
    """LEN:SHA256 of the encapsulated or encrypted content, "-" when there is none."""
    from asn1crypto import cms as asn1cms
    info = asn1cms.ContentInfo.load(der)
    if info["content_type"].native == "signed_data":
        data = info["content"]["encap_content_info"]["content"]
    else:
        data = info["content"]["encrypted_content_info"]["encrypted_content"]
    if data.native is None:
        return "-"
    data = data.native
    return "%d:%s" % (len(data), hashlib.sha256(data).hexdigest())


def serial_hex(text):
    text = text.strip()
    value = int(text, 16) if text.startswith("0x") else int(text.split()[0])
    return "%X" % value


def summarize(der):
    text = run(["openssl", "cms", "-cmsout", "-print", "-inform", "DER"], der).decode()
    lines = text.splitlines()
    fields, section, cur = [], None, None
    i = 0
    while i < len(lines):
        s = lines[i].strip()
        i += 1
        if s.startswith("contentType: pkcs7-signedData"):
            fields.append("type=2")
        elif s.startswith("contentType: pkcs7-envelopedData"):
            fields.append("type=3")
        elif s in ("digestAlgorithms:", "certificates:", "signerInfos:", "recipientInfos:", "crls:",
                   "encryptedContentInfo:"):
            section = s[:-1]
        elif section == "digestAlgorithms" and ALG.search(s):
            fields.append("digest=" + ALG.search(s).group(1))
        elif s.startswith("eContent:"):
            # openssl shortens long dumps: the content is taken with asn1crypto.
            fields.append("content=" + asn1_content(der))
        elif section == "certificates" and s.startswith("serialNumber:"):
            fields.append("cert=" + serial_hex(s.split(":", 1)[1]))
        elif (section == "signerInfos" and s.startswith("version:")) or (section == "recipientInfos" and
                                                                         s == "d.ktri:"):
            if cur:
                fields.append(cur["kind"] + "=" + ";".join(cur["parts"]))
            cur = {"kind": "signer" if section == "signerInfos" else "recipient", "parts": [], "md": "-"}
        elif section == "recipientInfos" and s in ("d.kari:", "d.kekri:", "d.pwri:", "d.ori:"):
            if cur:
                fields.append(cur["kind"] + "=" + ";".join(cur["parts"]))
            cur = None
            fields.append("skipped=" + s[2:-1])
        elif cur is not None and s.startswith("issuer:") and section in ("signerInfos", "recipientInfos"):
            cur["issuer"] = s.split("CN=", 1)[1].split(",")[0].replace(" ", "+") if "CN=" in s else ""
        elif cur is not None and s.startswith("serialNumber:"):
            cur["parts"].append("ias:%s:%s" % (serial_hex(s.split(":", 1)[1]), cur.get("issuer", "")))
        elif cur is not None and s.startswith("d.subjectKeyIdentifier:"):
            h, i = hexdump(lines, i)
            cur["parts"].append("ski:" + h)
        elif cur is not None and (s.startswith("digestAlgorithm:") or s.startswith("signatureAlgorithm:") or
                                  s.startswith("keyEncryptionAlgorithm:")):
            cur["parts"].append(ALG.search(lines[i]).group(1))
        elif cur is not None and s == "object: messageDigest (1.2.840.113549.1.9.4)":
            h, i = hexdump(lines, i + 2)
            cur["md"] = h
        elif cur is not None and s == "signature:":
            h, i = hexdump(lines, i)
            cur["parts"] += ["md=" + cur["md"], "sig=" + h]
        elif cur is not None and s == "encryptedKey:":
            h, i = hexdump(lines, i)
            cur["parts"].append("key=" + h)
        elif section == "encryptedContentInfo" and s == "contentEncryptionAlgorithm:":
            if cur:
                fields.append(cur["kind"] + "=" + ";".join(cur["parts"]))
                cur = None
            alg = ALG.search(lines[i]).group(1)
            iv = "-"
            if "OCTET STRING" in lines[i + 1]:
                iv, i = hexdump(lines, i + 2)
            fields.append("alg=%s;iv=%s" % (alg, iv))
        elif section == "encryptedContentInfo" and s == "encryptedContent:":
            fields.append("content=" + asn1_content(der))
    if cur:
        fields.append(cur["kind"] + "=" + ";".join(cur["parts"]))
    # Skipped recipients are listed after the usable ones, where the loader reports them.
    return " ".join([f for f in fields if not f.startswith("skipped=")] +
                    [f for f in fields if f.startswith("skipped=")])


msg = os.path.join(out, "msg.txt")
with open(msg, "wb") as f:
    f.write(b"Billets pour la soiree du 14 decembre.\r\n")
big = os.path.join(out, "big.bin")
with open(big, "wb") as f:
    f.write(bytes(range(256)) * 300)


def cms(name, args, infile=msg):
    path = os.path.join(out, name + ".der")
    run(["openssl", "cms", "-in", infile, "-outform", "DER", "-out", path] + args)
    return path


def sign(name, signer, extra):
    return cms(name, ["-sign", "-signer", p(signer + ".crt"), "-inkey", p(signer + ".key")] + extra)


def certtool_sign(name):
    path = os.path.join(out, name + ".der")
    pem = run(["certtool", "--p7-sign", "--load-certificate", p("srv.crt"), "--load-privkey", p("srv.key"),
               "--infile", msg, "--p7-include-cert"])
    body = b"".join(l for l in pem.splitlines() if l and not l.startswith(b"-----"))
    with open(path, "wb") as f:
        f.write(base64.b64decode(body))
    return path


def pyca_sign(name):
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.serialization import pkcs7
    cert = x509.load_pem_x509_certificate(open(p("srv-p256.crt"), "rb").read())
    key = serialization.load_pem_private_key(open(p("srv-p256.key"), "rb").read(), None)
    der = (pkcs7.PKCS7SignatureBuilder().set_data(open(msg, "rb").read()).add_signer(cert, key, hashes.SHA384())
           .sign(serialization.Encoding.DER, [pkcs7.PKCS7Options.Binary]))
    path = os.path.join(out, name + ".der")
    with open(path, "wb") as f:
        f.write(der)
    return path


def vectors_enveloped(name):
    import cryptography_vectors
    pem = open(os.path.join(os.path.dirname(cryptography_vectors.__file__), "pkcs7", "enveloped.pem"), "rb").read()
    body = b"".join(l for l in pem.splitlines() if l and not l.startswith(b"-----"))
    path = os.path.join(out, name + ".der")
    with open(path, "wb") as f:
        f.write(base64.b64decode(body))
    return path


makers = [
    ("sign-sha256", lambda n: sign(n, "srv", ["-md", "sha256", "-nodetach"])),
    ("sign-sha384-detached", lambda n: sign(n, "srv", ["-md", "sha384"])),
    ("sign-sha512-p256", lambda n: sign(n, "srv-p256", ["-md", "sha512", "-nodetach"])),
    ("sign-sha1-p384", lambda n: sign(n, "srv-p384", ["-md", "sha1", "-nodetach"])),
    ("sign-pss", lambda n: sign(n, "srv", ["-md", "sha256", "-keyopt", "rsa_padding_mode:pss", "-nodetach"])),
    ("sign-psskey-noattr", lambda n: sign(n, "srv-pss", ["-noattr", "-nodetach"])),
    ("sign-noattr", lambda n: sign(n, "srv", ["-noattr", "-nodetach"])),
    ("sign-stream", lambda n: sign(n, "srv", ["-stream", "-nodetach", "-binary"])),
    ("sign-stream-big", lambda n: cms(n, ["-sign", "-signer", p("srv.crt"), "-inkey", p("srv.key"), "-stream",
                                          "-nodetach", "-binary"], big)),
    ("sign-keyid", lambda n: sign(n, "srv-p256", ["-keyid", "-nodetach"])),
    ("sign-two", lambda n: sign(n, "srv", ["-signer", p("srv-p256.crt"), "-inkey", p("srv-p256.key"), "-nodetach"])),
    ("sign-certfile", lambda n: sign(n, "srv", ["-certfile", p("inter.crt")])),
    ("sign-certtool", certtool_sign),
    ("sign-pyca", pyca_sign),
    ("env-one", lambda n: cms(n, ["-encrypt", "-aes256", p("srv.crt")])),
    ("env-three", lambda n: cms(n, ["-encrypt", "-aes128", p("srv.crt"), p("client-rsa.crt"), p("wronghost.crt")])),
    ("env-keyid", lambda n: cms(n, ["-encrypt", "-keyid", "-aes192", p("srv.crt")])),
    ("env-stream", lambda n: cms(n, ["-encrypt", "-stream", "-binary", "-aes256", p("srv.crt")], big)),
    ("env-3des", lambda n: cms(n, ["-encrypt", "-des3", p("client-rsa.crt")])),
    ("env-oaep", lambda n: cms(n, ["-encrypt", "-aes256", "-recip", p("srv.crt"), "-keyopt",
                                   "rsa_padding_mode:oaep", "-keyopt", "rsa_oaep_md:sha256"])),
    ("env-with-ec", lambda n: cms(n, ["-encrypt", "-aes256", p("srv-p256.crt"), p("srv.crt")])),
    ("env-vectors", vectors_enveloped),
]

for name, make in makers:
    try:
        path = make(name)
        print("%s\t%s" % (name, summarize(open(path, "rb").read())))
    except Exception as e:  # noqa: BLE001 - reported to the test, which decides
        print("%s\tunavailable: %s" % (name, str(e).replace("\n", " ")[:200]))

# Refused kinds: made here, summarised by the test itself.
for name, args in [("refuse-gcm", ["-encrypt", "-aes-256-gcm", p("srv.crt")]),
                   ("refuse-ec-only", ["-encrypt", "-aes256", p("srv-p256.crt")])]:
    try:
        cms(name, args)
        print("%s\trefused" % name)
    except Exception as e:  # noqa: BLE001
        print("%s\tunavailable: %s" % (name, str(e).replace("\n", " ")[:200]))


def craft():
    """Variants of the messages above, made with asn1crypto, for the cases no tool writes."""
    from asn1crypto import algos, cms as c, core, x509

    def load(name):
        return c.ContentInfo.load(open(os.path.join(out, name + ".der"), "rb").read())

    def save(name, value):
        with open(os.path.join(out, name + ".der"), "wb") as f:
            f.write(value.dump(force=True))
        print("%s\tcrafted" % name)

    def rdn(oid_name, value):
        return x509.RelativeDistinguishedName([x509.NameTypeAndValue({"type": oid_name, "value": value})])

    def with_issuer(name, issuer):
        info = load("sign-sha256")
        sid = info["content"]["signer_infos"][0]["sid"].chosen
        sid["issuer"] = issuer
        save(name, info)

    bmp = x509.DirectoryString(name="bmp_string", value="Interm\u00e9diaire \u20ac")
    with_issuer("craft-bmp-cn", x509.Name(name="", value=x509.RDNSequence([rdn("common_name", bmp)])))
    org = x509.DirectoryString(name="utf8_string", value="Quorvel, Billetterie")
    country = x509.DirectoryString(name="printable_string", value="FR")
    with_issuer("craft-no-cn", x509.Name(name="", value=x509.RDNSequence([rdn("country_name", country),
                                                                            rdn("organization_name", org)])))

    info = load("sign-sha256")
    attrs = info["content"]["signer_infos"][0]["signed_attrs"]
    kept = [a for a in attrs if a["type"].native != "message_digest"]
    info["content"]["signer_infos"][0]["signed_attrs"] = c.CMSAttributes(kept)
    save("craft-no-digest", info)

    info = load("sign-pss")
    params = info["content"]["signer_infos"][0]["signature_algorithm"]["parameters"]
    info["content"]["signer_infos"][0]["signature_algorithm"]["parameters"] = algos.RSASSAPSSParams(
        {"hash_algorithm": params["hash_algorithm"], "mask_gen_algorithm": params["mask_gen_algorithm"]})
    save("craft-pss-nosalt", info)

    info = load("sign-sha256")
    info["content"]["digest_algorithms"][0] = algos.DigestAlgorithm({"algorithm": "1.2.643.2.2.9"})
    save("craft-gost", info)

    info = load("env-one")
    rid = info["content"]["recipient_infos"][0].chosen["rid"].chosen
    rid["serial_number"] = 0x123
    save("craft-odd-serial", info)

    info = load("env-one")
    cert = x509.Certificate.load(run(["openssl", "x509", "-in", p("srv.crt"), "-outform", "DER"]))
    info["content"]["originator_info"] = c.OriginatorInfo({"certs": [cert]})
    save("craft-originator", info)

    # The content structures without their ContentInfo.
    with open(os.path.join(out, "craft-bare-env.der"), "wb") as f:
        f.write(load("env-one")["content"].untag().dump(force=True))
    print("craft-bare-env\tcrafted")
    with open(os.path.join(out, "craft-bare-signed.der"), "wb") as f:
        f.write(load("sign-sha256")["content"].untag().dump(force=True))
    print("craft-bare-signed\tcrafted")


try:
    craft()
except Exception as e:  # noqa: BLE001
    print("craft\tunavailable: %s" % str(e).replace("\n", " ")[:200])


def algid_sources():
    """Further AlgorithmIdentifiers: RC2-CBC (openssl's legacy provider) and PKCS#8 PBE and PBES2."""
    legacy = dict(os.environ, OPENSSL_CONF=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "peers",
                                                         "openssl-legacy.cnf"))
    for cipher in ("rc2-40", "rc2-64", "rc2"):
        path = os.path.join(out, "algid-" + cipher + ".der")
        try:
            subprocess.run(["openssl", "cms", "-encrypt", "-" + cipher, "-in", msg, "-outform", "DER", "-out", path,
                            p("srv.crt")], env=legacy, check=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            print("algid-%s\tcrafted" % cipher)
        except Exception as e:  # noqa: BLE001
            print("algid-%s\tunavailable: %s" % (cipher, str(e)[:200]))
    for name, args in (("algid-pbe", ["-v1", "PBE-SHA1-3DES"]), ("algid-pbes2", ["-v2", "aes-256-cbc"])):
        path = os.path.join(out, name + ".der")
        run(["openssl", "pkcs8", "-topk8", "-passout", "pass:billet", "-in", p("srv.key"), "-outform", "DER",
             "-out", path] + args)
        print("%s\tcrafted" % name)


algid_sources()

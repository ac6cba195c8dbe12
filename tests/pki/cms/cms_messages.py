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
    from asn1crypto import tsp  # noqa: F401 - registers the TSTInfo content type before its names are first used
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


def certtool(name, detached):
    path = os.path.join(out, name + ".der")
    pem = run(["certtool", "--p7-detached-sign" if detached else "--p7-sign", "--load-certificate", p("srv.crt"),
               "--load-privkey", p("srv.key"), "--infile", msg, "--p7-include-cert"])
    body = b"".join(l for l in pem.splitlines() if l and not l.startswith(b"-----"))
    with open(path, "wb") as f:
        f.write(base64.b64decode(body))
    return path


def pyca(name, signer, hash_name, options):
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.serialization import pkcs7
    cert = x509.load_pem_x509_certificate(open(p(signer + ".crt"), "rb").read())
    key = serialization.load_pem_private_key(open(p(signer + ".key"), "rb").read(), None)
    der = (pkcs7.PKCS7SignatureBuilder().set_data(open(msg, "rb").read())
           .add_signer(cert, key, getattr(hashes, hash_name)())
           .sign(serialization.Encoding.DER, [getattr(pkcs7.PKCS7Options, o) for o in options]))
    path = os.path.join(out, name + ".der")
    with open(path, "wb") as f:
        f.write(der)
    return path


def crl_file():
    """A CRL of the test intermediate, revoking one serial, made with python3-cryptography."""
    import datetime
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    issuer = x509.load_pem_x509_certificate(open(p("inter.crt"), "rb").read())
    key = serialization.load_pem_private_key(open(p("inter.key"), "rb").read(), None)
    now = datetime.datetime.now(datetime.timezone.utc)
    revoked = x509.RevokedCertificateBuilder().serial_number(0x7153).revocation_date(now).build()
    crl = (x509.CertificateRevocationListBuilder().issuer_name(issuer.subject).last_update(now)
           .next_update(now + datetime.timedelta(days=30)).add_revoked_certificate(revoked).sign(key, hashes.SHA256()))
    path = os.path.join(out, "inter.crl")
    with open(path, "wb") as f:
        f.write(crl.public_bytes(serialization.Encoding.PEM))
    return path


def sign_high_serial(name):
    """Signed by a P-256 leaf of the test intermediate whose serial number has its top bit set, so that
    its DER starts with a 00 octet."""
    d = os.path.join(out, "high-serial")
    os.makedirs(d, exist_ok=True)
    key, csr, crt = (os.path.join(d, n) for n in ("signer.key", "signer.csr", "signer.crt"))
    run(["openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", key, "-out",
         csr, "-subj", "/CN=Quorvel high serial signer"])
    run(["openssl", "x509", "-req", "-in", csr, "-CA", p("inter.crt"), "-CAkey", p("inter.key"), "-set_serial",
         "0x80E3E3", "-out", crt, "-days", "30"])
    return cms(name, ["-sign", "-signer", crt, "-inkey", key, "-nodetach"])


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
    ("sign-stream-p256", lambda n: sign(n, "srv-p256", ["-stream", "-nodetach", "-binary"])),
    ("sign-p256-high-serial", sign_high_serial),
    ("sign-keyid", lambda n: sign(n, "srv-p256", ["-keyid", "-nodetach"])),
    ("sign-two", lambda n: sign(n, "srv", ["-signer", p("srv-p256.crt"), "-inkey", p("srv-p256.key"), "-nodetach"])),
    ("sign-certfile", lambda n: sign(n, "srv", ["-certfile", p("inter.crt")])),
    ("sign-certtool", lambda n: certtool(n, False)),
    ("sign-pyca", lambda n: pyca(n, "srv-p256", "SHA384", ["Binary"])),
    ("sign-sha1-rsa", lambda n: sign(n, "srv", ["-md", "sha1", "-nodetach"])),
    ("sign-sha512-rsa-detached", lambda n: sign(n, "srv", ["-md", "sha512"])),
    ("sign-p384-detached", lambda n: sign(n, "srv-p384", ["-md", "sha384"])),
    ("sign-pss-detached", lambda n: sign(n, "srv", ["-md", "sha384", "-keyopt", "rsa_padding_mode:pss"])),
    ("sign-dsa", lambda n: sign(n, "signer-dsa", ["-md", "sha256", "-nodetach"])),
    ("sign-dsa-detached", lambda n: sign(n, "signer-dsa", ["-md", "sha1"])),
    ("sign-dsa-noattr", lambda n: sign(n, "signer-dsa", ["-noattr", "-nodetach"])),
    ("sign-p256-noattr-detached", lambda n: sign(n, "srv-p256", ["-noattr"])),
    ("sign-certtool-detached", lambda n: certtool(n, True)),
    ("sign-pyca-detached", lambda n: pyca(n, "srv", "SHA256", ["DetachedSignature", "Binary"])),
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

def signing_times(der):
    """The signingTime of each signer as openssl prints it, in UTCTime form; "-" when absent."""
    import datetime
    text = run(["openssl", "cms", "-cmsout", "-print", "-inform", "DER"], der).decode()
    times, section = [], None
    lines = text.splitlines()
    for i, line in enumerate(lines):
        s = line.strip()
        if s == "signerInfos:":
            section = "signers"
        elif section == "signers" and s.startswith("version:"):
            times.append("-")
        elif section == "signers" and s.startswith("object: signingTime") and times:
            value = lines[i + 2].strip().split(":", 1)[1]
            when = datetime.datetime.strptime(value, "%b %d %H:%M:%S %Y GMT")
            times[-1] = when.strftime("%y%m%d%H%M%SZ")
    return times


for name, make in makers:
    try:
        path = make(name)
        der = open(path, "rb").read()
        print("%s\t%s" % (name, summarize(der)))
        if name.startswith("sign-"):
            with open(os.path.join(out, name + ".times"), "w") as f:
                f.write("\n".join(signing_times(der)) + "\n")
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

    # A CRL in the crls field, which the signature does not cover (this openssl has no -crlfile).
    info = load("sign-sha256")
    crl = c.CertificateList.load(run(["openssl", "crl", "-in", crl_file(), "-outform", "DER"]))
    info["content"]["crls"] = c.RevocationInfoChoices([c.RevocationInfoChoice(name="crl", value=crl)])
    save("craft-crl", info)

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
    legacy = dict(os.environ, OPENSSL_CONF=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                                         "peers", "openssl-legacy.cnf"))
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


def verification_cases():
    """Signatures for the verifier: time-stamp tokens from `openssl ts -reply` alone and inside
    signatures (as id-aa-signatureTimeStampToken), and messages that must not verify. Lines printed:
    NAME, a tab, then "token:IMPRINTHEX", "tsign", "verify" or "reject" (":FILE" when the message is
    detached and FILE is the content to check it against)."""
    import hashlib
    from asn1crypto import algos, cms as c, core, tsp, x509 as ax509
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import padding, rsa

    def load(name):
        return c.ContentInfo.load(open(os.path.join(out, name + ".der"), "rb").read())

    def save(name, value, kind):
        with open(os.path.join(out, name + ".der"), "wb") as f:
            f.write(value if isinstance(value, bytes) else value.dump())
        print("%s\t%s" % (name, kind))

    other = os.path.join(out, "other.txt")
    with open(other, "wb") as f:
        f.write(b"Billets pour la soiree du 15 decembre.\r\n")

    # A time-stamp authority under the test intermediate.
    tsa = os.path.join(out, "tsa")
    os.makedirs(tsa, exist_ok=True)
    run(["openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
         os.path.join(tsa, "tsa.key"), "-out", os.path.join(tsa, "tsa.csr"), "-subj", "/CN=Quorvel Test TSA"])
    with open(os.path.join(tsa, "tsa.ext"), "w") as f:
        f.write("extendedKeyUsage=critical,timeStamping\nbasicConstraints=CA:FALSE\n")
    run(["openssl", "x509", "-req", "-in", os.path.join(tsa, "tsa.csr"), "-CA", p("inter.crt"), "-CAkey",
         p("inter.key"), "-set_serial", "0x7153", "-out", os.path.join(tsa, "tsa.crt"), "-days", "30", "-extfile",
         os.path.join(tsa, "tsa.ext")])
    with open(os.path.join(tsa, "serial"), "w") as f:
        f.write("01\n")
    with open(os.path.join(tsa, "tsa.cnf"), "w") as f:
        f.write("[tsa]\ndefault_tsa = tsa_config1\n[tsa_config1]\nserial = %s/serial\nsigner_cert = %s/tsa.crt\n"
                "signer_key = %s/tsa.key\ncerts = %s\nsigner_digest = sha256\ndefault_policy = 1.2.3.4.1\n"
                "digests = sha1, sha256, sha384, sha512\ness_cert_id_alg = sha256\naccuracy = secs:1\n"
                % (tsa, tsa, tsa, p("inter.crt")))

    def token(query_args):
        q, r, t = (os.path.join(tsa, n) for n in ("q.tsq", "r.tsr", "t.der"))
        run(["openssl", "ts", "-query", "-cert", "-out", q] + query_args)
        run(["openssl", "ts", "-reply", "-config", os.path.join(tsa, "tsa.cnf"), "-queryfile", q, "-out", r])
        run(["openssl", "ts", "-reply", "-in", r, "-token_out", "-out", t])
        return c.ContentInfo.load(open(t, "rb").read())

    def token_over_signature(info, i=0):
        sig = info["content"]["signer_infos"][i]["signature"].native
        return token(["-digest", hashlib.sha256(sig).hexdigest(), "-sha256"])

    # The token is added to the DER itself: asn1crypto, re-encoding an edited object nested in other
    # edited ones, re-encodes each level again at every read of it and now and then never finishes.
    def der_elements(content):
        out, pos = [], 0
        while pos < len(content):
            n, size = content[pos + 1], 2
            if n & 0x80:
                size += n & 0x7F
                n = int.from_bytes(content[pos + 2:pos + size], "big")
            out.append(content[pos:pos + size + n])
            pos += size + n
        return out

    def der_content(element):
        n = element[1]
        return element[2 + (n & 0x7F if n & 0x80 else 0):]

    def der_tlv(tag, content):
        n = len(content)
        size = bytes([n]) if n < 0x80 else bytes([0x80 | ((n.bit_length() + 7) // 8)]) + n.to_bytes(
            (n.bit_length() + 7) // 8, "big")
        return bytes([tag]) + size + content

    def with_token(info, tok, i=0):
        oid, explicit = der_elements(der_content(info.dump()))
        fields = der_elements(der_content(der_content(explicit)))
        signers = der_elements(der_content(fields[-1]))
        parts = der_elements(der_content(signers[i]))
        attr = der_tlv(0x30, core.ObjectIdentifier("1.2.840.113549.1.9.16.2.14").dump() + der_tlv(0x31, tok.dump()))
        if parts[-1][0] == 0xA1:
            parts[-1] = der_tlv(0xA1, der_content(parts[-1]) + attr)
        else:
            parts.append(der_tlv(0xA1, attr))
        signers[i] = der_tlv(0x30, b"".join(parts))
        fields[-1] = der_tlv(0x31, b"".join(signers))
        signed = der_tlv(0x30, b"".join(fields))
        return c.ContentInfo.load(der_tlv(0x30, oid + der_tlv(0xA0, signed)))

    tok = token(["-data", msg, "-sha256"])
    save("ts-token", tok, "token:" + hashlib.sha256(open(msg, "rb").read()).hexdigest())
    save("tsign-good", with_token(load("sign-sha256"), token_over_signature(load("sign-sha256"))), "tsign")
    save("tsign-other", with_token(load("sign-sha256"), token_over_signature(load("sign-sha1-rsa"))), "tsign")
    save("tsign-second", with_token(load("sign-two"), token_over_signature(load("sign-two"), 1), 1), "tsign")
    # Tokens inside tokens: each stamps the signature of the token that holds it.
    t1 = token_over_signature(load("sign-sha256"))
    t2 = token(["-digest", hashlib.sha256(t1["content"]["signer_infos"][0]["signature"].native).hexdigest(),
                "-sha256"])
    t3 = token(["-digest", hashlib.sha256(t2["content"]["signer_infos"][0]["signature"].native).hexdigest(),
                "-sha256"])
    t2_deep = c.ContentInfo.load(with_token(c.ContentInfo.load(t2.dump()), t3).dump())
    save("nest-2", with_token(load("sign-sha256"), with_token(c.ContentInfo.load(t1.dump()), t2)), "tsign")
    save("nest-3", with_token(load("sign-sha256"), with_token(c.ContentInfo.load(t1.dump()), t2_deep)), "tsign")

    # ---- must not verify ----
    key = serialization.load_pem_private_key(open(p("srv.key"), "rb").read(), None)

    def signed_attrs_der(si):
        der = si["signed_attrs"].dump(force=True)
        return b"\x31" + der[1:]

    def der_len(n):
        if n < 0x80:
            return bytes([n])
        b = n.to_bytes((n.bit_length() + 7) // 8, "big")
        return bytes([0x80 | len(b)]) + b

    def digest_info_sha256(h):
        return bytes.fromhex("3031300d060960864801650304020105000420") + h

    def raw_sign(block, priv):
        nums = priv.private_numbers()
        k = (nums.public_numbers.n.bit_length() + 7) // 8
        return pow(int.from_bytes(block, "big"), nums.d, nums.public_numbers.n).to_bytes(k, "big")

    info = load("sign-sha256")
    data = bytearray(info["content"]["encap_content_info"]["content"].native)
    data[3] ^= 0x01
    info["content"]["encap_content_info"]["content"] = bytes(data)
    save("reject-content-flip", info, "reject")

    raw = bytearray(open(os.path.join(out, "sign-sha256.der"), "rb").read())
    si = load("sign-sha256")["content"]["signer_infos"][0]
    when = [a for a in si["signed_attrs"] if a["type"].native == "signing_time"][0]["values"][0].dump()
    at = bytes(raw).rfind(when)
    raw[at + len(when) - 2] = ord("0") + (raw[at + len(when) - 2] - ord("0") + 1) % 10
    save("reject-attr-flip", bytes(raw), "reject")

    info = load("sign-sha256")
    sig = bytearray(info["content"]["signer_infos"][0]["signature"].native)
    sig[100] ^= 0x40
    info["content"]["signer_infos"][0]["signature"] = bytes(sig)
    save("reject-sig-flip", info, "reject")

    # The messageDigest taken out and the attributes signed again: they no longer bind the content.
    info = load("sign-sha256")
    si = info["content"]["signer_infos"][0]
    si["signed_attrs"] = c.CMSAttributes([a for a in si["signed_attrs"] if a["type"].native != "message_digest"])
    si["signature"] = key.sign(signed_attrs_der(si), padding.PKCS1v15(), hashes.SHA256())
    save("reject-no-digest", info, "reject")

    # The signer names SHA-256; its signature carries a SHA-1 DigestInfo of the attributes.
    info = load("sign-sha256")
    si = info["content"]["signer_infos"][0]
    si["signature"] = key.sign(signed_attrs_der(si), padding.PKCS1v15(), hashes.SHA1())
    save("reject-digestinfo-sha1", info, "reject")

    # A well-formed block whose DigestInfo is followed by four more bytes.
    info = load("sign-sha256")
    si = info["content"]["signer_infos"][0]
    di = digest_info_sha256(hashlib.sha256(signed_attrs_der(si)).digest()) + b"\x01\x02\x03\x04"
    si["signature"] = raw_sign(b"\x00\x01" + b"\xff" * (256 - 3 - len(di)) + b"\x00" + di, key)
    save("reject-digestinfo-trailing", info, "reject")

    # A signer whose key has e = 3: a genuine signature, and a cube root forged as in Bleichenbacher's
    # 2006 attack (00 01 FF 00 DigestInfo, then garbage).
    import datetime
    e3 = rsa.generate_private_key(public_exponent=3, key_size=2048)
    inter_cert = x509.load_pem_x509_certificate(open(p("inter.crt"), "rb").read())
    inter_key = serialization.load_pem_private_key(open(p("inter.key"), "rb").read(), None)
    now = datetime.datetime.now(datetime.timezone.utc)
    e3_cert = (x509.CertificateBuilder().subject_name(x509.Name.from_rfc4514_string("CN=Quorvel e3 signer"))
               .issuer_name(inter_cert.subject).public_key(e3.public_key()).serial_number(0x0E3E3)
               .not_valid_before(now - datetime.timedelta(days=1)).not_valid_after(now + datetime.timedelta(days=30))
               .sign(inter_key, hashes.SHA256()))

    def e3_message(signature_of):
        info = load("sign-sha256")
        info["content"]["certificates"] = c.CertificateSet(
            [c.CertificateChoices(name="certificate", value=ax509.Certificate.load(
                e3_cert.public_bytes(serialization.Encoding.DER)))])
        si = info["content"]["signer_infos"][0]
        si["sid"].chosen["serial_number"] = 0x0E3E3
        si["signature"] = signature_of(signed_attrs_der(si))
        return info

    save("e3-genuine", e3_message(lambda attrs: e3.sign(attrs, padding.PKCS1v15(), hashes.SHA256())), "verify")

    def forge(attrs):
        prefix = b"\x00\x01\xff\x00" + digest_info_sha256(hashlib.sha256(attrs).digest())
        low = int.from_bytes(prefix + b"\x00" * (256 - len(prefix)), "big")
        lo, hi = 0, 1 << (low.bit_length() // 3 + 2)
        while lo < hi:
            mid = (lo + hi) // 2
            lo, hi = (mid + 1, hi) if mid ** 3 < low else (lo, mid)
        assert (lo ** 3).to_bytes(256, "big").startswith(prefix)
        return lo.to_bytes(256, "big")

    save("reject-e3-forgery", e3_message(forge), "reject")

    # The imprint of a token's TSTInfo changed to the digest of other content.
    info = c.ContentInfo.load(tok.dump())
    encap = info["content"]["encap_content_info"]
    tst = tsp.TSTInfo.load(encap["content"].parsed.dump())
    tst["message_imprint"]["hashed_message"] = hashlib.sha256(open(other, "rb").read()).digest()
    encap["content"] = c.ParsableOctetString(tst.dump())
    save("reject-tst-imprint", info, "reject:other.txt")

    # ---- edge cases of the verifier ----
    info = load("sign-sha256")
    info["content"]["signer_infos"] = c.SignerInfos([])
    save("edge-no-signers", info, "edge")
    info = load("sign-sha256")
    info["content"]["digest_algorithms"] = c.DigestAlgorithms([info["content"]["digest_algorithms"][0]] * 2)
    save("edge-sha256-twice", info, "edge")
    info = load("sign-two")
    sig = bytearray(info["content"]["signer_infos"][0]["signature"].native)
    sig[10] ^= 0x01
    info["content"]["signer_infos"][0]["signature"] = bytes(sig)
    save("edge-second-only", info, "edge")
    info = load("sign-two")
    sig = bytearray(info["content"]["signer_infos"][1]["signature"].native)
    sig[10] ^= 0x01
    info["content"]["signer_infos"][1]["signature"] = bytes(sig)
    save("edge-first-only", info, "edge")
    info = load("sign-two")
    first = info["content"]["signer_infos"][0]["sid"].chosen["serial_number"].native
    info["content"]["certificates"] = c.CertificateSet(
        [x for x in info["content"]["certificates"] if x.chosen["tbs_certificate"]["serial_number"].native != first])
    save("edge-cert-missing", info, "edge")

    # MD5: openssl still signs with it.
    cms("reject-md5", ["-sign", "-signer", p("srv.crt"), "-inkey", p("srv.key"), "-md", "md5", "-nodetach"])
    print("reject-md5\treject")


try:
    verification_cases()
except Exception as e:  # noqa: BLE001
    import traceback
    print("verification\tunavailable: %s" % traceback.format_exc().replace("\n", " ")[-300:])

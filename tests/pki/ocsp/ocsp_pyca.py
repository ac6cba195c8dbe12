#!/usr/bin/python3
"""What python3-cryptography says of OCSP requests and replies, for the OCSP tests.

  vectors                      one line per x509/ocsp/*resp*.der of python3-cryptography-vectors:
                               path status [keyhash:HEX|name producedAt
                               {hashOid nameHash keyHash serial status revTime reason this next}...]
                               ("-" for an absent value, "?" for a hash python cannot name, hex for
                               bytes, times as YYYYMMDDHHMMSSZ), or path "refused"
  certids PKI OUT              leaves under an RSA, a P-256 and a P-384 issuer written to OUT
                               ({rsa,p256,p384}-{issuer,leaf}.pem), one line per issuer kind:
                               kind hashOid nameHash keyHash serial, as OCSPRequestBuilder makes them
  request DER                  the request python reads: one line per CertID (hashOid nameHash
                               keyHash serial), then "nonce HEX" and "ext OID HEX" per extension
  replies PKI ISSUER NOW NONCE OUT
                               OUT/leaf.pem, a leaf under PKI/ISSUER.{crt,key}, and the verification
                               table's replies for it as OUT/<case>.der (NOW Unix seconds, NONCE hex:
                               the request's nonce extension value)
"""
import datetime
import glob
import os
import sys
import warnings

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509 import ocsp
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

warnings.simplefilter("ignore")

SHA1_OID = "1.3.14.3.2.26"
NONCE_OID = x509.ObjectIdentifier("1.3.6.1.5.5.7.48.1.2")
HASH_OIDS = {"sha1": SHA1_OID, "sha224": "2.16.840.1.101.3.4.2.4", "sha256": "2.16.840.1.101.3.4.2.1",
             "sha384": "2.16.840.1.101.3.4.2.2", "sha512": "2.16.840.1.101.3.4.2.3"}
# CRLReason codes (RFC 5280 section 5.3.1).
REASON_CODES = {x509.ReasonFlags.unspecified: 0, x509.ReasonFlags.key_compromise: 1,
                x509.ReasonFlags.ca_compromise: 2, x509.ReasonFlags.affiliation_changed: 3,
                x509.ReasonFlags.superseded: 4, x509.ReasonFlags.cessation_of_operation: 5,
                x509.ReasonFlags.certificate_hold: 6, x509.ReasonFlags.remove_from_crl: 8,
                x509.ReasonFlags.privilege_withdrawn: 9, x509.ReasonFlags.aa_compromise: 10}


def gt(t):
    return t.strftime("%Y%m%d%H%M%SZ") if t else "-"


def hexs(b):
    return b.hex() if b else "-"


def serial_hex(n):
    h = "%x" % n
    return h if len(h) % 2 == 0 else "0" + h


def vectors():
    import cryptography_vectors

    folder = os.path.join(os.path.dirname(cryptography_vectors.__file__), "x509", "ocsp")
    for path in sorted(glob.glob(os.path.join(folder, "*resp*.der"))):
        data = open(path, "rb").read()
        try:
            r = ocsp.load_der_ocsp_response(data)
        except Exception:
            print(path, "refused")
            continue
        fields = [path, str(r.response_status.value)]
        if r.response_status == ocsp.OCSPResponseStatus.SUCCESSFUL:
            fields += ["keyhash:" + r.responder_key_hash.hex() if r.responder_key_hash else "name",
                       gt(r.produced_at)]
            for s in r.responses:
                status = {ocsp.OCSPCertStatus.GOOD: 0, ocsp.OCSPCertStatus.REVOKED: 1,
                          ocsp.OCSPCertStatus.UNKNOWN: 2}[s.certificate_status]
                reason = "-"
                if status == 1 and s.revocation_reason is not None:
                    reason = "%02x" % REASON_CODES[s.revocation_reason]
                try:
                    hash_oid = HASH_OIDS[s.hash_algorithm.name]
                except Exception:
                    hash_oid = "?"  # python cannot name it; ours gives its OID
                fields += [hash_oid, hexs(s.issuer_name_hash), hexs(s.issuer_key_hash),
                           serial_hex(s.serial_number), str(status), gt(s.revocation_time), reason,
                           gt(s.this_update), gt(s.next_update)]
        print(" ".join(fields))


def load_cert(path):
    return x509.load_pem_x509_certificate(open(path, "rb").read())


def load_key(path):
    return serialization.load_pem_private_key(open(path, "rb").read(), None)


def write_pem(path, cert):
    open(path, "wb").write(cert.public_bytes(serialization.Encoding.PEM))


def make_cert(subject, issuer_name, public_key, signing_key, serial, ca, eku=None, not_before=None, days=30):
    now = datetime.datetime.utcnow()
    b = (x509.CertificateBuilder()
         .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, subject)]))
         .issuer_name(issuer_name).public_key(public_key).serial_number(serial)
         .not_valid_before(not_before or now - datetime.timedelta(days=1))
         .not_valid_after(now + datetime.timedelta(days=days))
         .add_extension(x509.BasicConstraints(ca=ca, path_length=None), critical=True))
    if eku:
        b = b.add_extension(x509.ExtendedKeyUsage(eku), critical=False)
    return b.sign(signing_key, hashes.SHA256())


def certids(pki, out):
    leaf_key = load_key(os.path.join(pki, "srv.key"))
    p384_key = load_key(os.path.join(pki, "srv-p384.key"))
    issuers = {
        "rsa": (load_cert(os.path.join(pki, "inter-rsa.crt")), load_key(os.path.join(pki, "inter-rsa.key"))),
        "p256": (load_cert(os.path.join(pki, "inter.crt")), load_key(os.path.join(pki, "inter.key"))),
    }
    p384 = make_cert("P-384 Issuer", x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "P-384 Issuer")]),
                     p384_key.public_key(), p384_key, 0x3840, True)
    issuers["p384"] = (p384, p384_key)
    for i, (kind, (issuer, key)) in enumerate(sorted(issuers.items())):
        # A serial whose top bit is set, so that the INTEGER carries a leading zero octet.
        leaf = make_cert("localhost", issuer.subject, leaf_key.public_key(), key, 0x80A1B2C3 + i, False)
        write_pem(os.path.join(out, kind + "-issuer.pem"), issuer)
        write_pem(os.path.join(out, kind + "-leaf.pem"), leaf)
        req = ocsp.OCSPRequestBuilder().add_certificate(leaf, issuer, hashes.SHA1()).build()
        print(kind, SHA1_OID, req.issuer_name_hash.hex(), req.issuer_key_hash.hex(), serial_hex(req.serial_number))


def request(path):
    req = ocsp.load_der_ocsp_request(open(path, "rb").read())
    print(SHA1_OID if req.hash_algorithm.name == "sha1" else req.hash_algorithm.name, req.issuer_name_hash.hex(),
          req.issuer_key_hash.hex(), serial_hex(req.serial_number))
    for ext in req.extensions:
        if isinstance(ext.value, x509.OCSPNonce):
            print("nonce", ext.value.nonce.hex())
        else:
            print("ext", ext.oid.dotted_string, ext.value.value.hex())


def replies(pki, issuer_name, now_s, nonce_hex, out):
    issuer = load_cert(os.path.join(pki, issuer_name + ".crt"))
    issuer_key = load_key(os.path.join(pki, issuer_name + ".key"))
    stranger = load_cert(os.path.join(pki, "unknown-ca.crt"))
    stranger_key = load_key(os.path.join(pki, "unknown-ca.key"))
    leaf_key = load_key(os.path.join(pki, "srv-p256.key"))
    leaf = make_cert("localhost", issuer.subject, leaf_key.public_key(), issuer_key, 0x0C01, False)
    other = make_cert("localhost", issuer.subject, leaf_key.public_key(), issuer_key, 0x0C02, False)
    write_pem(os.path.join(out, "leaf.pem"), leaf)
    now = datetime.datetime.utcfromtimestamp(now_s)
    hour, day = datetime.timedelta(hours=1), datetime.timedelta(days=1)
    responder_key = ec.generate_private_key(ec.SECP256R1())
    ocsp_signing = [ExtendedKeyUsageOID.OCSP_SIGNING]
    delegate = make_cert("Delegated Responder", issuer.subject, responder_key.public_key(), issuer_key, 0x0D01,
                         False, ocsp_signing)
    no_eku = make_cert("Responder Without OCSPSigning", issuer.subject, responder_key.public_key(), issuer_key,
                       0x0D02, False, [ExtendedKeyUsageOID.SERVER_AUTH])
    foreign = make_cert("Foreign Responder", stranger.subject, responder_key.public_key(), stranger_key, 0x0D03,
                        False, ocsp_signing)
    nonce = bytes.fromhex(nonce_hex)

    def build(name, status=ocsp.OCSPCertStatus.GOOD, cert=leaf, this=now - hour, next=now + day, signer=None,
              with_nonce=True, nonce_value=None, encoding=ocsp.OCSPResponderEncoding.HASH, reason=None,
              rfc8954=False):
        key, responder, certs = (issuer_key, issuer, []) if signer is None else (responder_key, signer, [signer])
        b = ocsp.OCSPResponseBuilder().add_response(
            cert=cert, issuer=issuer, algorithm=hashes.SHA1(), cert_status=status, this_update=this,
            next_update=next, revocation_time=now - day if status == ocsp.OCSPCertStatus.REVOKED else None,
            revocation_reason=reason).responder_id(encoding, responder)
        if certs:
            b = b.certificates(certs)
        if rfc8954:
            # python's own form: the value is an OCTET STRING around the nonce (RFC 8954).
            b = b.add_extension(x509.OCSPNonce(nonce_value or nonce), critical=False)
        elif with_nonce:
            # The nonce extension's value as the request carried it (python would wrap it again).
            b = b.add_extension(x509.UnrecognizedExtension(NONCE_OID, nonce_value or nonce), critical=False)
        der = b.sign(key, hashes.SHA256()).public_bytes(serialization.Encoding.DER)
        open(os.path.join(out, name + ".der"), "wb").write(der)
        return der

    build("good")
    build("good-by-name", encoding=ocsp.OCSPResponderEncoding.NAME)
    build("revoked", status=ocsp.OCSPCertStatus.REVOKED, reason=x509.ReasonFlags.key_compromise)
    build("unknown", status=ocsp.OCSPCertStatus.UNKNOWN)
    build("delegated", signer=delegate)
    build("delegated-no-ocspsigning", signer=no_eku)
    build("foreign-responder", signer=foreign)
    good = bytearray(build("flipped-signature"))
    good[-10] ^= 0x01
    open(os.path.join(out, "flipped-signature.der"), "wb").write(bytes(good))
    build("other-serial", cert=other)
    build("future-thisupdate", this=now + hour, next=now + day)
    build("expired-nextupdate", this=now - 2 * day, next=now - hour)
    build("wrong-nonce", nonce_value=bytes(b ^ 0xFF for b in nonce))
    build("no-nonce", with_nonce=False)
    build("nonce-rfc8954", rfc8954=True)
    build("other-nonce-rfc8954", rfc8954=True, nonce_value=bytes(b ^ 0xFF for b in nonce))
    wrapped = x509.OCSPNonce(nonce).public_bytes()
    build("nonce-rfc8954-trailing-octet", nonce_value=wrapped + b"\x00")
    build("nonce-rfc8954-long-length", nonce_value=b"\x04\x81" + wrapped[1:])
    build("nonce-rfc8954-twice", rfc8954=True, nonce_value=wrapped)
    unauthorized = ocsp.OCSPResponseBuilder.build_unsuccessful(ocsp.OCSPResponseStatus.UNAUTHORIZED)
    open(os.path.join(out, "unauthorized.der"), "wb").write(unauthorized.public_bytes(serialization.Encoding.DER))
    try_later = ocsp.OCSPResponseBuilder.build_unsuccessful(ocsp.OCSPResponseStatus.TRY_LATER)
    open(os.path.join(out, "try-later.der"), "wb").write(try_later.public_bytes(serialization.Encoding.DER))
    print("replies ready")


if __name__ == "__main__":
    cmd = sys.argv[1]
    if cmd == "vectors":
        vectors()
    elif cmd == "certids":
        certids(sys.argv[2], sys.argv[3])
    elif cmd == "request":
        request(sys.argv[2])
    elif cmd == "replies":
        replies(sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5], sys.argv[6])

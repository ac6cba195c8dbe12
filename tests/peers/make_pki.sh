#!/bin/sh
# Makes the test PKI in the folder given: a root, a P-256 and an RSA intermediate CA (inter,
# inter-rsa; the leaves below are issued by inter), server leaves (RSA, P-256,
# P-384, RSA-PSS, DSA-2048) for localhost and 127.0.0.1 issued by the intermediate, client certificates (P-256
# and RSA), and the bad variants: expired and not yet valid leaves, a leaf for another host, a leaf
# issued by a CA:FALSE certificate, a self-signed leaf, a leaf under an unknown root, an expired
# intermediate, and a 1024-bit Diffie-Hellman group. Every chain file holds leaf + intermediate.
set -eu
dir="$1"
mkdir -p "$dir"
here=$(cd "$(dirname "$0")" && pwd)
cd "$dir"
q() { "$@" >/dev/null 2>&1; }

leaf_ext() { printf 'subjectAltName=%s\nextendedKeyUsage=%s\nbasicConstraints=CA:FALSE\n' "$1" "$2"; }

q openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.crt -days 3650 \
  -subj "/CN=Quorvel Test Root" -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign,cRLSign"
q openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout inter.key -out inter.csr \
  -subj "/CN=Quorvel Test Intermediate"
printf 'basicConstraints=critical,CA:TRUE,pathlen:0\nkeyUsage=critical,keyCertSign,cRLSign\n' > inter.ext
q openssl x509 -req -in inter.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out inter.crt -days 3650 -extfile inter.ext
q openssl req -newkey rsa:2048 -nodes -keyout inter-rsa.key -out inter-rsa.csr -subj "/CN=Quorvel Test RSA Intermediate"
q openssl x509 -req -in inter-rsa.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out inter-rsa.crt -days 3650 \
  -extfile inter.ext

# leaf NAME KEYSPEC SAN EKU [ISSUER]
leaf() {
    name=$1 keyspec=$2 san=$3 eku=$4 issuer=${5:-inter}
    case "$keyspec" in
    rsa) q openssl req -newkey rsa:2048 -nodes -keyout "$name.key" -out "$name.csr" -subj "/CN=localhost" ;;
    dsa) q openssl genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:2048 -out "$name.param"
         q openssl req -newkey "dsa:$name.param" -nodes -keyout "$name.key" -out "$name.csr" -subj "/CN=localhost"
         rm -f "$name.param" ;;
    pss) q openssl req -newkey rsa-pss -pkeyopt rsa_keygen_bits:2048 -nodes -keyout "$name.key" -out "$name.csr" \
           -subj "/CN=localhost" ;;
    *) q openssl req -newkey ec -pkeyopt "ec_paramgen_curve:$keyspec" -nodes -keyout "$name.key" -out "$name.csr" \
         -subj "/CN=localhost" ;;
    esac
    leaf_ext "$san" "$eku" > "$name.ext"
    q openssl x509 -req -in "$name.csr" -CA "$issuer.crt" -CAkey "$issuer.key" -CAcreateserial -out "$name.crt" \
      -days 825 -extfile "$name.ext"
    cat "$name.crt" "$issuer.crt" > "$name.chain.crt"
}

local_san="DNS:localhost,DNS:quorvel.test,IP:127.0.0.1,IP:::1"
leaf srv rsa "$local_san" serverAuth
leaf srv-p256 P-256 "$local_san" serverAuth
leaf srv-p384 P-384 "$local_san" serverAuth
leaf srv-pss pss "$local_san" serverAuth
leaf signer-dsa dsa "$local_san" emailProtection
leaf client P-256 "DNS:client.quorvel.test" clientAuth
leaf client-rsa rsa "DNS:client.quorvel.test" clientAuth
leaf wronghost rsa "DNS:wrong.example" serverAuth

# A certificate that is not a CA, issuing a leaf anyway.
q openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout notca.key -out notca.csr -subj "/CN=Not A CA"
printf 'basicConstraints=critical,CA:FALSE\n' > notca.ext
q openssl x509 -req -in notca.csr -CA inter.crt -CAkey inter.key -CAcreateserial -out notca.crt -days 825 \
  -extfile notca.ext
leaf cafalse-leaf P-256 "$local_san" serverAuth notca
cat cafalse-leaf.crt notca.crt inter.crt > cafalse-leaf.chain.crt
cat notca.crt inter.crt > notca-inter.crt

# A leaf that signs itself.
q openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout selfsigned.key -out selfsigned.crt \
  -days 825 -subj "/CN=localhost" -addext "subjectAltName=$local_san" -addext "basicConstraints=CA:FALSE"

# A Diffie-Hellman group too small to accept.
q openssl dhparam -out dh1024.pem 1024

# A root nobody trusts.
q openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout unknown-ca.key -out unknown-ca.crt \
  -days 3650 -subj "/CN=Unknown Root" -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign,cRLSign"
leaf unknownroot P-256 "$local_san" serverAuth unknown-ca

# Validity in the past and in the future: openssl x509 -req cannot set dates, python3-cryptography can.
/usr/bin/python3 "$here/dated_leaf.py" inter.crt inter.key expired -400 -30
/usr/bin/python3 "$here/dated_leaf.py" inter.crt inter.key future 30 400
cat expired.crt inter.crt > expired.chain.crt
cat future.crt inter.crt > future.chain.crt
cat inter.crt ca.crt > cas.crt
# The CAs out of order (root first), and an expired certificate under the intermediate's name.
cat ca.crt inter.crt > cas.rootfirst.crt
/usr/bin/python3 "$here/dated_leaf.py" ca.crt ca.key inter-expired -400 -30 inter.crt
rm -f ./*.csr ./*.ext ./*.srl
echo "pki ready"

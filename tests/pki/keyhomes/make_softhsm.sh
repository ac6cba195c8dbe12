#!/bin/sh
# A software token for the PKCS#11 tests, made in the folder given from the test PKI's keys (the
# second argument is the PKI's folder). Token "quorvel" (user PIN 1234, SO PIN 5678) holds, each
# with its certificate under the same id:
#   01 RSA-2048 (srv), 02 P-256 (srv-p256), 03 P-384 (srv-p384), 04 DSA-1024 (made here), all imported
#   as PKCS#8; 06 an RSA-2048 key pair made on the token that asks for the PIN at every use.
# The token store is tokens/; softhsm2.conf here points at it while it is made. Prints
# "softhsm ready" at the end.
set -e
out="$1"
pki="$2"
module=/usr/lib/softhsm/libsofthsm2.so
mkdir -p "$out/tokens"
cd "$out"
printf 'directories.tokendir = %s/tokens\nobjectstore.backend = file\nlog.level = ERROR\nslots.removable = false\n' \
    "$out" > softhsm2.conf
export SOFTHSM2_CONF="$out/softhsm2.conf"
softhsm2-util --init-token --free --label quorvel --so-pin 5678 --pin 1234 >/dev/null

tool() { pkcs11-tool --module "$module" --token-label quorvel --login --pin 1234 "$@" >/dev/null 2>&1; }
put() { # id label pkcs8-key certificate-pem
    softhsm2-util --import "$3" --token quorvel --label "$2" --id "$1" --pin 1234 >/dev/null
    openssl x509 -in "$4" -outform DER -out "$2.der"
    tool --write-object "$2.der" --type cert --id "$1" --label "$2"
    cp "$4" "$2.crt"
}
put 01 rsa "$pki/srv.key" "$pki/srv.crt"
put 02 p256 "$pki/srv-p256.key" "$pki/srv-p256.crt"
put 03 p384 "$pki/srv-p384.key" "$pki/srv-p384.crt"

openssl genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:1024 -pkeyopt dsa_paramgen_q_bits:160 \
    -out dsa.param 2>/dev/null
openssl genpkey -paramfile dsa.param -out dsa.key 2>/dev/null
openssl req -x509 -new -key dsa.key -subj /CN=token-dsa -days 3650 -sha1 -out dsa-self.crt 2>/dev/null
put 04 dsa dsa.key dsa-self.crt

# Made on the token: its certificate carries the token's public key, signed by the test CA.
tool --keypairgen --key-type rsa:2048 --id 06 --label always --always-auth
pkcs11-tool --module "$module" --token-label quorvel --read-object --type pubkey --id 06 -o always.pub.der \
    >/dev/null 2>&1
openssl pkey -pubin -inform DER -in always.pub.der -out always.pub.pem
openssl req -new -key "$pki/srv.key" -subj /CN=token-always 2>/dev/null |
    openssl x509 -req -CA "$pki/ca.crt" -CAkey "$pki/ca.key" -CAcreateserial -force_pubkey always.pub.pem \
        -days 3650 -out always.crt 2>/dev/null
openssl x509 -in always.crt -outform DER -out always.der
tool --write-object always.der --type cert --id 06 --label always
echo softhsm ready

#!/bin/sh
# Keys for the key-provider tests, made with the openssl tool into the folder given: 16 RSA keys of
# 512 bits and one of 520 with their PRIVATEKEYBLOB (MSBLOB) and PKCS#1 DER forms, and an RSA-2048 certificate
# with its key. Prints "keyprov ready" at the end.
set -e
out="$1"
mkdir -p "$out"
cd "$out"
i=1
while [ $i -le 16 ]; do
    openssl genrsa -out k$i.pem 512 2>/dev/null
    openssl rsa -in k$i.pem -outform MSBLOB -out k$i.blob 2>/dev/null
    openssl rsa -in k$i.pem -outform DER -traditional -out k$i.der 2>/dev/null
    i=$((i + 1))
done
# 520 bits: the fields are 65 and 33 bytes wide, the widths rounded up.
openssl genrsa -out k520.pem 520 2>/dev/null
openssl rsa -in k520.pem -outform MSBLOB -out k520.blob 2>/dev/null
openssl rsa -in k520.pem -outform DER -traditional -out k520.der 2>/dev/null
openssl req -x509 -newkey rsa:2048 -nodes -keyout signer.key -out signer.pem -subj "/CN=Key Provider Test" \
    -days 3650 -sha256 2>/dev/null
openssl x509 -in signer.pem -outform DER -out signer.der
openssl pkcs8 -topk8 -nocrypt -in signer.key -outform DER -out signer.p8
openssl rsa -in signer.key -outform DER -traditional -out signer.pkcs1 2>/dev/null
openssl rsa -in signer.key -outform MSBLOB -out signer.blob 2>/dev/null
echo keyprov ready

#!/bin/sh
# Dropbear for the SSH tests: dropbear_peer.sh DIR PORT [dropbear options...]
# Makes an Ed25519, an ECDSA P-256 and an RSA host key in DIR (once), then runs dropbear in the
# foreground on 127.0.0.1:PORT, logging to stderr. Password logins are on unless -s is given.
set -e
dir=$1
port=$2
shift 2
mkdir -p "$dir"
cd "$dir"
for t in ed25519 ecdsa rsa; do
    [ -f db_$t ] || dropbearkey -t $t -f db_$t >/dev/null 2>&1
done
exec dropbear -F -E -p "127.0.0.1:$port" -r db_ed25519 -r db_ecdsa -r db_rsa "$@"

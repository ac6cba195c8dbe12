#!/bin/sh
# OpenSSH sshd for the SSH transport tests: sshd_peer.sh DIR PORT [sshd options...]
# Copies host keys of every type into DIR (made once per user under a lock, in
# $TMPDIR/sarvik-sshd-hostkeys-UID, since the test processes run side by side), then runs sshd in the
# foreground on 127.0.0.1:PORT with the legacy algorithms added, so that one server serves every
# row the client forces. Its debug log (stderr) names the algorithms of each connection. Started by
# a normal user, sshd serves only that user and, not dropping privileges, needs no /run/sshd.
# SSHD_PEER_EXTRA names a file whose lines end the configuration (Match blocks for the login tests);
# SSHD_PEER_HOSTKEYS lists the host keys to serve (default: every type), e.g. "rsa".
set -e
dir=$1
port=$2
shift 2
keys=${TMPDIR:-/tmp}/sarvik-sshd-hostkeys-$(id -u)
mkdir -p "$dir"
mkdir -m 700 -p "$keys"
[ -O "$keys" ] || { echo "$keys belongs to another user" >&2; exit 1; }
[ "$(id -u)" -ne 0 ] || mkdir -p /run/sshd
(
    flock 9
    cd "$keys"
    [ -f hostkey_ed25519 ] || ssh-keygen -q -t ed25519 -N '' -f hostkey_ed25519
    [ -f hostkey_ecdsa256 ] || ssh-keygen -q -t ecdsa -b 256 -N '' -f hostkey_ecdsa256
    [ -f hostkey_ecdsa384 ] || ssh-keygen -q -t ecdsa -b 384 -N '' -f hostkey_ecdsa384
    [ -f hostkey_ecdsa521 ] || ssh-keygen -q -t ecdsa -b 521 -N '' -f hostkey_ecdsa521
    [ -f hostkey_rsa ] || ssh-keygen -q -t rsa -b 2048 -N '' -f hostkey_rsa
    [ -f hostkey_dsa ] || ssh-keygen -q -t dsa -N '' -f hostkey_dsa
) 9>"$keys/.lock"
cp -p "$keys"/hostkey_* "$dir"/
chmod 600 "$dir"/hostkey_ed25519 "$dir"/hostkey_ecdsa256 "$dir"/hostkey_ecdsa384 "$dir"/hostkey_ecdsa521 \
    "$dir"/hostkey_rsa "$dir"/hostkey_dsa
cd "$dir"
{
    echo "Port $port"
    echo "ListenAddress 127.0.0.1"
    for k in ${SSHD_PEER_HOSTKEYS:-ed25519 ecdsa256 ecdsa384 ecdsa521 rsa dsa}; do
        echo "HostKey $dir/hostkey_$k"
    done
} > sshd_config
cat >> sshd_config <<CFG
PidFile $dir/sshd.pid
UsePAM no
PasswordAuthentication no
KbdInteractiveAuthentication no
KexAlgorithms +diffie-hellman-group1-sha1,diffie-hellman-group14-sha1,diffie-hellman-group-exchange-sha1
HostKeyAlgorithms +ssh-rsa,ssh-dss
Ciphers +aes128-cbc,aes192-cbc,aes256-cbc,3des-cbc
MACs +hmac-md5,hmac-sha1-96
LogLevel DEBUG1
MaxStartups 100
CFG
[ -z "${SSHD_PEER_EXTRA:-}" ] || cat "$SSHD_PEER_EXTRA" >> sshd_config
exec /usr/sbin/sshd -D -e -f "$dir/sshd_config" "$@"

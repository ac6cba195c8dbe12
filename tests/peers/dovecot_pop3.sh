#!/bin/sh
# Dovecot's POP3 server on loopback for the POP3 client's tests, run in the foreground.
# Usage: dovecot_pop3.sh DIR PKIDIR PORT POP3S_PORT HMAC_KEY_BASE64 [GREETING [MAILDIR]]
# DIR is made from scratch: one user "ticket" (password "s3cret-P@ss", stored in clear so that APOP
# works) with one message; logins USER/PASS, PLAIN, LOGIN, APOP, and XOAUTH2 with HS256 tokens
# signed with the given key (subject "ticket"). PORT serves plain POP3 with STLS, POP3S_PORT POP3S.
# GREETING replaces the text of the server's greeting. MAILDIR, a folder of message files, is
# copied in beside the first message.
# Started by root, Dovecot serves the mailbox as nobody (65534); started by a normal user, it runs
# every process as that user, its login processes without a chroot.
set -eu
dir=$1 pki=$2 port=$3 pop3s=$4 key=$5 greeting=${6:-Dovecot ready.} seed=${7:-}
mkdir -p "$dir/run/state" "$dir/log" "$dir/keys/default/HS256" "$dir/mail/ticket/Maildir/cur" \
    "$dir/mail/ticket/Maildir/new" "$dir/mail/ticket/Maildir/tmp"
printf 'Subject: first\r\n\r\nhello\r\n.leading dot line\r\n' > "$dir/mail/ticket/Maildir/new/1.msg"
if [ -n "$seed" ]; then cp "$seed"/* "$dir/mail/ticket/Maildir/new/"; fi
if [ "$(id -u)" -eq 0 ]; then
    owner=65534:65534
    chown -R "$owner" "$dir/mail"
    rootless=""
else
    owner=$(id -u):$(id -g)
    rootless="default_internal_user = $(id -un)
default_internal_group = $(id -gn)
default_login_user = $(id -un)
service anvil {
  chroot =
}
service pop3-login {
  chroot =
}"
fi
echo "ticket:{PLAIN}s3cret-P@ss:$owner::$dir/mail/ticket" > "$dir/users"
chmod 755 "$dir"
printf '%s' "$key" > "$dir/keys/default/HS256/default"
cat > "$dir/oauth2.conf.ext" <<CONF
introspection_mode = local
local_validation_key_dict = fs:posix:prefix=$dir/keys/
username_attribute = sub
CONF
cat > "$dir/dovecot.conf" <<CONF
base_dir = $dir/run
state_dir = $dir/run/state
log_path = $dir/log/dovecot.log
protocols = pop3
listen = 127.0.0.1
ssl = yes
ssl_cert = <$pki/srv.crt
ssl_key = <$pki/srv.key
ssl_min_protocol = TLSv1.2
disable_plaintext_auth = no
auth_mechanisms = plain login apop xoauth2
mail_location = maildir:~/Maildir
first_valid_uid = 1
login_greeting = $greeting
passdb {
  driver = oauth2
  mechanisms = xoauth2
  args = $dir/oauth2.conf.ext
}
passdb {
  driver = passwd-file
  args = scheme=PLAIN username_format=%n $dir/users
}
userdb {
  driver = passwd-file
  args = username_format=%n $dir/users
}
$rootless
service pop3-login {
  inet_listener pop3 {
    port = $port
  }
  inet_listener pop3s {
    port = $pop3s
    ssl = yes
  }
}
CONF
exec /usr/sbin/dovecot -F -c "$dir/dovecot.conf"

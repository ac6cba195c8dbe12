// The USERAUTH_REQUEST message (RFC 4252 section 5) of the methods this client uses.
#pragma once

#include "sdk/core/databuffer.h"

namespace sarvik {

// Result codes of the authentication entry points.
enum SshAuthCode : int {
    kAuthCodeNone = 0,
    kAuthCodeIo = 1,       // a request not sent or a reply not read
    kAuthCodeKey = 2,      // unusable key or no signature
    kAuthCodeNoMethod = 3, // no usable method, or more methods required
    kAuthCodeProtocol = 4, // unexpected or unreadable message
    kAuthCodeRejected = 5, // credentials rejected
    kAuthCodePasswordChange = 7,
};

struct SshAuthRequest {
    SshAuthRequest() {
        secret.setSecure(true);
        newSecret.setSecure(true);
    }
    DataBuffer user;             // as sent (UTF-8 or the ANSI retry's bytes)
    const char *method = "none"; // "none", "password", "keyboard-interactive" or "publickey"
    DataBuffer secret;           // the password (the old one in a change)
    DataBuffer newSecret;        // the new password of a change
    bool passwordChange = false;
    bool signedRequest = false; // publickey: TRUE and a signature
    const char *algorithm = nullptr;
    DataBuffer keyBlob;
};

// Byte 50 through the method's fields; for a publickey request the signature is not appended (the
// caller signs these bytes and adds it).
[[nodiscard]] bool sshBuildAuthRequest(const SshAuthRequest &req, DataBuffer &out);

} // namespace sarvik

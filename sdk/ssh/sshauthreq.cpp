/*
 * Serializes a user authentication request into its SSH wire form, with the fields shared by all
 * methods first and those of the chosen method after them.
 */
#include "sdk/ssh/sshauthreq.h"

#include <cstring>

#include "sdk/ssh/sshmsgparse.h"
#include "sdk/ssh/sshwire.h"

namespace sarvik {

namespace {

bool methodFields(const SshAuthRequest &req, DataBuffer &out) {
    const char *m = req.method;
    if (std::strcmp(m, "password") == 0) {
        // The leading boolean tells the server whether a new password follows the current one.
        if (!req.passwordChange) return sshPackBool(false, out) && sshPackBinaryString(req.secret, out);
        return sshPackBool(true, out) && sshPackBinaryString(req.secret, out) &&
               sshPackBinaryString(req.newSecret, out);
    }
    if (std::strcmp(m, "keyboard-interactive") == 0) return sshPackCString("", out) && sshPackCString("", out);
    if (std::strcmp(m, "publickey") == 0)
        return sshPackBool(req.signedRequest, out) && sshPackCString(req.algorithm, out) &&
               sshPackBinaryString(req.keyBlob, out);
    // Other methods, such as "none", add no fields of their own.
    return true;
}

} // namespace

// Replaces whatever out held. For a signed publickey request the result stops after the key blob,
// and the caller appends the signature.
bool sshBuildAuthRequest(const SshAuthRequest &req, DataBuffer &out) {
    out.clear();
    return out.appendByte(kSshMsgUserAuthRequest) && sshPackBinaryString(req.user, out) &&
           sshPackCString("ssh-connection", out) && sshPackCString(req.method, out) && methodFields(req, out);
}

} // namespace sarvik

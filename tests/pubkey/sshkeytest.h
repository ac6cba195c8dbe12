// Helpers of the SSH and PuTTY key-file tests: blobs of .pub lines, our blobs, key files loaded
// through the container's routes, and the vendored key fixtures.
#pragma once

#include "keytest.h"

#include <string>

namespace sarvik {
class _svPublicKey;
}

namespace sshkeytest {

using keytest::Bytes;

// tests/vectors/<name>/ in the source tree.
std::string vendoredDir(const std::string &name);

// The blob of a public-key line ("type base64 comment").
Bytes pubLineBlob(const std::string &line);
// Our SSH public-key blob of a loaded key (empty when none can be written).
Bytes ourBlob(const sarvik::_svPublicKey &key);
// PKCS#8 DER of the private key, to compare the numbers of two loads.
std::string privateDerHex(const sarvik::_svPublicKey &key);

// A private key file as ssh-keygen, puttygen or openssl wrote it, through the route an application
// takes: a PuTTY file by fromPuttyPrivateKey, anything else as PEM with the password. The log text
// goes to logOut.
bool loadKeyFile(const std::string &path, const std::string &password, sarvik::_svPublicKey &key, std::string &logOut);

// SSH strings of a blob, appended in order ([4-byte length][bytes]).
void appendSshString(Bytes &out, const Bytes &s);
void appendSshString(Bytes &out, const std::string &s);
void appendU32(Bytes &out, uint32_t v);

} // namespace sshkeytest

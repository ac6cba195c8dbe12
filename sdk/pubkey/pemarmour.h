// The PEM armour (RFC 7468) every PEM writer of the SDK uses: BEGIN line, the DER in Base64 lines of
// 64 characters, END line, each line ended by CR LF. Also what traditional encrypted PEM (RFC 1421
// "Proc-Type"/"DEK-Info" headers, as the OpenSSL tools write them) and the PEM writers of bag
// attributes need: the password-to-key rule, the cipher names and the slash form of names.
#pragma once

namespace sarvik {

class DataBuffer;
class LogBase;
class StringBuffer;
class XString;

// Appends the block to out, first ending out's last line when it does not end in CR LF, so blocks
// can follow one another. False, with out as it was, when memory runs out.
[[nodiscard]] bool writePemArmour(const char *label, const DataBuffer &der, StringBuffer &out, LogBase &log);

// The key of traditional encrypted PEM: D1 = MD5(P || S), D2 = MD5(D1 || P || S), key = D1 || D2
// (32 bytes, of which a cipher uses what it needs), with P the password's bytes and S the first 8
// IV bytes. password is given as bytes, so the caller chooses their form. False, with "No IV found
// in DEK-Info header.", for an IV shorter than 8 bytes.
bool setOpenSshPassword(const DataBuffer &password, DataBuffer &keyOut, const DataBuffer &iv, LogBase &log);

// The cipher of an encrypted PEM key by name: "aes128", "aes192", "aes256" (also written
// "aes-128-cbc", "AES256") give AES (id 2) with a 16-byte IV; "3des", "des3", "des-ede3-cbc" and an
// empty name give 3DES (id 7, 192 bits, 8-byte IV). False for any other name.
bool pemCipherFromName(XString &name, int &cipherId, int &keyBits, unsigned &ivBytes);

// Rewrites the first ", CN=", ", SN=", ", SERIALNUMBER=", ", C=", ", L=", ", ST=", ", S=", ", STREET=",
// ", O=", ", OU=", ", T=", ", G=", ", E=", ", UID=" and ", DC=" each with a "/" in place of ", ".
void dnToSlashForm(XString &dn);

} // namespace sarvik

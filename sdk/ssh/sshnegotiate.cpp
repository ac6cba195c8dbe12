/*
 * Settles which algorithms an SSH connection will use. A SshClientOffer first builds its
 * name-lists from the server's identification text and the log's options, and sshBuildKexInit
 * writes them out as the client's KEXINIT. SshServerKexInit takes the server's message apart into
 * the matching lists, and sshNegotiate walks both sides to fill a SshNegotiated with names and
 * ids. The offer has to be built before it is sent or negotiated, and the same offer must serve
 * both steps, since the choices are made from its texts and its allowCompression flag. Extension
 * data, when it arrives, can then refine the RSA signature kind used for user authentication.
 */
#include "sdk/ssh/sshnegotiate.h"

#include <cstring>

#include "sdk/core/log.h"
#include "sdk/pubkey/sshdata.h"
#include "sdk/ssh/sshpacket.h"

namespace sarvik {

// The markers travel inside the key-exchange name-list but name no algorithm, so they have no row
// in kKexTable and chooseFirst must skip them. The client and server spellings of the strict
// marker differ by one letter: the client sends the "c" form and looks for the "s" form.
const char kSshStrictKexClient[] = "kex-strict-c-v00@openssh.com";
const char kSshStrictKexServer[] = "kex-strict-s-v00@openssh.com";
const char kSshExtInfoClient[] = "ext-info-c";

namespace {

// A row of a name table. No row may use id 0, because lookup returns 0 for a name it does not
// find.
struct NameId {
    const char *name;
    int id;
};

// An algorithm can be negotiated only if it has a row here. A name that reaches the offer through
// kexPrefList without one may still be matched with the server, but sshNegotiate then gets id 0
// and fails the key-exchange choice.
const NameId kKexTable[] = {
    {"curve25519-sha256@libssh.org", kSshKexCurve25519},
    {"ecdh-sha2-nistp256", kSshKexNistp256},
    {"ecdh-sha2-nistp384", kSshKexNistp384},
    {"ecdh-sha2-nistp521", kSshKexNistp521},
    {"diffie-hellman-group-exchange-sha256", kSshKexGexSha256},
    {"diffie-hellman-group-exchange-sha1", kSshKexGexSha1},
    {"diffie-hellman-group14-sha1", kSshKexGroup14Sha1},
    {"diffie-hellman-group1-sha1", kSshKexGroup1},
    {"diffie-hellman-group14-sha256", kSshKexGroup14Sha256},
    {"diffie-hellman-group16-sha512", kSshKexGroup16},
    {"diffie-hellman-group18-sha512", kSshKexGroup18},
};

// Read in both directions: by name in sshHostKeyKind and by id in sshHostKeyName, so the ids must
// stay unique as well as the names.
const NameId kHostKeyTable[] = {
    {"ssh-rsa", kSshHostKeyRsa},
    {"ssh-dss", kSshHostKeyDss},
    {"ecdsa-sha2-nistp256", kSshHostKeyNistp256},
    {"ssh-ed25519", kSshHostKeyEd25519},
    {"rsa-sha2-256", kSshHostKeyRsaSha256},
    {"rsa-sha2-512", kSshHostKeyRsaSha512},
    {"ecdsa-sha2-nistp384", kSshHostKeyNistp384},
    {"ecdsa-sha2-nistp521", kSshHostKeyNistp521},
};

// A linear search that ignores ASCII case; the tables are short and the order of their rows has no
// effect on the result.
int lookup(const NameId *table, size_t n, const char *name) {
    for (size_t i = 0; i < n; ++i)
        if (strcasecmp(table[i].name, name) == 0) return table[i].id;
    return 0;
}

// The comma at the end is intended: build takes it as the sign not to append the markers, so
// removing it would change what these servers are sent.
const char kKexCleo[] = "curve25519-sha256@libssh.org,ecdh-sha2-nistp256,ecdh-sha2-nistp384,ecdh-sha2-nistp521,"
                        "diffie-hellman-group14-sha1,diffie-hellman-group1-sha1,diffie-hellman-group-exchange-sha256,"
                        "diffie-hellman-group-exchange-sha1,diffie-hellman-group14-sha256,";
// The same order as the list above, without diffie-hellman-group14-sha256 and without the closing
// comma, so the markers are added to this one.
const char kKexWod[] = "curve25519-sha256@libssh.org,ecdh-sha2-nistp256,ecdh-sha2-nistp384,ecdh-sha2-nistp521,"
                       "diffie-hellman-group14-sha1,diffie-hellman-group1-sha1,diffie-hellman-group-exchange-sha256,"
                       "diffie-hellman-group-exchange-sha1";
// Holds no group-exchange methods at all, unlike the other lists.
const char kKex771[] = "curve25519-sha256@libssh.org,ecdh-sha2-nistp256,ecdh-sha2-nistp384,ecdh-sha2-nistp521,"
                       "diffie-hellman-group14-sha256,diffie-hellman-group14-sha1,diffie-hellman-group1-sha1";
const char kKexEikona[] = "curve25519-sha256@libssh.org,ecdh-sha2-nistp256,ecdh-sha2-nistp384,ecdh-sha2-nistp521,"
                          "diffie-hellman-group-exchange-sha256,diffie-hellman-group-exchange-sha1,"
                          "diffie-hellman-group1-sha1,diffie-hellman-group14-sha1";
// Names every row of kKexTable. A new method needs a row there and a place here; its position sets
// the client's preference.
const char kKexDefault[] = "curve25519-sha256@libssh.org,ecdh-sha2-nistp256,ecdh-sha2-nistp384,ecdh-sha2-nistp521,"
                           "diffie-hellman-group14-sha256,diffie-hellman-group1-sha1,diffie-hellman-group14-sha1,"
                           "diffie-hellman-group16-sha512,diffie-hellman-group18-sha512,"
                           "diffie-hellman-group-exchange-sha256,diffie-hellman-group-exchange-sha1";

// The tests run from top to bottom and the first match wins, so an identification that fits two
// families gets the list of the earlier one.
const char *kexListFor(const StringBuffer &ident) {
    if (ident.contains("Cleo") || ident.contains("Erlang")) return kKexCleo;
    if (ident.contains("wodFTPD 3") || ident.contains("SSHD-CORE-0")) return kKexWod;
    // The longer text contains the shorter one, so the "TDI" variant has to be excluded explicitly
    // to keep it off this list.
    if (ident.contains("7.7.1.0_openssh") && !ident.contains("7.7.1.0_openssh TDI")) return kKex771;
    if (ident.contains("SSH-2.0-EIKONA")) return kKexEikona;
    return kKexDefault;
}

// Removes every occurrence of a name, then the doubled and trailing commas left behind.
void removeKexName(StringBuffer &list, const char *name) {
    // The match is on plain text, not on whole names, so a name that is part of a longer one would
    // damage that one. The names passed by build are distinct in this respect: "group1-sha1" does
    // not occur in "group14-sha1".
    while (list.replaceFirstOccurrence(name, "", false)) {}
    // Taking the middle name out of "x,name,y" leaves "x,,y", which becomes "x,y" here; the loop
    // also closes runs of more than two commas.
    while (list.replaceFirstOccurrence(",,", ",", false)) {}
    if (list.endsWith(",")) list.shorten(1);
}

// The first two server cases are decided before preferCtr is looked at, so that flag has no effect
// on them.
const char *cipherListFor(const StringBuffer &ident, bool preferCtr) {
    if (ident.beginsWith("SSH-2.0-ISS_SSH"))
        return "aes256-ctr,aes256-cbc,chacha20-poly1305@openssh.com,aes128-ctr,aes192-ctr,aes128-cbc,aes192-cbc";
    if (ident.contains("wodFTPD 2.1.4")) return "aes128-cbc,twofish128-cbc,blowfish-cbc,3des-cbc,arcfour128,arcfour256";
    // Without the preference the CTR ciphers move to the end of the list but are still offered, so
    // a server that has only those can still be matched.
    if (!preferCtr)
        return "chacha20-poly1305@openssh.com,aes128-cbc,aes256-cbc,aes192-cbc,twofish256-cbc,twofish128-cbc,"
               "blowfish-cbc,3des-cbc,arcfour128,arcfour256,aes128-ctr,aes256-ctr,aes192-ctr";
    if (ident.contains("SSH-2.0-CoreFTP-0.3"))
        return "aes128-ctr,aes256-ctr,aes192-ctr,aes128-cbc,aes256-cbc,aes192-cbc,twofish256-cbc,twofish128-cbc,"
               "blowfish-cbc,3des-cbc,arcfour128,arcfour256";
    return "chacha20-poly1305@openssh.com,aes128-ctr,aes256-ctr,aes192-ctr,aes128-cbc,aes256-cbc,aes192-cbc,"
           "twofish256-cbc,twofish128-cbc,blowfish-cbc,3des-cbc,arcfour128,arcfour256";
}

// The result is a prefix that build puts directly before the plain MAC names. Each non-empty text
// therefore must end with a comma, and the empty one leaves the plain names standing alone.
// NoSshEtm beats both preferences, and PreferSshSha256 beats PreferSshSha512 when both are set.
const char *etmMacsFor(LogBase &log) {
    if (log.hasUncommonOption("NoSshEtm")) return "";
    if (log.hasUncommonOption("PreferSshSha256"))
        return "hmac-sha2-256-etm@openssh.com,hmac-sha2-512-etm@openssh.com,hmac-sha1-etm@openssh.com,";
    if (log.hasUncommonOption("PreferSshSha512"))
        return "hmac-sha2-512-etm@openssh.com,hmac-sha1-etm@openssh.com,hmac-sha2-256-etm@openssh.com,";
    return "hmac-sha1-etm@openssh.com,hmac-sha2-256-etm@openssh.com,hmac-sha2-512-etm@openssh.com,";
}

bool isMarker(const std::string &name) {
    return name == kSshStrictKexClient || name == kSshExtInfoClient;
}

// The first name of the client's list that the server's list holds; the markers are never chosen.
bool chooseFirst(const StringBuffer &clientList, const SshServerKexInit &server, SshServerKexInit::List list,
                 std::string &chosen) {
    // The outer loop runs over the client's names, which is what makes the client's order decide:
    // with "a,b" here and "b,a" at the server the result is "a". The chosen text is the client's
    // spelling, as the comparison in has ignores case. On failure chosen is not touched.
    for (const std::string &name : sshSplitNameList(clientList.getString())) {
        if (isMarker(name)) continue;
        if (server.has(list, name.c_str())) {
            chosen = name;
            return true;
        }
    }
    return false;
}

// A cipher or a MAC: how its id is found and what the log says when none or an unknown one is chosen.
struct SuitePart {
    int (*idOf)(const char *name);
    const char *noMatchError;
    const char *unknownTag;
};
const SuitePart kCipherPart = {sshCipherId, "No matching crypt algorithms supported.", "unrecognizedCryptAlg"};
const SuitePart kMacPart = {sshMacId, "No matching mac algorithms supported.", "unrecognizedMacAlg"};

// The first of the client's names the server lists; id stays as it was for a name without one.
bool choosePart(const SuitePart &part, const StringBuffer &clientList, const SshServerKexInit &server,
                SshServerKexInit::List list, int &id, std::string &chosen, LogBase &log) {
    if (!chooseFirst(clientList, server, list, chosen)) {
        log.logError(part.noMatchError);
        return false;
    }
    const int found = part.idOf(chosen.c_str());
    // The id functions used here report an unknown name with a negative value, not with the 0 that
    // lookup gives, so this test must not be merged with the one for key exchange.
    if (found < 0)
        log.logDataStr(part.unknownTag, chosen.c_str());
    else
        id = found;
    return true;
}

// The client's order does not count here: zlib when allowed and offered, else the delayed form.
bool chooseCompression(const SshClientOffer &offer, const SshServerKexInit &server, SshServerKexInit::List list,
                       int &id, bool &delayed) {
    // Both forms depend on allowCompression; with it off, only "none" can succeed, and a server
    // that does not list "none" fails the choice.
    if (offer.allowCompression && server.has(list, "zlib")) {
        id = kSshCompressZlib;
        delayed = false;
        return true;
    }
    if (offer.allowCompression && server.has(list, "zlib@openssh.com")) {
        id = kSshCompressZlibDelayed;
        delayed = true;
        return true;
    }
    // The id is set even when the result is false, because sshNegotiate uses it as an index for
    // the log name in either case. The delayed flag is left as the caller had it.
    id = kSshCompressNone;
    return server.has(list, "none");
}

// rsa-sha2-256 wins wherever it stands in the server's list, so the loop can return at once for it
// but must go on after rsa-sha2-512: "rsa-sha2-512,rsa-sha2-256" gives kSshRsaSha256. With neither
// name present the result is kSshRsaSha1.
int rsaKindFromHostKeyList(const SshServerKexInit &server) {
    int kind = kSshRsaSha1;
    for (const std::string &name : server.lists[SshServerKexInit::kHostKey]) {
        if (name == "rsa-sha2-256") return kSshRsaSha256;
        if (name == "rsa-sha2-512") kind = kSshRsaSha512;
    }
    return kind;
}

// One row of the final report in sshNegotiate: the outcome of a choice with what to log and which
// reason to return if it failed.
struct Choice {
    bool ok;
    const char *dataName;
    // Borrowed, not owned: it points into a string of the SshNegotiated being filled or to a
    // literal.
    const char *chosen;
    const char *error;
    int reason;
};

} // namespace

int sshKexId(const char *name) {
    return lookup(kKexTable, sizeof(kKexTable) / sizeof(kKexTable[0]), name);
}

// The default branch covers the SHA-1 methods and also id 0. A new key-exchange id that uses
// another hash must get a case here, otherwise it silently becomes SHA-1 and the exchange hash
// will not agree with the server's.
int sshKexHashKind(int kexId) {
    switch (kexId) {
    case kSshKexCurve25519:
    case kSshKexNistp256:
    case kSshKexGexSha256:
    case kSshKexGroup14Sha256:
        return kSshHashSha256;
    case kSshKexNistp384:
        return kSshHashSha384;
    case kSshKexNistp521:
    case kSshKexGroup16:
    case kSshKexGroup18:
        return kSshHashSha512;
    default:
        return kSshHashSha1;
    }
}

int sshHostKeyKind(const char *name) {
    return lookup(kHostKeyTable, sizeof(kHostKeyTable) / sizeof(kHostKeyTable[0]), name);
}

// The first row with the id gives the name; an id without a row, including 0, gives "none".
const char *sshHostKeyName(int kind) {
    for (const NameId &row : kHostKeyTable)
        if (row.id == kind) return row.name;
    return "none";
}

// A small scanner with one state, whether it is inside quotes. Backslashes and quotes are consumed
// and not copied: a\,b,"c,d" gives the two names a,b and c,d. With an unclosed quote the rest of
// the text becomes a single name. A null text gives an empty vector.
std::vector<std::string> sshSplitNameList(const char *text) {
    std::vector<std::string> out;
    std::string cur;
    bool quoted = false;
    for (const char *p = text; p && *p; ++p) {
        // Tested before the quote and comma cases so that an escaped one of either is taken
        // literally, also inside quotes. A backslash that is the last character has nothing to
        // escape and is kept as part of the name.
        if (*p == '\\' && p[1]) {
            cur += *++p;
        } else if (*p == '"') {
            quoted = !quoted;
        } else if (*p == ',' && !quoted) {
            out.push_back(cur);
            cur.clear();
        } else {
            cur += *p;
        }
    }
    // The last name has no comma after it and is stored here. A text such as "a," gives "a" and an
    // empty name, while an empty text gives no names instead of one empty name.
    if (text && *text) out.push_back(cur);
    return out;
}

bool SshClientOffer::build(const StringBuffer &serverIdent, LogBase &log) {
    LogContextExitor ctx(log, "build_kexInit");
    bool ok = kexPrefList.getSize() ? kex.setSb(kexPrefList) : kex.setString(kexListFor(serverIdent));
    // Applies to a caller's kexPrefList too, not only to the built-in lists. It has to come before
    // the markers are appended, since the test for a closing comma looks at the list as it stands
    // after the removal.
    if (log.hasUncommonOption("no-diffie-hellman-group-exchange-sha1"))
        removeKexName(kex, "diffie-hellman-group-exchange-sha1");
    if (log.hasUncommonOption("no-diffie-hellman-group1-sha1")) removeKexName(kex, "diffie-hellman-group1-sha1");
    // The list that deliberately ends with a comma stays byte-exact for its server family.
    if (!kex.endsWith(",")) {
        ok = ok && kex.append(",") && kex.append(kSshExtInfoClient) && kex.append(",") &&
             kex.append(kSshStrictKexClient);
    }
    // The preference only swaps the first two names; the other six keep their order.
    const char *hostKeys = preferRsaHostKey ? "ssh-rsa,ssh-dss,ecdsa-sha2-nistp256,rsa-sha2-256,rsa-sha2-512,"
                                              "ssh-ed25519,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521"
                                            : "ssh-dss,ssh-rsa,ecdsa-sha2-nistp256,rsa-sha2-256,rsa-sha2-512,"
                                              "ssh-ed25519,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521";
    ok = ok && (hostKeyPrefList.getSize() ? hostKey.setSb(hostKeyPrefList) : hostKey.setString(hostKeys));
    ok = ok && (cipherPrefList.getSize() ? cipher.setSb(cipherPrefList)
                                         : cipher.setString(cipherListFor(serverIdent, preferCtr)));
    // These servers get the SHA-2 names ahead of hmac-sha1 among the plain MACs. The
    // encrypt-then-MAC names from etmMacsFor still come first unless NoSshEtm is set.
    const bool plainShaFirst = serverIdent.contains("SSH-2.0-CoreFTP-0.3") || serverIdent.beginsWith("SSH-2.0-ISS_SSH");
    const char *plainMacs = plainShaFirst
                                ? "hmac-sha2-256,hmac-sha2-512,hmac-sha1,hmac-ripemd160,hmac-sha1-96,hmac-md5,none"
                                : "hmac-sha1,hmac-sha2-256,hmac-sha2-512,hmac-ripemd160,hmac-sha1-96,hmac-md5,none";
    ok = ok &&
         (macPrefList.getSize() ? mac.setSb(macPrefList) : mac.setString(etmMacsFor(log)) && mac.append(plainMacs));
    // Both adjustments must precede the compression text, which is derived from the flag. If an
    // identification held both texts, the second would win. chooseCompression reads the flag again
    // later, so the offer sent and the choice made stay in agreement.
    if (serverIdent.contains("S-Filer Portal Server version 4")) allowCompression = false;
    if (serverIdent.contains("SSH-2.0-Unknown")) allowCompression = true;
    ok = ok && compression.setString(allowCompression ? "zlib,zlib@openssh.com,none" : "none");
    if (log.isVerbose()) {
        log.logDataSb("kexPrefList", kex);
        log.logDataSb("hostKeyPrefList", hostKey);
        log.logDataSb("cipherPrefList", cipher);
        log.logDataSb("macPrefList", mac);
        log.logDataBool("preferRsaHostKeyAlgorithm", preferRsaHostKey);
        log.logDataBool("allowCompression", allowCompression);
    }
    return ok;
}

bool sshBuildKexInit(const SshClientOffer &offer, const DataBuffer &cookie, DataBuffer &out) {
    // Checked before out is cleared, so a cookie of the wrong size leaves the caller's buffer as
    // it was. After a later failure out may hold part of a message and must not be sent.
    if (cookie.getSize() != 16) return false;
    out.clear();
    // Wire order: key exchange, host key, then client-to-server and server-to-client for ciphers,
    // MACs and compression. Each of the last three is written twice because the client offers the
    // same names in both directions.
    const StringBuffer *lists[] = {&offer.kex, &offer.hostKey, &offer.cipher,      &offer.cipher,
                                   &offer.mac, &offer.mac,     &offer.compression, &offer.compression};
    bool ok = out.appendByte(20) && out.append(cookie.getData(), 16);
    for (const StringBuffer *list : lists)
        ok = ok && sshWriteString(list->getString(), list->getSize(), out);
    // Two empty language lists, first_kex_packet_follows false, reserved 0.
    return ok && sshWriteString(nullptr, 0, out) && sshWriteString(nullptr, 0, out) && sshWriteBool(false, out) &&
           sshWriteUint32(0, out);
}

bool SshServerKexInit::parse(const DataBuffer &payload, LogBase &log) {
    SshReader in(payload);
    uint8_t type = 0;
    if (!in.getByte(type) || type != 20) {
        log.logError("Unexpected message received.  Expected KEXINIT.");
        log.logDataLong("msgType", type);
        return false;
    }
    // The lists begin after 17 bytes: 1 for the message type and 16 for the server's cookie, which
    // is not kept here.
    SshReader r(payload.getData() + 17, payload.getSize() >= 17 ? payload.getSize() - 17 : 0);
    bool ok = payload.getSize() >= 17;
    StringBuffer text;
    // The index doubles as the List value, so the enumerators must stay in wire order; moving one
    // would file a list under the wrong name without any error.
    for (int i = 0; ok && i < kNumLists; ++i) {
        ok = r.getText(text);
        if (!ok) break;
        // raw keeps the text as it was received, while the split form has lost its quotes and
        // backslashes and cannot always be turned back into it.
        raw[i] = text.getString();
        lists[i] = sshSplitNameList(text.getString());
    }
    bool follows = false;
    uint32_t reserved = 0;
    // The reserved number is read only to make sure that the payload is long enough; its value is
    // not examined.
    ok = ok && r.getBool(follows) && r.getUint32(reserved);
    if (!ok) {
        log.logError("Error in KEXINIT message from server");
        return false;
    }
    // Set only once the whole message has been read. After a failed parse the lists may be partly
    // filled, so the object must not be used for a negotiation.
    firstKexFollows = follows;
    return true;
}

bool SshServerKexInit::has(List list, const char *name) const {
    for (const std::string &n : lists[list])
        if (strcasecmp(n.c_str(), name) == 0) return true;
    return false;
}

bool sshNegotiate(const SshClientOffer &offer, const SshServerKexInit &server, const StringBuffer &serverIdent,
                  SshNegotiated &out, int &reason, LogBase &log) {
    // Starts from the defaults so that nothing from an earlier negotiation survives in a field
    // whose choice fails this time.
    out = SshNegotiated();
    reason = kSshReasonNone;
    std::string compIn = "none", compOut = "none";
    // "In" is what the client receives, hence the server-to-client lists, and "out" pairs with
    // client-to-server. The two directions are chosen independently and may end with different
    // algorithms.
    const bool inCipher =
        choosePart(kCipherPart, offer.cipher, server, SshServerKexInit::kEncSC, out.inCipher, out.inCipherName, log);
    const bool outCipher =
        choosePart(kCipherPart, offer.cipher, server, SshServerKexInit::kEncCS, out.outCipher, out.outCipherName, log);
    const bool inMac = choosePart(kMacPart, offer.mac, server, SshServerKexInit::kMacSC, out.inMac, out.inMacName, log);
    const bool outMac =
        choosePart(kMacPart, offer.mac, server, SshServerKexInit::kMacCS, out.outMac, out.outMacName, log);
    const bool inComp =
        chooseCompression(offer, server, SshServerKexInit::kCompSC, out.inCompression, out.delayedCompression);
    const bool outComp =
        chooseCompression(offer, server, SshServerKexInit::kCompCS, out.outCompression, out.delayedCompression);
    // Indexed by the compression ids, so the order of the names has to follow their values.
    static const char *const kCompNames[] = {"none", "zlib", "zlib@openssh.com"};

    bool kexOk = chooseFirst(offer.kex, server, SshServerKexInit::kKex, out.kexName);
    if (kexOk) {
        out.kex = sshKexId(out.kexName.c_str());
        out.hashKind = sshKexHashKind(out.kex);
        // Both sides may share a name this client has no id for, which can come from kexPrefList.
        // That counts as a failed choice, so the general key-exchange error is logged below as
        // well.
        if (!out.kex) {
            log.logError("Unsupported KEX algorithm.");
            log.logDataStr("kexAlg", out.kexName.c_str());
            kexOk = false;
        }
    }

    bool hostOk;
    {
        LogContextExitor ctx(log, "choose_hostkey_algorithm");
        // For this exact identification, or with the option set, the kind stays at its default of
        // kSshRsaSha1. Otherwise the server's host-key list serves as the first estimate of which
        // RSA signatures it accepts.
        if (!serverIdent.equals("SSH-2.0-OpenSSH-7.5p1") && !log.hasUncommonOption("ForceUserAuthRsaSha1"))
            out.userAuthRsaSigKind = rsaKindFromHostKeyList(server);
        hostOk = chooseFirst(offer.hostKey, server, SshServerKexInit::kHostKey, out.hostKeyName);
        if (hostOk) out.hostKeyKind = sshHostKeyKind(out.hostKeyName.c_str());
    }
    // The strict marker is announced in the key-exchange list, so that is the list searched,
    // although the marker itself is never a candidate for out.kexName.
    out.strictKex = server.has(SshServerKexInit::kKex, kSshStrictKexServer);

    // Built only after all the choices are made, since the rows hold pointers into the strings of
    // out; changing one of those before the loop ends could leave a row pointing at freed memory.
    const Choice choices[] = {
        {inCipher, "ChosenIncomingEncryption", out.inCipherName.c_str(),
         "Unable to agree upon server-to-client encryption algorithm.", kSshReasonCipher},
        {outCipher, "ChosenOutgoingEncryptoin", out.outCipherName.c_str(),
         "Unable to agree upon client-to-server encryption algorithm.", kSshReasonCipher},
        {inMac, "ChosenIncomingMac", out.inMacName.c_str(), "Unable to agree upon server-to-client MAC algorithm.",
         kSshReasonMac},
        {outMac, "ChosenOutgoingMac", out.outMacName.c_str(), "Unable to agree upon client-to-server MAC algorithm.",
         kSshReasonMac},
        {inComp, "ChosenIncomingCompression", kCompNames[out.inCompression],
         "Unable to agree upon server-to-client compression algorithm.", kSshReasonCompression},
        {outComp, "ChosenOutgoingCompression", kCompNames[out.outCompression],
         "Unable to agree upon client-to-server compression algorithm.", kSshReasonCompression},
        {kexOk, "ChosenKexAlgorithm", out.kexName.c_str(), "Unable to agree upon key exchange algorithm.",
         kSshReasonKex},
        {hostOk, "ChosenHostKeyAlgorithm", out.hostKeyName.c_str(), "Unable to agree upon host key algorithm.",
         kSshReasonHostKey},
    };
    bool all = true;
    // Goes through every row even after a failure, so the log shows the state of all choices. A
    // later failure overwrites the reason: if a cipher and the key exchange both fail, the result
    // is kSshReasonKex, because its row comes after the cipher rows.
    for (const Choice &c : choices) {
        if (c.ok) {
            log.logDataStr(c.dataName, c.chosen);
        } else {
            log.logError(c.error);
            reason = c.reason;
            all = false;
        }
    }
    return all;
}

int sshRsaKindFromSigAlgs(int hostKeyKind, const std::vector<std::string> &sigAlgs, bool forceSha1) {
    if (forceSha1) return kSshRsaSha1;
    // Compares with case, unlike SshServerKexInit::has.
    auto listed = [&](const char *name) {
        for (const std::string &s : sigAlgs)
            if (s == name) return true;
        return false;
    };
    if (hostKeyKind == kSshHostKeyRsaSha256 && listed("rsa-sha2-256")) return kSshRsaSha256;
    // Must stand before the general tests below. With both SHA-2 names listed,
    // kSshHostKeyRsaSha512 gives kSshRsaSha512 here, whereas kSshHostKeyEd25519 falls through and
    // gets kSshRsaSha256.
    if (hostKeyKind == kSshHostKeyRsaSha512 && listed("rsa-sha2-512")) return kSshRsaSha512;
    if (listed("rsa-sha2-256")) return kSshRsaSha256;
    if (listed("rsa-sha2-512")) return kSshRsaSha512;
    return kSshRsaSha1;
}

bool sshParseExtInfo(const DataBuffer &payload, std::vector<std::string> &serverSigAlgs, bool &found, LogBase &log) {
    static const uint32_t kMaxExtensions = 64;
    found = false;
    // Five bytes are the least a message can have: the type and a four-byte count. A shorter
    // payload or another type is refused without a log line, in contrast to the errors below.
    if (payload.getSize() < 5 || payload.getData()[0] != 7) return false;
    SshReader r(payload.getData() + 1, payload.getSize() - 1);
    uint32_t count = 0;
    // The count comes from the server, so it is limited before it is used to drive the loop.
    if (!r.getUint32(count) || count > kMaxExtensions) {
        log.logError("Invalid EXT_INFO message.");
        return false;
    }
    StringBuffer name, value;
    for (uint32_t i = 0; i < count; ++i) {
        if (!r.getText(name) || !r.getText(value)) {
            log.logError("Invalid EXT_INFO message.");
            return false;
        }
        // If the extension appears twice, the later value replaces the earlier one. A message that
        // breaks off after it returns false with found and the list already set, so a caller has
        // to check the result before found.
        if (name.equals("server-sig-algs")) {
            serverSigAlgs = sshSplitNameList(value.getString());
            found = true;
            log.logDataSb("server-sig-algs", value);
        }
    }
    return true;
}

} // namespace sarvik

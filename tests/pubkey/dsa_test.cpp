// DSA: RFC 6979's deterministic nonces and signatures (appendix A.2.1 and A.2.2, typed in), the key
// forms byte for byte against openssl's, signatures both ways with openssl dgst for 1024/160,
// 2048/224, 2048/256 and 3072/256, FIPS 186 SigVer, the SSH forms and the ssh-keygen fingerprint.

#include "keytest.h"
#include "sdk/codecs/base64.h"
#include "sdk/core/log.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/crypto/hashalg.h"
#include "sdk/doc/clsjsonobject.h"
#include "sdk/doc/clsxml.h"
#include "sdk/pubkey/asn1.h"
#include "sdk/pubkey/dsakey.h"
#include "sdk/pubkey/dsasig.h"
#include "sdk/pubkey/rfc6979.h"

#include <sstream>

using namespace keytest;
using namespace sarvik;

namespace {

// A key as big-endian hex strings, which rfcKey turns into a dsa_key: p, q and g are the group, x
// the private value and y the public one. The length of q also gives its size in bits, as the
// nonce test prints it: 40 hex digits times 4 is 160.
struct Rfc6979Key {
    const char *p, *q, *g, *x, *y;
};

// RFC 6979 A.2.1: 1024-bit p, 160-bit q.
const Rfc6979Key kKey1024 = {
    "86F5CA03DCFEB225063FF830A0C769B9DD9D6153AD91D7CE27F787C43278B447E6533B86B18BED6E8A48B784A14C252C5BE0DBF60B86D6"
    "385BD2F12FB763ED8873ABFD3F5BA2E0A8C0A59082EAC056935E529DAF7C610467899C77ADEDFC846C881870B7B19B2B58F9BE0521A170"
    "02E3BDD6B86685EE90B3D9A1B02B782B1779",
    "996F967F6C8E388D9E28D01E205FBA957A5698B1",
    "07B0F92546150B62514BB771E2A0C0CE387F03BDA6C56B505209FF25FD3C133D89BBCD97E904E09114D9A7DEFDEADFC9078EA544D2E401"
    "AEECC40BB9FBBF78FD87995A10A1C27CB7789B594BA7EFB5C4326A9FE59A070E136DB77175464ADCA417BE5DCE2F40D10A46A3A3943F26"
    "AB7FD9C0398FF8C76EE0A56826A8A88F1DBD",
    "411602CB19A6CCC34494D79D98EF1E7ED5AF25F7",
    "5DF5E01DED31D0297E274E1691C192FE5868FEF9E19A84776454B100CF16F65392195A38B90523E2542EE61871C0440CB87C322FC4B4D2"
    "EC5E1E7EC766E1BE8D4CE935437DC11C3C8FD426338933EBFE739CB3465F4D3668C5E473508253B1E682F65CBDC4FAE93C2EA212390E54"
    "905A86E2223170B44EAA7DA5DD9FFCFB7F3B"};

// RFC 6979 A.2.2: 2048-bit p, 256-bit q.
const Rfc6979Key kKey2048 = {
    "9DB6FB5951B66BB6FE1E140F1D2CE5502374161FD6538DF1648218642F0B5C48C8F7A41AADFA187324B87674FA1822B00F1ECF8136943D"
    "7C55757264E5A1A44FFE012E9936E00C1D3E9310B01C7D179805D3058B2A9F4BB6F9716BFE6117C6B5B3CC4D9BE341104AD4A80AD6C94E"
    "005F4B993E14F091EB51743BF33050C38DE235567E1B34C3D6A5C0CEAA1A0F368213C3D19843D0B4B09DCB9FC72D39C8DE41F1BF14D4BB"
    "4563CA28371621CAD3324B6A2D392145BEBFAC748805236F5CA2FE92B871CD8F9C36D3292B5509CA8CAA77A2ADFC7BFD77DDA6F71125A7"
    "456FEA153E433256A2261C6A06ED3693797E7995FAD5AABBCFBE3EDA2741E375404AE25B",
    "F2C3119374CE76C9356990B465374A17F23F9ED35089BD969F61C6DDE9998C1F",
    "5C7FF6B06F8F143FE8288433493E4769C4D988ACE5BE25A0E24809670716C613D7B0CEE6932F8FAA7C44D2CB24523DA53FBE4F6EC35958"
    "92D1AA58C4328A06C46A15662E7EAA703A1DECF8BBB2D05DBE2EB956C142A338661D10461C0D135472085057F3494309FFA73C611F78B3"
    "2ADBB5740C361C9F35BE90997DB2014E2EF5AA61782F52ABEB8BD6432C4DD097BC5423B285DAFB60DC364E8161F4A2A35ACA3A10B1C4D2"
    "03CC76A470A33AFDCBDD92959859ABD8B56E1725252D78EAC66E71BA9AE3F1DD2487199874393CD4D832186800654760E1E34C09E4D155"
    "179F9EC0DC4473F996BDCE6EED1CABED8B6F116F7AD9CF505DF0F998E34AB27514B0FFE7",
    "69C7548C21D0DFEA6B9A51C9EAD4E27C33D3B3F180316E5BCAB92C933F0E4DBC",
    "667098C654426C78D7F8201EAC6C203EF030D43605032C2F1FA937E5237DBD949F34A0A2564FE126DC8B715C5141802CE0979C8246463C"
    "40E6B6BDAA2513FA611728716C2E4FD53BC95B89E69949D96512E873B9C8F8DFD499CC312882561ADECB31F658E934C0C197F2C4D96B05"
    "CBAD67381E7B768891E4DA3843D24D94CDFB5126E9B8BF21E8358EE0E0A30EF13FD6A664C0DCE3731F7FB49A4845A4FD8254687972A2D3"
    "82599C9BAC4E0ED7998193078913032558134976410B89D2C171D123AC35FD977219597AA7D15C1A9A428E59194F75C721EBCBCFAE4469"
    "6A499AFA74E04299F132026601638CB87AB79190D4A0986315DA8EEC6561C938996BEADF"};

// One published signature: k is the nonce the hash of message must lead to under this key, and r
// and s are the signature made with it. A hashId of 0 makes dsaMessageHash take SHA-224 and limits
// the case to verification.
struct DsaRfc6979Case {
    const Rfc6979Key *key;
    int hashId; // 0: SHA-224, which has no registry id
    const char *message, *k, *r, *s;
};

// The rows pair each q with hashes on either side of its length. With the 160-bit q, SHA-1 fits
// exactly and the others are longer; with the 256-bit q, SHA-1 and SHA-224 are shorter, SHA-256
// fits and SHA-512 is longer. The nonce and r and s have the length of q, not of the hash: 40 hex
// digits for the first key, 64 for the second.
const DsaRfc6979Case kRfc6979Cases[] = {
    {&kKey1024, kHashSha1, "sample", "7BDB6B0FF756E1BB5D53583EF979082F9AD5BD5B",
     "2E1A0C2562B2912CAAF89186FB0F42001585DA55", "29EFB6B0AFF2D7A68EB70CA313022253B9A88DF5"},
    {&kKey1024, 0, "sample", "562097C06782D60C3037BA7BE104774344687649", "4BC3B686AEA70145856814A6F1BB53346F02101E",
     "410697B92295D994D21EDD2F4ADA85566F6F94C1"},
    {&kKey1024, kHashSha256, "sample", "519BA0546D0C39202A7D34D7DFA5E760B318BCFB",
     "81F2F5850BE5BC123C43F71A3033E9384611C545", "4CDD914B65EB6C66A8AAAD27299BEE6B035F5E89"},
    {&kKey1024, kHashSha384, "sample", "95897CD7BBB944AA932DBC579C1C09EB6FCFC595",
     "07F2108557EE0E3921BC1774F1CA9B410B4CE65A", "54DF70456C86FAC10FAB47C1949AB83F2C6F7595"},
    {&kKey1024, kHashSha512, "sample", "09ECE7CA27D0F5A4DD4E556C9DF1D21D28104F8B",
     "16C3491F9B8C3FBBDD5E7A7B667057F0D8EE8E1B", "02C36A127A7B89EDBB72E4FFBC71DABC7D4FC69C"},
    {&kKey1024, kHashSha1, "test", "5C842DF4F9E344EE09F056838B42C7A17F4A6433",
     "42AB2052FD43E123F0607F115052A67DCD9C5C77", "183916B0230D45B9931491D4C6B0BD2FB4AAF088"},
    {&kKey2048, kHashSha1, "sample", "888FA6F7738A41BDC9846466ABDB8174C0338250AE50CE955CA16230F9CBD53E",
     "3A1B2DBD7489D6ED7E608FD036C83AF396E290DBD602408E8677DAABD6E7445A",
     "D26FCBA19FA3E3058FFC02CA1596CDBB6E0D20CB37B06054F7E36DED0CDBBCCF"},
    {&kKey2048, 0, "sample", "BC372967702082E1AA4FCE892209F71AE4AD25A6DFD869334E6F153BD0C4D806",
     "DC9F4DEADA8D8FF588E98FED0AB690FFCE858DC8C79376450EB6B76C24537E2C",
     "A65A9C3BC7BABE286B195D5DA68616DA8D47FA0097F36DD19F517327DC848CEC"},
    {&kKey2048, kHashSha256, "sample", "8926A27C40484216F052F4427CFD5647338B7B3939BC6573AF4333569D597C52",
     "EACE8BDBBE353C432A795D9EC556C6D021F7A03F42C36E9BC87E4AC7932CC809",
     "7081E175455F9247B812B74583E9E94F9EA79BD640DC962533B0680793A38D53"},
    {&kKey2048, kHashSha512, "sample", "5A12994431785485B3F5F067221517791B85A597B7A9436995C89ED0374668FC",
     "2016ED092DC5FB669B8EFB3D1F31A91EECB199879BE0CF78F02BA062CB4C942E",
     "D0C76F84B5F091E141572A639A4FB8C230807EEA7D55C8A154A224400AFF2351"},
};

// Fills key with all five values. The clear comes first so that nothing from an earlier use of the
// object stays, which also means that a test wanting its own groupOrderSize has to set it after
// this call.
void rfcKey(const Rfc6979Key &k, dsa_key &key) {
    key.clear();
    setMpHex(key.p, k.p);
    setMpHex(key.q, k.q);
    setMpHex(key.g, k.g);
    setMpHex(key.x, k.x);
    setMpHex(key.y, k.y);
    // 1 marks a private key and 0 a public one. Signing goes by this mark, so a key with x filled
    // in but the mark at 0 is refused.
    key.keyType = 1;
}

// Hashes the message's characters, without a terminating zero.
Bytes dsaMessageHash(int hashId, const std::string &message) {
    const Bytes m(message.begin(), message.end());
    return hashId ? digest(hashId, m) : sha224(m);
}

// Signs the hash of a message with openssl's key file; the DER signature.
Bytes opensslSign(const std::string &keyFile, const char *dgst, const testsupport::TempDir &dir) {
    // The message has to be in the directory as "msg" before this runs. The signature goes to
    // "sig", which each call overwrites, so it is read back at once.
    run("openssl dgst -" + std::string(dgst) + " -sign " + keyFile + " -out " + dir.file("sig") + " " +
        dir.file("msg"));
    return readBytes(dir.file("sig"));
}

} // namespace

TEST(Rfc6979, DsaNoncesAndSignatures) {
    for (const auto &c : kRfc6979Cases) {
        // Names the failing row, since every row runs through the same assertions.
        SCOPED_TRACE(std::string(c.message) + " with hash id " + std::to_string(c.hashId) + ", q of " +
                     std::to_string(std::string(c.key->q).size() * 4) + " bits");
        dsa_key key;
        rfcKey(*c.key, key);
        LogNull log;
        // Catches a typing slip in the key's long hex strings here, before it could show up as a
        // wrong signature.
        ASSERT_TRUE(key.isSane(log));
        const Bytes h = dsaMessageHash(c.hashId, c.message);
        mp_int r, s;
        // Every published signature verifies, the SHA-224 ones included.
        setMpHex(r, c.r);
        setMpHex(s, c.s);
        bool valid = false;
        // The return value and valid answer different questions: the first says that the check
        // could be carried out, the second what it found. Both have to be true here.
        ASSERT_TRUE(dsaVerifyRaw(r, s, h.data(), static_cast<uint32_t>(h.size()), key, valid, log));
        EXPECT_TRUE(valid);
        // SHA-224 has no registry id to run HMAC with; its nonces come from HMAC-SHA-256.
        if (c.hashId == 0) continue;
        Rfc6979Nonce nonces;
        mp_int k;
        // The nonce sequence depends on q, x and the message hash, and on the hash algorithm that
        // drives HMAC. The init has to come before the first next, and the published k is the
        // first candidate that next yields.
        ASSERT_TRUE(nonces.init(key.q, key.x, h.data(), static_cast<uint32_t>(h.size()), c.hashId, log));
        ASSERT_TRUE(nonces.next(k, log));
        EXPECT_EQ(mpHex(k), lower(c.k));
        // The signer is given no hash id, only the 20, 32, 48 or 64 bytes of the hash. Matching
        // the published r and s therefore shows that it arrives at the same nonce as the generator
        // above. The call overwrites the r and s that held the published values.
        ASSERT_TRUE(dsaSignHashRaw(h.data(), static_cast<uint32_t>(h.size()), r, s, key, log));
        EXPECT_EQ(mpHex(r), lower(c.r));
        EXPECT_EQ(mpHex(s), lower(c.s));
        // The next candidate differs (the sequence goes on when r or s comes out zero).
        ASSERT_TRUE(nonces.next(k, log));
        EXPECT_NE(mpHex(k), lower(c.k));
    }
}

// Covers the strictness of the DER reader, the range of r, and the refusal to sign with a public
// key, all with one key and one 20-byte hash.
TEST(DsaSignatures, DerFormsAndRanges) {
    dsa_key key;
    rfcKey(kKey1024, key);
    LogNull log;
    const Bytes h = digest(kHashSha1, {'a'});
    DataBuffer der;
    ASSERT_TRUE(dsaSignHashAsn(h.data(), 20, key, der, log));
    bool valid = false;
    ASSERT_TRUE(dsaVerifyAsnSig(der.getData(), der.getSize(), h.data(), 20, key, valid, log));
    EXPECT_TRUE(valid);

    const Bytes sig = bytesOf(der);
    // A complete signature followed by one byte that belongs to no element.
    Bytes trailing = sig;
    trailing.push_back(0);
    // The same SEQUENCE with its length written in two bytes, 81 nn, where DER requires the
    // shortest form, nn alone. With a 160-bit q the content is at most two INTEGERs of 2 + 21
    // bytes, 46 in all, so the original length is below 128 and sits in the single byte sig[1].
    // The content is copied from offset 2.
    Bytes longForm = {0x30, 0x81, static_cast<uint8_t>(sig[1])};
    longForm.insert(longForm.end(), sig.begin() + 2, sig.end());
    for (const Bytes &bad : {trailing, longForm}) {
        _svLogger badLog;
        EXPECT_FALSE(dsaVerifyAsnSig(bad.data(), static_cast<uint32_t>(bad.size()), h.data(), 20, key, valid, badLog));
        // valid was left true by the good signature above, so this also shows that a refused
        // signature resets it. A caller that looks only at valid does not see an old success.
        EXPECT_FALSE(valid);
    }

    // r = q is refused; r = q - 1 is checked and found wrong.
    mp_int r, s, qm1;
    // s = 1 is within range, so the outcome of the next two checks depends on r alone.
    setMpHex(s, "01");
    _svLogger rangeLog;
    EXPECT_FALSE(dsaVerifyRaw(key.q, s, h.data(), 20, key, valid, rangeLog));
    EXPECT_NE(logText(rangeLog).find("Invalid r/s in DSA signature validation"), std::string::npos);
    // q - 1 is the largest r allowed. The call then succeeds with valid false, whereas r = q makes
    // the call itself fail.
    mp_int::subDigit(&key.q, 1, &qm1);
    EXPECT_TRUE(dsaVerifyRaw(qm1, s, h.data(), 20, key, valid, log));
    EXPECT_FALSE(valid);

    // A public key cannot sign, before anything is computed.
    dsa_key pub;
    ASSERT_TRUE(pub.copyFrom(key));
    // The mark is the only thing changed after the copy, so the refusal comes from keyType and not
    // from a missing x.
    pub.keyType = 0;
    _svLogger pubLog;
    EXPECT_FALSE(dsaSignHashRaw(h.data(), 20, r, s, pub, pubLog));
    EXPECT_NE(logText(pubLog).find("Must use a private key"), std::string::npos);
}

// The SSH signature is r and s side by side without any DER. It is accepted bare or wrapped in a
// blob that names the algorithm.
TEST(DsaSignatures, SshForms) {
    dsa_key key;
    rfcKey(kKey1024, key);
    LogNull log;
    const Bytes data{'s', 's', 'h', '-', 'd', 's', 's'};
    const Bytes h = digest(kHashSha1, data);
    DataBuffer raw;
    ASSERT_TRUE(dsaSignHashSsh(h.data(), 20, key, raw, log));
    // Two halves of 20 bytes, the size of the 160-bit q.
    ASSERT_EQ(raw.getSize(), 40u);
    bool valid = false;
    // The fourth argument says what the data is: false for the message, which the verifier hashes
    // itself with SHA-1, true for a hash already made. The same signature has to verify both ways.
    EXPECT_TRUE(dssVerifySig(key, raw.getData(), 40, false, data.data(), 7, valid, log));
    EXPECT_TRUE(valid);
    EXPECT_TRUE(dssVerifySig(key, raw.getData(), 40, true, h.data(), 20, valid, log));
    EXPECT_TRUE(valid);

    DataBuffer blob;
    // The wrapped form is two length-prefixed strings: 4 + 7 bytes for the name and 4 + 40 for the
    // signature, 55 in all.
    ASSERT_TRUE(blob.appendUInt32BE(7) && blob.appendStr("ssh-dss") && blob.appendUInt32BE(40) && blob.appendDb(raw));
    EXPECT_TRUE(dssVerifySig(key, blob.getData(), blob.getSize(), false, data.data(), 7, valid, log));
    EXPECT_TRUE(valid);
    DataBuffer wrongName;
    // "ssh-rsa" is as long as "ssh-dss", so the layout stays valid and only the comparison of the
    // name can refuse it.
    ASSERT_TRUE(wrongName.appendUInt32BE(7) && wrongName.appendStr("ssh-rsa") && wrongName.appendUInt32BE(40) &&
                wrongName.appendDb(raw));
    _svLogger nameLog;
    EXPECT_FALSE(dssVerifySig(key, wrongName.getData(), wrongName.getSize(), false, data.data(), 7, valid, nameLog));
    EXPECT_NE(logText(nameLog).find("Expected ssh-dss"), std::string::npos);
    // The inner length still says 40 while only 39 bytes follow it.
    blob.shorten(1);
    EXPECT_FALSE(dssVerifySig(key, blob.getData(), blob.getSize(), false, data.data(), 7, valid, log));

    // A "qord" of 32 from a JWK: 32-byte halves are written as they are.
    dsa_key big;
    rfcKey(kKey2048, big);
    big.groupOrderSize = 32;
    const Bytes h256 = digest(kHashSha256, data);
    ASSERT_TRUE(dsaSignHashSsh(h256.data(), 32, big, raw, log));
    // Two full halves make 64 bytes; the lower bound leaves room for each half to be one byte
    // shorter. The upper bound also shows that raw is replaced, since appending to its earlier 40
    // bytes would go past 64.
    EXPECT_GE(raw.getSize(), 62u);
    EXPECT_LE(raw.getSize(), 64u);
    // A size far beyond the 32 bytes of this q makes signing fail.
    big.groupOrderSize = 600;
    EXPECT_FALSE(dsaSignHashSsh(h256.data(), 32, big, raw, log));
}

// Takes one private key through the traditional DER, XML and JWK forms and back, with the inputs
// that loading has to refuse in between.
TEST(DsaKeyForms, RefusalsAndXmlJwk) {
    dsa_key key;
    rfcKey(kKey1024, key);
    LogNull log;
    DataBuffer der;
    ASSERT_TRUE(key.toDsaPkcs1PrivateKeyDer(der, log));
    dsa_key back;
    ASSERT_TRUE(back.loadDsaDer(der, log));
    EXPECT_TRUE(back.isPrivate());
    EXPECT_EQ(mpHex(back.y), mpHex(key.y));

    // A fresh key says it is private but has nothing to write.
    dsa_key fresh;
    EXPECT_TRUE(fresh.isPrivate());
    EXPECT_FALSE(fresh.toDsaPkcs1PrivateKeyDer(der, log));

    // Values that are not a DSA group.
    struct {
        // Each spoiler changes one value of a good key. The lambdas capture nothing, which lets
        // them convert to a plain function pointer.
        const char *name;
        void (*spoil)(dsa_key &);
    } spoilers[] = {
        {"g = 1", [](dsa_key &k) { mp_int::setDigit(&k.g, 1); }},
        {"g = p", [](dsa_key &k) { mp_int::copyValue(&k.p, &k.g); }},
        {"q does not divide p - 1", [](dsa_key &k) { mp_int::addDigit(&k.q, 2, &k.q); }},
        {"x = q", [](dsa_key &k) { mp_int::copyValue(&k.q, &k.x); }},
        {"y = 1", [](dsa_key &k) { mp_int::setDigit(&k.y, 1); }},
    };
    for (const auto &sp : spoilers) {
        SCOPED_TRACE(sp.name);
        dsa_key bad;
        rfcKey(kKey1024, bad);
        sp.spoil(bad);
        // The writer does not judge the values, so the spoiled key is written without complaint
        // and the refusal has to come from the loader.
        ASSERT_TRUE(bad.toDsaPkcs1PrivateKeyDer(der, log));
        dsa_key loaded;
        EXPECT_FALSE(loaded.loadDsaDer(der, log));
        // A refused key leaves no group behind in the object.
        EXPECT_TRUE(mp_int::isZero(&loaded.p));
    }
    // The last INTEGER empty: the key is left cleared.
    const Bytes emptyX = testsupport::fromHex("3011020100020117020103020102020104"
                                              "0200");
    // The bytes above are a SEQUENCE of 17 bytes: version 0, p = 23, q = 3, g = 2 and y = 4 at
    // three bytes each, then the two bytes 02 00 for x, an INTEGER without content.
    dsa_key cleared;
    _svLogger emptyLog;
    EXPECT_FALSE(cleared.loadDsaDer(Buf(emptyX), emptyLog));
    EXPECT_NE(logText(emptyLog).find("Failed to parse DSA bignums"), std::string::npos);
    // Unlike the fresh key above, a key cleared after a failed load does not call itself private.
    EXPECT_FALSE(cleared.isPrivate());

    // XML: P of a 1024-bit p keeps its leading zero (129 bytes); a DSAKeyValue without X is public.
    StringBuffer xml;
    ASSERT_TRUE(key.toDsaKeyXml(true, xml, log));
    const std::string text = xml.getString();
    const size_t p0 = text.find("<P>") + 3;
    EXPECT_EQ(text.find("</P>") - p0, 172u); // Base64 of 129 bytes
    ClsXml *doc = ClsXml::createNewObject();
    ASSERT_TRUE(doc->loadXml(xml, true, log));
    dsa_key fromXml;
    ASSERT_TRUE(fromXml.loadAnyXml(*doc, log));
    EXPECT_TRUE(fromXml.isPrivate());
    EXPECT_EQ(mpHex(fromXml.x), mpHex(key.x));
    // The document is reference counted: createNewObject hands the test one reference, given up
    // once the key has been read and compared.
    doc->decRefCount();
    StringBuffer pubXml;
    ASSERT_TRUE(key.toDsaKeyXml(false, pubXml, log));
    EXPECT_TRUE(pubXml.beginsWith("<DSAPublicKey><P>"));
    // Cuts the text at <X> and closes the element again. This relies on the writer putting the
    // public values before X.
    std::string noX = text.substr(0, text.find("<X>")) + "</DSAKeyValue>";
    StringBuffer noXSb(noX.c_str());
    doc = ClsXml::createNewObject();
    ASSERT_TRUE(doc->loadXml(noXSb, true, log));
    // fromXml still holds the private key of the earlier load, so this also shows that loading a
    // public key over it takes the private mark away.
    ASSERT_TRUE(fromXml.loadAnyXml(*doc, log));
    EXPECT_FALSE(fromXml.isPrivate());
    doc->decRefCount();

    // JWK with "qord".
    auto url = [](const mp_int &v) {
        // JWK carries a number as the base64url of its big-endian bytes without padding, hence the
        // removal of '='.
        DataBuffer b;
        mp_int::appendBigEndian(&v, b);
        StringBuffer s;
        encodeModBase64(b.getData(), b.getSize(), s);
        s.removeCharOccurrences('=');
        return std::string(s.getString());
    };
    const std::string jwk = "{\"kty\":\"DSA\",\"p\":\"" + url(key.p) + "\",\"q\":\"" + url(key.q) + "\",\"g\":\"" +
                            url(key.g) + "\",\"y\":\"" + url(key.y) + "\",\"x\":\"" + url(key.x) + "\",\"qord\":32}";
    ClsJsonObject *json = ClsJsonObject::createNewObject();
    ASSERT_TRUE(json->loadJson(jwk.data(), static_cast<uint32_t>(jwk.size()), log));
    dsa_key fromJwk;
    ASSERT_TRUE(fromJwk.loadAnyJwk_dsa(*json, log));
    EXPECT_TRUE(fromJwk.isPrivate());
    // The q of this key has 20 bytes, so a size of 32 can only have come from "qord".
    EXPECT_EQ(fromJwk.groupOrderSize, 32);
    json->decRefCount();
}

TEST(DsaKeyForms, Pkcs8PrivateValueAsIntegerOrRawBytes) {
    dsa_key key;
    rfcKey(kKey1024, key);
    LogNull log;
    DataBuffer der;
    ASSERT_TRUE(key.toDsaPkcs8PrivateKeyDer(der, log));
    // The OCTET STRING holds the DER INTEGER of x.
    const Bytes xInteger = testsupport::fromHex(std::string("0416021441") + "1602CB19A6CCC34494D79D98EF1E7ED5AF25F7");
    const Bytes bytes = bytesOf(der);
    // 04 16 opens an OCTET STRING of 22 bytes and 02 14 an INTEGER of 20 bytes inside it. x begins
    // with 41, whose top bit is clear, so the INTEGER needs no leading zero.
    EXPECT_NE(std::search(bytes.begin(), bytes.end(), xInteger.begin(), xInteger.end()), bytes.end());
    // Earlier versions wrote x's bytes alone; those still load.
    asn1test::Tree info(Asn1::newSequence());
    // Builds the PKCS #8 structure by hand: version 0, then the algorithm with its OID and the
    // group, then the private value. The order of the appendSubItem calls is the order of the
    // elements in the encoding.
    Asn1 *algorithm = Asn1::newSequence(), *params = Asn1::newSequence();
    for (const mp_int *v : {&key.p, &key.q, &key.g})
        params->appendSubItem(Asn1::newIntegerFromMpInt(*v));
    algorithm->appendSubItem(Asn1::newOid("1.2.840.10040.4.1"));
    algorithm->appendSubItem(params);
    const Bytes x = mpBytes(key.x);
    info->appendSubItem(Asn1::newInteger(0));
    info->appendSubItem(algorithm);
    info->appendSubItem(Asn1::newOctetString(x.data(), static_cast<uint32_t>(x.size())));
    const Bytes raw = testsupport::fromHex(asn1test::derHex(info.get()));
    dsa_key fromRaw;
    ASSERT_TRUE(fromRaw.loadDsaDer(Buf(raw), log));
    EXPECT_EQ(mpHex(fromRaw.x), mpHex(key.x));
    // This structure holds no y, so the loader has to work it out as g^x mod p.
    EXPECT_EQ(mpHex(fromRaw.y), mpHex(key.y));
}

// The parameters are the bit lengths of p and q.
class DsaOpenssl : public ::testing::TestWithParam<std::pair<int, int>> {};

TEST_P(DsaOpenssl, KeysAndSignaturesBothWays) {
    if (!haveOpenssl()) SKIP_OR_FAIL() << "openssl is not installed";
    const auto [pBits, qBits] = GetParam();
    testsupport::TempDir dir;
    const std::string params = dir.file("params.pem"), k = dir.file("k.pem");
    // The group is generated first and the key from it afterwards, as openssl takes the sizes with
    // the parameters. What it prints to stderr is dropped.
    run("openssl genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:" + std::to_string(pBits) +
        " -pkeyopt dsa_paramgen_q_bits:" + std::to_string(qBits) + " -out " + params + " 2>/dev/null");
    run("openssl genpkey -paramfile " + params + " -out " + k + " 2>/dev/null");
    const std::string pkcs8Pem = testsupport::readFile(k);
    const std::string traditionalPem = run("openssl dsa -in " + k + " 2>/dev/null");
    const std::string spkiPem = run("openssl pkey -in " + k + " -pubout 2>/dev/null");
    _svLogger log;
    dsa_key key;
    ASSERT_TRUE(key.loadDsaDer(Buf(pemToDer(pkcs8Pem)), log)) << logText(log);
    EXPECT_EQ(key.getBitLength(), pBits);
    DataBuffer der;
    ASSERT_TRUE(key.toDsaPkcs8PrivateKeyDer(der, log));
    // DER has a single encoding for each value, so whole files can be compared. der is used for
    // all three forms, so equality also shows that each writer replaces its content.
    EXPECT_EQ(bytesOf(der), pemToDer(pkcs8Pem));
    ASSERT_TRUE(key.toDsaPkcs1PrivateKeyDer(der, log));
    EXPECT_EQ(bytesOf(der), pemToDer(traditionalPem));
    ASSERT_TRUE(key.toDsaPkcs8PublicKeyDer(der, log));
    EXPECT_EQ(bytesOf(der), pemToDer(spkiPem));
    StringBuffer pem;
    ASSERT_TRUE(key.toDsaPublicKeyPem(pem, log));
    std::string text = pem.getString();
    // openssl ends PEM lines with a line feed alone, so carriage returns are taken out before
    // comparing.
    text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
    EXPECT_EQ(text, spkiPem);
    dsa_key pub, traditional;
    ASSERT_TRUE(pub.loadDsaDer(Buf(pemToDer(spkiPem)), log));
    EXPECT_FALSE(pub.isPrivate());
    ASSERT_TRUE(traditional.loadDsaDer(Buf(pemToDer(traditionalPem)), log));
    EXPECT_EQ(mpHex(traditional.x), mpHex(key.x));

    // The openssl commands in the loop below read pub.pem and msg from the directory, so both are
    // written first.
    writeBytes(dir.file("pub.pem"), Bytes(spkiPem.begin(), spkiPem.end()));
    const Bytes msg{'q', 'u', 'o', 'r', 'v', 'e', 'l'};
    writeBytes(dir.file("msg"), msg);
    // The two hashes lie on different sides of q: for the 160-bit q SHA-256 is too long and only
    // its leftmost 160 bits count, while for the 256-bit q SHA-1 is shorter than q.
    for (int hashId : {kHashSha1, kHashSha256}) {
        const char *name = hashId == kHashSha1 ? "sha1" : "sha256";
        SCOPED_TRACE(name);
        const Bytes h = digest(hashId, msg);
        DataBuffer sig;
        ASSERT_TRUE(dsaSignHashAsn(h.data(), static_cast<uint32_t>(h.size()), key, sig, log));
        writeBytes(dir.file("oursig"), bytesOf(sig));
        EXPECT_NE(run("openssl dgst -" + std::string(name) + " -verify " + dir.file("pub.pem") + " -signature " +
                      dir.file("oursig") + " " + dir.file("msg"))
                      .find("Verified OK"),
                  std::string::npos);
        // The other direction can only be verified, not compared byte for byte, since openssl need
        // not choose the same nonce. The key used is the one loaded from the public file, which
        // has no x.
        const Bytes theirs = opensslSign(k, name, dir);
        bool valid = false;
        ASSERT_TRUE(dsaVerifyAsnSig(theirs.data(), static_cast<uint32_t>(theirs.size()), h.data(),
                                    static_cast<uint32_t>(h.size()), pub, valid, log))
            << logText(log);
        EXPECT_TRUE(valid);
    }

    // ssh-dss is defined for a 1024-bit p with a 160-bit q, so the larger sizes have no
    // fingerprint to compare with.
    if (pBits == 1024 && testsupport::haveProgram("ssh-keygen")) {
        run("chmod 600 " + k);
        // ssh-keygen reads the traditional form of a DSA key.
        writeBytes(dir.file("trad.pem"), Bytes(traditionalPem.begin(), traditionalPem.end()));
        // ssh-keygen refuses a private key file that other users can read.
        run("chmod 600 " + dir.file("trad.pem"));
        run("ssh-keygen -y -f " + dir.file("trad.pem") + " > " + dir.file("k.pub"));
        std::istringstream line(run("ssh-keygen -l -E md5 -f " + dir.file("k.pub")));
        std::string size, md5;
        // The line begins with the size and "MD5:" followed by the hex pairs; the two reads take
        // these words and leave the rest.
        line >> size >> md5;
        StringBuffer fp;
        ASSERT_TRUE(sshDssFingerprint(key, fp));
        // substr(4) drops "MD5:", so the expected text is "ssh-dss 1024 " followed by the
        // colon-separated pairs.
        EXPECT_EQ(std::string(fp.getString()), "ssh-dss " + size + " " + md5.substr(4));
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, DsaOpenssl,
                         ::testing::Values(std::make_pair(1024, 160), std::make_pair(2048, 224),
                                           std::make_pair(2048, 256), std::make_pair(3072, 256)),
                         [](const auto &info) {
                             // Gives names such as 1024_160, as a test name may hold only letters,
                             // digits and underscores.
                             return std::to_string(info.param.first) + "_" + std::to_string(info.param.second);
                         });

// FIPS 186-3 SigVer: each case's key, message and (r, s), and whether it verifies.
TEST(DsaFips186, SigVer) {
    const std::string dir = asn1test::cryptographyVectorsDir();
    if (dir.empty()) SKIP_OR_FAIL() << "python3-cryptography-vectors is not installed";
    const auto cases = testsupport::readVecFile(dir + "/asymmetric/DSA/FIPS_186-3/SigVer.rsp");
    // SHA-224 is listed with 0, as in the RFC 6979 table, so that a known hash without an id
    // differs from an unknown name, which stops the test.
    std::map<std::string, int> hashes = {{"SHA-1", kHashSha1},
                                         {"SHA-224", 0},
                                         {"SHA-256", kHashSha256},
                                         {"SHA-384", kHashSha384},
                                         {"SHA-512", kHashSha512}};
    int checked = 0;
    // The file gives a group once for the cases after it, so p, q and g live outside the loop and
    // stay until the next group.
    std::string p, q, g;
    for (const auto &c : cases) {
        if (c.has("P")) {
            p = c.get("P");
            q = c.get("Q");
            g = c.get("G");
        }
        if (!c.has("Msg")) continue;
        // The hash is the last word of the section's heading, after its final space.
        const std::string hashName = c.section.substr(c.section.rfind(' ') + 1);
        ASSERT_TRUE(hashes.count(hashName)) << c.section;
        SCOPED_TRACE(c.section + " line " + std::to_string(c.line));
        dsa_key key;
        setMpHex(key.p, p);
        setMpHex(key.q, q);
        setMpHex(key.g, g);
        setMpHex(key.y, c.get("Y"));
        key.keyType = 0;
        const int hashId = hashes[hashName];
        const Bytes h = hashId ? digest(hashId, c.bytes("Msg")) : sha224(c.bytes("Msg"));
        mp_int r, s;
        setMpHex(r, c.get("R"));
        setMpHex(s, c.get("S"));
        LogNull log;
        bool valid = false;
        // The return value is left aside on purpose of the comparison: a signature the verifier
        // refuses to check and one it finds wrong both have to leave valid false.
        dsaVerifyRaw(r, s, h.data(), static_cast<uint32_t>(h.size()), key, valid, log);
        // rfind with position 0 tests for a prefix: a result starting with P means that the
        // signature passes, and any other that it must not.
        EXPECT_EQ(valid, c.get("Result").rfind("P", 0) == 0) << c.get("Result");
        ++checked;
    }
    // Keeps the test from passing on a file that yields few or no cases.
    EXPECT_GT(checked, 200);
}

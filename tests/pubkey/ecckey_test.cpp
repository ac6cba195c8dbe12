// ECC keys: generation, ECDH and ECDSA. RFC 6979's appendix A.2 nonces and signatures, ECDH and
// ECDSA both ways with openssl on all thirteen curves, and the edges of the signature forms.

#include "common/allocfailure.h"
#include "ecctest.h"
#include "sdk/core/cpufeatures.h"
#include "sdk/core/log.h"
#include "sdk/crypto/hashalg.h"
#include "sdk/crypto/random/prng.h"
#include "sdk/pubkey/rfc6979.h"

#include <fstream>
#include <map>
#include <sstream>

using namespace ecctest;
using namespace keytest;
using namespace sarvik;

namespace {

// RFC 6979 appendix A.2.5 to A.2.7: key, then (hash, message, k, r, s).
struct EccRfc6979Case {
    // This is either one of the library's own hash ids, which digest() takes, or
    // kRfc6979HashSha224, which eccMessageHash() sends to sha224() instead.
    int hashId;
    // The message is plain text and the other three are big-endian hex. All four pointers are
    // borrowed, so a case built at run time may not outlive the strings behind it.
    const char *message, *k, *r, *s;
};

const char kP256Key[] = "C9AFA9D845BA75166B5C215767B1D6934E50C3DB36E89B127B8A622B120F6721";
// Two messages by five hashes. The digests run from 20 to 64 bytes against a 32-byte order, so
// SHA-1 and SHA-224 come in shorter than n, while SHA-384 and SHA-512 must be cut to their
// leftmost 256 bits.
const EccRfc6979Case kP256Cases[] = {
    {kHashSha1, "sample", "882905F1227FD620FBF2ABF21244F0BA83D0DC3A9103DBBEE43A1FB858109DB4",
     "61340C88C3AAEBEB4F6D667F672CA9759A6CCAA9FA8811313039EE4A35471D32",
     "6D7F147DAC089441BB2E2FE8F7A3FA264B9C475098FDCF6E00D7C996E1B8B7EB"},
    {kRfc6979HashSha224, "sample", "103F90EE9DC52E5E7FB5132B7033C63066D194321491862059967C715985D473",
     "53B2FFF5D1752B2C689DF257C04C40A587FABABB3F6FC2702F1343AF7CA9AA3F",
     "B9AFB64FDC03DC1A131C7D2386D11E349F070AA432A4ACC918BEA988BF75C74C"},
    {kHashSha256, "sample", "A6E3C57DD01ABE90086538398355DD4C3B17AA873382B0F24D6129493D8AAD60",
     "EFD48B2AACB6A8FD1140DD9CD45E81D69D2C877B56AAF991C34D0EA84EAF3716",
     "F7CB1C942D657C41D436C7A1B6E29F65F3E900DBB9AFF4064DC4AB2F843ACDA8"},
    {kHashSha384, "sample", "09F634B188CEFD98E7EC88B1AA9852D734D0BC272F7D2A47DECC6EBEB375AAD4",
     "0EAFEA039B20E9B42309FB1D89E213057CBF973DC0CFC8F129EDDDC800EF7719",
     "4861F0491E6998B9455193E34E7B0D284DDD7149A74B95B9261F13ABDE940954"},
    {kHashSha512, "sample", "5FA81C63109BADB88C1F367B47DA606DA28CAD69AA22C4FE6AD7DF73A7173AA5",
     "8496A60B5E9B47C825488827E0495B0E3FA109EC4568FD3F8D1097678EB97F00",
     "2362AB1ADBE2B8ADF9CB9EDAB740EA6049C028114F2460F96554F61FAE3302FE"},
    {kHashSha1, "test", "8C9520267C55D6B980DF741E56B4ADEE114D84FBFA2E62137954164028632A2E",
     "0CBCC86FD6ABD1D99E703E1EC50069EE5C0B4BA4B9AC60E409E8EC5910D81A89",
     "01B9D7B73DFAA60D5651EC4591A0136F87653E0FD780C3B1BC872FFDEAE479B1"},
    {kRfc6979HashSha224, "test", "669F4426F2688B8BE0DB3A6BD1989BDAEFFF84B649EEB84F3DD26080F667FAA7",
     "C37EDB6F0AE79D47C3C27E962FA269BB4F441770357E114EE511F662EC34A692",
     "C820053A05791E521FCAAD6042D40AEA1D6B1A540138558F47D0719800E18F2D"},
    {kHashSha256, "test", "D16B6AE827F17175E040871A1C7EC3500192C4C92677336EC2537ACAEE0008E0",
     "F1ABB023518351CD71D881567B1EA663ED3EFCF6C5132B354F28D3B0B7D38367",
     "019F4113742A2B14BD25926B49C649155F267E60D3814B4C0CC84250E46F0083"},
    {kHashSha384, "test", "16AEFFA357260B04B1DD199693960740066C1A8F3E8EDD79070AA914D361B3B8",
     "83910E8B48BB0C74244EBDF7F07A1C5413D61472BD941EF3920E623FBCCEBEB6",
     "8DDBEC54CF8CD5874883841D712142A56A8D0F218F5003CB0296B6B509619F2C"},
    {kHashSha512, "test", "6915D11632ACA3C40D5D51C08DAF9C555933819548784480E93499000D9F0B7F",
     "461D93F31B6540894788FD206C07CFA0CC35F46FA3C91816FFF1040AD1581A04",
     "39AF9F15DE0DB8D97E72719C74820D304CE5226E32DEDAE67519E840D1194E55"},
};

const char kP384Key[] =
    "6B9D3DAD2E1B8C1C05B19875B6659F4DE23C3B667BF297BA9AA47740787137D896D5724E4C70A825F872C9EA60D2EDF5";
// With an order of 48 bytes, SHA-512 is the one hash here that has to be cut, and SHA-384 fits
// exactly.
const EccRfc6979Case kP384Cases[] = {
    {kHashSha1, "sample",
     "4471EF7518BB2C7C20F62EAE1C387AD0C5E8E470995DB4ACF694466E6AB096630F29E5938D25106C3C340045A2DB01A7",
     "EC748D839243D6FBEF4FC5C4859A7DFFD7F3ABDDF72014540C16D73309834FA37B9BA002899F6FDA3A4A9386790D4EB2",
     "A3BCFA947BEEF4732BF247AC17F71676CB31A847B9FF0CBC9C9ED4C1A5B3FACF26F49CA031D4857570CCB5CA4424A443"},
    {kRfc6979HashSha224, "sample",
     "A4E4D2F0E729EB786B31FC20AD5D849E304450E0AE8E3E341134A5C1AFA03CAB8083EE4E3C45B06A5899EA56C51B5879",
     "42356E76B55A6D9B4631C865445DBE54E056D3B3431766D0509244793C3F9366450F76EE3DE43F5A125333A6BE060122",
     "9DA0C81787064021E78DF658F2FBB0B042BF304665DB721F077A4298B095E4834C082C03D83028EFBF93A3C23940CA8D"},
    {kHashSha256, "sample",
     "180AE9F9AEC5438A44BC159A1FCB277C7BE54FA20E7CF404B490650A8ACC414E375572342863C899F9F2EDF9747A9B60",
     "21B13D1E013C7FA1392D03C5F99AF8B30C570C6F98D4EA8E354B63A21D3DAA33BDE1E888E63355D92FA2B3C36D8FB2CD",
     "F3AA443FB107745BF4BD77CB3891674632068A10CA67E3D45DB2266FA7D1FEEBEFDC63ECCD1AC42EC0CB8668A4FA0AB0"},
    {kHashSha384, "sample",
     "94ED910D1A099DAD3254E9242AE85ABDE4BA15168EAF0CA87A555FD56D10FBCA2907E3E83BA95368623B8C4686915CF9",
     "94EDBB92A5ECB8AAD4736E56C691916B3F88140666CE9FA73D64C4EA95AD133C81A648152E44ACF96E36DD1E80FABE46",
     "99EF4AEB15F178CEA1FE40DB2603138F130E740A19624526203B6351D0A3A94FA329C145786E679E7B82C71A38628AC8"},
    {kHashSha512, "sample",
     "92FC3C7183A883E24216D1141F1A8976C5B0DD797DFA597E3D7B32198BD35331A4E966532593A52980D0E3AAA5E10EC3",
     "ED0959D5880AB2D869AE7F6C2915C6D60F96507F9CB3E047C0046861DA4A799CFE30F35CC900056D7C99CD7882433709",
     "512C8CCEEE3890A84058CE1E22DBC2198F42323CE8ACA9135329F03C068E5112DC7CC3EF3446DEFCEB01A45C2667FDD5"},
    {kHashSha1, "test",
     "66CC2C8F4D303FC962E5FF6A27BD79F84EC812DDAE58CF5243B64A4AD8094D47EC3727F3A3C186C15054492E30698497",
     "4BC35D3A50EF4E30576F58CD96CE6BF638025EE624004A1F7789A8B8E43D0678ACD9D29876DAF46638645F7F404B11C7",
     "D5A6326C494ED3FF614703878961C0FDE7B2C278F9A65FD8C4B7186201A2991695BA1C84541327E966FA7B50F7382282"},
    {kRfc6979HashSha224, "test",
     "18FA39DB95AA5F561F30FA3591DC59C0FA3653A80DAFFA0B48D1A4C6DFCBFF6E3D33BE4DC5EB8886A8ECD093F2935726",
     "E8C9D0B6EA72A0E7837FEA1D14A1A9557F29FAA45D3E7EE888FC5BF954B5E62464A9A817C47FF78B8C11066B24080E72",
     "07041D4A7A0379AC7232FF72E6F77B6DDB8F09B16CCE0EC3286B2BD43FA8C6141C53EA5ABEF0D8231077A04540A96B66"},
    {kHashSha256, "test",
     "0CFAC37587532347DC3389FDC98286BBA8C73807285B184C83E62E26C401C0FAA48DD070BA79921A3457ABFF2D630AD7",
     "6D6DEFAC9AB64DABAFE36C6BF510352A4CC27001263638E5B16D9BB51D451559F918EEDAF2293BE5B475CC8F0188636B",
     "2D46F3BECBCC523D5F1A1256BF0C9B024D879BA9E838144C8BA6BAEB4B53B47D51AB373F9845C0514EEFB14024787265"},
    {kHashSha384, "test",
     "015EE46A5BF88773ED9123A5AB0807962D193719503C527B031B4C2D225092ADA71F4A459BC0DA98ADB95837DB8312EA",
     "8203B63D3C853E8D77227FB377BCF7B7B772E97892A80F36AB775D509D7A5FEB0542A7F0812998DA8F1DD3CA3CF023DB",
     "DDD0760448D42D8A43AF45AF836FCE4DE8BE06B485E9B61B827C2F13173923E06A739F040649A667BF3B828246BAA5A5"},
    {kHashSha512, "test",
     "3780C4F67CB15518B6ACAE34C9F83568D2E12E47DEAB6C50A4E4EE5319D1E8CE0E2CC8A136036DC4B9C00E6888F66B6C",
     "A0D5D090C9980FAF3C2CE57B7AE951D31977DD11C775D314AF55F76C676447D06FB6495CD21B4B6E340FC236584FB277",
     "976984E59B4C77B0E8E4460DCA3D9F20E07B9BB1F63BEEFAF576F6B2E8B224634A2092CD3792E0159AD9CEE37659C736"},
};

// The two literals join into one number of 131 hex digits. The count is odd because no zero is
// written in front, so the hex reader has to accept half a byte at the start.
const char kP521Key[] = "0FAD06DAA62BA3B25D2FB40133DA757205DE67F5BB0018FEE8C86E1B68C7E75CAA896EB32F1F47C70855836A6D16"
                        "FCC1466F6D8FBEC67DB89EC0C08B0E996B83538";
// No digest reaches the 521 bits of this order, so nothing is cut here. The values are padded to
// 66 bytes, and their leading 00 does not matter, since k is compared as a number and r and s are
// padded again by rawSignature().
const EccRfc6979Case kP521Cases[] = {
    {kHashSha1, "sample",
     "0089C071B419E1C2820962321787258469511958E80582E95D8378E0C2CCDB3CB42BEDE42F50E3FA3C71F5A76724281D31D9C89F0F91"
     "FC1BE4918DB1C03A5838D0F9",
     "00343B6EC45728975EA5CBA6659BBB6062A5FF89EEA58BE3C80B619F322C87910FE092F7D45BB0F8EEE01ED3F20BABEC079D202AE677"
     "B243AB40B5431D497C55D75D",
     "00E7B0E675A9B24413D448B8CC119D2BF7B2D2DF032741C096634D6D65D0DBE3D5694625FB9E8104D3B842C1B0E2D0B98BEA19341E86"
     "76AEF66AE4EBA3D5475D5D16"},
    {kRfc6979HashSha224, "sample",
     "0121415EC2CD7726330A61F7F3FA5DE14BE9436019C4DB8CB4041F3B54CF31BE0493EE3F427FB906393D895A19C9523F3A1D54BB8702"
     "BD4AA9C99DAB2597B92113F3",
     "01776331CFCDF927D666E032E00CF776187BC9FDD8E69D0DABB4109FFE1B5E2A30715F4CC923A4A5E94D2503E9ACFED92857B7F31D71"
     "52E0F8C00C15FF3D87E2ED2E",
     "0050CB5265417FE2320BBB5A122B8E1A32BD699089851128E360E620A30C7E17BA41A666AF126CE100E5799B153B60528D5300D08489"
     "CA9178FB610A2006C254B41F"},
    {kHashSha256, "sample",
     "00EDF38AFCAAECAB4383358B34D67C9F2216C8382AAEA44A3DAD5FDC9C32575761793FEF24EB0FC276DFC4F6E3EC476752F043CF0141"
     "5387470BCBD8678ED2C7E1A0",
     "01511BB4D675114FE266FC4372B87682BAECC01D3CC62CF2303C92B3526012659D16876E25C7C1E57648F23B73564D67F61C6F14D527"
     "D54972810421E7D87589E1A7",
     "004A171143A83163D6DF460AAF61522695F207A58B95C0644D87E52AA1A347916E4F7A72930B1BC06DBE22CE3F58264AFD23704CBB63"
     "B29B931F7DE6C9D949A7ECFC"},
    {kHashSha384, "sample",
     "01546A108BC23A15D6F21872F7DED661FA8431DDBD922D0DCDB77CC878C8553FFAD064C95A920A750AC9137E527390D2D92F153E6619"
     "6966EA554D9ADFCB109C4211",
     "01EA842A0E17D2DE4F92C15315C63DDF72685C18195C2BB95E572B9C5136CA4B4B576AD712A52BE9730627D16054BA40CC0B8D3FF035"
     "B12AE75168397F5D50C67451",
     "01F21A3CEE066E1961025FB048BD5FE2B7924D0CD797BABE0A83B66F1E35EEAF5FDE143FA85DC394A7DEE766523393784484BDF3E001"
     "14A1C857CDE1AA203DB65D61"},
    {kHashSha512, "sample",
     "01DAE2EA071F8110DC26882D4D5EAE0621A3256FC8847FB9022E2B7D28E6F10198B1574FDD03A9053C08A1854A168AA5A57470EC97DD"
     "5CE090124EF52A2F7ECBFFD3",
     "00C328FAFCBD79DD77850370C46325D987CB525569FB63C5D3BC53950E6D4C5F174E25A1EE9017B5D450606ADD152B534931D7D4E845"
     "5CC91F9B15BF05EC36E377FA",
     "00617CCE7CF5064806C467F678D3B4080D6F1CC50AF26CA209417308281B68AF282623EAA63E5B5C0723D8B8C37FF0777B1A20F8CCB1"
     "DCCC43997F1EE0E44DA4A67A"},
    {kHashSha1, "test",
     "00BB9F2BF4FE1038CCF4DABD7139A56F6FD8BB1386561BD3C6A4FC818B20DF5DDBA80795A947107A1AB9D12DAA615B1ADE4F7A9DC05E"
     "8E6311150F47F5C57CE8B222",
     "013BAD9F29ABE20DE37EBEB823C252CA0F63361284015A3BF430A46AAA80B87B0693F0694BD88AFE4E661FC33B094CD3B7963BED5A72"
     "7ED8BD6A3A202ABE009D0367",
     "01E9BB81FF7944CA409AD138DBBEE228E1AFCC0C890FC78EC8604639CB0DBDC90F717A99EAD9D272855D00162EE9527567DD6A92CBD6"
     "29805C0445282BBC916797FF"},
    {kRfc6979HashSha224, "test",
     "0040D09FCF3C8A5F62CF4FB223CBBB2B9937F6B0577C27020A99602C25A01136987E452988781484EDBBCF1C47E554E7FC901BC3085E"
     "5206D9F619CFF07E73D6F706",
     "01C7ED902E123E6815546065A2C4AF977B22AA8EADDB68B2C1110E7EA44D42086BFE4A34B67DDC0E17E96536E358219B23A706C6A6E1"
     "6BA77B65E1C595D43CAE17FB",
     "0177336676304FCB343CE028B38E7B4FBA76C1C1B277DA18CAD2A8478B2A9A9F5BEC0F3BA04F35DB3E4263569EC6AADE8C92746E4C82"
     "F8299AE1B8F1739F8FD519A4"},
    {kHashSha256, "test",
     "001DE74955EFAABC4C4F17F8E84D881D1310B5392D7700275F82F145C61E843841AF09035BF7A6210F5A431A6A9E81C9323354A9E691"
     "35D44EBD2FCAA7731B909258",
     "000E871C4A14F993C6C7369501900C4BC1E9C7B0B4BA44E04868B30B41D8071042EB28C4C250411D0CE08CD197E4188EA4876F279F90"
     "B3D8D74A3C76E6F1E4656AA8",
     "00CD52DBAA33B063C3A6CD8058A1FB0A46A4754B034FCC644766CA14DA8CA5CA9FDE00E88C1AD60CCBA759025299079D7A427EC3CC5B"
     "619BFBC828E7769BCD694E86"},
    {kHashSha384, "test",
     "01F1FC4A349A7DA9A9E116BFDD055DC08E78252FF8E23AC276AC88B1770AE0B5DCEB1ED14A4916B769A523CE1E90BA22846AF11DF8B3"
     "00C38818F713DADD85DE0C88",
     "014BEE21A18B6D8B3C93FAB08D43E739707953244FDBE924FA926D76669E7AC8C89DF62ED8975C2D8397A65A49DCC09F6B0AC6227274"
     "1924D479354D74FF6075578C",
     "0133330865C067A0EAF72362A65E2D7BC4E461E8C8995C3B6226A21BD1AA78F0ED94FE536A0DCA35534F0CD1510C41525D163FE9D74D"
     "134881E35141ED5E8E95B979"},
    {kHashSha512, "test",
     "016200813020EC986863BEDFC1B121F605C1215645018AEA1A7B215A564DE9EB1B38A67AA1128B80CE391C4FB71187654AAA3431027B"
     "FC7F395766CA988C964DC56D",
     "013E99020ABF5CEE7525D16B69B229652AB6BDF2AFFCAEF38773B4B7D08725F10CDB93482FDCC54EDCEE91ECA4166B2A7C6265EF0CE2"
     "BD7051B7CEF945BABD47EE6D",
     "01FBD0013C674AA79CB39849527916CE301C66EA7CE8B80682786AD60F98F7E78A19CA69EFF5C57400E3B3A0AD66CE0978214D13BAF4"
     "E9AC60752F7B155E2DE4DCE3"},
};

// SHA-224 has an id of its own on the nonce generator's side and goes through a separate helper.
// Every other id is passed on to digest() unchanged.
Bytes eccMessageHash(int hashId, const std::string &message) {
    const Bytes m(message.begin(), message.end());
    return hashId == kRfc6979HashSha224 ? sha224(m) : digest(hashId, m);
}

// The rule of the generic signer: the minimal bytes of a value begin below 80.
bool leadingByteAccepted(const mp_int &v) {
    // A bit count that is a multiple of 8 means the top bit of the first byte is set. So 7F (7
    // bits) passes, 80 (8 bits) fails, and 0180 (9 bits) passes because its first byte is 01.
    return mp_int::bitCount(&v) % 8 != 0;
}

// r || s, each left-padded to the curve's size.
Bytes rawSignature(const mp_int &r, const mp_int &s, uint32_t size) {
    // toBigEndian() writes just the significant bytes, so each value is placed to end at its
    // field's last byte and the zero fill becomes the padding. With size 32, a 31-byte r is
    // written at offset 1. Neither value may be longer than size, or its start would fall before
    // its own field.
    Bytes raw(2 * size, 0);
    mp_int::toBigEndian(&r, raw.data() + size - mp_int::byteCount(&r));
    mp_int::toBigEndian(&s, raw.data() + 2 * size - mp_int::byteCount(&s));
    return raw;
}

// Two SSH mpints as "r,s" in hex.
std::string sshMpints(const DataBuffer &blob) {
    // The blob must begin directly with the first mpint: a four-byte big-endian length, then that
    // many bytes. There is no outer length and no algorithm name in front.
    const Bytes b = bytesOf(blob);
    std::string out;
    size_t at = 0;
    for (int i = 0; i < 2 && at + 4 <= b.size(); ++i) {
        const size_t len = (size_t(b[at]) << 24) | (size_t(b[at + 1]) << 16) | (size_t(b[at + 2]) << 8) | b[at + 3];
        mp_int v;
        // Reading the bytes as a number drops the zero byte that SSH puts before a value with its
        // top bit set. A 33-byte mpint 00 F1... therefore compares equal to the published F1...
        setMp(v, Bytes(b.begin() + static_cast<long>(at + 4), b.begin() + static_cast<long>(at + 4 + len)));
        out += (i ? "," : "") + mpHex(v);
        at += 4 + len;
    }
    // The two mpints must use up the blob exactly. A blob with just one of them gives a string
    // without a comma, so it cannot match the "r,s" the caller expects either.
    return at == b.size() ? out : "trailing bytes";
}

// The published k is the generator's first; the published signature verifies, and is ours when the
// leading-byte rule takes that k.
void checkRfc6979(const char *curve, const char *keyHex, const EccRfc6979Case &c, int &flipped) {
    // The trace names the curve, message and hash in each failure below, which the line number
    // alone would not tell, as every table runs through this function. A failed ASSERT returns
    // from this function only, so the caller goes on with its next case.
    SCOPED_TRACE(std::string(curve) + " " + c.message + " hash " + std::to_string(c.hashId));
    _svEccKey key;
    privateKeyFromHex(curve, keyHex, key);
    const Bytes h = eccMessageHash(c.hashId, c.message);
    LogNull log;
    Rfc6979Nonce nonces;
    mp_int k, expected;
    // The signer is handed a digest and no hash id, so the hash that drives the nonce generator is
    // picked from the digest's length: 20 bytes stand for SHA-1, 28 for SHA-224 and so on. The
    // test derives the id the same way, and a wrong choice shows up as a different k.
    ASSERT_TRUE(nonces.init(key.curve.params()->n, key.k, h.data(), static_cast<uint32_t>(h.size()),
                            rfc6979HashIdForLength(static_cast<uint32_t>(h.size())), log));
    ASSERT_TRUE(nonces.next(k, log));
    mpFromHex(expected, c.k);
    EXPECT_EQ(mpHex(k), mpHex(expected));

    const uint32_t size = static_cast<uint32_t>(key.curve.size);
    mp_int r, s;
    mpFromHex(r, c.r);
    mpFromHex(s, c.s);
    // The split point is passed explicitly to the verifier below. On P-224 the signature is 56
    // bytes, a length that unpackDsaSig() does not split by itself, as the UnpackAndWrap test
    // shows.
    const Bytes raw = rawSignature(r, s, size);
    bool verified = false;
    ASSERT_TRUE(
        key.eccVerifyHash(raw.data(), 2 * size, true, size, h.data(), static_cast<uint32_t>(h.size()), verified, log));
    EXPECT_TRUE(verified);

    _svPrngR250 prng;
    DataBuffer sig;
    // The false asks for r || s rather than DER, which makes the result comparable byte for byte
    // with the padded published values.
    ASSERT_TRUE(key.eccSignHash(h.data(), static_cast<uint32_t>(h.size()), prng, false, sig, log));
    // When only s fails the rule, the nonce n - k signs: the same r, with n - s.
    mp_int nMinusS;
    // Negating the nonce negates the point k G, which keeps its x and so keeps r, while s turns
    // into n - s.
    ASSERT_EQ(mp_int::sub(&key.curve.params()->n, &s, &nMinusS), mp_int::kOk);
    // Take SHA-224 of "sample" on P-256: r begins 53 and s begins B9, so s fails the rule, but n -
    // s begins 46 and passes, and the second branch applies. When r itself fails, as with F1 for
    // SHA-256 of "test", a later nonce signs and there is no published value to compare with; the
    // signature is then left unchecked here.
    if (leadingByteAccepted(r) && leadingByteAccepted(s)) {
        EXPECT_EQ(hexOf(sig), testsupport::toHex(raw));
    } else if (leadingByteAccepted(r) && leadingByteAccepted(nMinusS)) {
        EXPECT_EQ(hexOf(sig), testsupport::toHex(rawSignature(r, nMinusS, size)));
        ++flipped;
    }
    // The SSH form has no such rule: it is always the published signature, as two mpints.
    DataBuffer ssh;
    // This runs for every case, including those whose r fails the leading-byte rule, so it is the
    // check that covers the signing arithmetic for the whole table.
    ASSERT_TRUE(key.eccSignHash_forSsh(h.data(), static_cast<uint32_t>(h.size()), prng, ssh, log));
    EXPECT_EQ(sshMpints(ssh), mpHex(r) + "," + mpHex(s));
}

} // namespace

TEST(Rfc6979Ecdsa, PublishedNoncesAndSignatures) {
    // One counter runs through all three curves, since no single table has to contain a case of
    // the n - s kind.
    int flipped = 0;
    for (const auto &c : kP256Cases)
        checkRfc6979("P-256", kP256Key, c, flipped);
    for (const auto &c : kP384Cases)
        checkRfc6979("P-384", kP384Key, c, flipped);
    for (const auto &c : kP521Cases)
        checkRfc6979("P-521", kP521Key, c, flipped);
    EXPECT_GT(flipped, 0); // the cases include a first nonce whose s alone fails the rule
}

// P-192 and P-224 (appendix A.2.3, A.2.4): python3-ecdsa's RFC 6979 generator as the peer for every
// hash, and A.2.3's published nonces.
TEST(Rfc6979Ecdsa, P192AndP224AgainstPythonEcdsa) {
    if (!havePythonModule("ecdsa")) SKIP_OR_FAIL() << "python3-ecdsa is not installed";
    // The second field is the name of the curve object in the Python module, which the script
    // looks up with getattr.
    const struct {
        const char *curve, *python, *key;
    } keys[] = {{"P-192", "NIST192p", "6FAB034934E4C0FC9AE67F5B5659A9D7D1FEFD187EE09FD4"},
                {"P-224", "NIST224p", "F220266E1105BFE3083E03EC7A3A654651F45E37167E88600BF257C1"}};
    // The keys are "hash message", the same two words the script prints first on each line.
    // SHA-224 and SHA-384 have no entry, so for them the nonce rests on the Python peer alone.
    const std::map<std::string, std::string> publishedP192 = {
        {"sha1 sample", "37D7CA00D2C7B0E5E412AC03BD44BA837FDD5B28CD3B0021"},
        {"sha256 sample", "32B1B6D7D42A05CB449065727A84804FB1A3E34D8F261496"},
        {"sha512 sample", "A2AC7AB055E4F20692D49209544C203A7D1F2C0BFBC75DB1"},
        {"sha1 test", "D9CF9C3D3297D3260773A1DA7418DB5537AB8DD93DE7FA25"},
        {"sha256 test", "5C4CE89CF56D9E7C77C8585339B006B97B5F0680B4306C6C"},
        {"sha512 test", "0758753A5254759C7CFBAD2E2D9B0792EEE44136C9480527"}};
    // Translates the hash names printed by the script into the ids checkRfc6979() needs.
    const struct {
        const char *name;
        int id;
    } hashes[] = {{"sha1", kHashSha1},
                  {"sha224", kRfc6979HashSha224},
                  {"sha256", kHashSha256},
                  {"sha384", kHashSha384},
                  {"sha512", kHashSha512}};
    for (const auto &key : keys) {
        // The script signs the digest rather than the message, and allow_truncate lets it take
        // digests longer than the order, such as 64 bytes of SHA-512 against 24 on P-192. Its %X
        // drops leading zeros, so the values must be compared as numbers and not as text.
        std::istringstream out(
            python("import sys, hashlib, ecdsa\n"
                   "from ecdsa import rfc6979\n"
                   "curve = getattr(ecdsa, sys.argv[1])\n"
                   "sk = ecdsa.SigningKey.from_secret_exponent(int(sys.argv[2], 16), curve=curve)\n"
                   "for msg in ('sample', 'test'):\n"
                   "    for h in ('sha1', 'sha224', 'sha256', 'sha384', 'sha512'):\n"
                   "        f = getattr(hashlib, h)\n"
                   "        d = f(msg.encode()).digest()\n"
                   "        k = rfc6979.generate_k(curve.order, int(sys.argv[2], 16), f, d)\n"
                   "        r, s = ecdsa.util.sigdecode_strings(\n"
                   "            sk.sign_digest_deterministic(d, hashfunc=f, sigencode=ecdsa.util.sigencode_strings,\n"
                   "                                         allow_truncate=True),\n"
                   "            curve.order)\n"
                   "        print(h, msg, '%X' % k, '%X' % r, '%X' % s)\n",
                   std::string(key.python) + " " + key.key));
        int lines = 0;
        // The loop ends at the first line that does not yield all five fields. A script that
        // failed and printed nothing would therefore run no checks at all, which is why the lines
        // are counted.
        for (std::string hash, message, k, r, sv; out >> hash >> message >> k >> r >> sv; ++lines) {
            int id = 0;
            for (const auto &h : hashes)
                if (hash == h.name) id = h.id;
            const auto published = publishedP192.find(hash + " " + message);
            // The published values belong to P-192 alone, while the P-224 run prints the same
            // "hash message" keys, so the curve has to be tested as well.
            if (std::string(key.curve) == "P-192" && published != publishedP192.end()) {
                mp_int a, b;
                mpFromHex(a, published->second);
                mpFromHex(b, k);
                EXPECT_EQ(mpHex(a), mpHex(b)) << hash << " " << message;
            }
            // The case borrows the buffers of the loop's strings, which the next extraction
            // overwrites. It must stay inside this iteration.
            const EccRfc6979Case c = {id, message.c_str(), k.c_str(), r.c_str(), sv.c_str()};
            // The count is thrown away: these cases are not required to contain one where n - s is
            // the signature.
            int flipped = 0;
            checkRfc6979(key.curve, key.key, c, flipped);
        }
        // Two messages times five hashes for each curve. Without this, missing Python output would
        // pass as success.
        EXPECT_EQ(lines, 10);
    }
}

// Orders just above a power of two refuse about half the candidates, and a length that is not whole
// bytes shifts T: the sequence of accepted nonces (each next() after the first continues it), in
// both forms, against python3-ecdsa's generator (whose retry_gen skips that many accepted ones).
TEST(Rfc6979Ecdsa, RefusedCandidatesAndShiftsAgainstPythonEcdsa) {
    if (!havePythonModule("ecdsa")) SKIP_OR_FAIL() << "python3-ecdsa is not installed";
    // The generator takes just an order and a scalar, never a curve, so the orders can be chosen
    // freely to force refusals and shifts. Each key is below its order, as a private scalar has to
    // be.
    const struct {
        const char *order, *key, *hash;
        int hashId;
    } cases[] = {
        // 2^160 + 7: 161 bits, T of SHA-256 shifted by 7 bits.
        {"10000000000000000000000000000000000000007", "1234567890ABCDEF1234567890ABCDEF12345678", "sha256",
         kHashSha256},
        // 2^191 + 1: whole bytes, nothing shifted.
        {"800000000000000000000000000000000000000000000001", "3FEDCBA9876543210FEDCBA9876543210FEDCBA98765432", "sha1",
         kHashSha1},
        // 2^254 + 3: 255 bits, one bit shifted; the key has a leading zero byte.
        {"4000000000000000000000000000000000000000000000000000000000000003",
         "00AB00CD00EF00112233445566778899AABBCCDDEEFF00112233445566778899", "sha512", kHashSha512},
    };
    // With about half of the candidates refused, a run of twelve nonces that met no refusal would
    // be expected about once in 4096, so the retry step is exercised for each order.
    constexpr int kNonces = 12;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.order);
        // Each print starts the Python generator afresh and skips i accepted nonces, whereas ours
        // keeps its state between calls. Matching lines show that carrying on after an accepted
        // nonce gives the same sequence as restarting and skipping.
        std::istringstream out(
            python("import sys, hashlib\n"
                   "from ecdsa import rfc6979\n"
                   "q, x, f = int(sys.argv[1], 16), int(sys.argv[2], 16), getattr(hashlib, sys.argv[3])\n"
                   "d = f(b'refused').digest()\n"
                   "for i in range(int(sys.argv[4])):\n"
                   "    print('%X' % rfc6979.generate_k(q, x, f, d, retry_gen=i))\n",
                   std::string(c.order) + " " + c.key + " " + c.hash + " " + std::to_string(kNonces)));
        mp_int q, x;
        mpFromHex(q, c.order);
        mpFromHex(x, c.key);
        // Must hash the same text as b'refused' in the script, or no nonce would agree.
        const Bytes h = eccMessageHash(c.hashId, "refused");
        LogNull log;
        // Two generators with the same input, because each next() moves the state on. A single one
        // asked for both forms in turn would hand its even nonces to one form and its odd ones to
        // the other.
        Rfc6979Nonce asIntegers, asBytes;
        ASSERT_TRUE(asIntegers.init(q, x, h.data(), static_cast<uint32_t>(h.size()), c.hashId, log));
        ASSERT_TRUE(asBytes.init(q, x, h.data(), static_cast<uint32_t>(h.size()), c.hashId, log));
        // The byte form is as long as the order rounded up to whole bytes: 161 bits give 21 bytes,
        // 192 give 24 and 255 give 32.
        ASSERT_EQ(asBytes.rLength(), (mp_int::bitCount(&q) + 7) / 8);
        int lines = 0;
        for (std::string expected; out >> expected; ++lines) {
            mp_int k, want;
            // The largest order here needs 32 bytes, so the buffer leaves room to spare; only the
            // first rLength() bytes are compared.
            uint8_t bytes[64] = {0};
            ASSERT_TRUE(asIntegers.next(k, log));
            ASSERT_TRUE(asBytes.next(bytes, log));
            mpFromHex(want, expected);
            EXPECT_EQ(mpHex(k), mpHex(want)) << "nonce " << lines;
            Bytes wantBytes(static_cast<size_t>(asBytes.rLength()), 0);
            // Python prints no leading zeros, so the expected value is set against the right end
            // of a zeroed buffer. This also checks that the byte form keeps its full length when a
            // nonce is short.
            mp_int::toBigEndian(&want, wantBytes.data() + wantBytes.size() - mp_int::byteCount(&want));
            EXPECT_EQ(testsupport::toHex(Bytes(bytes, bytes + asBytes.rLength())), testsupport::toHex(wantBytes))
                << "nonce " << lines;
        }
        EXPECT_EQ(lines, kNonces);
    }
}

// ---- both ways with openssl on every curve ----

namespace {

std::string pemOf(const _svEccKey &key, bool privateKey) {
    StringBuffer pem;
    LogNull log;
    // EXPECT rather than ASSERT, since ASSERT returns without a value and cannot stand in a
    // function that returns one. After a failure the caller gets whatever the buffer holds.
    EXPECT_TRUE(privateKey ? key.toEccPrivateKeyPem(false, pem, log) : key.toEccPublicKeyPem(false, pem, log));
    return pem.getString();
}

void loadPem(const std::string &path, _svEccKey &key) {
    // The same loader reads both kinds of file, private and public; SetUp checks afterwards that
    // the private one really came out as a private key.
    _svLogger log;
    ASSERT_TRUE(key.loadEccDer(Buf(pemToDer(testsupport::readFile(path))), log)) << logText(log);
}

// googletest builds a new fixture for each test and curve, so every run has its own directory and
// its own key pairs, and neither test can depend on files left by the other.
class EccWithOpenssl : public ::testing::TestWithParam<CurveInfo> {
protected:
    void SetUp() override {
        if (!haveOpenssl()) SKIP_OR_FAIL() << "openssl is not installed";
        // Their key pair, and ours written as PKCS#8 and SubjectPublicKeyInfo PEM.
        run(std::string("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:") + GetParam().openssl + " -out " +
            dir.file("theirs.pem"));
        // Their public file is derived from the private one, so the two describe the same key and
        // their points can be compared after loading.
        run("openssl pkey -in " + dir.file("theirs.pem") + " -pubout -out " + dir.file("theirs.pub"));
        _svPrngR250 prng;
        _svLogger log;
        ASSERT_TRUE(ours.generateNewKey_ecc(GetParam().name, prng, log)) << logText(log);
        // The temporary stream is destroyed at the end of the statement, which flushes and closes
        // the file before any openssl command reads it.
        std::ofstream(dir.file("ours.pem")) << pemOf(ours, true);
        std::ofstream(dir.file("ours.pub")) << pemOf(ours, false);
        loadPem(dir.file("theirs.pub"), theirPublic);
        loadPem(dir.file("theirs.pem"), theirPrivate);
        ASSERT_TRUE(theirPrivate.isPrivate());
        // The point taken from the private file has to be the same as the one in the public file,
        // so a wrong point cannot slip through into the ECDH and ECDSA tests.
        EXPECT_EQ(pointHex(theirPrivate.point), pointHex(theirPublic.point));
    }

    testsupport::TempDir dir;
    _svEccKey ours, theirPublic, theirPrivate;
};

TEST_P(EccWithOpenssl, Ecdh) {
    // openssl computes the secret from both sides: first their private key with our public file,
    // then our private file with their public one. Equal results show that it reads both files we
    // wrote as the same key.
    run("openssl pkeyutl -derive -inkey " + dir.file("theirs.pem") + " -peerkey " + dir.file("ours.pub") + " -out " +
        dir.file("z1"));
    run("openssl pkeyutl -derive -inkey " + dir.file("ours.pem") + " -peerkey " + dir.file("theirs.pub") + " -out " +
        dir.file("z2"));
    const Bytes z1 = readBytes(dir.file("z1")), z2 = readBytes(dir.file("z2"));
    EXPECT_EQ(z1, z2);
    // The secret has the full width of the curve's field, leading zeros included. The x coordinate
    // without its padding would be a byte short about once in 256 runs on a 256-bit curve.
    EXPECT_EQ(z1.size(), static_cast<size_t>(ours.curve.size));
    _svLogger log;
    DataBuffer mine, theirs;
    // The same two directions through our code, each set against the openssl result. In the
    // second, our full key pair serves as the peer.
    ASSERT_TRUE(ours.sharedSecret(theirPublic, mine, log)) << logText(log);
    ASSERT_TRUE(theirPrivate.sharedSecret(ours, theirs, log)) << logText(log);
    EXPECT_EQ(bytesOf(mine), z1);
    EXPECT_EQ(bytesOf(theirs), z1);
}

TEST_P(EccWithOpenssl, Ecdsa) {
    const CurveInfo &c = GetParam();
    const Bytes message = testsupport::bytesOf("Quorvel tickets for the evening show");
    // openssl hashes the file itself, while our calls take a finished digest, so c.dgst and
    // c.hashId have to name the same hash.
    writeBytes(dir.file("msg"), message);
    const Bytes h = digest(c.hashId, message);
    _svLogger log;
    _svPrngR250 prng;
    // Theirs, verified by us in DER and after conversion to r || s.
    run(std::string("openssl dgst -") + c.dgst + " -sign " + dir.file("theirs.pem") + " -out " + dir.file("sig1") +
        " " + dir.file("msg"));
    const Bytes sig1 = readBytes(dir.file("sig1"));
    bool verified = false;
    ASSERT_TRUE(theirPublic.eccVerifyHash(sig1.data(), static_cast<uint32_t>(sig1.size()), false, 0, h.data(),
                                          static_cast<uint32_t>(h.size()), verified, log))
        << logText(log);
    EXPECT_TRUE(verified);
    Bytes tampered = h;
    // The change is made in the first byte because a digest longer than the order is cut to its
    // leftmost bits. A flipped bit at the far end could be cut away and the signature would still
    // verify.
    tampered[0] ^= 0x80;
    // The return value says that the check was carried out and verified carries the answer, so a
    // wrong signature gives true and false. As verified was true after the previous call, this one
    // has to clear it.
    ASSERT_TRUE(theirPublic.eccVerifyHash(sig1.data(), static_cast<uint32_t>(sig1.size()), false, 0, tampered.data(),
                                          static_cast<uint32_t>(tampered.size()), verified, log));
    EXPECT_FALSE(verified);

    // Ours in DER, checked by openssl; and r || s wrapped into DER for TLS, checked the same way.
    DataBuffer der, raw, wrapped;
    ASSERT_TRUE(ours.eccSignHash(h.data(), static_cast<uint32_t>(h.size()), prng, true, der, log)) << logText(log);
    writeBytes(dir.file("sig2"), bytesOf(der));
    // The whole output is compared, newline included, since openssl prints another text when
    // verification fails.
    EXPECT_EQ(run(std::string("openssl dgst -") + c.dgst + " -verify " + dir.file("ours.pub") + " -signature " +
                  dir.file("sig2") + " " + dir.file("msg")),
              "Verified OK\n");
    ASSERT_TRUE(ours.eccSignHash(h.data(), static_cast<uint32_t>(h.size()), prng, false, raw, log));
    EXPECT_EQ(raw.getSize(), 2u * static_cast<uint32_t>(ours.curve.size));
    // Signatures are deterministic: the raw form holds the same r and s as the DER one.
    if (ours.curve.size * 2 == 48 || ours.curve.size * 2 == 64 || ours.curve.size * 2 == 96 ||
        ours.curve.size * 2 == 128 || ours.curve.size * 2 == 132) {
        // The condition admits curves of 24, 32, 48, 64 and 66 bytes by the total length of r ||
        // s. A 28-byte curve would give 56 bytes, for example, and skips this step; its DER and
        // raw forms are still checked above.
        ASSERT_TRUE(eccWrapSigAsn_forTls(raw.getData(), raw.getSize(), wrapped, log));
        EXPECT_EQ(hexOf(wrapped), hexOf(der));
    }
}

// Runs both tests above once for each entry of kCurves, with testName giving each run its readable
// name.
INSTANTIATE_TEST_SUITE_P(Curves, EccWithOpenssl, ::testing::ValuesIn(kCurves), testName);

// ---- the edges of key generation, ECDH and the signature forms ----

// A generator that hands out a fixed byte, then another one.
class FixedPrng : public _svPrng {
public:
    // firstDraws counts calls to genRandom(), not bytes: however many bytes a call asks for, they
    // all have the same value.
    FixedPrng(uint8_t first, int firstDraws, uint8_t then) : m_first(first), m_then(then), m_left(firstDraws) {}
    bool genRandom(unsigned n, DataBuffer &out, LogBase &) override {
        // The counter is compared before it is decremented. With (0xFF, 1, 0x01) the first call
        // sees 1 and gives FF, and the second sees 0 and gives 01, as do those that follow.
        const uint8_t b = m_left-- > 0 ? m_first : m_then;
        return out.appendByteN(b, n);
    }

private:
    uint8_t m_first, m_then;
    int m_left;
};

bool logHas(_svLogger &log, const char *text) {
    return logText(log).find(text) != std::string::npos;
}

TEST(EccKeys, GenerationDrawsBelowTheOrder) {
    _svEccKey key;
    _svLogger log;
    // All-ones is above n on P-521 once cut to 521 bits; the next draw is taken.
    FixedPrng prng(0xFF, 1, 0x01);
    ASSERT_TRUE(key.generateNewKey_ecc("P-521", prng, log)) << logText(log);
    std::string expected;
    // The second draw is 66 bytes of 01. Its top byte holds just the one bit that belongs to a
    // 521-bit number, so the cut changes nothing and the scalar equals the draw byte for byte.
    for (int i = 0; i < 66; ++i)
        expected += "01";
    EXPECT_EQ(mpHex(key.k), expected);
    // The length is reported in whole bytes: 66 times 8 is 528, although the order has 521 bits.
    EXPECT_EQ(key.getBitLength(), 528);
    EXPECT_TRUE(key.isPrivate());
    // Zero is refused as a scalar; a generator that never gives a usable one fails.
    FixedPrng zeros(0x00, 1000, 0x00);
    EXPECT_FALSE(key.generateNewKey_ecc("brainpoolP256r1", zeros, log));
    EXPECT_TRUE(logHas(log, "Failed to generate random private key."));
    // The order of brainpoolP256r1 begins with A9, so 256 one-bits lie above it at every draw.
    // This fails by the upper bound, where the zeros failed by the lower one.
    FixedPrng ones(0xFF, 1000, 0xFF);
    EXPECT_FALSE(key.generateNewKey_ecc("brainpoolP256r1", ones, log));
    EXPECT_FALSE(key.generateNewKey_ecc("curve25519", ones, log));
    EXPECT_TRUE(logHas(log, "Failed to load curve by name."));
}

// A copy that runs out of memory says so and leaves an empty key, never a key with a lost part.
TEST(EccKeys, CopyUnderAllocationFailures) {
    _svEccKey source;
    privateKeyFromHex("brainpoolP384r1", "0123456789abcdef0123456789abcdef", source);
    // Name, scalar and point are joined into one string, so a copy that lost or shortened any of
    // them would not match.
    const std::string expected =
        std::string(source.curve.name.getString()) + "/" + mpHex(source.k) + "/" + pointHex(source.point);
    // The lambda is run repeatedly while allocations are made to fail. Returning false reports a
    // copy that ran out of memory, and returning true with out filled reports a complete one.
    const int runs = testsupport::expectCleanAllocationFailures([&](std::string &out) {
        _svEccKey copy;
        if (!copy.copyKey(source)) {
            // A failed copy must look like a key that was never loaded. A curve left without its
            // scalar, or a scalar without its curve, could otherwise be taken for a usable key.
            EXPECT_FALSE(copy.curve.isLoaded());
            EXPECT_TRUE(mp_int::isZero(&copy.k));
            EXPECT_FALSE(copy.isPrivate());
            return false;
        }
        out = std::string(copy.curve.name.getString()) + "/" + mpHex(copy.k) + "/" + pointHex(copy.point);
        EXPECT_EQ(out, expected);
        return true;
    });
    // More than three runs show that the copy was interrupted at several different points, not
    // that it succeeded at the first attempt.
    EXPECT_GT(runs, 3);
}

TEST(EccKeys, SharedSecretSizeAndRefusals) {
    _svLogger log;
    const EccCurveParams &cp = *eccCurveParams(kEccP256);
    _svEccKey generatorAsPeer;
    // With the generator as the peer, the shared point is k G, which is the key's own public
    // point. The expected secret is therefore known without a second implementation.
    publicKeyFromHex("P-256", mpHex(cp.gx), mpHex(cp.gy), generatorAsPeer);
    // A scalar whose k G has an x below 2^248: the secret keeps its leading zero byte.
    bool found = false;
    // About one x in 256 is below 2^248, so some twenty of these 4999 scalars would be expected to
    // qualify. The loop stops after the first.
    for (uint32_t k = 1; k < 5000 && !found; ++k) {
        _svEccKey key;
        char hex[16];
        std::snprintf(hex, sizeof(hex), "%x", k);
        privateKeyFromHex("P-256", hex, key);
        if (mp_int::byteCount(&key.point.x) >= 32) continue;
        found = true;
        DataBuffer z;
        ASSERT_TRUE(key.sharedSecret(generatorAsPeer, z, log));
        EXPECT_EQ(z.getSize(), 32u);
        // The secret is a fixed 32-byte field element. Dropping the zero would give a peer that
        // keeps it a different key after derivation.
        EXPECT_EQ(z.firstByte(), 0);
        mp_int x;
        // Read back as a number, so the comparison with point.x is about the value; the padding
        // was checked just before.
        setMp(x, bytesOf(z));
        EXPECT_EQ(mpHex(x), mpHex(key.point.x));
    }
    EXPECT_TRUE(found);

    _svEccKey a, b384, b521;
    privateKeyFromHex("secp256r1", "1234", a);
    privateKeyFromHex("secp384r1", "5678", b384);
    DataBuffer z;
    EXPECT_FALSE(a.sharedSecret(b384, z, log));
    EXPECT_TRUE(logHas(log, "ECC curves are different"));
    // The message names the curve of the peer, here the one the caller passed by mistake.
    EXPECT_TRUE(logHas(log, "secp384r1"));
    EXPECT_FALSE(generatorAsPeer.sharedSecret(a, z, log));
    EXPECT_TRUE(logHas(log, "Must be a private key."));
    // A peer point off the curve (an invalid-curve attack) is refused.
    _svEccKey bad;
    ASSERT_TRUE(bad.copyKey(generatorAsPeer));
    // For a given x only y and p - y lie on the curve, so adding one to y takes the generator off
    // it while both coordinates stay in range.
    ASSERT_EQ(mp_int::addDigit(&bad.point.y, 1, &bad.point.y), 0);
    EXPECT_FALSE(a.sharedSecret(bad, z, log));
    // None of the refused calls so far may have left bytes in z, since a caller might use them as
    // a secret.
    EXPECT_TRUE(z.isEmpty());
    privateKeyFromHex("P-521", "99", b521);
    _svEccKey peer521;
    privateKeyFromHex("P-521", "77", peer521);
    ASSERT_TRUE(b521.sharedSecret(peer521, z, log));
    // 521 bits round up to 66 bytes.
    EXPECT_EQ(z.getSize(), 66u);
}

TEST(EcdsaForms, LeadingBytesSizesAndHashCuts) {
    _svLogger log;
    _svPrngR250 prng;
    _svEccKey p256, p384;
    privateKeyFromHex("P-256", kP256Key, p256);
    privateKeyFromHex("P-384", kP384Key, p384);
    for (int i = 0; i < 48; ++i) {
        // One-byte messages give 48 different digests. As signing is deterministic, the same
        // nonces and retries occur in every run, so a failure here can be repeated.
        const Bytes h = digest(kHashSha256, Bytes(1, static_cast<uint8_t>(i)));
        DataBuffer der;
        ASSERT_TRUE(p256.eccSignHash(h.data(), 32, prng, true, der, log));
        // SEQUENCE { INTEGER r, INTEGER s } with no zero byte in front of either value.
        const Bytes d = bytesOf(der);
        // The offsets below are 0 for the SEQUENCE tag, 1 for its length, 2 and 3 for the tag and
        // length of r, and 4 for its first byte. The tag and length of s follow r, so s starts at
        // 6 + rLen, or 38 for a 32-byte r. A P-256 signature is short enough for a one-byte
        // length.
        ASSERT_GE(d.size(), 8u);
        const size_t rLen = d[3];
        EXPECT_LT(d[4], 0x80);
        EXPECT_NE(d[4], 0x00);
        EXPECT_LT(d[6 + rLen], 0x80);
        EXPECT_NE(d[6 + rLen], 0x00);
        // Where the vector lanes take the nonces two at a time, the signature is still the one
        // taking them one at a time gives (about half the digests need the second nonce).
        DataBuffer single;
        {
            // The feature mask holds until the inner block closes, so the next round signs with
            // the full set again. On a processor without IFMA both signatures take the same path
            // and the comparison is trivially true.
            const ScopedCryptoFeatures oneAtATime(cpuFeatures() & ~CPU_IFMA);
            ASSERT_TRUE(p256.eccSignHash(h.data(), 32, prng, true, single, log));
        }
        EXPECT_EQ(hexOf(der), hexOf(single)) << i;
        DataBuffer raw;
        ASSERT_TRUE(p384.eccSignHash(h.data(), 32, prng, false, raw, log));
        // A 32-byte digest is shorter than the order of P-384 and is used whole. The signature is
        // twice 48 bytes, whatever the lengths of r and s.
        EXPECT_EQ(raw.getSize(), 96u);
    }
    // A SHA-512 digest on P-256 is cut to its first 32 bytes, the bit length of n.
    const Bytes h512 = digest(kHashSha512, testsupport::bytesOf("cut"));
    DataBuffer sig;
    ASSERT_TRUE(p256.eccSignHash(h512.data(), 64, prng, true, sig, log));
    bool verified = false;
    // Signing took all 64 bytes, and verifying is done once with the first 32 and once with all
    // 64. Both succeed only if signer and verifier cut the digest at the same place.
    ASSERT_TRUE(p256.eccVerifyHash(sig.getData(), sig.getSize(), false, 0, h512.data(), 32, verified, log));
    EXPECT_TRUE(verified);
    ASSERT_TRUE(p256.eccVerifyHash(sig.getData(), sig.getSize(), false, 0, h512.data(), 64, verified, log));
    EXPECT_TRUE(verified);

    // A public key cannot sign.
    _svEccKey pub;
    publicKeyFromHex("P-256", mpHex(p256.point.x), mpHex(p256.point.y), pub);
    EXPECT_FALSE(pub.eccSignHash(h512.data(), 32, prng, true, sig, log));
    EXPECT_TRUE(logHas(log, "Must be a private key."));
}

TEST(EcdsaForms, Secp256k1) {
    _svLogger log;
    _svPrngR250 prng;
    _svEccKey key, pub;
    // The scalar has the same digits as kP256Key and is below the order of this curve too.
    privateKeyFromHex("secp256k1", "c9a293c34be6be57c3a75dc1d94913f4a5d50efee38e74ddc832cdeb8799b990", key);
    publicKeyFromHex("secp256k1", mpHex(key.point.x), mpHex(key.point.y), pub);
    const EccCurveParams &cp = *key.curve.params();
    for (int i = 0; i < 12; ++i) {
        const Bytes h = digest(kHashSha384, Bytes(1, static_cast<uint8_t>(i)));
        DataBuffer raw;
        ASSERT_TRUE(key.eccSignHash(h.data(), 48, prng, false, raw, log)) << logText(log);
        ASSERT_EQ(raw.getSize(), 64u);
        mp_int s, twice;
        // In r || s the second half is s, at a fixed offset of 32.
        setMp(s, Bytes(raw.getData() + 32, raw.getData() + 64));
        // Doubling s avoids a division: s is in the lower half exactly when 2s does not exceed n.
        // As n is odd, the two can never be equal.
        ASSERT_EQ(mp_int::add(&s, &s, &twice), 0);
        EXPECT_LE(mp_int::compare(&twice, &cp.n), 0) << "not low-S";
        // A 48-byte digest is signed as its first 32 bytes.
        bool verified = false;
        ASSERT_TRUE(pub.eccVerifyHash(raw.getData(), 64, false, 0, h.data(), 32, verified, log));
        EXPECT_TRUE(verified);
    }
    const Bytes h20 = digest(kHashSha1, Bytes(3, 1));
    DataBuffer sig;
    // A 20-byte digest is shorter than the 32 bytes this curve's signer works on, so it is
    // refused, where the generic signer accepted SHA-1 digests for the NIST curves above.
    EXPECT_FALSE(key.eccSignHash(h20.data(), 20, prng, true, sig, log));
    EXPECT_TRUE(logHas(log, "secp256k1 must use SHA256"));
    EXPECT_FALSE(pub.eccSignHash(h20.data(), 32, prng, true, sig, log));
    EXPECT_TRUE(logHas(log, "Must be a private key."));
}

TEST(EcdsaForms, OutOfRangeSignatures) {
    _svEccKey p256, k256;
    privateKeyFromHex("P-256", kP256Key, p256);
    privateKeyFromHex("secp256k1", "01", k256);
    const Bytes h = digest(kHashSha256, Bytes(4, 4));
    for (_svEccKey *key : {&p256, &k256}) {
        const mp_int &n = key->curve.params()->n;
        Bytes raw(64, 0);
        // The valid range is 1 to n - 1 for both values. With s at 1, which is allowed, a refusal
        // can come from r alone.
        raw[63] = 1; // s = 1
        for (int which = 0; which < 2; ++which) {
            // r = 0, then r = n
            if (which == 1) mp_int::toBigEndian(&n, raw.data());
            // A new log for each round, so the text found below was written by this call and not
            // by the one before. For the same reason verified starts as true and has to be cleared
            // by the verifier.
            _svLogger log;
            bool verified = true;
            const bool checked = key->eccVerifyHash(raw.data(), 64, false, 0, h.data(), 32, verified, log);
            EXPECT_FALSE(verified);
            // The generic verifier reports the range failure; the secp256k1 one checks and says no.
            if (key == &p256) {
                EXPECT_FALSE(checked);
                EXPECT_TRUE(logHas(log, "EccVerifyError")) << logText(log);
            } else {
                EXPECT_TRUE(checked);
            }
        }
    }
}

TEST(EcdsaForms, UnpackAndWrap) {
    // The two fill bytes are chosen for DER: 81 has its top bit set, so r needs a zero byte in
    // front, while 22 does not, so s goes in as it is.
    const Bytes r32(32, 0x81), s32(32, 0x22);
    Bytes raw64 = r32;
    raw64.insert(raw64.end(), s32.begin(), s32.end());
    // Writes lengths as single bytes, which is right below 128. The largest content here is 4 + 33
    // + 33 = 70 bytes. It adds no padding of its own, so the callers can build wrong encodings on
    // purpose.
    auto der = [](const Bytes &r, const Bytes &s) {
        Bytes out = {0x30, static_cast<uint8_t>(4 + r.size() + s.size()), 0x02, static_cast<uint8_t>(r.size())};
        out.insert(out.end(), r.begin(), r.end());
        out.push_back(0x02);
        out.push_back(static_cast<uint8_t>(s.size()));
        out.insert(out.end(), s.begin(), s.end());
        return out;
    };
    Bytes r33 = r32;
    r33.insert(r33.begin(), 0x00);
    const Bytes good = der(r33, s32);
    Bytes trailing = good;
    trailing.push_back(0x00);
    Bytes ber = good; // the same content with a long-form length
    // Turns 30 45 into 30 81 45. BER permits this for 69 bytes of content, but DER demands the
    // shortest length form.
    ber.insert(ber.begin() + 1, 0x81);
    const Bytes padded = der(r33, [&] {
        Bytes s = s32;
        s.insert(s.begin(), 0x00); // a zero byte that is not needed
        return s;
    }());
    // The raw 64 bytes are accepted with no split given, as two equal halves. 56 bytes of 07 are
    // neither DER nor a length split by default, so they need the explicit 28, and 57 bytes do not
    // make two parts of 28.
    const struct {
        const char *what;
        Bytes sig;
        bool split;
        uint32_t rLen;
        bool ok;
    } cases[] = {
        {"r || s of 64 bytes", raw64, false, 0, true},
        {"DER", good, false, 0, true},
        {"DER with a byte after it", trailing, false, 0, false},
        {"BER length", ber, false, 0, false},
        {"an unneeded zero byte", padded, false, 0, false},
        {"56 bytes", Bytes(56, 7), false, 0, false},
        {"56 bytes split at 28", Bytes(56, 7), true, 28, true},
        {"57 bytes split at 28", Bytes(57, 7), true, 28, false},
    };
    for (const auto &c : cases) {
        mp_int r, s;
        _svLogger log;
        EXPECT_EQ(unpackDsaSig(c.sig.data(), static_cast<uint32_t>(c.sig.size()), c.split, c.rLen, r, s, log), c.ok)
            << c.what << "\n"
            << logText(log);
        // The accepted 56-byte case holds two values of 28 bytes and not r32 and s32, so only its
        // return value is checked.
        if (c.ok && c.sig.size() != 56) {
            EXPECT_EQ(mpHex(r), testsupport::toHex(r32));
            EXPECT_EQ(mpHex(s), testsupport::toHex(s32));
        }
    }
    // To DER for TLS: r's high bit gets a zero byte in front; a 70-byte raw signature has no split.
    DataBuffer out;
    LogNull log;
    // The output must equal the hand-built encoding, zero byte included, which is the same one the
    // unpacker accepted above.
    ASSERT_TRUE(eccWrapSigAsn_forTls(raw64.data(), 64, out, log));
    EXPECT_EQ(hexOf(out), testsupport::toHex(good));
    EXPECT_FALSE(eccWrapSigAsn_forTls(Bytes(70, 5).data(), 70, out, log));
}

TEST(EcdsaForms, P521DerWithLongFormLength) {
    _svEccKey key;
    privateKeyFromHex("P-521", kP521Key, key);
    _svPrngR250 prng;
    LogNull log;
    int longForms = 0;
    // r and s take up to 66 bytes each, so the content is normally 134 to 136 bytes. It would fit
    // a one-byte length, at most 127, only if the two values together were at least nine bytes
    // shorter than their maximum.
    for (int i = 0; i < 6; ++i) {
        const Bytes h = digest(kHashSha512, Bytes(2, static_cast<uint8_t>(i)));
        DataBuffer der;
        ASSERT_TRUE(key.eccSignHash(h.data(), 64, prng, true, der, log));
        if (der.byteAt(1) == 0x81) ++longForms; // 137 to 139 bytes
        bool verified = false;
        // The verifier has to accept the long form here, where the length really needs it,
        // although the same form is refused for the 69 bytes in UnpackAndWrap.
        ASSERT_TRUE(key.eccVerifyHash(der.getData(), der.getSize(), false, 0, h.data(), 64, verified, log));
        EXPECT_TRUE(verified);
    }
    // Makes sure that the long form occurred at all, for otherwise the loop would have tested
    // nothing beyond the P-256 cases.
    EXPECT_GT(longForms, 0);
}

} // namespace

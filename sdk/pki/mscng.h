// CNG key operations over the run-time loaded ncrypt.dll: the export policy and algorithm group of
// a key, and the export of a key as password-encrypted PKCS#8 (the encryption is CNG's own, PKCS#12
// triple DES, so the blob can be opened by the PKCS#8 code).
#pragma once

#include "platform/wincrypt/wincrypt.h"

namespace sarvik {

class DataBuffer;
class LogBase;
class StringBuffer;
class XString;

// The key's "Algorithm Group" ("RSA", "ECDSA", ...), replacing out.
bool msCngGetKeyAlgorithmGroup(platform::NCRYPT_KEY_HANDLE key, StringBuffer &out, LogBase &log);
// The key's export policy bits; all false first.
bool msCngGetKeyExportPolicy(platform::NCRYPT_KEY_HANDLE key, bool &allowExport, bool &allowPlaintextExport,
                             bool &allowArchiving, bool &allowPlaintextArchiving, LogBase &log);

// Where cng_exportPrivateKey failed.
enum CngExportFailPoint { kCngOpenProvider = 1, kCngOpenKey = 2, kCngExportSize = 3, kCngExport = 4 };

// Exports the named key of the storage provider as a DER EncryptedPrivateKeyInfo under the
// password. notExportable is set when the key's policy forbids the export (or allows it only once,
// for archiving: that one export is not spent here). failPoint and secStatus tell the failed step
// and its status.
bool cng_exportPrivateKey(XString &keyName, XString &storageProvider, bool machineKeyset, bool silent,
                          XString &password, DataBuffer &blob, bool &notExportable, int &failPoint, int &secStatus,
                          LogBase &log);

} // namespace sarvik

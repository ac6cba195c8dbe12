// Signing a hash with the key of a certificate held by a CryptoAPI provider (often a smart card):
// the general signer, the one that asks the provider for the certificate's own key handle first,
// and the TLS 1.0/1.1 CertificateVerify signature. CryptoAPI signatures come least significant
// byte first; every signature leaves here big-endian.
#pragma once

#include <cstdint>

#include "platform/wincrypt/wincrypt.h"
#include "sdk/pubkey/privatekeyops.h"

namespace sarvik {

class DataBuffer;
class LogBase;
class MsCertSource;

// The CryptoAPI algorithm of a hash id (SHA-1, SHA-2 and MD5; 0 gives 0; any other SHA-1).
platform::ALG_ID hashIdToCalg(int hashId);
// SHA-256, SHA-384 or SHA-512: what the stock Microsoft providers cannot sign.
bool isSha2(int hashId);
// The data line "dwKeySpec".
void logDwKeySpec(int32_t keySpec, LogBase &log);

// Signs through the certificate's provider context: the AT_SIGNATURE key, else the AT_KEYEXCHANGE
// one. A provider without SHA-2 is replaced, for good, by the enhanced RSA and AES provider.
bool msPadAndSignHash(MsCertSource &cert, int hashId, const uint8_t *hash, uint32_t hashLen, DataBuffer &sig,
                      LogBase &log);
// Signs with the key handle the certificate's key acquisition gives, falling back to
// msPadAndSignHash. Hash id 0 signs the bytes as they are (no algorithm identifier).
bool msPadAndSignHashV2(MsCertSource &cert, int hashId, const uint8_t *hash, uint32_t hashLen, DataBuffer &sig,
                        LogBase &log);
// The client's CertificateVerify signature; a 36-byte hash is signed as the MD5 and SHA-1 pair.
bool msCalcSslCertVerify(MsCertSource &cert, const uint8_t *hash, uint32_t hashLen, int hashId, DataBuffer &sig,
                         LogBase &log);

} // namespace sarvik

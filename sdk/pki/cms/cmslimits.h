// The bounds on what one CMS message can make us build and log. Every count is far above any real
// message; a message over one is refused before its ASN.1 trees and XML form are built, by a walk
// over its BER that builds nothing. Each ASN.1 value costs a few hundred bytes in those trees, so the
// values of a message are bounded too, by a number that grows with its size: loading any message
// then takes a small multiple of its size.
#pragma once

#include <cstdint>

namespace sarvik {

class DataBuffer;
class LogBase;

// Per message: signers, recipients (of every kind), certificates (of the certificates field and
// of an originatorInfo), CRLs and digest algorithms.
constexpr int kCmsMaxSignerInfos = 1000;
constexpr int kCmsMaxRecipients = 1000;
constexpr int kCmsMaxCertificates = 1000;
constexpr int kCmsMaxCrls = 1000;
constexpr int kCmsMaxDigestAlgorithms = 1000;
// Per signer: its signed and unsigned attributes together.
constexpr int kCmsMaxAttributesPerSigner = 1000;
// ASN.1 values of one DER structure: this many, and one more for every kCmsBytesPerExtraElement
// octets of it (a content streamed in chunks of 256 octets or more stays within the bound).
constexpr uint32_t kCmsMaxElements = 200000;
constexpr uint32_t kCmsBytesPerExtraElement = 256;
// A verification logs the checks of this many signers line by line and names this many of the
// signers that failed; the others are counted.
constexpr int kCmsMaxLoggedSigners = 10;
// A time-stamp token's TSTInfo is shown in a verbose log only below this size.
constexpr uint32_t kCmsMaxLoggedTstInfo = 50000;

// False, with the bound that was passed in the log, when the message (a ContentInfo, or a bare
// content structure taken as expectedType) goes over a count or the element bound. Input the walk
// cannot read is left to the loader: the walk counts what it can read.
[[nodiscard]] bool cmsWithinBounds(const DataBuffer &der, int expectedType, LogBase &log);
// The element bound alone, over the first value of the DER (a TSTInfo, a time-stamp token's content).
[[nodiscard]] bool cmsElementsWithinBound(const DataBuffer &der, LogBase &log);

} // namespace sarvik

// The HTTP, data and text wrappers: SvHttp over the HTTP client (ClsHttp), SvBinData over a block
// of bytes (ClsBinData), SvStringBuilderW over a growable text (ClsStringBuilder) with wide texts,
// and SvGlobal over the process-wide settings object.
#pragma once

#include <cstdint>

#include "sdk/api/svbase.h"

namespace sarvik {

class ClsBinData;
class ClsHttp;
class ClsStringBuilder;
class SvByteData;

class SvBinData : public SvMultiByteBase {
public:
    SvBinData();
    ~SvBinData() override = default;

    // The byte data is emptied and receives a copy; this object keeps its bytes.
    bool GetBinary(SvByteData &out);
};

class SvHttp : public SvClassWithCallbacks {
public:
    SvHttp();
    ~SvHttp() override = default;

    // True for a response below 400; the body is in bd whatever the status.
    bool QuickGetBd(const char *url, SvBinData &bd);

    void put_RequireSslCertVerify(bool on);
    void put_SslAllowedCiphers(const char *ciphers);
    // URLs longer than this many bytes are refused before any connection.
    void put_MaxUrlLen(int n);
    // The largest response body accepted, in bytes, however it is framed; 0 (the default, as is a
    // negative value): as much as memory can hold.
    void put_MaxResponseSize(int64_t n);
    // Every how many milliseconds a waiting call asks the event callback object's AbortCheck
    // whether to give up; 0 (the default): never.
    void put_HeartbeatMs(int ms);
    // When on, a redirect from https to plain http fails the request before anything is sent to
    // the new address. Off by default.
    void put_RefuseHttpsToHttpRedirect(bool on);

private:
    ClsHttp *impl() const;
};

// Like every wrapper it tests its implementation object first: false or null without a valid one.
class SvStringBuilderW : public SvWideCharBase {
public:
    SvStringBuilderW();
    ~SvStringBuilderW() override = default;

    bool Append(const char16_t *text);
    // The content replaced by its encoded form (for example "url") of its bytes in the charset.
    bool Encode(const char16_t *encoding, const char16_t *charset);
    // Valid until ten more texts have been returned by this builder; null on failure.
    const char16_t *getAsString();

private:
    ClsStringBuilder *impl() const;
};

class SvGlobal : public SvMultiByteBase {
public:
    SvGlobal();
    ~SvGlobal() override = default;
};

} // namespace sarvik

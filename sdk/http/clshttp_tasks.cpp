// The HTTP client's methods as background tasks: one table entry per method, with the kinds of
// its arguments by index and the kind of its result.
#include "sdk/core/clsbindata.h"
#include "sdk/core/clshashtable.h"
#include "sdk/core/clssecurestring.h"
#include "sdk/core/clsstringarray.h"
#include "sdk/core/clsstringbuilder.h"
#include "sdk/core/taskcall.h"
#include "sdk/doc/clsjsonobject.h"
#include "sdk/http/clshttp.h"
#include "sdk/http/clshttprequest.h"
#include "sdk/http/clshttpresponse.h"
#include "sdk/pki/cert/clscert.h"

namespace sarvik {

namespace {

using HttpTaskKind = TaskResultKind;

struct HttpTasks {
    // The result kind must agree with what the lambda does to r: kText entries let the method
    // write into r.text(), kBytes entries into r.bytes(), kObject entries end in r.object, kInt
    // entries in r.number. Nothing within an entry ties the letters, the kind and the lambda
    // together, so change them as one. The names run alphabetically, ignoring case.
    static constexpr TaskEntry<ClsHttp> kTable[] = {
        {"CloseAllConnections", "", HttpTaskKind::kBoolStatus,
         [](auto &h, auto &, auto e, auto &r) { return r.ok(h.CloseAllConnections(e)); }},
        {"Download", "SS", HttpTaskKind::kBoolStatus,
         [](auto &h, auto &a, auto e, auto &r) { return r.ok(h.Download(a.s(0), a.s(1), e)); }},
        {"DownloadAppend", "SS", HttpTaskKind::kBoolStatus,
         [](auto &h, auto &a, auto e, auto &r) { return r.ok(h.DownloadAppend(a.s(0), a.s(1), e)); }},
        {"DownloadBd", "SO", HttpTaskKind::kBoolStatus,
         [](auto &h, auto &a, auto e, auto &r) {
             // A null pointer here ends the lambda with false before the client is called or r is
             // touched; every entry with an O argument follows this pattern. The word template is
             // needed because the type of a is only known on instantiation, and without it the <
             // would parse as a comparison.
             auto *bd = a.template o<ClsBinData>(1);
             return bd && r.ok(h.DownloadBd(a.s(0), *bd, e));
         }},
        {"DownloadHash", "SSS", HttpTaskKind::kText,
         [](auto &h, auto &a, auto e, auto &r) { return r.ok(h.DownloadHash(a.s(0), a.s(1), a.s(2), r.text(), e)); }},
        {"DownloadSb", "SSO", HttpTaskKind::kBoolStatus,
         [](auto &h, auto &a, auto e, auto &r) {
             // The builder belongs to the task's arguments and the method gets it by reference, so
             // r carries only the success flag and the kind is kBoolStatus, not kText.
             auto *sb = a.template o<ClsStringBuilder>(2);
             return sb && r.ok(h.DownloadSb(a.s(0), a.s(1), *sb, e));
         }},
        {"G_SvcOauthAccessToken", "SSSIO", HttpTaskKind::kText,
         [](auto &h, auto &a, auto e, auto &r) {
             // The string in the entry is the lookup key and need not equal the C++ name: this key
             // leads to svcOauthAccessTokenByClaims. The certificate has index 4 because the
             // integer at index 3 counts as an argument too.
             auto *cert = a.template o<ClsCert>(4);
             return cert && r.ok(h.svcOauthAccessTokenByClaims(a.s(0), a.s(1), a.s(2), a.i(3), *cert, r.text(), e));
         }},
        {"G_SvcOauthAccessToken2", "OIO", HttpTaskKind::kText,
         [](auto &h, auto &a, auto e, auto &r) {
             // Both pointers are fetched first and tested together, so one missing object is
             // enough to stop the call. Their indices are 0 and 2, with the integer between them.
             auto *claims = a.template o<ClsHashtable>(0);
             auto *cert = a.template o<ClsCert>(2);
             return claims && cert && r.ok(h.G_SvcOauthAccessToken2(*claims, a.i(1), *cert, r.text(), e));
         }},
        {"GetHead", "S", HttpTaskKind::kObject,
         [](auto &h, auto &a, auto e, auto &r) { return r.object(h.GetHead(a.s(0), e)); }},
        {"GetServerSslCert", "SI", HttpTaskKind::kObject,
         [](auto &h, auto &a, auto e, auto &r) { return r.object(h.GetServerSslCert(a.s(0), a.i(1), e)); }},
        {"OcspCheck", "SI", HttpTaskKind::kInt,
         [](auto &h, auto &a, auto e, auto &r) {
             // The integer is both the answer and the error sign, so r.ok(status) would misreport
             // it: 0 would count as a failure and -1 as a success. Here 0 is delivered as a
             // successful 0, and -1 is delivered marked as failed.
             const int status = h.OcspCheck(a.s(0), a.i(1), e);
             return r.number(status, status >= 0);
         }},
        {"PBinary", "SSDSBB", HttpTaskKind::kObject,
         [](auto &h, auto &a, auto e, auto &r) {
             // The bytes come from a.d(2) directly, so there is no pointer to test, unlike the
             // next entry, which takes an object in the same position.
             return r.object(h.PBinary(a.s(0), a.s(1), a.d(2), a.s(3), a.b(4), a.b(5), e));
         }},
        {"PBinaryBd", "SSOSBB", HttpTaskKind::kObject,
         [](auto &h, auto &a, auto e, auto &r) {
             auto *bd = a.template o<ClsBinData>(2);
             return bd && r.object(h.PBinaryBd(a.s(0), a.s(1), *bd, a.s(3), a.b(4), a.b(5), e));
         }},
        {"PFile", "SSSSBB", HttpTaskKind::kObject,
         [](auto &h, auto &a, auto e, auto &r) {
             // Four S arguments in a row share one accessor, so two swapped indices would still
             // compile; the order has to follow the parameter list of PFile.
             return r.object(h.PFile(a.s(0), a.s(1), a.s(2), a.s(3), a.b(4), a.b(5), e));
         }},
        {"PostBinary", "SDSBB", HttpTaskKind::kText,
         [](auto &h, auto &a, auto e, auto &r) {
             // The method writes into r.text() while it runs, and r.ok is entered only after its
             // argument is evaluated, so the text is in place by the time the outcome is recorded.
             return r.ok(h.PostBinary(a.s(0), a.d(1), a.s(2), a.b(3), a.b(4), r.text(), e));
         }},
        {"PostJson", "SS", HttpTaskKind::kObject,
         [](auto &h, auto &a, auto e, auto &r) { return r.object(h.PostJson(a.s(0), a.s(1), e)); }},
        {"PostJson2", "SSS", HttpTaskKind::kObject,
         [](auto &h, auto &a, auto e, auto &r) { return r.object(h.PostJson2(a.s(0), a.s(1), a.s(2), e)); }},
        {"PostJson3", "SSO", HttpTaskKind::kObject,
         [](auto &h, auto &a, auto e, auto &r) {
             auto *json = a.template o<ClsJsonObject>(2);
             return json && r.object(h.PostJson3(a.s(0), a.s(1), *json, e));
         }},
        {"PostUrlEncoded", "SO", HttpTaskKind::kObject,
         [](auto &h, auto &a, auto e, auto &r) {
             // The method works on the request object held by the argument list; no copy is made
             // here.
             auto *req = a.template o<ClsHttpRequest>(1);
             return req && r.object(h.PostUrlEncoded(a.s(0), *req, e));
         }},
        {"PostXml", "SSS", HttpTaskKind::kObject,
         [](auto &h, auto &a, auto e, auto &r) { return r.object(h.PostXml(a.s(0), a.s(1), a.s(2), e)); }},
        {"PText", "SSSSSBB", HttpTaskKind::kObject,
         [](auto &h, auto &a, auto e, auto &r) {
             // With five S arguments in front, the two flags sit at 5 and 6, one further than in
             // PFile.
             return r.object(h.PText(a.s(0), a.s(1), a.s(2), a.s(3), a.s(4), a.b(5), a.b(6), e));
         }},
        {"PTextSb", "SSOSSBB", HttpTaskKind::kObject,
         [](auto &h, auto &a, auto e, auto &r) {
             auto *sb = a.template o<ClsStringBuilder>(2);
             return sb && r.object(h.PTextSb(a.s(0), a.s(1), *sb, a.s(3), a.s(4), a.b(5), a.b(6), e));
         }},
        {"PutBinary", "SDSBB", HttpTaskKind::kText,
         [](auto &h, auto &a, auto e, auto &r) {
             return r.ok(h.PutBinary(a.s(0), a.d(1), a.s(2), a.b(3), a.b(4), r.text(), e));
         }},
        {"PutText", "SSSSBB", HttpTaskKind::kText,
         [](auto &h, auto &a, auto e, auto &r) {
             // Unlike PText, which returns an object, this entry is of kind kText: the method
             // fills r.text() and returns only whether it succeeded.
             return r.ok(h.PutText(a.s(0), a.s(1), a.s(2), a.s(3), a.b(4), a.b(5), r.text(), e));
         }},
        {"QuickDeleteStr", "S", HttpTaskKind::kText,
         [](auto &h, auto &a, auto e, auto &r) { return r.ok(h.QuickDeleteStr(a.s(0), r.text(), e)); }},
        {"QuickGet", "S", HttpTaskKind::kBytes,
         [](auto &h, auto &a, auto e, auto &r) { return r.ok(h.QuickGet(a.s(0), r.bytes(), e)); }},
        {"QuickGetBd", "SO", HttpTaskKind::kBoolStatus,
         [](auto &h, auto &a, auto e, auto &r) {
             // QuickGet, QuickGetBd and QuickGetObj differ in where the result lands: in
             // r.bytes(), in an object passed as an argument, or in an object the method returns
             // to r.object.
             auto *bd = a.template o<ClsBinData>(1);
             return bd && r.ok(h.QuickGetBd(a.s(0), *bd, e));
         }},
        {"QuickGetObj", "S", HttpTaskKind::kObject,
         [](auto &h, auto &a, auto e, auto &r) { return r.object(h.QuickGetObj(a.s(0), e)); }},
        {"QuickGetSb", "SO", HttpTaskKind::kBoolStatus,
         [](auto &h, auto &a, auto e, auto &r) {
             auto *sb = a.template o<ClsStringBuilder>(1);
             return sb && r.ok(h.QuickGetSb(a.s(0), *sb, e));
         }},
        {"QuickGetStr", "S", HttpTaskKind::kText,
         [](auto &h, auto &a, auto e, auto &r) { return r.ok(h.QuickGetStr(a.s(0), r.text(), e)); }},
        {"QuickPutStr", "S", HttpTaskKind::kText,
         [](auto &h, auto &a, auto e, auto &r) { return r.ok(h.QuickPutStr(a.s(0), r.text(), e)); }},
        {"QuickRequest", "SS", HttpTaskKind::kObject,
         [](auto &h, auto &a, auto e, auto &r) { return r.object(h.QuickRequest(a.s(0), a.s(1), e)); }},
        {"QuickRequestParams", "SSO", HttpTaskKind::kObject,
         [](auto &h, auto &a, auto e, auto &r) {
             // The parameters are not optional for the task: a null object fails it rather than
             // sending a request without them.
             auto *params = a.template o<ClsJsonObject>(2);
             return params && r.object(h.QuickRequestParams(a.s(0), a.s(1), *params, e));
         }},
        {"ResumeDownload", "SS", HttpTaskKind::kBoolStatus,
         [](auto &h, auto &a, auto e, auto &r) { return r.ok(h.ResumeDownload(a.s(0), a.s(1), e)); }},
        {"ResumeDownloadBd", "SO", HttpTaskKind::kBoolStatus,
         [](auto &h, auto &a, auto e, auto &r) {
             auto *bd = a.template o<ClsBinData>(1);
             return bd && r.ok(h.ResumeDownloadBd(a.s(0), *bd, e));
         }},
        {"S3_CreateBucket", "S", HttpTaskKind::kBoolStatus,
         [](auto &h, auto &a, auto e, auto &r) { return r.ok(h.S3_CreateBucket(a.s(0), e)); }},
        {"S3_DeleteBucket", "S", HttpTaskKind::kBoolStatus,
         [](auto &h, auto &a, auto e, auto &r) { return r.ok(h.S3_DeleteBucket(a.s(0), e)); }},
        {"S3_DeleteMultipleObjects", "SO", HttpTaskKind::kObject,
         [](auto &h, auto &a, auto e, auto &r) {
             // The list of names is input here, while the outcome comes back as a separate object
             // through r.object.
             auto *names = a.template o<ClsStringArray>(1);
             return names && r.object(h.S3_DeleteMultipleObjects(a.s(0), *names, e));
         }},
        {"S3_DeleteObject", "SS", HttpTaskKind::kBoolStatus,
         [](auto &h, auto &a, auto e, auto &r) { return r.ok(h.S3_DeleteObject(a.s(0), a.s(1), e)); }},
        {"S3_DownloadBd", "SSO", HttpTaskKind::kBoolStatus,
         [](auto &h, auto &a, auto e, auto &r) {
             auto *bd = a.template o<ClsBinData>(2);
             return bd && r.ok(h.S3_DownloadBd(a.s(0), a.s(1), *bd, e));
         }},
        {"S3_DownloadBytes", "SS", HttpTaskKind::kBytes,
         [](auto &h, auto &a, auto e, auto &r) { return r.ok(h.S3_DownloadBytes(a.s(0), a.s(1), r.bytes(), e)); }},
        {"S3_DownloadFile", "SSS", HttpTaskKind::kBoolStatus,
         [](auto &h, auto &a, auto e, auto &r) { return r.ok(h.S3_DownloadFile(a.s(0), a.s(1), a.s(2), e)); }},
        {"S3_DownloadString", "SSS", HttpTaskKind::kText,
         [](auto &h, auto &a, auto e, auto &r) {
             return r.ok(h.S3_DownloadString(a.s(0), a.s(1), a.s(2), r.text(), e));
         }},
        {"S3_FileExists", "SS", HttpTaskKind::kInt,
         [](auto &h, auto &a, auto e, auto &r) {
             // The same rule as for OcspCheck: zero and above are answers and only a negative
             // number is a failure, so a found of 0 completes the task successfully with the
             // number 0.
             const int found = h.S3_FileExists(a.s(0), a.s(1), e);
             return r.number(found, found >= 0);
         }},
        {"S3_ListBucketObjects", "S", HttpTaskKind::kText,
         [](auto &h, auto &a, auto e, auto &r) { return r.ok(h.S3_ListBucketObjects(a.s(0), r.text(), e)); }},
        {"S3_ListBuckets", "", HttpTaskKind::kText,
         [](auto &h, auto &, auto e, auto &r) { return r.ok(h.S3_ListBuckets(r.text(), e)); }},
        {"S3_UploadBd", "OSSS", HttpTaskKind::kBoolStatus,
         [](auto &h, auto &a, auto e, auto &r) {
             // The object comes first in this method, so it has index 0 and the texts start at 1.
             auto *bd = a.template o<ClsBinData>(0);
             return bd && r.ok(h.S3_UploadBd(*bd, a.s(1), a.s(2), a.s(3), e));
         }},
        {"S3_UploadBytes", "DSSS", HttpTaskKind::kBoolStatus,
         [](auto &h, auto &a, auto e, auto &r) { return r.ok(h.S3_UploadBytes(a.d(0), a.s(1), a.s(2), a.s(3), e)); }},
        {"S3_UploadFile", "SSSS", HttpTaskKind::kBoolStatus,
         [](auto &h, auto &a, auto e, auto &r) { return r.ok(h.S3_UploadFile(a.s(0), a.s(1), a.s(2), a.s(3), e)); }},
        {"S3_UploadString", "SSSSS", HttpTaskKind::kBoolStatus,
         [](auto &h, auto &a, auto e, auto &r) {
             return r.ok(h.S3_UploadString(a.s(0), a.s(1), a.s(2), a.s(3), a.s(4), e));
         }},
        {"SharePointOnlineAuth", "SSOO", HttpTaskKind::kBoolStatus,
         [](auto &h, auto &a, auto e, auto &r) {
             // The method takes the password by reference but extra as a pointer. The entry still
             // asks for both, so a null extra ends in false and never reaches the method.
             auto *password = a.template o<ClsSecureString>(2);
             auto *extra = a.template o<ClsJsonObject>(3);
             return password && extra && r.ok(h.SharePointOnlineAuth(a.s(0), a.s(1), *password, extra, e));
         }},
        {"SynchronousRequest", "SIBO", HttpTaskKind::kObject,
         [](auto &h, auto &a, auto e, auto &r) {
             // Index 3 follows a text, an integer and a flag, each read with its own accessor in
             // the call below.
             auto *req = a.template o<ClsHttpRequest>(3);
             return req && r.object(h.SynchronousRequest(a.s(0), a.i(1), a.b(2), *req, e));
         }},
        {"XmlRpcPost", "SS", HttpTaskKind::kText,
         [](auto &h, auto &a, auto e, auto &r) { return r.ok(h.XmlRpcPost(a.s(0), a.s(1), r.text(), e)); }},
        {"XmlRpcPut", "SS", HttpTaskKind::kText,
         [](auto &h, auto &a, auto e, auto &r) { return r.ok(h.XmlRpcPut(a.s(0), a.s(1), r.text(), e)); }},
    };
};

} // namespace

// HttpTasks is handed over as a type, and taskFunctionOf gets at the entries through its static
// kTable. A method of the client can be run by name here only if it has an entry there.
TaskFunction ClsHttp::taskFunction(const char *method) {
    return taskFunctionOf<HttpTasks>(method);
}

} // namespace sarvik

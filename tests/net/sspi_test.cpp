// The security-package client: MsSspi's handling of every status, its credentials and its
// exchange loop through a test double of the package table; then the real packages over GSSAPI
// with an MIT realm on loopback, whose tokens a Python GSSAPI acceptor (tests/peers/gss_acceptor.py)
// checks.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include "common/allocfailure.h"
#include "common/kerberospeer.h"
#include "common/netpeers.h"
#include "common/recordinglog.h"
#include "platform/sspi/sspi.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/xstring.h"
#include "sdk/net/mssspi.h"
#include "sdk/net/packageexchange.h"
#include "sdk/net/sarviksspi.h"
#include "sdk/net/socketparams.h"

using namespace sarvik;
using testsupport::RecordingLog;

namespace {

// The length comes from getSize, not from a terminator, so a token holding zero bytes keeps its
// full content when it is compared.
std::string sspiBytes(const DataBuffer &db) {
    return std::string(reinterpret_cast<const char *>(db.getData()), db.getSize());
}

// The buffer is cleared first, so the call replaces old content instead of adding to it. A failed
// ASSERT_TRUE returns from this helper alone: the failure is recorded, but the caller runs on with
// an empty or partial buffer.
void setSspiBytes(DataBuffer &db, const std::string &s) {
    db.clear();
    ASSERT_TRUE(db.append(s.data(), s.size()));
}

// One InitializeSecurityContextA answer of the double.
struct IscStep {
    platform::SECURITY_STATUS status;
    // The double copies these bytes into the caller's buffer without comparing sizes, so a
    // scripted token must fit in the 64 bytes that EnumerateSecurityPackagesA gives as the largest
    // token.
    std::string token;
    // Zero means "use the token's own size". The step {SEC_E_OK, "tok", 65} still writes three
    // bytes but claims 65, which is how a lying package is played without overrunning memory.
    platform::ULONG reportedLength = 0; // when set, the length reported instead of the token's
};

// The package table as a script: packages by name, one answer per context step, and a record of
// what MsSspi asked.
class FakeSecurityTable : public platform::SecurityFunctionTableA {
public:
    // The order of the names is the package index. With the default list Negotiate is 0 and
    // Kerberos is 1, and the tests pass those numbers straight to authenticate, so reordering the
    // list would change which package they ask for.
    explicit FakeSecurityTable(std::vector<const char *> packages = {"Negotiate", "Kerberos"})
        : packageNames(std::move(packages)) {}

    // These are bare pointers, and the entries given out by EnumerateSecurityPackagesA point at
    // the same characters. The names must therefore outlive both the table and whoever keeps its
    // package list; string literals do.
    std::vector<const char *> packageNames;
    platform::SECURITY_STATUS acquireStatus = platform::SEC_E_OK;
    // Each context step takes its answer from the front. Once the script is used up, further steps
    // get SEC_E_INTERNAL_ERROR, so a test must list exactly as many answers as it expects good
    // steps.
    std::deque<IscStep> steps;
    std::string statusText;

    // What was asked.
    std::string acquiredPackage;
    // Set by each acquire from whether identity data came with it. It starts as false, so a true
    // here also proves that the acquire took place.
    bool defaultCredentials = false;
    std::string identityUser, identityPassword;
    bool identityHasDomain = false;
    std::string identityDomain;
    // The input and target are copied into strings because the pointers belong to the caller and
    // need not be valid after the call returns. A null target is recorded as an empty string, so
    // the two cannot be told apart here.
    struct Call {
        bool withContext;
        std::string input;
        std::string target;
        platform::ULONG flags;
    };
    std::vector<Call> calls;
    // The first three counters only rise, while liveArrays is a balance: up when a package list is
    // handed out, down when it comes back. Zero at the end means that as many lists were returned
    // as were given.
    int completions = 0, deletedContexts = 0, freedCredentials = 0, liveArrays = 0;

    // The list is made with new[] and passes to the caller, who must return it through
    // FreeContextBuffer, where the matching delete[] is. An empty packageNames still gives a valid
    // zero-length array that has to be returned as well.
    platform::SECURITY_STATUS EnumerateSecurityPackagesA(platform::ULONG *count,
                                                         platform::SecPkgInfoA **packages) override {
        *count = static_cast<platform::ULONG>(packageNames.size());
        *packages = new platform::SecPkgInfoA[packageNames.size()];
        for (size_t i = 0; i < packageNames.size(); ++i)
            (*packages)[i] = platform::SecPkgInfoA{0, 1, 0, 64, packageNames[i], ""};
        ++liveArrays;
        return platform::SEC_E_OK;
    }
    // Records what the caller asked before looking at acquireStatus, so a test can check the
    // identity even when the credentials are then refused.
    platform::SECURITY_STATUS AcquireCredentialsHandleA(const char *, const char *package, platform::ULONG, void *,
                                                        void *authData, void *, void *,
                                                        platform::CredHandle *credential,
                                                        platform::TimeStamp *) override {
        acquiredPackage = package;
        defaultCredentials = authData == nullptr;
        if (authData) {
            const auto *id = static_cast<const platform::SEC_WINNT_AUTH_IDENTITY_A *>(authData);
            // User, password and domain are read by their length fields rather than up to a
            // terminator. A length counted in characters instead of bytes would cut a UTF-8 value
            // short here and fail the comparison in the test.
            identityUser.assign(reinterpret_cast<const char *>(id->User), id->UserLength);
            identityPassword.assign(reinterpret_cast<const char *>(id->Password), id->PasswordLength);
            // A null domain and an empty one are kept apart: identityDomain is empty in both
            // cases, so this flag is what shows whether a pointer was passed at all.
            identityHasDomain = id->Domain != nullptr;
            if (id->Domain) identityDomain.assign(reinterpret_cast<const char *>(id->Domain), id->DomainLength);
        }
        // The handle is written on success only. After a refusal the caller's handle keeps its old
        // value, so code that wrongly went on to use or free it would be working with a handle it
        // was never given.
        if (acquireStatus == platform::SEC_E_OK) *credential = platform::CredHandle{7, 7};
        return acquireStatus;
    }
    platform::SECURITY_STATUS FreeCredentialsHandle(platform::CredHandle *) override {
        ++freedCredentials;
        return platform::SEC_E_OK;
    }
    // Plays one step of the script. The call is recorded first, then the next answer is taken and
    // the token, the context handle and the attributes are filled in, whatever the status. A
    // failing step therefore also leaves the caller with a context to delete.
    platform::SECURITY_STATUS InitializeSecurityContextA(platform::CredHandle *, platform::CtxtHandle *context,
                                                         const char *target, platform::ULONG flags, platform::ULONG,
                                                         platform::ULONG, platform::SecBufferDesc *input,
                                                         platform::ULONG, platform::CtxtHandle *newContext,
                                                         platform::SecBufferDesc *output, platform::ULONG *attributes,
                                                         platform::TimeStamp *) override {
        Call call{context != nullptr, "", target ? target : "", flags};
        if (input)
            call.input.assign(static_cast<const char *>(input->pBuffers[0].pvBuffer), input->pBuffers[0].cbBuffer);
        calls.push_back(call);
        // With the script used up, the method returns before touching the output buffer, the new
        // context or the attributes. The call itself has already been recorded, so calls.size()
        // still counts steps beyond the script.
        if (steps.empty()) return platform::SEC_E_INTERNAL_ERROR;
        const IscStep step = steps.front();
        steps.pop_front();
        platform::SecBuffer &out = output->pBuffers[0];
        memcpy(out.pvBuffer, step.token.data(), step.token.size());
        // The length field goes in as the buffer's capacity and comes out as the token's length. A
        // scripted empty token with no reportedLength gives 0, which is how a last step that has
        // nothing to send looks.
        out.cbBuffer = step.reportedLength ? step.reportedLength : static_cast<platform::ULONG>(step.token.size());
        *newContext = platform::CtxtHandle{9, 9};
        *attributes = platform::ISC_RET_MUTUAL_AUTH;
        return step.status;
    }
    platform::SECURITY_STATUS CompleteAuthToken(platform::CtxtHandle *, platform::SecBufferDesc *) override {
        ++completions;
        return platform::SEC_E_OK;
    }
    platform::SECURITY_STATUS DeleteSecurityContext(platform::CtxtHandle *) override {
        ++deletedContexts;
        return platform::SEC_E_OK;
    }
    // The cast is right because package lists are the one kind of buffer this double allocates;
    // tokens go into memory the caller supplies. A double that allocated something else as well
    // would have to tell the two apart here, since delete[] needs the true type.
    platform::SECURITY_STATUS FreeContextBuffer(void *buffer) override {
        delete[] static_cast<platform::SecPkgInfoA *>(buffer);
        --liveArrays;
        return platform::SEC_E_OK;
    }
    // The same text is returned whatever happened last. A test can thus see from the log whether
    // MsSspi asked for the package's words at all.
    std::string lastStatusText() override { return statusText; }
};

// A server behind a PackageExchange3 that answers from a list and records what it was sent.
class ScriptedExchange : public PackageExchange3 {
public:
    std::deque<std::string> replies;
    bool exchangeWorks = true;
    bool accept = true;
    std::vector<std::string> exchanged, finals;

    // The token is recorded before success is decided, so a refused exchange still counts as one
    // attempt. The exchange fails when exchangeWorks is off and also when the replies run out,
    // which keeps a client that asks too often from looping on stale answers.
    bool exchangePackage(const DataBuffer &token, DataBuffer &nextToken, SocketParams &, LogBase &) override {
        exchanged.push_back(sspiBytes(token));
        if (!exchangeWorks || replies.empty()) return false;
        setSspiBytes(nextToken, replies.front());
        replies.pop_front();
        return true;
    }
    // The verdict is independent of exchangeWorks, so a test can let the tokens flow and have the
    // server refuse at the very end. The result of authenticate follows this value.
    bool sendFinal(const DataBuffer &token, SocketParams &, LogBase &) override {
        finals.push_back(sspiBytes(token));
        return accept;
    }
};

struct Credentials {
    XString domain, user, password;
    Credentials(const char *d, const char *u, const char *p) : domain(d), user(u), password(p) {}
};

} // namespace

TEST(MsSspiTable, PackagesAreFoundIgnoringCase) {
    FakeSecurityTable table;
    {
        // The inner scope destroys the client before the table's balance is read. Without it
        // liveArrays could still count a list that the client is entitled to hold until its
        // destructor runs.
        MsSspi sspi(&table);
        const struct {
            const char *name;
            int index;
        } cases[] = {{"Negotiate", 0}, {"negotiate", 0}, {"KERBEROS", 1}, {"NTLM", -1},
                     {"Negotiat", -1}, {"", -1},         {nullptr, -1}};
        for (const auto &c : cases)
            EXPECT_EQ(c.index, sspi.findPackage(c.name)) << (c.name ? c.name : "(null)");
    }
    EXPECT_EQ(0, table.liveArrays); // the package list goes back to the table
}

// With no packages at all (no table, or a GSSAPI library that does not load) every exchange
// stops at the package look-up.
TEST(MsSspiTable, WithoutPackagesBeginAndAuthenticateFailAtTheLookUp) {
    // The factory returns an object even though the library name cannot be loaded. The missing
    // library shows itself later as a table without packages, which is why the same expectations
    // can serve for it and for a null table.
    std::unique_ptr<platform::SecurityFunctionTableA> noLibrary =
        platform::newGssapiSecurityInterface("libgssapi_krb5-absent.so.2");
    ASSERT_TRUE(noLibrary);
    for (platform::SecurityFunctionTableA *functions :
         {noLibrary.get(), static_cast<decltype(noLibrary.get())>(nullptr)}) {
        MsSspi sspi(functions);
        Credentials creds("", "default", "");
        EXPECT_EQ(-1, sspi.findPackage("Negotiate"));
        RecordingLog log;
        DataBuffer token;
        EXPECT_FALSE(
            sspi.sspiBegin("Negotiate", creds.domain, creds.user, creds.password, "HTTP@localhost", token, log));
        EXPECT_TRUE(log.hasError("Failed to get SSPI package index by name")) << log.all();
        EXPECT_EQ("Negotiate", log.data("packageName"));

        ScriptedExchange exchange;
        sspi.setPackageExchange(&exchange);
        SocketParams sp(nullptr);
        log.clear();
        // Index 0 is the first valid index of a filled list but is out of range for an empty one.
        // authenticate takes an index and not a name, so its failure is worded differently from
        // the one of sspiBegin above.
        EXPECT_FALSE(sspi.authenticate(0, creds.domain, creds.user, creds.password, nullptr, sp, log));
        EXPECT_TRUE(log.hasError("Failed to acquire alternate credentials: package index out of range")) << log.all();
        EXPECT_TRUE(log.hasError("SarvikSSPI.authenticate: cannot acquire alternate credentials"));
        EXPECT_TRUE(exchange.exchanged.empty() && exchange.finals.empty());
    }
}

TEST(MsSspiTable, NextBeforeAnyBeginIsRefused) {
    FakeSecurityTable table;
    MsSspi sspi(&table);
    RecordingLog log;
    DataBuffer serverToken, token;
    setSspiBytes(serverToken, "challenge");
    bool finished = false, succeeded = true;
    EXPECT_FALSE(sspi.sspiNext(serverToken, token, finished, succeeded, log));
    EXPECT_TRUE(log.hasError("No SSPI package is selected.")) << log.all();
    // No recorded call means that the refusal came from the client itself, before the package
    // table was asked for a context step.
    EXPECT_TRUE(table.calls.empty());
}

// Every answer of the context step: the verdict, the token handed back, the lines, and whether
// the next step continues the context.
TEST(MsSspiTable, EveryStatusOfAContextStep) {
    using namespace platform;
    // The double writes "tok" for each status, so an empty token in a row shows that the client
    // threw away output that came with a failure. SEC_E_LOGON_DENIED stands apart: the call
    // returns true and hands the token back, yet the exchange is finished without success. The
    // last row is a status with no name, which is logged as a hexadecimal number.
    const struct Case {
        SECURITY_STATUS status;
        bool result, finished, succeeded, contextKept;
        std::string token; // handed back, or "" when none
        std::vector<std::string> lines;
        int completions;
    } cases[] = {
        {SEC_E_OK, true, true, true, true, "tok", {"I:SSPI finished."}, 0},
        {SEC_I_CONTINUE_NEEDED, true, false, false, true, "tok", {"I:SSPI will continue..."}, 0},
        {SEC_I_COMPLETE_NEEDED,
         true,
         true,
         true,
         true,
         "tok",
         {"E:SarvikSSPI.prepareOutboundPackage: SEC_I_COMPLETE_NEEDED", "I:SSPI finished."},
         1},
        {SEC_I_COMPLETE_AND_CONTINUE,
         true,
         false,
         false,
         true,
         "tok",
         {"E:SarvikSSPI.prepareOutboundPackage: SEC_I_COMPLETE_AND_CONTINUE", "I:SSPI will continue..."},
         1},
        {SEC_E_LOGON_DENIED, true, true, false, true, "tok", {"E:LOGON_DENIED", "E:SEC_E_LOGON_DENIED"}, 0},
        {SEC_E_INVALID_TOKEN, false, true, false, false, "", {"E:MS SSPI authentication failed."}, 0},
        {SEC_E_INVALID_HANDLE,
         false,
         true,
         false,
         false,
         "",
         {"E:SarvikSSPI.prepareOutboundPackage: SEC_E_INVALID_HANDLE", "D:statusCode=SEC_E_INVALID_HANDLE",
          "E:Finished and NOT authenticated"},
         0},
        {SEC_E_TARGET_UNKNOWN,
         false,
         true,
         false,
         false,
         "",
         {"E:SarvikSSPI.prepareOutboundPackage: SEC_E_TARGET_UNKNOWN", "D:statusCode=SEC_E_TARGET_UNKNOWN",
          "E:Finished and NOT authenticated"},
         0},
        {SEC_E_INTERNAL_ERROR,
         false,
         true,
         false,
         false,
         "",
         {"E:SarvikSSPI.prepareOutboundPackage: SEC_E_INTERNAL_ERROR", "D:statusCode=SEC_E_INTERNAL_ERROR",
          "E:Finished and NOT authenticated"},
         0},
        {SEC_E_NO_CREDENTIALS,
         false,
         true,
         false,
         false,
         "",
         {"E:SarvikSSPI.prepareOutboundPackage: SEC_E_NO_CREDENTIALS", "D:statusCode=SEC_E_NO_CREDENTIALS",
          "E:Finished and NOT authenticated"},
         0},
        {SEC_E_NO_AUTHENTICATING_AUTHORITY,
         false,
         true,
         false,
         false,
         "",
         {"E:SarvikSSPI.prepareOutboundPackage: SEC_E_NO_AUTHENTICATING_AUTHORITY",
          "D:statusCode=SEC_E_NO_AUTHENTICATING_AUTHORITY", "E:Finished and NOT authenticated"},
         0},
        {secError(0x80090999),
         false,
         true,
         false,
         false,
         "",
         {"D:statusCode=0x80090999", "E:Finished and NOT authenticated"},
         0},
    };
    // Each status is tried in two places: as the answer to the first step, through sspiBegin, and
    // as the answer to the second, through sspiNext. Separate tables and clients keep the counters
    // and contexts of the two runs apart.
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.status);
        FakeSecurityTable table;
        table.statusText = "what the package said";
        // The second answer is not used by sspiBegin. It waits for the extra sspiNext at the end
        // of the loop, which shows whether the client still passes a context after the status
        // under test.
        table.steps = {{c.status, "tok"}, {SEC_E_OK, "next"}};
        MsSspi sspi(&table);
        Credentials creds("", "", "");
        RecordingLog log;
        DataBuffer token, next;
        EXPECT_EQ(c.result,
                  sspi.sspiBegin("Kerberos", creds.domain, creds.user, creds.password, "HTTP@host", token, log));
        EXPECT_EQ(c.token, sspiBytes(token));
        for (const std::string &line : c.lines)
            EXPECT_TRUE(log.has(line)) << line << "\n" << log.all();
        EXPECT_EQ(c.completions, table.completions);
        // The package's own words are logged exactly when the call returns false.
        // SEC_E_LOGON_DENIED returns true, so there the text must be missing even though the
        // server refused.
        EXPECT_EQ(!c.result, log.data("statusText") == "what the package said");

        // The same answer to a later step, as sspiNext reports it.
        FakeSecurityTable later;
        later.steps = {{SEC_I_CONTINUE_NEEDED, "first"}, {c.status, "tok"}};
        MsSspi sspi2(&later);
        ASSERT_TRUE(sspi2.sspiBegin("Kerberos", creds.domain, creds.user, creds.password, "HTTP@host", token, log));
        setSspiBytes(next, "challenge");
        // Both flags start as the opposite of what is expected, so a sspiNext that forgot to set
        // one of them would fail. For SEC_E_OK they start false and must become true; for
        // SEC_E_INVALID_TOKEN finished starts false and succeeded starts true.
        bool finished = !c.finished, succeeded = !c.succeeded;
        EXPECT_EQ(c.result, sspi2.sspiNext(next, token, finished, succeeded, log));
        EXPECT_EQ(c.finished, finished);
        EXPECT_EQ(c.succeeded, succeeded);
        EXPECT_EQ(c.token, sspiBytes(token));
        ASSERT_EQ(2u, later.calls.size());
        EXPECT_TRUE(later.calls[1].withContext);
        EXPECT_EQ("challenge", later.calls[1].input);

        // A context step after this one continues the context only when this one made it.
        if (c.status != SEC_I_CONTINUE_NEEDED && c.status != SEC_I_COMPLETE_AND_CONTINUE) {
            bool f = false, s = false;
            (void)sspi.sspiNext(next, token, f, s, log);
            // The verdict of that extra step is ignored; what counts is the call the table
            // recorded. After SEC_E_OK the context handle is passed again, while after
            // SEC_E_INVALID_TOKEN the step arrives without one, because the failed context was
            // dropped.
            ASSERT_EQ(2u, table.calls.size());
            EXPECT_EQ(c.contextKept, table.calls[1].withContext);
        }
    }
}

TEST(MsSspiTable, FirstStepAsksForReplayDetectionAndNamesTheTarget) {
    FakeSecurityTable table;
    // One script serves two contexts on one client: the first two answers are the begin and the
    // next of the first context, and the third is the begin of the second. The empty token with
    // SEC_E_OK is an exchange that ends with nothing left to send.
    table.steps = {
        {platform::SEC_I_CONTINUE_NEEDED, "a"}, {platform::SEC_E_OK, ""}, {platform::SEC_I_CONTINUE_NEEDED, "c"}};
    MsSspi sspi(&table);
    Credentials creds("", "", "");
    RecordingLog log;
    DataBuffer token, challenge;
    ASSERT_TRUE(
        sspi.sspiBegin("Negotiate", creds.domain, creds.user, creds.password, "HTTP@www.example.com", token, log));
    setSspiBytes(challenge, "b");
    bool finished = false, succeeded = false;
    ASSERT_TRUE(sspi.sspiNext(challenge, token, finished, succeeded, log));
    EXPECT_TRUE(finished && succeeded);
    EXPECT_TRUE(token.isEmpty());
    ASSERT_EQ(2u, table.calls.size());
    // The flags are compared for equality, not tested for one bit, so any further request flag
    // added to the first step will fail here and must be added to the test on purpose.
    EXPECT_EQ(platform::ISC_REQ_REPLAY_DETECT, table.calls[0].flags);
    EXPECT_FALSE(table.calls[0].withContext);
    EXPECT_TRUE(table.calls[0].input.empty());
    EXPECT_EQ("HTTP@www.example.com", table.calls[0].target);
    // The attributes the first step returned are what the second asks for.
    EXPECT_EQ(platform::ISC_RET_MUTUAL_AUTH, table.calls[1].flags);

    // Asked for, mutual authentication is requested from the first step of the next context on.
    sspi.setMutualAuth(true);
    ASSERT_TRUE(sspi.sspiBegin("Negotiate", creds.domain, creds.user, creds.password, "HTTP@proxy", token, log));
    ASSERT_EQ(3u, table.calls.size());
    // The last attributes the table returned held mutual authentication alone. Finding replay
    // detection here again shows that a new begin starts from the client's own request flags and
    // does not carry over the attributes of the earlier context.
    EXPECT_EQ(platform::ISC_REQ_REPLAY_DETECT | platform::ISC_REQ_MUTUAL_AUTH, table.calls[2].flags);
}

// A token longer than the buffer the package was given is a fault of the package, not a token.
TEST(MsSspiTable, ATokenLongerThanItsBufferIsRefused) {
    FakeSecurityTable table;
    // 65 is one more than the 64 bytes the double gives as its largest token. The status is
    // SEC_E_OK, so the reported length is the sole reason for the refusal, and the three bytes
    // really written never leave the buffer.
    table.steps = {{platform::SEC_E_OK, "tok", 65}};
    {
        MsSspi sspi(&table);
        Credentials creds("", "", "");
        RecordingLog log;
        DataBuffer token;
        EXPECT_FALSE(sspi.sspiBegin("Negotiate", creds.domain, creds.user, creds.password, nullptr, token, log));
        EXPECT_TRUE(token.isEmpty());
        EXPECT_TRUE(log.hasError("SarvikSSPI.prepareOutboundPackage: the token overruns its buffer")) << log.all();
        EXPECT_TRUE(log.hasError("Finished and NOT authenticated"));
    }
    EXPECT_EQ(1, table.deletedContexts); // the package made a context all the same
}

// The cases fix the rule: default credentials are used when the user is empty or "default" and the
// password is empty or "default" too. Either one with a real value makes the credentials explicit,
// so alice with an empty password and "default" with a real password both send an identity.
TEST(MsSspiTable, DefaultOrExplicitCredentials) {
    const struct Case {
        const char *domain, *user, *password;
        bool isDefault;
        bool hasDomain;
    } cases[] = {
        {"", "default", "", true, false},
        {"", "", "default", true, false},
        {"", "", "", true, false},
        {"", "default", "default", true, false},
        {"", "alice", "", false, false},
        {"", "default", "s3cret!", false, false},
        {"", "alice", "s3cret!", false, false},
        {"TEST.LOCAL", "alice", "pässwörd", false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.user) + "/" + c.password);
        FakeSecurityTable table;
        table.steps = {{platform::SEC_E_OK, "t"}};
        MsSspi sspi(&table);
        Credentials creds(c.domain, c.user, c.password);
        RecordingLog log;
        log.setVerbose(true);
        DataBuffer token;
        ASSERT_TRUE(sspi.sspiBegin("negotiate", creds.domain, creds.user, creds.password, nullptr, token, log));
        // The client was asked for "negotiate" but acquires "Negotiate": the look-up ignores case,
        // and the spelling passed on is the one from the package list.
        EXPECT_EQ("Negotiate", table.acquiredPackage);
        EXPECT_EQ(c.isDefault, table.defaultCredentials);
        EXPECT_EQ(c.isDefault, log.has("I:Using default NTLM credentials."));
        EXPECT_EQ(c.user, log.data("sspi_username"));
        if (!c.isDefault) {
            EXPECT_EQ(c.user, table.identityUser);
            // The last password has 8 characters but 10 bytes, since ä and ö take two bytes each
            // in UTF-8. A conversion to a single-byte code page would give 8 bytes and fail here.
            EXPECT_EQ(c.password, table.identityPassword); // UTF-8, so no character is lost
            // An empty domain must reach the package as a null pointer and not as a pointer to an
            // empty string; the flag tells the two apart where the comparison of the text below
            // could not.
            EXPECT_EQ(c.hasDomain, table.identityHasDomain);
            EXPECT_EQ(c.domain, table.identityDomain);
        }
        // Two passwords cannot be searched for. An empty string is found in any text, so the check
        // would fail each time, and "default" occurs in the client's own messages and in the user
        // name.
        if (strlen(c.password) > 0 && strcmp(c.password, "default") != 0) {
            EXPECT_EQ(std::string::npos, log.all().find(c.password)) << log.all();
        }
        EXPECT_EQ(strlen(c.password) == 0, log.has("I:password is empty"));
        EXPECT_EQ(strcmp(c.password, "default") == 0, log.has("I:password is default"));
    }
}

// The named statuses must appear by name, and the last one, for which there is no name in the log,
// as a hexadecimal number. In each case the user name and the package's words are logged, the
// password is not, and no context step is tried.
TEST(MsSspiTable, RefusedCredentialsAreNamedByTheirStatus) {
    const struct {
        platform::SECURITY_STATUS status;
        const char *logged;
    } cases[] = {
        {platform::SEC_E_NO_CREDENTIALS, "SEC_E_NO_CREDENTIALS"},
        {platform::SEC_E_UNKNOWN_CREDENTIALS, "SEC_E_UNKNOWN_CREDENTIALS"},
        {platform::SEC_E_SECPKG_NOT_FOUND, "SEC_E_SECPKG_NOT_FOUND"},
        {platform::SEC_E_NOT_OWNER, "SEC_E_NOT_OWNER"},
        {platform::SEC_E_INSUFFICIENT_MEMORY, "SEC_E_INSUFFICIENT_MEMORY"},
        {platform::secError(0x8009030F), "0x8009030F"},
    };
    for (const auto &c : cases) {
        FakeSecurityTable table;
        table.acquireStatus = c.status;
        table.statusText = "No Kerberos credentials available";
        MsSspi sspi(&table);
        Credentials creds("", "alice", "s3cret!");
        RecordingLog log;
        DataBuffer token;
        EXPECT_FALSE(sspi.sspiBegin("Kerberos", creds.domain, creds.user, creds.password, nullptr, token, log));
        EXPECT_TRUE(log.hasError("Failed to acquire credentials handle")) << log.all();
        EXPECT_TRUE(log.hasError("SarvikSSPI.sspiBegin: cannot acquire alternate credentials"));
        EXPECT_EQ(c.logged, log.data("status_code"));
        EXPECT_EQ("alice", log.data("sspi_username"));
        EXPECT_EQ("No Kerberos credentials available", log.data("statusText"));
        EXPECT_EQ(std::string::npos, log.all().find("s3cret!"));
        EXPECT_TRUE(table.calls.empty());
    }
}

// Traced through: t1 goes out and s1 comes back, s1 yields t2, t2 goes out and s2 comes back, s2
// yields t3. With t3 the context is finished, so t3 goes to sendFinal and not to exchangePackage.
// The steps are the same whether or not the server accepts, and only the result differs.
TEST(MsSspiTable, TwoExchangesGiveTwoExchangeCallsAndOneFinal) {
    for (bool serverAccepts : {true, false}) {
        FakeSecurityTable table;
        table.steps = {{platform::SEC_I_CONTINUE_NEEDED, "t1"},
                       {platform::SEC_I_CONTINUE_NEEDED, "t2"},
                       {platform::SEC_E_OK, "t3"}};
        ScriptedExchange exchange;
        exchange.replies = {"s1", "s2"};
        exchange.accept = serverAccepts;
        MsSspi sspi(&table);
        sspi.setPackageExchange(&exchange);
        Credentials creds("", "", "");
        SocketParams sp(nullptr);
        RecordingLog log;
        // Index 1 is Kerberos in the double's default list, which the check of acquiredPackage
        // below confirms.
        EXPECT_EQ(serverAccepts, sspi.authenticate(1, creds.domain, creds.user, creds.password, "smtp@mail", sp, log));
        EXPECT_EQ((std::vector<std::string>{"t1", "t2"}), exchange.exchanged);
        EXPECT_EQ((std::vector<std::string>{"t3"}), exchange.finals);
        ASSERT_EQ(3u, table.calls.size());
        EXPECT_EQ("", table.calls[0].input);
        EXPECT_EQ("s1", table.calls[1].input);
        EXPECT_EQ("s2", table.calls[2].input);
        EXPECT_EQ("Kerberos", table.acquiredPackage);
    }
}

// Kerberos without mutual authentication is done with its first token: it goes to the server as
// the final one, and the finished context is never stepped again.
TEST(MsSspiTable, AOneTokenExchangeGoesStraightToTheFinal) {
    FakeSecurityTable table;
    // A single answer and no server replies make a wrong path visible: another context step would
    // get SEC_E_INTERNAL_ERROR, and a call of exchangePackage would return false.
    table.steps = {{platform::SEC_E_OK, "ap-req"}};
    ScriptedExchange exchange;
    MsSspi sspi(&table);
    sspi.setPackageExchange(&exchange);
    Credentials creds("", "", "");
    SocketParams sp(nullptr);
    RecordingLog log;
    EXPECT_TRUE(sspi.authenticate(1, creds.domain, creds.user, creds.password, "HTTP@host", sp, log));
    EXPECT_TRUE(exchange.exchanged.empty());
    EXPECT_EQ((std::vector<std::string>{"ap-req"}), exchange.finals);
    EXPECT_EQ(1u, table.calls.size());
}

TEST(MsSspiTable, AuthenticateStopsAtTheFirstFailure) {
    using platform::SEC_E_INTERNAL_ERROR;
    using platform::SEC_I_CONTINUE_NEEDED;
    // The rows follow the order of the exchange, each failing one stage later than the one before.
    // The last field counts attempted exchanges, so the row whose exchange fails has 1 there, the
    // same as the row that fails on the token after a good exchange. In none of them may sendFinal
    // be reached.
    const struct Case {
        const char *what;
        bool withExchange, exchangeWorks;
        std::deque<IscStep> steps;
        const char *error;
        size_t exchanges;
    } cases[] = {
        {"no exchange object", false, true, {}, "SarvikSSPI.authenticate: no package exchange object", 0},
        {"first token",
         true,
         true,
         {{SEC_E_INTERNAL_ERROR, ""}},
         "SarvikSSPI.authenticate: failed to prepare 1st outbound package",
         0},
        {"exchange", true, false, {{SEC_I_CONTINUE_NEEDED, "t1"}}, "SarvikSSPI.authenticate: exchange failed", 1},
        {"next token",
         true,
         true,
         {{SEC_I_CONTINUE_NEEDED, "t1"}, {SEC_E_INTERNAL_ERROR, ""}},
         "SarvikSSPI.authenticate: failed to prepare next package",
         1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        FakeSecurityTable table;
        table.steps = c.steps;
        ScriptedExchange exchange;
        // One reply is given to each row, though the first three never use it. It is needed for
        // "next token", where the exchange has to succeed so that the second context step can be
        // the one that fails.
        exchange.replies = {"s1"};
        exchange.exchangeWorks = c.exchangeWorks;
        MsSspi sspi(&table);
        if (c.withExchange) sspi.setPackageExchange(&exchange);
        Credentials creds("", "", "");
        SocketParams sp(nullptr);
        RecordingLog log;
        EXPECT_FALSE(sspi.authenticate(0, creds.domain, creds.user, creds.password, nullptr, sp, log));
        EXPECT_TRUE(log.hasError(c.error)) << log.all();
        EXPECT_EQ(c.exchanges, exchange.exchanged.size());
        EXPECT_TRUE(exchange.finals.empty());
    }
}

TEST(MsSspiTable, AnEndlessExchangeIsCutShort) {
    FakeSecurityTable table;
    ScriptedExchange exchange;
    // The table and the server both have 100 answers ready, so neither script ends the exchange
    // early. Fewer than 100 exchanges therefore proves that the client has a limit of its own; the
    // test leaves the exact number open, and raising the limit to 100 or more would break it.
    for (int i = 0; i < 100; ++i) {
        table.steps.push_back({platform::SEC_I_CONTINUE_NEEDED, "t"});
        exchange.replies.push_back("s");
    }
    MsSspi sspi(&table);
    sspi.setPackageExchange(&exchange);
    Credentials creds("", "", "");
    SocketParams sp(nullptr);
    RecordingLog log;
    EXPECT_FALSE(sspi.authenticate(0, creds.domain, creds.user, creds.password, nullptr, sp, log));
    EXPECT_LT(exchange.exchanged.size(), 100u);
    EXPECT_TRUE(exchange.finals.empty());
}

// A second begin on the same object starts a new context with new credentials.
TEST(MsSspiTable, ANewBeginStartsANewContext) {
    FakeSecurityTable table;
    table.steps = {{platform::SEC_I_CONTINUE_NEEDED, "a"}, {platform::SEC_I_CONTINUE_NEEDED, "b"}};
    {
        MsSspi sspi(&table);
        Credentials creds("", "", "");
        RecordingLog log;
        DataBuffer token;
        ASSERT_TRUE(sspi.sspiBegin("Negotiate", creds.domain, creds.user, creds.password, nullptr, token, log));
        ASSERT_TRUE(sspi.sspiBegin("Negotiate", creds.domain, creds.user, creds.password, nullptr, token, log));
        // The second begin is a first step again, without a context. By now the old context and
        // the old credentials have been given back once, and the end of the scope gives back the
        // second pair, so the totals outside are two of each.
        ASSERT_EQ(2u, table.calls.size());
        EXPECT_FALSE(table.calls[1].withContext);
        EXPECT_EQ(1, table.deletedContexts);
        EXPECT_EQ(1, table.freedCredentials);
    }
    // The object gives back what it holds.
    EXPECT_EQ(2, table.deletedContexts);
    EXPECT_EQ(2, table.freedCredentials);
    EXPECT_EQ(0, table.liveArrays);
}

// Memory that runs out anywhere in an exchange fails it cleanly: no half token, no block kept.
TEST(MsSspiTable, RunningOutOfMemoryFailsCleanly) {
    // The lambda reports failure as soon as one of its steps is refused and otherwise describes
    // the complete exchange in its output, here "t1/t2/done". A run that claimed success with a
    // shortened token or an unset flag would give a different text.
    testsupport::expectCleanAllocationFailures([](std::string &out) {
        FakeSecurityTable table;
        table.steps = {{platform::SEC_I_CONTINUE_NEEDED, "t1"}, {platform::SEC_E_OK, "t2"}};
        MsSspi sspi(&table);
        Credentials creds("TEST.LOCAL", "alice", "s3cret!");
        LogNull log;
        DataBuffer token, challenge, next;
        bool finished = false, succeeded = false;
        if (!sspi.sspiBegin("Kerberos", creds.domain, creds.user, creds.password, "HTTP@host", token, log) ||
            !challenge.append("c", 1) || !sspi.sspiNext(challenge, next, finished, succeeded, log))
            return false;
        out = sspiBytes(token) + "/" + sspiBytes(next) + (finished && succeeded ? "/done" : "");
        return true;
    });
    // The flag lives outside the lambda because it collects over many runs: which allocation fails
    // differs from run to run, and it is enough that one of them hits the creation of the inner
    // client object.
    bool sawNoObject = false;
    testsupport::expectCleanAllocationFailures([&sawNoObject](std::string &) {
        SarvikSSPI sspi;
        RecordingLog log;
        XString none;
        DataBuffer token;
        // Here a refusal is the good outcome, since NTLM is not among the packages. The lambda
        // returns true when the begin is refused and the log names the look-up, so a run without
        // memory trouble counts as a success too.
        const bool refused = !sspi.sspiBegin("NTLM", none, none, none, nullptr, token, log);
        sawNoObject = sawNoObject || log.hasError("No MsSspi object.");
        return refused && log.hasError("Failed to get SSPI package index by name");
    });
    EXPECT_TRUE(sawNoObject);
}

// ---- The packages over GSSAPI, with a realm on loopback ----

namespace {

// An unset variable and an empty one give the same empty string. The null check is needed because
// building a std::string from a null pointer is undefined.
std::string envValue(const char *name) {
    const char *v = std::getenv(name);
    return v ? v : "";
}

// Empty when the GSSAPI library and the Python acceptor's module are here; otherwise why not.
std::string missingGssapi() {
    // The library is opened just to see whether it loads and is closed again at once. The answer
    // is text rather than a flag so that the calling test can show it as the reason for skipping
    // or failing.
    void *lib = dlopen("libgssapi_krb5.so.2", RTLD_NOW | RTLD_LOCAL);
    if (!lib) return "libgssapi_krb5.so.2 is not installed (scripts/setup installs it)";
    dlclose(lib);
    int rc = 0;
    // The module is tried with /usr/bin/python3, the same interpreter that START_GSS_ACCEPTOR
    // runs. Another python3 found on the path could have other modules, and the answer would then
    // say nothing about the acceptor.
    testsupport::runCommand("/usr/bin/python3 -c 'import gssapi' 2>/dev/null", &rc);
    return rc == 0 ? "" : "python3-gssapi is not installed (scripts/setup installs it)";
}

// One connection to gss_acceptor.py: one security context on the acceptor side.
class AcceptorLink {
public:
    // A constructor has no result to return, so a failed socket or connect leaves fd_ at -1. Tests
    // must ask connected() before the first step.
    explicit AcceptorLink(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(port));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~AcceptorLink() {
        if (fd_ >= 0) ::close(fd_);
    }
    // The object owns its descriptor. A copy would close the same number a second time, by which
    // time it might belong to another open file.
    AcceptorLink(const AcceptorLink &) = delete;
    AcceptorLink &operator=(const AcceptorLink &) = delete;
    bool connected() const { return fd_ >= 0; }

    // The acceptor's answer to a token: its first word, its token, and the initiator's name.
    struct Answer {
        // For the verdict ERROR the name field holds the acceptor's message instead of a name,
        // which is why a test can print it when the verdict is not the expected one. The token
        // stays in hexadecimal here; setFromHex turns it into bytes.
        std::string verdict, token, name;
    };
    // Tokens are binary and the protocol is made of lines, so they travel in hexadecimal. An empty
    // token is written as "-" to keep the second word present.
    Answer step(const DataBuffer &token) {
        const std::string hex = token.isEmpty() ? "-" : testsupport::toHex(token.getData(), token.getSize());
        return ask("TOKEN " + hex);
    }
    Answer status() { return ask("STATUS"); }

private:
    // Sends one line and reads one line, so requests and answers must strictly alternate. When the
    // send fails or is cut short, the result is an empty Answer whose verdict matches none that
    // the tests accept. MSG_NOSIGNAL turns a closed connection into such a failure instead of a
    // signal that ends the test program.
    Answer ask(const std::string &request) {
        const std::string line = request + "\n";
        if (::send(fd_, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) return {};
        std::string reply;
        char c = 0;
        // The 20 seconds apply to each byte and not to the whole reply. Reading byte by byte stops
        // exactly at the line end, so nothing of a later answer is swallowed. After a timeout or a
        // closed connection, what has arrived so far is parsed as it is.
        pollfd p{fd_, POLLIN, 0};
        // Bounded: a stuck acceptor fails the test instead of hanging it.
        while (::poll(&p, 1, 20000) == 1 && ::recv(fd_, &c, 1, 0) == 1 && c != '\n')
            reply += c;
        Answer a;
        const size_t sp1 = reply.find(' ');
        a.verdict = reply.substr(0, sp1);
        // An error message may contain spaces, so everything after the first one is kept together.
        // Splitting it like a normal answer would put its first word into the token.
        if (a.verdict == "ERROR") {
            a.name = sp1 == std::string::npos ? "" : reply.substr(sp1 + 1);
            return a;
        }
        const size_t sp2 = sp1 == std::string::npos ? sp1 : reply.find(' ', sp1 + 1);
        if (sp1 != std::string::npos) a.token = reply.substr(sp1 + 1, sp2 == std::string::npos ? sp2 : sp2 - sp1 - 1);
        if (sp2 != std::string::npos) a.name = reply.substr(sp2 + 1);
        if (a.token == "-") a.token.clear();
        return a;
    }

    int fd_ = -1;
};

void setFromHex(DataBuffer &db, const std::string &hex) {
    const std::vector<uint8_t> bytes = testsupport::fromHex(hex);
    db.clear();
    ASSERT_TRUE(db.append(bytes.data(), bytes.size()));
}

// The mechanism an initial context token names (RFC 2743 3.1): [APPLICATION 0] and the OID.
std::string tokenMechanism(const DataBuffer &token) {
    // The first 24 bytes hold the tag, the length and the mechanism's OID. The limit also matters
    // for the order of the checks below: a Negotiate token lists the mechanisms it offers at least
    // 18 bytes in, and the 11 bytes of the Kerberos OID would then run past byte 24. Searching the
    // whole token would report such a token as Kerberos.
    const std::string hex = testsupport::toHex(token.getData(), token.getSize() < 24 ? token.getSize() : 24);
    // rfind with position 0 can match at the very start only, so this is a test for a prefix and
    // does not search the rest of the string.
    if (hex.rfind("60", 0) != 0) return "not an initial token";
    if (hex.find("06092a864886f712010202") != std::string::npos) return "Kerberos";
    if (hex.find("06062b0601050502") != std::string::npos) return "Negotiate";
    return "unknown";
}

// The PackageExchange3 of a protocol client, with the acceptor as the server.
class AcceptorExchange : public PackageExchange3 {
public:
    // Only a reference is kept, so the link has to outlive the exchange. Its connection carries
    // one context, hence a new exchange needs a new link.
    explicit AcceptorExchange(AcceptorLink &link) : link_(link) {}
    int exchanges = 0, finals = 0;
    std::string initiator;

    bool exchangePackage(const DataBuffer &token, DataBuffer &nextToken, SocketParams &, LogBase &) override {
        ++exchanges;
        const AcceptorLink::Answer a = link_.step(token);
        // COMPLETE is as good as CONTINUE here. With Negotiate the acceptor is done after the
        // first token, but its answer must still reach the client, which cannot finish without it.
        // An ERROR, or the empty verdict of a broken connection, ends the exchange.
        if (a.verdict != "CONTINUE" && a.verdict != "COMPLETE") return false;
        if (a.verdict == "COMPLETE") initiator = a.name;
        setFromHex(nextToken, a.token);
        return true;
    }
    bool sendFinal(const DataBuffer &token, SocketParams &, LogBase &) override {
        ++finals;
        // A package whose last step produced no token has nothing more to say: the server's
        // context is then complete already.
        const AcceptorLink::Answer a = token.isEmpty() ? link_.status() : link_.step(token);
        if (a.verdict != "COMPLETE") return false;
        initiator = a.name;
        return true;
    }

private:
    AcceptorLink &link_;
};

} // namespace

// The realm and the acceptor are declared outside the do block because the test body goes on to
// use them. The acceptor comes second, so it is destroyed before the realm it depends on. The skip
// and the assertion both return from the enclosing function, so the macro belongs directly in a
// test body and not in a helper that returns a value.
#define START_GSS_ACCEPTOR(realm, acceptor)                                                                            \
    START_KERBEROS_REALM(realm);                                                                                       \
    testsupport::Peer acceptor;                                                                                        \
    do {                                                                                                               \
        const std::string missing_ = missingGssapi();                                                                  \
        if (!missing_.empty()) {                                                                                       \
            SKIP_OR_FAIL() << missing_;                                                                                \
        }                                                                                                              \
        ASSERT_TRUE(acceptor.start("/usr/bin/python3 " + testsupport::peerScript("gss_acceptor.py"), 0))               \
            << acceptor.output();                                                                                      \
    } while (0)

TEST(KerberosRealmFixture, GivesTicketsAndLeavesNothingBehind) {
    const std::string configBefore = envValue("KRB5_CONFIG");
    // The path is kept outside the scope because it is needed after the realm object is gone, to
    // see that its directory was removed and that KRB5_CONFIG has its former value again.
    std::string dir;
    {
        START_KERBEROS_REALM(realm);
        dir = realm.dir();
        EXPECT_TRUE(std::filesystem::exists(realm.keytab()));
        EXPECT_EQ(realm.dir() + "/krb5.conf", envValue("KRB5_CONFIG"));
        EXPECT_FALSE(realm.kinit("alice", "wrong"));
        ASSERT_TRUE(realm.kinit("alice", "userpw"));
        EXPECT_NE(std::string::npos, testsupport::runCommand("klist 2>&1").find("alice@TEST.LOCAL"));
        realm.kdestroy();
        EXPECT_FALSE(std::filesystem::exists(realm.dir() + "/ccache"));
    }
    EXPECT_FALSE(std::filesystem::exists(dir));
    EXPECT_EQ(configBefore, envValue("KRB5_CONFIG"));
}

// No realm is started: a package look-up needs the library but neither tickets nor a server.
// "Kerberos5" and the empty name show that a name must match as a whole.
TEST(GssapiSspi, ThePackagesAreNegotiateAndKerberos) {
    const std::string missing = missingGssapi();
    if (!missing.empty()) SKIP_OR_FAIL() << missing;
    SarvikSSPI sspi;
    EXPECT_EQ(0, sspi.getPackageIndex("negotiate"));
    EXPECT_EQ(1, sspi.getPackageIndex("KERBEROS"));
    for (const char *absent : {"NTLM", "MSN", "Kerberos5", ""})
        EXPECT_EQ(-1, sspi.getPackageIndex(absent)) << absent;
}

// The first token of each package, with the ticket cache of kinit or with a password, is one the
// acceptor takes from alice; Negotiate then takes the acceptor's answer to finish.
TEST(GssapiSspi, TokensTheAcceptorTakesFromAlice) {
    START_GSS_ACCEPTOR(realm, acceptor);
    ASSERT_TRUE(realm.kinit("alice", "userpw"));
    // The rows with a ticket have to come first, because the first row without one destroys the
    // cache for the rest of the test. The last three rows give the same principal in three ways: a
    // bare user in the default realm, a user with a domain, and a full principal name as the user.
    const struct Case {
        const char *package, *domain, *user, *password;
        bool withTicket;
    } cases[] = {
        {"Negotiate", "", "default", "", true},
        {"Kerberos", "", "", "default", true},
        {"Negotiate", "", "alice", "userpw", false},
        {"Kerberos", "TEST.LOCAL", "alice", "userpw", false},
        {"Kerberos", "", "alice@TEST.LOCAL", "userpw", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.package) + " " + c.user);
        // With the cache gone, success can come from the password alone. Leaving the ticket in
        // place would let a client that ignored the password pass.
        if (!c.withTicket) realm.kdestroy();
        SarvikSSPI sspi;
        Credentials creds(c.domain, c.user, c.password);
        RecordingLog log;
        DataBuffer token;
        ASSERT_TRUE(sspi.sspiBegin(c.package, creds.domain, creds.user, creds.password, "HTTP@localhost", token, log))
            << log.all();
        EXPECT_EQ(c.package, tokenMechanism(token));
        EXPECT_EQ(std::string::npos, log.all().find("userpw"));
        AcceptorLink link(acceptor.readyPort());
        ASSERT_TRUE(link.connected());
        const AcceptorLink::Answer a = link.step(token);
        // One token is enough for the acceptor with both packages. For Negotiate that is not the
        // end on the client's side: its context still waits for the answer in a.token, which the
        // branch below feeds to sspiNext.
        ASSERT_EQ("COMPLETE", a.verdict) << a.name;
        EXPECT_EQ("alice@TEST.LOCAL", a.name);
        if (std::string(c.package) == "Negotiate") {
            EXPECT_TRUE(log.has("I:SSPI will continue..."));
            DataBuffer answer, next;
            setFromHex(answer, a.token);
            bool finished = false, succeeded = false;
            ASSERT_TRUE(sspi.sspiNext(answer, next, finished, succeeded, log)) << log.all();
            EXPECT_TRUE(finished && succeeded);
            EXPECT_TRUE(next.isEmpty());
        } else {
            EXPECT_TRUE(log.has("I:SSPI finished."));
        }
    }
}

// Without a ticket the default credentials fail at once, with the library's own words.
TEST(GssapiSspi, NoTicketFailsAtTheCredentials) {
    START_GSS_ACCEPTOR(realm, acceptor);
    // Makes sure that no ticket is left in the cache, so that the default credentials have nothing
    // to start from.
    realm.kdestroy();
    for (const char *package : {"Negotiate", "Kerberos"}) {
        SarvikSSPI sspi;
        Credentials creds("", "default", "default");
        RecordingLog log;
        DataBuffer token;
        EXPECT_FALSE(sspi.sspiBegin(package, creds.domain, creds.user, creds.password, "HTTP@localhost", token, log));
        EXPECT_TRUE(log.hasError("Failed to acquire credentials handle")) << log.all();
        EXPECT_EQ("SEC_E_NO_CREDENTIALS", log.data("status_code"));
        EXPECT_FALSE(log.data("statusText").empty());
        // The wording is checked for Kerberos alone. For Negotiate it is enough that some text
        // from the library was logged.
        if (std::string(package) == "Kerberos") {
            EXPECT_NE(std::string::npos, log.data("statusText").find("No Kerberos credentials available"));
        }
        EXPECT_TRUE(token.isEmpty());
    }
}

TEST(GssapiSspi, AWrongPasswordOrUnknownServiceIsRefused) {
    START_GSS_ACCEPTOR(realm, acceptor);
    for (const char *package : {"Negotiate", "Kerberos"}) {
        SCOPED_TRACE(package);
        SarvikSSPI sspi;
        Credentials wrong("TEST.LOCAL", "alice", "not-her-password");
        RecordingLog log;
        DataBuffer token;
        // The wrong password already fails while the credentials are acquired, before any service
        // is looked up. It ends in the same status as a missing ticket, so the text in statusText
        // is what can tell the two apart.
        EXPECT_FALSE(sspi.sspiBegin(package, wrong.domain, wrong.user, wrong.password, "HTTP@localhost", token, log));
        EXPECT_TRUE(log.hasError("Failed to acquire credentials handle")) << log.all();
        EXPECT_EQ("SEC_E_NO_CREDENTIALS", log.data("status_code"));
        EXPECT_FALSE(log.data("statusText").empty());
        EXPECT_EQ(std::string::npos, log.all().find("not-her-password"));

        Credentials right("TEST.LOCAL", "alice", "userpw");
        log.clear();
        // The same client object is used again after the failure, now with the right password. The
        // credentials succeed this time, and the refusal moves to the context step, where the
        // service is looked up.
        EXPECT_FALSE(sspi.sspiBegin(package, right.domain, right.user, right.password, "HTTP@nosuchhost", token, log));
        EXPECT_TRUE(log.hasError("Finished and NOT authenticated")) << log.all();
        EXPECT_NE(std::string::npos, log.data("statusText").find("not found in Kerberos database")) << log.all();
    }
    // Only the Kerberos package tells an unknown service apart; it needs a service at all.
    SarvikSSPI sspi;
    Credentials right("TEST.LOCAL", "alice", "userpw");
    RecordingLog log;
    DataBuffer token;
    EXPECT_FALSE(sspi.sspiBegin("Kerberos", right.domain, right.user, right.password, "HTTP@nosuchhost", token, log));
    EXPECT_TRUE(log.hasError("SarvikSSPI.prepareOutboundPackage: SEC_E_TARGET_UNKNOWN")) << log.all();
    // Both attempts are expected to log the same line, so without clearing the log the second
    // check would be met by what the first one left. The second attempt passes no target at all
    // and is reported like an unknown one.
    log.clear();
    EXPECT_FALSE(sspi.sspiBegin("Kerberos", right.domain, right.user, right.password, nullptr, token, log));
    EXPECT_TRUE(log.hasError("SarvikSSPI.prepareOutboundPackage: SEC_E_TARGET_UNKNOWN")) << log.all();
}

TEST(GssapiSspi, AGarbledServerTokenIsAnInvalidToken) {
    START_GSS_ACCEPTOR(realm, acceptor);
    SarvikSSPI sspi;
    Credentials creds("", "alice", "userpw");
    RecordingLog log;
    DataBuffer token, garbled, next;
    ASSERT_TRUE(sspi.sspiBegin("Negotiate", creds.domain, creds.user, creds.password, "HTTP@localhost", token, log));
    setSspiBytes(garbled, std::string("\xa1\x05\x30\x03\x0a\x01", 6));
    // The flags start as the opposite of the expected result, finished without success, so leaving
    // either of them untouched would show.
    bool finished = false, succeeded = true;
    EXPECT_FALSE(sspi.sspiNext(garbled, next, finished, succeeded, log));
    EXPECT_TRUE(finished);
    EXPECT_FALSE(succeeded);
    EXPECT_TRUE(log.hasError("MS SSPI authentication failed.")) << log.all();
    EXPECT_FALSE(log.data("statusText").empty());
}

// The whole exchange through a protocol's PackageExchange3: Kerberos is one token, the final one;
// Negotiate takes one exchange for the acceptor's answer, then the final.
TEST(GssapiSspi, AuthenticateThroughAPackageExchange) {
    START_GSS_ACCEPTOR(realm, acceptor);
    const struct {
        const char *package;
        // Kerberos sends its single token as the final one, so nothing is exchanged. Negotiate
        // sends its first token through exchangePackage and gets the acceptor's answer; the step
        // after that yields an empty token, and sendFinal then asks the acceptor for its status
        // instead of sending.
        int exchanges;
    } cases[] = {{"Kerberos", 0}, {"Negotiate", 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.package);
        AcceptorLink link(acceptor.readyPort());
        ASSERT_TRUE(link.connected());
        AcceptorExchange exchange(link);
        SarvikSSPI sspi;
        sspi.setPackageExchange(&exchange);
        Credentials creds("", "alice", "userpw");
        SocketParams sp(nullptr);
        RecordingLog log;
        EXPECT_TRUE(sspi.authenticate(sspi.getPackageIndex(c.package), creds.domain, creds.user, creds.password,
                                      "HTTP@localhost", sp, log))
            << log.all();
        EXPECT_EQ(c.exchanges, exchange.exchanges);
        EXPECT_EQ(1, exchange.finals);
        // Checked for both packages, though the name arrives by different ways: for Kerberos from
        // the answer to the final token, for Negotiate first from the exchange and then again from
        // the status.
        EXPECT_EQ("alice@TEST.LOCAL", exchange.initiator);
    }
}

// Passwords reach the packages in UTF-8, so one outside any single-byte code page still works.
TEST(GssapiSspi, ANonAsciiPasswordReachesTheKdcIntact) {
    START_GSS_ACCEPTOR(realm, acceptor);
    // The principal bob does not come with the realm and is added here. Its password is 6
    // characters in 10 bytes, and the same bytes are used below for the client, so both sides must
    // derive the same key from them.
    int rc = 0;
    const std::string out =
        testsupport::runCommand("kadmin.local -q 'addprinc -pw \"p\xc3\xa4ss\xe2\x82\xac\xce\xa9\" bob' 2>&1", &rc);
    ASSERT_EQ(0, rc) << out;
    SarvikSSPI sspi;
    Credentials creds("", "bob", "p\xc3\xa4ss\xe2\x82\xac\xce\xa9");
    RecordingLog log;
    DataBuffer token;
    // Success here means that the ticket was obtained with the password, as no kinit was run for
    // bob. A lost or changed byte would give another key, and the credentials would be refused.
    ASSERT_TRUE(sspi.sspiBegin("Kerberos", creds.domain, creds.user, creds.password, "HTTP@localhost", token, log))
        << log.all();
    AcceptorLink link(acceptor.readyPort());
    ASSERT_TRUE(link.connected());
    const AcceptorLink::Answer a = link.step(token);
    EXPECT_EQ("COMPLETE", a.verdict);
    EXPECT_EQ("bob@TEST.LOCAL", a.name);
}

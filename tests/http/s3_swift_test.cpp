// The S3 methods against a real S3-compatible service: OpenStack Swift's proxy with its s3api and
// tempauth middlewares (tests/peers/swift_s3.sh), buckets as virtual hosts under s3.test, which a
// wrapped resolver points at 127.0.0.1 (the probes run in a child). One Swift serves every probe of
// a suite; botocore reads back what the client stored.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <thread>

#include "common/netpeers.h"
#include "common/testsupport.h"
#include "http/httptest.h"
#include "sdk/core/clsbindata.h"
#include "sdk/core/clsstringarray.h"
#include "sdk/core/clstask.h"
#include "sdk/core/datetext.h"
#include "sdk/core/log.h"
#include "sdk/http/clshttp.h"
#include "sdk/http/clshttpresponse.h"

using namespace sarvik;
using httptest::Client;
using httptest::utf8;

namespace {

// Swift for the length of one suite: started by tests/peers/swift_s3.sh, its four servers stopped
// each by its pid.
class SwiftPeer {
public:
    // On failure returns false with the reason in *why, which the probes later show when they skip
    // or fail. An empty answer from missingPeer means the server program is installed.
    bool start(std::string *why) {
        *why = testsupport::missingPeer("swift-proxy-server");
        if (!why->empty()) return false;
        const auto begin = std::chrono::steady_clock::now();
        // Its four servers' ports held as every test holds its peers'.
        std::string ports;
        // One port for each server, appended to the script's arguments after the work directory
        // and the host name.
        for (int i = 0; i < 4; ++i)
            ports += " " + std::to_string(testsupport::freeTcpPort());
        if (!m_script.start("/bin/sh " + testsupport::peerScript("swift_s3.sh") + " " + m_work.path() + " s3.test" +
                                ports,
                            0, 90000)) {
            *why = "swift did not start: " + m_script.output();
            return false;
        }
        // Only printed, to show how much of a run goes into starting the service. No check depends
        // on it.
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin).count();
        std::cout << "Swift answered a signed request " << ms << " ms after its start\n";
        m_port = m_script.readyPort();
        return true;
    }
    // Also runs after a failed start, since SetUpTestSuite deletes the object then too, so it
    // can't count on all four servers being up.
    ~SwiftPeer() {
        std::vector<pid_t> pids;
        for (const char *name : {"proxy", "account", "container", "object"}) {
            // Text that isn't a number reads as 0 through atol. The test for a positive pid
            // matters because kill with 0 or a negative number would signal a whole process group.
            // Only pids that took the signal are waited for.
            const pid_t pid = static_cast<pid_t>(
                std::atol(testsupport::readFile(m_work.file(std::string("run/") + name + ".pid")).c_str()));
            if (pid > 0 && kill(pid, SIGTERM) == 0) pids.push_back(pid);
        }
        // Each has gone within a few seconds; one that has not is killed.
        for (int i = 0; i < 200 && !pids.empty(); ++i) {
            // Signal 0 delivers nothing and only asks whether the process can still be signalled.
            // Each round drops the pids that are gone, and 200 rounds of 50 ms give the servers up
            // to about 10 seconds.
            pids.erase(std::remove_if(pids.begin(), pids.end(), [](pid_t p) { return kill(p, 0) != 0; }), pids.end());
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        for (pid_t p : pids)
            kill(p, SIGKILL);
        // The script is stopped last, after the servers it launched have been dealt with.
        m_script.stop();
    }
    int port() const { return m_port; }

private:
    // Declared before the script so that it is destroyed after it. The destructor above still
    // reads the pid files under run/ in this directory.
    testsupport::TempDir m_work;
    testsupport::Peer m_script;
    // Stays 0 until start has succeeded.
    int m_port = 0;
};

// A client set up for the test service, with the account's key and its secret. The secret can be
// replaced to provoke a refusal, and the version can be changed later on the same client.
struct SwiftClient : Client {
    SwiftClient(int port, int version, const char *secret = "testing") {
        XString a("test:tester"), k(secret), e(("s3.test:" + std::to_string(port)).c_str());
        http->put_AwsAccessKey(a);
        http->put_AwsSecretKey(k);
        http->put_AwsEndpoint(e);
        http->put_AwsSignatureVersion(version);
        // The service is spoken to over plain HTTP, so TLS has to be off before the first request.
        http->put_S3Ssl(false);
    }
};

// The same size and seed give the same bytes on every run, because the generator's sequence is
// fixed by the C++ standard. The result can hold zero bytes, so callers must go by its size and
// not treat it as a C string.
std::string randomBytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char &c : s)
        c = static_cast<char>(gen() & 0xff);
    return s;
}

// The object as botocore reads it; "<failed: why>" when it cannot.
std::string botocoreGet(int port, int version, const std::string &bucket, const std::string &key) {
    testsupport::TempDir dir;
    int rc = 0;
    // The key is put in single quotes because one probe uses a key with a blank in it, so a key
    // must not contain a single quote. Error output is merged into the captured text, which
    // becomes the reason given on failure.
    const std::string err = testsupport::runCommand(
        "/usr/bin/python3 " + testsupport::peerScript("s3_botocore_get.py") + " " + std::to_string(port) +
            (version == 4 ? " s3v4 " : " s3 ") + bucket + " '" + key + "' " + dir.file("out") + " 2>&1",
        &rc);
    // The file is read while the temporary directory still exists, since that goes away only when
    // the function returns. The failure text matches none of the expected bodies, so a caller's
    // comparison fails without a separate check.
    return rc == 0 ? testsupport::readFile(dir.file("out")) : "<failed: " + err + ">";
}

void fillBuffer(DataBuffer &db, const std::string &s) {
    // Cleared first, so a buffer used before holds only the new bytes.
    db.clear();
    EXPECT_TRUE(db.append(s.data(), s.size()));
}

} // namespace

// The service is held in static members, so the probes of a suite share one instance and what they
// store in it. Each probe first checks the pointer: null means the service is not running, and
// s_why holds the reason.
class S3SwiftProbe : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Suite setup runs before any single test can skip itself, so without this check a run
        // outside the child would start Swift for nothing.
        if (!testsupport::underNssWrapper()) return;
        s_swift = new SwiftPeer;
        if (!s_swift->start(&s_why)) {
            // Deleting stops whatever part of the service did come up, and the null pointer is
            // what the probes test for.
            delete s_swift;
            s_swift = nullptr;
        }
    }
    static void TearDownTestSuite() {
        delete s_swift;
        s_swift = nullptr;
    }
    void SetUp() override {
        // A skip in SetUp keeps the test body from running, so the probes do nothing when the
        // whole test program is run directly.
        if (!testsupport::underNssWrapper()) GTEST_SKIP() << "runs in a child that S3Swift.ProbesAgainstSwift starts";
    }
    static SwiftPeer *s_swift;
    static std::string s_why;
};
SwiftPeer *S3SwiftProbe::s_swift = nullptr;
std::string S3SwiftProbe::s_why;

TEST_F(S3SwiftProbe, EveryMethodWithBothSignatures) {
    if (!s_swift) {
        SKIP_OR_FAIL() << s_why;
    }
    testsupport::TempDir dir;
    const std::string text = "Billet n\xc2\xb0 12, rang R4 \xe2\x80\x94 place 12";
    // Sizes are 65536, 1000 and 5242880 bytes. Each body has its own seed, so a download that
    // returned the wrong object couldn't pass.
    const std::string two = randomBytes(65536, 2), three = randomBytes(1000, 3), five = randomBytes(5u << 20, 5);
    testsupport::writeFile(dir.file("five.bin"), five);
    // One client for both versions: Version 2 follows Version 4 on it.
    SwiftClient http(s_swift->port(), 4);
    for (int version : {4, 2}) {
        SCOPED_TRACE(version == 4 ? "Version 4" : "Version 2");
        http->put_AwsSignatureVersion(version);
        // The client is given "Tickets-V4" but the service must list "tickets-v4", so the name has
        // to be lowered on the way. The host names in runSwiftProbes are in lower case too.
        const std::string bucket = "tickets-v" + std::to_string(version);
        XString b(("Tickets-V" + std::to_string(version)).c_str()), xml;
        ASSERT_TRUE(http->S3_CreateBucket(b, nullptr)) << http.lastError();
        ASSERT_TRUE(http->S3_ListBuckets(xml, nullptr)) << http.lastError();
        EXPECT_NE(utf8(xml).find("<Name>" + bucket + "</Name>"), std::string::npos) << utf8(xml);

        XString t(text.c_str()), cs("utf-8"), textType("text/plain; charset=utf-8"),
            binType("application/octet-stream");
        // The leading slash must not become part of the stored key: the listing and botocore look
        // for "dir/one.txt". The last key has a blank, a two-byte letter and a tilde, so a wrong
        // encoding would break its signature or its name.
        XString oneKey("/dir/one.txt"), twoKey("dir/two.bin"), threeKey("other/three.bin"),
            fiveKey("dir/five bin \xc3\xa9~");
        EXPECT_TRUE(http->S3_UploadString(t, cs, textType, b, oneKey, nullptr)) << http.lastError();
        DataBuffer twoBytes;
        fillBuffer(twoBytes, two);
        EXPECT_TRUE(http->S3_UploadBytes(twoBytes, binType, b, twoKey, nullptr)) << http.lastError();
        ClsBinData *bd = ClsBinData::createNewObject();
        ASSERT_TRUE(bd->bytes().append(three.data(), three.size()));
        EXPECT_TRUE(http->S3_UploadBd(*bd, binType, b, threeKey, nullptr)) << http.lastError();
        XString path(dir.file("five.bin").c_str());
        EXPECT_TRUE(http->S3_UploadFile(path, binType, b, fiveKey, nullptr)) << http.lastError();

        // The query travels behind the bucket name. The prefix must hold back "other/three.bin",
        // which is checked below by the absence of "three".
        XString listing((bucket + "?prefix=dir/").c_str());
        ASSERT_TRUE(http->S3_ListBucketObjects(listing, xml, nullptr)) << http.lastError();
        const std::string listed = utf8(xml);
        for (const char *key :
             {"<Key>dir/one.txt</Key>", "<Key>dir/two.bin</Key>", "<Key>dir/five bin \xc3\xa9~</Key>"})
            EXPECT_NE(listed.find(key), std::string::npos) << key << "\n" << listed;
        EXPECT_EQ(listed.find("three"), std::string::npos) << listed;

        DataBuffer got;
        EXPECT_TRUE(http->S3_DownloadBytes(b, twoKey, got, nullptr)) << http.lastError();
        // Built from pointer and length because the random bytes may include zeros.
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(got.getData()), got.getSize()), two);
        XString gotText;
        EXPECT_TRUE(http->S3_DownloadString(b, oneKey, cs, gotText, nullptr)) << http.lastError();
        EXPECT_EQ(utf8(gotText), text);
        // The same object was the source of the upload. Emptied here, it can match only if the
        // download really filled it.
        bd->bytes().clear();
        EXPECT_TRUE(http->S3_DownloadBd(b, threeKey, *bd, nullptr)) << http.lastError();
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(bd->bytes().getData()), bd->bytes().getSize()), three);
        // Gives up the reference that came with createNewObject, after the last use of the object
        // in this round.
        bd->decRefCount();
        XString back(dir.file("back.bin").c_str());
        EXPECT_TRUE(http->S3_DownloadFile(b, fiveKey, back, nullptr)) << http.lastError();
        // Compared inside EXPECT_TRUE, so a mismatch doesn't print megabytes of binary data as
        // EXPECT_EQ would.
        EXPECT_TRUE(testsupport::readFile(dir.file("back.bin")) == five);

        // What another S3 client reads back.
        EXPECT_EQ(botocoreGet(s_swift->port(), version, bucket, "dir/one.txt"), text);
        EXPECT_TRUE(botocoreGet(s_swift->port(), version, bucket, "dir/two.bin") == two);
        EXPECT_TRUE(botocoreGet(s_swift->port(), version, bucket, "dir/five bin \xc3\xa9~") == five);

        XString missing("dir/none");
        // The answer is a number, not a bool: 1 for present and 0 for absent. Any other value
        // fails the comparison instead of passing for either one.
        EXPECT_EQ(http->S3_FileExists(b, oneKey, nullptr), 1) << http.lastError();
        EXPECT_EQ(http->S3_FileExists(b, missing, nullptr), 0) << http.lastError();

        EXPECT_TRUE(http->S3_DeleteObject(b, oneKey, nullptr)) << http.lastError();
        EXPECT_EQ(http->get_LastStatus(), 204);
        // The three keys left after the single delete above. Together the two calls must empty the
        // bucket, since S3 won't delete one that still holds objects.
        ClsStringArray *names = ClsStringArray::createNewObject();
        for (const std::string n : {"dir/two.bin", "other/three.bin", "dir/five bin \xc3\xa9~"})
            names->appendBytes(n.data(), static_cast<uint32_t>(n.size()));
        // Tested for null before its status is read, because a failed call gives no response to
        // look at.
        httptest::Response r(http->S3_DeleteMultipleObjects(b, *names, nullptr));
        names->decRefCount();
        ASSERT_TRUE(r) << http.lastError();
        EXPECT_EQ(r->get_StatusCode(), 200);
        // Without a query the listing covers the whole bucket, so not one Key element may remain.
        XString everything(bucket.c_str());
        ASSERT_TRUE(http->S3_ListBucketObjects(everything, xml, nullptr)) << http.lastError();
        EXPECT_EQ(utf8(xml).find("<Key>"), std::string::npos) << utf8(xml);
        EXPECT_TRUE(http->S3_DeleteBucket(b, nullptr)) << http.lastError();
        EXPECT_EQ(http->get_LastStatus(), 204);
    }
}

// Listing, creating and uploading must each be turned down with 403 under both versions. The
// bucket "refused" never comes into being, so the upload's 403 shows that the signature is judged
// before the bucket is looked up.
TEST_F(S3SwiftProbe, AWrongSecretIsRefused) {
    if (!s_swift) {
        SKIP_OR_FAIL() << s_why;
    }
    for (int version : {4, 2}) {
        SCOPED_TRACE(version);
        SwiftClient http(s_swift->port(), version, "not-the-secret");
        XString xml, b("refused"), o("x");
        EXPECT_FALSE(http->S3_ListBuckets(xml, nullptr));
        EXPECT_EQ(http->get_LastStatus(), 403);
        EXPECT_FALSE(http->S3_CreateBucket(b, nullptr));
        EXPECT_EQ(http->get_LastStatus(), 403);
        DataBuffer bytes;
        fillBuffer(bytes, "x");
        XString type("text/plain");
        EXPECT_FALSE(http->S3_UploadBytes(bytes, type, b, o, nullptr));
        EXPECT_EQ(http->get_LastStatus(), 403);
        // Holds the answer to the most recent request, here the upload, so it has to be read
        // before the client sends anything else.
        XString answer;
        http->get_LastResponseText(answer);
        EXPECT_NE(utf8(answer).find("SignatureDoesNotMatch"), std::string::npos) << utf8(answer);
        // The client's own error text must not give away the secret it was configured with.
        EXPECT_EQ(http.lastError().find("not-the-secret"), std::string::npos);
    }
}

// An S3_UploadBytes task: botocore reads back what the task sent.
TEST_F(S3SwiftProbe, AnUploadByATask) {
    if (!s_swift) {
        SKIP_OR_FAIL() << s_why;
    }
    SwiftClient http(s_swift->port(), 4);
    XString bucket("tasks");
    ASSERT_TRUE(http->S3_CreateBucket(bucket, nullptr)) << http.lastError();
    const std::string body = randomBytes(5000, 11);
    ClsTask *task = ClsTask::createNewObject();
    // The task needs the object to call and the method to run on it before it starts. The
    // arguments then go in by position, as in a direct call: body, content type, bucket, key, with
    // none pushed for the trailing null.
    task->setCaller(http.http);
    task->setTaskFunction(ClsHttp::taskFunction("S3_UploadBytes"));
    ASSERT_TRUE(task->pushBinaryArg(body.data(), static_cast<uint32_t>(body.size())));
    ASSERT_TRUE(task->pushStringArg("application/octet-stream"));
    ASSERT_TRUE(task->pushStringArg("tasks"));
    ASSERT_TRUE(task->pushStringArg("by/task.bin"));
    // The result is read straight after this call, so the upload must be complete by the time run
    // returns.
    EXPECT_TRUE(task->run(nullptr));
    EXPECT_TRUE(task->get_ResultSuccess()) << http.lastError();
    EXPECT_TRUE(botocoreGet(s_swift->port(), 4, "tasks", "by/task.bin") == body);
    task->decRefCount();
}

TEST_F(S3SwiftProbe, AnAmzDateFieldDatesAVersionTwoRequest) {
    if (!s_swift) {
        SKIP_OR_FAIL() << s_why;
    }
    SwiftClient http(s_swift->port(), 2);
    StringBuffer now;
    LogNull quiet;
    // Takes the real time, not a fixed one, because the service compares the date with its own
    // clock and refuses a request that is too far off.
    ASSERT_TRUE(generateCurrentGmtDateRFC822(now, quiet));
    XString name("X-Amz-Date"), value(now.getString()), xml;
    // Set as an ordinary request header, so the client must notice it while signing and leave the
    // Date line of the string to sign empty. Otherwise the service would compute another signature
    // and refuse the listing.
    http->SetRequestHeader(name, value);
    EXPECT_TRUE(http->S3_ListBuckets(xml, nullptr)) << http.lastError();
}

// The 100 MB row, too long for the sanitized build.
class S3SwiftSlowProbe : public S3SwiftProbe {};

TEST_F(S3SwiftSlowProbe, AHundredMegabyteFileBothWays) {
    if (!s_swift) {
        SKIP_OR_FAIL() << s_why;
    }
    testsupport::TempDir dir;
    // 100u << 20 is 104857600 bytes, held in memory for the final comparison as well as written to
    // disk for the upload.
    const std::string big = randomBytes(100u << 20, 100);
    testsupport::writeFile(dir.file("big.bin"), big);
    for (int version : {4, 2}) {
        SCOPED_TRACE(version);
        SwiftClient http(s_swift->port(), version);
        XString b(("large-v" + std::to_string(version)).c_str()), o("big.bin"), type("application/octet-stream");
        XString path(dir.file("big.bin").c_str()), back(dir.file("back.bin").c_str());
        ASSERT_TRUE(http->S3_CreateBucket(b, nullptr)) << http.lastError();
        EXPECT_TRUE(http->S3_UploadFile(path, type, b, o, nullptr)) << http.lastError();
        EXPECT_TRUE(http->S3_DownloadFile(b, o, back, nullptr)) << http.lastError();
        EXPECT_TRUE(testsupport::readFile(dir.file("back.bin")) == big);
        // The object goes before its bucket, which must be empty to be deleted.
        EXPECT_TRUE(http->S3_DeleteObject(b, o, nullptr)) << http.lastError();
        EXPECT_TRUE(http->S3_DeleteBucket(b, nullptr)) << http.lastError();
    }
}

namespace {

// Every bucket is its own host name and a hosts list has no wildcards, so a probe that uses a new
// bucket needs a line here. That holds even for a bucket that is never created, such as "refused".
int runSwiftProbes(const char *filter, std::string *why) {
    return testsupport::runSelfWithHosts(filter,
                                         {"127.0.0.1 s3.test", "127.0.0.1 tickets-v4.s3.test",
                                          "127.0.0.1 tickets-v2.s3.test", "127.0.0.1 refused.s3.test",
                                          "127.0.0.1 large-v4.s3.test", "127.0.0.1 large-v2.s3.test",
                                          "127.0.0.1 tasks.s3.test"},
                                         why);
}

} // namespace

TEST(S3Swift, ProbesAgainstSwift) {
    SKIP_WITHOUT_PEER("swift-proxy-server");
    std::string why;
    // The filter selects only the probes, so the child doesn't run this test again and start
    // children of its own. The dot after the suite name keeps the slow suite out.
    const int rc = runSwiftProbes("S3SwiftProbe.*", &why);
    // A result of -1 with a reason means the child could not be run, which is reported as a skip
    // or a failure. A -1 without a reason falls through and fails the comparison with 0 below.
    if (rc == -1 && !why.empty()) {
        SKIP_OR_FAIL() << why;
    }
    EXPECT_EQ(rc, 0);
}

// Runs the large transfer in a child of its own, with its own Swift, so it can be selected or left
// out apart from the quick probes.
TEST(S3SwiftSlow, AHundredMegabytesAgainstSwift) {
    SKIP_WITHOUT_PEER("swift-proxy-server");
    std::string why;
    const int rc = runSwiftProbes("S3SwiftSlowProbe.*", &why);
    if (rc == -1 && !why.empty()) {
        SKIP_OR_FAIL() << why;
    }
    EXPECT_EQ(rc, 0);
}

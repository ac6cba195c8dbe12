// HTTP against nginx on loopback: keep-alive GETs per second for a 34-byte page and a 200 KB PDF,
// plain and HTTPS, a 100 MB download into memory and into a file; and uploads to a location that
// reads and discards bodies: small JSON POSTs on keep-alive (plain and HTTPS), a 10 MB POST from
// memory, a multipart/form-data POST of three 1 MB parts and a 256 MB PUT from a file. The SDK's
// client runs beside libcurl driving one reused easy handle. The two memory uploads also run with
// SoSndBuf 0 (kernelSendBuffer): the socket's send buffer then grows as the kernel sees fit, as
// libcurl's does, where the SDK's default fixes it at 256 KB; and libcurl runs both as it comes
// (expect100) and without Expect (sameRequest), the request the SDK sends. Each run reports its peak resident
// set (peakRssMB, the high-water mark reset before the run). Authenticated keep-alive GETs: Basic
// over HTTPS (nginx auth_basic) and Digest (lighttpd). S3 on OpenStack Swift (tests/peers/swift_s3.sh),
// Version 4 signatures, path-style addressing on 127.0.0.1: a 100 MB PUT from a file, a 100 MB GET
// into memory and 4 KB PUTs from memory, beside libcurl's own AWS signer.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/sysinfo.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "benchnet.h"
#include "sdk/core/clsbindata.h"
#include "sdk/core/log.h"
#include "sdk/http/clshttp.h"
#include "sdk/http/clshttprequest.h"
#include "sdk/http/clshttpresponse.h"

#ifdef SARVIK_BENCH_LIBCURL
#include <curl/curl.h>
#endif
#ifdef SARVIK_BENCH_OPENSSL
#include <openssl/evp.h>
#endif

using namespace sarvik;
using benchnet::freePort;

namespace {

// Measures HTTP transfers against servers that this process starts itself on 127.0.0.1. Each
// server is a function-local static: the first row that needs it creates its temporary folder and
// starts it, and the destructor stops it and removes the folder at normal exit. A row checks that
// its server is up, prepares one client and its inputs outside the timing, then repeats the
// transfer and reports rates, often with the peak memory. sarvikUpload and curlUpload hold the
// shared upload loops, and the registrations at the end pair the SDK's rows with libcurl's under
// matching case names.
constexpr size_t kBigBytes = 100u << 20;
constexpr size_t kPostBytes = 10u << 20;
constexpr size_t kPartBytes = 1u << 20;
constexpr size_t kPutBytes = 256u << 20;
const char *const kJson = "{\"reservation\":\"A-1029\",\"seats\":[\"R4-12\",\"R4-13\"],\"paid\":true}";

// nginx serving the documents from a folder of its own, for the whole run.
class Nginx {
public:
    // Prepares everything nginx reads before starting it: documents, certificate, password file
    // and configuration. If the folder can't be made, the constructor returns with m_dir empty and
    // m_pid at -1, so up() answers false and the destructor has nothing to stop or delete.
    Nginx() {
        char tmpl[] = "/tmp/sarvik-http-bench-XXXXXX";
        if (!mkdtemp(tmpl)) return;
        m_dir = tmpl;
        const std::string html = m_dir + "/html";
        std::system(("mkdir -p " + html).c_str());
        std::ofstream(html + "/small.html", std::ios::binary) << "<html><body>tickets</body></html>\n";
        std::string pdf = "%PDF-1.4\n";
        // The fixed seed gives the same bytes in every run. After the 9-byte header, 199,991
        // random bytes bring the file to exactly 200,000.
        std::mt19937 gen(29);
        while (pdf.size() < 200000)
            pdf.push_back(static_cast<char>(gen() & 0xff));
        std::ofstream(html + "/ticket.pdf", std::ios::binary) << pdf;
        {
            // The inner scope closes the stream, and so flushes the last block, before nginx is
            // started. The loop writes 100 blocks of 1 MiB.
            std::ofstream big(html + "/big.bin", std::ios::binary);
            const std::string block(1 << 20, 'b');
            for (size_t i = 0; i < kBigBytes / block.size(); ++i)
                big << block;
        }
        // The certificate is self-signed and names localhost, which is why url() uses that name
        // for HTTPS and the numeric address for plain HTTP.
        const std::string subj = "-subj /CN=localhost -addext subjectAltName=DNS:localhost";
        std::system(("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -keyout " + m_dir + "/k.pem -out " + m_dir +
                     "/c.pem " + subj + " >/dev/null 2>&1")
                        .c_str());
        // Copies the small page under /basic/ so that the authenticated rows fetch the same 34
        // bytes, and stores the password as an apr1 hash, a form that auth_basic_user_file
        // accepts.
        std::system(("mkdir -p " + html + "/basic && cp " + html + "/small.html " + html +
                     "/basic/ && printf 'ticket:%s\\n' \"$(openssl passwd -apr1 's3cret-P@ss')\" > " + m_dir +
                     "/htpasswd")
                        .c_str());
        // mkdtemp creates the folder for its owner alone, while nginx started as root runs its
        // workers under another account. The capital X adds search permission to folders without
        // making plain files executable.
        std::system(("chmod -R a+rX " + m_dir).c_str());
        m_port = freePort();
        m_tlsPort = freePort();
        // With the daemon off, nginx stays the forked child, so m_pid is the process to signal.
        // The temp paths keep its scratch files inside the folder that is deleted later. The high
        // keepalive_requests stops nginx from closing the connection in the middle of a run, and
        // client_max_body_size 0 lifts the default 1 MB limit that would refuse the larger
        // uploads. The stream is a temporary, so the file is closed before the fork.
        std::ofstream(m_dir + "/nginx.conf")
            << "worker_processes 1;\npid " << m_dir << "/nginx.pid;\nerror_log stderr error;\ndaemon off;\n"
            << "events { worker_connections 64; }\nhttp {\n  access_log off;\n"
            << "  client_body_temp_path " << m_dir << "/b; proxy_temp_path " << m_dir << "/p;\n"
            << "  fastcgi_temp_path " << m_dir << "/f; uwsgi_temp_path " << m_dir << "/u; scgi_temp_path " << m_dir
            << "/s;\n  types { text/html html; application/pdf pdf; }\n  default_type application/octet-stream;\n"
            << "  keepalive_requests 1000000;\n  server {\n    listen 127.0.0.1:" << m_port << ";\n"
            << "    listen 127.0.0.1:" << m_tlsPort << " ssl;\n    ssl_certificate " << m_dir << "/c.pem;\n"
            << "    ssl_certificate_key " << m_dir << "/k.pem;\n    root " << html << ";\n"
            << "    location = /sink { client_max_body_size 0; return 204; }\n"
            << "    location /basic/ { auth_basic \"tickets\"; auth_basic_user_file " << m_dir << "/htpasswd; }\n"
            << "  }\n}\n";
        m_pid = fork();
        if (m_pid == 0) {
            execlp("nginx", "nginx", "-p", m_dir.c_str(), "-c", (m_dir + "/nginx.conf").c_str(), "-e", "stderr",
                   static_cast<char *>(nullptr));
            // Reached only when exec fails. _exit ends the child without running the exit handlers
            // and static destructors it inherited from the benchmark process.
            _exit(127);
        }
        // Waits for at most 500 pauses of 10 ms, about 5 seconds, and leaves early once the port
        // accepts. Running out of tries is not reported here; up() finds it.
        for (int i = 0; i < 500 && !benchnet::accepts(m_port); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Reaps nginx before deleting the folder, so that the server no longer uses the files when
    // they go and no zombie stays behind.
    ~Nginx() {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
        if (!m_dir.empty()) std::system(("rm -rf " + m_dir).c_str());
    }
    // Probes the port on every call, so a server that started and later died also makes the
    // following rows skip.
    bool up() const { return m_pid > 0 && benchnet::accepts(m_port); }
    // path is appended as it is and must bring its own leading slash. An empty path gives just the
    // scheme, host and port, which Sarvik_Multipart uses to get at the port number.
    std::string url(const std::string &path, bool tls) const {
        return (tls ? "https://localhost:" + std::to_string(m_tlsPort) : "http://127.0.0.1:" + std::to_string(m_port)) +
               path;
    }
    std::string dir() const { return m_dir; }
    // The 256 MB upload, made on first use.
    std::string putFile() {
        // The file's existence marks it as made, so the rows that upload it share one copy of 256
        // blocks of 1 MiB. The stream closes at the end of the block, before the path is returned.
        // Call it outside the timed loop, because the first call writes the whole file.
        const std::string path = m_dir + "/put.bin";
        if (!std::ifstream(path).good()) {
            std::ofstream out(path, std::ios::binary);
            const std::string block(1 << 20, 'p');
            for (size_t i = 0; i < kPutBytes / block.size(); ++i)
                out << block;
        }
        return path;
    }

private:
    std::string m_dir;
    int m_port = 0, m_tlsPort = 0;
    pid_t m_pid = -1;
};

Nginx &nginx() {
    // Built on the first call, so a run filtered to rows that don't use nginx never starts it.
    static Nginx server;
    return server;
}

// lighttpd asking for Digest credentials (SHA-256 and MD5 offered) on /secret/, for the whole run.
class Lighttpd {
public:
    // Follows the same steps as Nginx, including the early return that leaves up() false. The
    // password is stored in clear because the Digest hash covers user, realm and password
    // together, and from the clear text the server can compute it with either algorithm offered.
    Lighttpd() {
        char tmpl[] = "/tmp/sarvik-digest-bench-XXXXXX";
        if (!mkdtemp(tmpl)) return;
        m_dir = tmpl;
        std::system(("mkdir -p " + m_dir + "/docs/secret").c_str());
        std::ofstream(m_dir + "/docs/secret/small.html") << "<html><body>tickets</body></html>\n";
        std::ofstream(m_dir + "/plainpw") << "ticket:s3cret-P@ss\n";
        m_port = freePort();
        std::ofstream(m_dir + "/lighttpd.conf")
            << "server.bind = \"127.0.0.1\"\nserver.port = " << m_port << "\nserver.document-root = \"" << m_dir
            << "/docs\"\nserver.errorlog = \"" << m_dir << "/error.log\"\n"
            << "server.modules += (\"mod_auth\", \"mod_authn_file\")\nauth.backend = \"plain\"\n"
            << "auth.backend.plain.userfile = \"" << m_dir << "/plainpw\"\nauth.require = (\"/secret/\" => "
            << "(\"method\" => \"digest\", \"realm\" => \"Digest Test\", \"require\" => \"valid-user\", "
            << "\"algorithm\" => \"SHA-256|MD5\"))\n";
        m_pid = fork();
        if (m_pid == 0) {
            // -D keeps lighttpd in the foreground, so the forked pid stays the one that the
            // destructor signals and waits for.
            execlp("lighttpd", "lighttpd", "-D", "-f", (m_dir + "/lighttpd.conf").c_str(),
                   static_cast<char *>(nullptr));
            _exit(127);
        }
        for (int i = 0; i < 500 && !benchnet::accepts(m_port); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ~Lighttpd() {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
        if (!m_dir.empty()) std::system(("rm -rf " + m_dir).c_str());
    }
    // A port that never opened within the 5 seconds of waiting shows up here, and authUrl then
    // skips the row.
    bool up() const { return m_pid > 0 && benchnet::accepts(m_port); }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/secret/small.html"; }

private:
    std::string m_dir;
    int m_port = 0;
    pid_t m_pid = -1;
};

Lighttpd &lighttpd() {
    static Lighttpd server;
    return server;
}

// Swift with the S3 API for the whole run, unpinned (the benchmark itself may be pinned), with the
// bucket "bench" holding the 100 MB object. Its four servers are stopped each by its pid.
constexpr size_t kS3BigBytes = 100u << 20;
constexpr size_t kS3SmallBytes = 4096;

class Swift {
public:
    // Runs the start script in a child and learns the port from its output through a pipe. Then it
    // writes the big file and uses botocore to create the bucket and store the object that the
    // download rows fetch. m_ready becomes true only after all of that, so a failure at any step
    // makes the S3 rows skip.
    Swift() {
        char tmpl[] = "/tmp/sarvik-s3-bench-XXXXXX";
        if (!mkdtemp(tmpl)) return;
        m_dir = tmpl;
        int out[2];
        if (pipe(out) != 0) return;
        m_pid = fork();
        if (m_pid == 0) {
            // The affinity mask passes through fork and exec, so a pinned benchmark would squeeze
            // the Swift servers onto its own CPU. The child therefore allows itself every
            // configured CPU before it starts the script.
            cpu_set_t all;
            CPU_ZERO(&all);
            for (int i = 0; i < get_nprocs_conf() && i < CPU_SETSIZE; ++i)
                CPU_SET(i, &all);
            sched_setaffinity(0, sizeof all, &all);
            // Makes the pipe the script's standard output. Both original descriptors are then
            // closed, so the script doesn't inherit spare copies of them.
            dup2(out[1], 1);
            close(out[0]);
            close(out[1]);
            const std::string script = std::string(SARVIK_SOURCE_DIR) + "/tests/peers/swift_s3.sh";
            execl("/bin/sh", "sh", script.c_str(), m_dir.c_str(), "s3.test", static_cast<char *>(nullptr));
            _exit(127);
        }
        // The parent has to give up its write end, or the reading loop below would never see end
        // of file if the script ended without printing its ready line.
        close(out[1]);
        // The script gives up by itself after a minute.
        FILE *f = fdopen(out[0], "r");
        char line[128];
        // Lines other than "ready N" are skipped; a line such as "ready 8080" sets m_port to 8080
        // and ends the loop. End of file without it leaves m_port at 0, and the constructor
        // returns.
        while (f && std::fgets(line, sizeof line, f))
            if (std::sscanf(line, "ready %d", &m_port) == 1) break;
        if (f) std::fclose(f);
        if (m_port == 0) return;
        std::ofstream(m_dir + "/big.bin", std::ios::binary) << randomText(kS3BigBytes, 100);
        // The Python code sits in single quotes for the shell, so it uses double quotes for its
        // own strings. got.bin gets the same bytes as big.bin, so uploads and downloads move equal
        // amounts.
        const std::string make = "/usr/bin/python3 -c 'import botocore.session as s; c = s.get_session().create_client("
                                 "\"s3\", region_name=\"us-east-1\", endpoint_url=\"http://127.0.0.1:" +
                                 std::to_string(m_port) +
                                 "\", aws_access_key_id=\"test:tester\", aws_secret_access_key=\"testing\"); "
                                 "c.create_bucket(Bucket=\"bench\"); c.put_object(Bucket=\"bench\", Key=\"got.bin\", "
                                 "Body=open(\"" +
                                 m_dir + "/big.bin\", \"rb\"))'";
        // A non-zero exit, for instance because botocore isn't installed, leaves the flag false.
        m_ready = std::system(make.c_str()) == 0;
    }
    ~Swift() {
        for (const char *name : {"proxy", "account", "container", "object"}) {
            std::ifstream f(m_dir + "/run/" + name + ".pid");
            pid_t pid = 0;
            // A missing or empty pid file fails the extraction and nothing is signalled. The test
            // for a positive pid matters because kill with 0 would signal the benchmark's own
            // process group.
            if (f >> pid && pid > 0) kill(pid, SIGTERM);
        }
        if (m_pid > 0) waitpid(m_pid, nullptr, 0); // the script ends once its servers have
        if (!m_dir.empty()) std::system(("rm -rf " + m_dir).c_str());
    }
    // Unlike the other two servers, this reports the outcome of the setup and doesn't probe the
    // port again.
    bool up() const { return m_ready; }
    int port() const { return m_port; }
    std::string bigFile() const { return m_dir + "/big.bin"; }
    std::string url(const std::string &key) const {
        return "http://127.0.0.1:" + std::to_string(m_port) + "/bench/" + key;
    }

private:
    // Despite the name, the result holds bytes of every value, not readable text. The same seed
    // yields the same bytes in each run.
    static std::string randomText(size_t n, unsigned seed) {
        std::mt19937 gen(seed);
        std::string s(n, '\0');
        for (char &c : s)
            c = static_cast<char>(gen() & 0xff);
        return s;
    }

    std::string m_dir;
    int m_port = 0;
    pid_t m_pid = -1;
    bool m_ready = false;
};

Swift &swift() {
    static Swift server;
    return server;
}

// Starts Swift on the first call. On false the row is already marked as skipped, and the caller
// has to return without entering its timed loop.
bool swiftReady(benchmark::State &state) {
    if (swift().up()) return true;
    state.SkipWithError("swift did not start");
    return false;
}

// The URL of an authenticated keep-alive GET: Basic over HTTPS on nginx, Digest on lighttpd.
bool authUrl(benchmark::State &state, bool digest, std::string &url) {
    // Only the chosen branch is evaluated, so a Digest row doesn't start nginx and a Basic row
    // doesn't start lighttpd.
    if (digest ? !lighttpd().up() : !nginx().up()) {
        state.SkipWithError("the server did not start");
        return false;
    }
    url = digest ? lighttpd().url() : nginx().url("/basic/small.html", true);
    return true;
}

// Writing 5 to clear_refs makes Linux set the high-water mark back to the memory resident at that
// moment, not to zero. Bodies prepared before the call and still held therefore count towards the
// reported peak.
void resetPeakRss() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

double peakRssMb() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
    return 0;
}

// The nginx twin of swiftReady: on false the skip is already recorded and the caller only has to
// return.
bool ready(benchmark::State &state) {
    if (nginx().up()) return true;
    state.SkipWithError("nginx did not start");
    return false;
}

// ---- the SDK's client ----

// A client for Swift: Version 4, plain HTTP, buckets addressed by path (an empty bucket name and the
// bucket as the object's first segment).
ClsHttp *s3Client() {
    // The caller owns the returned object and gives it up with decRefCount. swift() must be up
    // before this call, since its port goes into the endpoint.
    ClsHttp *http = ClsHttp::createNewObject();
    XString access("test:tester"), secret("testing"), endpoint(("127.0.0.1:" + std::to_string(swift().port())).c_str());
    http->put_AwsAccessKey(access);
    http->put_AwsSecretKey(secret);
    http->put_AwsEndpoint(endpoint);
    http->put_S3Ssl(false);
    return http;
}

void Sarvik_S3PutFile(benchmark::State &state) {
    if (!swiftReady(state)) return;
    ClsHttp *http = s3Client();
    XString path(swift().bigFile().c_str()), type("application/octet-stream"), bucket(""), key("bench/put.bin");
    resetPeakRss();
    for (auto _ : state) {
        if (!http->S3_UploadFile(path, type, bucket, key, nullptr)) {
            // SkipWithError only marks the run as failed and doesn't leave the loop, so a break
            // has to follow it. The code after the loop still runs and releases the client.
            state.SkipWithError("upload failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kS3BigBytes));
    state.counters["peakRssMB"] = peakRssMb();
    http->decRefCount();
}

void Sarvik_S3Get(benchmark::State &state) {
    if (!swiftReady(state)) return;
    ClsHttp *http = s3Client();
    XString bucket(""), key("bench/got.bin");
    resetPeakRss();
    for (auto _ : state) {
        // Declared inside the loop, so each download starts with an empty buffer and the previous
        // body is gone before the next arrives. The peak then reflects one 100 MB body, not
        // several.
        DataBuffer body;
        // The length is compared as well, so a short body counts as a failure and not as a fast
        // download.
        if (!http->S3_DownloadBytes(bucket, key, body, nullptr) || body.getSize() != kS3BigBytes) {
            state.SkipWithError("download failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kS3BigBytes));
    state.counters["peakRssMB"] = peakRssMb();
    http->decRefCount();
}

void Sarvik_S3SmallPuts(benchmark::State &state) {
    if (!swiftReady(state)) return;
    ClsHttp *http = s3Client();
    XString type("application/octet-stream"), bucket(""), key("bench/small.bin");
    DataBuffer body;
    // The payload is built once before the timing. If the buffer can't be filled, the row ends
    // without running.
    if (!body.append(std::string(kS3SmallBytes, 's').data(), kS3SmallBytes)) return;
    for (auto _ : state) {
        if (!http->S3_UploadBytes(body, type, bucket, key, nullptr)) {
            state.SkipWithError("upload failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    http->decRefCount();
}

// One client and one result buffer serve all iterations, so the connection can stay open between
// requests. Both the request rate and the byte rate are reported, the first telling more for the
// tiny page and the second for the PDF.
void Sarvik_KeepAliveGet(benchmark::State &state, const char *path, bool tls) {
    if (!ready(state)) return;
    ClsHttp *http = ClsHttp::createNewObject();
    ClsBinData *bd = ClsBinData::createNewObject();
    XString url(nginx().url(path, tls).c_str());
    size_t bytes = 0;
    resetPeakRss();
    for (auto _ : state) {
        if (!http->QuickGetBd(url, *bd, nullptr)) {
            state.SkipWithError("request failed");
            break;
        }
        // Adds what the buffer holds after the request, not a size assumed from the path. This
        // relies on each request replacing the previous body; appended bodies would be counted
        // again.
        bytes += bd->bytes().getSize();
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.counters["peakRssMB"] = peakRssMb();
    bd->decRefCount();
    http->decRefCount();
}

void Sarvik_BigDownload(benchmark::State &state, bool toFile) {
    if (!ready(state)) return;
    ClsHttp *http = ClsHttp::createNewObject();
    // The output file lies in nginx's folder, so it disappears with the server's other files.
    // Every iteration writes to the same path, which keeps disk use at one copy.
    XString url(nginx().url("/big.bin", false).c_str()), path((nginx().dir() + "/out-sarvik.bin").c_str());
    resetPeakRss();
    for (auto _ : state) {
        bool ok;
        if (toFile) {
            ok = http->Download(url, path, nullptr);
        } else {
            // A new object per iteration keeps one body from outliving its request, and its
            // allocation is part of the measured time. The length check applies to this branch;
            // the file branch goes by the result of Download.
            ClsBinData *bd = ClsBinData::createNewObject();
            ok = http->QuickGetBd(url, *bd, nullptr) && bd->bytes().getSize() == kBigBytes;
            bd->decRefCount();
        }
        if (!ok) {
            state.SkipWithError("download failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBigBytes));
    state.counters["peakRssMB"] = peakRssMb();
    http->decRefCount();
}

// One upload per iteration to /sink; false ends the run.
// kernelSendBuffer: SoSndBuf 0, the send buffer sized by the kernel rather than the SDK's default.
// kept: the rows of requests on one kept connection send one untimed request first, so that the
// connection and its handshake stay out of the time (under load a handshake could outlast the
// minimum time and make the whole figure); both sides of a row do the same.
template <class Send>
void sarvikUpload(benchmark::State &state, size_t bytesPerRequest, Send send, bool kernelSendBuffer = false,
                  bool kept = false) {
    if (!ready(state)) return;
    ClsHttp *http = ClsHttp::createNewObject();
    // Set before the first send, so that the option is in place when the connection is opened.
    if (kernelSendBuffer) http->put_SoSndBuf(0);
    if (kept && !send(*http)) {
        state.SkipWithError("upload failed");
        http->decRefCount();
        return;
    }
    // Comes after the untimed request, so a memory peak reached during its handshake isn't charged
    // to the timed uploads.
    resetPeakRss();
    for (auto _ : state) {
        if (!send(*http)) {
            state.SkipWithError("upload failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytesPerRequest));
    state.counters["peakRssMB"] = peakRssMb();
    http->decRefCount();
}

// Takes over the caller's reference and releases it whatever the status, so a send callback can
// pass a request's result straight in. A null response counts as a failed upload.
bool answered204(ClsHttpResponse *r) {
    const bool ok = r && r->get_StatusCode() == 204;
    if (r) r->decRefCount();
    return ok;
}

void Sarvik_JsonPost(benchmark::State &state, bool tls) {
    // The URL is built before sarvikUpload checks the server. If nginx is down, the URL is simply
    // never used, because the row skips first.
    XString url(nginx().url("/sink", tls).c_str()), json(kJson);
    sarvikUpload(
        state, std::strlen(kJson), [&](ClsHttp &http) { return answered204(http.PostJson(url, json, nullptr)); }, false,
        true);
}

void Sarvik_PostFromMemory(benchmark::State &state, bool kernelSendBuffer) {
    XString url(nginx().url("/sink", false).c_str()), verb("POST"), type("application/octet-stream");
    DataBuffer body;
    // The 10 MiB body is filled once and shared by all iterations, so building it isn't timed.
    if (!body.appendByteN('m', kPostBytes)) return;
    sarvikUpload(
        state, kPostBytes,
        [&](ClsHttp &http) { return answered204(http.PBinary(verb, url, body, type, false, false, nullptr)); },
        kernelSendBuffer);
}

// Builds the form once and sends the same object in every iteration. The byte rate counts the 3
// MiB of part data and leaves out the boundaries and part headers that also travel.
void Sarvik_Multipart(benchmark::State &state, bool kernelSendBuffer) {
    const std::string part(kPartBytes, 'f');
    ClsHttpRequest *form = ClsHttpRequest::createNewObject();
    LogNull log;
    for (const char *name : {"ticket1", "ticket2", "ticket3"})
        (void)form->addParam(name, part.c_str(), log);
    _svHttpRequest &req = form->request();
    req.setVerb("POST");
    req.setPath("/sink");
    (void)req.m_contentType.setString("multipart/form-data");
    (void)req.m_charset.setString("utf-8");
    XString host("127.0.0.1");
    const int port = std::atoi(nginx().url("", false).substr(17).c_str());
    sarvikUpload(
        state, 3 * kPartBytes,
        [&](ClsHttp &http) { return answered204(http.SynchronousRequest(host, port, false, *form, nullptr)); },
        kernelSendBuffer);
    // Released only after the run, since the callback refers to the form in each iteration.
    form->decRefCount();
}

void Sarvik_PutFile(benchmark::State &state) {
    // Checked here although sarvikUpload checks again, because putFile() writes into nginx's
    // folder and must not run without a working server. The file is also created at this point,
    // outside the timing.
    if (!ready(state)) return;
    XString url(nginx().url("/sink", false).c_str()), verb("PUT"), type("application/octet-stream"),
        path(nginx().putFile().c_str());
    sarvikUpload(state, kPutBytes,
                 [&](ClsHttp &http) { return answered204(http.PFile(verb, url, path, type, false, false, nullptr)); });
}

// Keep-alive GETs that log in: Basic goes out pre-emptively over TLS; Digest answers each 401.
void Sarvik_AuthGet(benchmark::State &state, bool digest) {
    std::string target;
    if (!authUrl(state, digest, target)) return;
    ClsHttp *http = ClsHttp::createNewObject();
    ClsBinData *bd = ClsBinData::createNewObject();
    XString url(target.c_str()), user("ticket"), password("s3cret-P@ss");
    // The login is set once on the client and applies to each GET of the loop. The account is the
    // same on both servers, so only the URL differs between the Basic and the Digest row.
    http->setLogin(user);
    http->setPassword(password);
    for (auto _ : state) {
        if (!http->QuickGetBd(url, *bd, nullptr)) {
            state.SkipWithError("request failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    bd->decRefCount();
    http->decRefCount();
}

#ifdef SARVIK_BENCH_LIBCURL

// A libcurl write callback. It must return the full byte count, because libcurl treats any other
// number as an error and aborts the transfer.
size_t toString(char *p, size_t size, size_t n, void *userdata) {
    static_cast<std::string *>(userdata)->append(p, size * n);
    return size * n;
}

// The caller owns the handle and frees it with curl_easy_cleanup. The certificate checks are
// switched off because nginx presents the self-signed certificate made at startup. libcurl copies
// the URL, so passing a temporary string is fine.
CURL *easy(const std::string &url) {
    CURL *c = curl_easy_init();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
    return c;
}

void Libcurl_KeepAliveGet(benchmark::State &state, const char *path, bool tls) {
    if (!ready(state)) return;
    CURL *c = easy(nginx().url(path, tls));
    std::string body;
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, toString);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
    size_t bytes = 0;
    resetPeakRss();
    for (auto _ : state) {
        // Without this, the callback would append to the previous body, and the byte total would
        // grow with each iteration. The string is reused, so later requests need little new
        // allocation.
        body.clear();
        if (curl_easy_perform(c) != CURLE_OK) {
            state.SkipWithError("request failed");
            break;
        }
        bytes += body.size();
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.counters["peakRssMB"] = peakRssMb();
    curl_easy_cleanup(c);
}

void Libcurl_BigDownload(benchmark::State &state, bool toFile) {
    if (!ready(state)) return;
    CURL *c = easy(nginx().url("/big.bin", false));
    const std::string path = nginx().dir() + "/out-curl.bin";
    resetPeakRss();
    for (auto _ : state) {
        CURLcode rc;
        if (toFile) {
            FILE *f = std::fopen(path.c_str(), "wb");
            // A null callback brings back libcurl's default, which writes with fwrite to the FILE
            // given as WRITEDATA.
            curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, nullptr);
            curl_easy_setopt(c, CURLOPT_WRITEDATA, f);
            rc = curl_easy_perform(c);
            // Closing inside the loop puts the final flush into the measured time.
            std::fclose(f);
        } else {
            // A new string per iteration mirrors the new buffer in the SDK's row, so both pay for
            // growing to 100 MB.
            std::string body;
            curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, toString);
            curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
            rc = curl_easy_perform(c);
            benchmark::DoNotOptimize(body.data());
        }
        if (rc != CURLE_OK) {
            state.SkipWithError("download failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBigBytes));
    state.counters["peakRssMB"] = peakRssMb();
    curl_easy_cleanup(c);
}

// Reports everything as consumed and stores nothing. Without a callback, libcurl would write
// response bodies to standard output, among the benchmark's results.
size_t discard(char *, size_t size, size_t n, void *) {
    return size * n;
}

// One upload per iteration on the reused handle; the handle is set up by the caller.
// kept: one untimed request first, as sarvikUpload does.
void curlUpload(benchmark::State &state, CURL *c, size_t bytesPerRequest, bool kept = false) {
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
    const auto answered204 = [c] {
        long status = 0;
        // The status is read only after a successful transfer. The comma operator runs
        // curl_easy_getinfo first, so the comparison sees the filled value. Checking the status is
        // needed because libcurl returns CURLE_OK for HTTP error answers too.
        return curl_easy_perform(c) == CURLE_OK &&
               (curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status), status == 204);
    };
    if (kept && !answered204()) {
        state.SkipWithError("upload failed");
        return;
    }
    resetPeakRss();
    for (auto _ : state) {
        if (!answered204()) {
            state.SkipWithError("upload failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytesPerRequest));
    state.counters["peakRssMB"] = peakRssMb();
}

// Setting POSTFIELDS also turns the request into a POST. No size is given, so libcurl measures the
// text with strlen, which suits a terminated JSON constant.
void Libcurl_JsonPost(benchmark::State &state, bool tls) {
    if (!ready(state)) return;
    CURL *c = easy(nginx().url("/sink", tls));
    curl_slist *fields = curl_slist_append(nullptr, "Content-Type: application/json");
    fields = curl_slist_append(fields, "Accept: application/json");
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, fields);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, kJson);
    curlUpload(state, c, std::strlen(kJson), true);
    // The handle goes first and the header list after it, because libcurl keeps a pointer to the
    // list and doesn't copy it.
    curl_easy_cleanup(c);
    curl_slist_free_all(fields);
}

// libcurl asks "Expect: 100-continue" for bodies over 1 MB, so nginx answers before the body comes;
// sameRequest drops it and sends the request the SDK sends, which asks nothing before its body.
curl_slist *withoutExpect(curl_slist *fields, bool sameRequest) {
    // A header name with nothing after the colon tells libcurl to leave out the header it would
    // add itself. Appending to a null list creates one. Use the returned pointer from here on; it
    // stays null if the input was null and nothing was added.
    return sameRequest ? curl_slist_append(fields, "Expect:") : fields;
}

void Libcurl_PostFromMemory(benchmark::State &state, bool sameRequest) {
    if (!ready(state)) return;
    const std::string body(kPostBytes, 'm');
    CURL *c = easy(nginx().url("/sink", false));
    curl_slist *fields =
        withoutExpect(curl_slist_append(nullptr, "Content-Type: application/octet-stream"), sameRequest);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, fields);
    // libcurl doesn't copy POSTFIELDS data, so body has to outlive the transfers. The explicit
    // size passed below replaces the strlen measurement, and the cast matters because the variadic
    // call expects exactly a curl_off_t.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curlUpload(state, c, kPostBytes);
    curl_easy_cleanup(c);
    curl_slist_free_all(fields);
}

void Libcurl_Multipart(benchmark::State &state, bool sameRequest) {
    if (!ready(state)) return;
    curl_slist *fields = withoutExpect(nullptr, sameRequest);
    const std::string part(kPartBytes, 'f');
    CURL *c = easy(nginx().url("/sink", false));
    curl_mime *mime = curl_mime_init(c);
    for (const char *name : {"ticket1", "ticket2", "ticket3"}) {
        curl_mimepart *p = curl_mime_addpart(mime);
        curl_mime_name(p, name);
        // curl_mime_data copies the bytes, so the handle carries three separate 1 MiB copies
        // besides part itself. They are made before the peak is reset and stay resident during the
        // run.
        curl_mime_data(p, part.data(), part.size());
    }
    curl_easy_setopt(c, CURLOPT_MIMEPOST, mime);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, fields);
    curlUpload(state, c, 3 * kPartBytes);
    // The handle refers to both the form and the header list, so it is closed before they are
    // freed.
    curl_easy_cleanup(c);
    curl_mime_free(mime);
    curl_slist_free_all(fields);
}

// A libcurl read callback; a return of 0 at the end of the file tells libcurl that the body is
// finished.
size_t readFile(char *p, size_t size, size_t n, void *userdata) {
    return std::fread(p, size, n, static_cast<FILE *>(userdata));
}

// Has its own loop and doesn't use curlUpload, because the source file has to be opened again for
// each upload.
void Libcurl_PutFile(benchmark::State &state) {
    if (!ready(state)) return;
    const std::string path = nginx().putFile();
    CURL *c = easy(nginx().url("/sink", false));
    // The SDK's PUT asks nothing before its body: libcurl's does the same without its Expect.
    curl_slist *fields = withoutExpect(nullptr, true);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, fields);
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    // With the size known in advance, libcurl can send a Content-Length and need not fall back to
    // chunked encoding.
    curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(kPutBytes));
    curl_easy_setopt(c, CURLOPT_READFUNCTION, readFile);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
    resetPeakRss();
    for (auto _ : state) {
        // A new FILE starts at offset 0; the one from the previous iteration would stand at the
        // end and deliver nothing.
        FILE *f = std::fopen(path.c_str(), "rb");
        curl_easy_setopt(c, CURLOPT_READDATA, f);
        long status = 0;
        const CURLcode rc = curl_easy_perform(c);
        std::fclose(f);
        if (rc != CURLE_OK || (curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status), status != 204)) {
            state.SkipWithError("upload failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPutBytes));
    state.counters["peakRssMB"] = peakRssMb();
    curl_easy_cleanup(c);
    curl_slist_free_all(fields);
}

// libcurl's own Version 4 signer on a reused handle; the access key holds a ':', so it goes in as
// the user name alone. This libcurl computes no payload hash, which the service requires: the
// application adds the field, which libcurl then signs. Signed, the hash is that of the body
// (OpenSSL's SHA-256, for each upload, as the SDK's client hashes each one); unsigned, the value
// UNSIGNED-PAYLOAD, which leaves the body outside the signature.
const char kEmptyPayload[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Owns a curl handle prepared for signing and the header list attached to it. Copying is disabled
// because two owners would free both twice. payloadHash must be called before perform whenever the
// body changes, as the signature covers that header.
struct S3Easy {
    explicit S3Easy(const std::string &key) : c(easy(swift().url(key))) {
        curl_easy_setopt(c, CURLOPT_AWS_SIGV4, "aws:amz:us-east-1:s3");
        curl_easy_setopt(c, CURLOPT_USERNAME, "test:tester");
        curl_easy_setopt(c, CURLOPT_PASSWORD, "testing");
        // The default for uploads, whose answers don't matter beyond the status; Libcurl_S3Get
        // replaces it to collect the body.
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
    }
    ~S3Easy() {
        curl_easy_cleanup(c);
        curl_slist_free_all(fields);
    }
    S3Easy(const S3Easy &) = delete;
    S3Easy &operator=(const S3Easy &) = delete;
    void payloadHash(const std::string &value) {
        // The first call frees a null list, which is allowed. Between this line and the setopt
        // below, the handle still points at the old list, so no transfer may start in between.
        curl_slist_free_all(fields);
        fields = curl_slist_append(nullptr, ("x-amz-content-sha256: " + value).c_str());
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, fields);
    }
    // 200 from the service.
    bool perform() {
        long status = 0;
        return curl_easy_perform(c) == CURLE_OK &&
               (curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status), status == 200);
    }
    CURL *c;
    curl_slist *fields = nullptr;
};

#ifdef SARVIK_BENCH_OPENSSL
// Finishes a context that the caller has initialised and fed, and leaves freeing it to the caller.
// Each byte becomes two digits, high half first: 0xe3 gives index 14, 'e', and then index 3, '3',
// so 32 bytes make 64 characters.
std::string sha256Hex(EVP_MD_CTX *ctx) {
    unsigned char digest[32];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx, digest, &n);
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < n; ++i)
        out += {hex[digest[i] >> 4], hex[digest[i] & 15]};
    return out;
}

// Reads in blocks of 1 MiB, so hashing the 100 MB file doesn't load it whole and raise the
// reported memory peak.
std::string fileSha256Hex(const std::string &path) {
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    std::vector<char> block(1 << 20);
    FILE *f = std::fopen(path.c_str(), "rb");
    for (size_t n; f && (n = std::fread(block.data(), 1, block.size(), f)) > 0;)
        EVP_DigestUpdate(ctx, block.data(), n);
    if (f) std::fclose(f);
    std::string out = sha256Hex(ctx);
    EVP_MD_CTX_free(ctx);
    return out;
}

std::string bytesSha256Hex(const std::string &bytes) {
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    EVP_DigestUpdate(ctx, bytes.data(), bytes.size());
    std::string out = sha256Hex(ctx);
    EVP_MD_CTX_free(ctx);
    return out;
}
#else
// Without OpenSSL the signed rows also send this value, so they then do the same work as the
// unsigned ones.
std::string fileSha256Hex(const std::string &) {
    return "UNSIGNED-PAYLOAD";
}
std::string bytesSha256Hex(const std::string &) {
    return "UNSIGNED-PAYLOAD";
}
#endif

void Libcurl_S3PutFile(benchmark::State &state, bool signedPayload) {
    if (!swiftReady(state)) return;
    S3Easy h("put-curl.bin");
    curl_easy_setopt(h.c, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h.c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(kS3BigBytes));
    curl_easy_setopt(h.c, CURLOPT_READFUNCTION, readFile);
    const std::string path = swift().bigFile();
    resetPeakRss();
    for (auto _ : state) {
        // Hashing is inside the timed loop on purpose of the comparison: the signed row reads the
        // file twice per upload, once for the hash and once for the body, while the unsigned row
        // reads it once.
        h.payloadHash(signedPayload ? fileSha256Hex(path) : "UNSIGNED-PAYLOAD");
        FILE *f = std::fopen(path.c_str(), "rb");
        curl_easy_setopt(h.c, CURLOPT_READDATA, f);
        const bool ok = h.perform();
        std::fclose(f);
        if (!ok) {
            state.SkipWithError("upload failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kS3BigBytes));
    state.counters["peakRssMB"] = peakRssMb();
}

void Libcurl_S3Get(benchmark::State &state) {
    if (!swiftReady(state)) return;
    S3Easy h("got.bin");
    // A GET sends no body, so one value fits all iterations and is set once before the loop.
    h.payloadHash(kEmptyPayload);
    std::string body;
    curl_easy_setopt(h.c, CURLOPT_WRITEFUNCTION, toString);
    curl_easy_setopt(h.c, CURLOPT_WRITEDATA, &body);
    resetPeakRss();
    for (auto _ : state) {
        body.clear();
        // Requires the full 100 MB as well as status 200, the same test as the SDK's download row.
        if (!h.perform() || body.size() != kS3BigBytes) {
            state.SkipWithError("download failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kS3BigBytes));
    state.counters["peakRssMB"] = peakRssMb();
}

void Libcurl_S3SmallPuts(benchmark::State &state) {
    if (!swiftReady(state)) return;
    S3Easy h("small-curl.bin");
    const std::string body(kS3SmallBytes, 's');
    // Changes only the method word. POSTFIELDS still supplies the body from memory, which gives a
    // PUT without a read callback.
    curl_easy_setopt(h.c, CURLOPT_CUSTOMREQUEST, "PUT");
    curl_easy_setopt(h.c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h.c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    for (auto _ : state) {
        // Computed anew for each request although the body never changes, so the cost of hashing
        // stays part of every timed PUT.
        h.payloadHash(bytesSha256Hex(body));
        if (!h.perform()) {
            state.SkipWithError("upload failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void Libcurl_AuthGet(benchmark::State &state, bool digest) {
    std::string target;
    if (!authUrl(state, digest, target)) return;
    CURL *c = easy(target);
    std::string body;
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, toString);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(c, CURLOPT_HTTPAUTH, digest ? CURLAUTH_DIGEST : CURLAUTH_BASIC);
    curl_easy_setopt(c, CURLOPT_USERPWD, "ticket:s3cret-P@ss");
    for (auto _ : state) {
        body.clear();
        long status = 0;
        // A refused login arrives as a completed transfer with status 401, so the status has to be
        // tested besides the curl result.
        if (curl_easy_perform(c) != CURLE_OK ||
            (curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status), status != 200)) {
            state.SkipWithError("request failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    curl_easy_cleanup(c);
}

#endif

} // namespace

// The second macro argument becomes part of the row's name, as in Sarvik_KeepAliveGet/page34, and
// the rest go to the function. Real time is used because much of each request is spent waiting for
// the server process, which this thread's CPU time would leave out.
BENCHMARK_CAPTURE(Sarvik_KeepAliveGet, page34, "/small.html", false)->UseRealTime();
BENCHMARK_CAPTURE(Sarvik_KeepAliveGet, pdf200k, "/ticket.pdf", false)->UseRealTime();
BENCHMARK_CAPTURE(Sarvik_KeepAliveGet, page34_tls, "/small.html", true)->UseRealTime();
BENCHMARK_CAPTURE(Sarvik_KeepAliveGet, pdf200k_tls, "/ticket.pdf", true)->UseRealTime();
BENCHMARK_CAPTURE(Sarvik_BigDownload, toFile, true)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Sarvik_BigDownload, toMemory, false)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Sarvik_JsonPost, plain, false)->UseRealTime();
BENCHMARK_CAPTURE(Sarvik_JsonPost, tls, true)->UseRealTime();
BENCHMARK_CAPTURE(Sarvik_PostFromMemory, sdkSendBuffer, false)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Sarvik_PostFromMemory, kernelSendBuffer, true)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Sarvik_Multipart, sdkSendBuffer, false)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Sarvik_Multipart, kernelSendBuffer, true)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Sarvik_PutFile)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Sarvik_AuthGet, basic_tls, false)->UseRealTime();
BENCHMARK_CAPTURE(Sarvik_AuthGet, digest, true)->UseRealTime();
BENCHMARK(Sarvik_S3PutFile)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Sarvik_S3Get)->UseRealTime()->Unit(benchmark::kMillisecond);
// The fixed count makes both clients send the same 1000 small PUTs, where the library would
// otherwise choose a count for each by its speed.
BENCHMARK(Sarvik_S3SmallPuts)->UseRealTime()->Iterations(1000);
#ifdef SARVIK_BENCH_LIBCURL
BENCHMARK_CAPTURE(Libcurl_KeepAliveGet, page34, "/small.html", false)->UseRealTime();
BENCHMARK_CAPTURE(Libcurl_KeepAliveGet, pdf200k, "/ticket.pdf", false)->UseRealTime();
BENCHMARK_CAPTURE(Libcurl_KeepAliveGet, page34_tls, "/small.html", true)->UseRealTime();
BENCHMARK_CAPTURE(Libcurl_KeepAliveGet, pdf200k_tls, "/ticket.pdf", true)->UseRealTime();
BENCHMARK_CAPTURE(Libcurl_BigDownload, toFile, true)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Libcurl_BigDownload, toMemory, false)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Libcurl_JsonPost, plain, false)->UseRealTime();
BENCHMARK_CAPTURE(Libcurl_JsonPost, tls, true)->UseRealTime();
// The flag is sameRequest, so false keeps libcurl's own Expect header and true removes it.
BENCHMARK_CAPTURE(Libcurl_PostFromMemory, expect100, false)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Libcurl_PostFromMemory, sameRequest, true)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Libcurl_Multipart, expect100, false)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Libcurl_Multipart, sameRequest, true)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Libcurl_PutFile)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Libcurl_AuthGet, basic_tls, false)->UseRealTime();
BENCHMARK_CAPTURE(Libcurl_AuthGet, digest, true)->UseRealTime();
// The case name is only turned into text by the macro, so the keywords signed and unsigned can
// serve as names.
BENCHMARK_CAPTURE(Libcurl_S3PutFile, signed, true)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Libcurl_S3PutFile, unsigned, false)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Libcurl_S3Get)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Libcurl_S3SmallPuts)->UseRealTime()->Iterations(1000);
#endif

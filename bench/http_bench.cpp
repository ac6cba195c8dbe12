// HTTP against nginx on loopback: keep-alive GETs per second for a 34-byte page and a 200 KB PDF,
// plain and HTTPS, a 100 MB download into memory and into a file; and uploads to a location that
// reads and discards bodies: small JSON POSTs on keep-alive (plain and HTTPS), a 10 MB POST from
// memory, a multipart/form-data POST of three 1 MB parts and a 256 MB PUT from a file. The SDK's
// client runs beside libcurl driving one reused easy handle. Each run reports its peak resident
// set (peakRssMB, the high-water mark reset before the run). Authenticated keep-alive GETs: Basic
// over HTTPS (nginx auth_basic) and Digest (lighttpd).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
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

#include "benchnet.h"
#include "sdk/core/clsbindata.h"
#include "sdk/core/log.h"
#include "sdk/http/clshttp.h"
#include "sdk/http/clshttprequest.h"
#include "sdk/http/clshttpresponse.h"

#ifdef SARVIK_BENCH_LIBCURL
#include <curl/curl.h>
#endif

using namespace sarvik;
using benchnet::freePort;

namespace {

constexpr size_t kBigBytes = 100u << 20;
constexpr size_t kPostBytes = 10u << 20;
constexpr size_t kPartBytes = 1u << 20;
constexpr size_t kPutBytes = 256u << 20;
const char *const kJson = "{\"reservation\":\"A-1029\",\"seats\":[\"R4-12\",\"R4-13\"],\"paid\":true}";

// nginx serving the documents from a folder of its own, for the whole run.
class Nginx {
public:
    Nginx() {
        char tmpl[] = "/tmp/sarvik-http-bench-XXXXXX";
        if (!mkdtemp(tmpl)) return;
        m_dir = tmpl;
        const std::string html = m_dir + "/html";
        std::system(("mkdir -p " + html).c_str());
        std::ofstream(html + "/small.html", std::ios::binary) << "<html><body>tickets</body></html>\n";
        std::string pdf = "%PDF-1.4\n";
        std::mt19937 gen(29);
        while (pdf.size() < 200000)
            pdf.push_back(static_cast<char>(gen() & 0xff));
        std::ofstream(html + "/ticket.pdf", std::ios::binary) << pdf;
        {
            std::ofstream big(html + "/big.bin", std::ios::binary);
            const std::string block(1 << 20, 'b');
            for (size_t i = 0; i < kBigBytes / block.size(); ++i)
                big << block;
        }
        const std::string subj = "-subj /CN=localhost -addext subjectAltName=DNS:localhost";
        std::system(("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -keyout " + m_dir + "/k.pem -out " + m_dir +
                     "/c.pem " + subj + " >/dev/null 2>&1")
                        .c_str());
        std::system(("mkdir -p " + html + "/basic && cp " + html + "/small.html " + html +
                     "/basic/ && printf 'ticket:%s\\n' \"$(openssl passwd -apr1 's3cret-P@ss')\" > " + m_dir +
                     "/htpasswd")
                        .c_str());
        std::system(("chmod -R a+rX " + m_dir).c_str());
        m_port = freePort();
        m_tlsPort = freePort();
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
            _exit(127);
        }
        for (int i = 0; i < 500 && !benchnet::accepts(m_port); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ~Nginx() {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
        if (!m_dir.empty()) std::system(("rm -rf " + m_dir).c_str());
    }
    bool up() const { return m_pid > 0 && benchnet::accepts(m_port); }
    std::string url(const std::string &path, bool tls) const {
        return (tls ? "https://localhost:" + std::to_string(m_tlsPort) : "http://127.0.0.1:" + std::to_string(m_port)) +
               path;
    }
    std::string dir() const { return m_dir; }
    // The 256 MB upload, made on first use.
    std::string putFile() {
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
    static Nginx server;
    return server;
}

// lighttpd asking for Digest credentials (SHA-256 and MD5 offered) on /secret/, for the whole run.
class Lighttpd {
public:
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

// The URL of an authenticated keep-alive GET: Basic over HTTPS on nginx, Digest on lighttpd.
bool authUrl(benchmark::State &state, bool digest, std::string &url) {
    if (digest ? !lighttpd().up() : !nginx().up()) {
        state.SkipWithError("the server did not start");
        return false;
    }
    url = digest ? lighttpd().url() : nginx().url("/basic/small.html", true);
    return true;
}

void resetPeakRss() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

double peakRssMb() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
    return 0;
}

bool ready(benchmark::State &state) {
    if (nginx().up()) return true;
    state.SkipWithError("nginx did not start");
    return false;
}

// ---- the SDK's client ----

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
    XString url(nginx().url("/big.bin", false).c_str()), path((nginx().dir() + "/out-sarvik.bin").c_str());
    resetPeakRss();
    for (auto _ : state) {
        bool ok;
        if (toFile) {
            ok = http->Download(url, path, nullptr);
        } else {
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
template <class Send> void sarvikUpload(benchmark::State &state, size_t bytesPerRequest, Send send) {
    if (!ready(state)) return;
    ClsHttp *http = ClsHttp::createNewObject();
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

bool answered204(ClsHttpResponse *r) {
    const bool ok = r && r->get_StatusCode() == 204;
    if (r) r->decRefCount();
    return ok;
}

void Sarvik_JsonPost(benchmark::State &state, bool tls) {
    XString url(nginx().url("/sink", tls).c_str()), json(kJson);
    sarvikUpload(state, std::strlen(kJson),
                 [&](ClsHttp &http) { return answered204(http.PostJson(url, json, nullptr)); });
}

void Sarvik_PostFromMemory(benchmark::State &state) {
    XString url(nginx().url("/sink", false).c_str()), verb("POST"), type("application/octet-stream");
    DataBuffer body;
    if (!body.appendByteN('m', kPostBytes)) return;
    sarvikUpload(state, kPostBytes, [&](ClsHttp &http) {
        return answered204(http.PBinary(verb, url, body, type, false, false, nullptr));
    });
}

void Sarvik_Multipart(benchmark::State &state) {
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
    sarvikUpload(state, 3 * kPartBytes, [&](ClsHttp &http) {
        return answered204(http.SynchronousRequest(host, port, false, *form, nullptr));
    });
    form->decRefCount();
}

void Sarvik_PutFile(benchmark::State &state) {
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

size_t toString(char *p, size_t size, size_t n, void *userdata) {
    static_cast<std::string *>(userdata)->append(p, size * n);
    return size * n;
}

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
            curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, nullptr);
            curl_easy_setopt(c, CURLOPT_WRITEDATA, f);
            rc = curl_easy_perform(c);
            std::fclose(f);
        } else {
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

size_t discard(char *, size_t size, size_t n, void *) {
    return size * n;
}

// One upload per iteration on the reused handle; the handle is set up by the caller.
void curlUpload(benchmark::State &state, CURL *c, size_t bytesPerRequest) {
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
    resetPeakRss();
    for (auto _ : state) {
        long status = 0;
        if (curl_easy_perform(c) != CURLE_OK ||
            (curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status), status != 204)) {
            state.SkipWithError("upload failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytesPerRequest));
    state.counters["peakRssMB"] = peakRssMb();
}

void Libcurl_JsonPost(benchmark::State &state, bool tls) {
    if (!ready(state)) return;
    CURL *c = easy(nginx().url("/sink", tls));
    curl_slist *fields = curl_slist_append(nullptr, "Content-Type: application/json");
    fields = curl_slist_append(fields, "Accept: application/json");
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, fields);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, kJson);
    curlUpload(state, c, std::strlen(kJson));
    curl_easy_cleanup(c);
    curl_slist_free_all(fields);
}

void Libcurl_PostFromMemory(benchmark::State &state) {
    if (!ready(state)) return;
    const std::string body(kPostBytes, 'm');
    CURL *c = easy(nginx().url("/sink", false));
    curl_slist *fields = curl_slist_append(nullptr, "Content-Type: application/octet-stream");
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, fields);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curlUpload(state, c, kPostBytes);
    curl_easy_cleanup(c);
    curl_slist_free_all(fields);
}

void Libcurl_Multipart(benchmark::State &state) {
    if (!ready(state)) return;
    const std::string part(kPartBytes, 'f');
    CURL *c = easy(nginx().url("/sink", false));
    curl_mime *mime = curl_mime_init(c);
    for (const char *name : {"ticket1", "ticket2", "ticket3"}) {
        curl_mimepart *p = curl_mime_addpart(mime);
        curl_mime_name(p, name);
        curl_mime_data(p, part.data(), part.size());
    }
    curl_easy_setopt(c, CURLOPT_MIMEPOST, mime);
    curlUpload(state, c, 3 * kPartBytes);
    curl_easy_cleanup(c);
    curl_mime_free(mime);
}

size_t readFile(char *p, size_t size, size_t n, void *userdata) {
    return std::fread(p, size, n, static_cast<FILE *>(userdata));
}

void Libcurl_PutFile(benchmark::State &state) {
    if (!ready(state)) return;
    const std::string path = nginx().putFile();
    CURL *c = easy(nginx().url("/sink", false));
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(kPutBytes));
    curl_easy_setopt(c, CURLOPT_READFUNCTION, readFile);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
    resetPeakRss();
    for (auto _ : state) {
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

BENCHMARK_CAPTURE(Sarvik_KeepAliveGet, page34, "/small.html", false)->UseRealTime();
BENCHMARK_CAPTURE(Sarvik_KeepAliveGet, pdf200k, "/ticket.pdf", false)->UseRealTime();
BENCHMARK_CAPTURE(Sarvik_KeepAliveGet, page34_tls, "/small.html", true)->UseRealTime();
BENCHMARK_CAPTURE(Sarvik_KeepAliveGet, pdf200k_tls, "/ticket.pdf", true)->UseRealTime();
BENCHMARK_CAPTURE(Sarvik_BigDownload, toFile, true)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Sarvik_BigDownload, toMemory, false)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Sarvik_JsonPost, plain, false)->UseRealTime();
BENCHMARK_CAPTURE(Sarvik_JsonPost, tls, true)->UseRealTime();
BENCHMARK(Sarvik_PostFromMemory)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Sarvik_Multipart)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Sarvik_PutFile)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Sarvik_AuthGet, basic_tls, false)->UseRealTime();
BENCHMARK_CAPTURE(Sarvik_AuthGet, digest, true)->UseRealTime();
#ifdef SARVIK_BENCH_LIBCURL
BENCHMARK_CAPTURE(Libcurl_KeepAliveGet, page34, "/small.html", false)->UseRealTime();
BENCHMARK_CAPTURE(Libcurl_KeepAliveGet, pdf200k, "/ticket.pdf", false)->UseRealTime();
BENCHMARK_CAPTURE(Libcurl_KeepAliveGet, page34_tls, "/small.html", true)->UseRealTime();
BENCHMARK_CAPTURE(Libcurl_KeepAliveGet, pdf200k_tls, "/ticket.pdf", true)->UseRealTime();
BENCHMARK_CAPTURE(Libcurl_BigDownload, toFile, true)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Libcurl_BigDownload, toMemory, false)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Libcurl_JsonPost, plain, false)->UseRealTime();
BENCHMARK_CAPTURE(Libcurl_JsonPost, tls, true)->UseRealTime();
BENCHMARK(Libcurl_PostFromMemory)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Libcurl_Multipart)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Libcurl_PutFile)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Libcurl_AuthGet, basic_tls, false)->UseRealTime();
BENCHMARK_CAPTURE(Libcurl_AuthGet, digest, true)->UseRealTime();
#endif

// The HTTP API client and the exported HTTP client against real servers that
// no one here wrote: lighttpd and Apache with Basic and Digest authentication,
// and openssl s_server for the client's TLS 1.2 policy. Each skips, saying
// why, only when its server is not installed or cannot start.
#include <gtest/gtest.h>
#include <json/json.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>

#include "HttpAPI/http_client.h"
#include "kavro.h"
#include "runtime/runtime.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using qx::http_err;
using kavro::test::write_file;

constexpr const char* kUser = "viewer";
constexpr const char* kPassword = "s3cret-pw";
constexpr const char* kRealm = "kavro";
// A second realm for SHA-256, so that one htdigest file can hold both hashes of the same user
// under different user:realm keys.
constexpr const char* kRealmSha = "kavro256";
constexpr const char* kSecret = "the protected text\n";

bool have_program(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

// A loopback port free at the moment of asking.
std::uint16_t spare_port() {
  // sin_port stays zero from the initialiser, so bind lets the kernel pick the port and
  // getsockname reads it back. If either call fails, the result is 0. The socket is closed before
  // returning so that a server can bind the port itself.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  std::uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

// Waits until something accepts TCP connections on the port.
bool wait_listening(std::uint16_t port, int ms = 5000) {
  // The steady clock keeps the deadline unaffected by changes to the system time.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    // Each attempt takes a new socket, because one whose connect failed can't portably be used for
    // another try. With the 20 ms pause, the default 5000 ms allows about 250 attempts at most.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (up) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Writes two lowercase digits per byte, high half first: 0xAF becomes "af". Lowercase matters
// because Digest authentication hashes this text again.
std::string hex(const unsigned char* p, unsigned n) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out += d[p[i] >> 4];
    out += d[p[i] & 15];
  }
  return out;
}

std::string digest_hex(const std::string& text, const EVP_MD* md) {
  // EVP_MAX_MD_SIZE has room for any digest, and n receives the real length: 16 bytes for MD5 give
  // 32 digits, 32 bytes for SHA-256 give 64.
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(text.data(), text.size(), out, &n, md, nullptr);
  return hex(out, n);
}

// "user:realm:H(user:realm:password)", the htdigest line.
std::string htdigest_line(const char* realm, const EVP_MD* md) {
  // The realm goes into the hash, so it must be exactly the realm the server's configuration
  // announces. Otherwise even the right password is refused.
  const std::string a1 = std::string(kUser) + ":" + realm + ":" + kPassword;
  return std::string(kUser) + ":" + realm + ":" + digest_hex(a1, md) + "\n";
}

// "user:{SHA}base64(sha1(password))", an htpasswd line.
std::string htpasswd_line() {
  unsigned char sha[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(kPassword), std::strlen(kPassword), sha);
  // The 20 bytes of a SHA-1 become 28 base64 characters, and EVP_EncodeBlock adds a terminating
  // zero, so the buffer can be read as a C string.
  unsigned char b64[64] = {};
  EVP_EncodeBlock(b64, sha, SHA_DIGEST_LENGTH);
  return std::string(kUser) + ":{SHA}" + reinterpret_cast<char*>(b64) + "\n";
}

// Puts the same file into each area, so the areas differ only in the authentication that the
// server's configuration attaches to their paths.
void make_docroot(const fs::path& root) {
  for (const char* area : {"basic", "digest", "sha256"}) {
    fs::create_directories(root / area);
    write_file(root / area / "secret.txt", kSecret);
  }
}

struct answer {
  // Starts at 1, which is neither success nor one of the client's negative codes, so a callback
  // that never ran can't pass for a result.
  int error = 1;
  unsigned status = 0;
  std::string body;
};

// One GET through qx::http_client.
answer fetch(std::uint16_t port, const std::string& target, const char* password, bool https = false) {
  auto client = std::make_shared<qx::http_get_client>("external");
  qx::http_client_params p;
  p.host = "127.0.0.1";
  p.port = port;
  p.user = kUser;
  p.password = password;
  client->set_params(p);
  qx::http_post_request r;
  r.target = target;
  r.https = https;
  answer a;
  // The callback writes to the local answer by reference, and the answer is read as soon as
  // sync_post returns. This relies on the callback having run by then.
  client->sync_post(r, [&](const boost::system::error_code& e, const boost::system::error_code&,
                           const qx::http_response& res) {
    a.error = e.value();
    a.status = res.result_int();
    a.body = res.body();
  });
  client->stop("external", false);
  return a;
}

// Carries the result from the export's callback to the waiting test. The mutex guards json and
// done, and done tells a real wake-up from a spurious one.
struct host_answer {
  std::mutex m;
  std::condition_variable cv;
  std::string json;
  bool done = false;
};

void on_result(const KavroHttpClientResult* r, void*) {
  auto* h = static_cast<host_answer*>(r->user);
  std::lock_guard<std::mutex> g(h->m);
  // Copies the text into the test's own string, so nothing here depends on the lifetime of r.
  // Notifying with the lock still held means the waiter can't leave its wait, and go on to destroy
  // the condition variable, before this call is finished with it.
  h->json = r->json;
  h->done = true;
  h->cv.notify_all();
}

// One request through the export; the parsed result text.
Json::Value export_fetch(const std::string& url, std::uint8_t method, const char* password) {
  // Lives on this stack frame while p.user points to it, so the client is stopped below before the
  // frame ends.
  host_answer h;
  KavroHttpClientParam p{};
  p.url = url.c_str();
  p.method = method;
  p.callback = on_result;
  p.user = &h;
  p.user_name = kUser;
  p.password = password;
  void* handle = KavroStartHttpClient(&p);
  Json::Value v;
  // A null Json value reads as "" and 0 for any field, so a failed start shows up as failed checks
  // in check_areas.
  if (handle == nullptr) return v;
  {
    std::unique_lock<std::mutex> lock(h.m);
    // The predicate also covers a callback that ran before the wait began. After ten seconds
    // without one, json is still empty and the fields read as missing.
    h.cv.wait_for(lock, std::chrono::seconds(10), [&] { return h.done; });
  }
  KavroStopHttpClient(&handle);
  std::istringstream in(h.json);
  Json::CharReaderBuilder b;
  std::string errs;
  Json::parseFromStream(b, in, &v, &errs);
  return v;
}

// Brings the library up and down around each test and gives it a scratch directory for the
// document root, password files, configuration and logs.
class ExternalServers : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(KavroInit(), 1);
    // Apache drops its privileges and must still read the files.
    fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
  }
  // GoogleTest runs this even when SetUp or the body skips, so a skipped test still pairs its
  // KavroInit with a release.
  void TearDown() override { EXPECT_EQ(KavroRelease(), 0); }

  // Every area through both clients: the right password gets the file on the
  // first 401 retry, a wrong one ends in the refusal of the retried request.
  void check_areas(std::uint16_t port, const std::vector<const char*>& areas, bool https = false) {
    const std::string base = std::string(https ? "https" : "http") + "://127.0.0.1:" + std::to_string(port);
    for (const char* area : areas) {
      SCOPED_TRACE(area);
      const std::string target = std::string("/") + area + "/secret.txt";
      const auto good = fetch(port, target, kPassword, https);
      EXPECT_EQ(good.error, 0);
      EXPECT_EQ(good.status, 200u);
      EXPECT_EQ(good.body, kSecret);
      const auto bad = fetch(port, target, "wrong", https);
      EXPECT_EQ(bad.error, static_cast<int>(http_err::generate_auth_err));

      // Method 0 is the GET and 1 the POST further down.
      const auto get = export_fetch(base + target, 0, kPassword);
      EXPECT_EQ(get["status"].asString(), "success");
      EXPECT_EQ(get["http_code"].asUInt(), 200u);
      EXPECT_EQ(get["http_body"].asString(), kSecret);
      // What a server does with a POST to a static file is its own affair; the
      // credentials were taken when the answer is anything but a 401.
      const auto post = export_fetch(base + target, 1, kPassword);
      // Both checks are needed: 0 is what a request without any answer yields, and it would pass
      // the comparison with 401 alone.
      EXPECT_NE(post["http_code"].asUInt(), 401u);
      EXPECT_NE(post["http_code"].asUInt(), 0u);
      const auto refused = export_fetch(base + target, 0, "wrong");
      // The code 0 below would also fit a request that never started, so this text is what proves
      // the refusal. The server's 401 isn't passed on as the http_code.
      EXPECT_EQ(refused["status"].asString(), "generate_auth_err");
      EXPECT_EQ(refused["http_code"].asUInt(), 0u);
    }
  }

  // As a base class member it outlives the members of derived fixtures, so the files are still
  // there while a server object is destroyed.
  kavro::test::scratch_dir dir_;
};

// lighttpd holds back its answer to refused credentials for a while, so each
// area is a case of its own.
class Lighttpd : public ExternalServers {
 protected:
  // Starts lighttpd with the three areas on a plain port and, when a
  // certificate can be made, the same areas over TLS on a second port.
  void SetUp() override {
    // Comes before any skip, because TearDown runs after a skip too and releases the library.
    ExternalServers::SetUp();
    const std::string bin = "/usr/sbin/lighttpd";
    if (!have_program(bin)) GTEST_SKIP() << "lighttpd is not installed (scripts/setup.sh installs it)";
    kavro::test::self_signed_cert cert(dir_.path());
    const fs::path root = dir_ / "www";
    make_docroot(root);
    write_file(dir_ / "users.htdigest", htdigest_line(kRealm, EVP_md5()) + htdigest_line(kRealmSha, EVP_sha256()));
    port_ = spare_port();
    // Port 0 marks that there is no TLS listener, and the TLS test skips on it.
    tls_port_ = cert.ok ? spare_port() : 0;
    std::ostringstream conf;
    conf << "server.modules = (\"mod_auth\", \"mod_authn_file\"" << (cert.ok ? ", \"mod_openssl\"" : "") << ")\n"
         << "server.document-root = \"" << root.string() << "\"\n"
         << "server.bind = \"127.0.0.1\"\n"
         << "server.port = " << port_ << "\n"
         << "server.errorlog = \"" << (dir_ / "lighttpd-error.log").string() << "\"\n"
         << "auth.backend = \"htdigest\"\n"
         << "auth.backend.htdigest.userfile = \"" << (dir_ / "users.htdigest").string() << "\"\n"
         << "auth.require = (\n"
         << "  \"/basic/\" => (\"method\" => \"basic\", \"realm\" => \"" << kRealm
         << "\", \"require\" => \"valid-user\"),\n"
         << "  \"/digest/\" => (\"method\" => \"digest\", \"realm\" => \"" << kRealm
         << "\", \"algorithm\" => \"MD5\", \"require\" => \"valid-user\"),\n"
         << "  \"/sha256/\" => (\"method\" => \"digest\", \"realm\" => \"" << kRealmSha
         << "\", \"algorithm\" => \"SHA-256\", \"require\" => \"valid-user\"),\n"
         << ")\n";
    // The socket condition opens a second listener. It sets only the TLS options, while the
    // document root and the auth rules above apply to it as well.
    if (cert.ok)
      conf << "$SERVER[\"socket\"] == \"127.0.0.1:" << tls_port_ << "\" {\n"
           << "  ssl.engine = \"enable\"\n"
           << "  ssl.pemfile = \"" << cert.cert.string() << "\"\n"
           << "  ssl.privkey = \"" << cert.key.string() << "\"\n"
           << "}\n";
    write_file(dir_ / "lighttpd.conf", conf.str());
    // With -D lighttpd stays in the foreground, so the child held here is the server itself and
    // not a launcher that exits at once.
    server_ = std::make_unique<kavro::test::child_process>(
        std::vector<std::string>{bin, "-D", "-f", (dir_ / "lighttpd.conf").string()});
    // Waits for the plain port only. The TLS test waits for its own port, so trouble there doesn't
    // skip the other cases.
    if (!server_->started() || !wait_listening(port_))
      GTEST_SKIP() << "lighttpd did not start: " << kavro::test::read_file(dir_ / "lighttpd-error.log");
  }
  void TearDown() override {
    // Lets go of the server before the library is released. The pointer is still null if SetUp
    // skipped early, and reset accepts that.
    server_.reset();
    ExternalServers::TearDown();
  }
  std::uint16_t port_ = 0, tls_port_ = 0;
  std::unique_ptr<kavro::test::child_process> server_;
};

TEST_F(Lighttpd, TakesBasic) { check_areas(port_, {"basic"}); }
TEST_F(Lighttpd, TakesDigestMd5) { check_areas(port_, {"digest"}); }
TEST_F(Lighttpd, TakesDigestSha256) { check_areas(port_, {"sha256"}); }
TEST_F(Lighttpd, TakesDigestOverTls) {
  // The zero test comes first, so a missing certificate skips at once instead of waiting out the
  // five seconds.
  if (tls_port_ == 0 || !wait_listening(tls_port_)) GTEST_SKIP() << "lighttpd has no TLS port here";
  check_areas(tls_port_, {"digest"}, true);
}

// Apache's Digest module offers qop "auth" by default, so the client has to answer with a nonce
// count and a client nonce. Only MD5 is set up for Digest here.
TEST_F(ExternalServers, ApacheTakesBasicAndDigestWithQop) {
  const std::string bin = "/usr/sbin/apache2";
  const std::string modules = "/usr/lib/apache2/modules";
  if (!have_program(bin) || !fs::exists(modules + "/mod_auth_digest.so"))
    GTEST_SKIP() << "apache2 with mod_auth_digest is not installed (scripts/setup.sh installs it)";
  const fs::path root = dir_ / "www";
  make_docroot(root);
  write_file(dir_ / "users.htdigest", htdigest_line(kRealm, EVP_md5()));
  write_file(dir_ / "users.htpasswd", htpasswd_line());
  const std::uint16_t port = spare_port();
  std::ostringstream conf;
  // The pid file, runtime directory and error log all go to the scratch directory, apart from any
  // Apache already installed and running on the machine.
  conf << "ServerRoot \"" << dir_.path().string() << "\"\n"
       << "ServerName localhost\n"
       << "Listen 127.0.0.1:" << port << "\n"
       << "PidFile \"" << (dir_ / "httpd.pid").string() << "\"\n"
       << "DefaultRuntimeDir \"" << dir_.path().string() << "\"\n"
       << "ErrorLog \"" << (dir_ / "apache-error.log").string() << "\"\n";
  // Each name gives both the module symbol and its file: auth_basic becomes auth_basic_module in
  // mod_auth_basic.so.
  for (const char* m : {"mpm_prefork", "authn_core", "authn_file", "authz_core", "authz_user", "auth_basic",
                        "auth_digest"})
    conf << "LoadModule " << m << "_module " << modules << "/mod_" << m << ".so\n";
  // The root is open to everyone, and the sections for the two deeper directories replace that
  // with valid-user. The sha256 area gets no such section and stays open, so it is left out of the
  // check below.
  conf << "User www-data\nGroup www-data\n"
       << "DocumentRoot \"" << root.string() << "\"\n"
       << "<Directory \"" << root.string() << "\">\n  Require all granted\n</Directory>\n"
       << "<Directory \"" << (root / "digest").string() << "\">\n"
       << "  AuthType Digest\n  AuthName \"" << kRealm << "\"\n  AuthDigestDomain /digest/\n"
       << "  AuthDigestProvider file\n  AuthUserFile \"" << (dir_ / "users.htdigest").string() << "\"\n"
       << "  Require valid-user\n</Directory>\n"
       << "<Directory \"" << (root / "basic").string() << "\">\n"
       << "  AuthType Basic\n  AuthName \"" << kRealm << "\"\n  AuthBasicProvider file\n"
       << "  AuthUserFile \"" << (dir_ / "users.htpasswd").string() << "\"\n"
       << "  Require valid-user\n</Directory>\n";
  write_file(dir_ / "apache.conf", conf.str());
  // -X runs Apache as a single process that doesn't detach, so the child is the server itself.
  kavro::test::child_process server({bin, "-X", "-f", (dir_ / "apache.conf").string()});
  if (!server.started() || !wait_listening(port))
    GTEST_SKIP() << "apache2 did not start: " << kavro::test::read_file(dir_ / "apache-error.log");
  check_areas(port, {"basic", "digest"});
}

// openssl s_server on a loopback port, answering GET with its status page.
struct s_server {
  s_server(const kavro::test::self_signed_cert& c, const std::vector<std::string>& flags) {
    // Port 0 lets s_server choose a free port, which it then prints. This avoids picking one
    // beforehand.
    std::vector<std::string> argv = {"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", c.cert.string(),
                                     "-key", c.key.string(), "-www"};
    argv.insert(argv.end(), flags.begin(), flags.end());
    proc = std::make_unique<kavro::test::child_process>(argv);
    std::string line;
    while (proc->read_line(line, 5000)) {
      const auto at = line.find("ACCEPT 127.0.0.1:");
      if (at != std::string::npos) {
        port = static_cast<std::uint16_t>(std::stoi(line.substr(at + 17)));
        break;
      }
    }
  }
  std::unique_ptr<kavro::test::child_process> proc;
  std::uint16_t port = 0;
};

// True when a handshake over the library's TLS 1.1-and-later context succeeds:
// the server itself is reachable, so a refusal is our client's policy.
bool reachable_over_wide_context(std::uint16_t port) {
  // Nothing runs this io_context, because connect and handshake are the blocking forms.
  boost::asio::io_context io;
  boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream(io, kavro::tls_client_context());
  boost::system::error_code ec;
  stream.lowest_layer().connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
  // Runs only after a successful connect, so ec keeps the first error and either failure gives
  // false.
  if (!ec) stream.handshake(boost::asio::ssl::stream_base::client, ec);
  return !ec;
}

TEST_F(ExternalServers, ClientSpeaksTls12Only) {
  kavro::test::self_signed_cert cert(dir_.path());
  if (!cert.ok) GTEST_SKIP() << "the openssl tool could not make a certificate";
  struct Case {
    std::vector<std::string> flags;
    http_err expected;
    const char* why;
  };
  // Each flag set limits the server to one protocol version. OpenSSL can itself refuse TLS 1.1 at
  // higher security levels, so level 0 is needed to make the server accept it.
  const Case cases[] = {
      {{"-tls1_2"}, http_err::operation_success, "TLS 1.2"},
      {{"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"}, http_err::handshake_err, "TLS 1.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // A new server for each case, gone at the end of the iteration.
    s_server srv(cert, c.flags);
    if (srv.port == 0) GTEST_SKIP() << "openssl s_server did not start";
    // A server that refuses TLS 1.1 itself would also give handshake_err, and the case would pass
    // for the wrong reason. The wider context must get through first.
    if (c.expected == http_err::handshake_err) {
      ASSERT_TRUE(reachable_over_wide_context(srv.port));
    }
    // s_server asks for no credentials, so the password is empty.
    const auto got = fetch(srv.port, "/", "", true);
    EXPECT_EQ(got.error, static_cast<int>(c.expected));
    if (c.expected == http_err::operation_success) {
      EXPECT_EQ(got.status, 200u);
      // The status page names the negotiated protocol, so this confirms the version really used
      // and not just that some handshake succeeded.
      EXPECT_NE(got.body.find("TLSv1.2"), std::string::npos);
    }
  }
}

}  // namespace

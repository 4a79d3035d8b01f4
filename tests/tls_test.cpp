// The two client contexts against a real TLS server that no one here wrote.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>

#include "runtime/runtime.h"
#include "support/test_support.h"

using boost::asio::ip::tcp;
namespace ssl = boost::asio::ssl;

namespace {

// openssl s_server on a free loopback port, speaking only what `version_flags` allow.
struct tls_server {
  // Port 0 lets the system pick a free port, and s_server prints the one it got. The constructor
  // reads its output up to that line, so the server is listening by then; if the line never comes,
  // port stays 0, which the test checks before it connects.
  tls_server(const kavro::test::self_signed_cert& c, const std::vector<std::string>& version_flags) {
    std::vector<std::string> argv = {"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", c.cert.string(),
                                     "-key", c.key.string()};
    argv.insert(argv.end(), version_flags.begin(), version_flags.end());
    proc = std::make_unique<kavro::test::child_process>(argv);
    std::string line;
    while (proc->read_line(line, 5000)) {
      const auto at = line.find("ACCEPT 127.0.0.1:");
      if (at != std::string::npos) {
        port = static_cast<unsigned short>(std::stoi(line.substr(at + 17)));
        break;
      }
    }
  }
  std::unique_ptr<kavro::test::child_process> proc;
  unsigned short port = 0;
};

// The protocol a handshake over `ctx` settled on, or "" when it failed.
std::string handshake(ssl::context& ctx, unsigned short port) {
  boost::asio::io_context io;
  ssl::stream<tcp::socket> stream(io, ctx);
  boost::system::error_code ec;
  stream.lowest_layer().connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
  // A failed connect returns a text of its own, because "" is what some cases expect: a server
  // that is down would otherwise pass for a refused handshake.
  if (ec) return "connect failed: " + ec.message();
  stream.handshake(ssl::stream_base::client, ec);
  if (ec) return "";
  std::string version = SSL_get_version(stream.native_handle());
  stream.shutdown(ec);
  return version;
}

}  // namespace

TEST(TlsContexts, WhichContextReachesWhichServer) {
  kavro::test::scratch_dir dir;
  kavro::test::self_signed_cert cert(dir.path());
  if (!cert.ok) GTEST_SKIP() << "the openssl tool could not make a certificate";

  struct Case {
    const char* why;
    std::vector<std::string> server;
    std::string any;    // through tls_client_context
    std::string tls12;  // through tls12_client_context
  };
  // The server's security level is lowered for TLS 1.1 and 1.0 since OpenSSL may refuse both at
  // its default. The 1.1 row can thus connect, and the blank in the 1.0 row comes from the
  // client's own limit.
  const Case cases[] = {
      {"TLS 1.3 only", {"-tls1_3"}, "TLSv1.3", ""},
      {"TLS 1.2 only", {"-tls1_2"}, "TLSv1.2", "TLSv1.2"},
      {"TLS 1.1 only", {"-tls1_1", "-cipher", "DEFAULT:@SECLEVEL=0"}, "TLSv1.1", ""},
      {"TLS 1.0 only", {"-tls1", "-cipher", "DEFAULT:@SECLEVEL=0"}, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    tls_server server(cert, c.server);
    ASSERT_NE(server.port, 0) << "openssl s_server did not start";
    EXPECT_EQ(handshake(kavro::tls_client_context(), server.port), c.any);
    EXPECT_EQ(handshake(kavro::tls12_client_context(), server.port), c.tls12);
  }
}

TEST(TlsContexts, VerifyNothingAndAreBuiltOnce) {
  // Equal addresses show that both calls hand out the same context, so a change made through one
  // caller would reach the others.
  EXPECT_EQ(&kavro::tls_client_context(), &kavro::tls_client_context());
  EXPECT_EQ(&kavro::tls12_client_context(), &kavro::tls12_client_context());
  for (ssl::context* ctx : {&kavro::tls_client_context(), &kavro::tls12_client_context()}) {
    SSL_CTX* native = ctx->native_handle();
    EXPECT_EQ(SSL_CTX_get_verify_mode(native), SSL_VERIFY_NONE);
    const auto opts = SSL_CTX_get_options(native);
    EXPECT_TRUE(opts & SSL_OP_NO_COMPRESSION);
    EXPECT_TRUE(opts & SSL_OP_NO_SSLv3);
  }
  // These two settings explain the table above: the first context has TLS 1.0 switched off, and
  // the second stops at TLS 1.2, so it cannot meet a server that speaks only 1.3.
  EXPECT_TRUE(SSL_CTX_get_options(kavro::tls_client_context().native_handle()) & SSL_OP_NO_TLSv1);
  EXPECT_EQ(SSL_CTX_get_max_proto_version(kavro::tls12_client_context().native_handle()), TLS1_2_VERSION);
}

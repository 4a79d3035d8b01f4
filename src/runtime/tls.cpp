#include <openssl/err.h>
#include <openssl/ssl.h>

#include "runtime/runtime.h"

namespace kavro {
namespace {

namespace ssl = boost::asio::ssl;

// Both contexts verify nothing: devices present self-signed certificates. The
// verify callback the context already has is kept.
void verify_nothing(ssl::context& ctx) {
  SSL_CTX* native = ctx.native_handle();
  SSL_CTX_set_verify(native, SSL_VERIFY_NONE, SSL_CTX_get_verify_callback(native));
}

ssl::context make_tls12_client_context() {
  ERR_clear_error();
  ssl::context ctx(ssl::context::tlsv12_client);  // bounds 1.2..1.2 and no compression
  SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx.native_handle(), TLS1_2_VERSION);
  ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv3);
  verify_nothing(ctx);
  return ctx;
}

}  // namespace

ssl::context make_tls_client_context() {
  ERR_clear_error();
  ssl::context ctx(ssl::context::tls_client);  // no compression
  SSL_CTX* native = ctx.native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_VERSION);
  ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv3 | ssl::context::no_tlsv1);
  // Devices that speak TLS 1.1 only must stay reachable on this context, and the
  // system's default security level refuses TLS 1.1 outright.
  SSL_CTX_set_security_level(native, 0);
  verify_nothing(ctx);
  return ctx;
}

ssl::context& tls_client_context() {
  static ssl::context ctx = make_tls_client_context();
  return ctx;
}

ssl::context& tls12_client_context() {
  static ssl::context ctx = make_tls12_client_context();
  return ctx;
}

}  // namespace kavro

// The member templates of qx::private_client. Each body type is instantiated
// in a source file of its own (private_client.cpp, private_client_empty.cpp),
// so the two heavy instantiations compile side by side.
#pragma once

#include "HttpAPI/private_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <cstdio>
#include <cstring>

#include "protocol/protocol.h"
#include "runtime/runtime.h"
#include "runtime/time_source.h"

namespace qx {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;

namespace {

constexpr const char* kUserAgent = "Boost.Beast/266";

// Bytes read past one answer stay in the buffer for the next read; the parser
// consumes the rest as it goes, so the buffer never holds more than a head
// and one read's worth of body.
constexpr std::size_t kReadBufferLimit = 1024 * 1024;

std::int32_t or_default(std::int32_t value, std::int32_t fallback) { return value == 0 ? fallback : value; }

}  // namespace

template <class Body>
private_client<Body>::private_client(std::shared_ptr<owner_type> owner, http_post_request&& request, bool is_post)
    : io_(owner->io()),
      owner_(std::move(owner)),
      target_(std::move(request.target)),
      body_(std::move(request.body)),
      https_(request.https),
      is_post_(is_post),
      dbg_msg_(request.dbg_msg, strnlen(request.dbg_msg, sizeof request.dbg_msg)),
      buffer_(kReadBufferLimit),
      hold_(io_),
      connect_timeout_s_(or_default(request.connect_timeout_s, kDefaultConnectTimeoutS)),
      request_timeout_s_(or_default(request.request_timeout_s, kDefaultRequestTimeoutS)) {}

template <class Body>
private_client<Body>::~private_client() = default;

template <class Body>
void private_client<Body>::hold_until_closed() {
  hold_.cancel();
  hold_.expires_at(asio::steady_timer::time_point::max());
  hold_.async_wait([self = this->shared_from_this()](const error_code&) {});
}

template <class Body>
void private_client<Body>::set_timeout(std::int32_t seconds) {
  // A negative time-out from a caller's record would expire at once; treat it as
  // the smallest sensible one.
  tcp().expires_after(kavro::scaled(std::chrono::seconds(seconds > 0 ? seconds : 1)));
}

template <class Body>
void private_client<Body>::connect() {
  if (closed_) return;
  ++connects_;
  // The stream of an earlier connect (a 401 answered with "close") goes now.
  stream_ = std::make_unique<tls_stream>(io_, kavro::tls12_client_context());
  tls_up_ = false;
  buffer_.consume(buffer_.size());
  step_pending_ = true;
  set_timeout(connect_timeout_s_);
  tcp().async_connect(owner_->endpoints(),
                      [self = this->shared_from_this()](const error_code& ec, const asio::ip::tcp::endpoint&) {
                        self->on_connect(ec);
                      });
}

template <class Body>
void private_client<Body>::on_connect(const error_code& ec) {
  step_pending_ = false;
  if (closed_) return;
  if (!owner_->running()) return fail(http_err::app_stopped, zero_error_);
  if (ec) return fail(ec == beast::error::timeout ? http_err::connect_timeout : http_err::connect_err, ec);

  if (owner_->params().send_p2p_dbg_msg != 0 && !target_.empty()) {
    // The text is cut to what a 255-byte buffer holds; callers' targets and tags
    // stay far below that.
    char text[255];
    std::snprintf(text, sizeof text, "%s, dgb_msg:%s", target_.c_str(), dbg_msg_.empty() ? "empty" : dbg_msg_.c_str());
    dbg_frame_.assign(kavro::dbg_msg_size(text), 0);
    kavro::write_dbg_msg(text, dbg_frame_.data());
    // Written on the TCP socket itself, before any TLS byte: the P2P agent reads it
    // off the stream and forwards the rest. The connect deadline still bounds it.
    write_pending_ = true;
    asio::async_write(tcp(), asio::buffer(dbg_frame_),
                      [self = this->shared_from_this()](const error_code& e, std::size_t) { self->on_dbg_msg_written(e); });
    return;
  }
  after_connect();
}

template <class Body>
void private_client<Body>::on_dbg_msg_written(const error_code& ec) {
  write_pending_ = false;
  if (closed_) return;
  if (ec) return fail(http_err::write_err, ec);
  after_connect();
}

template <class Body>
void private_client<Body>::after_connect() {
  if (!https_) return write_request();
  step_pending_ = true;
  // No server name goes out: devices are addressed by IP and ignore it.
  stream_->async_handshake(asio::ssl::stream_base::client,
                           [self = this->shared_from_this()](const error_code& ec) { self->on_handshake(ec); });
}

template <class Body>
void private_client<Body>::on_handshake(const error_code& ec) {
  step_pending_ = false;
  if (closed_) return;
  if (!owner_->running()) return fail(http_err::app_stopped, zero_error_);
  if (ec) return fail(http_err::handshake_err, ec);
  tls_up_ = true;
  write_request();
}

template <class Body>
void private_client<Body>::send_request(std::string target, std::string body) {
  if (closed_) return;
  target_ = std::move(target);
  body_ = std::move(body);
  auth_value_.clear();
  write_request();
}

template <class Body>
void private_client<Body>::write_request() {
  // Every send builds the whole field set again, so nothing of an earlier
  // exchange (its Authorization above all) leaks into this one.
  request_ = {};
  request_.version(11);
  request_.method(is_post_ ? http::verb::post : http::verb::get);
  request_.target(target_);
  const auto& params = owner_->params();
  request_.set(http::field::host, params.host);
  request_.set(http::field::user_agent, kUserAgent);
  if constexpr (std::is_same_v<Body, http::string_body>) {
    request_.body() = body_;
    request_.set(http::field::content_length, std::to_string(body_.size()));
  }
  request_.set(http::field::content_type, "application/json");
  if (!owner_->cookie.empty() && !owner_->csrf_token.empty()) {
    request_.set(http::field::cookie, owner_->cookie);
    request_.set("X-csrftoken", owner_->csrf_token);
  }
  if (!owner_->burn_token.empty()) request_.set("x-burn-token", owner_->burn_token);
  if (owner_->order_device_id != 0) request_.set("x_order_device_id", std::to_string(owner_->order_device_id));
  if (!auth_value_.empty()) request_.set(http::field::authorization, auth_value_);

  write_pending_ = true;
  set_timeout(request_timeout_s_);
  auto handler = [self = this->shared_from_this()](const error_code& ec, std::size_t) { self->on_write(ec); };
  if (https_)
    http::async_write(*stream_, request_, std::move(handler));
  else
    http::async_write(tcp(), request_, std::move(handler));
}

template <class Body>
void private_client<Body>::on_write(const error_code& ec) {
  write_pending_ = false;
  if (closed_) return;
  if (!owner_->running()) return fail(http_err::app_stopped, zero_error_);
  if (ec) return fail(ec == beast::error::timeout ? http_err::write_timeout : http_err::write_err, ec);

  step_pending_ = true;
  parser_.emplace();
  parser_->header_limit(kResponseHeadLimit);
  parser_->body_limit(kResponseBodyLimit);
  set_timeout(request_timeout_s_);
  auto handler = [self = this->shared_from_this()](const error_code& e, std::size_t) { self->on_read(e); };
  if (https_)
    http::async_read(*stream_, buffer_, *parser_, std::move(handler));
  else
    http::async_read(tcp(), buffer_, *parser_, std::move(handler));
}

template <class Body>
void private_client<Body>::on_read(const error_code& ec) {
  step_pending_ = false;
  if (closed_) return;
  if (!owner_->running()) return fail(http_err::app_stopped, zero_error_);
  if (ec) return fail(ec == beast::error::timeout ? http_err::read_timeout : http_err::read_err, ec);
  if (on_response(ec)) close();
}

template <class Body>
bool private_client<Body>::on_response(const error_code& read_result) {
  const auto& response = parser_->get();
  // An answer whose body ran to the end of the stream leaves nothing to reuse.
  const bool keep_alive = response.keep_alive() && !parser_->need_eof();
  const unsigned status = response.result_int();

  if (status == 200) {
    owner_->post_done(target_, response, read_result);
    // The completion may have stopped the client (and closed us) meanwhile.
    return !keep_alive || closed_;
  }
  if (status == 401) {
    const auto challenge = response.find(http::field::www_authenticate);
    const std::string text = challenge == response.end() ? std::string() : std::string(challenge->value());
    if (!build_auth_header(text)) {
      fail(http_err::generate_auth_err, zero_error_);
      return false;
    }
    if (keep_alive) {
      write_request();
    } else {
      // The retry goes over a new connection; the stream whose read just ended is
      // replaced only once its completion has fully returned.
      step_pending_ = true;
      asio::post(io_, [self = this->shared_from_this()] {
        self->step_pending_ = false;
        self->connect();
      });
    }
    return false;
  }
  owner_->post_done(target_, response, read_result);
  return true;
}

template <class Body>
bool private_client<Body>::build_auth_header(const std::string& challenge) {
  const auto& params = owner_->params();
  if (params.user.empty() || params.password.empty()) return false;
  // One retry per request: a second 401 means the credentials were refused.
  if (!auth_value_.empty()) return false;
  std::string value;
  if (!make_auth_value(params.user, params.password, challenge, is_post_ ? "POST" : "GET", params.host, target_, value) ||
      value.empty())
    return false;
  auth_value_ = std::move(value);
  return true;
}

template <class Body>
void private_client<Body>::fail(http_err code, const error_code& detail) {
  if (!closed_) owner_->post_fail(code, detail, target_);
  close();
}

template <class Body>
void private_client<Body>::close() {
  if (closed_) return;
  closed_ = true;
  hold_.cancel();
  owner_->forget_connection(this);
  if (!stream_) return;
  tcp().cancel();
  // A cancelled step ends in its handler, which finds the connection closed.
  if (busy()) return;
  shutdown();
}

template <class Body>
void private_client<Body>::shutdown() {
  if (!tcp().socket().is_open()) return;
  if (https_ && tls_up_) {
    set_timeout(request_timeout_s_);
    // The end of the stream counts as a clean close; any other error meets a
    // closed connection and goes nowhere.
    stream_->async_shutdown([self = this->shared_from_this()](const error_code&) {
      error_code ignored;
      self->tcp().socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    });
    return;
  }
  error_code ignored;
  tcp().socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
}

}  // namespace qx

// Probe sessions of route finding: one short-lived client per question, each
// reporting exactly one outcome (or nothing once its owner closed it).
#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <cstring>

#include "protocol/protocol.h"
#include "runtime/runtime.h"
#include "runtime/time_source.h"
#include "session/route/route_checks.h"

namespace kavro {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;
using tcp = asio::ip::tcp;

namespace {
// Applies to the TCP session's name lookup only, through its own timer. The HTTP and HTTPS
// sessions start their limits at the connect, because a tcp_stream expiry covers just the
// operations of that stream.
constexpr std::chrono::seconds kResolveLimit{5};
constexpr std::chrono::seconds kStepLimit{15};
constexpr const char* kLoginRangePath = "/API/Login/Range";
}  // namespace

// An empty result tells the sessions to skip this step: their on_connected goes straight on to the
// request or the handshake when dbg_msg_ is empty.
std::vector<std::uint8_t> make_p2p_dbg_msg(bool send, std::uint32_t target) {
  if (!send) return {};
  char label[256] = {};
  const char* name = check_target_name(target);
  // A null or empty name becomes the literal word "empty". snprintf cuts a longer name at 255
  // characters and still terminates it, so the size and write calls below see the same bounded
  // string.
  std::snprintf(label, sizeof label, "%s", (name && *name) ? name : "empty");
  // The buffer is sized from the same label that is then written into it; changing the label
  // between the two calls would break that match.
  std::vector<std::uint8_t> out(dbg_msg_size(label));
  write_dbg_msg(label, out.data());
  return out;
}

// Bytes after the digits are ignored: " 8080</x" skips the blank, reads 8080 and stops at "<".
// Callers cannot tell a written "0" from a missing number, as both give 0.
std::uint32_t read_port_text(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  std::uint32_t value = 0;
  bool any = false;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    any = true;
    value = value * 10 + static_cast<std::uint32_t>(text[i] - '0');
    // Checking after each digit keeps value at 65535 or less before the next multiplication, so
    // the largest intermediate is 655359 and 32 bits cannot wrap. "70000" passes 7, 70, 700 and
    // 7000, then returns 0 at the last digit.
    if (value > 65535) return 0;
  }
  return any ? value : 0;
}

// ---------------------------------------------------------------------------
// TCP
// ---------------------------------------------------------------------------

session_simple_tcp::session_simple_tcp(std::weak_ptr<void> owner, asio::io_context& io, std::uint32_t owner_kind,
                                       std::uint32_t target, bool send_dbg_msg)
    : owner_(std::move(owner)), io_(io), owner_kind_(owner_kind), target_(target), send_dbg_msg_(send_dbg_msg),
      resolver_(io), socket_(io), deadline_(io), peer_(asio::ip::address_v4::any(), 0) {
  if (gEnableHttpStatus)
    log_print(log_info, static_cast<std::int32_t>(log_module_), "===[ip:null, this:%p]: create session_simple_tcp\n",
              static_cast<void*>(this));
}

session_simple_tcp::~session_simple_tcp() {
  if (gEnableHttpStatus)
    log_print(log_info, static_cast<std::int32_t>(log_module_), "===[ip:null, this:%p]: destroy session_simple_tcp\n",
              static_cast<void*>(this));
}

// The session must already be held by a shared_ptr, since shared_from_this() throws otherwise.
// Each handler captures such a pointer, so a running probe stays alive even if its owner lets go
// of it. A close() before start() turns this into a no-op.
void session_simple_tcp::start(const std::string& host, std::uint32_t port, std::vector<std::uint8_t> request) {
  if (stopped_) return;
  dbg_msg_ = make_p2p_dbg_msg(send_dbg_msg_, target_);
  // Kept as a member because asio::buffer only refers to the bytes, which must outlive the
  // asynchronous write.
  request_ = std::move(request);
  auto self = shared_from_this();
  resolver_.async_resolve(host, std::to_string(port),
                          [self](const error_code& ec, tcp::resolver::results_type r) { self->on_resolved(ec, r); });
  set_deadline(kResolveLimit);
}

// One timer bounds every step: a new expiry wakes the pending wait, which then
// waits again for the new one.
void session_simple_tcp::set_deadline(std::chrono::nanoseconds d) {
  // Moving the expiry aborts the pending wait, whose handler then sees that the new time has not
  // come. With unscaled limits, a lookup done after 2 s moves the expiry from 5 s to 17 s; the
  // woken handler finds 2 < 17 and waits again.
  deadline_.expires_after(scaled(d));
  // Keeps at most one wait outstanding. Without this check each step would add another handler,
  // and several could re-arm side by side.
  if (deadline_armed_) return;
  deadline_armed_ = 1;
  deadline_.async_wait([self = shared_from_this()](const error_code&) { self->on_deadline(); });
}

// The wait's error code is ignored on purpose: an aborted wait and an elapsed one look alike here,
// and the clock comparison decides between them.
void session_simple_tcp::on_deadline() {
  // Cleared before anything else, because no wait is pending now; the close() reached through
  // report() then has nothing to cancel.
  deadline_armed_ = 0;
  if (stopped_) return;
  if (std::chrono::steady_clock::now() < deadline_.expiry()) {
    deadline_armed_ = 1;
    deadline_.async_wait([self = shared_from_this()](const error_code&) { self->on_deadline(); });
    return;
  }
  // A timeout carries a zero error code, so the error alone does not mark it as a failure; status
  // 0 and the text do. The last argument is the text's length without its terminator, as in the
  // other report calls with a literal.
  report(error_code(0, boost::system::system_category()), 0, "timeout", 7);
}

void session_simple_tcp::on_resolved(const error_code& ec, tcp::resolver::results_type results) {
  if (stopped_) return;
  if (ec) return report(ec, 0, "resolve err", 11);
  // One limit covers the whole connect, which tries the resolved endpoints in turn until one
  // accepts.
  set_deadline(kStepLimit);
  asio::async_connect(socket_, results, [self = shared_from_this()](const error_code& e, const tcp::endpoint& ep) {
    self->on_connected(e, ep);
  });
}

void session_simple_tcp::on_connected(const error_code& ec, const tcp::endpoint& ep) {
  if (stopped_) return;
  if (ec) return report(ec, 0, "connect err", 11);
  peer_ = ep;
  set_deadline(kStepLimit);
  // The request is written either here or from the debug message's completion handler, never from
  // both, so the two writes cannot mix on the wire.
  if (dbg_msg_.empty()) return write_request();
  asio::async_write(socket_, asio::buffer(dbg_msg_), [self = shared_from_this()](const error_code& e, std::size_t) {
    if (self->stopped_) return;
    if (e) return self->report(e, 0, "write p2p_qx_dbg_msg err", 24);
    self->set_deadline(kStepLimit);
    self->write_request();
  });
}

void session_simple_tcp::write_request() {
  asio::async_write(socket_, asio::buffer(request_), [self = shared_from_this()](const error_code& e, std::size_t) {
    self->on_request_written(e);
  });
}

void session_simple_tcp::on_request_written(const error_code& ec) {
  if (stopped_) return;
  if (ec) return report(ec, 0, "write err", 9);
  set_deadline(kStepLimit);
  auto self = shared_from_this();
  if (target_ == kTargetMedia) {
    // The device's reply is not decoded: any bytes at all are the answer.
    answer_.assign(kMediaProbeAnswer, '\0');
    // Completes with the first bytes that arrive, at most 2048. The count is dropped and answer_
    // keeps its full size, so the reported text is always 2048 characters long, with zeros after
    // the received part. A peer that closes without sending anything ends as a read error.
    socket_.async_read_some(asio::buffer(answer_), [self](const error_code& e, std::size_t) { self->on_read(e); });
    return;
  }
  // Ends at the first blank line, though answer_ may also hold bytes received after it, and
  // on_read reports them too. If the buffer reaches kProbeTextLimit without the blank line, the
  // read fails and becomes "read err".
  asio::async_read_until(socket_, asio::dynamic_buffer(answer_, kProbeTextLimit), "\r\n\r\n",
                         [self](const error_code& e, std::size_t) { self->on_read(e); });
}

void session_simple_tcp::on_read(const error_code& ec) {
  if (stopped_) return;
  if (ec) return report(ec, 0, "read err", 8);
  // Plain TCP has no status code, so 200 stands for success and lets owners judge this answer like
  // an HTTP one.
  report({}, 200, answer_.data(), answer_.size());
}

void session_simple_tcp::report(const error_code& ec, std::uint32_t status, const char* text, std::size_t length) {
  if (!reported_) {
    // Set before the dispatch because the owner's callback may call close() or otherwise come back
    // into this session while it runs.
    reported_ = 1;
    dispatch_probe_result(owner_, owner_kind_, target_, this, peer_, ec, status, text, length);
  }
  // Has to follow the dispatch: close() resets owner_, which the dispatch receives by reference
  // and still has to lock.
  close();
}

// Works at any point and more than once. Setting stopped_ first is what keeps an owner's close()
// silent: handlers completing later, aborted or not, return at their first check without
// reporting.
void session_simple_tcp::close() {
  stopped_ = 1;
  owner_.reset();
  error_code ignored;
  // Closing the socket aborts its pending operations, whose handlers then release their hold on
  // the session. The error_code overloads keep a shutdown on an unconnected socket from throwing.
  if (socket_.is_open()) {
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }
  // Wakes the waiting handler now, so that its shared_ptr does not keep the session alive until
  // the deadline.
  if (deadline_armed_) deadline_.cancel();
}

// ---------------------------------------------------------------------------
// HTTP
// ---------------------------------------------------------------------------

namespace {
// A template because the two callers use different body types: string_body for HTTP and empty_body
// for HTTPS.
template <class Request>
void fill_request(Request& req, http::verb method, const std::string& host, const char* path) {
  // 11 is Beast's notation for HTTP/1.1.
  req.version(11);
  req.method(method);
  req.target(path);
  req.set(http::field::host, host);
  req.set(http::field::user_agent, "Boost.Beast/266");
}
}  // namespace

session_simple_http::session_simple_http(std::weak_ptr<void> owner, asio::io_context& io, std::uint32_t owner_kind,
                                         std::uint32_t target, bool send_dbg_msg)
    : owner_(std::move(owner)), io_(io), owner_kind_(owner_kind), target_(target), send_dbg_msg_(send_dbg_msg),
      resolver_(io), conn_(io), peer_(asio::ip::address_v4::any(), 0) {}

void session_simple_http::start(const std::string& host, std::uint32_t port, const char* path) {
  if (stopped_) return;
  dbg_msg_ = make_p2p_dbg_msg(send_dbg_msg_, target_);
  // The login range path is the only one sent as POST; other paths go out as GET. The path must
  // not be null, since strcmp reads it.
  fill_request(request_, std::strcmp(path, kLoginRangePath) == 0 ? http::verb::post : http::verb::get, host, path);
  resolver_.async_resolve(host, std::to_string(port),
                          [self = shared_from_this()](const error_code& ec, tcp::resolver::results_type r) {
                            self->on_resolved(ec, r);
                          });
}

void session_simple_http::on_resolved(const error_code& ec, tcp::resolver::results_type results) {
  if (stopped_) return;
  if (ec) return report(ec, 0, "resolve err", 11);
  // The stream's own expiry replaces the hand-made timer of the TCP session. Running out of time
  // therefore arrives as an error of the step in progress, such as "connect err" or "read err",
  // and not as a "timeout" text.
  conn_.expires_after(scaled(kStepLimit));
  conn_.async_connect(results, [self = shared_from_this()](const error_code& e, const tcp::endpoint& ep) {
    self->on_connected(e, ep);
  });
}

void session_simple_http::on_connected(const error_code& ec, const tcp::endpoint& ep) {
  if (stopped_) return;
  if (ec) return report(ec, 0, "connect err", 11);
  peer_ = ep;
  conn_.expires_after(scaled(kStepLimit));
  auto self = shared_from_this();
  // The read goes first so that a device answering before the request has
  // been written completely is still heard.
  http::async_read(conn_, read_buffer_, response_, [self](const error_code& e, std::size_t) { self->on_read(e); });
  if (dbg_msg_.empty()) return write_request();
  // Sent through the raw socket, beside the stream's timer. The read already pending is the timed
  // operation here: when it expires, the stream closes the socket and this send fails as well.
  conn_.socket().async_send(asio::buffer(dbg_msg_), [self](const error_code& e, std::size_t) {
    if (self->stopped_) return;
    if (e) return self->report(e, 0, "write p2p_qx_dbg_msg err", 24);
    self->write_request();
  });
}

void session_simple_http::write_request() {
  // Sets the limit for the write alone. An expiry applies to operations started after it, so the
  // pending read keeps the limit given in on_connected.
  conn_.expires_after(scaled(kStepLimit));
  http::async_write(conn_, request_, [self = shared_from_this()](const error_code& e, std::size_t) {
    if (self->stopped_) return;
    // Success needs no next step, as the read started in on_connected is already waiting for the
    // response. If read and write both fail, the first one closes the session and the second stops
    // at the stopped_ check.
    if (e) self->report(e, 0, "write err", 9);
  });
}

void session_simple_http::on_read(const error_code& ec) {
  if (stopped_) return;
  if (ec) return report(ec, 0, "read err", 8);
  const std::uint32_t status = response_.result_int();
  auto location = response_.find(http::field::location);
  // Owners receive text but no headers, so a redirect target is put in front of the body. Location
  // "/a" with body "b" becomes "location: /a", a blank line, then "b".
  if (location != response_.end() && !location->value().empty()) {
    std::string text = "location: ";
    text.append(location->value().data(), location->value().size());
    text += "\r\n\r\n";
    text += response_.body();
    // The local string is long enough lived because the dispatch runs synchronously inside
    // report(). An owner that wants to keep the text must copy it.
    return report({}, status, text.data(), text.size());
  }
  // An HTTP error status such as 404 also arrives here with a zero error code; judging the status
  // is left to the owner.
  report({}, status, response_.body().data(), response_.body().size());
}

void session_simple_http::report(const error_code& ec, std::uint32_t status, const char* text, std::size_t length) {
  if (!reported_) {
    reported_ = 1;
    dispatch_probe_result(owner_, owner_kind_, target_, this, peer_, ec, status, text, length);
  }
  close();
}

void session_simple_http::close() {
  // As in the TCP session, this silences later handlers. There is no separate timer to cancel,
  // since closing the socket ends the stream's pending operations.
  stopped_ = 1;
  owner_.reset();
  error_code ignored;
  auto& s = conn_.socket();
  if (s.is_open()) {
    s.shutdown(tcp::socket::shutdown_both, ignored);
    s.close(ignored);
  }
}

// ---------------------------------------------------------------------------
// HTTPS
// ---------------------------------------------------------------------------

session_simple_https::session_simple_https(std::weak_ptr<void> owner, asio::io_context& io,
                                           std::uint32_t owner_kind, std::uint32_t target, bool send_dbg_msg)
    : owner_(std::move(owner)), io_(io), owner_kind_(owner_kind), target_(target), send_dbg_msg_(send_dbg_msg),
      resolver_(io), conn_(io, tls_client_context()), peer_(asio::ip::address_v4::any(), 0) {
  if (gEnableHttpStatus)
    log_print(log_info, static_cast<std::int32_t>(log_module_),
              "===[ip:null, this:%p]: create session_simple_https\n", static_cast<void*>(this));
}

session_simple_https::~session_simple_https() {
  if (gEnableHttpStatus)
    log_print(log_info, static_cast<std::int32_t>(log_module_),
              "===[ip:null, this:%p]: destroy session_simple_https\n", static_cast<void*>(this));
}

void session_simple_https::start(const std::string& host, std::uint32_t port, const char* path) {
  if (stopped_) return;
  dbg_msg_ = make_p2p_dbg_msg(send_dbg_msg_, target_);
  fill_request(request_, http::verb::get, host, path);
  resolver_.async_resolve(host, std::to_string(port),
                          [self = shared_from_this()](const error_code& ec, tcp::resolver::results_type r) {
                            self->on_resolved(ec, r);
                          });
}

void session_simple_https::on_resolved(const error_code& ec, tcp::resolver::results_type results) {
  if (stopped_) return;
  if (ec) return report(ec, 0, "resolve err", 11);
  // Connecting and timing belong to the tcp_stream beneath the TLS layer, so both are reached
  // through the lowest layer.
  auto& layer = boost::beast::get_lowest_layer(conn_);
  layer.expires_after(scaled(kStepLimit));
  layer.async_connect(results, [self = shared_from_this()](const error_code& e, const tcp::endpoint& ep) {
    self->on_connected(e, ep);
  });
}

void session_simple_https::on_connected(const error_code& ec, const tcp::endpoint& ep) {
  if (stopped_) return;
  if (ec) return report(ec, 0, "connect err", 11);
  peer_ = ep;
  auto& layer = boost::beast::get_lowest_layer(conn_);
  layer.expires_after(scaled(kStepLimit));
  if (dbg_msg_.empty()) return handshake();
  // The debug frame goes in plain, before any TLS byte.
  layer.socket().async_send(asio::buffer(dbg_msg_), [self = shared_from_this()](const error_code& e, std::size_t) {
    if (self->stopped_) return;
    if (e) return self->report(e, 0, "write p2p_qx_dbg_msg err", 24);
    self->handshake();
  });
}

// Runs handshake, request write and response read strictly one after another, each started by the
// previous completion and each with a fresh limit. The read thus begins only after the write has
// finished, unlike in the HTTP session.
void session_simple_https::handshake() {
  boost::beast::get_lowest_layer(conn_).expires_after(scaled(kStepLimit));
  conn_.async_handshake(asio::ssl::stream_base::client, [self = shared_from_this()](const error_code& e) {
    if (self->stopped_) return;
    if (e) return self->report(e, 0, "handshake err", 13);
    boost::beast::get_lowest_layer(self->conn_).expires_after(scaled(kStepLimit));
    // Each nested handler copies self, which keeps the session and the request and response
    // members alive across the whole chain.
    http::async_write(self->conn_, self->request_, [self](const error_code& e2, std::size_t) {
      if (self->stopped_) return;
      if (e2) return self->report(e2, 0, "write err", 9);
      boost::beast::get_lowest_layer(self->conn_).expires_after(scaled(kStepLimit));
      http::async_read(self->conn_, self->read_buffer_, self->response_, [self](const error_code& e3, std::size_t) {
        if (self->stopped_) return;
        if (e3) return self->report(e3, 0, "read err", 8);
        // Only the body is handed on; a Location header is not added to the text as the HTTP
        // session does.
        self->report({}, self->response_.result_int(), self->response_.body().data(), self->response_.body().size());
      });
    });
  });
}

void session_simple_https::report(const error_code& ec, std::uint32_t status, const char* text, std::size_t length) {
  if (!reported_) {
    reported_ = 1;
    dispatch_probe_result(owner_, owner_kind_, target_, this, peer_, ec, status, text, length);
  }
  close();
}

void session_simple_https::close() {
  stopped_ = 1;
  owner_.reset();
  error_code ignored;
  // Closes the TCP socket beneath the TLS layer and starts no closing exchange, so nothing remains
  // to wait for.
  auto& s = boost::beast::get_lowest_layer(conn_).socket();
  if (s.is_open()) {
    s.shutdown(tcp::socket::shutdown_both, ignored);
    s.close(ignored);
  }
}

// ---------------------------------------------------------------------------
// Result dispatch
// ---------------------------------------------------------------------------

namespace {
// Atomic so that the hook may be set on one thread while probes report on another.
std::atomic<probe_outcome_hook> g_outcome_hook{nullptr};
}  // namespace

void set_probe_outcome_hook(probe_outcome_hook hook) { g_outcome_hook.store(hook); }

// The owner comes without its type, so owner_kind must name the class the pointer was made from;
// the casts below cannot check it. What each owner learns differs: a DDNS check gets no error and
// sees a failed probe as status 0, while an ID check gets only the text.
void dispatch_probe_result(const std::weak_ptr<void>& owner, std::uint32_t owner_kind, std::uint32_t target,
                           const void* session, const tcp::endpoint& peer, const error_code& error,
                           std::uint32_t status, const char* text, std::size_t length) {
  // A null text gives an empty view whatever the length says. The view does not own its characters
  // and is valid only during this call.
  const std::string_view answer(text ? text : "", text ? length : 0);
  // Loaded once, so the null test and the call use the same pointer even if the hook is replaced
  // in between.
  if (const auto hook = g_outcome_hook.load()) hook(target, error, status, answer);
  // The locked pointer keeps the owner alive until its callback returns, even if the callback
  // drops the last other reference.
  auto held = owner.lock();
  if (!held) return;
  switch (owner_kind) {
    case kProbeOwnerCgi:
      // The session pointer is untyped and serves as an identity: a CGI check holds several probes
      // and can compare it to tell which one answered.
      static_cast<check_cgi*>(held.get())->on_cgi_answer(session, target, error, status, answer);
      break;
    case kProbeOwnerDdns:
      static_cast<check_ddns*>(held.get())->on_answer(peer, status, answer);
      break;
    case kProbeOwnerId:
      static_cast<check_id*>(held.get())->on_answer(session, answer);
      break;
    // An unknown kind is dropped without a sign to the owner, though the hook has already seen the
    // outcome.
    default:
      break;
  }
}

}  // namespace kavro

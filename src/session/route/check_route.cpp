// The ID-server and DDNS checks of route finding: they turn a device id or a
// DDNS name into an address and hand it to the CGI port probe.
#include "runtime/runtime.h"
#include "runtime/time_source.h"
#include "session/route/route_checks.h"

namespace kavro {

using boost::system::error_code;
using tcp = boost::asio::ip::tcp;

namespace {
// Resolves a device id or a DDNS name to an address and passes it with its ports to the owner's
// start_check_cgi, or reports failure through notify_fail. For an id, the server's answer may hold
// a local and a remote address; with both, check_id tries TCP connects, local first and remote a
// stagger later, and the first to succeed wins. For a name, check_ddns uses the peer that answered
// or the host it redirects to. Both classes ignore answers once stopped, and stop clears the
// owner, so results are handed over before it.
constexpr std::chrono::seconds kCandidateStagger{1};
constexpr std::uint32_t kIdServerTcpPort = 7026;
constexpr std::uint32_t kDdnsPort = 80;

// The value after the first `tag` up to the next CR LF; nothing without one.
std::string line_value(std::string_view text, std::string_view tag) {
  const auto at = text.find(tag);
  if (at == std::string_view::npos) return {};
  const auto from = at + tag.size();
  const auto end = text.find("\r\n", from);
  // A last line without CR LF counts as cut off and gives an empty value, not a partial one.
  if (end == std::string_view::npos) return {};
  return std::string(text.substr(from, end - from));
}

// The text between the first `open` and the next `close`; nothing without it.
std::string tag_value(std::string_view text, std::string_view open, std::string_view close) {
  const auto at = text.find(open);
  if (at == std::string_view::npos) return {};
  const auto from = at + open.size();
  const auto end = text.find(close, from);
  if (end == std::string_view::npos) return {};
  return std::string(text.substr(from, end - from));
}
}  // namespace

// This format fills no remote address, so on_answer hands the local one over without a connect
// test.
id_server_answer parse_id_lines(std::string_view text) {
  id_server_answer a;
  a.local_address = line_value(text, "IP: ");
  a.http_port = read_port_text(line_value(text, "WEB_PORT: "));
  a.media_port = read_port_text(line_value(text, "STREAM_PORT: "));
  return a;
}

id_server_answer parse_id_tags(std::string_view text) {
  id_server_answer a;
  a.local_address = tag_value(text, "<LocalIP>", "</LocalIP>");
  a.http_port = read_port_text(tag_value(text, "<HttpPort>", "</HttpPort>"));
  a.media_port = read_port_text(tag_value(text, "<MediaPort>", "</MediaPort>"));
  a.remote_address = tag_value(text, "<RemoteIP>", "</RemoteIP>");
  return a;
}

std::string ddns_redirect_host(std::string_view text) {
  auto at = text.find("Location:");
  if (at == std::string_view::npos) at = text.find("location:");
  if (at == std::string_view::npos) return {};
  const auto from = at + 9;
  auto end = text.find("\r\n", from);
  if (end == std::string_view::npos) end = text.size();
  const std::string_view value = text.substr(from, end - from);
  const auto scheme = value.find("http://");
  if (scheme == std::string_view::npos) return {};
  const std::string_view rest = value.substr(scheme + 7);
  std::string_view host;
  if (!rest.empty() && rest.front() == '[') {
    // A bracketed IPv6 literal holds colons of its own.
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return {};
    host = rest.substr(1, close - 1);
  } else {
    // The host ends at its port or at its path, whichever comes first: a
    // colon in the path is no port.
    host = rest.substr(0, rest.find_first_of(":/"));
  }
  // Brackets or a slash left inside are no host name nor address.
  if (host.find_first_of("[]/") != std::string_view::npos) return {};
  return std::string(host);
}

// ---------------------------------------------------------------------------
// ID server
// ---------------------------------------------------------------------------

check_id::check_id(session_p2p* owner, boost::asio::io_context& io)
    : owner_(owner), io_(io), candidate_timer_(io), local_socket_(io), remote_socket_(io) {
  if (gEnableHttpStatus)
    log_print(log_info, static_cast<std::int32_t>(log_module_), "===[ip:null, this:%p]: create check_id\n",
              static_cast<void*>(this));
}

check_id::~check_id() {
  if (gEnableHttpStatus)
    log_print(log_info, static_cast<std::int32_t>(log_module_), "===[ip:null, this:%p]: destroy check_id\n",
              static_cast<void*>(this));
}

void check_id::start(const std::string& server, std::uint32_t port, const std::string& request) {
  if (stopped_) return;
  std::weak_ptr<void> self = shared_from_this();
  // The port picks the transport: on this one the request is sent as raw bytes and the answer read
  // as lines, on others the request is used as an HTTP path and the answer read as tags.
  if (port == kIdServerTcpPort) {
    tcp_probe_ = std::make_shared<session_simple_tcp>(self, io_, kProbeOwnerId, kTargetTalmora);
    auto p = tcp_probe_;
    p->start(server, port, std::vector<std::uint8_t>(request.begin(), request.end()));
  } else {
    http_probe_ = std::make_shared<session_simple_http>(self, io_, kProbeOwnerId, kTargetId);
    auto p = http_probe_;
    p->start(server, port, request.c_str());
  }
}

void check_id::on_answer(const void* session, std::string_view text) {
  if (stopped_) return;
  auto keep = shared_from_this();
  id_server_answer a;
  if (http_probe_ && session == http_probe_.get()) a = parse_id_tags(text);
  else if (tcp_probe_ && session == tcp_probe_.get()) a = parse_id_lines(text);
  local_address_ = a.local_address;
  remote_address_ = a.remote_address;
  http_port_ = static_cast<std::uint16_t>(a.http_port);
  media_port_ = static_cast<std::uint16_t>(a.media_port);
  if (owner_ && !owner_->is_stopped()) {
    // A zero http_port_ is what makes hand_over call notify_fail. An answer with port 80 but no
    // address therefore has its ports cleared and fails, instead of passing an empty address on.
    if ((local_address_.empty() && remote_address_.empty()) || http_port_ == 0) http_port_ = media_port_ = 0;
    if (local_address_.empty() || remote_address_.empty()) {
      hand_over(local_address_.empty() ? remote_address_ : local_address_);
    } else {
      // The local address gets a head start of one stagger. The timer is armed whatever becomes of
      // this first test, and its handler holds the object.
      test(1);
      candidate_armed_ = 1;
      candidate_timer_.expires_after(scaled(kCandidateStagger));
      candidate_timer_.async_wait([self = keep](const error_code&) { self->test_candidates(); });
    }
  }
  drop_probes();
}

void check_id::hand_over(const std::string& address) {
  if (!owner_ || owner_->is_stopped()) return;
  if (http_port_ != 0) owner_->start_check_cgi(address, http_port_, media_port_);
  else owner_->notify_fail("handle_ip_callback fail");
}

void check_id::test_candidates() {
  candidate_armed_ = 0;
  // Cancelling the timer runs this as well, so the flag keeps a stopped check from opening a new
  // connect.
  if (stopped_ || remote_address_.empty()) return;
  test(2);
}

void check_id::test(int candidate) {
  auto& socket = candidate == 1 ? local_socket_ : remote_socket_;
  const std::string& address = candidate == 1 ? local_address_ : remote_address_;
  error_code ec;
  const auto ip = boost::asio::ip::make_address(address, ec);
  auto self = shared_from_this();
  if (ec) {
    // Not an address: the test fails like a refused connect, on the io thread.
    boost::asio::post(io_, [self, candidate, ec] { self->on_candidate_result(candidate, ec); });
    return;
  }
  // async_connect opens the socket itself. The handler's copy of self keeps the object, and with
  // it the socket, alive until the connect ends.
  socket.async_connect(tcp::endpoint(ip, http_port_),
                       [self, candidate](const error_code& e) { self->on_candidate_result(candidate, e); });
}

void check_id::on_candidate_result(int candidate, const error_code& error) {
  if (stopped_) return;
  auto keep = shared_from_this();
  if (error) {
    (candidate == 1 ? local_address_ : remote_address_).clear();
    const std::string& other = candidate == 1 ? remote_address_ : local_address_;
    // The other candidate may still answer: keep the check running for it.
    if (!other.empty()) return;
    if (owner_ && !owner_->is_stopped()) owner_->notify_fail("handle_ip_callback fail");
  } else {
    // Runs before stop, which clears the owner. stop then closes the other socket, and that
    // connect's handler returns at the stopped_ test.
    hand_over(candidate == 1 ? local_address_ : remote_address_);
  }
  stop();
}

void check_id::drop_probes() {
  if (auto p = std::move(http_probe_)) p->close();
  if (auto p = std::move(tcp_probe_)) p->close();
}

void check_id::stop() {
  stopped_ = 1;
  owner_ = nullptr;
  drop_probes();
  if (candidate_armed_) candidate_timer_.cancel();
  error_code ignored;
  // A socket whose test never ran was not opened, so there is nothing to close.
  if (local_socket_.is_open()) local_socket_.close(ignored);
  if (remote_socket_.is_open()) remote_socket_.close(ignored);
}

// ---------------------------------------------------------------------------
// DDNS
// ---------------------------------------------------------------------------

check_ddns::check_ddns(session_p2p* owner, boost::asio::io_context& io) : owner_(owner), io_(io) {
  if (gEnableHttpStatus)
    log_print(log_info, static_cast<std::int32_t>(log_module_), "===[ip:null, this:%p]: create check_ddns\n",
              static_cast<void*>(this));
}

check_ddns::~check_ddns() {
  if (gEnableHttpStatus)
    log_print(log_info, static_cast<std::int32_t>(log_module_), "===[ip:null, this:%p]: destroy check_ddns\n",
              static_cast<void*>(this));
}

void check_ddns::start(const std::string& name, const char* path, std::uint32_t port) {
  if (stopped_) return;
  // Kept for the device itself; the DDNS name is always asked on kDdnsPort.
  port_ = port;
  http_probe_ = std::make_shared<session_simple_http>(std::weak_ptr<void>(shared_from_this()), io_, kProbeOwnerDdns,
                                                      kTargetDdns);
  auto p = http_probe_;
  p->start(name, kDdnsPort, path);
}

void check_ddns::on_answer(const tcp::endpoint& peer, std::uint32_t status, std::string_view text) {
  if (stopped_) return;
  auto keep = shared_from_this();
  std::string address;
  // A 200 means the name already leads to the device, so the address of the connected peer is
  // used. With another status the redirect target is taken, and status 0 leaves the address empty,
  // which ends in notify_fail.
  if (status == 200) address = peer.address().to_string();
  else if (status != 0) address = ddns_redirect_host(text);
  if (owner_ && !owner_->is_stopped()) {
    // No media port is known from DDNS. With 0, check_cgi sends its media knock to the HTTP port.
    if (!address.empty() && port_ != 0) owner_->start_check_cgi(address, port_, 0);
    else owner_->notify_fail("handle_ip_callback fail");
  }
  if (auto p = std::move(http_probe_)) p->close();
}

void check_ddns::stop() {
  stopped_ = 1;
  owner_ = nullptr;
  if (auto p = std::move(http_probe_)) p->close();
}

}  // namespace kavro

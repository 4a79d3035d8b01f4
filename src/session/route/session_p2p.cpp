// Route finding: where the control connection goes and which protocol it
// speaks there.
#include <json/json.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <cstring>
#include <set>
#include <sstream>

#include "runtime/runtime.h"
#include "runtime/json.h"
#include "session/login_options.h"
#include "session/p2p/p2p_tunnel.h"
#include "session/route/route_checks.h"
#include "session/session.h"

namespace kavro {
namespace {

// The set is built once, on the first call; a customer type that repeats a built-in name simply
// merges with it.
const std::set<std::string>& accepted_p2p_types() {
  static const std::set<std::string> types = [] {
    std::set<std::string> t = {"ip", "id", "tutk", "dovex", "vv", "qxvv", "talmora", "vanto ur",
                               "pexa", "ddns", "shangyun v2", "qx"};
    for (const auto& c : kCustomerP2PTypes) t.emplace(c.p2p_type);
    return t;
  }();
  return types;
}

const std::set<std::string>& accepted_protocols() {
  static const std::set<std::string> p = {"auto", "http", "https", "media"};
  return p;
}

// The DDNS hosts of the customer editions' ID services, a setting of
// "Kavro.ini"; only these may be asked over TCP, and only by their full name.
bool is_talmora_ddns_host(const std::string& host) {
  const auto& hosts = sdk_config_instance().talmora_ddns_hosts;
  return std::find(hosts.begin(), hosts.end(), host) != hosts.end();
}

bool is_tcp_id_type(const std::string& t) { return t == "talmora" || t == customer_p2p_type_of(10); }
// The ID types asked over HTTP, on port 80 in start_check_id(). No type may be in both groups,
// because start_check_protocol() tests the TCP group first.
bool is_http_id_type(const std::string& t) {
  return t == "id" || t == "vanto ur" || t == customer_p2p_type_of(11);
}

// Typed reads that never throw: a member of another type reads as missing.
std::string text_of(const Json::Value& v, const char* key) {
  // A const Json::Value yields a null value for a missing key instead of inserting one. `v` has to
  // be an object, which parse_conn_params() checks before its first read.
  const Json::Value& m = v[key];
  return m.isString() ? m.asString() : std::string();
}
// Negative numbers, fractions and numbers written as text read as 0, so a port given as "80" in
// quotes counts as no port.
std::uint64_t number_of(const Json::Value& v, const char* key) {
  const Json::Value& m = v[key];
  if (m.isUInt64()) return m.asUInt64();
  if (m.isBool()) return m.asBool() ? 1 : 0;
  return 0;
}
bool flag_of(const Json::Value& v, const char* key) {
  const Json::Value& m = v[key];
  if (m.isBool()) return m.asBool();
  if (m.isIntegral()) return integral_bits(m) != 0;
  return false;
}

}  // namespace

// Parsing happens here, so a bad options text reaches the owner's on_fail() from inside the
// constructor, before the creator holds the finder.
session_p2p::session_p2p(std::weak_ptr<session_conn> owner, std::string options_json, boost::asio::io_context& io,
                         device_connection* handle, std::string label)
    : owner_(std::move(owner)), options_json_(std::move(options_json)), io_(io), handle_(handle),
      label_(std::move(label)) {
  if (gEnableHttpStatus) log_print(log_info, mod_http_cli, "===[ip:null, this:%p]: create session_p2p\n", this);
  parse_conn_params();
}

session_p2p::~session_p2p() {
  // The checks hold a plain pointer back to this finder.
  if (cgi_check_) cgi_check_->stop();
  if (id_check_) id_check_->stop();
  if (ddns_check_) ddns_check_->stop();
  // The tunnel context holds a weak pointer that has already expired by now, so a port callback
  // arriving before the stop returns finds no finder and does nothing.
  stop_p2p_tunnel();
  if (gEnableHttpStatus) log_print(log_info, mod_http_cli, "===[ip:null, this:%p]: destroy session_p2p\n", this);
}

// Each refusal reports its own text to the owner and leaves before parsed_ is set, which keeps
// start_check_protocol() from doing anything afterwards.
int session_p2p::parse_conn_params() {
  Json::Value v;
  if (!parse_json(options_json_, v) || !v.isObject()) {
    notify_fail("{\"error_code\":\"parse json failed\"}");
    return 0;
  }
  address_ = text_of(v, "ip or id");
  // Kept in 64 bits until the range test below: narrowed at once, 4294967376 would turn into port
  // 80 and pass.
  const std::uint64_t port = number_of(v, "port");
  p2p_type_ = text_of(v, "p2p type");
  protocol_ = text_of(v, "protocol");
  has_real_protocol_ = flag_of(v, "has_real_protocol");
  oem_type_ = static_cast<std::uint32_t>(number_of(v, "oem type int"));
  login_type_ = static_cast<std::uint32_t>(number_of(v, "login type int"));
  server_address_ = text_of(v, "ddns id server addr");
  alone_ = number_of(v, "p2p alone") != 0;
  version_check_ = flag_of(v, "enable_http_api_version_check");
  new_cgi_check_ = flag_of(v, "enable_new_cgi_check");
  log_dev_ = text_of(v, "log_dev");
  if (log_dev_.empty()) log_dev_ = "empty";

  // Comes before the general parameter test, so a TCP ID type with an unlisted server gets this
  // error even when its address is empty too.
  if (is_tcp_id_type(p2p_type_) && !is_talmora_ddns_host(server_address_)) {
    notify_fail("{\"error_code\":\"talmora ddns error\"}");
    return 0;
  }
  // A tunnel request holds the device id in 64 bytes with its NUL: a longer id
  // would be cut to another device's.
  const bool tunnel_type = p2p_type_ != "ip" && p2p_type_ != "ddns" && !is_tcp_id_type(p2p_type_) &&
                           !is_http_id_type(p2p_type_);
  if (address_.empty() || port > 65535 || p2p_type_.empty() || accepted_p2p_types().count(p2p_type_) == 0 ||
      (tunnel_type && address_.size() >= 64)) {
    notify_fail("{\"error_code\":\"parameter error\"}");
    return 0;
  }
  port_ = static_cast<std::uint32_t>(port);
  // Renamed only after the acceptance test, which knows both names; from here on the tunnel lookup
  // sees "vv".
  if (p2p_type_ == "pexa") p2p_type_ = "vv";
  if (is_tcp_id_type(p2p_type_) || is_http_id_type(p2p_type_)) {
    if (server_address_.empty()) {
      notify_fail("{\"error_code\":\"ddns_id_server_addr empty\"}");
      return 0;
    }
    // The configured port is dropped because the ID server's answer supplies the ports. The 0 also
    // makes handle_cgi_callback() accept a media answer without a second tunnel request.
    port_ = 0;
  }
  if (p2p_type_ == "qx") {
    port_ = 0;
    qx_agent_ = 1;
  }
  // An unknown or missing protocol is not an error; it falls back to detection.
  if (accepted_protocols().count(protocol_) == 0) protocol_ = "auto";
  if (protocol_ == "auto") {
    has_real_protocol_ = 0;
  } else if (has_real_protocol_) {
    // 1 stands for media and 0 for HTTP or HTTPS. Either value makes start_check_cgi() skip its
    // probe; without has_real_protocol the named protocol leaves protocol_kind_ as it was.
    protocol_kind_ = protocol_ == "media" ? 1 : 0;
  }
  parsed_ = 1;
  return 1;
}

void session_p2p::start_check_protocol() {
  if (!parsed_) return;
  // Cleared so that a search can be started again after stop(); every later step returns early
  // while it is set.
  stopped_ = 0;
  log_print(log_info, mod_important, "[%s ch:%d this:%p] start check protocol\n", label_.c_str(), 0,
            static_cast<void*>(handle_));
  if (p2p_type_ == "ip") {
    // A direct address has no server or tunnel to supply a port, so 0 cannot lead anywhere.
    if (port_ == 0) {
      notify_fail("handle_ip_callback fail");
      return;
    }
    start_check_cgi(address_, port_, 0);
    return;
  }
  if (is_tcp_id_type(p2p_type_)) {
    start_check_id(true, "DIRGETSVRINFO BMSP/0.3\r\nID:" + address_ + "\r\n\r\n\r\n", server_address_);
  } else if (p2p_type_ == "id") {
    start_check_id(false, "/queryinfo.php?DevID=" + address_, server_address_);
  } else if (is_http_id_type(p2p_type_)) {
    start_check_id(false, "/get_info?dev_id=" + address_, server_address_);
  } else if (p2p_type_ == "ddns") {
    if (stopped_) return;
    ddns_check_ = std::make_shared<check_ddns>(this, io_);
    auto ddns = ddns_check_;
    ddns->start(address_, "/", port_);
  } else {
    start_p2p_tunnel();
  }
}

// Replaces a running ID check with a new one. Setting id_checked_ tells start_check_cgi() that the
// answer may carry separate HTTP and media ports.
void session_p2p::start_check_id(bool over_tcp, const std::string& request, const std::string& server) {
  if (stopped_) return;
  id_checked_ = 1;
  if (auto previous = std::move(id_check_)) previous->stop();
  id_check_ = std::make_shared<check_id>(this, io_);
  // The local copy keeps the check alive through start(), even if a result reported inside it
  // leads to stop(), which empties id_check_.
  auto id = id_check_;
  id->start(server, over_tcp ? 7026 : 80, request);
}

// Runs a second time when the device names its media port: port_ and protocol_ then hold the
// values just learned, and the new request carries them.
void session_p2p::start_p2p_tunnel() {
  if (stopped_) return;
  tunnel_started_ = 1;
  // One live request per finder: its context is about to be replaced.
  stop_p2p_tunnel();
  // A type without a tunnel, a stub tunnel or a refused start: no port
  // callback will come, and the search ends in the supervisor's route-finding
  // time-out.
  CP2PTunnel* tunnel = tunnel_for_p2p_type(p2p_type_);
  if (tunnel == nullptr) return;
  P2PTunnelRequest request;
  // The options check keeps tunnel ids below 64 characters.
  std::memcpy(request.device_id, address_.data(), std::min(address_.size(), sizeof request.device_id - 1));
  request.device_port = static_cast<std::uint16_t>(port_);
  // Only the low byte travels in the request: a login type of 0x102 is sent as 2.
  request.p2p_type = static_cast<std::uint8_t>(login_type_ & 0xFF);
  request.alone_p2p = alone_ ? 1 : 0;
  request.protocol_flags = protocol_ == "http"    ? kP2PHttp
                           : protocol_ == "https" ? kP2PHttps
                           : protocol_ == "media" ? kP2PMedia
                                                  : kP2PAuto;
  // A weak pointer on the heap gives the tunnel a stable address to hand back without keeping the
  // finder alive. It has to outlive the request, so it is released only after a stop or a refused
  // start.
  tunnel_context_ = std::make_unique<std::weak_ptr<session_p2p>>(weak_from_this());
  request.context = tunnel_context_.get();
  request.on_port = &session_p2p::on_tunnel_port;
  // Status events carry their own weak owner instead of the context pointer, so they do not depend
  // on the context's lifetime.
  if (qx_agent_) {
    request.on_status = &session_p2p::on_tunnel_status;
    request.owner = weak_from_this();
  }
  conn_id_ = tunnel->StartGetIPAndPort(&request);
  if (conn_id_ == 0) tunnel_context_.reset();
}

void session_p2p::stop_p2p_tunnel() {
  // Once the stop has returned, the tunnel neither runs nor starts this
  // request's callback: the context can go.
  if (conn_id_ != 0) {
    if (CP2PTunnel* tunnel = tunnel_for_p2p_type(p2p_type_)) tunnel->StopGetIPAndPort(conn_id_);
  }
  // The zero makes a repeated stop harmless, and a port report of the old request still queued on
  // the io thread no longer matches in handle_ip_callback().
  conn_id_ = 0;
  tunnel_context_.reset();
}

void session_p2p::on_tunnel_port(std::uint16_t local_port, const P2PPortResult* result) {
  if (result == nullptr || result->context == nullptr) return;
  auto self = static_cast<const std::weak_ptr<session_p2p>*>(result->context)->lock();
  if (!self || self->stopped_) return;
  // The copy outlives the tunnel's own result. Its context is cleared because the weak pointer
  // behind it may be freed before the posted handler runs.
  P2PPortResult copy = *result;
  copy.context = nullptr;
  boost::asio::post(self->io_, [self, local_port, copy] { self->set_event_for_p2p_callback(local_port, copy); });
}

void session_p2p::on_tunnel_status(std::int32_t, const P2PStatusEvent* event) {
  if (event == nullptr) return;
  // The cast is valid because start_p2p_tunnel() fills the owner from a session_p2p.
  auto self = std::static_pointer_cast<session_p2p>(event->owner.lock());
  if (!self || self->stopped_) return;
  auto supervisor = self->owner_.lock();
  if (!supervisor) return;
  if (gEnableP2PStatus)
    log_write("%s on_tunnel_status: port:%d, mode:%d\n", self->log_dev_.c_str(), event->local_port,
              event->path_mode);
  supervisor->post_qx_p2p_msg(event->local_port, static_cast<std::uint32_t>(event->path_mode));
}

void session_p2p::set_event_for_p2p_callback(std::uint16_t local_port, const P2PPortResult& result) {
  if (gEnableP2PStatus)
    log_write("%s set_event_for_p2p_callback: port:%d, protocol:%d\n", log_dev_.c_str(), local_port,
              static_cast<int>(result.find_flags));
  // The tunnel's end is a port on this machine, so the loopback address stands in for the device
  // from here on.
  handle_ip_callback("127.0.0.1", local_port, 0, &result);
}

// Takes an address from a lookup, with `result` null, or from a tunnel, with `result` set. Port 0
// with a media port settles on media; both 0 ends in failure.
void session_p2p::handle_ip_callback(const std::string& address, std::uint32_t port, std::uint32_t media_port,
                                     const P2PPortResult* result) {
  if (stopped_) return;
  if (port == 0) {
    if (media_port == 0) {
      notify_fail("handle_ip_callback fail");
      return;
    }
    protocol_kind_ = 1;
  } else if (result != nullptr) {
    // A report of a request that was replaced meanwhile.
    if (result->conn_id != conn_id_) {
      notify_fail("handle_ip_callback fail");
      return;
    }
    // Saved now because notify_success() fills in the other route fields but not these two.
    route_.mode = result->path_mode;
    route_.vpg = result->vpg;
    if (qx_agent_ && result->find_flags != 0) {
      // With several flags set, HTTPS wins over HTTP and HTTP over media. The choice replaces the
      // configured protocol and spares the probe; with no flags, protocol_kind_ stays unchanged.
      if (result->find_flags & kP2PHttps) {
        protocol_ = "https";
        protocol_kind_ = 0;
      } else if (result->find_flags & kP2PHttp) {
        protocol_ = "http";
        protocol_kind_ = 0;
      } else if (result->find_flags & kP2PMedia) {
        protocol_ = "media";
        protocol_kind_ = 1;
      }
    }
  }
  start_check_cgi(address, port, media_port);
}

const char* check_target_name(std::uint32_t target) {
  switch (target) {
    case 1: return "ctx_check_cgi";
    case 2: return "ctx_check_ddns";
    case 3: return "ctx_check_id";
    case 5: return "target_cgi";
    case 6: return "target_ddns";
    case 7: return "target_id";
    case 8: return "target_media";
    case 9: return "target_talmora";
    case 10: return "target_login_range";
    case 13: return "target_auto";
    default: return "unknown";
  }
}

void session_p2p::stop() {
  // Set before anything is stopped, so a callback that arrives during the stops returns at its
  // first test.
  stopped_ = 1;
  stop_p2p_tunnel();
  if (auto id = std::move(id_check_)) id->stop();
  if (auto ddns = std::move(ddns_check_)) ddns->stop();
  if (auto cgi = std::move(cgi_check_)) cgi->stop();
  route_ = route_record{};
}

void session_p2p::start_check_cgi(const std::string& address, std::uint32_t port, std::uint32_t media_port) {
  if (stopped_) return;
  if (protocol_kind_ != 2) {
    // After an ID check that gave ports 80 and 9008, media takes 9008 and HTTP takes 80. A tunnel
    // has one mapped port, which serves whichever protocol was settled.
    const std::uint32_t use_port = (id_checked_ && protocol_kind_ == 1) ? media_port : port;
    handle_cgi_callback(address, use_port, 0, protocol_kind_, protocol_, 0);
    return;
  }
  if (auto previous = std::move(cgi_check_)) previous->stop();
  cgi_check_ = std::make_shared<check_cgi>(this, io_);
  auto cgi = cgi_check_;
  cgi->start(qx_agent_ != 0, id_checked_ != 0, version_check_ != 0, address, port, media_port, oem_type_,
             new_cgi_check_ != 0);
}

// `result` is 0 for HTTP or HTTPS, 1 for media and 2 for undecided. `probed` is 0 when
// start_check_cgi() already knew the protocol and asked nothing.
void session_p2p::handle_cgi_callback(const std::string& address, std::uint32_t port, std::uint8_t port_from_answer,
                                      std::uint32_t result, std::string protocol, std::uint8_t probed) {
  if (stopped_) return;
  if (port == 0 || result == 2) {
    notify_fail("handle_cgi_callback failed");
    return;
  }
  if (result == 1) {
    protocol = "media";
  } else if (protocol == "auto") {
    notify_fail("handle_cgi_callback failed");
    return;
  }
  // Remembering the kind ends the search after a second tunnel request: its port callback skips
  // the probe, arrives here with `probed` 0 and succeeds at once.
  protocol_kind_ = result;
  protocol_ = protocol;
  if (!probed || result != 1) {
    notify_success("unsupport cgi", address, port, false);
    return;
  }
  // With no configured port, or an answer that names none, the port in hand is used as it is.
  if (port_ == 0 || port_from_answer == 0) {
    notify_success("support cgi", address, port, true);
    return;
  }
  // From here on port_ is the device's media port: a configured 80 with an answer of 9008 makes
  // the next tunnel request ask for 9008.
  port_ = port;
  if (tunnel_started_) {
    // The device named its media port: ask the tunnel for a mapping to it.
    stop_p2p_tunnel();
    start_p2p_tunnel();
    return;
  }
  // Without a tunnel the named port can be reached directly at the same address.
  notify_success("support cgi", address, port, false);
}

void session_p2p::notify_fail(const std::string& text) {
  if (stopped_) return;
  if (auto owner = owner_.lock()) owner->on_fail(text);
}

void session_p2p::notify_success(const std::string& text, const std::string& address, std::uint32_t port,
                                 bool support) {
  if (stopped_) return;
  auto owner = owner_.lock();
  if (!owner) return;
  route_.address = address;
  route_.port = port;
  route_.protocol = protocol_;
  // For a tunnel the two ports differ: `port` is the local end to connect to, device_port the one
  // on the device.
  route_.device_port = port_;
  route_.via_tunnel = tunnel_started_;
  owner->on_success(text, route_, support);
}

}  // namespace kavro

// Route finding: where a login's control connection goes and which protocol
// it speaks there. The supervisor starts a route finder and hears its one
// outcome; the probes and checks behind it are the folder's own (route_checks.h).
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <memory>
#include <string>

namespace kavro {

class device_connection;
class session_conn;
class check_id;
class check_ddns;
class check_cgi;
struct P2PPortResult;
struct P2PStatusEvent;

// ---------------------------------------------------------------------------
// What route finding hands the supervisor
// ---------------------------------------------------------------------------

struct route_record {
  std::uint16_t mode = 0;  // 0 p2p, 1 relay, 2 lan
  std::array<std::uint16_t, 3> vpg{};
  std::string address;
  std::uint32_t port = 0;
  std::string protocol;
  std::uint32_t device_port = 0;
  std::uint8_t via_tunnel = 0;
};

// The 136-byte block handed with the route-mode codes 121, 122 and 127.
std::array<std::uint8_t, 136> make_route_mode_info(std::uint32_t port, const std::array<std::uint16_t, 3>& vpg);

// ---------------------------------------------------------------------------
// Route finder
// ---------------------------------------------------------------------------

class session_p2p : public std::enable_shared_from_this<session_p2p> {
 public:
  session_p2p(std::weak_ptr<session_conn> owner, std::string options_json, boost::asio::io_context& io,
              device_connection* handle, std::string label);
  ~session_p2p();

  int parse_conn_params();
  void start_check_protocol();
  void stop();
  void start_check_cgi(const std::string& address, std::uint32_t port, std::uint32_t media_port);
  void handle_cgi_callback(const std::string& address, std::uint32_t port, std::uint8_t port_from_answer,
                           std::uint32_t result, std::string protocol, std::uint8_t probed);
  void notify_fail(const std::string& text);
  void notify_success(const std::string& text, const std::string& address, std::uint32_t port, bool support);

  void start_check_id(bool over_tcp, const std::string& request, const std::string& server);
  void start_p2p_tunnel();
  void stop_p2p_tunnel();
  // An address found by a tunnel (result set) or by a check (result null).
  void handle_ip_callback(const std::string& address, std::uint32_t port, std::uint32_t media_port,
                          const P2PPortResult* result);
  // The tunnel's callbacks, on the tunnel's threads: they only post to the io thread.
  static void on_tunnel_port(std::uint16_t local_port, const P2PPortResult* result);
  static void on_tunnel_status(std::int32_t zero, const P2PStatusEvent* event);
  void set_event_for_p2p_callback(std::uint16_t local_port, const P2PPortResult& result);
  std::int32_t tunnel_conn_id() const { return conn_id_; }
  bool is_stopped() const { return stopped_ != 0; }
  bool parsed() const { return parsed_ != 0; }
  bool tunnel_started() const { return tunnel_started_ != 0; }
  bool id_checked() const { return id_checked_ != 0; }

 private:
  std::weak_ptr<session_conn> owner_;
  std::string options_json_;
  boost::asio::io_context& io_;
  // Read by the tunnel callbacks on their own threads.
  std::atomic<std::uint8_t> stopped_{0};
  device_connection* handle_;
  std::string label_;
  std::string address_;
  std::uint32_t port_ = 0;
  std::string p2p_type_, protocol_;
  std::uint8_t has_real_protocol_ = 0;
  std::uint32_t oem_type_ = 0, login_type_ = 0;
  std::string server_address_;
  std::uint8_t alone_ = 0, parsed_ = 0, version_check_ = 0, new_cgi_check_ = 0;
  std::string log_dev_;
  std::uint8_t id_checked_ = 0, tunnel_started_ = 0, qx_agent_ = 0;
  std::uint32_t protocol_kind_ = 2;
  std::int32_t conn_id_ = 0;
  // The context of the live tunnel request. A stopped request never calls
  // back, so the finder keeps it and frees it once the request is stopped.
  std::unique_ptr<std::weak_ptr<session_p2p>> tunnel_context_;
  std::shared_ptr<check_id> id_check_;
  std::shared_ptr<check_ddns> ddns_check_;
  std::shared_ptr<check_cgi> cgi_check_;
  route_record route_;
};

}  // namespace kavro

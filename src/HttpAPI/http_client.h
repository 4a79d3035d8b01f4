// The client of the device's HTTP API: one request at a time per client over
// HTTP/1.1 or HTTPS, the endpoints resolved once, the connection of a 200
// keep-alive answer kept for the next request, one Basic or Digest retry after
// a 401 (done by the connection, qx::private_client), and the exported HTTP
// client CHttpClient built on it.
//
//   auto client = std::make_shared<qx::http_post_client>("GetPrivateKey");
//   client->set_params(params);
//   client->cookie = cookie;  // before the first post
//   client->async_post(request, [](auto error, auto detail, const qx::http_response& r) { ... });
//   ...
//   client->stop("GetPrivateKey", true);  // before the last reference goes
#pragma once

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/system/error_code.hpp>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "HttpAPI/http_api.h"
#include "kavro.h"

namespace qx {

// One request handed to a post.
struct http_post_request {
  std::string target;  // path and query, "/API/Web/Get_Private_Key"
  std::string body;    // the JSON body; the GET client keeps it and never sends it
  bool https = false;
  std::int32_t connect_timeout_s = 0;  // 0: 5 seconds
  std::int32_t request_timeout_s = 0;  // 0: 15 seconds
  char dbg_msg[160] = {};              // debug message text and log tag; empty shows as "empty"
  std::uint8_t caller_bytes[96] = {};  // travels with the record, never read
};

// The connection parameters of a client.
struct http_client_params {
  std::string host;  // resolved, and the value of the Host field
  std::int32_t port = 0;
  std::string user, password;  // only to answer a 401
  std::string label;           // the "ip" of the log lines when not empty
  std::uint8_t send_p2p_dbg_msg = 0;  // every new connection writes the P2P debug message first
  char reserved[255] = {};
};

using http_response = boost::beast::http::response<boost::beast::http::string_body>;

// A post's completion: an http_err code (0 when an answer arrived, whatever
// its status), the network library's error behind it, and the answer (valid
// only during the call; on failure an empty HTTP/1.1 200 without fields).
using http_post_callback = std::function<void(const boost::system::error_code& error,
                                              const boost::system::error_code& detail, const http_response& response)>;

template <class Body>
class private_client;

template <class Body>
class http_client : public std::enable_shared_from_this<http_client<Body>> {
 public:
  using endpoints_type = boost::asio::ip::tcp::resolver::results_type;

  explicit http_client(const char* msg);
  ~http_client();
  http_client(const http_client&) = delete;
  http_client& operator=(const http_client&) = delete;

  // Copies the parameters on the client's io thread and makes it running; the
  // caller waits until that has run. A new host or port forgets the resolved
  // endpoints and closes the kept connection.
  void set_params(const http_client_params& params);
  // Writes the default time-outs into `request` and hands a copy to the io
  // thread; returns at once.
  void async_post(http_post_request& request, http_post_callback completion);
  // The same, then waits until the completion has run (or was dropped or
  // replaced). On the client's own io thread it does not wait.
  void sync_post(http_post_request& request, http_post_callback completion);
  // Stops the client on its io thread and waits for that: a pending completion
  // gets "app_stopped", or is destroyed uncalled with `drop_completion`.
  void stop(const char* msg, bool drop_completion);

  // Sent with every request; assigned after set_params and before the first post.
  std::string cookie, csrf_token, burn_token;
  std::int32_t order_device_id = 0;

  // For the connections, on the io thread.
  boost::asio::io_context& io() { return io_; }
  bool running() const { return running_.load(); }
  const http_client_params& params() const { return params_; }
  const endpoints_type& endpoints() const { return endpoints_; }
  // The "ip" of the log lines: the label, else the host.
  const char* ip_text() const;
  void post_fail(http_err error, const boost::system::error_code& detail, const std::string& target);
  void post_done(const std::string& target, const http_response& response, const boost::system::error_code& read_result);
  // Clears the weak reference when it still points to `connection`.
  void forget_connection(const private_client<Body>* connection);

 private:
  struct sync_waiter {
    std::mutex lock;
    std::condition_variable wake;
    bool marked = false;
  };
  struct pending_post {
    http_post_callback completion;
    std::shared_ptr<sync_waiter> waiter;
    std::string target;
  };

  void post_task(http_post_request& request, http_post_callback completion, std::shared_ptr<sync_waiter> waiter);
  void do_post(http_post_request request, http_post_callback completion, std::shared_ptr<sync_waiter> waiter);
  void start_post(http_post_request request);
  void on_resolve(std::uint64_t post_id, const boost::system::error_code& ec, endpoints_type results,
                  http_post_request request);
  void open_connection(http_post_request request);
  void stop_internal();
  // Takes the pending post out of its slot, so that a completion that posts
  // again installs its own.
  std::optional<pending_post> take_pending();
  static void release(const std::shared_ptr<sync_waiter>& waiter);

  boost::asio::io_context& io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  boost::asio::ip::tcp::resolver resolver_;
  endpoints_type endpoints_;
  std::atomic<bool> running_{false};
  http_client_params params_;
  std::optional<pending_post> pending_;
  std::uint64_t post_id_ = 0;  // grows with each post; a resolution of an older post only fills the cache
  std::weak_ptr<private_client<Body>> connection_;
  const boost::system::error_code zero_error_{};
  const http_response empty_response_{};
};

using http_post_client = http_client<boost::beast::http::string_body>;
using http_get_client = http_client<boost::beast::http::empty_body>;

// Time-out defaults of a request: 0 becomes 5 seconds to connect and 15 to answer.
inline constexpr std::int32_t kDefaultConnectTimeoutS = 5;
inline constexpr std::int32_t kDefaultRequestTimeoutS = 15;

// The polling targets, whose successful exchanges write no info lines.
bool is_polling_target(std::string_view target);

}  // namespace qx

// ---------------------------------------------------------------------------
// The exported HTTP client
// ---------------------------------------------------------------------------

namespace qx {

// What a URL given to KavroStartHttpClient stands for.
struct url_request_parts {
  bool https = false;
  std::string host;    // as written, without the brackets of an IPv6 literal
  std::uint16_t port = 0;
  std::string target;  // path (at least "/") and "?" + query when the query is not empty
};

// Derives connection and target from an absolute http or https URL (scheme in
// any letter case); nullopt for anything else, an out-of-range port included.
std::optional<url_request_parts> derive_url_request(std::string_view url);

}  // namespace qx

// The handle of KavroStartHttpClient: one request, one answer to the host.
class CHttpClient {
 public:
  CHttpClient() = default;
  ~CHttpClient();
  CHttpClient(const CHttpClient&) = delete;
  CHttpClient& operator=(const CHttpClient&) = delete;

  bool Start(const KavroHttpClientParam& param);
  void OnResult(const boost::system::error_code& error, const boost::system::error_code& detail,
                const qx::http_response& response);
  // Clears `running` and stops the clients; the host hears nothing afterwards.
  void Stop();

  // The JSON text handed to the host for an outcome.
  static std::string result_json(const boost::system::error_code& error, const qx::http_response& response);

 private:
  std::atomic<std::uint8_t> running_{0};  // written by the host's thread, read on the io thread
  std::shared_ptr<qx::http_get_client> get_client_;
  std::shared_ptr<qx::http_post_client> post_client_;
  KavroHttpClientCallback callback_ = nullptr;
  void* user_ = nullptr;
  std::string url_;
};

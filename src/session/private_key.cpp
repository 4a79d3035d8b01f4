// The stream-key fetch.
#include "session/private_key.h"

#include <cstdio>
#include <memory>

#include "HttpAPI/http_client.h"
#include "session/conn_http.h"
#include "session/session.h"

namespace kavro {

// Copies a logged-in device's HTTP session values under the connection's lock and spends them on
// one blocking POST for a key id and key. The calling worker and the client's completion meet in
// the fetcher's fields, guarded by its lock: the worker resets them and takes a new fetch number,
// the completion stores the body and wakes it. The worker then stops the client and parses the
// body, so no lock is held during network work or parsing.
void device_connection::get_http_session(std::string& cookie, std::string& csrf_token, std::string& address,
                                         std::uint32_t& port, std::uint8_t& https, std::uint8_t& enable_encryption,
                                         std::uint32_t& login_type) const {
  std::lock_guard<std::mutex> g(mutex_);
  cookie = record_.cookie;
  csrf_token = record_.csrf_token;
  address = record_.connect_address;
  port = record_.connect_port;
  https = record_.protocol == "https" ? 1 : 0;
  enable_encryption = record_.enable_encryption;
  login_type = login_type_;
}

// The flag changes under the lock so that a waiter cannot test its condition, miss the change and
// then sleep through the notify.
void private_key_fetcher::stop() {
  {
    std::lock_guard<std::mutex> g(lock);
    running = 0;
  }
  wake.notify_all();
}

bool read_private_key_answer(std::string_view body, std::string& id, std::string& key) {
  Json::Value v;
  if (!json_read::parse(body, v)) return false;
  const Json::Value* list = json_read::member(v, "id_keys");
  const Json::Value none;
  // A missing, non-array or empty list falls back to a null value. An empty id_keys array thus
  // still returns true, with both texts empty, and fetch_private_key turns that into 0.
  const Json::Value& first = list && list->isArray() && !list->empty() ? (*list)[0] : none;
  id = json_read::text(first, "id");
  key = json_read::text(first, "key");
  return true;
}

std::int32_t fetch_private_key(private_key_fetcher& f, std::string& id, std::string& key,
                               std::uint8_t& enable_encryption, std::uint32_t& login_type) {
  std::uint64_t my_fetch = 0;
  {
    std::lock_guard<std::mutex> g(f.lock);
    if (!f.running || f.connection == nullptr) return 0;
    // The completion keeps this number. If fetch 4 completes after fetch 5 began, it finds 5 here
    // and leaves the new fetch's fields alone.
    my_fetch = ++f.fetch_id;
    f.replied = 0;
    f.answered = 0;
    f.answer.clear();
  }

  std::string cookie, csrf_token, address;
  std::uint32_t port = 0;
  std::uint8_t https = 0;
  f.connection->get_http_session(cookie, csrf_token, address, port, https, enable_encryption, login_type);

  qx::http_post_request request;
  request.target = "/API/Web/Get_Private_Key";
  char body[32];
  std::snprintf(body, sizeof body, "{\"number\":%d}", 1);
  request.body = body;
  request.https = https != 0;
  std::snprintf(request.dbg_msg, 48, "preview_ch_%d", static_cast<int>(f.channel));

  qx::http_client_params params;
  params.host = address;
  params.port = static_cast<std::int32_t>(port);
  params.label = f.connection->label();
  // No credentials: a 401 cannot be answered and fails the post.
  params.send_p2p_dbg_msg = login_type == 24 ? 1 : 0;

  // No lock of the fetcher is held while the client works: its completion
  // takes the lock on the io thread, and set_params and stop wait for that
  // thread.
  const auto client = std::make_shared<qx::http_post_client>("GetPrivateKey");
  client->set_params(params);
  client->cookie = cookie;
  client->csrf_token = csrf_token;
  private_key_fetcher* fetcher = &f;
  client->async_post(request, [fetcher, my_fetch](const boost::system::error_code& error,
                                                  const boost::system::error_code&, const qx::http_response& r) {
    {
      std::lock_guard<std::mutex> g(fetcher->lock);
      if (fetcher->fetch_id == my_fetch) {
        if (!error && r.result_int() == 200 && !r.body().empty()) {
          fetcher->answer = r.body();
          fetcher->answered = 1;
        }
        // Set for failures too: the waiting worker has no timeout of its own and would otherwise
        // sleep until stop.
        fetcher->replied = 1;
      }
    }
    fetcher->wake.notify_all();
  });

  bool stopped = false;
  bool answered = false;
  std::string answer;
  {
    std::unique_lock<std::mutex> g(f.lock);
    f.wake.wait(g, [&] { return f.replied || !f.running; });
    // A stop wins over an answer that arrived at the same time: the result is then 0 and the body
    // is not parsed.
    stopped = !f.running;
    answered = f.answered != 0;
    answer = std::move(f.answer);
    f.answer.clear();
    f.answered = 0;
  }
  // The completion is dropped, so nothing refers to the fetcher once stop returns.
  client->stop(stopped ? "app_stopped" : "GetPrivateKey", true);
  if (stopped || !answered) return 0;
  if (!read_private_key_answer(answer, id, key)) return 0;
  return !id.empty() && !key.empty() ? 1 : 0;
}

}  // namespace kavro

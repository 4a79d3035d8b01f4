// The exported HTTP client: one request to a host-given URL through the
// device-API client, its outcome handed to the host as a JSON text.
#include <json/json.h>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <cstddef>
#include <cstring>
#include <new>

#include "HttpAPI/http_client.h"
#include "kavro.h"
#include "runtime/runtime.h"

// Sends one HTTP request to a URL given by the host and reports the outcome as JSON through the
// host's callback. CHttpClient::Start splits the URL, fills the request and passes it to a GET or
// a POST client; the completion reaches OnResult, which builds the text with result_json and calls
// the host. The flag running_ gates that callback, so it is set before the request goes out and
// cleared first on a stop. The asserts pin the record layouts shared with hosts, so a moved field
// breaks the build.
static_assert(offsetof(KavroHttpClientParam, url) == 0);
static_assert(offsetof(KavroHttpClientParam, body) == 8);
static_assert(offsetof(KavroHttpClientParam, method) == 16);
static_assert(offsetof(KavroHttpClientParam, callback) == 24);
static_assert(offsetof(KavroHttpClientParam, user) == 32);
static_assert(offsetof(KavroHttpClientParam, user_name) == 40);
static_assert(offsetof(KavroHttpClientParam, password) == 48);
static_assert(offsetof(KavroHttpClientParam, cookie) == 56);
static_assert(offsetof(KavroHttpClientParam, csrf_token) == 64);
static_assert(offsetof(KavroHttpClientParam, burn_token) == 72);
static_assert(offsetof(KavroHttpClientParam, order_device_id) == 80);
static_assert(offsetof(KavroHttpClientParam, connect_timeout_s) == 84);
static_assert(offsetof(KavroHttpClientParam, request_timeout_s) == 88);
static_assert(sizeof(KavroHttpClientParam) == 96);
static_assert(offsetof(KavroHttpClientResult, json) == 0);
static_assert(offsetof(KavroHttpClientResult, user) == 8);
static_assert(offsetof(KavroHttpClientResult, reserved) == 16);
static_assert(sizeof(KavroHttpClientResult) == 272);

namespace qx {

namespace {

// Folds only the letters A to Z, so the outcome does not depend on the locale.
bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

// Splits an absolute URL into the parts a request needs, or returns nullopt. Scheme HTTP, host
// cam, port 8080, path /a, query b=1 and fragment x give host cam, port 8080 and target /a?b=1.
// Path and query stay percent-encoded, as the request line needs them.
std::optional<url_request_parts> derive_url_request(std::string_view url) {
  // A URI with its fragment: the fragment never leaves the client.
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return std::nullopt;
  const boost::urls::url_view& u = *parsed;
  url_request_parts out;
  // Schemes are case-insensitive (RFC 3986 3.1); anything but these two would be
  // sent as something it is not.
  if (iequals_ascii(u.scheme(), "https"))
    out.https = true;
  else if (!iequals_ascii(u.scheme(), "http"))
    return std::nullopt;
  // A URI may parse with no authority, as scheme:path does, and then names no host to connect to.
  if (!u.has_authority()) return std::nullopt;

  // An IPv6 literal comes back without its square brackets.
  out.host = std::string(u.encoded_host_address());
  if (out.host.empty()) return std::nullopt;
  // An empty port ("host:") is no port at all.
  if (u.has_port() && !u.port().empty()) {
    std::uint32_t port = 0;
    for (char c : u.port()) {
      port = port * 10 + static_cast<std::uint32_t>(c - '0');
      // Checked after each digit, so the value is at most 65535 before the next multiplication and
      // cannot wrap in 32 bits. For 70000 the loop passes 7000 and refuses at the fifth digit.
      if (port > 65535) return std::nullopt;
    }
    out.port = static_cast<std::uint16_t>(port);
  } else {
    out.port = out.https ? 443 : 80;
  }
  // An empty path is sent as "/": a request line needs a target.
  out.target = u.encoded_path().empty() ? std::string("/") : std::string(u.encoded_path());
  // A question mark with nothing after it is left out of the target.
  if (u.has_query() && !u.encoded_query().empty()) {
    out.target += '?';
    out.target += std::string(u.encoded_query());
  }
  return out;
}

}  // namespace qx

namespace {

// In seconds; used for either time-out that the host leaves at 0.
constexpr std::int32_t kExportTimeoutDefaultS = 15;

std::string text_or_empty(const char* p) { return p != nullptr ? std::string(p) : std::string(); }
// An empty text counts as not given, the same as null.
bool given(const char* p) { return p != nullptr && *p != '\0'; }

}  // namespace

CHttpClient::~CHttpClient() {
  Stop();
  get_client_.reset();
  post_client_.reset();
}

// Clears running_ before stopping the clients, so a completion that reaches OnResult afterwards
// returns without calling the host. Either pointer may be empty, since Start creates at most one
// client. A second call is expected: KavroStopHttpClient stops the handle and the destructor then
// does so again.
void CHttpClient::Stop() {
  running_ = 0;
  if (get_client_) get_client_->stop("CHttpClient", false);
  if (post_client_) post_client_->stop("CHttpClient", false);
}

// Returns false only before a request is issued: for a null URL or callback, a URL that cannot be
// used, or a client whose construction throws. After true, the outcome comes through the callback.
// Method 1 selects POST and every other value GET.
bool CHttpClient::Start(const KavroHttpClientParam& param) {
  if (param.url == nullptr || param.callback == nullptr) return false;
  url_ = param.url;
  callback_ = param.callback;
  user_ = param.user;

  const auto parts = qx::derive_url_request(url_);
  if (!parts) return false;

  const bool post = param.method == 1;
  qx::http_post_request request;
  request.target = parts->target;
  // Only a POST carries the host's body; with GET it is ignored.
  if (post) request.body = text_or_empty(param.body);
  request.https = parts->https;
  // Time-outs beyond what an i32 holds are no time-outs a host means; keep them finite.
  auto seconds = [](std::uint32_t s) {
    // 0 becomes 15, 20 stays 20, and 100000 is cut to 86400, which is one day.
    return s == 0 ? kExportTimeoutDefaultS : static_cast<std::int32_t>(std::min<std::uint32_t>(s, 86400));
  };
  request.connect_timeout_s = seconds(param.connect_timeout_s);
  request.request_timeout_s = seconds(param.request_timeout_s);

  try {
    if (post)
      post_client_ = std::make_shared<qx::http_post_client>(url_.c_str());
    else
      get_client_ = std::make_shared<qx::http_get_client>(url_.c_str());
  } catch (const std::exception&) {
    return false;
  }
  // Must come before the request is issued: OnResult drops a completion that finds 0 here.
  running_ = 1;

  qx::http_client_params params;
  params.host = parts->host;
  params.port = parts->port;
  params.label = parts->host;
  // Cookie and CSRF token count only as a pair, and the pair takes precedence over user name and
  // password. A cookie without a token is ignored, and the name and password are used if both are
  // given.
  const bool cookie_pair = given(param.cookie) && given(param.csrf_token);
  if (!cookie_pair && given(param.user_name) && given(param.password)) {
    params.user = param.user_name;
    params.password = param.password;
  }

  // Capturing this keeps nothing alive: the object must still exist when the completion runs, as
  // OnResult reads its members.
  auto completion = [this](const boost::system::error_code& error, const boost::system::error_code& detail,
                           const qx::http_response& response) { OnResult(error, detail, response); };
  // Generic because the two clients are different types that take the same settings. All of these
  // are in place before async_post starts the request.
  auto configure = [&](auto& client) {
    client.set_params(params);
    if (cookie_pair) {
      client.cookie = param.cookie;
      client.csrf_token = param.csrf_token;
    }
    client.burn_token = text_or_empty(param.burn_token);
    client.order_device_id = static_cast<std::int32_t>(param.order_device_id);
    client.async_post(request, completion);
  };
  if (post)
    configure(*post_client_);
  else
    configure(*get_client_);
  return true;
}

// A transport error gives its message and code 0. Any status other than 200, so 204 and 302 too,
// gives "fail" with that code and an empty body. A 200 gives "success" with the body, or "unknown
// error" if the body is empty.
std::string CHttpClient::result_json(const boost::system::error_code& error, const qx::http_response& response) {
  Json::Value root(Json::objectValue);
  if (error) {
    root["status"] = error.message();
    root["http_code"] = Json::UInt(0);
    root["http_body"] = "";
  } else if (response.result_int() != 200) {
    root["status"] = "fail";
    root["http_code"] = Json::UInt(response.result_int());
    root["http_body"] = "";
  } else {
    root["http_code"] = Json::UInt(200);
    const bool has_body = !response.body().empty();
    root["status"] = has_body ? "success" : "unknown error";
    root["http_body"] = has_body ? response.body() : std::string();
    const auto token = response["X-csrftoken"];
    const auto cookie = response[boost::beast::http::field::set_cookie];
    // Added only when the response carries both, just as Start accepts them only as a pair.
    if (!token.empty() && !cookie.empty()) {
      root["token"] = std::string(token);
      root["cookie"] = std::string(cookie);
    }
  }
  Json::StreamWriterBuilder writer;
  return Json::writeString(writer, root);
}

void CHttpClient::OnResult(const boost::system::error_code& error, const boost::system::error_code&,
                           const qx::http_response& response) {
  if (running_.load() == 0 || callback_ == nullptr) return;
  const std::string json = result_json(error, response);
  KavroHttpClientResult result{};
  // Points into the local string, so the host must copy the text if it needs it after the callback
  // returns.
  result.json = json.c_str();
  result.user = user_;
  // The host may stop and free this handle inside its callback: nothing of it is
  // touched afterwards.
  const KavroHttpClientCallback callback = callback_;
  callback(&result, this);
}

extern "C" {

KAVRO_API void* KavroStartHttpClient(const KavroHttpClientParam* param) {
  if (param == nullptr) return nullptr;
  auto* handle = new (std::nothrow) CHttpClient();
  if (handle == nullptr) return nullptr;
  if (!handle->Start(*param)) {
    delete handle;
    return nullptr;
  }
  return handle;
}

KAVRO_API void KavroStopHttpClient(void** handle) {
  if (handle == nullptr || *handle == nullptr) return;
  auto* client = static_cast<CHttpClient*>(*handle);
  client->Stop();
  delete client;
  *handle = nullptr;
}

}  // extern "C"

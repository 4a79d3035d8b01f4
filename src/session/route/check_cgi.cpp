// CGI port probe: asks a device in parallel over HTTP, HTTPS and its media
// port which protocol it speaks, and reports the first decisive answer.
#include <json/json.h>

#include <sstream>

#include "protocol/protocol.h"
#include "runtime/json.h"
#include "runtime/runtime.h"
#include "runtime/time_source.h"
#include "session/route/route_checks.h"

namespace kavro {

using boost::system::error_code;

namespace {
// Races small probes against one host and reports to the owner which protocol the first decisive
// answer shows, or that none was found once the probe slots are empty. start fills the slots and a
// timer staggers some of the requests. Answers arrive in on_cgi_answer, which matches the session
// pointer to a slot, judges status and text, and empties that slot. An HTTP API verdict may first
// be checked with a login range request. report has to run before stop, because stop clears the
// owner.
constexpr const char* kCgiPath = "/cgi-bin/mediaport.cgi";
constexpr const char* kNewCgiPath = "/new-cgi-bin/mediaport.cgi";
constexpr const char* kLoginRangePath = "/API/Login/Range";
constexpr std::chrono::seconds kProbeStagger{1};

enum : std::uint32_t { result_http_api = 0, result_media = 1, result_undecided = 2 };

// The login request that knocks at the media port: an empty, scrambled probe
// login. Its answer is not decoded.
std::vector<std::uint8_t> media_probe_request(std::uint32_t oem_type) {
  auto msg = build_login_request(0, oem_type, 0, {}, {}, true);
  if (msg.size() < kMsgHeadSize) return msg;
  // Clears bit 0 and sets bit 1, so 0x61 would become 0x62. This comes before ext_length, which is
  // given the changed byte. The size test below keeps the last length from wrapping when the
  // message is shorter than head plus extension.
  msg[0] = static_cast<std::uint8_t>((msg[0] & 0xFEu) | 2u);
  const std::size_t ext = ext_length(msg[0]);
  if (msg.size() >= kMsgHeadSize + ext) scramble_message(msg.data(), ext, msg.size() - kMsgHeadSize - ext);
  return msg;
}
}  // namespace

// The size tests use the tag lengths, 6 for the opening and 7 for the closing one. With 9000
// between tags that start the text, from is 6, close is 10, and the 4 characters between them go
// to read_port_text.
std::optional<std::uint32_t> cgi_port_element(std::string_view text) {
  if (text.size() < 6) return std::nullopt;
  const auto open = text.find("<port>");
  if (open == std::string_view::npos) return std::nullopt;
  const std::size_t from = open + 6;
  if (text.size() - from < 7) return std::nullopt;
  const auto close = text.find("</port>", from);
  if (close == std::string_view::npos) return std::nullopt;
  return read_port_text(text.substr(from, close - from));
}

// Separates three cases: text that is no JSON object or lacks data leaves decided false; data with
// http_api_version returns true; data without it, such as {"data":{}}, returns false with decided
// true, which on_cgi_answer reads as media if it knows a media port.
bool has_http_api_version(std::string_view text, bool& decided) {
  decided = false;
  Json::Value v;
  if (!parse_json(text, v) || !v.isObject()) return false;
  const Json::Value& data = v["data"];
  if (data.isNull()) return false;
  decided = true;
  return data.isObject() && !data["http_api_version"].isNull();
}

check_cgi::check_cgi(session_p2p* owner, boost::asio::io_context& io) : owner_(owner), io_(io), delay_timer_(io) {
  if (gEnableHttpStatus)
    log_print(log_info, static_cast<std::int32_t>(log_module_), "===[ip:null, this:%p]: create check_cgi\n",
              static_cast<void*>(this));
}

check_cgi::~check_cgi() {
  if (gEnableHttpStatus)
    log_print(log_info, static_cast<std::int32_t>(log_module_), "===[ip:null, this:%p]: destroy check_cgi\n",
              static_cast<void*>(this));
}

void check_cgi::start(bool send_dbg_msg, bool from_id_server, bool check_api_version, const std::string& host,
                      std::uint32_t http_port, std::uint32_t media_port, std::uint32_t oem_type,
                      bool new_cgi_first) {
  if (stopped_) return;
  host_ = host;
  http_port_ = http_port;
  media_port_ = media_port;
  oem_type_ = oem_type;
  send_dbg_msg_ = send_dbg_msg;
  from_id_server_ = from_id_server;
  check_api_version_ = check_api_version;
  new_cgi_first_ = new_cgi_first;
  std::weak_ptr<void> self = shared_from_this();
  // Built now even if it starts later: a filled slot counts as pending in on_cgi_answer, so
  // failing CGI probes cannot bring the undecided report before the knock was tried. The same
  // holds for the old-path probes in the other branch.
  media_probe_ = std::make_shared<session_simple_tcp>(self, io_, kProbeOwnerCgi, kTargetMedia, send_dbg_msg_ != 0);
  if (!new_cgi_first_) {
    cgi_http_ = std::make_shared<session_simple_http>(self, io_, kProbeOwnerCgi, kTargetCgi, send_dbg_msg_ != 0);
    cgi_https_ = std::make_shared<session_simple_https>(self, io_, kProbeOwnerCgi, kTargetCgi, send_dbg_msg_ != 0);
    start_cgi(cgi_http_, cgi_https_, kCgiPath);
    if (from_id_server_) arm_delay(&check_cgi::start_media_probe);
  } else {
    new_cgi_http_ = std::make_shared<session_simple_http>(self, io_, kProbeOwnerCgi, kTargetCgi, send_dbg_msg_ != 0);
    new_cgi_https_ =
        std::make_shared<session_simple_https>(self, io_, kProbeOwnerCgi, kTargetCgi, send_dbg_msg_ != 0);
    cgi_http_ = std::make_shared<session_simple_http>(self, io_, kProbeOwnerCgi, kTargetCgi, send_dbg_msg_ != 0);
    cgi_https_ = std::make_shared<session_simple_https>(self, io_, kProbeOwnerCgi, kTargetCgi, send_dbg_msg_ != 0);
    start_cgi(new_cgi_http_, new_cgi_https_, kNewCgiPath);
    // With an address from the ID server the new path goes first, the old path one stagger later
    // and the media knock after two. Otherwise the knock goes out at once and only the old path
    // waits.
    arm_delay(&check_cgi::after_new_cgi_delay);
  }
  if (!from_id_server_) start_media_probe();
}

void check_cgi::start_cgi(std::shared_ptr<session_simple_http>& http, std::shared_ptr<session_simple_https>& https,
                          const char* path) {
  // Starting one may report at once and empty the other's slot.
  auto h = http;
  auto s = https;
  // Either slot can be null here: the delay may fire after close_probes has made way for the login
  // range request.
  if (h) h->start(host_, http_port_, path);
  if (s && !stopped_) s->start(host_, http_port_, path);
}

void check_cgi::arm_delay(void (check_cgi::*then)()) {
  delay_armed_ = 1;
  delay_timer_.expires_after(scaled(kProbeStagger));
  // A cancelled wait runs this handler too, so stopped_ decides and not the error. The captured
  // self keeps the object alive until then. The armed flag is cleared first because the next step
  // may arm the timer again.
  delay_timer_.async_wait([self = shared_from_this(), then](const error_code&) {
    self->delay_armed_ = 0;
    if (self->stopped_) return;
    ((*self).*then)();
  });
}

void check_cgi::after_new_cgi_delay() {
  start_cgi(cgi_http_, cgi_https_, kCgiPath);
  if (!stopped_ && from_id_server_ && media_probe_) arm_delay(&check_cgi::start_media_probe);
}

void check_cgi::start_media_probe() {
  if (stopped_ || !media_probe_) return;
  auto probe = media_probe_;
  probe->start(host_, media_port_ ? media_port_ : http_port_, media_probe_request(oem_type_));
}

void check_cgi::on_cgi_answer(const void* session, std::uint32_t target, const error_code& error,
                              std::uint32_t status, std::string_view text) {
  (void)error;
  if (stopped_) return;
  auto keep = shared_from_this();
  std::uint32_t result = result_undecided, port = 0;
  std::uint8_t from_answer = 0;
  std::string protocol = "auto";

  if (target == kTargetLoginRange) {
    const bool over_http = range_http_ && session == range_http_.get();
    bool decided = false;
    if (status == 200 && has_http_api_version(text, decided)) {
      result = result_http_api;
      port = http_port_;
      protocol = over_http ? "http" : "https";
    } else if (status == 200 && decided && media_port_ != 0) {
      result = result_media;
      port = media_port_;
      protocol = "media";
    }
    // This answer is final: a failed or unclear one is reported as undecided with port 0, without
    // a try over the other scheme.
    report(port, 0, result, protocol);
    stop();
    return;
  }

  std::shared_ptr<session_simple_http>* http_slot = nullptr;
  std::shared_ptr<session_simple_https>* https_slot = nullptr;
  int mark = -1;
  // mark indexes not_found_marks_: 0 and 1 are the old path over HTTP and HTTPS, 2 and 3 the new
  // path in the same order.
  if (cgi_http_ && session == cgi_http_.get()) http_slot = &cgi_http_, mark = 0;
  else if (cgi_https_ && session == cgi_https_.get()) https_slot = &cgi_https_, mark = 1;
  else if (new_cgi_http_ && session == new_cgi_http_.get()) http_slot = &new_cgi_http_, mark = 2;
  else if (new_cgi_https_ && session == new_cgi_https_.get()) https_slot = &new_cgi_https_, mark = 3;

  if (mark >= 0) {
    // When only the old path is asked, a single 404 means HTTP API. With both paths, the same
    // scheme must miss twice: marks 2 and 0 give http, 3 and 1 give https, while 3 and 0 settle
    // nothing.
    if (status == 404 && !new_cgi_first_) {
      result = result_http_api;
      port = http_port_;
      protocol = http_slot ? "http" : "https";
    } else if (status == 404) {
      not_found_marks_[static_cast<std::size_t>(mark)] = 404;
      if (not_found_marks_[0] == 404 && not_found_marks_[2] == 404) {
        result = result_http_api, port = http_port_, protocol = "http";
      } else if (not_found_marks_[1] == 404 && not_found_marks_[3] == 404) {
        result = result_http_api, port = http_port_, protocol = "https";
      }
    } else if (status == 200) {
      if (auto p = cgi_port_element(text)) {
        result = result_media, port = *p, from_answer = 1, protocol = "media";
      }
    }
    if (http_slot) {
      // Emptied before close, so the slot no longer counts as pending if close leads back into
      // this object or when the slots are tested below.
      auto s = std::move(*http_slot);
      s->close();
    } else {
      auto s = std::move(*https_slot);
      s->close();
    }
  } else if (media_probe_ && session == media_probe_.get()) {
    // With no media port known the knock goes to the HTTP port, where a web
    // server answers the binary login with an HTTP error: that is no sign of
    // the private protocol.
    if (status == 200 && text.substr(0, 5) != "HTTP/") {
      result = result_media;
      port = media_port_ ? media_port_ : http_port_;
      protocol = "media";
    }
    auto s = std::move(media_probe_);
    s->close();
  }

  if (stopped_) return;
  if (result == result_undecided) {
    if (!cgi_http_ && !cgi_https_ && !new_cgi_http_ && !new_cgi_https_ && !media_probe_ && owner_)
      report(0, 0, result_undecided, "auto");
    return;
  }
  // The race ends here and the login range is asked over the scheme that gave the verdict. Its
  // answer comes back through the kTargetLoginRange branch above.
  if (check_api_version_ && from_id_server_ && result == result_http_api) {
    close_probes();
    std::weak_ptr<void> self = keep;
    if (protocol == "https") {
      range_https_ = std::make_shared<session_simple_https>(self, io_, kProbeOwnerCgi, kTargetLoginRange,
                                                            send_dbg_msg_ != 0);
      auto s = range_https_;
      s->start(host_, http_port_, kLoginRangePath);
    } else {
      range_http_ = std::make_shared<session_simple_http>(self, io_, kProbeOwnerCgi, kTargetLoginRange,
                                                          send_dbg_msg_ != 0);
      auto s = range_http_;
      s->start(host_, http_port_, kLoginRangePath);
    }
    return;
  }
  report(port, from_answer, result, protocol);
  stop();
}

void check_cgi::report(std::uint32_t port, std::uint8_t port_from_answer, std::uint32_t result,
                       const std::string& protocol) {
  if (!owner_) return;
  const std::string host = host_;
  owner_->handle_cgi_callback(host, port, port_from_answer, result, protocol, 1);
}

void check_cgi::close_probes() {
  auto close_slot = [](auto& slot) {
    if (auto s = std::move(slot)) s->close();
  };
  close_slot(cgi_http_);
  close_slot(cgi_https_);
  close_slot(new_cgi_http_);
  close_slot(new_cgi_https_);
  close_slot(media_probe_);
}

void check_cgi::stop() {
  // Set first, so callbacks that arrive while the probes close return at their own check. A
  // repeated call finds the slots already moved out and closes nothing twice.
  stopped_ = 1;
  owner_ = nullptr;
  if (delay_armed_) delay_timer_.cancel();
  close_probes();
  auto close_slot = [](auto& slot) {
    if (auto s = std::move(slot)) s->close();
  };
  close_slot(range_http_);
  close_slot(range_https_);
}

}  // namespace kavro

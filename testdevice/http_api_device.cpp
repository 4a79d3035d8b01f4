/*
 * Answers a device's JSON API over HTTP for tests. The server hands each request to handle(),
 * which records it, applies a configured fault if one is due, checks the session fields and then
 * picks the answer by target. Configuration, queues and records share one mutex, and one condition
 * variable wakes both the held polls and the test code that waits for requests to arrive. A client
 * is expected to log in first, since requests other than Range and Login are checked for the
 * cookie and token that the login hands out. Event and alarm polls are held open for answers that
 * the test pushes.
 */
#include "testdevice/http_api_device.h"

#include <json/json.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>

namespace testdevice {

namespace {

// handle() compares these with the whole request target, so a target must match exactly to reach
// its answer.
constexpr std::string_view kRange = "/API/Login/Range";
constexpr std::string_view kWebLogin = "/API/Web/Login";
constexpr std::string_view kDeviceInfo = "/API/Login/DeviceInfo/Get";
constexpr std::string_view kChannelInfo = "/API/Login/ChannelInfo/Get";
constexpr std::string_view kEventCheck = "/API/Event/Check";
constexpr std::string_view kSwitchEventCheck = "/API/switch/Event/Check";
constexpr std::string_view kHeartbeat = "/API/Login/Heartbeat";
constexpr std::string_view kGeneral = "/API/SystemConfig/General/Get";
constexpr std::string_view kLogout = "/API/Web/Logout";
constexpr std::string_view kPrivateKey = "/API/Web/Get_Private_Key";
constexpr std::string_view kAlarm = "/API/AI/processAlarm/Get";
constexpr std::string_view kScreenshot = "/API/screenshots/Get";

// RFC 4648 Base64 with padding, the device's own.
std::string base64_text(const std::vector<std::uint8_t>& in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < in.size(); i += 3) {
    // Packs up to three bytes into 24 bits, with zeros for missing ones, and cuts them into four
    // 6-bit indexes. The single byte 0x4D gives indexes 19 and 16, then two pads: "TQ==".
    const std::uint32_t n = (static_cast<std::uint32_t>(in[i]) << 16) |
                            (i + 1 < in.size() ? static_cast<std::uint32_t>(in[i + 1]) << 8 : 0u) |
                            (i + 2 < in.size() ? static_cast<std::uint32_t>(in[i + 2]) : 0u);
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(i + 1 < in.size() ? kAlphabet[(n >> 6) & 63] : '=');
    out.push_back(i + 2 < in.size() ? kAlphabet[n & 63] : '=');
  }
  return out;
}

// Returns lowercase hex, two digits a byte, or an empty string when the digest fails.
std::string hex_digest(const EVP_MD* md, std::string_view text) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(text.data(), text.size(), out, &len, md, nullptr) != 1) return {};
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) {
    hex += digits[out[i] >> 4];
    hex += digits[out[i] & 0xF];
  }
  return hex;
}

// Gives two hex digits for each random byte, so random_hex(16) is 32 characters long.
std::string random_hex(std::size_t bytes) {
  std::vector<unsigned char> b(bytes);
  RAND_bytes(b.data(), static_cast<int>(b.size()));
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : b) {
    hex += digits[c >> 4];
    hex += digits[c & 0xF];
  }
  return hex;
}

// Takes only whole groups of four characters; other lengths and text that OpenSSL rejects give
// nullopt. Empty input decodes to an empty string.
std::optional<std::string> base64_decode(std::string_view in) {
  if (in.size() % 4 != 0) return std::nullopt;
  std::string out(in.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  if (n < 0) return std::nullopt;
  std::size_t len = static_cast<std::size_t>(n);
  // EVP_DecodeBlock counts the bytes that "=" padding stands for.
  if (!in.empty() && in.back() == '=') --len;
  // Each pad takes one byte off: "TQ==" decodes to 3 bytes by OpenSSL's count, and the two pads
  // bring that down to 1.
  if (in.size() >= 2 && in[in.size() - 2] == '=') --len;
  out.resize(len);
  return out;
}

// Compares the scheme name without regard to case and requires a blank right after it. A match
// therefore proves that s is at least one character longer than word, which lets verify() cut off
// "Basic " with substr(6).
bool starts_with_word(std::string_view s, std::string_view word) {
  if (s.size() <= word.size() || s[word.size()] != ' ') return false;
  for (std::size_t i = 0; i < word.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != std::tolower(static_cast<unsigned char>(word[i]))) return false;
  return true;
}

// The auth-params of a Digest Authorization value (name=value or
// name="quoted", comma separated); nullopt when it does not read.
std::optional<std::map<std::string, std::string>> parse_params(std::string_view s) {
  // Names are kept as sent and looked up with their exact case later.
  std::map<std::string, std::string> out;
  std::size_t i = 0;
  auto blanks = [&] {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  };
  for (;;) {
    blanks();
    // Reached at the start and after each comma, so an empty list and a trailing comma are both
    // accepted.
    if (i == s.size()) return out;
    std::size_t start = i;
    while (i < s.size() && s[i] != '=' && s[i] != ' ' && s[i] != '\t' && s[i] != ',') ++i;
    std::string name(s.substr(start, i - start));
    blanks();
    if (name.empty() || i == s.size() || s[i] != '=') return std::nullopt;
    ++i;
    blanks();
    std::string value;
    if (i < s.size() && s[i] == '"') {
      ++i;
      bool closed = false;
      while (i < s.size()) {
        char c = s[i++];
        // A backslash takes the next character literally, so an escaped quote does not end the
        // value. As the very last character it is kept as text, and the value then fails as
        // unclosed.
        if (c == '\\' && i < s.size()) {
          value += s[i++];
        } else if (c == '"') {
          closed = true;
          break;
        } else {
          value += c;
        }
      }
      // A quoted value must end with its quote; running out of input makes the whole header
      // unreadable.
      if (!closed) return std::nullopt;
    } else {
      while (i < s.size() && s[i] != ',') value += s[i++];
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
    }
    if (out.count(name)) return std::nullopt;  // a repeated parameter is a client fault
    out[name] = value;
    blanks();
    if (i == s.size()) return out;
    if (s[i] != ',') return std::nullopt;
    ++i;
  }
}

// The empty indentation puts the JSON on one line without added blanks.
std::string compact(const Json::Value& v) {
  Json::StreamWriterBuilder b;
  b["indentation"] = "";
  return Json::writeString(b, v);
}

// Skips the 12 bytes of marker and length and takes the rest as text, less one closing NUL. The
// length field is not consulted. A prefix of 12 bytes or fewer gives an empty string, which
// handle() still records as an entry.
std::string dbg_text(const std::string& prefix) {
  // "QXP2PMSG", u32 length, text, NUL
  if (prefix.size() <= 12) return {};
  std::string text = prefix.substr(12);
  if (!text.empty() && text.back() == '\0') text.pop_back();
  return text;
}

}  // namespace

// The state behind http_api_device. The answer methods expect the caller to hold mutex, and
// handle() takes it once for the whole request; locking it again inside them would deadlock.
struct http_api_device::impl {
  mutable std::mutex mutex;
  // Shared by waiters with different conditions, held polls and the wait_for methods alike, so it
  // is signalled with notify_all; notify_one could wake a thread whose condition has not changed.
  mutable std::condition_variable changed;
  http_api_device_config cfg;
  bool stopping = false;
  // Set by the first accepted login. From then on check_session() looks at the fields themselves
  // instead of reporting "before login".
  bool logged_in = false;
  bool stale_given = false;
  // Nonces handed out in challenges. A stale one stays in nonces as well, which lets verify() tell
  // "stale nonce" from "unknown nonce".
  std::set<std::string> nonces, stale_nonces;
  std::deque<std::string> events;
  std::size_t event_checks = 0;
  // Request bodies by target, in order of arrival; the list's size doubles as the request count.
  // std::less<> allows a lookup by string_view without building a string.
  std::map<std::string, std::vector<std::string>, std::less<>> bodies;
  std::vector<session_problem> problems;
  std::vector<auth_seen> auths;
  std::vector<std::string> dbg;
  int logins = 0, logouts = 0;
  std::unique_ptr<http_server> server;
  std::unique_ptr<mptg_device> stream;  // built before the server, stopped after it
  // AI alarms: queued answers and every request of the path.
  std::deque<http_response> alarms;
  std::vector<http_request_seen> alarm_seen;

  explicit impl(http_api_device_config c) : cfg(std::move(c)) {}

  // ---- answers ------------------------------------------------------------

  http_response finish(http_response a) const {
    if (cfg.http10) a.http10 = true;
    if (cfg.close) a.close = true;
    return a;
  }

  std::string challenge(bool stale) {
    if (cfg.auth == http_auth::basic) return "Basic realm=\"" + cfg.realm + "\"";
    // A stale challenge needs a fresh nonce even when a fixed one is configured, because
    // web_login() has just put the client's nonce among the stale ones and verify() would refuse
    // it again.
    std::string nonce = cfg.nonce.empty() || stale ? random_hex(16) : cfg.nonce;
    // Must be recorded before the answer goes out, or the client's reply would fail as "unknown
    // nonce".
    nonces.insert(nonce);
    std::string c = "Digest realm=\"" + cfg.realm + "\", nonce=\"" + nonce + "\"";
    if (cfg.qop) c += ", qop=\"auth\"";
    if (!cfg.algorithm.empty()) c += ", algorithm=" + cfg.algorithm;
    if (cfg.userhash) c += ", userhash=true";
    if (stale) c += ", stale=true";
    return c;
  }

  // With http_auth::none the 401 carries no WWW-Authenticate field.
  http_response unauthorized(bool stale = false) {
    http_response a{.status = 401, .body = "{\"error_code\":\"unauthorized\"}"};
    if (cfg.auth != http_auth::none) a.fields.emplace_back("WWW-Authenticate", challenge(stale));
    return finish(std::move(a));
  }

  static http_response json_answer(const Json::Value& v) {
    return {.fields = {{"Content-Type", "application/json"}}, .body = compact(v)};
  }

  // Checks one Authorization value; fills `seen`.
  void verify(const http_request_seen& r, const std::string& value, auth_seen& seen) {
    seen.target = r.target;
    seen.value = value;
    // Basic needs no earlier challenge: the decoded text must equal "user:password" exactly.
    if (cfg.auth == http_auth::basic) {
      if (!starts_with_word(value, "Basic")) {
        seen.why = "not basic";
        return;
      }
      auto decoded = base64_decode(std::string_view(value).substr(6));
      if (!decoded) {
        seen.why = "bad base64";
        return;
      }
      seen.verified = *decoded == cfg.user + ":" + cfg.password;
      if (!seen.verified) seen.why = "wrong credentials";
      return;
    }
    // Unlike Basic, the word Digest is matched with its exact case. The seven characters cut off
    // below are the word and its blank.
    if (value.rfind("Digest ", 0) != 0) {
      seen.why = "not digest";
      return;
    }
    auto p = parse_params(std::string_view(value).substr(7));
    if (!p) {
      seen.why = "unreadable";
      return;
    }
    // A missing parameter reads as an empty string, so the checks below treat absent and empty
    // alike.
    auto get = [&](const char* name) {
      auto it = p->find(name);
      return it == p->end() ? std::string{} : it->second;
    };
    seen.uri = get("uri");
    // Any algorithm setting other than exactly "SHA-256", the empty one included, is computed with
    // MD5.
    const EVP_MD* md = cfg.algorithm == "SHA-256" ? EVP_sha256() : EVP_md5();
    auto H = [&](const std::string& t) { return hex_digest(md, t); };
    const std::string user = cfg.userhash ? H(cfg.user + ":" + cfg.realm) : cfg.user;
    const std::string nonce = get("nonce"), nc = get("nc"), cnonce = get("cnonce"), qop = get("qop");
    // The first failing check names the reason, so the order matters: a stale nonce is reported as
    // such before the user name or the hash is looked at.
    if (get("realm") != cfg.realm) {
      seen.why = "wrong realm";
    } else if (!nonces.count(nonce)) {
      seen.why = "unknown nonce";
    } else if (stale_nonces.count(nonce)) {
      seen.why = "stale nonce";
    } else if (get("username") != user) {
      seen.why = "wrong username";
    } else if (cfg.userhash && get("userhash") != "true") {
      // When no algorithm is configured, the client must leave the parameter out or empty.
      seen.why = "userhash missing";
    } else if (get("algorithm") != cfg.algorithm) {
      seen.why = "wrong algorithm";
    } else if (qop != (cfg.qop ? "auth" : "")) {
      seen.why = "wrong qop";
    } else if (cfg.qop && (nc.empty() || cnonce.empty())) {
      seen.why = "nc or cnonce missing";
    } else if (seen.uri.empty()) {
      seen.why = "uri missing";
    } else {
      // The user name as sent (hashed when userhash) goes into A1, and the
      // response always has the qop form, with empty qop fields when the
      // challenge offered none: that is how these clients compute it.
      const std::string ha1 = H(user + ":" + cfg.realm + ":" + cfg.password);
      // A2 takes the uri as the client sent it, which is kept in seen beside the target.
      const std::string ha2 = H(r.method + ":" + seen.uri);
      // If the client sends no qop, nc or cnonce, four colons stand between the nonce and HA2:
      // HA1:nonce::::HA2.
      const std::string expected = H(ha1 + ":" + nonce + ":" + nc + ":" + cnonce + ":" + qop + ":" + ha2);
      seen.verified = get("response") == expected;
      if (!seen.verified) seen.why = "wrong response";
    }
  }

  // With Digest and stale_once, a login takes three requests: one without credentials (401), one
  // verified but told its nonce is stale (401), and one with the new nonce (200). That leaves two
  // entries in auths and one login. A request without Authorization adds no entry.
  http_response web_login(const http_request_seen& r) {
    if (cfg.auth != http_auth::none) {
      std::string value = r.field("Authorization");
      if (value.empty()) return unauthorized();
      auth_seen seen;
      verify(r, value, seen);
      auths.push_back(seen);
      // refuse_verified turns away correct credentials too; the entry in auths still says
      // verified.
      if (!seen.verified || cfg.refuse_verified) return unauthorized();
      if (cfg.stale_once && !stale_given) {
        // Set once and not reset, so a client meets the stale answer a single time in the device's
        // life.
        stale_given = true;
        auto p = parse_params(std::string_view(value).substr(7));
        if (p && p->count("nonce")) stale_nonces.insert((*p)["nonce"]);
        return unauthorized(true);
      }
    }
    logged_in = true;
    ++logins;
    http_response a{.fields = {{"Content-Type", "application/json"}}, .body = "{\"data\":{}}"};
    if (cfg.send_cookie) a.fields.emplace_back("Set-Cookie", cfg.cookie);
    if (cfg.send_csrf) a.fields.emplace_back("X-csrftoken", cfg.csrf_token);
    return finish(std::move(a));
  }

  http_response range() const {
    // A configured body replaces the whole answer and goes out without a Content-Type field;
    // device_info() and channel_info() work the same way.
    if (!cfg.range_body.empty()) return finish({.body = cfg.range_body});
    // Starting as an object makes the answer "{}" when range_data is off; a default Json::Value
    // would print "null".
    Json::Value v(Json::objectValue);
    if (cfg.range_data) {
      Json::Value& d = v["data"];
      if (cfg.range_api_version) d["http_api_version"] = "1.0.0";
      d["password_enc"] = 1;
      d["default_username"] = cfg.user;
      d["support_recover_password"] = true;
      d["use_recover_password"] = false;
      d["activation_pwd"] = false;
      d["syn_activation_pwd_enable"] = false;
      d["bHas_default_connect_pwd"] = false;
      d["first_login_flag"] = cfg.first_login_flag;
    }
    return finish(json_answer(v));
  }

  http_response device_info() const {
    if (!cfg.device_info_body.empty()) return finish({.body = cfg.device_info_body});
    Json::Value v;
    Json::Value& d = v["data"];
    // The cast keeps all 64 bits; device_class7() reads bits above the 32nd from this same
    // setting.
    d["dev_type"] = Json::UInt64(cfg.dev_type);
    d["mac_addr"] = cfg.mac_addr;
    d["channel_num"] = cfg.channels;
    d["analog_channel_num"] = cfg.analog_channels;
    d["sys_channel_num"] = cfg.sys_channels;
    d["dev_play_backcap"] = cfg.play_backcap;
    d["support_backward_play"] = cfg.backward_play;
    d["enable_encryption"] = cfg.enable_encryption;
    return finish(json_answer(v));
  }

  http_response channel_info() const {
    if (!cfg.channel_info_body.empty()) return finish({.body = cfg.channel_info_body});
    Json::Value v;
    Json::Value& items = v["data"]["channel_param"]["items"];
    // Set to an array explicitly so that zero channels give an empty list rather than null.
    items = Json::Value(Json::arrayValue);
    for (int i = 0; i < cfg.channels; ++i) {
      Json::Value item;
      auto n = static_cast<std::size_t>(i);
      // Channels beyond the configured names get numbered ones from 1: three channels and the
      // single name "Door" give "Door", "CH2" and "CH3".
      item["channel"] = n < cfg.channel_names.size() ? cfg.channel_names[n] : "CH" + std::to_string(i + 1);
      items.append(item);
    }
    return finish(json_answer(v));
  }

  http_response private_key() const {
    Json::Value v;
    Json::Value item;
    switch (cfg.key) {
      case key_answer::good:
        item["id"] = cfg.key_id;
        item["key"] = cfg.key_text;
        // Appending to a fresh value turns it into an array, so id_keys holds one entry.
        v["id_keys"].append(item);
        break;
      case key_answer::empty_list:
        v["id_keys"] = Json::Value(Json::arrayValue);
        break;
      case key_answer::empty_key:
        item["id"] = cfg.key_id;
        item["key"] = "";
        v["id_keys"].append(item);
        break;
      case key_answer::not_json: return finish({.body = "id_keys: none"});
      case key_answer::empty_body: return finish({});
      // handle() answers this case with a 401 before calling here; the label keeps the switch
      // complete.
      case key_answer::unauthorized: break;
    }
    return finish(json_answer(v));
  }

  http_response screenshot(const http_request_seen& r) {
    // The screenshot can ask for credentials of its own, checked by the same verify() as the login
    // and recorded in the same list. No stale round happens here.
    if (cfg.screenshot_challenge) {
      const std::string value = r.field("Authorization");
      if (value.empty()) return unauthorized();
      auth_seen seen;
      verify(r, value, seen);
      auths.push_back(seen);
      if (!seen.verified) return unauthorized();
    }
    if (!cfg.screenshot_body.empty()) return finish({.body = cfg.screenshot_body});
    std::string text = base64_text(cfg.screenshot);
    if (!cfg.screenshot_line_end.empty()) {
      std::string lines;
      // Cuts the Base64 into lines of 76 characters and ends each, the last included. 100 bytes
      // make 136 characters, so two lines of 76 and 60.
      for (std::size_t i = 0; i < text.size(); i += 76) lines += text.substr(i, 76) + cfg.screenshot_line_end;
      text = std::move(lines);
    }
    Json::Value v;
    v["result"] = "success";
    v["data"]["img_data"] = text;
    return finish(json_answer(v));
  }

  // Tests bits 40 to 43 of dev_type: 0x70000000000 gives 7 and is true. handle() uses it to choose
  // which of the two event check paths exists.
  bool device_class7() const { return ((cfg.dev_type >> 40) & 0xF) == 7; }

  // Holds the event check until an event is queued, the device stops or the
  // client goes; a dead connection must not swallow the next event.
  http_response event_check(std::unique_lock<std::mutex>& lock, const http_request_seen& r) {
    // Counted on arrival, before the wait, so wait_for_event_checks() can return while the check
    // is still held and the test can then push an event.
    ++event_checks;
    changed.notify_all();
    const auto idle_until = std::chrono::steady_clock::now() + std::chrono::milliseconds(cfg.idle_event_check_ms);
    for (;;) {
      // Checked first on each round, so a stopping device drops the connection even with events
      // queued.
      if (stopping) return {.drop = true};
      if (!events.empty()) {
        std::string body = std::move(events.front());
        events.pop_front();
        return finish({.fields = {{"Content-Type", "application/json"}}, .body = std::move(body)});
      }
      // Zero or less means no idle answer, and the check is then held without a time limit. A
      // queued event goes first, since it is looked at above.
      if (cfg.idle_event_check_ms > 0 && std::chrono::steady_clock::now() >= idle_until)
        return finish({.fields = {{"Content-Type", "application/json"}}, .body = R"({"result":"success","data":{}})"});
      // server is still null while the constructor is running, and a request may already arrive
      // then.
      if (server && !server->connection_open(r.connection)) return {.drop = true};
      // Waiting releases the mutex, which lets push_event(), stop() and other requests in. The 20
      // ms limit exists for the connection test, because a client that leaves does not signal
      // changed.
      changed.wait_for(lock, std::chrono::milliseconds(20));
    }
  }

  // Holds an alarm poll like the event check: until an answer is queued, the
  // device stops or the client goes.
  http_response alarm(std::unique_lock<std::mutex>& lock, const http_request_seen& r) {
    alarm_seen.push_back(r);
    changed.notify_all();
    for (;;) {
      if (stopping) return {.drop = true};
      if (!alarms.empty()) {
        http_response a = std::move(alarms.front());
        alarms.pop_front();
        // Returned as queued, without finish(), so the cfg.http10 and cfg.close settings do not
        // touch it. There is no idle answer either.
        return a;
      }
      if (server && !server->connection_open(r.connection)) return {.drop = true};
      changed.wait_for(lock, std::chrono::milliseconds(20));
    }
  }

  // Appends one text for each fault found in the session fields. Before a login there is no cookie
  // or token to compare, so that one finding stands alone.
  void check_session(const http_request_seen& r, std::vector<std::string>& found) const {
    if (!logged_in) {
      found.push_back("before login");
      return;
    }
    auto check = [&](const char* field, const std::string& want, const char* what) {
      // Counting first separates a field sent twice from one with a wrong value.
      std::size_t n = r.count(field);
      if (n == 0) found.push_back(std::string(what) + " missing");
      else if (n > 1) found.push_back(std::string(what) + " repeated");
      else if (r.field(field) != want) found.push_back(std::string(what) + " wrong");
    };
    check("Cookie", cfg.cookie, "cookie");
    check("X-csrftoken", cfg.csrf_token, "csrf");
    if (r.count("Authorization")) found.push_back("authorization after login");
  }

  http_response handle(const http_request_seen& r) {
    std::unique_lock lock(mutex);
    // Recorded before anything can answer or drop the request, so wait_for() and count() see
    // requests that meet a fault too.
    bodies[r.target].push_back(r.body);
    if (!r.prefix.empty()) dbg.push_back(dbg_text(r.prefix));
    changed.notify_all();
    if (stopping) return {.drop = true};

    // times counts down to 0, which leaves the entry in place but inactive; a negative value lasts
    // until it is cleared. With times = 2, two requests fail and the third gets the normal answer.
    // Faults come before the session check, so a faulted request adds no session problem.
    if (auto it = cfg.faults.find(r.target); it != cfg.faults.end() && it->second.times != 0) {
      // A reference, so the countdown changes cfg itself and config() shows what is left.
      http_api_fault& f = it->second;
      if (f.times > 0) --f.times;
      http_response a{.status = f.status, .close = f.close, .http10 = f.http10, .no_answer = f.no_answer,
                      .drop = f.drop, .delay_ms = f.delay_ms};
      // A body that is set wins over error_code, even when it is empty.
      if (f.body) {
        a.body = *f.body;
      } else if (!f.error_code.empty()) {
        Json::Value v;
        v["error_code"] = f.error_code;
        a.body = compact(v);
      }
      // The challenge is a real one: its nonce is recorded and can be used to log in.
      if (f.status == 401 && cfg.auth != http_auth::none) a.fields.emplace_back("WWW-Authenticate", challenge(false));
      return finish(std::move(a));
    }

    const std::string_view t = r.target;
    // These two come before a session exists, so they carry no cookie or token to check.
    if (t != kRange && t != kWebLogin) {
      std::vector<std::string> found;
      check_session(r, found);
      // The texts are moved out, but found keeps its size, so the emptiness test below still
      // holds.
      for (auto& p : found) problems.push_back({r.target, std::move(p), r.connection, r.index});
      if (!found.empty() && cfg.reject_bad_session) return unauthorized();
    }

    if (t == kScreenshot) return screenshot(r);
    if (t == kRange) return range();
    if (t == kWebLogin) return web_login(r);
    if (t == kDeviceInfo) return device_info();
    if (t == kChannelInfo) return channel_info();
    if (t == kEventCheck || t == kSwitchEventCheck) {
      // Each device class has one event check path; the other one answers 404 and is not counted
      // as an event check.
      if ((t == kSwitchEventCheck) != device_class7()) return finish({.status = 404});
      return event_check(lock, r);
    }
    if (t == kHeartbeat) return finish({.status = cfg.heartbeat_status, .body = "{\"data\":{}}"});
    if (t == kGeneral) return finish({.status = cfg.general_status, .body = "{\"data\":{\"device_name\":\"kavro\"}}"});
    if (t == kLogout) {
      // Only counted: logged_in stays set, so later requests are still checked against the same
      // cookie and token.
      ++logouts;
      return finish({.body = "{\"data\":{}}"});
    }
    if (t == kAlarm) return alarm(lock, r);
    if (t == kPrivateKey) {
      if (cfg.key == key_answer::unauthorized) return unauthorized();
      return private_key();
    }
    return finish({.status = 404});
  }

  void stop() {
    {
      std::lock_guard lock(mutex);
      // Changed under the mutex so that a held poll cannot miss it between its test and its wait.
      stopping = true;
    }
    changed.notify_all();
    // Called without the mutex, because handlers still under way need it to finish.
    if (server) server->stop();
    if (stream) stream->stop();
  }
};

// The stream device comes first, because the server's options must already hold the hook that
// passes sockets to it. It gets copies of the key settings, so a later configure() changes the
// HTTP answers but not the stream.
http_api_device::http_api_device(http_api_device_config config) : impl_(std::make_unique<impl>(std::move(config))) {
  http_server_options options = impl_->cfg.server;
  if (impl_->cfg.stream) {
    mptg_device_config sc = *impl_->cfg.stream;
    // These three replace whatever the stream configuration held, so the stream agrees with the
    // private key and device info answers.
    sc.key_id = impl_->cfg.key_id;
    sc.key_hex = impl_->cfg.key_text;
    sc.clear_text = !impl_->cfg.enable_encryption;
    impl_->stream = std::make_unique<mptg_device>(std::move(sc));
    options.take_stream = [s = impl_->stream.get()](int fd) { s->adopt(fd); };
  }
  // Built without holding the mutex, since handle() may run as soon as the server exists. Only
  // storing the pointer needs the lock, as held polls read it.
  auto server = std::make_unique<http_server>(options, [this](const http_request_seen& r) { return impl_->handle(r); });
  std::lock_guard lock(impl_->mutex);
  impl_->server = std::move(server);
}

// Also runs after an explicit stop(), so the stop sequence can happen twice.
http_api_device::~http_api_device() { impl_->stop(); }

// The server pointer is set in the constructor and not replaced, so these accessors read it
// without the lock.
bool http_api_device::ok() const { return impl_->server->ok(); }
std::uint16_t http_api_device::port() const { return impl_->server->port(); }
http_server& http_api_device::server() { return *impl_->server; }

http_api_device_config http_api_device::config() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->cfg;
}

// Runs change under the mutex, so no request sees a half-made change. The callback must not call
// the device's locking methods, because the mutex is not recursive.
void http_api_device::configure(const std::function<void(http_api_device_config&)>& change) {
  std::lock_guard lock(impl_->mutex);
  change(impl_->cfg);
}

// Replaces an earlier fault for the same target, along with its remaining count.
void http_api_device::set_fault(const std::string& target, http_api_fault fault) {
  std::lock_guard lock(impl_->mutex);
  impl_->cfg.faults[target] = std::move(fault);
}

void http_api_device::clear_fault(const std::string& target) {
  std::lock_guard lock(impl_->mutex);
  impl_->cfg.faults.erase(target);
}

// Each event answers a single check, in the order pushed; with no check waiting, it stays queued
// for the next one. The body is sent as given.
void http_api_device::push_event(std::string body) {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->events.push_back(std::move(body));
  }
  // Signalled after the lock is released, so woken threads can take the mutex at once.
  impl_->changed.notify_all();
}

bool http_api_device::wait_for_event_checks(std::size_t n, int timeout_ms) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return impl_->event_checks >= n; });
}

// Counts requests since construction, not since the call, so n is a running total. Returns false
// if the timeout passes first.
bool http_api_device::wait_for(std::string_view target, std::size_t n, int timeout_ms) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
    auto it = impl_->bodies.find(target);
    return it != impl_->bodies.end() && it->second.size() >= n;
  });
}

// Returns a copy, so the caller can read it while requests go on arriving; an unknown target gives
// an empty list.
std::vector<std::string> http_api_device::bodies(std::string_view target) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->bodies.find(target);
  return it == impl_->bodies.end() ? std::vector<std::string>{} : it->second;
}

std::size_t http_api_device::count(std::string_view target) const { return bodies(target).size(); }

std::vector<session_problem> http_api_device::session_problems() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->problems;
}

std::vector<auth_seen> http_api_device::authorizations() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->auths;
}

std::vector<std::string> http_api_device::dbg_texts() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->dbg;
}

int http_api_device::web_logins() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->logins;
}

int http_api_device::logouts() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->logouts;
}

void http_api_device::stop() { impl_->stop(); }

// Null when no stream was configured.
mptg_device* http_api_device::stream() { return impl_->stream.get(); }

// Queues a complete response, status and fields included, for one alarm poll; a poll already held
// is woken to take it.
void http_api_device::push_alarm(http_response answer) {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->alarms.push_back(std::move(answer));
  }
  impl_->changed.notify_all();
}

std::vector<http_request_seen> http_api_device::alarm_requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->alarm_seen;
}

// Counts polls as they arrive, answered or not, so a test can wait for a held poll before it
// pushes the answer.
bool http_api_device::wait_for_alarm_requests(std::size_t n, int timeout_ms) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                 [&] { return impl_->alarm_seen.size() >= n; });
}

}  // namespace testdevice

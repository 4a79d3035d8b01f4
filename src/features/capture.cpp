// Picture capture on both roads.
#include "features/capture.h"

#include <json/json.h>

#include <cstdio>
#include <cstring>

#include "HttpAPI/http_client.h"
#include "features/events.h"
#include "runtime/json.h"
#include "runtime/runtime.h"
#include "session/session.h"

namespace kavro {

namespace {

constexpr std::uint16_t kMainCapture = 306;
// Five little-endian 32-bit words: this size, the login value, the channel and the two carried
// words. The size is announced both in the message head and in the body's first word.
constexpr std::uint32_t kCaptureBodySize = 20;
constexpr char kScreenshotTarget[] = "/API/screenshots/Get";

// The value of a Base64 character, -1 outside the alphabet.
int base64_value(unsigned char c) {
  // The three ranges follow each other: 'A' gives 0, 'a' gives 26 and '0' gives 52, so 'b' is 27
  // and '9' is 61.
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool is_base64_space(unsigned char c) { return c == '\r' || c == '\n' || c == ' ' || c == '\t'; }

}  // namespace

// Channels count from 0 and names from 1, with the analog channels first. With 8 analog channels,
// 7 becomes "CH8" and 8 becomes "IP_CH1"; with none, or a negative count, each channel is named
// "CH". The 64-bit copy keeps the +1 from wrapping at the largest channel number.
std::string capture_channel_text(std::uint32_t channel, std::int32_t analog_channels) {
  const std::int64_t ch = channel;
  if (analog_channels <= 0 || ch < analog_channels) return "CH" + std::to_string(ch + 1);
  return "IP_CH" + std::to_string(ch - analog_channels + 1);
}

std::string capture_request_body(const std::string& channel_text) {
  Json::Value v(Json::objectValue);
  v["version"] = "1.0";
  v["data"]["channel"] = channel_text;
  Json::StreamWriterBuilder b;
  // Empty indentation makes the writer put the whole body on one line.
  b["indentation"] = "";
  return Json::writeString(b, v);
}

// Gathers 6 bits per character and emits three bytes for each four characters: "TWFu" gives the
// bytes of "Man". Blanks are skipped anywhere, and text lacking its final '=' decodes too. On
// false, `out` may hold the bytes decoded so far, so the caller has to clear it.
bool decode_base64_picture(std::string_view text, std::vector<std::uint8_t>& out) {
  out.clear();
  // An upper bound for the decoded size, so the push_backs need no reallocation; the extra 3 cover
  // an incomplete last group.
  out.reserve(text.size() / 4 * 3 + 3);
  std::uint32_t group = 0;
  int in_group = 0;
  bool padding = false;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_base64_space(c)) continue;
    if (c == '=') {
      padding = true;
      continue;
    }
    if (padding) return false;  // data after the padding
    const int v = base64_value(c);
    if (v < 0) return false;
    group = (group << 6) | static_cast<std::uint32_t>(v);
    if (++in_group == 4) {
      out.push_back(static_cast<std::uint8_t>(group >> 16));
      out.push_back(static_cast<std::uint8_t>(group >> 8));
      out.push_back(static_cast<std::uint8_t>(group));
      group = 0;
      in_group = 0;
    }
  }
  // Leftover characters carry whole bytes plus spare low bits, which the shifts drop. Two give 12
  // bits: "TQ==" is 19 and 16, so 1232, and 1232 >> 4 is 77, 'M'. Three give 18 bits, hence two
  // bytes and 2 spare bits.
  switch (in_group) {
    case 0: return true;
    case 2: out.push_back(static_cast<std::uint8_t>(group >> 4)); return true;
    case 3:
      out.push_back(static_cast<std::uint8_t>(group >> 10));
      out.push_back(static_cast<std::uint8_t>(group >> 2));
      return true;
    default: return false;  // a lone character carries no whole byte
  }
}

// On false `out` is left empty. Each level's type is checked before it is searched, because the
// answer comes from the device and jsoncpp rejects a member lookup on a value of the wrong type.
bool picture_from_answer(std::string_view body, std::vector<std::uint8_t>& out) {
  out.clear();
  Json::Value root;
  if (!parse_json(body, root) || !root.isObject()) return false;
  static constexpr char kData[] = "data";
  static constexpr char kImgData[] = "img_data";
  const Json::Value* data = root.find(kData, kData + sizeof kData - 1);
  if (data == nullptr || !data->isObject()) return false;
  const Json::Value* img = data->find(kImgData, kImgData + sizeof kImgData - 1);
  if (img == nullptr || !img->isString()) return false;
  const char* begin = nullptr;
  const char* end = nullptr;
  if (!img->getString(&begin, &end) || begin == end) return false;
  if (!decode_base64_picture(std::string_view(begin, static_cast<std::size_t>(end - begin)), out)) {
    out.clear();
    return false;
  }
  // Text made only of blanks or '=' decodes successfully to zero bytes, which is no picture.
  return !out.empty();
}

CCaptureJob::CCaptureJob(device_connection* connection)
    : connection_(connection), label_(connection->label()) {}

CCaptureJob::~CCaptureJob() {
  if (socket_) socket_->KillSocket(__LINE__);
}

// Returns 1 only when the whole picture was written to the path, else 0. It does not wait for a
// login: without one it fails at once. The login's protocol then picks the road, and both roads
// end in WriteFile, which uses the path stored here.
int CCaptureJob::Capture(const KavroCaptureParam& param) {
  if (!connection_->login_event().is_set()) return 0;
  path_.assign(param.path, strnlen(param.path, sizeof param.path));
  if (path_.empty()) {
    log_print(log_err, mod_important, "%s capture without an output path\n", label_.c_str());
    return 0;
  }
  const std::string protocol = connection_->record_copy().protocol;
  return protocol == "media" ? capture_private(param) : capture_http(param);
}

int CCaptureJob::capture_private(const KavroCaptureParam& param) {
  const device_login_record record = connection_->record_copy();
  msghead head;
  head.coding = static_cast<std::uint8_t>(record.login_encoding & 3u);
  head.main = kMainCapture;
  head.size = kCaptureBodySize;
  // The answer must bring this number back, together with the same main and sub, to be accepted
  // below.
  head.seq = next_msg_seq();
  std::uint8_t body[kCaptureBodySize];
  store_le32(body, kCaptureBodySize);
  store_le32(body + 4, record.login_value);
  store_le32(body + 8, param.channel);
  store_le32(body + 12, param.carried[0]);
  store_le32(body + 16, param.carried[1]);

  socket_ = std::make_unique<QXSyncSocketWrapper>(connection_, "capture");
  auto answer = std::make_unique<msgbuf>();
  answer->head = msghead{};
  // The chain stops at the first step that fails. Timeouts and buffer size are set before
  // connecting, and the login is checked again afterwards because it may have been lost while the
  // connect was under way.
  const bool exchanged =
      socket_->Socket(record.connect_address.c_str(), static_cast<std::uint16_t>(record.connect_port),
                      label_.c_str(), true) &&
      socket_->SetSendTimeout(5000) && socket_->SetRecvTimeout(15000) && socket_->SetRecvBufferSize(0x100000) &&
      socket_->Connect_(5000) && connection_->logged_in() && socket_->Transact(head, body, *answer);
  int result = 0;
  if (exchanged) {
    const msghead& a = answer->head;
    // Copies no more than answer_head_ can hold, whatever size the answer announces. An answer
    // under 4 bytes has no length word and counts as length 0.
    const std::uint32_t kept = std::min<std::uint32_t>(a.size, sizeof answer_head_);
    std::memcpy(answer_head_, answer->payload(), kept);
    const std::uint32_t length = a.size >= 4 ? load_le32(answer_head_) : 0;
    // The order matters: the answer is first matched to the request, then its ack is checked, and
    // only then is the length trusted to size a buffer.
    if (a.main != head.main || a.sub != head.sub || a.seq != head.seq) {
      log_print(log_warn, mod_important, "%s capture answer of another request (main %u)\n", label_.c_str(), a.main);
    } else if (a.ack != 0) {
      set_last_error_for_ack(a.ack);
      log_print(log_warn, mod_important, "%s capture refused with ack %u\n", label_.c_str(), a.ack);
    } else if (length == 0) {
      log_print(log_warn, mod_important, "%s capture answer without a picture\n", label_.c_str());
    } else if (length > kMaxPictureBytes) {
      // Checked before anything is allocated for it.
      log_print(log_err, mod_important, "%s capture picture of %u bytes refused\n", label_.c_str(), length);
    } else {
      std::vector<std::uint8_t> picture(length);
      // The picture bytes follow the answer on the same socket. The file is opened only after all
      // of them are in, so a cut transfer leaves an existing file untouched.
      if (socket_->Recv(picture.data(), length)) {
        result = WriteFile(picture.data(), picture.size());
      } else {
        log_print(log_warn, mod_important, "%s capture picture cut short\n", label_.c_str());
      }
    }
  } else {
    log_print(log_warn, mod_important, "%s capture exchange failed\n", label_.c_str());
  }
  // Runs after a failed exchange as well, so each path past the socket's creation releases the
  // answer and ends the connection.
  msgbuf_release(*answer);
  socket_->KillSocket(__LINE__);
  return result;
}

// The device info is needed first, because the analog channel count decides the channel's name in
// the request.
int CCaptureJob::capture_http(const KavroCaptureParam& param) {
  KavroHttpDevInfo info{};
  if (!connection_->get_http_dev_info(&info)) return 0;
  const std::string channel_text =
      capture_channel_text(param.channel, static_cast<std::int32_t>(info.analog_channel_num));
  qx::http_post_request request;
  request.target = kScreenshotTarget;
  request.body = capture_request_body(channel_text);
  request.https = connection_->record_copy().protocol == "https";
  std::string answer;
  if (!HttpRequest(request, answer) || answer.empty()) {
    log_print(log_warn, mod_important, "%s capture request failed\n", label_.c_str());
    return 0;
  }
  std::vector<std::uint8_t> picture;
  if (!picture_from_answer(answer, picture)) {
    log_print(log_warn, mod_important, "%s capture answer without a readable picture\n", label_.c_str());
    return 0;
  }
  return WriteFile(picture.data(), picture.size());
}

// Returns 1 only for a reply with status 200 and a body; otherwise `answer` keeps what it held.
// Host and port come from the login record, while the cookie and CSRF token come from the HTTP
// session, so the request runs under the existing login.
int CCaptureJob::HttpRequest(qx::http_post_request& request, std::string& answer) {
  const device_login_record record = connection_->record_copy();
  std::string cookie, csrf, address;
  std::uint32_t port = 0, login_type = 0;
  std::uint8_t https = 0, encryption = 0;
  connection_->get_http_session(cookie, csrf, address, port, https, encryption, login_type);
  if (record.user.empty() || record.password.empty() || record.connect_address.empty()) return 0;
  auto client = std::make_shared<qx::http_post_client>("DevCapture");
  qx::http_client_params params;
  params.host = record.connect_address;
  params.port = static_cast<std::int32_t>(record.connect_port);
  params.user = record.user;
  params.password = record.password;
  params.label = label_;
  params.send_p2p_dbg_msg = login_type == 24 ? 1 : 0;
  client->set_params(params);
  client->cookie = cookie;
  client->csrf_token = csrf;
  bool done = false;
  // The callback writes to locals by reference and `done` is read right after, so it must have run
  // before sync_post returns.
  client->sync_post(request, [&](const boost::system::error_code& error, const boost::system::error_code&,
                                 const qx::http_response& response) {
    if (error || response.result_int() != 200 || response.body().empty()) return;
    answer = response.body();
    done = true;
  });
  client->stop(request.target.c_str(), false);
  return done ? 1 : 0;
}

// "wb+" creates the file or empties an existing one, so this is called only with a complete
// picture in memory.
int CCaptureJob::WriteFile(const std::uint8_t* bytes, std::size_t length) {
  std::FILE* f = std::fopen(path_.c_str(), "wb+");
  if (f == nullptr) {
    log_print(log_err, mod_important, "%s capture file cannot be created\n", label_.c_str());
    return 0;
  }
  const std::size_t written = std::fwrite(bytes, 1, length, f);
  // Closing flushes buffered bytes, so a full disk may show up only here. The close comes before
  // the length check so that the handle is released on a short write too.
  const bool closed = std::fclose(f) == 0;
  if (written != length || !closed) {
    log_print(log_err, mod_important, "%s capture file written short\n", label_.c_str());
    return 0;
  }
  return 1;
}

}  // namespace kavro

// The private-protocol control connection.
#include "session/conn_media.h"

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstring>
#include <exception>
#include <limits>
#include <string_view>
#include <vector>

#include "runtime/runtime.h"
#include "runtime/time_source.h"

namespace kavro {
namespace {

// A declared message (head, extension and payload) above this closes the
// connection before any byte of it is waited for.
constexpr std::uint64_t kMaxMessage = 0x1000000;
// Before each receive at least this much room stays free after the write
// position; when it does not, the buffer grows to leave kRecvGrow free.
constexpr std::uint64_t kRecvMinFree = 0x10000;
constexpr std::uint64_t kRecvGrow = 0x20000;
// The largest device-information block a login reply may carry.
constexpr std::uint32_t kMaxDeviceInfo = 2048;
constexpr std::uint16_t kDeviceInfoTag = 0x5158;
// on_write's "start writing" call; no completed send reports this count.
constexpr std::size_t kWriteMarker = std::numeric_limits<std::size_t>::max();

constexpr std::uint16_t kMainHeartbeat = 32;
constexpr std::uint16_t kMainRemoteTerminal = 439;
constexpr std::uint32_t kRemoteTerminalSize = 324;
constexpr std::size_t kRemoteTerminalText = 63;

constexpr const char* kDbgText = "[conn] 9000 login";

// The P2P debug message for this connection, or empty when it sends none.
std::string make_p2p_dbg_msg(bool send, std::string_view text) {
  if (!send) return {};
  std::string out(dbg_msg_size(text), '\0');
  write_dbg_msg(text, reinterpret_cast<std::uint8_t*>(out.data()));
  return out;
}

// A message of head and payload with plain encoding and seq 0; pack sets both.
std::vector<std::uint8_t> make_message(std::uint16_t main, std::uint16_t sub, std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> msg(kMsgHeadSize + payload.size());
  msghead h;
  h.main = main;
  h.sub = sub;
  h.size = static_cast<std::uint32_t>(payload.size());
  write_msghead(h, msg.data());
  if (!payload.empty()) std::memcpy(msg.data() + kMsgHeadSize, payload.data(), payload.size());
  return msg;
}

// Appends u32 (length + 1), the text and a NUL, as the secure-login steps carry texts.
void put_text(std::vector<std::uint8_t>& out, std::string_view text) {
  std::uint8_t len[4];
  store_le32(len, static_cast<std::uint32_t>(text.size() + 1));
  out.insert(out.end(), len, len + 4);
  out.insert(out.end(), text.begin(), text.end());
  out.push_back(0);
}

// The text at `offset` of a payload up to its NUL or the payload's end.
std::string text_at(const std::uint8_t* payload, std::uint32_t size, std::uint64_t offset) {
  if (offset >= size) return {};
  const char* p = reinterpret_cast<const char*>(payload + offset);
  return std::string(p, strnlen(p, size - offset));
}

}  // namespace

conn_media::conn_media(login_status_receiver* supervisor, boost::asio::io_context& io)
    : supervisor_(supervisor), io_(io), resolver_(io), socket_(io), recv_timer_(io) {}

conn_media::~conn_media() { srp_.clear(); }

void conn_media::report(std::uint32_t code, const boost::system::error_code& error, const char* text) {
  if (stopped_ || supervisor_ == nullptr) return;
  supervisor_->LoginStatusFunc(code, error, text, nullptr);
}

bool conn_media::may_forward_data() const {
  return !stopped_ && supervisor_ != nullptr && !supervisor_->is_stopped() && supervisor_->login_state() == 1 &&
         record_.data_callback != nullptr;
}

// ---------------------------------------------------------------------------
// Start, resolve, connect
// ---------------------------------------------------------------------------

void conn_media::start(device_login_record record) {
  if (stopped_) return;
  if (record.stopped_at_cgi) {
    report(160);
    return;
  }
  record_ = std::move(record);
  dbg_msg_ = make_p2p_dbg_msg(record_.send_p2p_dbg_msg != 0, kDbgText);
  arm_recv_timer();
  silence_ticks_ = 0;
  resolver_.async_resolve(record_.connect_address, std::to_string(record_.connect_port),
                          [self = shared_from_this()](const boost::system::error_code& error,
                                                      const tcp::resolver::results_type& results) {
                            self->on_resolve(error, results);
                          });
}

void conn_media::on_resolve(const boost::system::error_code& error, const tcp::resolver::results_type& results) {
  if (stopped_) return;
  silence_ticks_ = 0;
  if (error) {
    on_error(error, "on_resolve err");
    return;
  }
  endpoints_ = results;
  connect();
}

void conn_media::connect() {
  if (stopped_) return;
  report(0);
  silence_ticks_ = 0;
  boost::asio::async_connect(socket_, endpoints_,
                             [self = shared_from_this()](const boost::system::error_code& error, const tcp::endpoint&) {
                               self->on_connect(error);
                             });
}

void conn_media::on_connect(const boost::system::error_code& error) {
  if (stopped_) return;
  silence_ticks_ = 0;
  if (error) {
    report(2, error);
    on_error(error, "on_connect err");
    return;
  }
  boost::system::error_code ec;
  const tcp::endpoint local = socket_.local_endpoint(ec);
  if (!ec && supervisor_ != nullptr) supervisor_->add_p2p_port(this, local.port());
  report(1);
  coro_state_ = loop_state::starting;
  session_loop({}, 0);
}

// ---------------------------------------------------------------------------
// Receive path
// ---------------------------------------------------------------------------

void conn_media::session_loop(const boost::system::error_code& error, std::size_t bytes) {
  reading_ = 0;
  if (stopped_) return;
  silence_ticks_ = 0;
  if (error) {
    on_error(error, "start session error");
    return;
  }
  switch (coro_state_) {
    case loop_state::finished:
      return;
    case loop_state::starting: {
      if (!dbg_msg_.empty()) {
        auto packet = std::make_unique<queued_packet>();
        if (buffer_append(packet->buf, dbg_msg_.data(), dbg_msg_.size()) != kBufferOk) {
          on_error({}, "packer p2p_qx_dbg_msg error");
          coro_state_ = loop_state::finished;
          return;
        }
        send_packet(std::move(packet));
        if (stopped_) return;
      }
      auto packet = std::make_unique<queued_packet>();
      if (send_login(*packet) != 0) {
        on_error({}, "packer error");
        coro_state_ = loop_state::finished;
        return;
      }
      if (packet->buf.unread() != 0) send_packet(std::move(packet));
      break;
    }
    case loop_state::reading:
      unanswered_heartbeats_ = 0;
      recv_buffer_.write += bytes;
      if (!drain_recv_buffer()) return;
      break;
  }
  start_read();
}

bool conn_media::drain_recv_buffer() {
  auto fail = [this] {
    on_error({}, "unpacker error");
    coro_state_ = loop_state::finished;
    return false;
  };
  while (recv_buffer_.unread() >= kMsgHeadSize) {
    std::uint8_t* msg = recv_buffer_.data + recv_buffer_.read;
    const std::size_t ext = ext_length(msg[0]);
    std::uint32_t size = 0;
    if (is_scrambled(msg[0])) {
      // The scrambled region runs from head byte 2 through the extension and
      // its permutation depends on its whole length: the size is known only
      // once the extension is here too.
      if (recv_buffer_.unread() < kMsgHeadSize + ext) break;
      std::uint8_t region[kMsgHeadSize + 252];
      std::memcpy(region, msg, kMsgHeadSize + ext);
      scramble_decode(region + 2, kMsgHeadSize - 2 + ext);
      size = load_le32(region + 8);
    } else {
      size = load_le32(msg + 8);
    }
    const std::uint64_t length = kMsgHeadSize + ext + static_cast<std::uint64_t>(size);
    if (length > kMaxMessage) return fail();
    if (recv_buffer_.unread() < length) break;

    std::span<const std::uint8_t> plain;
    if (!unpack(msg, static_cast<std::size_t>(length), plain)) return fail();
    if (on_message(plain) != 0) return fail();
    // A send inside the handling may have failed and closed the connection.
    if (stopped_) {
      coro_state_ = loop_state::finished;
      return false;
    }
    recv_buffer_.read += length;
    if (recv_buffer_.read == recv_buffer_.write) {
      recv_buffer_.read = recv_buffer_.write = 0;
      break;
    }
  }
  return true;
}

void conn_media::start_read() {
  if (stopped_ || !socket_.is_open()) {
    coro_state_ = loop_state::finished;
    return;
  }
  if (recv_buffer_.data == nullptr || recv_buffer_.capacity - recv_buffer_.write < kRecvMinFree) {
    if (buffer_reserve(recv_buffer_, kRecvGrow) != kBufferOk) {
      on_error({}, "resize recv buffer error");
      coro_state_ = loop_state::finished;
      return;
    }
  }
  reading_ = 1;
  coro_state_ = loop_state::reading;
  socket_.async_read_some(
      boost::asio::buffer(recv_buffer_.data + recv_buffer_.write,
                          static_cast<std::size_t>(recv_buffer_.capacity - recv_buffer_.write)),
      [self = shared_from_this()](const boost::system::error_code& error, std::size_t bytes) {
        self->session_loop(error, bytes);
      });
}

void conn_media::feed_received(std::span<const std::uint8_t> bytes) {
  if (stopped_) return;
  silence_ticks_ = 0;
  unanswered_heartbeats_ = 0;
  if (buffer_append(recv_buffer_, bytes.data(), bytes.size()) != kBufferOk) {
    on_error({}, "resize recv buffer error");
    return;
  }
  coro_state_ = loop_state::reading;
  drain_recv_buffer();
}

void conn_media::adopt_session_keys(const std::uint8_t* key, std::size_t key_len, const std::uint8_t* iv,
                                    std::size_t iv_len, std::uint32_t mode) {
  srp_.adopt_session(key, key_len, iv, iv_len, mode);
  mode_ = mode;
  device_mode_ = mode;
  mode_fixed_ = 1;
}

bool conn_media::unpack(std::uint8_t* msg, std::size_t length, std::span<const std::uint8_t>& plain) {
  const std::size_t ext = ext_length(msg[0]);
  const std::size_t payload_len = length - kMsgHeadSize - ext;
  if (is_scrambled(msg[0])) unscramble_message(msg, ext, payload_len);
  const msghead outer = *read_msghead({msg, kMsgHeadSize});
  if (outer.main != kMainEnvelope) {
    plain = {msg, length};
    return true;
  }
  std::span<std::uint8_t> payload{msg + kMsgHeadSize + ext, payload_len};
  opened_inner inner{};
  if (mode_ == 2) {
    switch (open_srp_envelope(payload, srp_.key(), srp_.iv(), inner)) {
      case envelope_error::none:
        break;
      case envelope_error::block_size:
        debug_print("===plome srp error:size:%d, main:%d, sub:%d, seq:%d\n",
                    payload_len >= 4 ? static_cast<int>(load_le32(payload.data())) : 0, outer.main, outer.sub,
                    static_cast<int>(outer.seq));
        return false;
      case envelope_error::digest:
        debug_print("======srp digest error\n");
        return false;
      case envelope_error::misfit:
        debug_print("======srp receive device msghead error\n");
        return false;
      case envelope_error::decrypt:
        return false;
    }
  } else if (mode_ == 4) {
    const std::uint8_t* key = srp_.key_mode == 4 ? srp_.key() : nullptr;
    switch (open_gcm_envelope({msg, kMsgHeadSize + ext}, payload, key, inner)) {
      case envelope_error::none:
        break;
      case envelope_error::misfit:
        debug_print("======aes256 receive device msghead error\n");
        return false;
      default:
        debug_print("======aes256 msg decrypt failed\n");
        return false;
    }
  } else {
    return false;
  }
  plain = {payload.data() + inner.offset, inner.length};
  return true;
}

// ---------------------------------------------------------------------------
// Messages
// ---------------------------------------------------------------------------

int conn_media::on_message(std::span<const std::uint8_t> plain) {
  relogin_pending_ = 0;
  msghead head = *read_msghead(plain);
  const std::uint8_t* payload = plain.data() + kMsgHeadSize + ext_length(head.coding);
  // Whatever a device sends, nothing it holds may end the io thread.
  try {
    if (is_login_family(head.main)) return on_login_family(head, payload);
    if (head.main == kMainSecureLogin) return on_secure_step(head, payload);
    if (head.main == 890 || head.main == 891) {
      if (may_forward_data())
        record_.data_callback(head.sub, payload, head.size, static_cast<std::uintptr_t>(record_.user_value));
      return 0;
    }
    route_request_reply(head, payload);
    return 0;
  } catch (const std::exception& e) {
    debug_print("conn_media: message main:%u failed: %s\n", head.main, e.what());
    return -1;
  } catch (...) {
    debug_print("conn_media: message main:%u failed\n", head.main);
    return -1;
  }
}

void conn_media::route_request_reply(const msghead&, const std::uint8_t*) {
  // No request is outstanding until the request layer registers one, so every
  // reply finds no task and is dropped.
}

int conn_media::on_login_family(msghead& head, const std::uint8_t* payload) {
  int result = -1;
  if (!mode_fixed_) mode_ = (head.coding & 3u) != 0 ? 1 : 0;
  if (head.ack == 0) {
    mode_fixed_ = 1;
    if (head.size >= 8 && head.size <= kMaxDeviceInfo && load_le16(payload + 6) == kDeviceInfoTag) {
      result = 0;
      login_state_ = 1;
      if (!record_.remote_terminal_info.empty()) send_remote_terminal_info();
      if (!stopped_ && supervisor_ != nullptr) supervisor_->LoginStatusFunc(payload, head.size, mode_);
    }
  } else if (head.ack == kAckSecureLogin) {
    if (login_method_ != 2) {
      head.ack = kAckProofMismatch;
      on_login_reply(head, payload);
    } else if (head.size >= 8) {
      login_method_ = 1;
      device_mode_ = load_le32(payload + 4);
      const std::string identity = srp6_identity(record_.user);
      if (srp_.start(identity, record_.password, "1024") && !srp_.A_text().empty()) {
        std::vector<std::uint8_t> body(4, 0);
        put_text(body, srp_.A_text());
        put_text(body, identity);
        store_le32(body.data(), static_cast<std::uint32_t>(body.size()));
        if (pack_and_send(make_message(kMainSecureLogin, kSubSecureStep1, body))) result = 0;
      }
    }
  } else {
    on_login_reply(head, payload);
  }
  if (gEnableLoginStatus)
    log_write("%s recv main:%u, sub:%u, size:%u, ack:%u, seq:%u, reconnect:%d, err:%d\n", record_.label.c_str(),
              head.main, head.sub, head.size, head.ack, head.seq, record_.auto_reconnect, result);
  return result;
}

int conn_media::on_secure_step(msghead& head, const std::uint8_t* payload) {
  int result = -1;
  if (head.ack != 0) {
    on_login_reply(head, payload);
  } else if (head.sub == kSubSecureStep1) {
    // u32, u32 b_len, B text and NUL, u32, salt text and NUL.
    if (head.size >= 8) {
      const std::uint64_t b_len = load_le32(payload + 4);
      const std::string B = text_at(payload, head.size, 8);
      const std::string salt = text_at(payload, head.size, 12 + b_len);
      std::string M1;
      if (srp_.compute(B, salt, M1) && !M1.empty()) {
        std::vector<std::uint8_t> body(4, 0);
        put_text(body, M1);
        store_le32(body.data(), static_cast<std::uint32_t>(body.size()));
        if (pack_and_send(make_message(kMainSecureLogin, kSubSecureStep2, body))) result = 0;
      }
    }
  } else if (head.sub == kSubSecureStep2) {
    const std::string M2 = text_at(payload, head.size, 8);
    if (!srp_.verify(M2.data(), M2.size())) {
      head.ack = kAckProofMismatch;
      on_login_reply(head, payload);
    } else {
      mode_ = device_mode_;
      mode_fixed_ = 1;
      srp_.key_mode = device_mode_;
      const auto login = build_login_request(record_.login_value, record_.oem_type,
                                             static_cast<std::uint8_t>(record_.login_flag_byte), record_.user,
                                             record_.password, false);
      if (pack_and_send(login)) result = 0;
    }
  }
  if (gEnableLoginStatus)
    log_write("%s recv main:%u, sub:%u, size:%u, ack:%u, seq:%u, reconnect:%d, err:%d\n", record_.label.c_str(),
              head.main, head.sub, head.size, head.ack, head.seq, record_.auto_reconnect, result);
  return result;
}

void conn_media::on_login_reply(msghead& head, const std::uint8_t* payload) {
  switch (head.ack) {
    case 3: report(150); break;
    case 10: report(102); break;
    case 11:
    case 12:
      if (login_method_ == 2) {
        // A device that refuses the probe's zeroed credentials wants a plain
        // login with them, on a new connection.
        login_method_ = 0;
        relogin_pending_ = 1;
      } else {
        report(head.ack == 11 ? 103 : 104);
      }
      break;
    case 13: report(107); break;
    case 14: report(110); break;
    case 15: report(111); break;
    case 16: report(112); break;
    case 18:
      head.sub = 113;
      if (may_forward_data())
        record_.data_callback(113, payload, head.size, static_cast<std::uintptr_t>(record_.user_value));
      break;
    case 50: report(106); break;
    case 66: report(108); break;
    case 10001:
    case 10002:
    case 10004:
    case 10005:
      login_method_ = 1;
      report(104);
      break;
    default: report(105); break;
  }
}

void conn_media::send_remote_terminal_info() {
  std::vector<std::uint8_t> body(kRemoteTerminalSize, 0);
  store_le32(body.data(), kRemoteTerminalSize);
  const std::size_t n = std::min(record_.remote_terminal_info.size(), kRemoteTerminalText);
  std::memcpy(body.data() + 4, record_.remote_terminal_info.data(), n);
  // A message that fails to pack is dropped; the login stands.
  pack_and_send(make_message(kMainRemoteTerminal, 0, body));
}

// ---------------------------------------------------------------------------
// Send path
// ---------------------------------------------------------------------------

int conn_media::send_login(queued_packet& out) {
  std::vector<std::uint8_t> login;
  if (login_method_ == 2) {
    // The probe: credentials zero, so a device that wants the secure login can
    // say so before any password travels.
    login = build_login_request(record_.login_value, record_.oem_type,
                                static_cast<std::uint8_t>(record_.login_flag_byte), "", "", true);
  } else {
    report(100);
    login = build_login_request(record_.login_value, record_.oem_type,
                                static_cast<std::uint8_t>(record_.login_flag_byte), record_.user, record_.password,
                                login_method_ == 1);
  }
  return pack(login, out, nullptr) == 0 ? 0 : -1;
}

int conn_media::pack(std::span<const std::uint8_t> message, queued_packet& out, std::uint32_t* seq_out) {
  if (message.size() < kMsgHeadSize || message.size() < kMsgHeadSize + ext_length(message[0])) return -1;
  const std::uint32_t seq = ++msg_seq_;
  if (seq_out) *seq_out = seq;
  const std::size_t ext = ext_length(message[0]);
  const std::size_t payload_len = message.size() - kMsgHeadSize - ext;
  packet_buffer& b = out.buf;

  if (mode_ == 0 || mode_ == 1) {
    if (buffer_append(b, message.data(), message.size()) != kBufferOk) return -1;
    std::uint8_t* p = b.data + b.write - message.size();
    p[0] = static_cast<std::uint8_t>((p[0] & 0xFCu) | (mode_ == 1 ? 2u : 0u));
    store_le32(p + 12, seq);
    if (mode_ == 1) scramble_message(p, ext, payload_len);
    return 0;
  }
  if (mode_ != 2 && mode_ != 4) return -1;

  const std::uint32_t env_seq = ++envelope_seq_;
  const std::size_t block = mode_ == 2 ? kSrpBlockSize : kGcmBlockSize;
  const std::size_t tail = mode_ == 4 ? kGcmOverhead : 0;
  const std::size_t inner_len = message.size();
  const std::size_t total = kMsgHeadSize + block + inner_len + tail;
  if (mode_ == 4 && srp_.key_mode != 4) return -1;
  if (buffer_reserve(b, total) != kBufferOk) return -1;
  std::uint8_t* p = b.data + b.write;
  msghead outer;
  outer.main = kMainEnvelope;
  outer.size = static_cast<std::uint32_t>(block + inner_len + tail);
  outer.seq = env_seq;
  write_msghead(outer, p);
  std::uint8_t* inner = p + kMsgHeadSize + block;
  std::memcpy(inner, message.data(), inner_len);
  inner[0] &= 0xFC;
  store_le32(inner + 12, seq);
  const bool sealed =
      mode_ == 2 ? seal_srp_envelope({p + kMsgHeadSize, block + inner_len}, env_seq, srp_.key(), srp_.iv())
                 : seal_gcm_envelope(p, {p + kMsgHeadSize, block + inner_len + tail}, inner_len, env_seq, 4,
                                     srp_.key());
  if (!sealed) return -1;
  b.write += total;
  return 0;
}

bool conn_media::pack_and_send(std::span<const std::uint8_t> message) {
  auto packet = std::make_unique<queued_packet>();
  if (pack(message, *packet, nullptr) != 0) return false;
  send_packet(std::move(packet));
  return true;
}

void conn_media::send_packet(std::unique_ptr<queued_packet> packet) {
  send_queue_.push_back(std::move(packet));
  if (!writing_) on_write({}, kWriteMarker);
}

void conn_media::on_write(const boost::system::error_code& error, std::size_t bytes) {
  writing_ = 0;
  if (error || stopped_ || !socket_.is_open()) {
    if (!stopped_) on_error(error, "on_write err");
    return;
  }
  if (bytes != kWriteMarker && !send_queue_.empty()) {
    if (send_queue_.front()->heartbeat) {
      ++unanswered_heartbeats_;
      heartbeat_sent_ = 1;
      if (gEnableLoginStatus) log_write("%s send main:32(heatbeat)\n", record_.label.c_str());
    }
    send_queue_.pop_front();
  }
  if (send_queue_.empty()) return;
  writing_ = 1;
  const packet_buffer& b = send_queue_.front()->buf;
  // The composed write: a packet leaves the queue only when all its bytes went.
  boost::asio::async_write(socket_,
                           boost::asio::buffer(b.data + b.read, static_cast<std::size_t>(b.write - b.read)),
                           [self = shared_from_this()](const boost::system::error_code& e, std::size_t n) {
                             self->on_write(e, n);
                           });
}

// ---------------------------------------------------------------------------
// Timer
// ---------------------------------------------------------------------------

void conn_media::arm_recv_timer() {
  recv_timer_.expires_after(scaled(std::chrono::seconds(1)));
  recv_timer_armed_ = 1;
  recv_timer_.async_wait([self = shared_from_this()](const boost::system::error_code&) { self->on_recv_timer(); });
}

void conn_media::on_recv_timer() {
  recv_timer_armed_ = 0;
  if (stopped_) return;
  ++silence_ticks_;
  ++heartbeat_ticks_;
  if (silence_ticks_ > 15) {
    silence_ticks_ = 0;
    if (!heartbeat_sent_ || unanswered_heartbeats_ >= 3) {
      on_error({}, "read timer time out");
      return;
    }
    if (unanswered_heartbeats_ >= 2 && gEnableLoginStatus)
      log_write("%s warn:recv_timeout, count:%d\n", record_.label.c_str(), unanswered_heartbeats_);
  }
  if (heartbeat_ticks_ > 5) {
    heartbeat_ticks_ = 0;
    if (login_state_ == 1) {
      auto packet = std::make_unique<queued_packet>();
      packet->heartbeat = 1;
      const auto heartbeat = make_message(kMainHeartbeat, 0, {});
      if (pack(heartbeat, *packet, nullptr) == 0 && packet->buf.unread() != 0) send_packet(std::move(packet));
      if (stopped_) return;
    }
  }
  arm_recv_timer();
}

// ---------------------------------------------------------------------------
// Close
// ---------------------------------------------------------------------------

void conn_media::cancel_tasks() {
  for (auto& [seq, task] : pending_requests_)
    if (task) task->cancel();
  pending_requests_.clear();
  for (auto& [seq, task] : pending_queries_)
    if (task) task->cancel();
  pending_queries_.clear();
}

void conn_media::on_error(const boost::system::error_code& error, const char* text) {
  if (!relogin_pending_) {
    login_state_ = 2;
    cancel_tasks();
    report(3, error, text);
    stop();
    return;
  }
  // The device asked for a plain login: open a new connection on the same
  // endpoints once no operation of the old one is outstanding.
  close_socket();
  if (reading_ || writing_) return;
  relogin_pending_ = 0;
  unanswered_heartbeats_ = 0;
  silence_ticks_ = 0;
  heartbeat_ticks_ = 0;
  heartbeat_sent_ = 0;
  recv_buffer_.read = recv_buffer_.write = 0;
  buffer_reserve(recv_buffer_, kRecvGrow);
  send_queue_.clear();
  boost::asio::post(io_, [self = shared_from_this()] { self->connect(); });
}

void conn_media::stop() {
  stopped_ = 1;
  supervisor_ = nullptr;
  close_socket();
  resolver_.cancel();
  if (recv_timer_armed_) {
    try {
      recv_timer_.cancel();
    } catch (const std::exception&) {
      // The wait then ends on its own and finds the connection stopped.
    }
  }
  cancel_tasks();
}

void conn_media::close_socket() {
  if (!socket_.is_open()) return;
  boost::system::error_code ec;
  socket_.shutdown(tcp::socket::shutdown_both, ec);
  socket_.close(ec);
}

}  // namespace kavro

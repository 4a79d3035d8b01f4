// The private-protocol control connection.
#include "session/conn_media.h"
#include "session/conn_media_requests.h"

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
// An ack-0 login reply carries this value as the u16 at payload offset 6. Without it
// on_login_family leaves its result at -1, and the connection is closed instead of logged in.
constexpr std::uint16_t kDeviceInfoTag = 0x5158;
// on_write's "start writing" call; no completed send reports this count.
constexpr std::size_t kWriteMarker = std::numeric_limits<std::size_t>::max();
// At most this many queued packets go in one write (the system's iovec limit
// is far above it).
constexpr std::size_t kMaxPacketsPerWrite = 64;

constexpr std::uint16_t kMainHeartbeat = 32;
constexpr std::uint16_t kMainRemoteTerminal = 439;
// The body states this size in its own first four bytes. The text starts at offset 4 and is cut to
// kRemoteTerminalText bytes, so a NUL follows it whatever its length.
constexpr std::uint32_t kRemoteTerminalSize = 324;
constexpr std::size_t kRemoteTerminalText = 63;

constexpr const char* kDbgText = "[conn] 9000 login";

// The P2P debug message for this connection, or empty when it sends none.
std::string make_p2p_dbg_msg(bool send, std::string_view text) {
  // session_loop tests the result for being empty, so an empty string is how the message is
  // switched off.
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
  // The head's size counts the payload alone. Neither the head nor an extension is included, and
  // the receive path adds both back when it works out a message's length.
  h.size = static_cast<std::uint32_t>(payload.size());
  write_msghead(h, msg.data());
  if (!payload.empty()) std::memcpy(msg.data() + kMsgHeadSize, payload.data(), payload.size());
  return msg;
}

// Appends u32 (length + 1), the text and a NUL, as the secure-login steps carry texts.
void put_text(std::vector<std::uint8_t>& out, std::string_view text) {
  std::uint8_t len[4];
  // The stored length includes the NUL: "abc" becomes 4, 0, 0, 0, 'a', 'b', 'c', 0, eight bytes in
  // all. An empty text still takes five bytes, with length 1.
  store_le32(len, static_cast<std::uint32_t>(text.size() + 1));
  out.insert(out.end(), len, len + 4);
  out.insert(out.end(), text.begin(), text.end());
  out.push_back(0);
}

// The text at `offset` of a payload up to its NUL or the payload's end.
std::string text_at(const std::uint8_t* payload, std::uint32_t size, std::uint64_t offset) {
  // The offset is 64-bit because callers add a length taken from the device to it; a huge length
  // then lands past the end and gives an empty text instead of wrapping round. strnlen keeps the
  // scan inside the payload when no NUL is there.
  if (offset >= size) return {};
  const char* p = reinterpret_cast<const char*>(payload + offset);
  return std::string(p, strnlen(p, size - offset));
}

}  // namespace

// Nothing is started here. The asynchronous steps call shared_from_this, so the object has to be
// owned by a shared_ptr before start is called.
conn_media::conn_media(login_status_receiver* supervisor, boost::asio::io_context& io)
    : supervisor_(supervisor), io_(io), resolver_(io), socket_(io), recv_timer_(io) {}

conn_media::~conn_media() { srp_.clear(); }

// Status goes out only while the connection is live. stop clears supervisor_, so a last status
// such as on_error's code 3 has to be reported before stop is called.
void conn_media::report(std::uint32_t code, const boost::system::error_code& error, const char* text) {
  if (stopped_ || supervisor_ == nullptr) return;
  supervisor_->LoginStatusFunc(code, error, text, nullptr);
}

// This gates the data callback for mains 890 and 891 and for login ack 18. It asks for the
// supervisor's login state, which is kept apart from this object's login_state_; data that arrives
// while the answer is no is dropped without an error.
bool conn_media::may_forward_data() const {
  return !stopped_ && supervisor_ != nullptr && !supervisor_->is_stopped() && supervisor_->login_state() == 1 &&
         record_.data_callback != nullptr;
}

// ---------------------------------------------------------------------------
// Start, resolve, connect
// ---------------------------------------------------------------------------

void conn_media::start(device_login_record record) {
  if (stopped_) return;
  // A login that ended at this earlier stage is reported with 160 and goes no further: no timer is
  // armed and no address is resolved.
  if (record.stopped_at_cgi) {
    report(160);
    return;
  }
  record_ = std::move(record);
  dbg_msg_ = make_p2p_dbg_msg(record_.send_p2p_dbg_msg != 0, kDbgText);
  // Tick 0 is now: the first comes one tick after it.
  ticks_ = silence_from_ = heartbeat_from_ = 0;
  last_tick_ = tick_timer::clock::now();
  arm_recv_timer();
  // The handler holds a shared_ptr to the connection, as the other asynchronous steps here do. The
  // object therefore outlives a stop made while the operation is outstanding, and the late handler
  // finds stopped_ set and returns.
  resolver_.async_resolve(record_.connect_address, std::to_string(record_.connect_port),
                          [self = shared_from_this()](const boost::system::error_code& error,
                                                      const tcp::resolver::results_type& results) {
                            self->on_resolve(error, results);
                          });
}

void conn_media::on_resolve(const boost::system::error_code& error, const tcp::resolver::results_type& results) {
  if (stopped_) return;
  reset_silence();
  if (error) {
    on_error(error, "on_resolve err");
    return;
  }
  endpoints_ = results;
  connect();
}

// This is reached from on_resolve and again from on_error's plain-login path. The second attempt
// uses the stored endpoints_ and does not resolve the address again.
void conn_media::connect() {
  if (stopped_) return;
  report(0);
  reset_silence();
  boost::asio::async_connect(socket_, endpoints_,
                             [self = shared_from_this()](const boost::system::error_code& error, const tcp::endpoint&) {
                               self->on_connect(error);
                             });
}

void conn_media::on_connect(const boost::system::error_code& error) {
  if (stopped_) return;
  reset_silence();
  if (error) {
    // A failed connect gives two statuses in the usual case: 2 with the error here, then 3 from
    // on_error, which also stops the connection.
    report(2, error);
    on_error(error, "on_connect err");
    return;
  }
  boost::system::error_code ec;
  // Writes are tried at once, and on a non-blocking socket, so that a full
  // socket never holds the io thread.
  socket_.non_blocking(true, ec);
  direct_writes_ = !ec;
  const tcp::endpoint local = socket_.local_endpoint(ec);
  if (!ec && supervisor_ != nullptr) supervisor_->add_p2p_port(this, local.port());
  report(1);
  // session_loop is entered directly, with no error and no bytes, to send the opening packets. The
  // state has to be set first, because a new connection after a refused probe arrives here with it
  // still at finished.
  coro_state_ = loop_state::starting;
  session_loop({}, 0);
}

// ---------------------------------------------------------------------------
// Receive path
// ---------------------------------------------------------------------------

void conn_media::session_loop(const boost::system::error_code& error, std::size_t bytes) {
  // The flag falls before anything can call on_error. On the plain-login path on_error waits for
  // both reading_ and writing_ to be clear, so a flag left set here would keep the new connection
  // from being opened.
  reading_ = 0;
  if (stopped_) return;
  reset_silence();
  if (error) {
    on_error(error, "start session error");
    return;
  }
  switch (coro_state_) {
    case loop_state::finished:
      return;
    case loop_state::starting: {
      // The debug message is sent ahead of the login as raw bytes. It does not pass through pack,
      // so it takes no sequence number and no encoding. dbg_msg_ is kept, so a second connection
      // sends it again.
      if (!dbg_msg_.empty()) {
        auto packet = std::make_unique<queued_packet>();
        if (buffer_append(packet->buf, dbg_msg_.data(), dbg_msg_.size()) != kBufferOk) {
          on_error({}, "packer p2p_qx_dbg_msg error");
          coro_state_ = loop_state::finished;
          return;
        }
        send_packet(std::move(packet));
        // send_packet may try the write at once, and a failure found there can stop the connection
        // before it returns. The login must not be built for a stopped connection.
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
      // Received bytes of whatever kind prove the peer alive, so the count is cleared before they
      // are parsed. A matching heartbeat answer is not needed.
      unanswered_heartbeats_ = 0;
      recv_buffer_.write += bytes;
      if (!drain_recv_buffer()) return;
      break;
  }
  start_read();
}

// Handles the complete messages in the buffer one after another and leaves a partial one for the
// next read. True means reading should go on; false means the connection was closed or is being
// reopened, and session_loop must not start another read.
bool conn_media::drain_recv_buffer() {
  // A handler's -1 also ends here, and that is how a refused probe leads to a new login:
  // on_login_reply sets relogin_pending_, the -1 brings control to on_error, and on_error opens a
  // new connection instead of stopping.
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
      // A copy is decoded, not the buffer. If the payload is still incomplete, the loop comes back
      // to the same bytes after the next read and must find them scrambled as before; unpack does
      // the real decoding in place, once, when the whole message is here.
      std::uint8_t region[kMsgHeadSize + 252];
      std::memcpy(region, msg, kMsgHeadSize + ext);
      scramble_decode(region + 2, kMsgHeadSize - 2 + ext);
      size = load_le32(region + 8);
    } else {
      size = load_le32(msg + 8);
    }
    // The sum is made in 64 bits because size comes from the peer. A size of 0xFFFFFFFF gives a
    // length above kMaxMessage and fails, where a 32-bit sum would wrap to a small number and
    // pass.
    const std::uint64_t length = kMsgHeadSize + ext + static_cast<std::uint64_t>(size);
    if (length > kMaxMessage) return fail();
    if (recv_buffer_.unread() < length) break;

    std::span<const std::uint8_t> plain;
    // The result points into recv_buffer_, as messages are decoded in place. The read position
    // therefore moves on only after on_message returns, and a payload given to a callback is good
    // only for the duration of that call.
    if (!unpack(msg, static_cast<std::size_t>(length), plain)) return fail();
    if (on_message(plain) != 0) return fail();
    // A send inside the handling may have failed and closed the connection.
    if (stopped_) {
      coro_state_ = loop_state::finished;
      return false;
    }
    recv_buffer_.read += length;
    // Once everything is consumed, both positions return to zero and the next read uses the space
    // from the start. Without this the write position would keep climbing and the buffer would
    // have to grow.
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
  // Room is made before the read begins, because the pending read holds a raw pointer into the
  // buffer. While reading_ is set the storage must not be moved; on_error waits for the flag to
  // clear before it reserves or rewinds.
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

// Takes bytes as though the socket had delivered them, with the same silence reset and parsing,
// but starts no read afterwards. The result of drain_recv_buffer can be ignored, since it has
// already dealt with a failure itself.
void conn_media::feed_received(std::span<const std::uint8_t> bytes) {
  if (stopped_) return;
  reset_silence();
  unanswered_heartbeats_ = 0;
  if (buffer_append(recv_buffer_, bytes.data(), bytes.size()) != kBufferOk) {
    on_error({}, "resize recv buffer error");
    return;
  }
  coro_state_ = loop_state::reading;
  drain_recv_buffer();
}

// Installs a session that was agreed elsewhere, in place of the secure-login steps. Setting
// mode_fixed_ keeps on_login_family from replacing the mode with one derived from a reply's coding
// bits.
void conn_media::adopt_session_keys(const std::uint8_t* key, std::size_t key_len, const std::uint8_t* iv,
                                    std::size_t iv_len, std::uint32_t mode) {
  srp_.adopt_session(key, key_len, iv, iv_len, mode);
  mode_ = mode;
  device_mode_ = mode;
  mode_fixed_ = 1;
}

// Turns one complete message into a plain one that again begins with a head. A message that is not
// an envelope is returned whole; an envelope is opened inside its own payload and `plain` points
// at the inner message. False makes the caller close the connection.
bool conn_media::unpack(std::uint8_t* msg, std::size_t length, std::span<const std::uint8_t>& plain) {
  const std::size_t ext = ext_length(msg[0]);
  const std::size_t payload_len = length - kMsgHeadSize - ext;
  // Unscrambling comes first because the scrambled region covers the head from byte 2 on. Neither
  // main nor size can be read from the head before it.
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
    // The key is passed on only when the SRP state is in key mode 4 as well. pack applies the same
    // condition when sending and refuses a mode 4 message without it.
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
  // The flag is cleared for each message, so that on_error sees it set only when the message just
  // handled asked for a new login. A later failure then closes the connection in the normal way.
  relogin_pending_ = 0;
  // The handlers get this copy and may change it: some rewrite ack to select another branch of
  // on_login_reply. The received bytes stay as they are, but the login log lines show the changed
  // values.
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


int conn_media::on_login_family(msghead& head, const std::uint8_t* payload) {
  // The result starts as failure, so a path that does not set it to 0 closes the connection. A
  // refused login needs no close of its own: on_login_reply reports the reason and the -1 does the
  // rest.
  int result = -1;
  // Until the mode is fixed it follows the device: either of the two low coding bits selects mode
  // 1, neither selects mode 0. A coding of 0x02 gives 1, and 0x04 gives 0, since bits above the
  // lowest two do not count.
  if (!mode_fixed_) mode_ = (head.coding & 3u) != 0 ? 1 : 0;
  if (head.ack == 0) {
    mode_fixed_ = 1;
    // The lower bound makes the u16 at offset 6 readable, since it ends at byte 8.
    if (head.size >= 8 && head.size <= kMaxDeviceInfo && load_le16(payload + 6) == kDeviceInfoTag) {
      result = 0;
      // From here on heartbeats are sent and send_request accepts work. It is set before the
      // supervisor is told, so a request made from inside that call is not refused for the login
      // state.
      login_state_ = 1;
      if (!record_.remote_terminal_info.empty()) send_remote_terminal_info();
      if (!stopped_ && supervisor_ != nullptr) supervisor_->LoginStatusFunc(payload, head.size, mode_);
    }
  } else if (head.ack == kAckSecureLogin) {
    // The secure login is started only in answer to the probe. login_method_ moves to 1 below, so
    // a second such ack on the same login takes this branch and is reported as a failed proof
    // instead of starting the exchange again.
    if (login_method_ != 2) {
      head.ack = kAckProofMismatch;
      on_login_reply(head, payload);
    } else if (head.size >= 8) {
      login_method_ = 1;
      // The mode the device names is only remembered here. The SRP steps still travel in the
      // current mode_; the new one takes effect when the device's proof has been verified in step
      // 2.
      device_mode_ = load_le32(payload + 4);
      const std::string identity = srp6_identity(record_.user);
      if (srp_.start(identity, record_.password, "1024") && !srp_.A_text().empty()) {
        // The first four bytes are a place for the body's total length, filled in when the texts
        // are appended. The total counts these four bytes too.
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

// Runs the two SRP replies. Step 1 turns the device's B and salt into our proof M1; step 2 checks
// the device's proof M2 and then sends the real login. A nonzero ack in either step is treated as
// a refused login.
int conn_media::on_secure_step(msghead& head, const std::uint8_t* payload) {
  int result = -1;
  if (head.ack != 0) {
    on_login_reply(head, payload);
  } else if (head.sub == kSubSecureStep1) {
    // u32, u32 b_len, B text and NUL, u32, salt text and NUL.
    if (head.size >= 8) {
      const std::uint64_t b_len = load_le32(payload + 4);
      const std::string B = text_at(payload, head.size, 8);
      // The salt follows B's 8-byte lead, B itself and one more u32, hence 12 + b_len. With b_len
      // 257, B fills bytes 8 to 264, the u32 bytes 265 to 268, and the salt starts at 269.
      const std::string salt = text_at(payload, head.size, 12 + b_len);
      std::string M1;
      if (srp_.compute(B, salt, M1) && !M1.empty()) {
        // The layout is total length, text length, text and NUL. An M1 of 40 characters gives 4 +
        // 4 + 41 = 49, and 49 is what goes into the first field.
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
      // The mode is switched before the login is packed, so that the user and password travel
      // inside an envelope under the new session key. key_mode has to change with it, because pack
      // rejects mode 4 while key_mode is anything else.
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

// Translates a refusal's ack into the status code reported to the supervisor. It does not close
// the connection; its callers do that by returning -1. Acks without an entry are reported as 105.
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
  // A longer text is cut. One of 80 characters gives 63 bytes at offsets 4 to 66, and byte 67
  // keeps the zero it was created with.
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

// Appends the encoded message to `out` and gives it the next sequence number. Modes 0 and 1 send
// the message itself, modes 2 and 4 wrap it in an envelope, and other modes fail. The number is
// used up even when packing fails later, so gaps in the sequence are normal.
int conn_media::pack(std::span<const std::uint8_t> message, queued_packet& out, std::uint32_t* seq_out) {
  // The two tests depend on their order: the extension length is read from the first byte, which
  // is known to exist only after the first test.
  if (message.size() < kMsgHeadSize || message.size() < kMsgHeadSize + ext_length(message[0])) return -1;
  const std::uint32_t seq = ++msg_seq_;
  if (seq_out) *seq_out = seq;
  const std::size_t ext = ext_length(message[0]);
  const std::size_t payload_len = message.size() - kMsgHeadSize - ext;
  packet_buffer& b = out.buf;

  if (mode_ == 0 || mode_ == 1) {
    if (buffer_append(b, message.data(), message.size()) != kBufferOk) return -1;
    // The address is taken after the append, since growing the buffer may move its storage.
    std::uint8_t* p = b.data + b.write - message.size();
    // The two low bits are replaced and the others kept: coding 0x05 becomes 0x04 in mode 0 and
    // 0x06 in mode 1. The sequence number is written before scrambling because it lies in the
    // scrambled region.
    p[0] = static_cast<std::uint8_t>((p[0] & 0xFCu) | (mode_ == 1 ? 2u : 0u));
    store_le32(p + 12, seq);
    if (mode_ == 1) scramble_message(p, ext, payload_len);
    return 0;
  }
  if (mode_ != 2 && mode_ != 4) return -1;

  // Envelopes have a counter of their own. The inner message keeps the number from msg_seq_, and
  // that is the one replies are matched by.
  const std::uint32_t env_seq = ++envelope_seq_;
  const std::size_t block = mode_ == 2 ? kSrpBlockSize : kGcmBlockSize;
  const std::size_t tail = mode_ == 4 ? kGcmOverhead : 0;
  const std::size_t inner_len = message.size();
  const std::size_t total = kMsgHeadSize + block + inner_len + tail;
  if (mode_ == 4 && srp_.key_mode != 4) return -1;
  if (buffer_reserve(b, total) != kBufferOk) return -1;
  std::uint8_t* p = b.data + b.write;
  // The outer head is completed before sealing, as the GCM seal is handed the head along with the
  // payload. Changing the head after that call would leave it different from what was sealed.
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
  // The write position moves only after a successful seal, so a failure leaves the packet with the
  // unread bytes it had before and the half-built envelope is not sent.
  b.write += total;
  return 0;
}

std::unique_ptr<conn_media::queued_packet> conn_media::take_packet() {
  // Moving out of the unique_ptr leaves spare_packet_ null, so one packet cannot be handed out
  // twice.
  if (spare_packet_) return std::move(spare_packet_);
  return std::make_unique<queued_packet>();
}

void conn_media::recycle_packet(std::unique_ptr<queued_packet> packet) {
  // Only the smallest buffers are kept: a large request's buffer goes back at once.
  if (spare_packet_ || packet->buf.capacity > buffer_class_for(1)) return;
  packet->buf.read = packet->buf.write = 0;
  // The mark has to be cleared with the positions. A request that reused the packet with it still
  // set would be counted as an unanswered heartbeat once written.
  packet->heartbeat = 0;
  spare_packet_ = std::move(packet);
}

bool conn_media::pack_and_send(std::span<const std::uint8_t> message) {
  auto packet = take_packet();
  if (pack(message, *packet, nullptr) != 0) return false;
  send_packet(std::move(packet));
  return true;
}

// Takes packets that were fully written off the queue. Heartbeats are counted here and not when
// they are queued, so one that is stuck behind a full socket does not count as unanswered.
void conn_media::packets_written(std::size_t count) {
  for (; count != 0 && !send_queue_.empty(); --count) {
    if (send_queue_.front()->heartbeat) {
      ++unanswered_heartbeats_;
      heartbeat_sent_ = 1;
      if (gEnableLoginStatus) log_write("%s send main:32(heatbeat)\n", record_.label.c_str());
    }
    recycle_packet(std::move(send_queue_.front()));
    send_queue_.pop_front();
  }
}

// While a write is in progress the packet just waits, and on_write takes it up when that write
// completes. Otherwise writing starts inside this call, and a failure may stop the connection
// before it returns, which is why callers test stopped_ afterwards.
void conn_media::send_packet(std::unique_ptr<queued_packet> packet) {
  send_queue_.push_back(std::move(packet));
  if (!writing_) on_write({}, kWriteMarker);
}

void conn_media::on_write(const boost::system::error_code& error, std::size_t bytes) {
  // This is cleared before the error test for the same reason as reading_ in session_loop:
  // on_error may be waiting for this very write to end before it opens the new connection.
  writing_ = 0;
  if (error || stopped_ || !socket_.is_open()) {
    if (!stopped_) on_error(error, "on_write err");
    return;
  }
  // The composed write: the packets of a write leave the queue only when all
  // their bytes went.
  if (bytes != kWriteMarker) packets_written(packets_in_write_);
  packets_in_write_ = 0;
  auto on_written = [self = shared_from_this()](const boost::system::error_code& e, std::size_t n) {
    self->on_write(e, n);
  };
  while (send_queue_.size() == 1) {
    // The common case, a heartbeat or one request: no buffer list to build.
    packet_buffer& b = send_queue_.front()->buf;
    if (direct_writes_) {
      // An idle connection's socket takes a heartbeat or a request whole: the
      // write is done at once, without a trip through the io context. What
      // the socket does not take, and every failure, goes to the composed
      // write below, which reports as before.
      boost::system::error_code ec;
      const std::size_t n = socket_.write_some(boost::asio::const_buffer(b.data + b.read, b.unread()), ec);
      // A packet taken whole is popped, which leaves the queue empty and ends the loop with
      // nothing pending.
      if (!ec && n == b.unread()) {
        packets_written(1);
        continue;
      }
      // Bytes already taken must not be sent twice. If the socket accepts 40 of 100 bytes, read
      // moves forward by 40 and the composed write sends the other 60. The packet stays at the
      // front of the queue, which keeps its buffer alive meanwhile.
      if (!ec) b.read += n;
    }
    writing_ = 1;
    packets_in_write_ = 1;
    boost::asio::async_write(socket_, boost::asio::const_buffer(b.data + b.read, static_cast<std::size_t>(b.unread())),
                             std::move(on_written));
    return;
  }
  if (send_queue_.empty()) return;
  writing_ = 1;
  // Packets queued meanwhile (requests of many host threads) go in one write,
  // so the io thread makes one system call for all of them.
  std::vector<boost::asio::const_buffer> buffers;
  // The list holds pointers into the packets' own storage. The queue owns the packets through
  // unique_ptr, so packets added during the write do not move those bytes.
  buffers.reserve(std::min<std::size_t>(send_queue_.size(), kMaxPacketsPerWrite));
  for (const auto& packet : send_queue_) {
    if (buffers.size() == kMaxPacketsPerWrite) break;
    const packet_buffer& b = packet->buf;
    buffers.emplace_back(b.data + b.read, static_cast<std::size_t>(b.write - b.read));
  }
  // The count is kept because more packets may be queued before the write completes. With 100
  // waiting, 64 go now and on_write sends the other 36 after removing exactly those 64.
  packets_in_write_ = buffers.size();
  boost::asio::async_write(socket_, buffers, std::move(on_written));
}

// ---------------------------------------------------------------------------
// Timer
// ---------------------------------------------------------------------------

void conn_media::arm_recv_timer(unsigned ticks) {
  // The flag tells stop whether there is a wait to cancel. The handler ignores its error code, so
  // a cancelled wait also runs on_recv_timer, which returns once it sees stopped_.
  recv_timer_armed_ = 1;
  waiting_ticks_ = ticks;
  recv_timer_.async_wait_ticks(ticks,
                               [self = shared_from_this()](const boost::system::error_code&) { self->on_recv_timer(); });
}

// Gives the tick count at time t without waking the timer for each tick. With ticks_ at 10 and a
// 6-tick wait in progress, a time 3.5 ticks after last_tick_ gives 13, and one 9 ticks after it
// gives 16. The cap also keeps the starting points set from here at or below ticks_ when the wait
// ends, so the unsigned differences in on_recv_timer cannot wrap.
std::uint64_t conn_media::ticks_by(tick_timer::clock::time_point t) const {
  const auto tick = scaled(std::chrono::seconds(1));
  if (t <= last_tick_ || tick.count() <= 0) return ticks_;
  // Never past the wait in progress: a late handler's ticks are its own.
  return ticks_ + std::min<std::uint64_t>(waiting_ticks_, static_cast<std::uint64_t>((t - last_tick_) / tick));
}

void conn_media::reset_silence() { silence_from_ = ticks_by(tick_timer::clock::now()); }

void conn_media::on_recv_timer() {
  recv_timer_armed_ = 0;
  if (stopped_) return;
  // The wait's whole length is added at once, and the base becomes the time the wait was due, not
  // the time the handler ran. Late handlers therefore do not make the tick count drift.
  ticks_ += waiting_ticks_;
  last_tick_ = recv_timer_.due();
  if (ticks_ - silence_from_ > 15) {
    // The window starts again at each check, so surviving one check gives another 16 ticks of
    // silence. Before a first heartbeat has been written, while resolving, connecting or logging
    // in, one silent window is enough to close the connection.
    silence_from_ = ticks_;
    if (!heartbeat_sent_ || unanswered_heartbeats_ >= 3) {
      on_error({}, "read timer time out");
      return;
    }
    if (unanswered_heartbeats_ >= 2 && gEnableLoginStatus)
      log_write("%s warn:recv_timeout, count:%d\n", record_.label.c_str(), unanswered_heartbeats_);
  }
  if (ticks_ - heartbeat_from_ > 5) {
    // The interval restarts whether or not a heartbeat is sent. Before login nothing goes out, yet
    // the timer keeps its rhythm.
    heartbeat_from_ = ticks_;
    if (login_state_ == 1) {
      auto packet = take_packet();
      packet->heartbeat = 1;
      std::uint8_t heartbeat[kMsgHeadSize];
      msghead h;
      h.main = kMainHeartbeat;
      write_msghead(h, heartbeat);
      if (pack(heartbeat, *packet, nullptr) == 0 && packet->buf.unread() != 0) send_packet(std::move(packet));
      if (stopped_) return;
    }
  }
  // The next tick where a count reaches its limit; the ticks before it would
  // only count. A reset meanwhile only moves a limit later, and the wake then
  // finds nothing to do and waits again.
  const std::uint64_t to_silence = 16 - (ticks_ - silence_from_);
  // The checks above leave the differences at no more than 15 and 5, so both results are at least
  // 1. With 4 ticks of silence and a heartbeat just sent, the values are 12 and 6, and the timer
  // sleeps 6 ticks.
  const std::uint64_t to_heartbeat = 6 - (ticks_ - heartbeat_from_);
  arm_recv_timer(static_cast<unsigned>(std::min(to_silence, to_heartbeat)));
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
    // The login state changes before the tasks are cancelled. A query's last delivery runs the
    // caller's callback, and a new request made from there is then refused instead of being added
    // to a map that is about to be cleared.
    login_state_ = 2;
    cancel_tasks();
    report(3, error, text);
    stop();
    return;
  }
  // The device asked for a plain login: open a new connection on the same
  // endpoints once no operation of the old one is outstanding.
  close_socket();
  // Closing the socket makes outstanding operations complete with an error. Each handler clears
  // its own flag and comes back here with relogin_pending_ still set, and the last of them gets
  // past this line.
  if (reading_ || writing_) return;
  relogin_pending_ = 0;
  unanswered_heartbeats_ = 0;
  reset_silence();
  heartbeat_from_ = ticks_by(tick_timer::clock::now());
  heartbeat_sent_ = 0;
  // Leftover bytes and queued packets belong to the old connection and must not reach the new one.
  // Both are dropped only now, because until the flags were clear an operation could still be
  // using their memory.
  recv_buffer_.read = recv_buffer_.write = 0;
  buffer_reserve(recv_buffer_, kRecvGrow);
  send_queue_.clear();
  // The connect is posted so that the callers of on_error can unwind first. drain_recv_buffer, for
  // one, sets the state to finished after on_error returns, and on_connect later sets it to
  // starting.
  boost::asio::post(io_, [self = shared_from_this()] { self->connect(); });
}

void conn_media::stop() {
  // This is set first because the handlers and the request path test it. Whatever the steps below
  // set off, a callback or a completed operation, then finds the connection already stopped.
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
  // The setting belongs to the socket being closed. on_connect decides it afresh for the next one.
  direct_writes_ = 0;
  if (!socket_.is_open()) return;
  boost::system::error_code ec;
  socket_.shutdown(tcp::socket::shutdown_both, ec);
  socket_.close(ec);
}

// ---------------------------------------------------------------------------
// Device requests
// ---------------------------------------------------------------------------

namespace {

using array_callback = void (*)(const void* records, std::uint32_t count, void* user);
using text_callback = void (*)(const char* text, std::uint32_t length, void* user);
using message_callback = void (*)(std::uint32_t code, const void* data, std::uint32_t length, void* user);
using result_callback = void (*)(std::uint32_t success, const void* data, std::uint32_t length, void* user);
using error_callback = void (*)(const std::uint8_t* block, void* user);
using picture_callback = void (*)(std::uint32_t ack, const void* payload);

// Function pointers are held as void* and copied back bit by bit. F has to be a pointer type no
// larger than void*, and it must match the real signature of the callback, which the compiler
// cannot check here.
template <typename F>
F as_fn(void* p) {
  F f{};
  std::memcpy(&f, &p, sizeof f);
  return f;
}

// The receivers of kind 7: the parameter record into the caller's buffer, the
// list elements into the caller's array while slots are left.
struct copy_receivers {
  std::uint8_t* param_buffer;
  std::uint32_t param_size;
  std::uint8_t* array;
  std::uint32_t element_size;
  std::uint32_t slots;
  std::uint32_t filled = 0;
};
void copy_param_record(const std::uint8_t* record, void* context) {
  auto* c = static_cast<copy_receivers*>(context);
  if (c->param_buffer != nullptr && record != nullptr) std::memcpy(c->param_buffer, record, c->param_size);
}
void copy_list_element(const std::uint8_t* record, void* context) {
  auto* c = static_cast<copy_receivers*>(context);
  // Elements past the last slot are dropped without an error, so a caller's array that is too
  // short receives as many as fit. element_size serves both as the length copied and as the
  // spacing in the array.
  if (c->array == nullptr || record == nullptr || c->filled >= c->slots) return;
  std::memcpy(c->array + static_cast<std::size_t>(c->filled) * c->element_size, record, c->element_size);
  ++c->filled;
}

}  // namespace

conn_media::timeout_task::timeout_task(boost::asio::io_context& io, std::uint32_t seq, bool is_query,
                                       promise_ptr promise, std::weak_ptr<conn_media> conn)
    : timer_(io), promise_(std::move(promise)), seq_(seq), conn_(std::move(conn)), is_query_(is_query ? 1 : 0) {
  if (gEnableHttpStatus)
    log_print(log_info, log_module_, "===[ip:null, this:%p]: create timeout_task\n", static_cast<void*>(this));
}

conn_media::timeout_task::~timeout_task() {
  // A request that ends unsettled (its connection dropped it) still answers its caller.
  settle(0);
  if (gEnableHttpStatus)
    log_print(log_info, log_module_, "===[ip:null, this:%p]: destroy timeout_task\n", static_cast<void*>(this));
}

// The result is given once: the first value wins and later calls do nothing. Queries are created
// without a promise, so for them this has no effect, and the destructor may call it for either
// sort of task.
void conn_media::timeout_task::settle(std::uint32_t value) {
  if (settled_ || !promise_) return;
  settled_ = 1;
  try {
    promise_->set_value(value);
  } catch (const std::future_error&) {
    // Settled elsewhere already; the first value stands.
  }
}

void conn_media::timeout_task::take(const std::uint8_t* record, std::size_t offset, std::size_t length) {
  // Bytes keep the offset they had in the caller's record. The offsets that request_result passes
  // to u32_at and ptr_at are therefore offsets in the request record.
  std::memcpy(fields_.data() + offset, record + offset, length);
}

std::uint32_t conn_media::timeout_task::u32_at(std::size_t offset) const { return load_le32(fields_.data() + offset); }


void conn_media::timeout_task::cancel_timer() {
  try {
    timer_.cancel();
  } catch (const std::exception&) {
    // The wait then ends on its own and finds the task done.
  }
}

void conn_media::timeout_task::on_timer() {
  timer_armed_ = 0;
  if (done_) return;
  done_ = 1;
  settle(0);
  // The promise is settled before the map entry goes. The connection is held weakly, so a task
  // that outlives it just skips this step, as does a query, which was given no connection.
  if (auto conn = conn_.lock()) conn->erase_request(seq_, this);
}

// Ends a task that gets no reply. done_ is set before the callback runs, so a cancel made from
// inside that callback does not deliver a second time.
void conn_media::timeout_task::cancel() {
  if (!done_) {
    done_ = 1;
    if (is_query_) {
      deliver(nullptr, 0, 0);
    } else {
      settle(0);
    }
  }
  if (timer_armed_) cancel_timer();
}

// Handles one reply and tells the caller through `done` whether the task is finished. A request
// settles its promise: 2 for ack 50, 0 for another nonzero ack, and otherwise 1 or 0 by
// request_result. A query goes to the caller's callback and may stay open for more.
void conn_media::timeout_task::on_reply(const msghead& reply, const std::uint8_t* payload, std::uint8_t& done) {
  if (done_) {
    done = 1;
    if (timer_armed_) cancel_timer();
    return;
  }
  done_ = 1;
  done = 1;
  if (!is_query_) {
    if (reply.ack != 0) {
      settle(reply.ack == 50 ? 2 : 0);
    } else {
      settle(request_result(reply, payload) != 0 ? 1 : 0);
    }
    if (timer_armed_) cancel_timer();
    return;
  }
  if (kind_ == 18) {
    std::vector<std::uint8_t> text(payload, payload + reply.size);
    // The receiver gets a NUL after the text, but the length passed on does not count it.
    text.push_back(0);
    deliver(text.data(), reply.size, reply.ack);
  } else {
    deliver(payload, reply.size, reply.ack);
  }
  // One reply ends most queries. Those sent with main 309, 331 or 374 stay open until they are
  // stopped or cancelled, and one with 429 ends when final_flag_ is set. An open query gets done_
  // back at 0, so the next reply is not ignored.
  bool ended = true;
  if (sent_.main == 429) ended = final_flag_ != 0;
  if (sent_.main == 309 || sent_.main == 331 || sent_.main == 374) ended = false;
  if (!ended) {
    done_ = 0;
    done = 0;
  }
}

// Puts an accepted reply where the request asked for it, as its kind lays down, and returns
// nonzero for success. The output pointers come from the request record, so the caller's buffers
// have to stay valid until the promise is settled.
std::uint32_t conn_media::timeout_task::request_result(const msghead& reply, const std::uint8_t* payload) {
  const std::uint32_t size = reply.size;
  // The walks write the records' size fields in place: they get a copy.
  auto owned = [&] { return std::vector<std::uint8_t>(payload, payload + size); };
  switch (kind_) {
    case 1:
      if (reply.sub == 52 && request_ != nullptr && size != 0)
        std::memcpy(request_ + 4, payload, std::min<std::uint32_t>(size, 32));
      return 1;
    case 3: {
      auto* out = ptr_at<std::uint8_t*>(24);
      if (size != 0 && out != nullptr) std::memcpy(out, payload, std::min(size, u32_at(32)));
      return 1;
    }
    case 6:
      return get_param_list(payload, size, u32_at(16), ptr_at<param_callback>(24), u32_at(32),
                            ptr_at<param_callback>(40), ptr_at<void*>(48), u32_at(0));
    case 7: {
      copy_receivers c{ptr_at<std::uint8_t*>(16), u32_at(24), ptr_at<std::uint8_t*>(32), u32_at(40), u32_at(44)};
      return get_param_list(payload, size, c.param_size, copy_param_record, c.element_size, copy_list_element, &c,
                            u32_at(0));
    }
    case 8: {
      auto* out = ptr_at<std::uint8_t*>(16);
      const std::uint32_t room = u32_at(28);
      const auto cb = ptr_at<param_callback>(32);
      void* context = ptr_at<void*>(56);
      if (sent_.sub == 0)
        return get_param_array(payload, size, out, room, cb, u32_at(40), ptr_at<param_callback>(48), context);
      if (size == 0) return 1;
      if (gEnableFrameData) log_write("---get paramters paramSize=%d\n", static_cast<int>(room));
      if (out != nullptr) {
        // A caller that gave no room gets nothing rather than the whole payload.
        const std::uint32_t n = std::min(size, room);
        if (gEnableFrameData) log_write("---get paramters pos=%d posEnd=%d\n", 0, static_cast<int>(n));
        std::memcpy(out, payload, n);
        return 1;
      }
      if (cb != nullptr) {
        // In the callback form a room of 0 means no limit. A payload of 100 bytes is cut to 56 by
        // a room of 56 and passed whole with a room of 0. The buffer form above copies nothing for
        // a room of 0.
        auto copy = std::vector<std::uint8_t>(payload, payload + (room != 0 ? std::min(size, room) : size));
        if (gEnableFrameData) log_write("---get paramters pos=%d posEnd=%d\n", 0, static_cast<int>(copy.size()));
        cb(copy.data(), context);
        return 1;
      }
      return 0;
    }
    case 9:
    case 10:
    case 11: {
      auto copy = owned();
      void* user = ptr_at<void*>(176);
      // The value at offset 0 selects the record layout and, with it, which of the two stored
      // callbacks is used. A value other than 101 or 102 makes the request fail although the
      // device accepted it.
      if (u32_at(0) == 101) {
        if (kind_ == 11)
          return walk_param_records_76(copy.data(), size, ptr_at<param_callback_stride>(160), user);
        return walk_param_records_56(copy.data(), size, ptr_at<param_callback>(160), user);
      }
      if (u32_at(0) == 102) return walk_param_records_12(copy.data(), size, ptr_at<param_callback>(168), user);
      return 0;
    }
    case 16: {
      std::vector<char> text(payload, payload + size);
      text.push_back('\0');
      if (auto cb = ptr_at<text_callback>(24)) cb(text.data(), size, ptr_at<void*>(32));
      return 1;
    }
    case 20: {
      auto copy = owned();
      return walk_param_records_12(copy.data(), size, ptr_at<param_callback>(136), ptr_at<void*>(144));
    }
    case 21: {
      auto copy = owned();
      void* user = ptr_at<void*>(120);
      if (u32_at(104) == 1) return walk_param_records_56(copy.data(), size, ptr_at<param_callback>(112), user);
      if (u32_at(104) == 2)
        return walk_param_records_76(copy.data(), size, ptr_at<param_callback_stride>(112), user);
      return 0;
    }
    default:
      return 1;
  }
}

// Hands a query's reply to the caller's callback in the form it expects. The sub values are tested
// ahead of most main values, and deliver_mode_ then picks the record layout. The callback's type
// follows from the branch, so moving a test can call it with the wrong signature.
void conn_media::timeout_task::deliver(const std::uint8_t* payload, std::uint32_t length, std::uint16_t ack) {
  const std::uint16_t S = sent_.sub;
  const std::uint16_t M = sent_.main;
  const std::uint32_t D = deliver_mode_;
  // The error callback comes in addition to the normal delivery, not in place of it: the code
  // below still runs for ack 50.
  if (ack == 50 && error_callback_ != nullptr) {
    std::uint8_t block[256] = {1};
    as_fn<error_callback>(error_callback_)(block, user_);
  }
  auto owned = [&] {
    return payload != nullptr ? std::vector<std::uint8_t>(payload, payload + length) : std::vector<std::uint8_t>{};
  };
  // An array of equal records whose size the device states in the first one;
  // without a usable size nothing of the payload is handed on.
  auto record_count = [&](std::uint32_t& record_size) -> std::uint32_t {
    if (payload == nullptr || length < 4) return 0;
    record_size = load_le32(payload);
    // The lower limit also keeps a stated size of 0 from becoming a division by zero. A 250-byte
    // payload with a record size of 84 gives 2 records, and the 82 bytes left over are not
    // counted.
    return record_size >= 4 ? length / record_size : 0;
  };
  auto array_call = [&] {
    if (callback_ == nullptr || user_ == nullptr) return;
    std::uint32_t rs = 0;
    const std::uint32_t count = record_count(rs);
    as_fn<array_callback>(callback_)(count != 0 ? payload : nullptr, count, user_);
  };
  if (S == 101 || S == 104 || S == 106) {
    auto copy = owned();
    switch (D) {
      case 1: walk_param_records_56(copy.data(), length, as_fn<param_callback>(callback_), user_); break;
      case 4: walk_param_records_76(copy.data(), length, as_fn<param_callback_stride>(callback_), user_); break;
      case 5:
      case 7: array_call(); break;
      case 10: {
        if (callback_ == nullptr || user_ == nullptr) break;
        std::uint32_t rs = 0;
        const std::uint32_t count = record_count(rs);
        std::vector<std::uint8_t> array(static_cast<std::size_t>(count) * kArrayRecord84, 0);
        for (std::uint32_t i = 0; i < count; ++i) {
          std::uint8_t* out = array.data() + static_cast<std::size_t>(i) * kArrayRecord84;
          // Each record is refitted to a fixed size: a shorter one is padded with zeros, a longer
          // one is cut. The first word is then rewritten, as the device's own size no longer
          // describes the record, and the eight bytes at 76 are cleared whatever was sent.
          std::memcpy(out, payload + static_cast<std::size_t>(i) * rs, std::min(kArrayRecord84, rs));
          store_le32(out, kArrayRecord84);
          std::memset(out + 76, 0, 8);
        }
        as_fn<array_callback>(callback_)(count != 0 ? array.data() : nullptr, count, user_);
        break;
      }
      default: break;
    }
    return;
  }
  if (S == 102) {
    if (D == 2) {
      auto copy = owned();
      walk_param_records_12(copy.data(), length, as_fn<param_callback>(callback_), user_);
    } else if (D == 6) {
      array_call();
    }
    return;
  }
  if (callback_ == nullptr) return;
  if (S == 105) {
    as_fn<picture_callback>(callback_)(ack, payload);
    return;
  }
  if (M == 367) {
    std::uint8_t block[72] = {};
    store_le32(block, 72);
    store_le32(block + 4, ack);
    as_fn<message_callback>(callback_)(367, block, 72, user_);
    return;
  }
  if (M == 429) {
    if (D == 9) {
      as_fn<result_callback>(callback_)(ack == 0 ? 1 : 0, payload, length, user_);
    } else {
      as_fn<text_callback>(callback_)(reinterpret_cast<const char*>(payload), length, user_);
    }
    return;
  }
  if (S == 723) {
    if (payload == nullptr || length == 0) {
      as_fn<message_callback>(callback_)(723, nullptr, 0, user_);
      return;
    }
    // A parameter list: u32, a header with its own size, u32 list length, then
    // elements of u32 slot size and a record with its own size. Every read is
    // bounded by the payload, whatever the sizes say.
    if (length < 8) return;
    // The header starts at offset 4 and its first word is its own size. A header of 20 bytes puts
    // the list length at 24 and the first element at 28.
    std::uint64_t pos = 4 + static_cast<std::uint64_t>(load_le32(payload + 4));
    if (pos + 4 > length) return;
    const std::uint64_t area = load_le32(payload + pos);
    pos += 4;
    const std::uint64_t end = std::min<std::uint64_t>(pos + area, length);
    std::vector<std::uint8_t> gathered;
    gathered.reserve(length);
    while (pos + 4 <= end) {
      const std::uint32_t slot = load_le32(payload + pos);
      pos += 4;
      if (pos + 4 <= length) {
        const std::uint64_t own = load_le32(payload + pos);
        // The smallest of the three limits counts. With a slot of 80 and a record size of 56, 56
        // bytes are gathered and the position moves on by 80, so padding is left out. A slot of 0
        // still moves four bytes forward, so the loop ends.
        const std::uint64_t take = std::min<std::uint64_t>({own, slot, length - pos});
        gathered.insert(gathered.end(), payload + pos, payload + pos + take);
      }
      pos += slot;
    }
    if (!gathered.empty())
      as_fn<message_callback>(callback_)(723, gathered.data(), static_cast<std::uint32_t>(gathered.size()), user_);
    return;
  }
  as_fn<message_callback>(callback_)(M, payload, length, user_);
}

// Sends a request and sees that the promise is answered on each path: 0 when it is refused, 1 at
// once when no reply is awaited, the sequence number for a query, and for other requests the value
// the task settles later.
void conn_media::send_request(timeout_task::promise_ptr promise, const void* record, std::uint32_t main,
                              std::uint32_t kind, std::uint16_t extra) {
  auto refuse = [&] {
    try {
      promise->set_value(0);
    } catch (const std::future_error&) {
    }
  };
  const auto* r = static_cast<const std::uint8_t*>(record);
  if (login_state_ != 1 || stopped_ || !socket_.is_open() || kind < 1 || kind > 23 || (r == nullptr && kind != 1)) {
    refuse();
    return;
  }
  request_plan plan;
  if (!plan_request(r, kind, extra, plan) || plan.payload.size() > kMaxPayload) {
    refuse();
    return;
  }
  const auto message = make_message(static_cast<std::uint16_t>(main), plan.sub, plan.payload);
  auto packet = std::make_unique<queued_packet>();
  std::uint32_t seq = 0;
  if (pack(message, *packet, &seq) != 0) {
    refuse();
    return;
  }
  const request_class cls = class_of(kind);
  if (cls == request_class::fire_and_forget) {
    send_packet(std::move(packet));
    try {
      promise->set_value(1);
    } catch (const std::future_error&) {
    }
    return;
  }
  const bool is_query = cls == request_class::query;
  // The split decides who answers. A request's task takes the promise and a way back to the
  // connection, to remove itself on timeout. A query's task gets neither, because its promise is
  // answered below with the number that stop_query takes.
  auto task = std::make_shared<timeout_task>(io_, seq, is_query, is_query ? nullptr : promise,
                                             is_query ? std::weak_ptr<conn_media>{} : weak_from_this());
  msghead sent = *read_msghead(message);
  // pack writes the number into its own copy, and the message here still holds 0. The task needs
  // the head as it really went out.
  sent.seq = seq;
  task->start(plan.timeout_ms, r, kind, sent);
  (is_query ? pending_queries_ : pending_requests_)[seq] = task;
  // The task is in its map before the packet is sent. Sending may fail and stop the connection
  // within this call, and cancel_tasks can then find the task and end it.
  send_packet(std::move(packet));
  if (is_query) {
    try {
      promise->set_value(seq);
    } catch (const std::future_error&) {
    }
  }
}

void conn_media::stop_query(std::uint32_t seq, const std::uint8_t* stop) {
  // The query is forgotten without a last delivery to its callback. Replies still on their way
  // find no entry in on_query_reply and are dropped, and this happens even when no stop message
  // can be sent.
  pending_queries_.erase(seq);
  if (stop == nullptr || login_state_ != 1 || stopped_ || !socket_.is_open()) return;
  std::uint8_t head[kMsgHeadSize] = {};
  store_le16(head + 4, load_le16(stop));
  store_le32(head + 8, load_le32(stop + 16));
  next_msg_seq();
  pack_and_send(head);
}

void conn_media::erase_request(std::uint32_t seq, const timeout_task* task) {
  auto it = pending_requests_.find(seq);
  // The task is compared as well as the number, so a timer that fires late cannot remove an entry
  // that now belongs to a different task.
  if (it != pending_requests_.end() && it->second.get() == task) pending_requests_.erase(it);
}

bool conn_media::on_request_reply(const msghead& head, const std::uint8_t* payload) {
  if (stopped_ || supervisor_ == nullptr) return false;
  auto it = pending_requests_.find(head.seq);
  if (it == pending_requests_.end()) return false;
  auto task = std::move(it->second);
  // The entry is removed before the reply is handled, because handling may run a caller's callback
  // that changes the map. The local shared_ptr keeps the task alive until it is done. False means
  // no request had this number, which lets route_request_reply try the queries.
  pending_requests_.erase(it);
  std::uint8_t done = 0;
  task->on_reply(head, payload, done);
  return true;
}

void conn_media::on_query_reply(const msghead& head, const std::uint8_t* payload) {
  if (stopped_ || supervisor_ == nullptr) return;
  auto it = pending_queries_.find(head.seq);
  if (it == pending_queries_.end()) return;
  // The pointer is copied, not moved, because the query may stay open for further replies. The
  // copy also keeps the task alive if its callback stops the query.
  auto task = it->second;
  std::uint8_t done = 0;
  task->on_reply(head, payload, done);
  // The delivery ran the caller's callback: erase by what is in the map now,
  // not by the iterator taken before it.
  if (done) {
    auto again = pending_queries_.find(head.seq);
    if (again != pending_queries_.end() && again->second == task) pending_queries_.erase(again);
  }
}

// The reply's main decides which map is searched. Requests and queries draw their numbers from the
// same counter, so trying the requests first and the queries second does not confuse the two. A
// reply that matches neither is ignored and the connection stays up.
void conn_media::route_request_reply(const msghead& head, const std::uint8_t* payload) {
  switch (head.main) {
    case 301: case 302: case 303: case 309: case 321: case 323: case 327: case 331: case 333: case 336:
    case 337: case 338: case 339: case 365: case 366: case 367: case 369: case 374: case 403: case 412:
    case 413: case 419: case 420: case 421: case 422: case 425: case 426: case 427: case 436: case 438:
    case 626: case 710:
      on_query_reply(head, payload);
      return;
    case 111:
    case 112:
    case 429:
      if (!on_request_reply(head, payload)) on_query_reply(head, payload);
      return;
    case 211:
      // For this main, an unmatched reply goes on to the queries only with sub 723, the one that
      // deliver unpacks as a parameter list.
      if (!on_request_reply(head, payload) && head.sub == 723) on_query_reply(head, payload);
      return;
    default:
      on_request_reply(head, payload);
      return;
  }
}

}  // namespace kavro

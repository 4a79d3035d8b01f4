/*
 * Runs a scriptable device that listens on TCP and, if configured, UDP, and keeps what clients
 * send for later inspection. TCP bytes come from one reader thread per connection or from shared
 * event loops, and both feed parse, which cuts the stream into raw blocks, packs and messages.
 * Whole messages are decoded, recorded and dispatched to the login steps or the user's handler,
 * which answers through the session. Each session has a lock for its socket, keys and counters;
 * the device has another for its records, and waiters sleep on that one. Stopping wakes and joins
 * the threads before closing sockets they may be using.
 */
#include "testdevice/device.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "protocol/scramble.h"
#include "testdevice/codec.h"
#include "testdevice/srp_server.h"
#include "testdevice/wire.h"

namespace testdevice {

using wire::cspan;

// Messages with these numbers go to handle_login, so the user's handler does not get them.
bool is_login_main(std::uint16_t main) {
  switch (main) {
    case 31: case 617: case 619: case 622: case 624: case 627:
    case 629: case 637: case 638: case 641: case 642:
      return true;
    default:
      return false;
  }
}

namespace {

// Two 36-byte text fields and two 32-bit values: 36 + 36 + 4 + 4 = 80.
constexpr std::size_t kLoginFields = 80;
constexpr std::size_t kTrailerSize = 272;

// A field that uses all its bytes has no NUL, so the length is bounded by n instead of relying on
// a terminator.
std::string field_text(const std::uint8_t* p, std::size_t n) {
  const char* c = reinterpret_cast<const char*>(p);
  return std::string(c, strnlen(c, n));
}

// Needs kTrailerSize readable bytes at p, which the caller checks. After the three 4-byte fields,
// the other 260 bytes must be zero.
bool is_probe_trailer(const std::uint8_t* p) {
  if (wire::load_le32(p) != kTrailerSize || std::memcmp(p + 4, "TEDD", 4) != 0 || wire::load_le32(p + 8) != 7)
    return false;
  return std::all_of(p + 12, p + kTrailerSize, [](std::uint8_t b) { return b == 0; });
}

}  // namespace

std::optional<login_request> parse_login(const bytes& payload) {
  if (payload.size() < kLoginFields) return std::nullopt;
  login_request r;
  r.user = field_text(payload.data(), 36);
  r.password = field_text(payload.data() + 36, 36);
  r.login_value = wire::load_le32(payload.data() + 72);
  r.flags = wire::load_le32(payload.data() + 76);
  // The trailer is looked for at the very end, so other bytes may lie between it and the fields.
  // At least 80 + 272 = 352 bytes are required, which keeps the two from overlapping; in a
  // 400-byte payload the trailer starts at 128.
  r.probe = payload.size() >= kLoginFields + kTrailerSize && is_probe_trailer(payload.data() + payload.size() - kTrailerSize);
  return r;
}

// The block's first word is its own size, 256, and the login value sits at offset 160. Used when
// the configuration supplies no block of its own.
bytes default_device_info(std::uint32_t login_value) {
  bytes info(256, 0);
  wire::store_le32(info.data(), static_cast<std::uint32_t>(info.size()));
  wire::store_le16(info.data() + 6, 0x5158);
  wire::store_le32(info.data() + 160, login_value);
  return info;
}

// Cuts a frame into packs of up to 1400 bytes for slot 0 and 8192 for the others, rounding the
// count up. In slot 0, 3000 bytes give three packs of 1400, 1400 and 200; an empty frame gives
// none.
std::vector<pack> make_packs(std::span<const std::uint8_t> frame, std::uint8_t slot) {
  const std::size_t slot_size = (slot & 3) == 0 ? 1400 : 8192;
  const std::size_t count = (frame.size() + slot_size - 1) / slot_size;
  // The number is taken from bytes 8 to 11 of the frame itself; a frame too short to hold it is
  // sent as number 0.
  const std::uint32_t frame_no = frame.size() >= 12 ? wire::load_le32(frame.data() + 8) : 0;
  std::vector<pack> packs;
  for (std::size_t i = 0; i < count; ++i) {
    pack p;
    p.slot = static_cast<std::uint8_t>(slot & 3);
    p.num = static_cast<std::uint16_t>(count);
    p.frame_no = frame_no;
    p.no = static_cast<std::uint16_t>(i);
    const std::size_t from = i * slot_size;
    const std::size_t n = std::min(slot_size, frame.size() - from);
    p.size = static_cast<std::uint16_t>(n);
    p.data.assign(frame.begin() + static_cast<std::ptrdiff_t>(from), frame.begin() + static_cast<std::ptrdiff_t>(from + n));
    packs.push_back(std::move(p));
  }
  return packs;
}

// Writes the head fields as given, without checking them against the data, so that a pack with a
// false size or index can be sent. The extension length shares byte 0 with the slot and is rounded
// down to a multiple of four: 7 bytes become 4.
bytes encode_pack(const pack& p) {
  const std::size_t ext = std::min<std::size_t>(p.extension.size() & 0xFC, 252);
  bytes out(wire::kPackHeadSize + ext + p.data.size(), 0);
  out[0] = static_cast<std::uint8_t>(ext | (p.slot & 3));
  out[1] = p.type;
  wire::store_le16(out.data() + 2, p.num);
  wire::store_le32(out.data() + 4, p.frame_no);
  wire::store_le16(out.data() + 8, p.no);
  wire::store_le16(out.data() + 10, p.size);
  std::copy(p.extension.begin(), p.extension.begin() + static_cast<std::ptrdiff_t>(ext), out.begin() + wire::kPackHeadSize);
  std::copy(p.data.begin(), p.data.end(), out.begin() + static_cast<std::ptrdiff_t>(wire::kPackHeadSize + ext));
  return out;
}

// ---------------------------------------------------------------------------

struct session_state {
  std::uint64_t id = 0;
  bool udp = false;
  sockaddr_in peer{};
  config cfg;

  mutable std::mutex mu;  // everything below, and every send
  int fd = -1;            // TCP: owned; UDP: the device's socket, not owned
  // These three are atomic so that the session's getters can read them without mu.
  std::atomic<std::uint32_t> mode{0};
  std::atomic<bool> logged_in{false};
  std::atomic<bool> closed{false};
  // One counter for GCM and SRP envelopes alike, advanced by the encoder through a pointer, for
  // replies as well as secure frames.
  std::uint32_t envelope_seq = 0;
  std::uint32_t frame_seq = 0;
  // Empty until step 2 of the secure login succeeds; set together with the mode under mu.
  std::optional<wire::session_keys> keys;

  std::atomic<bool> packs{false};
  std::atomic<std::size_t> raw_bytes{0};  // unframed bytes still to take
  srp::server srp;  // reader thread only
  std::thread reader;

  // Sends every byte; under mu.
  bool write_locked(cspan data) {
    // After stop() fd is -1 and closed is set, so a caller still holding the session gets false
    // here and no send on a stale descriptor.
    if (closed || fd < 0) return false;
    if (udp) {
      // One call is one datagram, so there is no remainder to send later: anything short of the
      // full size is a failure.
      const ssize_t n = ::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&peer), sizeof peer);
      return n >= 0 && static_cast<std::size_t>(n) == data.size();
    }
    std::size_t sent = 0;
    while (sent < data.size()) {
      // A stream socket may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write
      // to a closed peer into an error return; otherwise SIGPIPE could end the process.
      const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }

  // Only shuts the connection down, which makes a blocked recv return. The descriptor is closed
  // later, once the reader has ended, so its number cannot be reused while a thread still reads
  // from it. A UDP session is just marked, because its socket serves other peers too.
  void close_locked() {
    if (closed) return;
    closed = true;
    if (!udp && fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }

  // Sends a message, honouring close_after.
  bool emit_locked(const bytes& data, const fault& f) {
    // Sends at most that many bytes and then closes: a limit of 10 on a 50-byte message cuts it
    // after 10, a limit of 80 sends it whole. A UDP session stays open after the cut datagram.
    if (f.close_after) {
      const bool ok = write_locked(cspan(data.data(), std::min(*f.close_after, data.size())));
      if (!udp) close_locked();
      return ok;
    }
    return write_locked(data);
  }

  // The context points into this state, so it may be used only while mu is held, as both callers
  // do.
  codec::encode_context encoder() {
    codec::encode_context ctx;
    ctx.mode = mode;
    ctx.keys = keys ? &*keys : nullptr;
    ctx.envelope_seq = &envelope_seq;
    ctx.default_seal_frames = cfg.seal_frames;
    return ctx;
  }
};

session::session(std::unique_ptr<session_state> state) : state_(std::move(state)) {}
// stop() sets fd to -1 after closing it, so the descriptor is not closed a second time here.
session::~session() {
  if (!state_->udp && state_->fd >= 0) ::close(state_->fd);
}

session_state& session::state() { return *state_; }
std::uint64_t session::id() const { return state_->id; }
bool session::is_udp() const { return state_->udp; }
std::uint16_t session::peer_port() const { return ntohs(state_->peer.sin_port); }

std::uint32_t session::mode() const { return state_->mode; }
bool session::logged_in() const { return state_->logged_in; }
bool session::closed() const { return state_->closed; }

bool session::reply(const message& request, std::uint16_t ack, bytes payload) {
  // The keyword is needed because inside this class the name reply means the method.
  struct reply r;
  // The request's main, sub and seq are carried over so that the client can match the answer to
  // its request.
  r.ack = ack;
  r.main = request.main;
  r.sub = request.sub;
  r.seq = request.seq;
  r.payload = std::move(payload);
  return send(r);
}

bool session::send(const struct reply& r) {
  // Held over encoding and sending together. With two separate locks, another thread's envelope
  // could take a later sequence number and still go out first.
  std::lock_guard lock(state_->mu);
  auto ctx = state_->encoder();
  auto out = codec::encode_reply(r, ctx);
  return out && state_->emit_locked(*out, r.faults);
}

// Skips the codec and its faults but takes the lock, so the bytes do not land in the middle of
// another message.
bool session::send_raw(std::span<const std::uint8_t> data) {
  std::lock_guard lock(state_->mu);
  return state_->write_locked(data);
}

bool session::send_packs(const std::vector<pack>& packs) {
  // One lock for the whole list keeps other sends from falling between the packs. The first failed
  // write ends the call.
  std::lock_guard lock(state_->mu);
  for (const pack& p : packs)
    if (!state_->write_locked(encode_pack(p))) return false;
  return true;
}

// Builds the regular packs, then applies the faults. Indexes refer to the original order, before
// dropping, doubling and reversing: with three packs, dropping 1 and duplicating 2 sends 0, 2, 2,
// or 2, 2, 0 when reversed.
bool session::send_frame_packs(std::span<const std::uint8_t> frame, const pack_options& o) {
  std::vector<pack> packs = make_packs(frame, o.slot);
  for (pack& p : packs) p.type = o.type;
  // Valid indexes run from 0 to num - 1, so num is the first one out of range: 3 for a frame of
  // three packs.
  if (o.bad_no_index && *o.bad_no_index < packs.size()) packs[*o.bad_no_index].no = packs[*o.bad_no_index].num;
  // One more than the 8192 bytes that parse itself accepts. Only the head field changes; the data
  // keeps its length.
  if (o.bad_size_index && *o.bad_size_index < packs.size()) packs[*o.bad_size_index].size = 8193;
  std::vector<pack> order;
  for (std::size_t i = 0; i < packs.size(); ++i) {
    // Tested first, so a pack listed both as dropped and as duplicate is not sent at all.
    if (std::find(o.drop.begin(), o.drop.end(), i) != o.drop.end()) continue;
    order.push_back(packs[i]);
    if (std::find(o.duplicate.begin(), o.duplicate.end(), i) != o.duplicate.end()) order.push_back(packs[i]);
  }
  if (o.reverse) std::reverse(order.begin(), order.end());
  std::lock_guard lock(state_->mu);
  for (const pack& p : order) {
    bytes wire_bytes = encode_pack(p);
    // Follows each pack sent and is not counted in the pack's size field.
    wire::put(wire_bytes, o.trailing);
    if (!state_->write_locked(wire_bytes)) return false;
  }
  return true;
}

bool session::send_secure_frame(std::span<const std::uint8_t> frame, const secure_frame_options& o) {
  std::lock_guard lock(state_->mu);
  auto ctx = state_->encoder();
  // Zero means no explicit number, so the session counts on by itself, starting at 1. An explicit
  // number leaves the counter where it was.
  const std::uint32_t seq = o.inner_seq ? o.inner_seq : ++state_->frame_seq;
  auto out = codec::encode_secure_frame(frame, o, seq, ctx);
  return out && state_->emit_locked(*out, o.faults);
}

// Over TCP this applies from the next item whose first byte has not yet been taken up by parse; a
// half-received item finishes under the old setting.
void session::receive_packs(bool on) { state_->packs = on; }
// The next n bytes are delivered as one raw message, after which parsing goes back to packs or
// messages. A new call replaces a count not yet picked up.
void session::receive_raw(std::size_t n) { state_->raw_bytes = n; }

void session::close() {
  std::lock_guard lock(state_->mu);
  state_->close_locked();
}

// ---------------------------------------------------------------------------

struct device::impl {
  config cfg;
  int listen_fd = -1;
  int udp_fd = -1;
  // An eventfd watched by the accept, UDP and event loop threads. stop() writes it once and nobody
  // reads it, so it stays readable for all of them.
  int wake_fd = -1;
  std::uint16_t tcp_port = 0;
  std::uint16_t udp_port = 0;
  std::atomic<bool> stopping{false};
  bool started = false;
  std::thread accept_thread;
  std::thread udp_thread;

  // Guards the fields from user_handler to udp_peers. It is not held together with a session's mu
  // in this code; keep it so, or a lock order becomes necessary.
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  handler user_handler;
  std::vector<message> messages;
  std::vector<received_pack> packs;
  std::vector<std::string> debug;
  std::vector<std::string> errors;
  std::size_t accepted = 0;
  std::uint64_t next_session = 1;
  std::vector<std::shared_ptr<session>> sessions;
  // Keyed by the sender's address and port, both left in network byte order.
  std::map<std::pair<std::uint32_t, std::uint16_t>, std::shared_ptr<session>> udp_peers;

  explicit impl(config c) : cfg(std::move(c)) {}

  std::shared_ptr<session> new_session(int fd, bool udp, const sockaddr_in& peer) {
    auto st = std::make_unique<session_state>();
    st->udp = udp;
    st->fd = fd;
    st->peer = peer;
    st->cfg = cfg;
    // The list keeps a reference until stop(), which is why a reader thread can work with a plain
    // pointer.
    auto s = std::make_shared<session>(std::move(st));
    std::lock_guard lock(mu);
    // The number is given and the session listed under one lock, so the order of the list is the
    // order of the ids, starting at 1.
    s->state().id = next_session++;
    sessions.push_back(s);
    return s;
  }

  void record_error(const session& s, const std::string& text) {
    std::lock_guard lock(mu);
    errors.push_back("session " + std::to_string(s.id()) + ": " + text);
    cv.notify_all();
  }

  void record(message m) {
    std::lock_guard lock(mu);
    // With recording off the message is dropped and the waiters are only woken, so
    // wait_for_messages does not count it.
    if (!cfg.record_messages) {
      cv.notify_all();
      return;
    }
    messages.push_back(std::move(m));
    cv.notify_all();
  }

  // Takes mu although it changes nothing under it. Otherwise an atomic such as logged_in could
  // change between a waiter's test and its sleep, and the wake-up would be lost.
  void notify() {
    std::lock_guard lock(mu);
    cv.notify_all();
  }

  // ---- message handling (on the session's thread) -------------------------

  bool reply_to(session& s, const message& m, std::uint16_t ack, bytes payload = {}) {
    return s.reply(m, ack, std::move(payload));
  }

  void set_logged_in(session& s) {
    s.state().logged_in = true;
    notify();
  }

  bytes device_info() const { return cfg.device_info.empty() ? default_device_info(cfg.login_value) : cfg.device_info; }

  // Returns false when the connection must close.
  bool handle_login(session& s, const message& m) {
    // A payload too short to parse closes the connection; wrong credentials only bring an answer
    // with an error code.
    auto lr = parse_login(m.payload);
    if (!lr) {
      record_error(s, "login request with " + std::to_string(m.payload.size()) + " payload bytes");
      return false;
    }
    const bool good = lr->user == cfg.user && lr->password == cfg.password;
    std::uint16_t ack = 0;
    // Without secure mode a configured login_ack decides alone. Otherwise wrong credentials are
    // refused, except that a probe passes with them unless check_probe_credentials is set.
    if (cfg.secure_mode == 0) {
      if (cfg.login_ack)
        ack = *cfg.login_ack;
      else if (!good && (!lr->probe || cfg.check_probe_credentials))
        ack = cfg.bad_credentials_ack;
    } else if (s.mode() != 2 && s.mode() != 4) {
      // The session has no envelope mode yet, so the credentials are not acted on. The answer is 8
      // bytes, the size 8 followed by the announced mode, and the connection stays open for the
      // secure login.
      bytes demand(8, 0);
      wire::store_le32(demand.data(), static_cast<std::uint32_t>(demand.size()));
      wire::store_le32(demand.data() + 4, cfg.announced_mode.value_or(cfg.secure_mode));
      reply_to(s, m, kAckSecureLoginRequired, std::move(demand));
      return true;
    } else {
      // Inside an envelope mode a probe gets no exception: without a configured login_ack, the
      // credentials must match.
      ack = cfg.login_ack.value_or(good ? 0 : cfg.bad_credentials_ack);
    }
    reply_to(s, m, ack, ack == 0 ? device_info() : bytes{});
    // Set after the reply, so a thread woken by wait_for_login does not get ahead of the login
    // answer.
    if (ack == 0) set_logged_in(s);
    return true;
  }

  // Reads "u32 len+1, text, NUL" at off; advances off.
  static bool take_text(const bytes& p, std::size_t& off, std::string& text) {
    // For "abc" the length is 4 and the bytes are a, b, c and NUL, giving a text of three
    // characters.
    if (p.size() < off + 4) return false;
    const std::uint32_t len = wire::load_le32(p.data() + off);
    off += 4;
    // The tests run in this order because len - 1 needs a nonzero length and the last byte must
    // lie inside the payload.
    if (len == 0 || p.size() - off < len || p[off + len - 1] != 0) return false;
    text.assign(reinterpret_cast<const char*>(p.data() + off), len - 1);
    off += len;
    // A NUL inside the text is refused, so the length and the terminator agree on where it ends.
    return text.find('\0') == std::string::npos;
  }

  static void put_text(bytes& out, const std::string& text) {
    wire::put_le32(out, static_cast<std::uint32_t>(text.size() + 1));
    out.insert(out.end(), text.begin(), text.end());
    out.push_back(0);
  }

  bool handle_step1(session& s, const message& m) {
    const bytes& p = m.payload;
    std::string a_text, identity;
    std::size_t off = 4;
    // The leading size must equal the whole payload, and the two texts must use up the rest.
    // take_text moves off along, so the order of these calls is the order of the fields.
    if (p.size() < 4 || wire::load_le32(p.data()) != p.size() || !take_text(p, off, a_text) ||
        !take_text(p, off, identity) || off != p.size()) {
      record_error(s, "malformed secure-login step 1");
      return false;
    }
    session_state& st = s.state();
    // A configured refusal comes after the format check but before the SRP state is touched.
    if (cfg.step1_ack != 0) {
      reply_to(s, m, cfg.step1_ack);
      return true;
    }
    // An unknown identity gets an answer and may try again; only a malformed request ends the
    // connection.
    if (identity != srp::identity_for(cfg.user)) {
      reply_to(s, m, cfg.bad_credentials_ack);
      return true;
    }
    if (!st.srp.start(a_text, identity, cfg.password)) {
      record_error(s, "unusable A in secure-login step 1");
      reply_to(s, m, cfg.bad_credentials_ack);
      return true;
    }
    bytes out;
    // Holds the place of the total size, which is known only when both texts have been added.
    wire::put_le32(out, 0);
    put_text(out, st.srp.b_text());
    put_text(out, st.srp.salt_text());
    wire::store_le32(out.data(), static_cast<std::uint32_t>(out.size()));
    reply_to(s, m, 0, std::move(out));
    return true;
  }

  bool handle_step2(session& s, const message& m) {
    const bytes& p = m.payload;
    std::string m1;
    std::size_t off = 4;
    if (p.size() < 4 || wire::load_le32(p.data()) != p.size() || !take_text(p, off, m1) || off != p.size()) {
      record_error(s, "malformed secure-login step 2");
      return false;
    }
    session_state& st = s.state();
    if (cfg.step2_ack != 0) {
      reply_to(s, m, cfg.step2_ack);
      return true;
    }
    // Also covers a step 2 that arrives without a successful step 1: started() is tested before
    // the proof is looked at.
    if (!st.srp.started() || !st.srp.check_m1(m1)) {
      reply_to(s, m, cfg.bad_credentials_ack);
      return true;
    }
    std::string m2 = st.srp.m2_text();
    // Any last character but '0' becomes '0', and '0' becomes '1', so the proof is sure to differ
    // while keeping its length.
    if (cfg.wrong_m2) m2.back() = m2.back() == '0' ? '1' : '0';
    bytes out;
    wire::put_le32(out, 0);
    put_text(out, m2);
    wire::store_le32(out.data(), static_cast<std::uint32_t>(out.size()));
    // reply() takes st.mu itself, so it has to run before the lock below; the mutex is not
    // recursive.
    reply_to(s, m, 0, std::move(out));
    // The proof travels in the old encoding; everything after it is enveloped.
    // A plain device that is taken through the secure login all the same (a
    // client whose login was answered scrambled starts one at once on each
    // further connection) speaks the SRP envelope from here on.
    std::lock_guard lock(st.mu);
    // Keys and mode change under one lock, so a concurrent send sees either the old state or the
    // complete new one.
    st.keys = st.srp.keys();
    st.mode = cfg.secure_mode != 0 ? cfg.secure_mode : 2;
    return true;
  }

  // Returns false when the connection must close.
  bool dispatch(session& s, const message& m) {
    {
      session_state& st = s.state();
      std::lock_guard lock(st.mu);
      // Before an envelope mode the session follows the client: a scrambled message makes the
      // following replies scrambled, a plain one makes them plain again. Modes 2 and 4 are not
      // changed here.
      if (st.mode == 0 || st.mode == 1) st.mode = m.scrambled ? 1u : 0u;
    }
    if (is_login_main(m.main)) return handle_login(s, m);
    if (m.main == kMainSecureLogin && m.sub == kSubSecureStep1) return handle_step1(s, m);
    if (m.main == kMainSecureLogin && m.sub == kSubSecureStep2) return handle_step2(s, m);
    handler h;
    {
      std::lock_guard lock(mu);
      // Copied so that the handler runs without mu. It can then call the device's own methods,
      // which take that lock, without blocking itself.
      h = user_handler;
    }
    // With no handler installed, a request is answered with ack 0 and no payload.
    if (h)
      h(s, m);
    else
      s.reply(m, 0);
    return true;
  }

  bool take_message(session& s, cspan wire_bytes) {
    codec::decode_context ctx;
    std::optional<wire::session_keys> keys;
    {
      std::lock_guard lock(s.state().mu);
      ctx.mode = s.state().mode;
      // A copy, so that decoding can run without the session's lock; ctx.keys points at this local
      // and not at the session.
      keys = s.state().keys;
    }
    ctx.keys = keys ? &*keys : nullptr;
    message m;
    std::string error;
    if (!codec::decode_message(wire_bytes, ctx, m, error)) {
      record_error(s, error);
      return false;
    }
    m.via = s.is_udp() ? message::transport::udp : message::transport::tcp;
    m.session_id = s.id();
    // Recorded before it is dispatched, so wait_for_messages can return while the handler is still
    // running or its reply is not yet sent.
    record(m);
    return dispatch(s, m);
  }

  // Unframed bytes go to the handler as they are, past the login and mode logic.
  void take_raw(session& s, cspan data) {
    message m;
    m.raw = true;
    m.session_id = s.id();
    m.size = static_cast<std::uint32_t>(data.size());
    m.payload.assign(data.begin(), data.end());
    record(m);
    handler h;
    {
      std::lock_guard lock(mu);
      h = user_handler;
    }
    // A raw block gets no automatic answer when there is no handler.
    if (h) h(s, m);
  }

  void take_pack(session& s, cspan data) {
    // Does no length checks of its own. Both callers have made sure that data holds the head, the
    // extension and exactly the number of bytes the size field gives.
    received_pack rp;
    rp.session_id = s.id();
    rp.head.slot = data[0] & 3;
    rp.head.type = data[1];
    rp.head.num = wire::load_le16(data.data() + 2);
    rp.head.frame_no = wire::load_le32(data.data() + 4);
    rp.head.no = wire::load_le16(data.data() + 8);
    rp.head.size = wire::load_le16(data.data() + 10);
    const std::size_t ext = data[0] & 0xFC;
    rp.head.extension.assign(data.begin() + 12, data.begin() + static_cast<std::ptrdiff_t>(12 + ext));
    rp.head.data.assign(data.begin() + static_cast<std::ptrdiff_t>(12 + ext), data.end());
    // Taken from the steady clock, so it compares with other steady clock readings but not with
    // the time of day.
    rp.arrived_ns = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
    std::lock_guard lock(mu);
    packs.push_back(std::move(rp));
    cv.notify_all();
  }

  // Strips a leading debug message; false on a malformed one.
  bool take_debug(session& s, cspan& in) {
    // Anything that does not start with the magic is left alone and counts as success.
    if (in.size() < 8 || std::memcmp(in.data(), wire::kDebugMagic, 8) != 0) return true;
    // A message cut before its length field gets length 0 and so fails the next test, ahead of the
    // subtraction that would wrap. The text "hi" takes 15 bytes: 8 of magic, 4 of length holding
    // 3, then h, i and NUL.
    const std::uint32_t len = in.size() >= 12 ? wire::load_le32(in.data() + 8) : 0;
    if (len == 0 || in.size() - 12 < len || in[12 + len - 1] != 0) {
      record_error(s, "malformed debug message (length " + std::to_string(len) + ")");
      return false;
    }
    {
      std::lock_guard lock(mu);
      debug.emplace_back(reinterpret_cast<const char*>(in.data() + 12), len - 1);
      cv.notify_all();
    }
    in = in.subspan(12 + len);
    return true;
  }

  // ---- TCP ----------------------------------------------------------------

  // What one TCP connection's reader knows between reads: the bytes not yet
  // taken, whether the debug message may still come, and the item (raw block,
  // pack or message) whose first byte has arrived, so that a switch of the
  // reader's mode made while an item is half in applies only to the next.
  struct tcp_reader {
    enum class item : std::uint8_t { none, raw, pack, message };

    bytes buf;
    // Offset of the first byte not yet taken. Moving it is cheaper than erasing from the front of
    // buf after each item.
    std::size_t start = 0;
    bool debug_allowed = true;  // only before the first message
    item current = item::none;
    std::size_t raw_pending = 0;  // the size of the current raw block

    std::size_t available() const { return buf.size() - start; }
    const std::uint8_t* data() const { return buf.data() + start; }
    void append(const std::uint8_t* p, std::size_t n) { buf.insert(buf.end(), p, p + n); }
    void consume(std::size_t n) {
      start += n;
      // Drops the used bytes when nothing is left or when more than 1 MiB of them has piled up.
      // Pointers from data() do not survive this or append().
      if (start == buf.size() || start > (1u << 20)) {
        buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(start));
        start = 0;
      }
    }
  };

  enum class parse_result { need_more, closed };

  // Takes every whole item in the reader's buffer. need_more: the buffer ends
  // inside an item (or is empty); closed: the connection must close (an error
  // is recorded, or the device is stopping).
  parse_result parse(session& s, tcp_reader& r) {
    using item = tcp_reader::item;
    if (r.debug_allowed) {
      // Eight bytes decide whether a debug message leads the stream; until they are in, nothing is
      // taken.
      if (r.available() < 8) return parse_result::need_more;
      if (std::memcmp(r.data(), wire::kDebugMagic, 8) == 0) {
        if (r.available() < 12) return parse_result::need_more;
        const std::uint32_t len = wire::load_le32(r.data() + 8);
        // Checked before waiting for the text, so a huge length is refused at once and does not
        // make the buffer grow.
        if (len == 0 || len > 65536) {
          record_error(s, "debug message with length " + std::to_string(len));
          return parse_result::closed;
        }
        if (r.available() < 12 + len) return parse_result::need_more;
        // take_debug shortens only this local view, so the reader's own buffer has to be advanced
        // separately below.
        cspan in(r.data(), 12 + len);
        if (!take_debug(s, in)) return parse_result::closed;
        r.consume(12 + len);
      }
      r.debug_allowed = false;
    }
    while (!stopping) {
      // The mode is looked at once the next item's first byte is in, so that
      // a switch to packs made while the reader was idle applies to what comes.
      if (r.current == item::none) {
        if (r.available() == 0) return parse_result::need_more;
        // exchange takes the count and clears it in one step, so a raw block is served once and a
        // count set meanwhile is kept for the next item. Raw blocks come before the pack setting.
        if (const std::size_t raw = s.state().raw_bytes.exchange(0); raw > 0) {
          r.current = item::raw;
          r.raw_pending = raw;
        } else {
          r.current = s.state().packs ? item::pack : item::message;
        }
      }
      std::size_t total = 0;
      if (r.current == item::raw) {
        // The block is handed over in one piece, so nothing is recorded until all its bytes are
        // in.
        if (r.available() < r.raw_pending) return parse_result::need_more;
        take_raw(s, cspan(r.data(), r.raw_pending));
        total = r.raw_pending;
        r.raw_pending = 0;
      } else if (r.current == item::pack) {
        if (r.available() < wire::kPackHeadSize) return parse_result::need_more;
        const std::size_t ext = r.data()[0] & 0xFC;
        const std::size_t size = wire::load_le16(r.data() + 10);
        // Refused from the head alone, before waiting for data that may never come.
        if (size > 8192) {
          record_error(s, "pack with PackSize " + std::to_string(size));
          return parse_result::closed;
        }
        total = wire::kPackHeadSize + ext + size;
        if (r.available() < total) return parse_result::need_more;
        take_pack(s, cspan(r.data(), total));
      } else {
        if (r.available() < wire::kHeadSize) return parse_result::need_more;
        const std::size_t ext = r.data()[0] & 0xFC;
        // The size field lies in the region scrambled together with the extension, so the
        // extension must be in before the size can be read.
        if (r.available() < wire::kHeadSize + ext) return parse_result::need_more;
        // 252 is the largest value the 0xFC mask can give, so any head with its extension fits.
        // Only this copy is unscrambled; take_message gets the bytes as received and undoes the
        // scramble itself.
        std::uint8_t region[wire::kHeadSize + 252];
        std::memcpy(region, r.data(), wire::kHeadSize + ext);
        if ((region[0] & 3) == 2) kavro::scramble_decode(region + 2, wire::kHeadSize - 2 + ext);
        const std::uint32_t size = wire::load_le32(region + 8);
        if (size > wire::kMaxMessage) {
          record_error(s, "message head says " + std::to_string(size) + " payload bytes");
          return parse_result::closed;
        }
        total = wire::kHeadSize + ext + size;
        if (r.available() < total) return parse_result::need_more;
        if (!take_message(s, cspan(r.data(), total))) return parse_result::closed;
      }
      // Done after the item was handled. Clearing current makes the next round look at the mode
      // again, so a receive_packs call from the handler counts from the next item on.
      r.consume(total);
      r.current = item::none;
    }
    return parse_result::closed;
  }

  // The reader thread of one connection (the default mode).
  void run_tcp(session* s) {
    tcp_reader r;
    std::uint8_t chunk[65536];
    // parse comes first and asks for more on an empty buffer. The loop ends when parse gives up,
    // the peer closes, or recv fails after a shutdown.
    while (parse(*s, r) == parse_result::need_more) {
      const ssize_t got = ::recv(s->state().fd, chunk, sizeof chunk, 0);
      if (got <= 0) break;
      r.append(chunk, static_cast<std::size_t>(got));
    }
    finish(*s);
  }

  // ---- TCP from event loops (config::event_threads) ------------------------

  struct tcp_conn {
    std::shared_ptr<session> s;
    tcp_reader r;
  };

  struct event_loop {
    int epoll_fd = -1;
    std::thread thread;
    std::mutex mu;  // conns: added by the accept thread, removed by the loop
    // The key is also the pointer stored in the epoll set. The unique_ptr keeps each connection at
    // a fixed address while the map changes.
    std::map<tcp_conn*, std::unique_ptr<tcp_conn>> conns;
  };
  std::vector<std::unique_ptr<event_loop>> loops;
  std::size_t next_loop = 0;  // accept thread only

  // Hands an accepted connection to the next loop; 0, or the errno of a
  // connection that cannot be watched.
  int add_to_loop(const std::shared_ptr<session>& s) {
    // Connections go round the loops in turn: with three loops, the fourth connection lands on the
    // first again.
    event_loop& loop = *loops[next_loop++ % loops.size()];
    auto c = std::make_unique<tcp_conn>();
    c->s = s;
    tcp_conn* key = c.get();
    {
      // The connection must be in the map before it is watched, because the loop may serve it and
      // remove it as soon as epoll_ctl returns. After a successful add, key must not be used here
      // any more.
      std::lock_guard lock(loop.mu);
      loop.conns.emplace(key, std::move(c));
    }
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.ptr = key;
    if (::epoll_ctl(loop.epoll_fd, EPOLL_CTL_ADD, s->state().fd, &ev) == 0) return 0;
    // Saved at once, since the calls that follow may change errno.
    const int error = errno;
    std::lock_guard lock(loop.mu);
    loop.conns.erase(key);
    return error;
  }

  // Reads what the connection has (its socket stays blocking for the sends:
  // the reads alone do not wait) and takes every whole item; false when the
  // connection must close.
  bool serve_ready(tcp_conn& c) {
    std::uint8_t chunk[65536];
    for (;;) {
      const ssize_t got = ::recv(c.s->state().fd, chunk, sizeof chunk, MSG_DONTWAIT);
      if (got == 0) return false;
      // Nothing to read or an interrupted call leaves the connection open; any other error ends
      // it.
      if (got < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
      c.r.append(chunk, static_cast<std::size_t>(got));
      if (parse(*c.s, c.r) == parse_result::closed) return false;
      // A short read took everything there was; the level-triggered set
      // reports the connection again when more comes.
      if (static_cast<std::size_t>(got) < sizeof chunk) return true;
    }
  }

  void run_events(event_loop& loop) {
    std::array<epoll_event, 256> events{};
    while (!stopping) {
      const int n = ::epoll_wait(loop.epoll_fd, events.data(), static_cast<int>(events.size()), -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      for (int i = 0; i < n && !stopping; ++i) {
        auto* c = static_cast<tcp_conn*>(events[static_cast<std::size_t>(i)].data.ptr);
        if (c == nullptr || serve_ready(*c)) continue;  // null: the wake-up of stop()
        ::epoll_ctl(loop.epoll_fd, EPOLL_CTL_DEL, c->s->state().fd, nullptr);
        // The descriptor stays open until stop(), so it had to be taken out of the set by hand
        // above. Otherwise the set would go on reporting it with a pointer that is freed below.
        finish(*c->s);
        std::lock_guard lock(loop.mu);
        loop.conns.erase(c);
      }
    }
  }

  bool start_loops() {
    // With zero event threads no loops exist, and run_accept gives each connection its own reader.
    // If a set cannot be made, those already in the list are closed by the stop() that follows a
    // failed start.
    for (std::size_t i = 0; i < cfg.event_threads; ++i) {
      auto loop = std::make_unique<event_loop>();
      loop->epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
      if (loop->epoll_fd < 0) return false;
      epoll_event ev{};
      ev.events = EPOLLIN;  // stays readable once stop() has written it
      ev.data.ptr = nullptr;
      if (::epoll_ctl(loop->epoll_fd, EPOLL_CTL_ADD, wake_fd, &ev) != 0) {
        ::close(loop->epoll_fd);
        return false;
      }
      loops.push_back(std::move(loop));
    }
    for (auto& loop : loops) {
      event_loop* l = loop.get();
      l->thread = std::thread([this, l] { run_events(*l); });
    }
    return true;
  }

  // After the sockets are shut down: the loop threads end, their sets close.
  void stop_loops() {
    // All threads are joined before any set is closed, so no loop can be waiting on a closed
    // descriptor.
    for (auto& loop : loops)
      if (loop->thread.joinable()) loop->thread.join();
    for (auto& loop : loops) {
      if (loop->epoll_fd >= 0) ::close(loop->epoll_fd);
      loop->epoll_fd = -1;
      loop->conns.clear();
    }
  }

  // Leaves the descriptor open; stop() closes it once the threads are joined.
  void finish(session& s) {
    {
      std::lock_guard lock(s.state().mu);
      s.state().close_locked();
    }
    notify();
  }

  void run_accept() {
    while (!stopping) {
      // There is no timeout, so the second entry is what gets this thread out of poll when the
      // device stops.
      pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (stopping || (fds[1].revents & POLLIN)) break;
      if (!(fds[0].revents & POLLIN)) continue;
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      const int fd = ::accept(listen_fd, reinterpret_cast<sockaddr*>(&peer), &len);
      if (fd < 0) continue;
      auto s = new_session(fd, false, peer);
      {
        std::lock_guard lock(mu);
        // Counted after the session has been listed, so whoever wakes from wait_for_connections
        // finds it in sessions().
        ++accepted;
        cv.notify_all();
      }
      if (!loops.empty()) {
        // A connection that cannot be watched stays in the list as a closed session, with the
        // reason recorded.
        if (const int error = add_to_loop(s); error != 0) {
          record_error(*s, "cannot watch the connection: " + std::string(std::strerror(error)));
          finish(*s);
        }
        continue;
      }
      session* raw = s.get();
      // The thread object is set by the accept thread, and stop() joins that thread before it
      // looks at any reader.
      s->state().reader = std::thread([this, raw] { run_tcp(raw); });
    }
  }

  // ---- UDP ----------------------------------------------------------------

  std::shared_ptr<session> udp_session(const sockaddr_in& peer) {
    const auto key = std::make_pair(peer.sin_addr.s_addr, peer.sin_port);
    {
      std::lock_guard lock(mu);
      auto it = udp_peers.find(key);
      // A closed session is not reused: the peer's next datagram starts a new one with a new id,
      // mode 0 and no keys. The lock ends with this block because new_session takes it again.
      if (it != udp_peers.end() && !it->second->closed()) return it->second;
    }
    auto s = new_session(udp_fd, true, peer);
    std::lock_guard lock(mu);
    udp_peers[key] = s;
    return s;
  }

  void run_udp() {
    std::vector<std::uint8_t> buf(65536);
    while (!stopping) {
      pollfd fds[2] = {{udp_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (stopping || (fds[1].revents & POLLIN)) break;
      if (!(fds[0].revents & POLLIN)) continue;
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      // With MSG_TRUNC the call returns the datagram's full length even when the buffer held less,
      // which is what the comparison below relies on.
      const ssize_t n = ::recvfrom(udp_fd, buf.data(), buf.size(), MSG_TRUNC, reinterpret_cast<sockaddr*>(&peer), &len);
      if (n < 0) continue;
      auto s = udp_session(peer);
      if (static_cast<std::size_t>(n) > buf.size()) {
        record_error(*s, "datagram of " + std::to_string(n) + " bytes");
        continue;
      }
      cspan in(buf.data(), static_cast<std::size_t>(n));
      // A datagram may hold a debug message alone. A malformed one is recorded and dropped, and
      // the session goes on, whereas TCP closes the connection.
      if (!take_debug(*s, in) || in.empty()) continue;
      if (s->state().packs) {
        // The datagram must be exactly one pack. The length test comes first because the size is
        // read from bytes inside the head.
        if (in.size() < wire::kPackHeadSize || in.size() != wire::kPackHeadSize + (in[0] & 0xFC) + wire::load_le16(in.data() + 10)) {
          record_error(*s, "pack datagram of " + std::to_string(in.size()) + " bytes");
          continue;
        }
        take_pack(*s, in);
        continue;
      }
      // Closing only marks the session; the shared socket goes on serving the other peers.
      if (!take_message(*s, in)) s->close();
    }
  }

  // ---- start / stop -------------------------------------------------------

  bool start() {
    // On failure this returns with whatever was opened so far still open; device::start then calls
    // stop(), which closes it.
    wake_fd = ::eventfd(0, EFD_CLOEXEC);
    if (wake_fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    if (::inet_pton(AF_INET, cfg.address.c_str(), &addr.sin_addr) != 1) return false;

    listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd < 0) return false;
    // Allows binding a fixed port again while connections of an earlier run still linger in
    // TIME_WAIT.
    const int one = 1;
    ::setsockopt(listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    addr.sin_port = htons(cfg.tcp_port);
    if (::bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd, 64) != 0)
      return false;
    // With a configured port of 0 the system picks one, so the real number is read back from the
    // socket.
    tcp_port = bound_port(listen_fd);

    if (cfg.udp) {
      udp_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      if (udp_fd < 0) return false;
      addr.sin_port = htons(cfg.udp_port);
      if (::bind(udp_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
      udp_port = bound_port(udp_fd);
    }
    // Must precede the accept thread, which reads the list of loops without a lock.
    if (!start_loops()) return false;
    started = true;
    accept_thread = std::thread([this] { run_accept(); });
    if (cfg.udp) udp_thread = std::thread([this] { run_udp(); });
    return true;
  }

  static std::uint16_t bound_port(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
    return ntohs(a.sin_port);
  }

  void stop() {
    // The first call does the work and later ones return at once, so the destructor can call this
    // after an explicit stop.
    if (stopping.exchange(true)) return;
    if (wake_fd >= 0) {
      const std::uint64_t one = 1;
      [[maybe_unused]] const ssize_t n = ::write(wake_fd, &one, sizeof one);
    }
    // These two threads create the sessions. Once they are joined, the copy of the list below is
    // complete.
    if (accept_thread.joinable()) accept_thread.join();
    if (udp_thread.joinable()) udp_thread.join();
    std::vector<std::shared_ptr<session>> all;
    {
      std::lock_guard lock(mu);
      // Works on a copy because the readers need mu to record and notify; joining them with it
      // held would hang.
      all = sessions;
    }
    // Shut down first so blocked reads and sends return, then join, then close.
    for (auto& s : all)
      if (!s->is_udp() && s->state().fd >= 0) ::shutdown(s->state().fd, SHUT_RDWR);
    stop_loops();
    for (auto& s : all)
      if (s->state().reader.joinable()) s->state().reader.join();
    for (auto& s : all) {
      // No thread of the device reads this socket any more. User code may still hold the session,
      // so the state is changed under its lock, and a UDP session only forgets the shared
      // descriptor.
      session_state& st = s->state();
      std::lock_guard lock(st.mu);
      st.closed = true;
      if (!st.udp && st.fd >= 0) ::close(st.fd);
      st.fd = -1;
    }
    for (int* fd : {&listen_fd, &udp_fd, &wake_fd}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
    // Sessions are dropped, but recorded messages, packs, texts and errors stay readable after the
    // stop.
    std::lock_guard lock(mu);
    udp_peers.clear();
    sessions.clear();
    cv.notify_all();
  }

  template <class Pred>
  bool wait(int timeout_ms, Pred pred) const {
    // The predicate runs with mu held, at the start and after each wake-up. On timeout the result
    // is its last value, so a condition that is already met returns true even with a timeout of 0.
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), pred);
  }
};

device::device(config cfg) : impl_(std::make_unique<impl>(std::move(cfg))) {}
device::~device() { stop(); }

bool device::start() {
  // stop() leaves stopping set for good, so neither a stopped device nor one whose start failed
  // can be started again.
  if (impl_->started || impl_->stopping) return false;  // a device starts once
  if (impl_->start()) return true;
  impl_->stop();
  return false;
}
void device::stop() { impl_->stop(); }
std::uint16_t device::tcp_port() const { return impl_->tcp_port; }
std::uint16_t device::udp_port() const { return impl_->udp_port; }
const config& device::settings() const { return impl_->cfg; }

// A message being handled at this moment keeps the handler it copied; the new one applies from the
// next.
void device::on_message(handler h) {
  std::lock_guard lock(impl_->mu);
  impl_->user_handler = std::move(h);
}

handler device::message_handler() const {
  std::lock_guard lock(impl_->mu);
  return impl_->user_handler;
}

std::vector<message> device::received() const {
  // Returns a copy made under the lock, so the caller can go through it while new messages arrive.
  std::lock_guard lock(impl_->mu);
  return impl_->messages;
}
std::vector<received_pack> device::received_packs() const {
  std::lock_guard lock(impl_->mu);
  return impl_->packs;
}
std::vector<std::string> device::debug_texts() const {
  std::lock_guard lock(impl_->mu);
  return impl_->debug;
}
std::vector<std::string> device::errors() const {
  std::lock_guard lock(impl_->mu);
  return impl_->errors;
}
std::size_t device::connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->accepted;
}
std::vector<std::shared_ptr<session>> device::sessions() const {
  std::lock_guard lock(impl_->mu);
  return impl_->sessions;
}
std::shared_ptr<session> device::latest_session() const {
  std::lock_guard lock(impl_->mu);
  // Empty before the first session and again after stop(), which clears the list.
  return impl_->sessions.empty() ? nullptr : impl_->sessions.back();
}

bool device::wait_for_messages(std::size_t n, int timeout_ms) const {
  // Counts all messages recorded since the start, not just those that arrive during the wait.
  return impl_->wait(timeout_ms, [&] { return impl_->messages.size() >= n; });
}
std::optional<message> device::wait_for_message(const std::function<bool(const message&)>& match, int timeout_ms) const {
  std::optional<message> found;
  // match runs with the device's lock held, so it must not call the device's own methods. The
  // search starts at the oldest message, which means one recorded before the call can be found;
  // the result is a copy.
  impl_->wait(timeout_ms, [&] {
    for (const message& m : impl_->messages)
      if (match(m)) return found = m, true;
    return false;
  });
  return found;
}
bool device::wait_for_packs(std::size_t n, int timeout_ms) const {
  return impl_->wait(timeout_ms, [&] { return impl_->packs.size() >= n; });
}
bool device::wait_for_connections(std::size_t n, int timeout_ms) const {
  return impl_->wait(timeout_ms, [&] { return impl_->accepted >= n; });
}
bool device::wait_for_errors(std::size_t n, int timeout_ms) const {
  return impl_->wait(timeout_ms, [&] { return impl_->errors.size() >= n; });
}
std::shared_ptr<session> device::wait_for_login(int timeout_ms) const {
  std::shared_ptr<session> found;
  // Goes through the sessions in the order they were made. The flag is not cleared on close, so a
  // session that logged in and has since ended still counts.
  impl_->wait(timeout_ms, [&] {
    for (const auto& s : impl_->sessions)
      if (s->logged_in()) return found = s, true;
    return false;
  });
  return found;
}

}  // namespace testdevice

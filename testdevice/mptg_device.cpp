// The test device's "MPTg" stream port: its own reading and writing of the
// messages, its own sealing, the faults of the client tests.
#include "testdevice/mptg_device.h"

#include <arpa/inet.h>
#include <json/json.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "testdevice/wire.h"

namespace testdevice {

using wire::bytes;
using wire::cspan;

// Frames with consecutive numbers, 40 ms apart, a key frame at every 25th place. With n = 30 and
// first_no = 1 the 'I' frames are numbers 1 and 26; the count starts at the index, so first_no
// does not move them. n = 0 gives an empty list.
std::vector<mptg_frame> mptg_frames(std::size_t n, std::uint32_t first_no, std::uint64_t first_time_us,
                                    std::uint32_t size) {
  std::vector<mptg_frame> v;
  for (std::size_t i = 0; i < n; ++i)
    v.push_back({i % 25 == 0 ? 'I' : 'P', first_no + static_cast<std::uint32_t>(i), first_time_us + i * 40000, size});
  return v;
}

namespace {

// The four magic bytes and three little-endian u32 lengths: JSON head, JSON body, and everything
// after these 16 bytes.
constexpr std::size_t kHead = 16;
// Exclusive limit on a received message, its 16-byte head included; build() and frame_message()
// also derive their oversized lengths from it.
constexpr std::uint32_t kMaxMessage = 0x1000000;

// Writes the same JSON value in different whitespace, so that a client cannot depend on one
// spelling. The result is sent and sealed byte for byte, which makes the layout part of what the
// seal covers.
std::string write_layout(const Json::Value& v, mptg_json_layout layout) {
  Json::StreamWriterBuilder b;
  switch (layout) {
    case mptg_json_layout::jsoncpp: break;
    case mptg_json_layout::compact:
    // Shares the compact form; the byte order mark is put in front after writing, below.
    case mptg_json_layout::bom: b["indentation"] = ""; break;
    case mptg_json_layout::indented:
      b["indentation"] = "  ";
      b["enableYAMLCompatibility"] = true;
      break;
  }
  std::string text = Json::writeString(b, v);
  if (layout == mptg_json_layout::bom) text = "\xEF\xBB\xBF" + text;
  return text;
}

// Reads JSON with or without a leading UTF-8 byte order mark, the counterpart of write_layout().
// Returns false when the text does not parse; the parser's messages are dropped.
bool parse_text(const std::string& text, Json::Value& out) {
  std::string t = text;
  if (t.size() >= 3 && t.compare(0, 3, "\xEF\xBB\xBF") == 0) t.erase(0, 3);
  Json::CharReaderBuilder b;
  std::unique_ptr<Json::CharReader> r(b.newCharReader());
  return r->parse(t.data(), t.data() + t.size(), &out, nullptr);
}

// Two digits make one byte, so "7f10" gives 127 and 16; an odd last digit is ignored. std::stoi
// throws when a pair does not start with a hex digit.
bytes key_from_hex(const std::string& hex) {
  bytes k;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) k.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return k;
}

// One client socket and its two threads: the reader runs serve() and starts the sender when an
// open calls for media. Held by shared_ptr, because the threads and the device's list each keep it
// alive.
struct connection {
  int fd = -1;
  int index = 0;
  // Fixed before the reader starts: whether the configured fault applies to this connection.
  bool faulty = false;
  // Held for a whole message, because reader and sender both write and their bytes must not mix.
  // It also guards sent and dropped.
  std::mutex write_mutex;
  // Bytes written so far over all messages; drop_after is measured against it.
  std::size_t sent = 0;
  bool dropped = false;
  std::thread reader, sender;
  std::mutex m;
  std::condition_variable cv;
  // Kind 5 messages received so far, guarded by m. wait_request() compares it with the number
  // already used.
  int requests = 0;
  // Set by finish() when the reader ends, or by stop(); whoever sets it notifies cv, so that a
  // waiting sender gives up.
  bool closed = false;
};

}  // namespace

// The device's state and threads: one acceptor, then a reader per connection and at most one
// sender. The reader records each message under m before answering it, and the sender streams
// frames independently. cfg and key are filled before a thread starts and only read afterwards, so
// they need no lock.
struct mptg_device::impl {
  mptg_device_config cfg;
  // Exactly 32 bytes after the constructor; the sealing calls get just a pointer to it.
  bytes key;
  int listener = -1;
  std::uint16_t port = 0;
  std::thread acceptor;
  // Guards conns, seen, accepted and the playback bookkeeping; cv reports changes to them.
  // Mutable, so the const wait functions can lock it.
  mutable std::mutex m;
  mutable std::condition_variable cv;
  // Entries stay after their client has gone, since stop() joins the threads and closes the
  // descriptors from this list.
  std::vector<std::shared_ptr<connection>> conns;
  std::vector<mptg_message_seen> seen;
  std::atomic<bool> stopped{false};
  std::atomic<std::uint64_t> frames{0};
  int accepted = 0;
  // Counts downloads over all connections, so that a drop can be aimed at the n-th one even when
  // the client reconnects.
  std::atomic<int> download_opens{0};

  bool fault(const connection& c, mptg_fault f) const { return c.faulty && cfg.fault == f; }

  // ---- sending -----------------------------------------------------------

  bool send_all(connection& c, const bytes& b) {
    std::lock_guard<std::mutex> g(c.write_mutex);
    if (c.dropped) return false;
    std::size_t limit = b.size();
    const bool dropping = fault(c, mptg_fault::drop_after);
    // With drop_after = 100 and 90 bytes already sent, a 30-byte message is cut to 10. The count
    // runs across messages, so the cut can fall inside any part of one.
    if (dropping && c.sent + limit > cfg.drop_after) limit = cfg.drop_after > c.sent ? cfg.drop_after - c.sent : 0;
    std::size_t at = 0;
    const bool split = fault(c, mptg_fault::split_writes);
    std::size_t piece = 1;
    while (at < limit) {
      std::size_t n = split ? std::min(piece, limit - at) : limit - at;
      // Piece sizes run 1, 2, ... 7 and then start again at 1, so that heads and lengths get cut
      // at changing places.
      piece = piece % 7 + 1;
      // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE could
      // end the test process.
      const ssize_t w = ::send(c.fd, b.data() + at, n, MSG_NOSIGNAL);
      if (w <= 0) return false;
      at += static_cast<std::size_t>(w);
      // The pause, along with TCP_NODELAY, lets the pieces leave as separate segments.
      if (split) std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    c.sent += at;
    // Also true when a message ends exactly at the limit: all of it went out, yet the caller gets
    // false and sends no more. Shutdown wakes a reader blocked in recv() and leaves the descriptor
    // for stop() to close.
    if (dropping && c.sent >= cfg.drop_after) {
      c.dropped = true;
      ::shutdown(c.fd, SHUT_RDWR);
      return false;
    }
    return true;
  }

  // One message: head, JSON head, body (sealed unless clear), payload whose
  // first seal_n bytes are sealed; the connection's header fault applied.
  bytes build(const connection* c, const Json::Value& head, const std::string& body_text, const bytes& payload,
              std::size_t seal_n) {
    const auto f = [&](mptg_fault x) { return c != nullptr && fault(*c, x); };
    std::string h = write_layout(head, cfg.layout);
    // Views h without copying, so h must not be reallocated while hs is in use; the changed_head
    // fault overwrites one character in place.
    const cspan hs(reinterpret_cast<const std::uint8_t*>(h.data()), h.size());
    const cspan bs(reinterpret_cast<const std::uint8_t*>(body_text.data()), body_text.size());
    bytes body;
    if (cfg.clear_text) {
      body.assign(bs.begin(), bs.end());
    } else {
      // The head text is passed as associated data: the body opens only together with exactly
      // these head bytes.
      body = wire::gcm_seal(key.data(), bs, {hs}).value_or(bytes{});
      // 28 bytes is what sealing adds, as the encrypt_length sums show, so no room is left for any
      // content.
      if (f(mptg_fault::body_28)) body.resize(28);
      if (f(mptg_fault::flipped_tag)) body.back() ^= 0x01;
    }
    bytes pl;
    if (seal_n != 0 && !cfg.clear_text) {
      // The payload is sealed separately from the body but bound to the same head; bytes from
      // seal_n on follow in clear.
      pl = wire::gcm_seal(key.data(), cspan(payload.data(), seal_n), {hs}).value_or(bytes{});
      pl.insert(pl.end(), payload.begin() + static_cast<std::ptrdiff_t>(seal_n), payload.end());
    } else {
      pl = payload;
    }
    // Has to come after both seals: the head then differs from the one they were made with, while
    // its length stays the same.
    if (f(mptg_fault::changed_head)) {
      const auto at = h.find("msg_type");
      if (at != std::string::npos) h[at] = 'M';
    }
    std::uint32_t hl = static_cast<std::uint32_t>(h.size()), bl = static_cast<std::uint32_t>(body.size());
    std::uint32_t tl = hl + bl + static_cast<std::uint32_t>(pl.size());
    // With the 16-byte head added this is exactly kMaxMessage, the first size that serve() itself
    // would refuse.
    if (f(mptg_fault::total_too_big)) tl = kMaxMessage - 16;
    // Adding 16 in 32-bit arithmetic gives 5, so a client that sums without widening sees a tiny
    // message.
    if (f(mptg_fault::total_wraps)) tl = 0xFFFFFFF5u;
    if (f(mptg_fault::head_body_wrap)) {
      // The two lengths add up to 0x10 in 32 bits and then appear to fit inside the total.
      hl = 0xFFFFFFF0u;
      bl = 0x20;
    }
    if (f(mptg_fault::zero_head)) hl = 0;
    if (f(mptg_fault::zero_body)) bl = 0;
    bytes out(kHead);
    out.reserve(kHead + h.size() + body.size() + pl.size());
    std::memcpy(out.data(), f(mptg_fault::wrong_magic) ? "XXXX" : "MPTg", 4);
    wire::store_le32(out.data() + 4, hl);
    wire::store_le32(out.data() + 8, bl);
    wire::store_le32(out.data() + 12, tl);
    out.insert(out.end(), h.begin(), h.end());
    out.insert(out.end(), body.begin(), body.end());
    out.insert(out.end(), pl.begin(), pl.end());
    return out;
  }

  // A message without payload. It passes no connection to build(), so header faults leave these
  // answers alone; split writes and drops still apply in send_all().
  bytes simple(int kind, Json::Value body) {
    Json::Value head;
    head["msg_type"] = kind;
    return build(nullptr, head, write_layout(body, cfg.layout), {}, 0);
  }

  // Builds a kind 8 message around one frame: a 40-byte frame head, then fr.size generated bytes.
  // Faults apply only when first is set, so the frames after it are well formed.
  bytes frame_message(connection& c, const mptg_frame& fr, bool first) {
    const auto f = [&](mptg_fault x) { return first && fault(c, x); };
    // Zero-filled, which leaves the frame head bytes not written below at 0.
    bytes payload(40 + fr.size);
    std::uint8_t* p = payload.data();
    std::memcpy(p, f(mptg_fault::frame_no_magic) ? "QXFx" : "QXFm", 4);
    p[4] = static_cast<std::uint8_t>(fr.type);
    p[7] = fr.flags;
    wire::store_le32(p + 8, fr.no);
    std::uint32_t length = fr.size;
    if (f(mptg_fault::frame_length_huge)) length = kMaxMessage + 1;
    if (f(mptg_fault::frame_length_over)) length = fr.size + 10;
    wire::store_le32(p + 12, length);
    wire::store_le64(p + 16, fr.time_us);
    // A pattern that depends on the frame number, wrapping at 256: frame 250 holds 250 ... 255, 0,
    // 1. A test can recompute it to find lost or mixed data.
    for (std::uint32_t i = 0; i < fr.size; ++i) p[40 + i] = static_cast<std::uint8_t>(fr.no + i);
    // Leaves the frame head announcing data that is not there. Done before the sealed length is
    // chosen, so that seal_n is limited to the shortened payload.
    if (f(mptg_fault::frame_short)) payload.resize(40);

    std::size_t seal_n = 0;
    if (cfg.seal == mptg_frame_seal::whole) seal_n = payload.size();
    // A 100-byte frame makes a payload of 140; with partly_sealed = 64, 64 bytes are sealed,
    // encrypt_length is 92 and 76 bytes follow in clear.
    if (cfg.seal == mptg_frame_seal::partly) seal_n = std::min<std::size_t>(cfg.partly_sealed, payload.size());
    if (cfg.clear_text) seal_n = 0;
    // The length on the wire, 28 bytes above the plain one. 0 tells the receiver that the payload
    // is not sealed.
    std::uint32_t el = seal_n != 0 ? static_cast<std::uint32_t>(seal_n + 28) : 0;
    const std::size_t payload_wire = payload.size() + (seal_n ? 28 : 0);
    // One byte more than the payload really has on the wire, sealed or not.
    if (f(mptg_fault::el_above_payload)) el = static_cast<std::uint32_t>(payload_wire + 1);
    // Less than the 28 bytes that sealing alone adds.
    if (f(mptg_fault::el_small)) el = 20;
    if (f(mptg_fault::sealed_under_v1)) el = 60;

    Json::Value body;
    body["encrypt_length"] = el;
    if (cfg.index_time != 0) body["index_time"] = static_cast<Json::UInt64>(cfg.index_time);
    std::string body_text = write_layout(body, cfg.layout);
    // These three replace the whole body text, so the layout and the encrypt_length worked out
    // above do not reach the client.
    if (f(mptg_fault::not_object)) body_text = "[1,2]";
    if (f(mptg_fault::no_members)) body_text = "{}";
    if (f(mptg_fault::wrong_types)) body_text = R"({"check_id":5,"encrypt_length":"0","result":"200"})";
    Json::Value head;
    head["msg_type"] = 8;
    return build(first ? &c : nullptr, head, body_text, payload, seal_n);
  }

  // Takes one kind 5 request, waiting if none is left. Counting instead of flagging keeps requests
  // that came early: with requests = 3 and used = 2 it returns at once. False means the connection
  // or the device is ending.
  bool wait_request(connection& c, int& used) {
    std::unique_lock<std::mutex> lk(c.m);
    c.cv.wait(lk, [&] { return c.closed || stopped.load() || c.requests > used; });
    if (c.closed || stopped.load()) return false;
    ++used;
    return true;
  }

  // Sender thread for generated frames: the configured list once, or an endless numbered stream.
  // Ends quietly when a send fails or the connection closes.
  void send_frames(const std::shared_ptr<connection>& cp) {
    connection& c = *cp;
    int used = 0;
    std::size_t i = 0;
    const auto begin = std::chrono::steady_clock::now();
    for (;; ++i) {
      if (stopped.load() || c.closed) return;
      mptg_frame fr;
      if (cfg.endless) {
        fr = {i % 25 == 0 ? 'I' : 'P', static_cast<std::uint32_t>(i + 1), 1700000000000000ull + i * cfg.frame_interval_us,
              cfg.endless_size};
        // Timed from the start and not from the previous frame, so a slow send does not delay all
        // later frames.
        std::this_thread::sleep_until(begin + std::chrono::microseconds(std::uint64_t{cfg.frame_interval_us} * i));
      } else {
        if (i >= cfg.frames.size()) break;
        fr = cfg.frames[i];
      }
      // One kind 4 message and one client request for each frame; the frame is held back until the
      // request is there.
      if (cfg.flow_control) {
        Json::Value b;
        b["result"] = 200;
        if (!send_all(c, simple(4, b)) || !wait_request(c, used)) return;
      }
      if (!send_all(c, frame_message(c, fr, i == 0))) return;
      frames.fetch_add(1);
    }
    // Reached only after a complete finite list. With end_kind 0 the stream just stops and the
    // connection stays open.
    if (cfg.end_kind != 0) {
      Json::Value b;
      b["result"] = 200;
      send_all(c, simple(cfg.end_kind, b));
    }
  }

  // ---- receiving ---------------------------------------------------------

  bool read_exact(connection& c, std::uint8_t* p, std::size_t n) {
    std::size_t at = 0;
    while (at < n) {
      const ssize_t r = ::recv(c.fd, p + at, n - at, 0);
      if (r <= 0) return false;
      at += static_cast<std::size_t>(r);
    }
    return true;
  }

  // Notifies under m, so a test waiting in wait_for_messages() or wait_for_kind() checks again
  // with the new entry in place.
  void record(mptg_message_seen&& s) {
    std::lock_guard<std::mutex> g(m);
    seen.push_back(std::move(s));
    cv.notify_all();
  }

  // Keeps the reader from receiving, so the client's unsent data backs up. It runs on the reader
  // itself, which would be the one to call finish(), so it lasts until stop().
  void hold_until_closed(connection& c) {
    std::unique_lock<std::mutex> lk(c.m);
    c.cv.wait(lk, [&] { return c.closed || stopped.load(); });
  }

  // The reader thread: takes an optional prefix, then reads, opens, records and answers one
  // message after another until the peer closes, a head is bad or an answer cannot be sent.
  // Messages that do not open are recorded with their problem and still handled by kind.
  void serve(const std::shared_ptr<connection>& cp) {
    connection& c = *cp;
    if (fault(c, mptg_fault::refuse)) {
      ::shutdown(c.fd, SHUT_RDWR);
      return;
    }
    std::string prefix;
    std::uint32_t prefix_len = 0;
    std::uint8_t first[12];
    // 12 bytes suit both beginnings: the 8-byte debug magic with a u32 length, or the first 12
    // bytes of an ordinary 16-byte head.
    if (!read_exact(c, first, 12)) return finish(c);
    std::uint8_t head[kHead];
    if (std::memcmp(first, wire::kDebugMagic, 8) == 0) {
      prefix_len = wire::load_le32(first + 8);
      if (prefix_len > 4096) return finish(c);
      std::string text(prefix_len, '\0');
      if (!read_exact(c, reinterpret_cast<std::uint8_t*>(text.data()), prefix_len)) return finish(c);
      // The text loses one closing NUL while prefix_len keeps the wire length: "abc" plus NUL is
      // recorded as "abc" with length 4.
      if (!text.empty() && text.back() == '\0') text.pop_back();
      prefix = text;
      if (!read_exact(c, head, kHead)) return finish(c);
    } else {
      std::memcpy(head, first, 12);
      if (!read_exact(c, head + 12, 4)) return finish(c);
    }
    // The first head was read along with the prefix check, so the first pass must not read
    // another.
    bool have_head = true;
    bool opened = false;
    for (;;) {
      if (!have_head && !read_exact(c, head, kHead)) break;
      have_head = false;
      mptg_message_seen s;
      s.connection = c.index;
      s.prefix = prefix;
      s.prefix_len = prefix_len;
      // Only the first message of a connection carries the prefix in its record.
      prefix.clear();
      prefix_len = 0;
      const std::uint32_t hl = wire::load_le32(head + 4), bl = wire::load_le32(head + 8), tl = wire::load_le32(head + 12);
      // Summed in 64 bits, so that large lengths cannot wrap past the checks. hl + bl <= tl is
      // what keeps the slices of rest below in range, and the limit on tl bounds the allocation.
      if (std::memcmp(head, "MPTg", 4) != 0 || std::uint64_t{tl} + kHead >= kMaxMessage ||
          std::uint64_t{hl} + bl > tl) {
        s.problem = "bad head";
        record(std::move(s));
        break;
      }
      bytes rest(tl);
      if (!read_exact(c, rest.data(), tl)) break;
      s.head.assign(reinterpret_cast<const char*>(rest.data()), hl);
      s.body_wire.assign(rest.begin() + hl, rest.begin() + hl + bl);
      // The head bytes as they arrived, not the parsed JSON written again: opening needs the
      // client's exact spelling.
      const cspan hs(rest.data(), hl);
      Json::Value hv;
      // isObject() has to come first, because jsoncpp raises an error for a member lookup on an
      // array or a number.
      if (parse_text(s.head, hv) && hv.isObject() && hv["msg_type"].isInt()) s.kind = hv["msg_type"].asInt();
      else s.problem = "head without msg_type";
      if (cfg.clear_text) {
        s.body.assign(s.body_wire.begin(), s.body_wire.end());
      } else if (auto b = wire::gcm_open(key.data(), s.body_wire, {hs})) {
        s.body.assign(b->begin(), b->end());
      } else {
        s.seal_ok = false;
        s.problem = "body does not open";
      }
      Json::Value bv;
      if (s.seal_ok && parse_text(s.body, bv) && bv.isObject() && bv["encrypt_length"].isUInt())
        s.encrypt_length = bv["encrypt_length"].asUInt();
      const cspan pl(rest.data() + hl + bl, tl - hl - bl);
      // encrypt_length counts the sealed front of the payload, its 28 extra bytes included; what
      // follows is taken as clear.
      if (s.encrypt_length != 0) {
        // Comparing with the size here keeps subspan() below within the payload.
        if (cfg.clear_text || s.encrypt_length > pl.size()) {
          s.seal_ok = false;
          s.problem = "sealed payload that cannot open";
          s.payload.assign(pl.begin(), pl.end());
        } else if (auto o = wire::gcm_open(key.data(), pl.subspan(0, s.encrypt_length), {hs})) {
          s.payload = *o;
          s.payload.insert(s.payload.end(), pl.begin() + s.encrypt_length, pl.end());
        } else {
          s.seal_ok = false;
          s.problem = "payload does not open";
        }
      } else {
        s.payload.assign(pl.begin(), pl.end());
      }
      // The kind and the body are copied now, because s is moved into the record before the answer
      // is made.
      const int kind = s.kind;
      const std::string download_body = kind == 3 && !cfg.recordings.empty() ? s.body : std::string();
      const bool playback = kind == 2 && !cfg.playback.empty() && !fault(c, mptg_fault::silence);
      mptg_playback_open playback_open;
      int playback_no = 0;
      if (playback) {
        // Done before record(), so a test woken by the message already finds the matching entry in
        // playback_opens().
        playback_open = read_playback_open(c.index, s.body, playback_no);
        if (s.problem.empty()) s.problem = playback_open.problem;
      }
      record(std::move(s));
      // Silence starts after recording: the device still reads and logs everything the client
      // sends.
      if (fault(c, mptg_fault::silence)) continue;
      if (opened && fault(c, mptg_fault::silent_after_open)) continue;

      if (playback) {
        opened = true;
        if (!serve_playback(cp, playback_open, playback_no)) break;
        continue;
      }

      // Configured media takes over kinds 1, 2 and 3; with an empty list each of them falls
      // through to the generated frames below.
      if (kind == 1 && !cfg.live_media.empty()) {
        opened = true;
        if (!serve_live_media(cp)) break;
        continue;
      }
      if (kind == 3 && !cfg.recordings.empty()) {
        opened = true;
        if (!serve_download(cp, download_body)) break;
        continue;
      }
      // Hands out the check_id that read_playback_open() later expects back.
      if (kind == 10) {
        Json::Value b;
        b["check_id"] = cfg.check_id;
        b["session_id"] = cfg.session_id;
        if (!send_all(c, simple(10, b))) break;
      } else if (kind == 1 || kind == 2 || kind == 3 || kind == 11) {
        Json::Value b;
        b["result"] = cfg.open_result;
        if (kind == 11) b["encrypt_length"] = cfg.talk_encrypt_length;
        opened = true;
        // The answer and all frames go out as one buffer, so the client may receive several
        // messages in one read. The frames carry no faults of their own, and no closing message
        // follows.
        if (fault(c, mptg_fault::coalesced)) {
          bytes all = simple(kind, b);
          for (std::size_t i = 0; i < cfg.frames.size(); ++i) {
            const bytes fm = frame_message(c, cfg.frames[i], false);
            all.insert(all.end(), fm.begin(), fm.end());
            frames.fetch_add(1);
          }
          if (!send_all(c, all)) break;
          continue;
        }
        if (!send_all(c, simple(kind, b))) break;
        // A refused open starts no frames but leaves the connection reading, so the client can
        // send another.
        if (cfg.open_result != 200) continue;
        if (fault(c, mptg_fault::stall_reading)) {
          // Frames keep coming, so only the client's writes stall.
          if (!c.sender.joinable()) c.sender = std::thread([this, cp] { send_frames(cp); });
          hold_until_closed(c);
          break;
        }
        if (fault(c, mptg_fault::heartbeats_only) || fault(c, mptg_fault::silent_after_open)) continue;
        // A sender that has finished stays joinable until stop(), so a connection gets one stream
        // at most. A repeated open is answered without a new one; assigning over a joinable
        // std::thread would end the program.
        if (!c.sender.joinable()) c.sender = std::thread([this, cp] { send_frames(cp); });
      } else if (kind == 9) {
        if (!cfg.answer_heartbeats) continue;
        Json::Value b;
        b["result"] = 200;
        if (!send_all(c, simple(9, b))) break;
      } else if (kind == 5) {
        // Counted under c.m, so that wait_request() cannot miss the wake-up between its check and
        // its sleep.
        std::lock_guard<std::mutex> g(c.m);
        ++c.requests;
        c.cv.notify_all();
      }
    }
    finish(c);
  }

  // ---- record download ---------------------------------------------------

  // Microseconds since 1970 of "MM/DD/YYYY" and "hh:mm:ss" (UTC); 0 when they
  // do not read.
  static std::uint64_t stream_time_us(const std::string& date, const std::string& time) {
    int mo = 0, d = 0, y = 0, h = 0, mi = 0, se = 0;
    if (std::sscanf(date.c_str(), "%d/%d/%d", &mo, &d, &y) != 3 || std::sscanf(time.c_str(), "%d:%d:%d", &h, &mi, &se) != 3)
      return 0;
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = se;
    const std::time_t t = ::timegm(&tm);
    return t < 0 ? 0 : static_cast<std::uint64_t>(t) * 1000000ull;
  }

  // The u64 at bytes 16 to 23 of the frame head, joined from two halves. Frames shorter than the
  // 40-byte head count as time 0.
  static std::uint64_t recording_frame_time(const std::vector<std::uint8_t>& f) {
    return f.size() >= 40 ? wire::load_le32(f.data() + 16) | std::uint64_t{wire::load_le32(f.data() + 20)} << 32 : 0;
  }

  // Wraps a stored frame, head included, without changing it. Passes no connection to build(), so
  // recorded media carries no header faults.
  bytes recording_message(const std::vector<std::uint8_t>& frame) {
    std::size_t seal_n = 0;
    if (cfg.seal == mptg_frame_seal::whole) seal_n = frame.size();
    if (cfg.seal == mptg_frame_seal::partly) seal_n = std::min<std::size_t>(cfg.partly_sealed, frame.size());
    if (cfg.clear_text) seal_n = 0;
    Json::Value body;
    body["encrypt_length"] = static_cast<Json::UInt>(seal_n != 0 ? seal_n + 28 : 0);
    Json::Value head;
    head["msg_type"] = 8;
    return build(nullptr, head, write_layout(body, cfg.layout), frame, seal_n);
  }

  // Answers a download open and starts its sender. Returns false only when the answer could not be
  // sent; true keeps serve() reading, also after a refusal or when no recording matches.
  bool serve_download(const std::shared_ptr<connection>& cp, const std::string& body_text) {
    connection& c = *cp;
    Json::Value body;
    Json::Value answer;
    answer["result"] = cfg.open_result;
    if (!send_all(c, simple(3, answer))) return false;
    if (cfg.open_result != 200) return true;
    const bool parsed = parse_text(body_text, body) && body.isObject();
    // A missing or unreadable start gives 0, so no frame is skipped at the front.
    const std::uint64_t begin =
        parsed && body["start_date"].isString() && body["start_time"].isString()
            ? stream_time_us(body["start_date"].asString(), body["start_time"].asString())
            : 0;
    const std::uint64_t end = parsed && body["end_date"].isString() && body["end_time"].isString()
                                  ? stream_time_us(body["end_date"].asString(), body["end_time"].asString())
                                  : 0;
    const mptg_recording* rec = nullptr;
    for (const auto& r : cfg.recordings) {
      // Skipped because front() and back() below need at least one frame.
      if (r.frames.empty()) continue;
      // When record_id is present it alone decides, and a wrong type matches nothing. Otherwise
      // the first recording overlapping the asked time is taken. The end has whole seconds, so a
      // second is added: with an end of 10 s, a recording starting at 10.5 s still matches.
      if (parsed && body.isMember("record_id")) {
        if (body["record_id"].isUInt() && body["record_id"].asUInt() == r.record_id) rec = &r;
      } else if (recording_frame_time(r.frames.back()) >= begin &&
                 (end == 0 || recording_frame_time(r.frames.front()) <= end + 1000000)) {
        rec = &r;
      }
      if (rec != nullptr) break;
    }
    if (c.sender.joinable()) return true;  // one download per connection
    const int open_no = ++download_opens;
    // SIZE_MAX stands for no cut. Downloads are numbered from 1 over all connections.
    const std::size_t cut_at = open_no == cfg.drop_download ? cfg.drop_after_frames : SIZE_MAX;
    // Captures cp to keep the connection alive; rec points into cfg.recordings, which does not
    // change while the thread runs.
    c.sender = std::thread([this, cp, rec, begin, cut_at] {
      connection& cc = *cp;
      std::size_t sent = 0;
      if (rec != nullptr) {
        for (const auto& f : rec->frames) {
          if (stopped.load() || cc.closed) return;
          if (recording_frame_time(f) < begin) continue;
          // With a cut at 3, three frames go out and the fourth closes the connection. Frames
          // skipped before the start time are not counted.
          if (sent++ == cut_at) {
            ::shutdown(cc.fd, SHUT_RDWR);
            return;
          }
          if (!send_all(cc, recording_message(f))) return;
          frames.fetch_add(1);
        }
      }
      // The final kind tells the two cases apart: 7 after a recording, 6 when none matched.
      Json::Value b;
      b["result"] = 200;
      send_all(cc, simple(rec != nullptr ? 7 : 6, b));
    });
    return true;
  }

  // ---- remote playback ---------------------------------------------------

  std::vector<mptg_playback_open> playback_seen;  // under m
  int playback_count = 0;                          // under m
  // The whole second of the last key frame that a playback which ended early
  // sent: where the next playback open must start (0: anywhere).
  std::uint64_t playback_resume_us = 0;  // under m

  // Checks the shape, not the ranges: "99:99:99" passes, "1:00:000" does not. Both date and time
  // have their separators at 2 and 5, so one function serves them.
  static bool digits_form(const std::string& t, char sep, std::size_t size) {
    if (t.size() != size) return false;
    for (std::size_t i = 0; i < t.size(); ++i) {
      const bool at_sep = i == 2 || i == 5;
      if (at_sep ? t[i] != sep : (t[i] < '0' || t[i] > '9')) return false;
    }
    return true;
  }

  // Reads and checks one playback open; `open_no` numbers it.
  mptg_playback_open read_playback_open(int conn, const std::string& body_text, int& open_no) {
    mptg_playback_open o;
    o.connection = conn;
    Json::Value root;
    // An empty object in place of unreadable text lets the checks run as usual; they then stop at
    // "check_id".
    if (!parse_text(body_text, root) || !root.isObject()) root = Json::Value(Json::objectValue);
    // Lookups go through a const reference, which yields null for a missing member; the non-const
    // operator would add it.
    const Json::Value& b = root;
    const auto need = [&](const char* key, bool ok) {
      if (o.problem.empty() && !ok) o.problem = key;
    };
    const auto text = [&](const char* key) { return b[key].isString() ? b[key].asString() : std::string(); };
    need("check_id", b["check_id"].isString() && b["check_id"].asString() == cfg.check_id);
    need("seq", b["seq"].isInt());
    need("channel", b["channel"].isInt());
    need("stream_mode", b["stream_mode"].isString());
    need("need_frame_num", b["need_frame_num"].isInt());
    need("play_speed", b["play_speed"].isInt());
    need("record_type", b["record_type"].isUInt());
    static const char* const kDates[] = {"start_date", "start_time", "end_date", "end_time"};
    for (int i = 0; i < 4; ++i) {
      const std::string t = text(kDates[i]);
      // "MM/DD/YYYY" and "hh:mm:ss": separators at 2 and 5, digits elsewhere.
      const bool form = t.empty() || (i % 2 == 0 ? digits_form(t, '/', 10) : digits_form(t, ':', 8));
      need(kDates[i], b[kDates[i]].isString() && form);
    }
    o.start_date = text("start_date");
    o.start_time = text("start_time");
    o.end_date = text("end_date");
    o.end_time = text("end_time");
    // Date and time must be given together or both left empty.
    need("start_time", o.start_date.empty() == o.start_time.empty());
    need("end_time", o.end_date.empty() == o.end_time.empty());
    const Json::Value& ex = b["record_type_ex"];
    bool ex_ok = ex.isArray() && ex.size() >= 1 && ex.size() <= 4;
    if (ex_ok)
      for (const auto& v : ex) {
        ex_ok = ex_ok && v.isUInt();
        if (v.isUInt()) o.record_type_ex.push_back(v.asUInt());
      }
    need("record_type_ex", ex_ok);
    need("dst_flag", b["dst_flag"].isInt());
    if (b["channel"].isInt()) o.channel = b["channel"].asInt();
    o.stream_mode = text("stream_mode");
    if (b["need_frame_num"].isInt()) o.need_frame_num = b["need_frame_num"].asInt();
    if (b["play_speed"].isInt()) o.play_speed = b["play_speed"].asInt();
    if (b["record_type"].isUInt()) o.record_type = b["record_type"].asUInt();
    if (b["dst_flag"].isInt()) o.dst_flag = b["dst_flag"].asInt();
    if (b.isMember("record_type_arry")) o.record_type_arry = write_layout(b["record_type_arry"], mptg_json_layout::compact);
    if (!o.start_date.empty()) o.start_us = stream_time_us(o.start_date, o.start_time);
    // One lock covers check, number and storing, so open numbers match the order in
    // playback_opens() even with several connections.
    std::lock_guard<std::mutex> g(m);
    o.resume_us = playback_resume_us;
    // A resumed open starts at the second of the last key frame sent: its
    // start, or its end when playing backwards.
    const std::uint64_t from =
        o.play_speed < 0 && !o.end_date.empty() ? stream_time_us(o.end_date, o.end_time) : o.start_us;
    // "resume" is set only when nothing else is wrong. serve_playback() still serves such an open,
    // while other problems are answered with 400.
    if (o.resume_us != 0 && from != o.resume_us && o.problem.empty()) o.problem = "resume";
    open_no = ++playback_count;
    playback_seen.push_back(o);
    cv.notify_all();
    return o;
  }

  // Returns false only when the answer fails to go out. A refused open, or one on a connection
  // that already has a sender, leaves the connection reading.
  bool serve_playback(const std::shared_ptr<connection>& cp, const mptg_playback_open& o, int open_no) {
    connection& c = *cp;
    Json::Value answer;
    answer["result"] = o.problem.empty() || o.problem == "resume" ? cfg.open_result : 400;
    if (!send_all(c, simple(2, answer))) return false;
    if (answer["result"].asInt() != 200 || c.sender.joinable()) return true;
    c.sender = std::thread([this, cp, o, open_no] { send_playback(*cp, o, open_no); });
    return true;
  }

  // Sender thread for playback: selects the frames first, then sends them in order, and finally
  // notes where a following open must resume if this one ended early.
  void send_playback(connection& c, const mptg_playback_open& o, int open_no) {
    // The exclusive end lies one second later, so all of the named second is played: an end at
    // 00:00:10 includes a frame at 10.96 s.
    const std::uint64_t end_us =
        o.end_date.empty() ? UINT64_MAX : stream_time_us(o.end_date, o.end_time) + 1000000ull;
    // At least 1, because the flow control below divides by it and the client may ask for 0
    // frames.
    const std::size_t batch = static_cast<std::size_t>(std::max(1, o.need_frame_num));
    // playback_drops has one entry per open, in order: with {5} the first open stops after 5
    // frames and the second runs to its end.
    const std::size_t cut_at = open_no >= 1 && static_cast<std::size_t>(open_no) <= cfg.playback_drops.size()
                                   ? cfg.playback_drops[static_cast<std::size_t>(open_no) - 1]
                                   : SIZE_MAX;
    int used = 0;
    std::size_t sent = 0;
    std::uint64_t last_key = 0;
    bool whole = true;
    // Backward play (a negative speed): the key frames of the range, from
    // its end down to its start.
    const bool backward = o.play_speed < 0;
    const auto key = [](const mptg_frame& fr) { return fr.type == 'I' || fr.type == 'V'; };
    // Points into cfg.playback, so reversing does not copy frames.
    std::vector<const mptg_frame*> order;
    order.reserve(cfg.playback.size());
    for (const auto& fr : cfg.playback)
      if (fr.time_us >= o.start_us && fr.time_us < end_us && (!backward || key(fr))) order.push_back(&fr);
    if (backward) std::reverse(order.begin(), order.end());
    for (const mptg_frame* f : order) {
      const mptg_frame& fr = *f;
      // If the range runs out at or before the cut, this is not reached again and the playback
      // counts as whole.
      if (stopped.load() || c.closed || sent == cut_at) {
        whole = false;
        break;
      }
      // One kind 4 and one client request cover a batch: with need_frame_num = 25 the sender waits
      // before frames 0, 25 and 50.
      if (cfg.flow_control && sent % batch == 0) {
        Json::Value b;
        b["result"] = 200;
        if (!send_all(c, simple(4, b)) || !wait_request(c, used)) {
          whole = false;
          break;
        }
      }
      if (!send_all(c, frame_message(c, fr, sent == 0))) {
        whole = false;
        break;
      }
      frames.fetch_add(1);
      ++sent;
      // Cut down to the second, because an open can name no finer time: a key frame at 12.48 s
      // makes the resume point 12 s.
      if (key(fr)) last_key = fr.time_us / 1000000ull * 1000000ull;
    }
    {
      std::lock_guard<std::mutex> g(m);
      // A complete playback lifts the condition. One that broke off before any key frame leaves
      // the earlier resume point standing.
      if (whole) playback_resume_us = 0;
      else if (last_key != 0) playback_resume_us = last_key;
    }
    if (!whole) {
      // The shutdown follows the update above, so a client that sees the drop and reopens at once
      // is checked against the new resume point.
      if (sent == cut_at) ::shutdown(c.fd, SHUT_RDWR);
      return;
    }
    Json::Value b;
    b["result"] = 200;
    send_all(c, simple(cfg.end_kind != 0 ? cfg.end_kind : (sent != 0 ? 7 : 6), b));
  }

  // ---- live from real media ----------------------------------------------

  bool serve_live_media(const std::shared_ptr<connection>& cp) {
    connection& c = *cp;
    Json::Value answer;
    answer["result"] = cfg.open_result;
    if (!send_all(c, simple(1, answer))) return false;
    if (cfg.open_result != 200 || c.sender.joinable()) return true;
    c.sender = std::thread([this, cp] {
      connection& cc = *cp;
      const auto& media = cfg.live_media;
      const auto whole = [](const std::vector<std::uint8_t>& x) { return x.size() >= 40; };
      const auto head = std::find_if(media.begin(), media.end(), whole);
      // With no usable frame the open has been answered but no media follows. Past this point the
      // search from the back must find one too.
      if (head == media.end()) return;
      const std::uint64_t first = recording_frame_time(*head);
      const std::uint64_t last = recording_frame_time(*std::find_if(media.rbegin(), media.rend(), whole));
      // The 40 ms separate the last frame of one pass from the first of the next: times from 1.00
      // s to 1.96 s give a pass of exactly 1 s.
      const std::uint64_t pass_us = (last > first ? last - first : 0) + 40000;
      const auto begin = std::chrono::steady_clock::now();
      std::uint32_t number = 0;
      std::vector<std::uint8_t> f;
      for (std::uint64_t pass = 0;; ++pass) {
        for (const auto& src : media) {
          if (src.size() < 40) continue;
          // A frame stamped before the first one is raised to it; otherwise t - first would wrap
          // to a huge unsigned wait.
          const std::uint64_t t = std::max(recording_frame_time(src), first) + pass * pass_us;
          {
            std::unique_lock<std::mutex> lk(cc.m);
            // The wait doubles as the pacing: a timeout means the frame is due, while true means
            // that the connection ended, so stop() need not wait for the next frame.
            if (cc.cv.wait_until(lk, begin + std::chrono::microseconds(t - first),
                                 [&] { return cc.closed || stopped.load(); }))
              return;
          }
          // A copy, because number and time are rewritten for each pass and cfg.live_media must
          // keep the original times.
          f.assign(src.begin(), src.end());
          wire::store_le32(f.data() + 8, ++number);
          wire::store_le64(f.data() + 16, t);
          if (!send_all(cc, recording_message(f))) return;
          frames.fetch_add(1);
        }
      }
    });
    return true;
  }

  // Marks the connection ended for the sender. The socket is left open here; shutting it down and
  // closing it is up to stop().
  void finish(connection& c) {
    std::lock_guard<std::mutex> g(c.m);
    c.closed = true;
    c.cv.notify_all();
  }

  // Polls for 50 ms at a time, so that it notices stopped without anybody closing the listener
  // under it.
  void accept_loop() {
    while (!stopped.load()) {
      pollfd p{listener, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      auto c = std::make_shared<connection>();
      c->fd = fd;
      // Held until the reader is started, so that whoever takes m sees the connection with its
      // index, its list entry and its thread together.
      std::lock_guard<std::mutex> g(m);
      c->index = ++accepted;
      // Indexes start at 1: fault_connections = 2 makes the first two faulty, 0 none, and a
      // negative value all.
      c->faulty = cfg.fault != mptg_fault::none && (cfg.fault_connections < 0 || c->index <= cfg.fault_connections);
      if (c->faulty && cfg.fault == mptg_fault::stall_reading) {
        // With a small receive buffer the client's writes block after little data once the reader
        // stops receiving.
        int small = 4096;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
      }
      conns.push_back(c);
      c->reader = std::thread([this, c] { serve(c); });
      cv.notify_all();
    }
  }
};

// Binds, listens and starts the acceptor. A failure leaves listener at -1, which ok() reports;
// adopt() works even then, as it needs no listener.
mptg_device::mptg_device(mptg_device_config config) : impl_(std::make_unique<impl>()) {
  impl_->cfg = std::move(config);
  impl_->key = key_from_hex(impl_->cfg.key_hex);
  // Makes the key 32 bytes whatever the text held: a shorter one is filled with zeros, a longer
  // one cut.
  impl_->key.resize(32);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(impl_->cfg.port);
  ::inet_pton(AF_INET, impl_->cfg.address.c_str(), &a.sin_addr);
  socklen_t len = sizeof a;
  // getsockname() comes last because with port 0 the system picks the port at bind, and port() has
  // to report that one.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1024) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return;
  }
  // Set before the acceptor starts, since its loop reads the listener without a lock.
  impl_->listener = fd;
  impl_->port = ntohs(a.sin_port);
  impl_->acceptor = std::thread([p = impl_.get()] { p->accept_loop(); });
}

mptg_device::~mptg_device() { stop(); }

bool mptg_device::ok() const { return impl_->listener >= 0; }
std::uint16_t mptg_device::port() const { return impl_->port; }
const mptg_device_config& mptg_device::config() const { return impl_->cfg; }

// Returns a copy made under m, so the caller can inspect it while readers go on recording.
std::vector<mptg_message_seen> mptg_device::received() const {
  std::lock_guard<std::mutex> g(impl_->m);
  return impl_->seen;
}

std::vector<mptg_message_seen> mptg_device::received_kind(int kind) const {
  std::vector<mptg_message_seen> out;
  for (auto& s : received())
    if (s.kind == kind) out.push_back(s);
  return out;
}

int mptg_device::connections() const {
  std::lock_guard<std::mutex> g(impl_->m);
  return impl_->accepted;
}

// Frames from generated streams, downloads, playback and live media together, over all
// connections.
std::uint64_t mptg_device::frames_sent() const { return impl_->frames.load(); }

// Returns at once if enough messages are already there, and false when the time runs out first.
bool mptg_device::wait_for_messages(std::size_t n, int timeout_ms) const {
  std::unique_lock<std::mutex> lk(impl_->m);
  return impl_->cv.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] { return impl_->seen.size() >= n; });
}

// Counts over the whole record at each wake-up, so messages received before the call count too.
bool mptg_device::wait_for_kind(int kind, std::size_t n, int timeout_ms) const {
  std::unique_lock<std::mutex> lk(impl_->m);
  return impl_->cv.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] {
    return static_cast<std::size_t>(std::count_if(impl_->seen.begin(), impl_->seen.end(),
                                                  [kind](const mptg_message_seen& s) { return s.kind == kind; })) >= n;
  });
}

bool mptg_device::wait_for_connections(int n, int timeout_ms) const {
  std::unique_lock<std::mutex> lk(impl_->m);
  return impl_->cv.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] { return impl_->accepted >= n; });
}

std::vector<mptg_playback_open> mptg_device::playback_opens() const {
  std::lock_guard<std::mutex> g(impl_->m);
  return impl_->playback_seen;
}

bool mptg_device::wait_for_playback_opens(std::size_t n, int timeout_ms) const {
  std::unique_lock<std::mutex> lk(impl_->m);
  return impl_->cv.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] { return impl_->playback_seen.size() >= n; });
}

// Serves an already connected socket as if it had been accepted, with the same numbering and
// faults. It takes ownership of fd in both cases: after a stop the descriptor is closed and false
// returned.
bool mptg_device::adopt(int fd) {
  std::lock_guard<std::mutex> g(impl_->m);
  // Checked under m: stop() sets the flag before it takes m to copy the list, so a connection is
  // either in that copy or refused here.
  if (impl_->stopped.load()) {
    ::close(fd);
    return false;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  auto c = std::make_shared<connection>();
  c->fd = fd;
  c->index = ++impl_->accepted;
  c->faulty = impl_->cfg.fault != mptg_fault::none &&
              (impl_->cfg.fault_connections < 0 || c->index <= impl_->cfg.fault_connections);
  impl_->conns.push_back(c);
  c->reader = std::thread([p = impl_.get(), c] { p->serve(c); });
  impl_->cv.notify_all();
  return true;
}

// Ends all threads in a fixed order: acceptor, then readers and senders. Later calls return at
// once, so the destructor may follow an explicit stop. The records stay readable afterwards.
void mptg_device::stop() {
  if (impl_->stopped.exchange(true)) return;
  if (impl_->acceptor.joinable()) impl_->acceptor.join();
  // Copied so that m is free during the joins; a reader may still need it to record a message, and
  // holding it would deadlock.
  std::vector<std::shared_ptr<connection>> conns;
  {
    std::lock_guard<std::mutex> g(impl_->m);
    conns = impl_->conns;
  }
  // Wakes every connection before joining any: the flag frees waits on cv, the shutdown frees
  // blocked recv() and send() calls.
  for (auto& c : conns) {
    {
      std::lock_guard<std::mutex> g(c->m);
      c->closed = true;
      c->cv.notify_all();
    }
    ::shutdown(c->fd, SHUT_RDWR);
  }
  for (auto& c : conns) {
    // The reader goes first because it is the one that starts the sender. The descriptor is closed
    // after both, so its number cannot be reused while a thread still holds it.
    if (c->reader.joinable()) c->reader.join();
    if (c->sender.joinable()) c->sender.join();
    ::close(c->fd);
  }
  if (impl_->listener >= 0) ::close(impl_->listener);
}

}  // namespace testdevice

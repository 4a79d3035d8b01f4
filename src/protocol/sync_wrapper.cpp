// One blocking private-protocol connection of a synchronous job.
#include <algorithm>
#include <cstring>

#include "platform/platform.h"
#include "protocol/protocol.h"
#include "runtime/runtime.h"

namespace kavro {
namespace {

// Room in front of an assembled message for the outer head and the debug message.
constexpr std::size_t kHeadroom = 80;
// Only a first reservation; out_ grows past it when a message needs more.
constexpr std::size_t kSendBufferStart = 1104;
// Comes to 67 characters. SendMsg leaves out a longer debug text and still sends the message
// itself.
constexpr std::size_t kMaxDbgText = kHeadroom - 12 - 1;

// Modes 2 and 4 wrap each message in an envelope, SRP for 2 and GCM for 4. Mode 1 only scrambles
// and mode 0 sends plain.
bool secure(std::uint32_t mode) { return mode == 2 || mode == 4; }

// A NUL-terminated text inside [p, end): its length, or npos when no NUL is there.
std::size_t text_in(const std::uint8_t* p, const std::uint8_t* end) {
  // A start at the very end of the reply is a text without its NUL, not an empty one.
  if (p >= end) return std::string::npos;
  const void* nul = std::memchr(p, 0, static_cast<std::size_t>(end - p));
  return nul ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - p) : std::string::npos;
}

}  // namespace

void msgbuf_release(msgbuf& m) {
  delete[] m.heap;
  m.heap = nullptr;
  m.heap_size = 0;
}

// The credentials are borrowed, not copied, so they must outlive the wrapper. A null connection
// rules out the secure login.
QXSyncSocketWrapper::QXSyncSocketWrapper(const login_credentials* connection, const char* name)
    : SyncSocket(name), connection_(connection) {
  out_.reserve(kSendBufferStart);
}

QXSyncSocketWrapper::~QXSyncSocketWrapper() { srp_.clear(); }

int QXSyncSocketWrapper::send_output(const std::uint8_t* bytes, std::size_t length, std::uint32_t chunk,
                                     std::uint32_t sleep_ms) {
  auto send_part = [this](const std::uint8_t* p, std::size_t n) {
    return is_tcp() ? Send(p, static_cast<std::uint32_t>(n)) : SendTo(p, static_cast<std::uint32_t>(n));
  };
  // Pacing needs both values. 2500 bytes with a chunk of 1000 go out as 1000, 1000 and 500 with a
  // sleep after each of the first two; exactly 1000 bytes go out in one piece. On a datagram
  // socket each piece is a datagram of its own.
  if (chunk != 0 && sleep_ms != 0) {
    while (length > chunk) {
      if (!send_part(bytes, chunk)) return 0;
      bytes += chunk;
      length -= chunk;
      platform::sleep_ms(sleep_ms);
    }
  }
  return send_part(bytes, length);
}

// Assembles the message in out_ as headroom, envelope block, inner head, payload and seal tail.
// The headroom lets the outer head and the debug message be put in front afterwards without moving
// the body.
int QXSyncSocketWrapper::SendMsg(const msghead& head, const std::uint8_t* payload, bool login_probe,
                                 std::uint32_t chunk, std::uint32_t sleep_ms, bool with_dbg, const char* dbg_text) {
  // The layout below has no place for a head extension, so such heads are refused before any state
  // changes.
  if (ext_length(head.coding) != 0 || head.size > kMaxPayload || (head.size > 0 && payload == nullptr)) {
    debug_print("SendMsg: refused head main:%d, sub:%d, size:%u\n", head.main, head.sub, head.size);
    return 0;
  }
  const bool first = nothing_sent_yet_ != 0;
  const bool probe = first && login_probe;
  msghead h = head;
  if (probe) h.size += static_cast<std::uint32_t>(kLoginTrailerSize);
  // The first message of a connection settles plain or scrambled from its low two coding bits and
  // overwrites any mode set before. An envelope mode therefore has to be set after something has
  // been sent, as secure_login() does.
  if (first) secure_mode_ = (h.coding & 3u) ? 1 : 0;
  // Inside an envelope the inner message is not scrambled, so its head must not claim to be.
  if (secure(secure_mode_)) h.coding &= 0xFC;
  if (secure_mode_ == 4 && srp_.key_mode != 4) {
    debug_print("SendMsg: no session key for mode 4\n");
    return 0;
  }
  // One number serves the outer head and the seal. It advances for plain messages too, and stays
  // used when sealing fails.
  const std::uint32_t S = ++seq_;

  const std::size_t inner_len = kMsgHeadSize + h.size;
  const std::size_t block = secure_mode_ == 2 ? kSrpBlockSize : secure_mode_ == 4 ? kGcmBlockSize : 0;
  const std::size_t tail = secure_mode_ == 4 ? kGcmOverhead : 0;
  // The size must be exact, because the length to send is taken from the end of out_. Pointers
  // into it are formed only after this call, which may move the storage.
  out_.resize(kHeadroom + block + inner_len + tail);
  std::uint8_t* body = out_.data() + kHeadroom;
  std::uint8_t* inner = body + block;
  write_msghead(h, inner);
  if (head.size) std::memcpy(inner + kMsgHeadSize, payload, head.size);
  if (probe) write_login_probe_trailer(inner + kMsgHeadSize + head.size);

  std::uint8_t* start = body;
  if (secure_mode_ == 1) {
    scramble_message(inner, 0, h.size);
  } else if (secure_mode_ == 2 || secure_mode_ == 4) {
    msghead outer;
    outer.main = kMainEnvelope;
    outer.size = static_cast<std::uint32_t>(block + inner_len + tail);
    outer.seq = S;
    // The outer head goes into the last bytes of the headroom. It is written before sealing
    // because the GCM seal is handed this head along with the block.
    start = body - kMsgHeadSize;
    write_msghead(outer, start);
    const bool sealed =
        secure_mode_ == 2
            ? seal_srp_envelope({body, block + inner_len}, S, srp_.key(), srp_.iv())
            : seal_gcm_envelope(start, {body, block + inner_len + tail}, inner_len, S, 4, srp_.key());
    if (!sealed) {
      debug_print("SendMsg: envelope failed, main:%d, sub:%d\n", h.main, h.sub);
      return 0;
    }
  }

  // The debug message sits directly in front of the first message, so both leave in the same
  // send_output() call.
  if (first && with_dbg && dbg_text != nullptr && *dbg_text != '\0') {
    const std::size_t len = std::strlen(dbg_text);
    if (len <= kMaxDbgText) {
      start -= dbg_msg_size({dbg_text, len});
      write_dbg_msg({dbg_text, len}, start);
    }
  }
  return send_output(start, static_cast<std::size_t>(out_.data() + out_.size() - start), chunk, sleep_ms);
}

int QXSyncSocketWrapper::recv_stream_msg(msgbuf& m) {
  std::uint8_t raw[kMsgHeadSize];
  if (!Recv(raw, kMsgHeadSize)) return 0;
  // Bytes 0 and 1 are never scrambled, so the extension length and the scramble flag can be read
  // before decoding.
  const std::size_t ext = ext_length(raw[0]);
  const bool scrambled = is_scrambled(raw[0]);
  if (ext && !Recv(m.inline_area, static_cast<std::uint32_t>(ext))) return 0;
  // The head's fields after byte 1 and the extension are one scrambled region;
  // its permutation depends on its whole length, so both are read first.
  std::uint8_t region[kMsgHeadSize + 252];
  std::memcpy(region, raw, kMsgHeadSize);
  std::memcpy(region + kMsgHeadSize, m.inline_area, ext);
  if (scrambled) scramble_decode(region + 2, kMsgHeadSize - 2 + ext);
  const msghead h = *read_msghead({region, kMsgHeadSize});
  // Checked before the size is used for an allocation or a read.
  if (h.size > kMaxPayload) {
    debug_print("**************Msgbuf is not big enough, and data is too big(%d), type:%d, sub type:%d, size:%d, seq:%d\n",
                static_cast<int>(h.size), h.main, h.sub, static_cast<int>(h.size), static_cast<int>(h.seq));
    return 0;
  }
  m.head = h;
  std::memcpy(m.inline_area, region + kMsgHeadSize, ext);
  std::uint8_t* dst = m.inline_area + ext;
  // A small message keeps extension and payload together in the inline area. A larger one moves
  // only its payload to the heap; the extension stays inline. The block belongs to m even if the
  // read below fails, and the next RecvMsg() or msgbuf_release() frees it.
  if (ext + h.size > kMsgInline) {
    m.heap = new (std::nothrow) std::uint8_t[h.size]();
    if (m.heap == nullptr) return 0;
    m.heap_size = h.size;
    dst = m.heap;
  }
  if (!Recv(dst, h.size)) return 0;
  // The payload is a scrambled region separate from the head. Decoding depends on a region's
  // length, so the two cannot be decoded in one call.
  if (scrambled) scramble_decode(dst, h.size);
  return 1;
}

int QXSyncSocketWrapper::recv_datagram_msg(msgbuf& m) {
  // The datagram lands in the inline area and the head is then taken off its front.
  std::uint32_t len = static_cast<std::uint32_t>(kMsgInline);
  if (!RecvFrom(m.inline_area, &len)) return 0;
  // Also catches a datagram longer than the inline area, which RecvFrom() reports as success with
  // length 0.
  if (len < kMsgHeadSize) {
    debug_print("RecvMsg: datagram of %u bytes is no message\n", len);
    return 0;
  }
  std::uint8_t* d = m.inline_area;
  const std::size_t ext = ext_length(d[0]);
  // The extension must have arrived in full before decoding, which rewrites it in place.
  if (kMsgHeadSize + ext > len) return 0;
  const bool scrambled = is_scrambled(d[0]);
  if (scrambled) scramble_decode(d + 2, kMsgHeadSize - 2 + ext);
  const msghead h = *read_msghead({d, kMsgHeadSize});
  // Added in 64 bits so that a head claiming a size near 4 GiB cannot wrap round to a small sum.
  // Bytes after the message are ignored.
  if (kMsgHeadSize + ext + static_cast<std::uint64_t>(h.size) > len) {
    debug_print("RecvMsg: datagram of %u bytes, head says %u more\n", len, h.size);
    return 0;
  }
  if (scrambled) scramble_decode(d + kMsgHeadSize + ext, h.size);
  m.head = h;
  // Closes the gap left by the head, giving the same layout as a small stream message: extension
  // first, payload right behind it. Source and target overlap, hence memmove.
  std::memmove(m.inline_area, d + kMsgHeadSize, ext + h.size);
  return 1;
}

// Replaces the envelope in m by the message inside it, without a new allocation. secure_mode_
// picks the opener; the result is 0 when the envelope cannot be opened or the inner message does
// not fit.
int QXSyncSocketWrapper::open_envelope(msgbuf& m, const std::uint8_t* outer_raw, bool* seal_frames) {
  const std::size_t outer_ext = ext_length(m.head.coding);
  std::uint8_t* payload = m.payload();
  const std::size_t size = m.head.size;
  opened_inner inner{};
  envelope_error err;
  if (secure_mode_ == 4) {
    // The opener wants the outer head and its extension as one run of bytes, but they are held
    // apart by now.
    std::uint8_t outer[kMsgHeadSize + 252];
    std::memcpy(outer, outer_raw, kMsgHeadSize);
    std::memcpy(outer + kMsgHeadSize, m.inline_area, outer_ext);
    // A key agreed for mode 2 is not offered to the GCM opener.
    const std::uint8_t* key = srp_.key_mode == 4 ? srp_.key() : nullptr;
    err = open_gcm_envelope({outer, kMsgHeadSize + outer_ext}, {payload, size}, key, inner);
    if (seal_frames) *seal_frames = inner.seal_frames;
    if (err == envelope_error::decrypt || err == envelope_error::block_size) {
      debug_print("======aes256 msg decrypt failed\n");
      return 0;
    }
  } else {
    err = open_srp_envelope({payload, size}, srp_.key(), srp_.iv(), inner);
    if (err == envelope_error::block_size) {
      debug_print("===plome srp error:size:%d, main:%d, sub:%d, seq:%d\n",
                  size >= 4 ? static_cast<int>(load_le32(payload)) : 0, m.head.main, m.head.sub,
                  static_cast<int>(m.head.seq));
      return 0;
    }
    if (err == envelope_error::decrypt || err == envelope_error::digest) return 0;
  }
  if (err == envelope_error::misfit) {
    debug_print("======srp receive device msghead error\n");
    return 0;
  }
  const std::uint8_t* in = payload + inner.offset;
  const msghead ih = *read_msghead({in, kMsgHeadSize});
  const std::size_t iext = ext_length(ih.coding);
  // The inner message lies inside the outer payload, so it fits where that payload was.
  std::uint8_t ext_copy[252];
  // Set aside first, because moving the payload down may overwrite the extension where it lies.
  std::memcpy(ext_copy, in + kMsgHeadSize, iext);
  // A heap block stays in use even if the smaller inner message would fit inline, so the payload
  // begins where the outer one's block began.
  std::uint8_t* dst = m.heap ? m.heap : m.inline_area + iext;
  std::memmove(dst, in + kMsgHeadSize + iext, ih.size);
  std::memcpy(m.inline_area, ext_copy, iext);
  m.head = ih;
  return 1;
}

// Receives one message into m, replacing what it held, and opens it if it is an envelope. A result
// of 1 says that a message arrived; whether the device accepted the request is in its ack.
int QXSyncSocketWrapper::RecvMsg(msgbuf& m, bool* seal_frames) {
  // A heap part left from an earlier message is freed rather than lost.
  msgbuf_release(m);
  m.head = msghead{};
  std::memset(m.inline_area, 0, sizeof m.inline_area);
  nothing_received_yet_ = 0;
  const int got = is_tcp() ? recv_stream_msg(m) : recv_datagram_msg(m);
  if (!got) return 0;
  // On a connection without a secure mode an envelope is handed to the caller unopened.
  if (m.head.main != kMainEnvelope || !secure(secure_mode_)) return 1;
  std::uint8_t outer_raw[kMsgHeadSize];
  // The receiving paths keep only the parsed head, so its bytes are rebuilt here for the GCM
  // opener.
  write_msghead(m.head, outer_raw);
  return open_envelope(m, outer_raw, seal_frames);
}

// Sends one login step and waits for its answer. It returns 1 for a refusal too, so callers must
// look at the ack.
int QXSyncSocketWrapper::secure_exchange(std::uint16_t sub, const std::vector<std::uint8_t>& payload,
                                         msgbuf& reply) {
  msghead h;
  h.main = kMainSecureLogin;
  h.sub = sub;
  h.size = static_cast<std::uint32_t>(payload.size());
  if (!SendMsg(h, payload.data()) || !RecvMsg(reply)) return 0;
  // A refusal of a login step is the one device answer that leaves the
  // library's own error code on the thread.
  if (reply.head.ack == 50) platform::set_last_error(0xE1010052u);
  else if (reply.head.ack == 51) platform::set_last_error(0xE1010051u);
  return 1;
}

// Runs the two login steps and then sends the real request in the agreed envelope, all answers
// landing in reply. When the device refuses a step, the result is 1 with its ack in reply; 0 means
// a failed transfer, a malformed answer, a failed proof or an unusable mode.
int QXSyncSocketWrapper::secure_login(const msghead& head, const std::uint8_t* payload, msgbuf& reply,
                                      bool with_dbg, const char* dbg_text, bool* seal_frames,
                                      std::uint32_t device_mode, bool have_device_mode) {
  if (connection_ == nullptr) return 0;
  // The login steps always travel in plain; a repeated login on a secure
  // connection must not go out under the key that start() has just cleared.
  secure_mode_ = 0;
  const std::string identity = srp6_identity(connection_->user_name());
  if (!srp_.start(identity, connection_->password(), "1024")) return 0;

  // Step 1: A and the identity.
  const std::string& A = srp_.A_text();
  // The 14 extra bytes are three 4-byte length fields and two NULs. With 256 digits of A and 64 of
  // identity the step is 334 bytes; its fields hold 334, 257 and 65, as the text lengths count the
  // NUL.
  std::vector<std::uint8_t> step(A.size() + identity.size() + 14);
  store_le32(step.data(), static_cast<std::uint32_t>(step.size()));
  store_le32(step.data() + 4, static_cast<std::uint32_t>(A.size() + 1));
  std::memcpy(step.data() + 8, A.data(), A.size() + 1);
  std::uint8_t* p = step.data() + 8 + A.size() + 1;
  store_le32(p, static_cast<std::uint32_t>(identity.size() + 1));
  std::memcpy(p + 4, identity.c_str(), identity.size() + 1);
  if (!secure_exchange(kSubSecureStep1, step, reply)) return 0;
  if (reply.head.ack != 0) return 1;

  // The device's B and salt.
  const std::uint8_t* rp = reply.payload();
  const std::uint8_t* end = rp + reply.head.size;
  // Twelve bytes cover the three 4-byte fields: one at the front, one before B and one before the
  // salt.
  if (reply.head.size < 12) return 0;
  const std::uint32_t b_len = load_le32(rp + 4);
  const std::size_t B_len = text_in(rp + 8, end);
  // b_len only locates the salt; B itself ends at its NUL. With b_len = 257 the salt text starts
  // at offset 269, and the bound keeps that start inside the reply.
  if (B_len == std::string::npos || b_len > reply.head.size - 12) return 0;
  const std::size_t s_len = text_in(rp + 12 + b_len, end);
  if (s_len == std::string::npos) return 0;
  const std::string B(reinterpret_cast<const char*>(rp + 8), B_len);
  const std::string salt(reinterpret_cast<const char*>(rp + 12 + b_len), s_len);
  std::string M1;
  if (!srp_.compute(B, salt, M1)) return 0;

  // Step 2: the client's proof.
  step.assign(M1.size() + 9, 0);
  store_le32(step.data(), static_cast<std::uint32_t>(step.size()));
  store_le32(step.data() + 4, static_cast<std::uint32_t>(M1.size() + 1));
  std::memcpy(step.data() + 8, M1.c_str(), M1.size() + 1);
  if (!secure_exchange(kSubSecureStep2, step, reply)) return 0;
  if (reply.head.ack != 0) return 1;

  const std::uint8_t* mp = reply.payload();
  const std::size_t M2_len = reply.head.size >= 8 ? text_in(mp + 8, mp + reply.head.size) : std::string::npos;
  // verify() also fills the key and IV, so nothing may be sealed before it succeeds. The ack is
  // overwritten so that the caller can tell a wrong proof from a broken connection.
  if (M2_len == std::string::npos || !srp_.verify(reinterpret_cast<const char*>(mp + 8), M2_len)) {
    reply.head.ack = kAckProofMismatch;
    return 0;
  }
  const std::uint32_t mode = have_device_mode ? device_mode : connection_->get_secure_mode();
  if (!secure(mode)) {
    debug_print("secure login: device asks for mode %u\n", mode);
    return 0;
  }
  // Both are set together and only after the proof: SendMsg() refuses mode 4 unless key_mode
  // agrees.
  secure_mode_ = mode;
  srp_.key_mode = mode;
  return SendMsg(head, payload, false, 0, 0, with_dbg, dbg_text) && RecvMsg(reply, seal_frames);
}

// Sends a request and receives its answer by one of three routes: a direct exchange, a login that
// first probes the device, or a secure login started at once because the connection's own settings
// ask for it.
int QXSyncSocketWrapper::Transact(const msghead& head, const std::uint8_t* payload, msgbuf& reply, bool with_dbg,
                                  const char* dbg_text, bool* seal_frames) {
  // Read now, since receiving the reply clears the flag.
  const bool first_reply = nothing_received_yet_ != 0;
  const bool login = is_login_family(head.main);
  auto take_mode_from_reply = [&] {
    // The first reply shows whether the device scrambles, and later messages follow it.
    if (first_reply) secure_mode_ = (reply.head.coding & 3u) ? 1 : 0;
  };

  int result;
  // A conversation that has completed its secure login stays in its envelope:
  // logging in again would send the steps under the key a new start clears.
  if (connection_ == nullptr || secure(secure_mode_) || (!login && !secure(connection_->get_secure_mode()))) {
    if (!SendMsg(head, payload, false, 0, 0, with_dbg, dbg_text) || !RecvMsg(reply, seal_frames)) return 0;
    take_mode_from_reply();
    return 1;
  }
  if (login) {
    // The probe carries no credentials: user name and password travel only
    // after the device has said whether it wants the secure login.
    std::vector<std::uint8_t> probe(payload ? payload : nullptr, payload ? payload + head.size : nullptr);
    // Only the copy is blanked; secure_login() still needs the untouched payload. A 40-byte
    // payload is zeroed whole, and a 600-byte one with sub 621 keeps its last 88 bytes.
    const std::size_t blank = std::min<std::size_t>(probe.size(), head.sub == 621 ? 512 : 72);
    std::fill_n(probe.begin(), blank, 0);
    if (!SendMsg(head, probe.data(), true, 0, 0, with_dbg, dbg_text) || !RecvMsg(reply)) return 0;
    // With another ack the device has answered the login itself, and that answer is final.
    if (reply.head.ack != kAckSecureLogin) {
      take_mode_from_reply();
      return 1;
    }
    // A reply too short to name a mode gives 0, which secure_login() turns down after the proof.
    const std::uint32_t device_mode = reply.head.size >= 8 ? load_le32(reply.payload() + 4) : 0;
    // The debug text was already offered with the probe, so it is not passed again.
    result = secure_login(head, payload, reply, false, nullptr, seal_frames, device_mode, true);
  } else {
    result = secure_login(head, payload, reply, with_dbg, dbg_text, seal_frames, 0, false);
  }
  // These two acks are renumbered only after a secure login; the direct exchange and a finished
  // probe return them unchanged.
  if (reply.head.ack == 11) reply.head.ack = 10004;
  else if (reply.head.ack == 12) reply.head.ack = 10005;
  return result;
}

// Cuts a frame into packs of at most kPackSlot bytes, each with its own head, and stops at the
// first failed send. It uses Send() without an address, so a datagram socket must be connected.
int QXSyncSocketWrapper::SendFramePacks(const std::uint8_t* frame) {
  if (frame == nullptr) return 0;
  const std::uint32_t data_len = frame_data_length_at(frame);
  if (data_len > kMaxPayload) return 0;
  const std::size_t L = kFrameHeadSize + data_len;
  packhead ph;
  // Rounds up: one byte more than two full slots makes three packs.
  ph.PackNum = static_cast<std::uint16_t>((L + kPackSlot - 1) / kPackSlot);
  ph.frame_no = frame_no_at(frame);
  out_.resize(kPackHeadSize + kPackSlot);
  for (std::size_t off = 0; off < L; off += kPackSlot) {
    ph.PackSize = static_cast<std::uint16_t>(std::min(kPackSlot, L - off));
    write_packhead(ph, out_.data());
    std::memcpy(out_.data() + kPackHeadSize, frame + off, ph.PackSize);
    if (!Send(out_.data(), static_cast<std::uint32_t>(kPackHeadSize + ph.PackSize))) return 0;
    ++ph.PackNo;
  }
  return 1;
}

int QXSyncSocketWrapper::RecvPack(std::uint8_t* buf, std::size_t capacity, std::size_t* length) {
  // With this much room guaranteed, the stream path needs no further capacity checks.
  if (buf == nullptr || capacity < kMaxPackBytes) return 0;
  std::size_t total = 0;
  if (is_tcp()) {
    nothing_received_yet_ = 0;
    if (!Recv(buf, kPackHeadSize)) return 0;
    const std::size_t ext = ext_length(buf[0]);
    if (ext && !Recv(buf + kPackHeadSize, static_cast<std::uint32_t>(ext))) return 0;
    const std::uint16_t size = load_le16(buf + 10);
    if (size > kMaxPackData) return 0;
    if (!Recv(buf + kPackHeadSize + ext, size)) return 0;
    total = kPackHeadSize + ext + size;
  } else {
    std::uint32_t len = static_cast<std::uint32_t>(std::min<std::size_t>(capacity, 8460));
    if (!RecvFrom(buf, &len)) return 0;
    // A datagram must hold exactly one pack, neither shorter nor longer than its head says. The
    // length test comes first so that the head is not read from a datagram too short to have one.
    if (len < kPackHeadSize || len != kPackHeadSize + ext_length(buf[0]) + load_le16(buf + 10)) return 0;
    total = len;
  }
  const packhead h = *read_packhead({buf, kPackHeadSize});
  // For type 0 the pack number must run from 0 to PackNum - 1, which also refuses a PackNum of 0.
  if (h.PackType == 0 && (h.PackNo >= h.PackNum || h.PackSize > kMaxPackData)) {
    debug_print("***Invalid pack PackType:%d, PackNum:%d, PackNo:%d, PackSize:%d***\n", 0, h.PackNum, h.PackNo,
                h.PackSize);
    return 0;
  }
  if (length) *length = total;
  return 1;
}

// Sends a frame as a message inside an envelope message. Without a seal the block is still
// written, because RecvSecureFrame() expects it in front of the inner head.
int QXSyncSocketWrapper::SendSecureFrame(const std::uint8_t* frame, bool seal) {
  if (frame == nullptr) return 0;
  const std::uint32_t data_len = frame_data_length_at(frame);
  if (data_len > kMaxPayload) return 0;
  if (seal && srp_.key_mode != 4) return 0;
  msghead inner;
  inner.size = static_cast<std::uint32_t>(kFrameHeadSize + data_len);
  inner.seq = next_msg_seq();
  const std::uint32_t S = ++seq_;
  const std::size_t inner_len = kMsgHeadSize + inner.size;
  const std::size_t tail = seal ? kGcmOverhead : 0;
  out_.resize(kHeadroom + kGcmBlockSize + inner_len + tail);
  std::uint8_t* body = out_.data() + kHeadroom;
  write_msghead(inner, body + kGcmBlockSize);
  std::memcpy(body + kGcmBlockSize + kMsgHeadSize, frame, inner.size);
  msghead outer;
  outer.main = kMainEnvelope;
  outer.size = static_cast<std::uint32_t>(kGcmBlockSize + inner_len + tail);
  outer.seq = S;
  std::uint8_t* start = body - kMsgHeadSize;
  write_msghead(outer, start);
  if (seal) {
    if (!seal_gcm_envelope(start, {body, kGcmBlockSize + inner_len + tail}, inner_len, S, secure_mode_, srp_.key()))
      return 0;
  } else {
    write_gcm_block(body, S, secure_mode_, 0);
  }
  // Everything from the outer head to the end of out_; only the unused headroom is left out.
  const std::size_t n = out_.size() - (kHeadroom - kMsgHeadSize);
  return is_tcp() ? Send(start, static_cast<std::uint32_t>(n)) : SendTo(start, static_cast<std::uint32_t>(n));
}

// Reads one envelope from the stream into the assembler's buffer and opens it in place. The frame
// is not copied out: on success frame_offset and frame_length say where it lies.
int QXSyncSocketWrapper::RecvSecureFrame(frame_assembler& frames, msghead* head_out,
                                         std::uint32_t* sealed_size_out) {
  if (sealed_size_out) *sealed_size_out = 0;
  nothing_received_yet_ = 0;
  std::uint8_t raw[kMsgHeadSize];
  if (!Recv(raw, kMsgHeadSize)) return 0;
  const msghead outer = *read_msghead({raw, kMsgHeadSize});
  if (outer.main != kMainEnvelope) return 0;
  // An offset left from an earlier frame must not survive a failure further down.
  frames.frame_offset = 0;
  if (outer.size > kMaxPayload) return 0;
  if (outer.size > frames.capacity || frames.buffer == nullptr) {
    if (!frame_assembler_reserve(frames, outer.size)) return 0;
  }
  if (!Recv(frames.buffer, outer.size)) return 0;
  std::uint8_t* buf = frames.buffer;
  const std::uint32_t size = outer.size;
  // The block is additional data of the seal and must be whole; the inner
  // message must begin inside what arrived.
  if (size < kGcmBlockSize) return 0;
  const std::uint32_t block_size = load_le32(buf);
  const std::uint32_t sealed_size = load_le32(buf + 8);
  // The block may be longer than kGcmBlockSize but must leave something behind it. This also keeps
  // the subtraction in the sealed size check from wrapping.
  if (block_size < kGcmBlockSize || block_size >= size) return 0;
  std::uint32_t inner_at = block_size;
  std::uint32_t inner_end = size;
  bool open_failed = false;
  if (sealed_size != 0) {
    if (sealed_size > size - block_size) return 0;
    if (sealed_size_out) *sealed_size_out = sealed_size;
    std::uint8_t* sealed = buf + block_size;
    const std::uint8_t* key = srp_.key_mode == 4 ? srp_.key() : nullptr;
    // Decrypts over its own input, with the outer head and the first kGcmBlockSize bytes of the
    // block as additional data. The head must be the bytes as received, so raw is kept unchanged.
    const std::uint64_t plain =
        aes256gcm_open(key, key ? 32 : 0, sealed, sealed_size, sealed, sealed_size, {{raw, kMsgHeadSize}, {buf, kGcmBlockSize}});
    if (plain == 0) {
      debug_print("======aes256 frame decrypt failed\n");
      open_failed = true;
    } else {
      // The plain text starts where the sealed bytes did; moving it up by the overhead makes it
      // end where the sealed part ended, matching inner_at and inner_end.
      std::memmove(sealed + kGcmOverhead, sealed, plain);
      inner_at = block_size + static_cast<std::uint32_t>(kGcmOverhead);
      inner_end = block_size + sealed_size;
    }
  }
  // Filled before the remaining checks, so head_out may have changed even when the result is 0.
  if (head_out && inner_end - inner_at >= kMsgHeadSize) *head_out = *read_msghead({buf + inner_at, kMsgHeadSize});
  if (open_failed) return 0;
  // The frame's head and all its data must lie inside what arrived.
  const std::uint64_t frame_at = static_cast<std::uint64_t>(inner_at) + kMsgHeadSize;
  // The frame's head must be inside before its length field can be read; the sums are 64-bit so
  // that a huge length cannot wrap.
  if (frame_at + kFrameHeadSize > inner_end) return 0;
  const std::uint64_t frame_len = static_cast<std::uint64_t>(frame_data_length_at(buf + frame_at)) + kFrameHeadSize;
  if (frame_at + frame_len > inner_end) {
    debug_print("RecvSecureFrame: frame of %llu bytes in %u\n", static_cast<unsigned long long>(frame_len),
                inner_end - static_cast<std::uint32_t>(frame_at));
    return 0;
  }
  frames.frame_offset = static_cast<std::uint32_t>(frame_at);
  frames.frame_length = static_cast<std::uint32_t>(frame_len);
  return 1;
}

// Either part may be absent. Both go out in one Send(), and length is not compared with the size
// in the head.
int QXSyncSocketWrapper::SendHeadAndPayload(const msghead* head, const std::uint8_t* payload, std::uint32_t length) {
  out_.clear();
  if (head) {
    out_.resize(kMsgHeadSize);
    write_msghead(*head, out_.data());
  }
  if (payload && length > 0) out_.insert(out_.end(), payload, payload + length);
  return Send(out_.data(), static_cast<std::uint32_t>(out_.size()));
}

}  // namespace kavro

// The device's own message protocol: wire codecs (message heads, login request,
// envelopes, media packs, secure frames), packet buffers and AES-256-GCM
// sealing, frame assembly and parameter lists, the blocking socket and the
// synchronous protocol connection. The codecs are pure functions over byte
// spans; only SyncSocket and QXSyncSocketWrapper do I/O.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/scramble.h"
#include "protocol/srp6/srp6.h"

struct addrinfo;

namespace kavro {

// What a synchronous connection reads of the device connection it works for:
// the login strings for the SRP-6 login and the security mode the control
// connection settled on. The connection handle provides it.
class login_credentials {
 public:
  virtual const std::string& user_name() const = 0;
  virtual const std::string& password() const = 0;
  virtual std::uint8_t get_secure_mode() const = 0;

 protected:
  ~login_credentials() = default;
};

// ---------------------------------------------------------------------------
// Little-endian fields
// ---------------------------------------------------------------------------

inline std::uint16_t load_le16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t load_le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline std::uint64_t load_le64(const std::uint8_t* p) {
  return static_cast<std::uint64_t>(load_le32(p)) | (static_cast<std::uint64_t>(load_le32(p + 4)) << 32);
}
inline void store_le16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void store_le32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void store_le64(std::uint8_t* p, std::uint64_t v) {
  store_le32(p, static_cast<std::uint32_t>(v));
  store_le32(p + 4, static_cast<std::uint32_t>(v >> 32));
}

// ---------------------------------------------------------------------------
// Media frame head (the 40 bytes in front of every media frame)
// ---------------------------------------------------------------------------

inline constexpr std::size_t kFrameHeadSize = 40;

struct MediaFrameHead {
  std::array<char, 4> Magic{{'Q', 'X', 'F', 'm'}};
  std::uint8_t FrameType = 0;
  std::uint8_t Codec = 0;
  std::uint8_t Extra = 0;
  std::uint8_t Flags = 0;
  std::uint32_t FrameNo = 0;
  std::uint32_t Length = 0;  // payload bytes after the head
  std::uint64_t TimeUs = 0;
  std::uint64_t Value = 0;
  std::array<std::uint8_t, 8> Format{};  // video: u16 width, u16 height, u8 rate; audio: u32 rate, u8 ch, u8 bits, u16 block

  // The format bytes by frame kind: video ('I', 'P', 'V') or audio ('A').
  std::uint16_t Width() const { return load_le16(Format.data()); }
  std::uint16_t Height() const { return load_le16(Format.data() + 2); }
  std::uint8_t FrameRate() const { return Format[4]; }
  std::uint32_t SampleRate() const { return load_le32(Format.data()); }
  std::uint8_t Channels() const { return Format[4]; }
  std::uint8_t Bits() const { return Format[5]; }
  std::uint16_t BlockSize() const { return load_le16(Format.data() + 6); }
  void SetWidth(std::uint16_t v) { store_le16(Format.data(), v); }
  void SetHeight(std::uint16_t v) { store_le16(Format.data() + 2, v); }
  void SetFrameRate(std::uint8_t v) { Format[4] = v; }
  void SetSampleRate(std::uint32_t v) { store_le32(Format.data(), v); }
  void SetChannels(std::uint8_t v) { Format[4] = v; }
  void SetBits(std::uint8_t v) { Format[5] = v; }
  void SetBlockSize(std::uint16_t v) { store_le16(Format.data() + 6, v); }
  bool is_video() const { return FrameType == 'I' || FrameType == 'P' || FrameType == 'V'; }
  bool is_audio() const { return FrameType == 'A'; }
};

// Frame types and the magic words of a frame head.
inline constexpr std::uint8_t kFrameTypeI = 'I';  // key frame
inline constexpr std::uint8_t kFrameTypeP = 'P';  // predicted frame
inline constexpr std::uint8_t kFrameTypeV = 'V';  // key frame that needs the last 'I' frame first
inline constexpr std::uint8_t kFrameTypeA = 'A';  // audio
inline constexpr char kFrameMagic[4] = {'Q', 'X', 'F', 'm'};
inline constexpr char kFrameMagicEnciphered[4] = {'Q', 'X', 'F', 'e'};  // only inside a private record file
inline constexpr std::uint8_t kFrameFlagDiscontinuity = 0x01;

// Codec ids as the containers act on them, read by frame kind. Video ids other
// than the H.265 and H.264 ones are stored as H.264 without start-code rewriting.
inline constexpr std::uint8_t kVideoCodecH265 = 7;
inline constexpr std::uint8_t kVideoCodecH265Alt = 8;
inline constexpr std::uint8_t kVideoCodecH264 = 1;
inline constexpr std::uint8_t kVideoCodecH264Alt2 = 2;
inline constexpr std::uint8_t kVideoCodecH264Alt9 = 9;
inline constexpr std::uint8_t kVideoCodecH264Alt10 = 10;
inline constexpr bool is_h265_codec(std::uint8_t c) { return c == 7 || c == 8; }
inline constexpr bool is_h264_codec(std::uint8_t c) { return c == 1 || c == 2 || c == 9 || c == 10; }

inline constexpr std::uint8_t kAudioCodecPcm16 = 0;
inline constexpr std::uint8_t kAudioCodecAlaw = 1;   // G.711 A-law
inline constexpr std::uint8_t kAudioCodecUlaw = 2;   // G.711 mu-law
inline constexpr std::uint8_t kAudioCodecImaAdpcm = 3;  // and 35; 4-byte block head + codes
inline constexpr std::uint8_t kAudioCodecImaAdpcmAlt = 35;
inline constexpr std::uint8_t kAudioCodecG726_16 = 4;  // and 36
inline constexpr std::uint8_t kAudioCodecG726_24 = 5;  // and 37
inline constexpr std::uint8_t kAudioCodecG726_32 = 6;  // and 38
inline constexpr std::uint8_t kAudioCodecG726_40 = 7;  // and 39
inline constexpr std::uint8_t kAudioCodecAac = 10;    // with 7-byte ADTS heads
inline constexpr std::uint8_t kAudioCodecFlac = 200;  // made by the MP4 writer's audio path; never sent by a device
inline constexpr bool is_ima_adpcm_codec(std::uint8_t c) { return c == 3 || c == 35; }
// G.726 bit rate in kbit/s (16, 24, 32, 40), 0 for any other codec.
inline constexpr std::uint32_t g726_kbits(std::uint8_t c) {
  if (c >= 4 && c <= 7) return 16u + 8u * (c - 4u);
  if (c >= 36 && c <= 39) return 16u + 8u * (c - 36u);
  return 0;
}

std::optional<MediaFrameHead> read_frame_head(std::span<const std::uint8_t> in);
void write_frame_head(const MediaFrameHead& h, std::uint8_t* out);
// Frame type byte and data length of a frame head at p (40 bytes must be there).
inline std::uint8_t frame_type_at(const std::uint8_t* p) { return p[4]; }
inline std::uint32_t frame_no_at(const std::uint8_t* p) { return load_le32(p + 8); }
inline std::uint32_t frame_data_length_at(const std::uint8_t* p) { return load_le32(p + 12); }
inline bool is_key_frame_type(std::uint8_t t) { return t == 'I' || t == 'V'; }

// ---------------------------------------------------------------------------
// Message heads
// ---------------------------------------------------------------------------

inline constexpr std::size_t kMsgHeadSize = 16;
inline constexpr std::uint32_t kMaxPayload = 0x1000000;  // 16 MiB

struct msghead {
  std::uint8_t coding = 0;  // bits 0-1 encoding (2 scrambled), bits 2-7 extension words
  std::uint8_t reserved = 0;
  std::uint16_t ack = 0;
  std::uint16_t main = 0;
  std::uint16_t sub = 0;
  std::uint32_t size = 0;  // payload bytes after the extension
  std::uint32_t seq = 0;
};

inline std::size_t ext_length(std::uint8_t coding) { return coding & 0xFCu; }
inline bool is_scrambled(std::uint8_t coding) { return (coding & 0x03u) == 2; }

// Reads one head; fails when fewer than 16 bytes are given.
std::optional<msghead> read_msghead(std::span<const std::uint8_t> in);
void write_msghead(const msghead& h, std::uint8_t* out);

// The process-wide message counter of senders outside a control connection.
extern std::atomic<std::uint32_t> gMsgSeq;
inline std::uint32_t next_msg_seq() { return gMsgSeq.fetch_add(1) + 1; }

// Device statuses and special commands.
inline constexpr std::uint16_t kAckSecureLogin = 10000;
inline constexpr std::uint16_t kAckProofMismatch = 10002;
inline constexpr std::uint16_t kMainSecureLogin = 10000;
inline constexpr std::uint16_t kSubSecureStep1 = 10001;
inline constexpr std::uint16_t kSubSecureStep2 = 10002;
inline constexpr std::uint16_t kMainEnvelope = 10003;

// Scrambles (or unscrambles) a whole message in place: head bytes 2 through the
// end of the extension, then `payload_len` payload bytes. `msg` must hold them.
void scramble_message(std::uint8_t* msg, std::size_t ext_len, std::size_t payload_len);
void unscramble_message(std::uint8_t* msg, std::size_t ext_len, std::size_t payload_len);

// ---------------------------------------------------------------------------
// Login request and its probe trailer
// ---------------------------------------------------------------------------

inline constexpr std::size_t kLoginRequestSize = 96;
inline constexpr std::size_t kLoginTrailerSize = 272;

std::uint16_t login_main_for_oem(std::uint32_t oem_type);
bool is_login_family(std::uint16_t main);
void write_login_probe_trailer(std::uint8_t* out);  // 272 bytes
std::vector<std::uint8_t> build_login_request(std::uint32_t login_value, std::uint32_t oem_type,
                                              std::uint8_t login_byte, std::string_view user,
                                              std::string_view password, bool with_trailer);

// ---------------------------------------------------------------------------
// P2P debug message: "QXP2PMSG", u32 text length + 1, text, NUL
// ---------------------------------------------------------------------------

inline std::size_t dbg_msg_size(std::string_view text) { return 12 + text.size() + 1; }
void write_dbg_msg(std::string_view text, std::uint8_t* out);

// ---------------------------------------------------------------------------
// AES-256-GCM in the wire layout: ciphertext, 12-byte IV, 16-byte tag
// ---------------------------------------------------------------------------

inline constexpr std::size_t kGcmOverhead = 28;

struct aad_part {
  const std::uint8_t* data;
  std::size_t size;
};

// Output length (in_len + 28) or 0. in and out may be the same place.
std::uint64_t aes256gcm_seal(const std::uint8_t* key, std::size_t key_len, const std::uint8_t* in,
                             std::size_t in_len, std::uint8_t* out, std::size_t out_cap,
                             std::initializer_list<aad_part> aad);
// Plaintext length (in_len - 28) or 0 on any failure, a tag mismatch included.
std::uint64_t aes256gcm_open(const std::uint8_t* key, std::size_t key_len, const std::uint8_t* in,
                             std::size_t in_len, std::uint8_t* out, std::size_t out_cap,
                             std::initializer_list<aad_part> aad);

// ---------------------------------------------------------------------------
// Secure envelopes
// ---------------------------------------------------------------------------

inline constexpr std::size_t kSrpBlockSize = 400;
inline constexpr std::size_t kGcmBlockSize = 272;

// Mode 2. `region` holds a 400-byte block followed by the inner message; fills
// the block (seq, digest text) and encrypts block and inner message in place
// with AES-128-OFB under key[0..15] and iv[0..15].
bool seal_srp_envelope(std::span<std::uint8_t> region, std::uint32_t seq, const std::uint8_t* key16,
                       const std::uint8_t* iv16);

struct opened_inner {
  std::size_t offset;  // of the inner message (head first) within the payload
  std::size_t length;  // inner head, extension and payload
  bool seal_frames = false;
};

enum class envelope_error { none, decrypt, misfit, block_size, digest };

// Mode 2: decrypts `payload` in place and checks block size, fit and digest.
envelope_error open_srp_envelope(std::span<std::uint8_t> payload, const std::uint8_t* key16,
                                 const std::uint8_t* iv16, opened_inner& out);

// Mode 4. Writes the 272-byte block at region[0] (seq, mode, sealed size) and
// seals the inner message at region[272 .. 272+inner_len) in place, appending
// IV and tag; `outer_head` (16 bytes, already written) and the block are the
// additional data. `region` must hold 272 + inner_len + 28 bytes.
bool seal_gcm_envelope(const std::uint8_t* outer_head, std::span<std::uint8_t> region, std::size_t inner_len,
                       std::uint32_t seq, std::uint32_t mode, const std::uint8_t* key32);
// Writes an unsealed block (secure frames sent in clear).
void write_gcm_block(std::uint8_t* block, std::uint32_t seq, std::uint32_t mode, std::uint32_t sealed_size);

// Mode 4: opens the sealed data of `payload` (which starts with the block) in
// place; `outer` is the received outer head with its extension.
envelope_error open_gcm_envelope(std::span<const std::uint8_t> outer, std::span<std::uint8_t> payload,
                                 const std::uint8_t* key32, opened_inner& out);

// ---------------------------------------------------------------------------
// Media packs
// ---------------------------------------------------------------------------

inline constexpr std::size_t kPackHeadSize = 12;
inline constexpr std::size_t kPackSlot = 1400;
inline constexpr std::size_t kPackSlotLarge = 8192;
inline constexpr std::size_t kMaxPackData = 8192;
inline constexpr std::size_t kMaxPackBytes = kPackHeadSize + 252 + kMaxPackData;  // 8456

struct packhead {
  std::uint8_t coding = 0;  // bits 2-7 extension words; bits 0-1 slot size (0: 1400, else 8192)
  std::uint8_t PackType = 0;
  std::uint16_t PackNum = 0;
  std::uint32_t frame_no = 0;
  std::uint16_t PackNo = 0;
  std::uint16_t PackSize = 0;
};

std::optional<packhead> read_packhead(std::span<const std::uint8_t> in);
void write_packhead(const packhead& h, std::uint8_t* out);
inline std::size_t pack_slot_size(std::uint8_t coding) { return (coding & 3u) ? kPackSlotLarge : kPackSlot; }

// A pack as received: its head and its data (the extension skipped).
struct pack_view {
  packhead head;
  std::span<const std::uint8_t> data;
};
// Parses one whole pack (head, extension, data); the bytes must be exactly one pack.
std::optional<pack_view> parse_pack(std::span<const std::uint8_t> in);

// ---------------------------------------------------------------------------
// Packet buffers
// ---------------------------------------------------------------------------

struct packet_buffer {
  std::uint8_t* data = nullptr;
  std::uint64_t read = 0;
  std::uint64_t write = 0;
  std::uint64_t capacity = 0;

  packet_buffer() = default;
  packet_buffer(const packet_buffer&) = delete;
  packet_buffer& operator=(const packet_buffer&) = delete;
  ~packet_buffer();
  std::uint64_t unread() const { return write - read; }
};

inline constexpr int kBufferOk = 0;
inline constexpr int kBufferCopyFailed = -1;
inline constexpr int kBufferNoMemory = -10;

int buffer_reserve(packet_buffer& b, std::uint64_t n);
int buffer_append(packet_buffer& b, const void* bytes, std::uint64_t n);
void buffer_free(packet_buffer& b);
// The capacity class that holds n bytes (n itself above 1 MiB), 0 when too large.
std::uint64_t buffer_class_for(std::uint64_t n);

// ---------------------------------------------------------------------------
// Frame assembly
// ---------------------------------------------------------------------------

struct frame_assembler {
  std::uint8_t* buffer = nullptr;
  std::uint32_t capacity = 0;
  std::uint32_t completed = 1;
  std::uint32_t frame_number = 0;
  std::uint32_t last_key_frame_number = 0;
  std::uint16_t PackNum = 0;
  std::uint16_t missing = 0;
  std::uint32_t frame_length = 0;
  std::uint32_t wait_for_key = 0;
  std::uint32_t frame_offset = 0;
  // Which packs of the current frame arrived, so that a repeated pack cannot
  // complete a frame that still has a hole.
  std::vector<std::uint64_t> arrived;
  std::uint32_t slot = 0;  // slot size of the current frame

  frame_assembler() = default;
  frame_assembler(const frame_assembler&) = delete;
  frame_assembler& operator=(const frame_assembler&) = delete;
  ~frame_assembler();
  // The whole frame (head and data) once add_pack returned 1.
  std::span<const std::uint8_t> frame() const { return {buffer + frame_offset, frame_length}; }
};

int frame_assembler_add_pack(frame_assembler& a, const pack_view& pack);
void frame_assembler_release(frame_assembler& a);
// Makes room for `size` bytes (page-backed block); false when it cannot.
bool frame_assembler_reserve(frame_assembler& a, std::uint32_t size);

// ---------------------------------------------------------------------------
// Parameter lists
// ---------------------------------------------------------------------------

using param_callback = void (*)(const std::uint8_t* record, void* context);
using param_callback_stride = void (*)(const std::uint8_t* record, void* context, std::uint32_t stride);

// A new list block (u32 body, header, u32 L, elements); null and total 0 when
// there is nothing to build. Elements are `count` records of the first one's size.
std::vector<std::uint8_t> build_param_list(const std::uint8_t* header, const std::uint8_t* elements,
                                           std::uint32_t count, std::uint32_t* total);
int get_param_list(const std::uint8_t* list, std::uint32_t length, std::uint32_t wanted_header,
                   param_callback header_cb, std::uint32_t wanted_element, param_callback element_cb, void* context,
                   std::uint32_t kind);
int get_param_array(const std::uint8_t* reply, std::uint32_t length, std::uint8_t* header_out,
                    std::uint32_t wanted_header, param_callback header_cb, std::uint32_t wanted_element,
                    param_callback element_cb, void* context);
int walk_param_records_56(std::uint8_t* array, std::uint32_t total, param_callback cb, void* context);
int walk_param_records_76(std::uint8_t* array, std::uint32_t total, param_callback_stride cb, void* context);
int walk_param_records_12(std::uint8_t* array, std::uint32_t total, param_callback cb, void* context);

// A record converted to `wanted` bytes: in place (size field lowered) when long
// enough, else a zeroed copy held by `storage`. Null when the record is unusable.
const std::uint8_t* resize_param_record(std::uint8_t* record, std::uint32_t record_len, std::uint32_t wanted,
                                        std::uint32_t kind, std::vector<std::uint8_t>& storage);

// ---------------------------------------------------------------------------
// Blocking socket
// ---------------------------------------------------------------------------

namespace SocketAddr {
int FindAddr(addrinfo** list, const char* host, std::uint16_t port, bool is_tcp);
}

class SyncSocket {
 public:
  explicit SyncSocket(const char* name = nullptr);
  virtual ~SyncSocket();
  SyncSocket(const SyncSocket&) = delete;
  SyncSocket& operator=(const SyncSocket&) = delete;

  int Socket(const char* host, std::uint16_t port, const char* address_tag, bool is_tcp);
  int Connect_(std::uint32_t timeout_ms);
  int Send(const void* bytes, std::uint32_t length);
  int Recv(void* buffer, std::uint32_t length);
  int SendTo(const void* bytes, std::uint32_t length);
  int RecvFrom(void* buffer, std::uint32_t* length);
  int Bind(const char* host, std::uint16_t port);
  int SetNonblocking(bool on);
  int SetSendTimeout(std::uint32_t ms);
  int SetRecvTimeout(std::uint32_t ms);
  int SetRecvBufferSize(std::uint32_t bytes);
  void KillSocket(int line);

  int handle() const { return socket_; }
  bool is_tcp() const { return is_tcp_ != 0; }
  const char* address_tag() const { return address_tag_; }
  const char* name_tag() const { return name_tag_; }

 protected:
  // Writes the socket failure line when gEnableNetErr is on: the short line,
  // or, with extra_format, the short line's fields, ", " and the formatted extra.
  void log_failure(const char* fun, int line, const char* extra_format = nullptr, ...) const
      __attribute__((format(printf, 4, 5)));

  int socket_ = -1;
  addrinfo* addresses_ = nullptr;
  std::uint8_t is_tcp_ = 1;
  std::uint8_t nothing_sent_yet_ = 1;
  std::uint8_t nothing_received_yet_ = 1;
  char address_tag_[64];
  char name_tag_[64];

 private:
  // Moves up to `length` read-ahead bytes to `out`; the count moved.
  std::uint32_t take_ahead(std::uint8_t* out, std::uint32_t length);

  // A stream is read ahead of the caller: a short read (a pack or message head,
  // a body of a few KiB) asks the socket for up to kReadAhead bytes, so a head,
  // its body and often the next ones come in with one system call instead of
  // one each. Long reads go straight to the caller's buffer. Only the reading
  // thread touches it; a new socket starts it empty.
  static constexpr std::uint32_t kReadAhead = 16384;
  std::unique_ptr<std::uint8_t[]> ahead_;
  std::uint32_t ahead_begin_ = 0;
  std::uint32_t ahead_end_ = 0;
};

std::uint16_t GetFreeUdpPort();

// ---------------------------------------------------------------------------
// Synchronous protocol connection
// ---------------------------------------------------------------------------

inline constexpr std::size_t kMsgInline = 102400;

struct msgbuf {
  msghead head;
  std::uint8_t inline_area[kMsgInline];
  std::uint8_t* heap = nullptr;
  std::uint32_t heap_size = 0;

  // The payload after a receive.
  const std::uint8_t* payload() const { return heap ? heap : inline_area + ext_length(head.coding); }
  std::uint8_t* payload() { return heap ? heap : inline_area + ext_length(head.coding); }
};
void msgbuf_release(msgbuf& m);

class QXSyncSocketWrapper : public SyncSocket {
 public:
  QXSyncSocketWrapper(const login_credentials* connection, const char* name);
  ~QXSyncSocketWrapper() override;

  int SendMsg(const msghead& head, const std::uint8_t* payload, bool login_probe = false, std::uint32_t chunk = 0,
              std::uint32_t sleep_ms = 0, bool with_dbg = false, const char* dbg_text = nullptr);
  int RecvMsg(msgbuf& m, bool* seal_frames = nullptr);
  int Transact(const msghead& head, const std::uint8_t* payload, msgbuf& reply, bool with_dbg = false,
               const char* dbg_text = nullptr, bool* seal_frames = nullptr);
  int SendFramePacks(const std::uint8_t* frame);
  // Receives one pack into `pack_buffer` (at least 8460 bytes); `length` gets its size.
  int RecvPack(std::uint8_t* pack_buffer, std::size_t capacity, std::size_t* length = nullptr);
  int SendSecureFrame(const std::uint8_t* frame, bool seal);
  int RecvSecureFrame(frame_assembler& frames, msghead* head_out, std::uint32_t* sealed_size_out);
  int SendHeadAndPayload(const msghead* head, const std::uint8_t* payload, std::uint32_t length);

  std::uint32_t secure_mode() const { return secure_mode_; }
  // Puts the connection into a security mode whose key the srp client holds.
  void set_secure_mode(std::uint32_t mode) { secure_mode_ = mode; }
  std::uint32_t envelope_seq() const { return seq_; }
  qx_srp6_client& srp() { return srp_; }

 private:
  int send_output(const std::uint8_t* bytes, std::size_t length, std::uint32_t chunk, std::uint32_t sleep_ms);
  int recv_stream_msg(msgbuf& m);
  int recv_datagram_msg(msgbuf& m);
  int open_envelope(msgbuf& m, const std::uint8_t* outer_raw, bool* seal_frames);
  int secure_exchange(std::uint16_t sub, const std::vector<std::uint8_t>& payload, msgbuf& reply);
  int secure_login(const msghead& head, const std::uint8_t* payload, msgbuf& reply, bool with_dbg,
                   const char* dbg_text, bool* seal_frames, std::uint32_t device_mode, bool have_device_mode);

  std::uint32_t seq_ = 0;
  const login_credentials* connection_ = nullptr;
  std::uint32_t secure_mode_ = 1;
  qx_srp6_client srp_;
  std::vector<std::uint8_t> out_;  // send buffer with headroom
};

}  // namespace kavro

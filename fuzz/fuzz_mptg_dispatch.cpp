// Whole "MPTg" messages through the stream client's dispatch, sealed under a
// fixed key as the input asks so that mutations reach the checks behind the
// tag. The data callback refuses at random and checks every frame it gets:
// inside the message, its length 40 plus its Length field.
//
// Input: byte 0 chooses the client (log module, clear-text version, marker
// flags); then records of u8 control, u16 head, u16 body, u16 payload lengths
// and their bytes. Control bit 0 seals the body, bit 1 seals the first
// (byte 1 of the control pair) payload bytes, bits 2-7 feed the refusals.
#include <json/json.h>

#include <cstring>
#include <vector>

#include "fuzz_common.h"
#include "stream/stream.h"

using namespace kavro;
using namespace kavro_fuzz;

namespace {

class fuzz_client : public qx::stream_client {
 public:
  using stream_client::stream_client;
  void open_stream() { stream_open_ = true; }

 protected:
  void packer_json_head(Json::Value& head) override { head["msg_type"] = 2; }
  void packer_json_body(Json::Value& body) override { body["channel"] = 1; }
};

class fuzz_wrapper : public qx::base_client_wrapper {
 public:
  int start_reset(const char*) override { return -1; }
};

struct bounds {
  const std::uint8_t* begin = nullptr;
  const std::uint8_t* end = nullptr;
  std::uint32_t rng = 1;
};
bounds g_bounds;

bool on_data(const std::uint8_t* data, std::uint32_t length, void*) {
  g_bounds.rng = g_bounds.rng * 1103515245u + 12345u;
  if (data == nullptr) {
    if (length != 0) fail("end signal with a length");
    return (g_bounds.rng >> 16) & 1;
  }
  if (length == 0) {
    touch(data, kFrameHeadSize);
    return true;
  }
  if (length < kFrameHeadSize) fail("frame shorter than its head");
  if (data < g_bounds.begin || data + length > g_bounds.end) fail("frame outside the message");
  if (load_le32(data + 12) + std::uint64_t{kFrameHeadSize} != length) fail("length disagrees with the frame head");
  touch(data, length);
  return (g_bounds.rng >> 16) & 1;
}

void on_status(const char* json, void*) {
  if (json == nullptr || std::strlen(json) >= 128) fail("status text");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static const std::int32_t kModules[4] = {mod_live, mod_remote, mod_download, mod_talk};
  const std::uint8_t sel = data[0];
  boost::asio::io_context io;  // never run: nothing may be left waiting on it
  fuzz_wrapper w;
  w.params.key_bytes.assign(kKey, kKey + 32);
  w.params.id = "1";
  w.params.clear_text = (sel >> 2) & 1;
  w.data_callback = &on_data;
  w.status_callback = &on_status;
  w.marker_first = (sel >> 3) & 1;
  w.marker_second = (sel >> 4) & 1;
  w.last_no = (sel >> 5) & 1 ? 500 : 0;
  w.last_time = w.last_key_time = 1700000000000000ull;
  w.speed = (sel >> 6) & 1 ? -1 : 1;
  w.check_off = (sel >> 7) & 1 ? 0 : 1;
  auto c = std::make_shared<fuzz_client>(io, &w, kModules[sel & 3]);
  w.client = c;
  if ((sel >> 5) & 1) c->open_stream();
  g_bounds.rng = sel + 1u;

  std::size_t at = 1;
  std::vector<std::uint8_t> msg;
  while (at + 8 <= size) {
    const std::uint8_t ctl = data[at];
    const std::uint8_t seal_n = data[at + 1];
    std::size_t hl = load_le16(data + at + 2), bl = load_le16(data + at + 4), pl = load_le16(data + at + 6);
    at += 8;
    hl = std::min(hl, size - at);
    bl = std::min(bl, size - at - hl);
    pl = std::min(pl, size - at - hl - bl);
    if (hl == 0 || bl == 0) break;
    const bool seal_body = (ctl & 1) && !w.params.clear_text;
    const std::size_t n = (ctl & 2) ? std::min<std::size_t>(seal_n, pl) : 0;
    const std::size_t body_wire = bl + (seal_body ? kGcmOverhead : 0);
    const std::size_t pl_wire = pl + (n ? kGcmOverhead : 0);
    msg.assign(qx::kMptgHeadSize + hl + body_wire + pl_wire, 0);
    std::memcpy(msg.data(), "MPTg", 4);
    store_le32(msg.data() + 4, static_cast<std::uint32_t>(hl));
    store_le32(msg.data() + 8, static_cast<std::uint32_t>(body_wire));
    store_le32(msg.data() + 12, static_cast<std::uint32_t>(hl + body_wire + pl_wire));
    std::uint8_t* h = msg.data() + qx::kMptgHeadSize;
    std::memcpy(h, data + at, hl);
    std::uint8_t* b = h + hl;
    std::memcpy(b, data + at + hl, bl);
    const aad_part aad{h, hl};
    if (seal_body && aes256gcm_seal(kKey, 32, b, bl, b, body_wire, {aad}) == 0) fail("seal body");
    std::uint8_t* p = b + body_wire;
    std::memcpy(p, data + at + hl + bl, n);
    if (n && aes256gcm_seal(kKey, 32, p, n, p, n + kGcmOverhead, {aad}) == 0) fail("seal payload");
    std::memcpy(p + (n ? n + kGcmOverhead : 0), data + at + hl + bl + n, pl - n);
    at += hl + bl + pl;

    qx::mptg_view v;
    v.data = msg.data();
    if (qx::mptg_cut(msg, v.head) != static_cast<std::int64_t>(msg.size())) continue;
    g_bounds.begin = msg.data();
    g_bounds.end = msg.data() + msg.size();
    g_bounds.rng ^= ctl >> 2;
    if (c->dispatch_msg(v) != 0) break;  // the connection would end here
  }
  w.client.reset();
  c.reset();
  return 0;
}

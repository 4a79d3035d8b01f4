// Protocol hot paths against their floor: AES-256-GCM sealing and opening
// against a bare EVP loop doing the same work, and frame assembly against a
// plain memcpy of the frame. After the runs the ratios are printed and checked:
//   library seal/open throughput >= 0.90 of the bare EVP loop, at 1 KiB and 64 KiB;
//   "MPTg" messages (sealed body, partly and wholly sealed 20 KiB payload)
//   built and opened by the stream codec >= 0.90 of a bare EVP loop over the same bytes;
//   frame assembly throughput >= 0.50 of memcpy.
// The exit status is 1 when a ratio is missed. Ordinary benchmark flags work
// (--benchmark_filter etc.); unless told otherwise every benchmark runs 5
// times, the repetitions of all benchmarks in random order, and the ratios use
// the medians.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "protocol/protocol.h"
#include "stream/stream.h"

namespace {

using namespace kavro;

constexpr std::uint8_t kKey[32] = {0x10, 0x32, 0x54, 0x76, 0x98, 0xba, 0xdc, 0xfe, 0x01, 0x23, 0x45,
                                   0x67, 0x89, 0xab, 0xcd, 0xef, 0xf0, 0xe1, 0xd2, 0xc3, 0xb4, 0xa5,
                                   0x96, 0x87, 0x78, 0x69, 0x5a, 0x4b, 0x3c, 0x2d, 0x1e, 0x0f};
constexpr std::size_t kIvLen = 12;
constexpr std::size_t kTagLen = 16;

// The additional data of an enveloped message: the outer head and the block.
struct aad_bytes {
  std::uint8_t head[kMsgHeadSize];
  std::uint8_t block[kGcmBlockSize];
  aad_bytes() {
    msghead h;
    h.main = kMainEnvelope;
    h.size = 4096;
    h.seq = 7;
    write_msghead(h, head);
    write_gcm_block(block, 7, 4, 4096);
  }
};
const aad_bytes& aad() {
  static const aad_bytes a;
  return a;
}

std::vector<std::uint8_t> message_bytes(std::size_t n) {
  std::vector<std::uint8_t> v(n + kGcmOverhead);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 31 + 7);
  return v;
}

struct ctx_free {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using evp_ctx = std::unique_ptr<EVP_CIPHER_CTX, ctx_free>;

// ---------------------------------------------------------------------------
// AES-256-GCM: the library
// ---------------------------------------------------------------------------

void BM_aes256gcm_seal(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  std::vector<std::uint8_t> buf = message_bytes(n);
  const aad_bytes& a = aad();
  for (auto _ : state) {
    const std::uint64_t r = aes256gcm_seal(kKey, sizeof kKey, buf.data(), n, buf.data(), buf.size(),
                                           {{a.head, kMsgHeadSize}, {a.block, kGcmBlockSize}});
    if (r != n + kGcmOverhead) {
      state.SkipWithError("seal failed");
      break;
    }
    benchmark::DoNotOptimize(buf.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(n));
}

// Opening in place turns the sealed bytes into plaintext, so each iteration
// first copies the sealed message into the working buffer, as a receive
// would; the bare loop below does the same copy.
void BM_aes256gcm_open(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  std::vector<std::uint8_t> sealed = message_bytes(n);
  const aad_bytes& a = aad();
  if (aes256gcm_seal(kKey, sizeof kKey, sealed.data(), n, sealed.data(), sealed.size(),
                     {{a.head, kMsgHeadSize}, {a.block, kGcmBlockSize}}) != sealed.size()) {
    state.SkipWithError("seal failed");
    return;
  }
  std::vector<std::uint8_t> buf(sealed.size());
  for (auto _ : state) {
    std::memcpy(buf.data(), sealed.data(), sealed.size());
    const std::uint64_t r = aes256gcm_open(kKey, sizeof kKey, buf.data(), buf.size(), buf.data(), buf.size(),
                                           {{a.head, kMsgHeadSize}, {a.block, kGcmBlockSize}});
    if (r != n) {
      state.SkipWithError("open failed");
      break;
    }
    benchmark::DoNotOptimize(buf.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(n));
}

// ---------------------------------------------------------------------------
// AES-256-GCM: a bare EVP loop with the same key, IV drawing, AAD and layout
// (ciphertext, IV, tag), its context set up once.
// ---------------------------------------------------------------------------

bool bare_seal(EVP_CIPHER_CTX* c, std::uint8_t* buf, std::size_t n, const aad_bytes& a) {
  std::uint8_t* iv = buf + n;
  int len = 0, fin = 0;
  return RAND_bytes(iv, kIvLen) == 1 && EVP_EncryptInit_ex(c, nullptr, nullptr, kKey, iv) == 1 &&
         EVP_EncryptUpdate(c, nullptr, &len, a.head, kMsgHeadSize) == 1 &&
         EVP_EncryptUpdate(c, nullptr, &len, a.block, kGcmBlockSize) == 1 &&
         EVP_EncryptUpdate(c, buf, &len, buf, static_cast<int>(n)) == 1 &&
         EVP_EncryptFinal_ex(c, buf + len, &fin) == 1 &&
         EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, kTagLen, buf + n + kIvLen) == 1;
}

bool bare_open(EVP_CIPHER_CTX* c, std::uint8_t* buf, std::size_t n, const aad_bytes& a) {
  int len = 0, fin = 0;
  return EVP_DecryptInit_ex(c, nullptr, nullptr, kKey, buf + n) == 1 &&
         EVP_DecryptUpdate(c, nullptr, &len, a.head, kMsgHeadSize) == 1 &&
         EVP_DecryptUpdate(c, nullptr, &len, a.block, kGcmBlockSize) == 1 &&
         EVP_DecryptUpdate(c, buf, &len, buf, static_cast<int>(n)) == 1 &&
         EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, kTagLen, buf + n + kIvLen) == 1 &&
         EVP_DecryptFinal_ex(c, buf + len, &fin) == 1;
}

evp_ctx bare_context(bool encrypt) {
  evp_ctx c(EVP_CIPHER_CTX_new());
  if (!c) return c;
  const int ok = encrypt ? EVP_EncryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr)
                         : EVP_DecryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr);
  if (ok != 1 || EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_IVLEN, kIvLen, nullptr) != 1) c.reset();
  return c;
}

void BM_evp_gcm_seal(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  std::vector<std::uint8_t> buf = message_bytes(n);
  const aad_bytes& a = aad();
  evp_ctx c = bare_context(true);
  if (!c) {
    state.SkipWithError("no context");
    return;
  }
  for (auto _ : state) {
    if (!bare_seal(c.get(), buf.data(), n, a)) {
      state.SkipWithError("seal failed");
      break;
    }
    benchmark::DoNotOptimize(buf.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(n));
}

void BM_evp_gcm_open(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  std::vector<std::uint8_t> sealed = message_bytes(n);
  const aad_bytes& a = aad();
  evp_ctx enc = bare_context(true);
  evp_ctx c = bare_context(false);
  if (!enc || !c || !bare_seal(enc.get(), sealed.data(), n, a)) {
    state.SkipWithError("no context");
    return;
  }
  std::vector<std::uint8_t> buf(sealed.size());
  for (auto _ : state) {
    std::memcpy(buf.data(), sealed.data(), sealed.size());
    if (!bare_open(c.get(), buf.data(), n, a)) {
      state.SkipWithError("open failed");
      break;
    }
    benchmark::DoNotOptimize(buf.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(n));
}

BENCHMARK(BM_aes256gcm_seal)->Name("aes256gcm_seal")->Arg(1024)->Arg(65536);
BENCHMARK(BM_evp_gcm_seal)->Name("evp_gcm_seal")->Arg(1024)->Arg(65536);
BENCHMARK(BM_aes256gcm_open)->Name("aes256gcm_open")->Arg(1024)->Arg(65536);
BENCHMARK(BM_evp_gcm_open)->Name("evp_gcm_open")->Arg(1024)->Arg(65536);

// ---------------------------------------------------------------------------
// Frame assembly of a 256 KiB frame from 1400-byte packs
// ---------------------------------------------------------------------------

constexpr std::size_t kFrameBytes = 256 * 1024;

struct pack_run {
  std::vector<std::uint8_t> bytes;  // the packs back to back
  std::vector<std::size_t> offsets, lengths;
};

// One frame (key frame head and data) cut into packs as a device sends it.
const pack_run& frame_packs() {
  static const pack_run run = [] {
    pack_run r;
    std::vector<std::uint8_t> frame(kFrameBytes);
    MediaFrameHead head;
    head.FrameType = 'I';
    head.FrameNo = 1;
    head.Length = static_cast<std::uint32_t>(kFrameBytes - kFrameHeadSize);
    write_frame_head(head, frame.data());
    for (std::size_t i = kFrameHeadSize; i < kFrameBytes; ++i) frame[i] = static_cast<std::uint8_t>(i * 13);
    packhead ph;
    ph.PackNum = static_cast<std::uint16_t>((kFrameBytes + kPackSlot - 1) / kPackSlot);
    ph.frame_no = 1;
    for (std::size_t off = 0; off < kFrameBytes; off += kPackSlot) {
      ph.PackSize = static_cast<std::uint16_t>(std::min(kPackSlot, kFrameBytes - off));
      const std::size_t at = r.bytes.size();
      r.bytes.resize(at + kPackHeadSize + ph.PackSize);
      write_packhead(ph, r.bytes.data() + at);
      std::memcpy(r.bytes.data() + at + kPackHeadSize, frame.data() + off, ph.PackSize);
      r.offsets.push_back(at);
      r.lengths.push_back(kPackHeadSize + ph.PackSize);
      ++ph.PackNo;
    }
    return r;
  }();
  return run;
}

void BM_frame_assembly(benchmark::State& state) {
  const pack_run& src = frame_packs();
  std::vector<std::uint8_t> packs = src.bytes;
  frame_assembler a;
  std::uint32_t frame_no = 1;
  for (auto _ : state) {
    // Every iteration is a new frame: its packs carry the next frame number.
    ++frame_no;
    int done = 0;
    for (std::size_t i = 0; i < src.offsets.size(); ++i) {
      std::uint8_t* p = packs.data() + src.offsets[i];
      store_le32(p + 4, frame_no);
      const auto pack = parse_pack({p, src.lengths[i]});
      if (!pack) break;
      done = frame_assembler_add_pack(a, *pack);
    }
    if (done != 1 || a.frame_length != kFrameBytes) {
      state.SkipWithError("frame not assembled");
      break;
    }
    benchmark::DoNotOptimize(a.buffer);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kFrameBytes));
}

// Source and destination are page-aligned blocks and the source is read from
// 256 bytes in: a copy between equal offsets within pages runs into 4 KiB
// aliasing, and on the AMD machine these numbers come from glibc's copy of
// 256 KiB then drops from over 30 GB/s to under 3. Where malloc puts two such
// blocks is a matter of chance; the packs the assembler copies from never stay
// lined up with its buffer.
struct free_block {
  void operator()(std::uint8_t* p) const { std::free(p); }
};
using page_block = std::unique_ptr<std::uint8_t[], free_block>;
page_block page_aligned(std::size_t n) {
  return page_block(static_cast<std::uint8_t*>(std::aligned_alloc(4096, (n + 4095) / 4096 * 4096)));
}

void BM_memcpy_frame(benchmark::State& state) {
  constexpr std::size_t kShift = 256;
  page_block src = page_aligned(kFrameBytes + kShift), dst = page_aligned(kFrameBytes);
  if (!src || !dst) {
    state.SkipWithError("no memory");
    return;
  }
  std::memset(src.get(), 0x5a, kFrameBytes + kShift);
  std::memset(dst.get(), 0, kFrameBytes);
  for (auto _ : state) {
    std::memcpy(dst.get(), src.get() + kShift, kFrameBytes);
    benchmark::DoNotOptimize(dst.get());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kFrameBytes));
}

BENCHMARK(BM_frame_assembly)->Name("frame_assembly/262144");
BENCHMARK(BM_memcpy_frame)->Name("memcpy/262144");

// ---------------------------------------------------------------------------
// "MPTg" stream messages: a JSON head, a sealed JSON body and a 20 KiB frame
// payload whose first range(0) bytes are sealed (60: the usual partly sealed
// frame, 20480: wholly sealed), built and opened whole by the stream codec,
// against a bare EVP loop over the same bytes.
// ---------------------------------------------------------------------------

constexpr std::size_t kMptgPayload = 20480;
const std::string kMptgHead = "{\n\t\"msg_type\" : 8\n}";

std::string mptg_body(std::size_t sealed) {
  return "{\n\t\"encrypt_length\" : " + std::to_string(sealed + kGcmOverhead) + "\n}";
}

std::vector<std::uint8_t> mptg_payload() {
  std::vector<std::uint8_t> v(kMptgPayload);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return v;
}

std::size_t mptg_message_size(std::size_t sealed) {
  return qx::kMptgHeadSize + kMptgHead.size() + mptg_body(sealed).size() + kGcmOverhead + kMptgPayload + kGcmOverhead;
}

void BM_mptg_seal(benchmark::State& state) {
  const std::size_t sealed = static_cast<std::size_t>(state.range(0));
  const std::string body = mptg_body(sealed);
  const std::vector<std::uint8_t> payload = mptg_payload();
  packet_buffer out;
  for (auto _ : state) {
    out.read = out.write = 0;
    if (qx::mptg_build(out, nullptr, kMptgHead, body, payload.data(), payload.size(), sealed, {kKey, 32}, false) != 0) {
      state.SkipWithError("build failed");
      break;
    }
    benchmark::DoNotOptimize(out.data);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(mptg_message_size(sealed)));
}

// The same bytes by hand: head, JSON head, body sealed under the head, the
// payload's sealed part and its clear rest, into one reused buffer.
bool bare_mptg_seal(EVP_CIPHER_CTX* c, std::uint8_t* out, const std::string& body, const std::uint8_t* payload,
                    std::size_t sealed) {
  const std::size_t hl = kMptgHead.size();
  std::memcpy(out, "MPTg", 4);
  store_le32(out + 4, static_cast<std::uint32_t>(hl));
  store_le32(out + 8, static_cast<std::uint32_t>(body.size() + kGcmOverhead));
  store_le32(out + 12, static_cast<std::uint32_t>(hl + body.size() + kMptgPayload + 2 * kGcmOverhead));
  std::uint8_t* h = out + 16;
  std::memcpy(h, kMptgHead.data(), hl);
  auto seal = [&](std::uint8_t* p, const std::uint8_t* in, std::size_t n) {
    std::uint8_t* iv = p + n;
    int len = 0, fin = 0;
    return RAND_bytes(iv, kIvLen) == 1 && EVP_EncryptInit_ex(c, nullptr, nullptr, kKey, iv) == 1 &&
           EVP_EncryptUpdate(c, nullptr, &len, h, static_cast<int>(hl)) == 1 &&
           EVP_EncryptUpdate(c, p, &len, in, static_cast<int>(n)) == 1 && EVP_EncryptFinal_ex(c, p + len, &fin) == 1 &&
           EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, kTagLen, p + n + kIvLen) == 1;
  };
  std::uint8_t* b = h + hl;
  if (!seal(b, reinterpret_cast<const std::uint8_t*>(body.data()), body.size())) return false;
  std::uint8_t* p = b + body.size() + kGcmOverhead;
  if (!seal(p, payload, sealed)) return false;
  std::memcpy(p + sealed + kGcmOverhead, payload + sealed, kMptgPayload - sealed);
  return true;
}

void BM_evp_mptg_seal(benchmark::State& state) {
  const std::size_t sealed = static_cast<std::size_t>(state.range(0));
  const std::string body = mptg_body(sealed);
  const std::vector<std::uint8_t> payload = mptg_payload();
  std::vector<std::uint8_t> out(mptg_message_size(sealed));
  evp_ctx c = bare_context(true);
  if (!c) {
    state.SkipWithError("no context");
    return;
  }
  for (auto _ : state) {
    if (!bare_mptg_seal(c.get(), out.data(), body, payload.data(), sealed)) {
      state.SkipWithError("seal failed");
      break;
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(mptg_message_size(sealed)));
}

// Each iteration copies the received message into the working buffer first,
// as a read would; the bare loop does the same copy.
void BM_mptg_open(benchmark::State& state) {
  const std::size_t sealed = static_cast<std::size_t>(state.range(0));
  const std::vector<std::uint8_t> payload = mptg_payload();
  packet_buffer msg;
  if (qx::mptg_build(msg, nullptr, kMptgHead, mptg_body(sealed), payload.data(), payload.size(), sealed, {kKey, 32},
                     false) != 0) {
    state.SkipWithError("build failed");
    return;
  }
  // Copied from and into blocks made as the bare loop's are: where two blocks
  // lie relative to each other decides a copy's speed (4 KiB aliasing).
  const std::vector<std::uint8_t> wire(msg.data, msg.data + msg.write);
  std::vector<std::uint8_t> buf(wire.size());
  for (auto _ : state) {
    std::memcpy(buf.data(), wire.data(), buf.size());
    qx::mptg_view v;
    v.data = buf.data();
    std::size_t plain = 0, off = 0, len = 0;
    if (qx::mptg_cut(buf, v.head) <= 0 || qx::mptg_open_body(v, {kKey, 32}, false, plain) != 0 ||
        qx::mptg_open_payload(v, {kKey, 32}, false, static_cast<std::uint32_t>(sealed + kGcmOverhead), off, len) != 0 ||
        len != kMptgPayload) {
      state.SkipWithError("open failed");
      break;
    }
    benchmark::DoNotOptimize(buf.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(mptg_message_size(sealed)));
}

void BM_evp_mptg_open(benchmark::State& state) {
  const std::size_t sealed = static_cast<std::size_t>(state.range(0));
  const std::string body = mptg_body(sealed);
  const std::vector<std::uint8_t> payload = mptg_payload();
  std::vector<std::uint8_t> msg(mptg_message_size(sealed));
  evp_ctx enc = bare_context(true);
  evp_ctx c = bare_context(false);
  if (!enc || !c || !bare_mptg_seal(enc.get(), msg.data(), body, payload.data(), sealed)) {
    state.SkipWithError("no context");
    return;
  }
  std::vector<std::uint8_t> buf(msg.size());
  const std::size_t hl = kMptgHead.size();
  for (auto _ : state) {
    std::memcpy(buf.data(), msg.data(), buf.size());
    std::uint8_t* h = buf.data() + 16;
    auto open = [&](std::uint8_t* p, std::size_t n) {
      int len = 0, fin = 0;
      return EVP_DecryptInit_ex(c.get(), nullptr, nullptr, kKey, p + n) == 1 &&
             EVP_DecryptUpdate(c.get(), nullptr, &len, h, static_cast<int>(hl)) == 1 &&
             EVP_DecryptUpdate(c.get(), p, &len, p, static_cast<int>(n)) == 1 &&
             EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, kTagLen, p + n + kIvLen) == 1 &&
             EVP_DecryptFinal_ex(c.get(), p + len, &fin) == 1;
    };
    std::uint8_t* b = h + hl;
    std::uint8_t* p = b + body.size() + kGcmOverhead;
    if (!open(b, body.size()) || !open(p, sealed)) {
      state.SkipWithError("open failed");
      break;
    }
    if (sealed < kMptgPayload) std::memmove(p + kGcmOverhead, p, sealed);
    benchmark::DoNotOptimize(buf.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(mptg_message_size(sealed)));
}

BENCHMARK(BM_mptg_seal)->Name("mptg_seal")->Arg(60)->Arg(kMptgPayload);
BENCHMARK(BM_evp_mptg_seal)->Name("evp_mptg_seal")->Arg(60)->Arg(kMptgPayload);
BENCHMARK(BM_mptg_open)->Name("mptg_open")->Arg(60)->Arg(kMptgPayload);
BENCHMARK(BM_evp_mptg_open)->Name("evp_mptg_open")->Arg(60)->Arg(kMptgPayload);

// ---------------------------------------------------------------------------
// Ratios
// ---------------------------------------------------------------------------

// Shows the runs as usual and keeps each benchmark's bytes/s per repetition.
class ratio_reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      const auto it = r.counters.find("bytes_per_second");
      if (it == r.counters.end()) continue;
      const std::string name = r.run_name.function_name + arg_suffix(r);
      if (r.run_type == Run::RT_Iteration)
        rates_[name].push_back(it->second.value);
      else if (r.aggregate_name == "median")
        medians_[name] = it->second.value;  // all there is with --benchmark_report_aggregates_only
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // Median bytes/s of a benchmark, 0 when it did not run.
  double median(const std::string& name) const {
    const auto it = rates_.find(name);
    if (it == rates_.end() || it->second.empty()) {
      const auto m = medians_.find(name);
      return m == medians_.end() ? 0 : m->second;
    }
    std::vector<double> v = it->second;
    std::sort(v.begin(), v.end());
    const std::size_t k = v.size() / 2;
    return v.size() % 2 ? v[k] : (v[k - 1] + v[k]) / 2;
  }

 private:
  static std::string arg_suffix(const Run& r) { return r.run_name.args.empty() ? "" : "/" + r.run_name.args; }
  std::map<std::string, std::vector<double>> rates_;
  std::map<std::string, double> medians_;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  bool repetitions_given = false, interleaving_given = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--benchmark_repetitions", 23) == 0) repetitions_given = true;
    if (std::strncmp(argv[i], "--benchmark_enable_random_interleaving", 38) == 0) interleaving_given = true;
  }
  // Repetitions in random order: a pair compared in a ratio then sees the
  // same machine, not one the first half of the run and the other the second.
  static char kRepetitions[] = "--benchmark_repetitions=5";
  static char kInterleaving[] = "--benchmark_enable_random_interleaving=true";
  if (!repetitions_given) args.push_back(kRepetitions);
  if (!interleaving_given) args.push_back(kInterleaving);
  int n = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&n, args.data());
  if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 2;

  ratio_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  struct check {
    std::string ours, floor;
    double need;
  };
  const check checks[] = {
      {"aes256gcm_seal/1024", "evp_gcm_seal/1024", 0.90},   {"aes256gcm_seal/65536", "evp_gcm_seal/65536", 0.90},
      {"aes256gcm_open/1024", "evp_gcm_open/1024", 0.90},   {"aes256gcm_open/65536", "evp_gcm_open/65536", 0.90},
      {"frame_assembly/262144", "memcpy/262144", 0.50},
      {"mptg_seal/60", "evp_mptg_seal/60", 0.90},           {"mptg_seal/20480", "evp_mptg_seal/20480", 0.90},
      {"mptg_open/60", "evp_mptg_open/60", 0.90},           {"mptg_open/20480", "evp_mptg_open/20480", 0.90},
  };
  bool ok = true;
  std::printf("\n");
  for (const check& c : checks) {
    const double a = reporter.median(c.ours), b = reporter.median(c.floor);
    if (a == 0 || b == 0) continue;  // filtered out
    const double ratio = a / b;
    const bool met = ratio >= c.need;
    ok = ok && met;
    std::printf("ratio %s: %.2f (need >= %.2f)%s   [%.1f MB/s vs %s %.1f MB/s]\n", c.ours.c_str(), ratio, c.need,
                met ? "" : "  MISSED", a / 1e6, c.floor.c_str(), b / 1e6);
  }
  return ok ? 0 : 1;
}

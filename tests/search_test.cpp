// LAN search and network setting: the wire formats, then both searches and the
// network setting through the exports against search devices on 127.x.y.N.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kavro.h"
#include "platform/platform.h"
#include "protocol/protocol.h"
#include "runtime/time_source.h"
#include "search/search.h"
#include "testdevice/search_responder.h"

namespace {

using bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// ---------------------------------------------------------------------------
// Formats
// ---------------------------------------------------------------------------

TEST(SearchFormat, OemTypeSelectsTheSearchCommand) {
  // OEM types without an entry, here 0, 2 and 200, fall back to 11, the command the searches below
  // send.
  const std::pair<int, int> cases[] = {{1, 618},  {3, 620},  {4, 623},  {6, 625}, {7, 628}, {8, 630}, {11, 636},
                                       {12, 639}, {13, 640}, {14, 643}, {255, 631}, {0, 11}, {2, 11}, {200, 11}};
  for (const auto& [oem, main] : cases)
    EXPECT_EQ(kavro::search_command_by_oem(static_cast<std::uint8_t>(oem)), main) << oem;
}

// The zone hour of a request built in a child process whose TZ is `zone`, at `t`.
int zone_hour_in(const char* zone, std::time_t t, kavro::local_clock* clock_out) {
  // TZ is state of the whole process, so the clock is built in a forked child and its request body
  // comes back through a pipe. 99 stands for failure, as it cannot be a zone hour.
  int fds[2];
  if (::pipe(fds) != 0) return 99;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("TZ", zone, 1);
    ::tzset();
    const auto c = kavro::local_clock_at(t);
    std::uint8_t body[kavro::kSearchBodySize];
    kavro::write_search_request_body(c, body);
    [[maybe_unused]] auto w1 = ::write(fds[1], body, sizeof body);
    // _exit leaves out the exit handlers and the stdio buffers copied from the parent, which would
    // otherwise print test output twice.
    _exit(0);
  }
  std::uint8_t body[kavro::kSearchBodySize] = {};
  std::size_t got = 0;
  // A pipe may hand over fewer bytes than asked for, so reads are added up until the whole body is
  // there.
  while (got < sizeof body) {
    const auto n = ::read(fds[0], body + got, sizeof body - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fds[0]);
  ::close(fds[1]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (got != sizeof body) return 99;
  if (clock_out != nullptr) {
    // The clock sits behind the zone hour at 228: a 16-bit year at 232, then one byte each for
    // month, day, hour, minute and second at 234 to 238.
    clock_out->year = kavro::load_le16(body + 232);
    clock_out->month = body[234];
    clock_out->day = body[235];
    clock_out->hour = body[236];
    clock_out->minute = body[237];
    clock_out->second = body[238];
  }
  // Going through int32 brings back the sign: -5 travels as 0xFFFFFFFB.
  return static_cast<std::int32_t>(kavro::load_le32(body + 228));
}

TEST(SearchFormat, ZoneHourIsTheOffsetInForceNow) {
  constexpr std::time_t kWinter = 1768478400;  // 2026-01-15 12:00:00 UTC
  constexpr std::time_t kSummer = 1784116800;  // 2026-07-15 12:00:00 UTC
  struct zone_case {
    const char* zone;
    std::time_t at;
    int hour;
    int local_hour;
  };
  // Tongatapu is 13 hours ahead, so noon UTC is 1 o'clock on the next day and the zone hour wraps
  // to 13 - 24 = -11. Kolkata, at five and a half hours, drops its half hour. New York appears
  // twice to show that daylight saving counts.
  const zone_case cases[] = {
      {"Asia/Shanghai", kWinter, 8, 20},         {"America/New_York", kWinter, -5, 7},
      {"America/New_York", kSummer, -4, 8},      {"Europe/London", kWinter, 0, 12},
      {"Pacific/Tongatapu", kWinter, -11, 1},    {"Asia/Kolkata", kWinter, 5, 17},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.zone);
    kavro::local_clock clock;
    EXPECT_EQ(zone_hour_in(c.zone, c.at, &clock), c.hour);
    EXPECT_EQ(clock.hour, c.local_hour);
    EXPECT_EQ(clock.year, 2026);
  }
  // The hour is rounded down and then brought into -11 to 12. Three and a half hours behind gives
  // -4, where cutting off the fraction would give -3; both 12 and -12 give 12.
  const std::pair<long, int> offsets[] = {{0, 0}, {12 * 3600, 12}, {-12 * 3600, 12}, {13 * 3600, -11},
                                          {-3 * 3600 - 1800, -4}, {5 * 3600 + 1800, 5}};
  for (const auto& [gmtoff, hour] : offsets) EXPECT_EQ(kavro::timezone_hour(gmtoff), hour) << gmtoff;
}

TEST(SearchFormat, RequestIsAPlain760ByteMessage) {
  // The first member is the zone hour; year, month, day, hour, minute and second follow.
  kavro::local_clock c{-5, 2026, 12, 27, 23, 59, 58};
  const auto r = kavro::build_search_request(631, 0x01020304, c);
  const bytes head(r.begin(), r.begin() + 16);
  // All head fields are little-endian: 0x0277 is command 631, 0x02E8 is the body size 744, and the
  // sequence number 0x01020304 appears as 4, 3, 2, 1.
  EXPECT_EQ(head, (bytes{0, 0, 0, 0, 0x77, 0x02, 0, 0, 0xE8, 0x02, 0, 0, 4, 3, 2, 1}));
  // Starting from zeros means that every body byte outside the zone hour and the clock must be
  // zero as well.
  bytes expected(744, 0);
  kavro::store_le32(expected.data() + 228, static_cast<std::uint32_t>(-5));
  kavro::store_le16(expected.data() + 232, 2026);
  expected[234] = 12, expected[235] = 27, expected[236] = 23, expected[237] = 59, expected[238] = 58;
  EXPECT_EQ(bytes(r.begin() + 16, r.end()), expected);
}

// A device answer: head, extension words, payload; scrambled when asked.
bytes answer(std::uint16_t main, std::uint32_t seq, const bytes& payload, std::size_t ext_words = 0,
             bool scrambled = false, std::uint16_t sub = 0, std::int64_t size_delta = 0) {
  kavro::msghead h;
  // Bit 1 marks scrambling and the bits from 2 up count extension words, so two words with
  // scrambling give (2 << 2) | 2 = 10.
  h.coding = static_cast<std::uint8_t>((ext_words << 2) | (scrambled ? 2 : 0));
  h.main = main;
  h.sub = sub;
  h.seq = seq;
  // The size counts the payload without the extension. size_delta makes the head lie: 452 bytes
  // sent with a delta of 100 are announced as 552.
  h.size = static_cast<std::uint32_t>(static_cast<std::int64_t>(payload.size()) + size_delta);
  // The extension is filled with 0xAB, so a reader that takes it for payload fails the byte
  // comparison.
  bytes out(16 + 4 * ext_words, 0xAB);
  kavro::write_msghead(h, out.data());
  bytes p = payload;
  if (scrambled) {
    // Bytes 0 and 1 stay plain. The rest of the head is scrambled in one run with the extension,
    // the payload in a run of its own.
    kavro::scramble_encode(out.data() + 2, out.size() - 2);
    kavro::scramble_encode(p.data(), p.size());
  }
  out.insert(out.end(), p.begin(), p.end());
  return out;
}

bytes device_payload(std::size_t n, const std::string& key) {
  bytes p(n);
  // Each byte depends only on its position, so payloads of different lengths with the same key
  // agree as far as both reach.
  for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<std::uint8_t>(i * 3 + 1);
  // Writes the key with its NUL at 240, but only as far as the payload goes: a payload of 100
  // bytes gets no key at all.
  for (std::size_t i = 0; i < key.size() + 1 && 240 + i < n; ++i) p[240 + i] = i < key.size() ? key[i] : 0;
  return p;
}

TEST(SearchFormat, AnswersAreReadAfterTheExtensionUnscrambledAndBoundedByTheDatagram) {
  const bytes p452 = device_payload(452, "cam-1");
  struct answer_case {
    const char* why;
    bytes datagram;
    std::size_t copied;  // payload bytes in the record; npos: refused
    bool blocking;       // the blocking search takes it (its seq is 7)
  };
  constexpr std::size_t kRefused = std::string::npos;
  const bytes short_dgram(15, 0);
  // The head announces three extension words, so the payload would start at byte 28, but only 20
  // bytes arrive.
  bytes ext_cut = answer(11, 7, {}, 3);
  ext_cut.resize(20);
  // 468 bytes cut to 300. A plain answer shorter than its head says is accepted, as two cases
  // below show; a scrambled one is refused.
  bytes scrambled_cut = answer(11, 7, p452, 0, true);
  scrambled_cut.resize(300);
  const answer_case cases[] = {
      {"plain 452", answer(11, 7, p452), 452, true},
      {"payload of 100 leaves the rest zero", answer(11, 7, device_payload(100, "")), 100, true},
      {"payload of 600 is cut to 452", answer(11, 7, device_payload(600, "cam-1")), 452, true},
      {"three extension words are skipped", answer(11, 7, p452, 3), 452, true},
      {"scrambled with extension", answer(11, 7, p452, 2, true), 452, true},
      {"head counts 100 more than arrived", answer(11, 7, p452, 0, false, 0, 100), 452, true},
      {"head counts 300 more of a 200-byte payload", answer(11, 7, device_payload(200, ""), 0, false, 0, 300), 200,
       true},
      {"other seq: the asynchronous search only", answer(11, 8, p452), 452, false},
      {"other main", answer(12, 7, p452), kRefused, false},
      {"sub 1", answer(11, 7, p452, 0, false, 1), kRefused, false},
      {"15 bytes", short_dgram, kRefused, false},
      {"extension past the datagram", ext_cut, kRefused, false},
      {"scrambled and cut", scrambled_cut, kRefused, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // The asynchronous reader takes no sequence number, which is why the case with seq 8 passes
    // here and fails for the blocking reader.
    const auto async = kavro::read_async_search_answer(c.datagram, 11);
    const auto blocking = kavro::read_blocking_search_answer(c.datagram, 11, 7);
    EXPECT_EQ(blocking.has_value(), c.blocking);
    ASSERT_EQ(async.has_value(), c.copied != kRefused);
    if (!async) continue;
    // The expected payload is picked by words in the case's text, so rewording "100 leaves" or
    // "200-byte" changes what is compared. The 600-byte payload serves the others, as its first
    // 452 bytes equal those of p452.
    const bytes want_payload =
        std::string(c.why).find("100 leaves") != std::string::npos ? device_payload(100, "")
        : std::string(c.why).find("200-byte") != std::string::npos ? device_payload(200, "")
                                                                   : device_payload(600, "cam-1");
    // Behind the copied bytes the record must be zero, so nothing left over in memory can pass for
    // device data.
    for (std::size_t i = 0; i < 452; ++i)
      ASSERT_EQ((*async)[i], i < c.copied ? want_payload[i] : 0) << "byte " << i;
  }
}

TEST(SearchFormat, DeviceKeyEndsAtItsNulOrTheRecord) {
  kavro::search_rsp r{};
  EXPECT_EQ(kavro::device_key(r), "");
  // Six bytes: the five characters and the NUL that ends them.
  std::memcpy(r.data() + 240, "cam-7", 6);
  EXPECT_EQ(kavro::device_key(r), "cam-7");
  // 212 bytes from 240 reach exactly to the end of the 452-byte record, so no NUL is left and the
  // record's end has to stop the read.
  std::memset(r.data() + 240, 'K', 212);
  EXPECT_EQ(kavro::device_key(r), std::string(212, 'K'));
}

// Byte i of the source record holds i + 1, so each copied byte shows where it came from.
TEST(NetworkSettingFormat, WideningAndNarrowingMoveEveryFieldToItsPlace) {
  std::uint8_t old_rec[116], wide[744], narrow[116];
  for (int i = 0; i < 116; ++i) old_rec[i] = static_cast<std::uint8_t>(i + 1);
  kavro::widen_new_dev_info(old_rec, wide);
  // (new offset, old offset, bytes): byte-for-byte copies
  const int copies[][3] = {{0, 0, 80}, {80, 26, 64}, {144, 40, 24}, {224, 68, 3}, {208, 72, 8},
                           {168, 80, 16}, {184, 96, 16}, {200, 112, 4}};
  // For each new byte, the old offset it comes from; -1 means it must be zero and -2 that it is
  // checked separately. The source ranges overlap: old byte 40 lands at 40, at 80 + 14 = 94 and at
  // 144.
  std::vector<int> from(744, -1);
  for (const auto& c : copies)
    for (int i = 0; i < c[2]; ++i) from[c[0] + i] = c[1] + i;
  // Two 16-bit fields grow to 32 bits with a zero upper half: old bytes 64 and 65 hold 65 and 66,
  // so offset 216 must read 0x00004241.
  for (int at : {216, 220}) {
    EXPECT_EQ(kavro::load_le32(wide + at), kavro::load_le16(old_rec + (at == 216 ? 64 : 66))) << at;
    for (int i = 0; i < 4; ++i) from[at + i] = -2;
  }
  for (int i = 0; i < 744; ++i) {
    if (from[i] == -2) continue;
    ASSERT_EQ(wide[i], from[i] >= 0 ? old_rec[from[i]] : 0) << "widened byte " << i;
  }

  std::uint8_t ex[744];
  for (int i = 0; i < 744; ++i) ex[i] = static_cast<std::uint8_t>(i * 5 + 3);
  kavro::narrow_new_dev_info(ex, narrow);
  const int narrows[][3] = {{0, 0, 16}, {16, 16, 10}, {26, 80, 14}, {40, 144, 24}, {68, 224, 3},
                            {72, 208, 8}, {80, 168, 16}, {96, 184, 16}, {112, 200, 4}};
  // The same kind of map for the way back. Only byte 71 keeps -1, so it is the one byte that must
  // be zero.
  std::vector<int> src(116, -1);
  for (const auto& c : narrows)
    for (int i = 0; i < c[2]; ++i) src[c[0] + i] = c[1] + i;
  // Narrowing keeps the low 16 bits and drops the rest without complaint: the bytes 59, 64, 69, 74
  // at 216 become 0x403B.
  EXPECT_EQ(kavro::load_le16(narrow + 64), static_cast<std::uint16_t>(kavro::load_le32(ex + 216)));
  EXPECT_EQ(kavro::load_le16(narrow + 66), static_cast<std::uint16_t>(kavro::load_le32(ex + 220)));
  src[64] = src[65] = src[66] = src[67] = -2;
  for (int i = 0; i < 116; ++i) {
    if (src[i] == -2) continue;
    ASSERT_EQ(narrow[i], src[i] >= 0 ? ex[src[i]] : 0) << "narrowed byte " << i;
  }
}

TEST(NetworkSettingFormat, OlderFormOnlyWhenBothTextsFit) {
  // The older record has 10 and 14 bytes for the texts, each with its NUL, so 9 and 13 characters
  // are the longest that fit. One text too long is enough to rule it out.
  const std::tuple<int, int, bool> cases[] = {{9, 13, true}, {10, 13, false}, {9, 14, false}, {10, 14, false},
                                              {0, 0, true},  {63, 63, false}};
  for (const auto& [first, second, fits] : cases) {
    std::uint8_t rec[744] = {};
    std::memset(rec + 16, 'a', first);
    std::memset(rec + 80, 'b', second);
    EXPECT_EQ(kavro::new_dev_info_fits_old(rec), fits) << first << "/" << second;
  }
}

TEST(NetworkSettingFormat, AnswerMatchesMainSeqAndKeyPrefix) {
  // Builds a plain message without extension words; the defaults give an acknowledgement, as ack 0
  // means accepted.
  auto reply = [](std::uint16_t main, std::uint32_t seq, const std::string& payload, std::uint16_t ack = 0,
                  std::uint16_t sub = 0) {
    bytes out(16 + payload.size());
    kavro::msghead h;
    h.ack = ack, h.main = main, h.sub = sub, h.seq = seq, h.size = static_cast<std::uint32_t>(payload.size());
    kavro::write_msghead(h, out.data());
    std::memcpy(out.data() + 16, payload.data(), payload.size());
    return out;
  };
  using kavro::modify_answer;
  struct modify_case {
    const char* why;
    bytes datagram;
    std::string key;
    modify_answer result;
  };
  // At most 16 characters of the key are compared, so a longer key matches on its first 16.
  // "other" means the datagram does not settle the request, unlike "refused", which comes from the
  // right device with a nonzero ack.
  const modify_case cases[] = {
      {"acknowledged", reply(13, 9, "cam-1\0\0\0", 0), "cam-1", modify_answer::acked},
      {"refused", reply(13, 9, "cam-1", 3), "cam-1", modify_answer::refused},
      {"a 20-character key is compared over 16", reply(13, 9, "0123456789abcdefXYZW"), "0123456789abcdefghij",
       modify_answer::acked},
      {"empty key accepts any payload", reply(13, 9, ""), "", modify_answer::acked},
      {"other key", reply(13, 9, "cam-2"), "cam-1", modify_answer::other},
      {"payload shorter than the key", reply(13, 9, "cam"), "cam-1", modify_answer::other},
      {"other seq", reply(13, 10, "cam-1"), "cam-1", modify_answer::other},
      {"other main", reply(12, 9, "cam-1"), "cam-1", modify_answer::other},
      {"sub 1", reply(13, 9, "cam-1", 0, 1), "cam-1", modify_answer::other},
      {"ten bytes", bytes(10, 0), "", modify_answer::other},
  };
  for (const auto& c : cases) EXPECT_EQ(kavro::read_modify_answer(c.datagram, 13, 9, c.key), c.result) << c.why;
}

// Turns chunks into address texts with counts, so that a failed comparison prints something
// readable.
std::vector<std::pair<std::string, std::uint32_t>> chunks_of(const std::vector<kavro::address_chunk>& v) {
  std::vector<std::pair<std::string, std::uint32_t>> out;
  for (const auto& c : v) out.emplace_back(kavro::ipv4_text(c.first), c.count);
  return out;
}

TEST(SearchRange, ChunksAndTimeOuts) {
  const auto ip = [](const char* t) { return *kavro::parse_ipv4(t); };
  const auto jobs = kavro::blocking_range_jobs(ip("192.168.1.0"), ip("192.168.1.255"));
  // 256 addresses in steps of ten make 25 full jobs and one of 6, which starts at .250.
  ASSERT_EQ(jobs.size(), 26u);
  EXPECT_EQ(chunks_of(jobs).front(), (std::pair<std::string, std::uint32_t>{"192.168.1.0", 10}));
  EXPECT_EQ(chunks_of(jobs).back(), (std::pair<std::string, std::uint32_t>{"192.168.1.250", 6}));
  EXPECT_TRUE(kavro::blocking_range_jobs(ip("192.168.1.9"), ip("192.168.1.8")).empty());
  EXPECT_TRUE(kavro::blocking_range_jobs(ip("192.168.1.9"), ip("192.168.0.8")).empty());
  // The range ends at the highest 32-bit address, where a counter stepping past the end would wrap
  // to 0.
  EXPECT_EQ(kavro::blocking_range_jobs(ip("255.255.255.250"), ip("255.255.255.255")).size(), 1u);

  using chunk_list = std::vector<std::pair<std::string, std::uint32_t>>;
  EXPECT_EQ(chunks_of(kavro::async_range_chunks(ip("192.168.1.1"), ip("192.168.1.25"))),
            (chunk_list{{"192.168.1.1", 10}, {"192.168.1.11", 10}, {"192.168.1.21", 5}}));
  // 21 addresses would leave a single one over, so the last chunk takes 11. In the case before,
  // five are left over and form a chunk of their own.
  EXPECT_EQ(chunks_of(kavro::async_range_chunks(ip("192.168.1.1"), ip("192.168.1.21"))),
            (chunk_list{{"192.168.1.1", 10}, {"192.168.1.11", 11}}));
  EXPECT_EQ(chunks_of(kavro::async_range_chunks(ip("255.255.255.250"), ip("255.255.255.255"))),
            (chunk_list{{"255.255.255.250", 6}}));
  EXPECT_TRUE(kavro::async_range_chunks(ip("10.0.0.2"), ip("10.0.0.1")).empty());
  // Last octets 0, 1 and 255 are left out of a range search; this is why the devices at .1 and
  // .255 below expect no request.
  for (std::uint32_t a : {ip("10.0.0.0"), ip("10.0.0.1"), ip("10.0.0.255")}) EXPECT_TRUE(kavro::skipped_in_range(a));
  EXPECT_FALSE(kavro::skipped_in_range(ip("10.0.1.2")));
  // The limit is on the distance between the two ends: 65536 is too much, 65535 is still accepted.
  EXPECT_TRUE(kavro::range_too_large(ip("10.0.0.0"), ip("10.1.0.0")));
  EXPECT_FALSE(kavro::range_too_large(ip("10.0.0.0"), ip("10.0.255.255")));
  EXPECT_FALSE(kavro::parse_ipv4("192.168.1").has_value());
  EXPECT_FALSE(kavro::parse_ipv4("cam.local").has_value());

  // 0 selects the default of 250 ms, while 1 is taken as it is. The asynchronous time-out instead
  // has a floor of 1000 ms. Both stop at 60000 ms.
  const std::pair<std::uint32_t, std::uint32_t> blocking[] = {{0, 250}, {1, 1}, {60000, 60000}, {65535, 60000}};
  for (const auto& [in, out] : blocking) EXPECT_EQ(kavro::blocking_timeout_ms(static_cast<std::uint16_t>(in)), out);
  const std::pair<std::uint32_t, std::uint32_t> async[] = {{0, 1000}, {500, 1000}, {1500, 1500}, {70000, 60000}};
  for (const auto& [in, out] : async) EXPECT_EQ(kavro::async_timeout_ms(in), out);
}

// ---------------------------------------------------------------------------
// Searches and the network setting on loopback
// ---------------------------------------------------------------------------

// What a search callback received.
struct found_log {
  // Callbacks may come on threads of the library while the test reads, so the mutex guards the
  // lists and counters.
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> keys;
  std::vector<kavro::search_rsp> records;
  int ends = 0;
  // Counts calls made after the test has set stopped, which it does once KavroStopSearchDevice has
  // returned.
  int after_stop = 0;
  std::atomic<bool> stopped{false};
  // Lets a test check that the end came on its own thread.
  std::thread::id end_thread;

  static void on_found(const SearchDevRsp* rsp, void* user) {
    auto* self = static_cast<found_log*>(user);
    std::lock_guard<std::mutex> g(self->m);
    if (self->stopped) ++self->after_stop;
    if (rsp == nullptr) {
      ++self->ends;
      self->end_thread = std::this_thread::get_id();
    } else {
      self->keys.emplace_back(rsp->device_key, strnlen(rsp->device_key, sizeof rsp->device_key));
      kavro::search_rsp r;
      // The whole record is copied, so the checks after the search do not depend on how long the
      // library keeps its buffer.
      std::memcpy(r.data(), rsp, r.size());
      self->records.push_back(r);
    }
    self->cv.notify_all();
  }
  bool wait_end(std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> g(m);
    return cv.wait_for(g, d, [&] { return ends > 0; });
  }
  std::multiset<std::string> key_set() {
    // Takes the mutex itself, so it must not be called with m already held.
    std::lock_guard<std::mutex> g(m);
    return {keys.begin(), keys.end()};
  }
};

bool has_non_loopback_address() {
  const auto l = kavro::platform::local_ipv4_addresses();
  // A failed query counts as having no address, so the tests that depend on this skip instead of
  // failing.
  return l && !l->empty();
}

class SearchLan : public ::testing::Test {
 protected:
  static constexpr double kSpeedup = 5;
  void SetUp() override {
    ASSERT_EQ(KavroInit(), 1);
    // Five protocol seconds now pass in one real second. The delays of the test devices are real
    // time, so tests convert with real() where the two must line up.
    kavro::set_time_speedup(kSpeedup);
  }
  void TearDown() override {
    if (lan_) lan_->stop();
    // The speedup outlives the fixture, so it is set back to 1 for the tests that follow.
    kavro::set_time_speedup(1);
    EXPECT_EQ(KavroRelease(), 0);
  }

  // Starts devices on 127.A.B.<octet>, with A.B chosen from the process id so
  // that suites running side by side do not meet.
  void start_devices(const std::vector<std::pair<int, testdevice::search_device_config>>& devices) {
    const unsigned pid = static_cast<unsigned>(::getpid());
    for (unsigned attempt = 0; attempt < 64; ++attempt) {
      // Process id 12345 gives 127.145.123; the next attempt uses 20264 and gives 127.164.202. The
      // second octet stays within 100 to 199.
      const unsigned n = pid + attempt * 7919;
      base_ = "127." + std::to_string(100 + n % 100) + "." + std::to_string((n / 100) % 256) + ".";
      // New for each attempt, so devices already added on a block that turned out to be taken are
      // given up.
      lan_ = std::make_unique<testdevice::search_devices>();
      bool ok = true;
      // The configuration is copied on purpose: the address depends on the block being tried, and
      // a retry must start from the bare octets.
      for (auto [octet, cfg] : devices) {
        cfg.address = at(octet);
        // Tests give answer_from as an octet, such as "6", since the block is not known before
        // this point.
        if (!cfg.modify.answer_from.empty()) cfg.modify.answer_from = at(std::stoi(cfg.modify.answer_from));
        if (!lan_->add(cfg)) {
          ok = false;
          break;
        }
      }
      if (ok) {
        ASSERT_TRUE(lan_->start());
        return;
      }
    }
    FAIL() << "no free loopback block for the devices";
  }
  std::string at(int octet) const { return base_ + std::to_string(octet); }
  // Protocol time as real time.
  static std::chrono::milliseconds real(std::chrono::milliseconds protocol) {
    // The cast cuts off fractions, so the extra millisecond keeps the result from being too short:
    // 5600 ms at speedup 5 become 1121 ms.
    return std::chrono::duration_cast<std::chrono::milliseconds>(kavro::scaled(protocol)) + 1ms;
  }

  std::string base_;
  std::unique_ptr<testdevice::search_devices> lan_;
};

testdevice::search_device_config dev(const char* key, testdevice::search_answer_faults f = {}) {
  testdevice::search_device_config c;
  c.key = key;
  c.search = f;
  return c;
}

// Every variant of answer at once; what each search must make of it.
struct variant {
  int octet;
  testdevice::search_device_config device;
  // Null means that no report is expected, while "" means a report with an empty key.
  const char* blocking_key;  // reported by the blocking search (once, with every other device of that key)
  const char* async_key;     // reported by the asynchronous search
};
// Lives as long as the program, so the table below can hold pointers into it.
const std::string kFullKey(212, 'K');
// The position in this list is also the device's number. is_payload_of and
// expect_well_formed_requests rely on it, so a new entry belongs at the end, together with a look
// at both.
std::vector<variant> answer_variants() {
  testdevice::search_answer_faults dup, seq, main, scr, ext, shrt, p100, p600, full, silent, flood, cut;
  dup.copies = 3;
  // Only the blocking search compares the sequence number, so it drops this device while the
  // asynchronous one reports it.
  seq.wrong_seq = true;
  main.wrong_main = true;
  scr.scrambled = true;
  ext.extension_words = 3;
  shrt.short_datagram = true;
  // The key would start at 240, past the end of this payload, so it reads as empty. The blocking
  // search reports an empty key; the asynchronous one leaves it out.
  p100.payload_size = 100;
  p600.payload_size = 600;
  full.key_fills_field = true;
  silent.silent = true;
  flood.flood_ms = 200;  // real time: junk for 200 ms, then the answer
  cut.head_size_extra = 40;
  return {
      {5, dev("dev-plain"), "dev-plain", "dev-plain"},
      {6, dev("dev-dup", dup), "dev-dup", "dev-dup"},
      {7, dev("dev-plain"), "dev-plain", "dev-plain"},  // a second device with the same key
      {8, dev("dev-seq", seq), nullptr, "dev-seq"},
      {9, dev("dev-main", main), nullptr, nullptr},
      {10, dev("dev-scrambled", scr), "dev-scrambled", "dev-scrambled"},
      {11, dev("dev-ext", ext), "dev-ext", "dev-ext"},
      {12, dev("dev-short", shrt), nullptr, nullptr},
      {13, dev("dev-100", p100), "", nullptr},  // the key lies past the payload
      {14, dev("dev-600", p600), "dev-600", "dev-600"},
      {15, dev("K", full), kFullKey.c_str(), kFullKey.c_str()},
      {16, dev(""), "", nullptr},
      {17, dev("dev-silent", silent), nullptr, nullptr},
      {18, dev("dev-flood", flood), "dev-flood", "dev-flood"},
      {19, dev("dev-cut", cut), "dev-cut", "dev-cut"},
      {1, dev("dev-dot1"), nullptr, nullptr},      // never asked
      {255, dev("dev-dot255"), nullptr, nullptr},  // never asked
  };
}

std::vector<std::pair<int, testdevice::search_device_config>> devices_of(const std::vector<variant>& v) {
  // Keeps the order of the table, so that device numbers and table positions stay the same.
  std::vector<std::pair<int, testdevice::search_device_config>> out;
  for (const auto& x : v) out.emplace_back(x.octet, x.device);
  return out;
}

std::multiset<std::string> expected_keys(const std::vector<variant>& v, bool blocking) {
  // The set merges devices that share a key, such as .5 and .7, or .13 and .16 with their empty
  // keys. The result is a multiset again, so a key reported twice does not compare equal.
  std::set<std::string> keys;
  for (const auto& x : v)
    if (const char* k = blocking ? x.blocking_key : x.async_key) keys.insert(k);
  return {keys.begin(), keys.end()};
}

// Each record is the payload of a device of its key: the device's bytes up to
// 452 or its payload's end, zero behind.
bool is_payload_of(const kavro::search_rsp& r, const testdevice::search_device_config& d, std::size_t index) {
  const std::size_t payload = d.search.payload_size;
  // The key this device can deliver: 212 times K, its configured key, or an empty one when the
  // payload ends before the key field.
  const std::string key = d.search.key_fills_field ? kFullKey : payload > 240 ? d.key : "";
  if (std::string(kavro::device_key(r)) != key) return false;
  // The device's number is part of the pattern, so records of two devices with one key can be told
  // apart: byte 0 is 1 from device 0 and 3 from device 2.
  for (std::size_t i = 0; i < 240 && i < payload; ++i)
    if (r[i] != static_cast<std::uint8_t>(i * 7 + index + 1)) return false;
  // A payload of 100 bytes must leave 100 to 451 zero. With 452 or more there is nothing to check
  // here, and the bytes behind the key are not compared.
  for (std::size_t i = std::min<std::size_t>(payload, 452); i < 452; ++i)
    if (r[i] != 0) return false;
  return true;
}
void expect_records_are_the_payloads(found_log& log, const std::vector<variant>& v) {
  std::lock_guard<std::mutex> g(log.m);
  for (const auto& r : log.records) {
    bool found = false;
    // Any matching device will do, because either of two devices with the same key may be the one
    // reported.
    for (std::size_t i = 0; i < v.size() && !found; ++i) found = is_payload_of(r, v[i].device, i);
    EXPECT_TRUE(found) << "record of key " << kavro::device_key(r);
  }
}

void expect_well_formed_requests(const testdevice::search_devices& lan, bool blocking, std::size_t min_requests) {
  const auto seen = lan.received();
  EXPECT_GE(seen.size(), min_requests);
  for (const auto& r : seen) {
    EXPECT_TRUE(r.search);
    EXPECT_EQ(r.problem, "") << "device " << r.device;
    EXPECT_EQ(r.main, 11);
    // The blocking search numbers its requests, while the asynchronous one sends sequence number
    // 0.
    EXPECT_EQ(r.seq != 0, blocking) << "seq " << r.seq;
    // 15 and 16 are positions in answer_variants, where the devices at .1 and .255 stand last.
    EXPECT_NE(r.device, 15u) << ".1 must not be asked";
    EXPECT_NE(r.device, 16u) << ".255 must not be asked";
  }
}

TEST_F(SearchLan, BlockingRangeReportsEachDeviceOnceThenTheEnd) {
  const auto variants = answer_variants();
  start_devices(devices_of(variants));
  found_log log;
  KavroSearchDevP2PParam p{};
  p.callback = &found_log::on_found;
  p.user = &log;
  std::snprintf(p.first_address, sizeof p.first_address, "%s", at(0).c_str());
  std::snprintf(p.last_address, sizeof p.last_address, "%s", at(255).c_str());
  KavroSearchDevPoint2Point(&p);
  ASSERT_TRUE(log.wait_end(real(20000ms)));
  EXPECT_EQ(log.key_set(), expected_keys(variants, true));
  EXPECT_EQ(log.ends, 1);
  expect_records_are_the_payloads(log, variants);
  // 17 devices less the two that are not asked leave at least 15 requests.
  expect_well_formed_requests(*lan_, true, 15);
}

TEST_F(SearchLan, AsynchronousRangeReportsEachDeviceAsItAnswers) {
  if (!has_non_loopback_address())
    GTEST_SKIP() << "no IPv4 address but loopback: the asynchronous search has no local address to search from";
  const auto variants = answer_variants();
  start_devices(devices_of(variants));
  found_log log;
  // The parameter holds pointers, not arrays as in the blocking form, so the texts need names that
  // outlive the call.
  const std::string first = at(0), last = at(255);
  KavroStartSearchDeviceParam p{};
  p.callback = &found_log::on_found;
  p.user = &log;
  p.first_address = first.c_str();
  p.last_address = last.c_str();
  // 3000 ms at speedup 5 are 600 ms of real time, longer than the 200 ms for which dev-flood sends
  // junk before its answer.
  p.timeout_ms = 3000;
  void* handle = KavroStartSearchDevice(&p);
  ASSERT_NE(handle, nullptr);
  ASSERT_TRUE(log.wait_end(real(20000ms)));
  EXPECT_EQ(log.key_set(), expected_keys(variants, false));
  EXPECT_EQ(log.ends, 1);
  expect_records_are_the_payloads(log, variants);
  expect_well_formed_requests(*lan_, false, 15);
  KavroStopSearchDevice(&handle);
  EXPECT_EQ(handle, nullptr);
}

TEST_F(SearchLan, RangeTextsThatAreNoAddressesEndAtOnce) {
  found_log log;
  KavroSearchDevP2PParam p{};
  p.callback = &found_log::on_found;
  p.user = &log;
  struct range_case {
    const char* first;
    const char* last;
  };
  // Ends in reverse order, a name instead of an address, an empty text, and a range beyond the
  // limit of 65535.
  const range_case cases[] = {{"127.0.0.9", "127.0.0.8"}, {"cam.local", "127.0.0.8"}, {"127.0.0.1", ""},
                              {"10.0.0.0", "10.255.255.255"}};
  for (const auto& c : cases) {
    std::snprintf(p.first_address, sizeof p.first_address, "%s", c.first);
    std::snprintf(p.last_address, sizeof p.last_address, "%s", c.last);
    // Reset so that each case has to deliver exactly one end of its own.
    log.ends = 0;
    KavroSearchDevPoint2Point(&p);
    // The end comes on the caller's thread, before the call returns.
    EXPECT_EQ(log.ends, 1) << c.first << " - " << c.last;
    EXPECT_EQ(log.end_thread, std::this_thread::get_id());
  }
  EXPECT_TRUE(log.keys.empty());
  // The asynchronous form reports a bad range by a null handle, not by an end. user stays null, so
  // any callback here would work on a null log.
  KavroStartSearchDeviceParam a{};
  a.callback = &found_log::on_found;
  a.first_address = "cam.local";
  a.last_address = "127.0.0.8";
  EXPECT_EQ(KavroStartSearchDevice(&a), nullptr);
  a.first_address = "10.0.0.0";
  a.last_address = "10.255.255.255";
  EXPECT_EQ(KavroStartSearchDevice(&a), nullptr);
  // Without addresses only the missing callback is left as a reason to refuse.
  a.callback = nullptr;
  a.first_address = a.last_address = nullptr;
  EXPECT_EQ(KavroStartSearchDevice(&a), nullptr);
  EXPECT_EQ(KavroStartSearchDevice(nullptr), nullptr);
  // None of these calls has anything to return; the test is that they come back when given null,
  // or a handle that is null.
  KavroSearchDevPoint2Point(nullptr);
  KavroSearchDev(nullptr);
  KavroStopSearchDevice(nullptr);
  void* none = nullptr;
  KavroStopSearchDevice(&none);
}

TEST_F(SearchLan, BlockingSearchDropsAnswersPastFiveSeconds) {
  testdevice::search_answer_faults late;
  late.delay_ms = static_cast<int>(real(5600ms).count());
  start_devices({{5, dev("dev-plain")}, {6, dev("dev-late", late)}});
  found_log log;
  KavroSearchDevP2PParam p{};
  p.callback = &found_log::on_found;
  p.user = &log;
  // Longer than the 5600 ms delay, so the late answer still arrives within the receive time-out
  // and it is the five-second limit that drops it.
  p.timeout_ms = 8000;
  std::snprintf(p.first_address, sizeof p.first_address, "%s", at(5).c_str());
  std::snprintf(p.last_address, sizeof p.last_address, "%s", at(6).c_str());
  const auto t0 = std::chrono::steady_clock::now();
  KavroSearchDevPoint2Point(&p);
  ASSERT_TRUE(log.wait_end(real(30000ms)));
  EXPECT_EQ(log.key_set(), (std::multiset<std::string>{"dev-plain"}));
  // .5 waits out its receive time-out, .6 ends with the late answer.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, real(8000ms + 5600ms + 2000ms));
}

TEST_F(SearchLan, AsynchronousClientEndsAfterItsTimeOutThroughAFlood) {
  if (!has_non_loopback_address())
    GTEST_SKIP() << "no IPv4 address but loopback: the asynchronous search has no local address to search from";
  testdevice::search_answer_faults flood;
  // 20 protocol seconds are about 4 s of real junk, far beyond the 200 ms that the client's
  // time-out of 1000 ms lasts.
  flood.flood_ms = static_cast<int>(real(20000ms).count());
  flood.flood_interval_ms = 10;
  start_devices({{5, dev("dev-flood", flood)}});
  found_log log;
  const std::string target = at(5);
  KavroStartSearchDeviceParam p{};
  p.callback = &found_log::on_found;
  p.user = &log;
  p.first_address = p.last_address = target.c_str();
  p.timeout_ms = 1000;
  const auto t0 = std::chrono::steady_clock::now();
  void* handle = KavroStartSearchDevice(&p);
  ASSERT_NE(handle, nullptr);
  // Silence counts from the last answer, not from the last datagram.
  ASSERT_TRUE(log.wait_end(real(6000ms)));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, real(3000ms));
  // The flood is still running when the search ends, so nothing may have been reported.
  EXPECT_TRUE(log.keys.empty());
  KavroStopSearchDevice(&handle);
}

TEST_F(SearchLan, StopEndsTheSearchAndNoCallbackFollows) {
  if (!has_non_loopback_address())
    GTEST_SKIP() << "no IPv4 address but loopback: the asynchronous search has no local address to search from";
  // Forty devices answering over 400 ms of real time, the stop in the middle.
  std::vector<std::pair<int, testdevice::search_device_config>> devices;
  // Delays run from 0 to 390 ms, and five copies of each answer give a late callback more chances
  // to show.
  for (int i = 0; i < 40; ++i) {
    testdevice::search_answer_faults f;
    f.delay_ms = i * 10;
    f.copies = 5;
    devices.emplace_back(10 + i, dev(("dev-" + std::to_string(i)).c_str(), f));
  }
  start_devices(devices);
  found_log log;
  const std::string first = at(10), last = at(49);
  KavroStartSearchDeviceParam p{};
  p.callback = &found_log::on_found;
  p.user = &log;
  p.first_address = first.c_str();
  p.last_address = last.c_str();
  // 12 s of real time, so the search cannot end by itself while the test runs.
  p.timeout_ms = 60000;
  void* handle = KavroStartSearchDevice(&p);
  ASSERT_NE(handle, nullptr);
  // The pause that follows counts from here, when all forty requests have arrived.
  ASSERT_TRUE(lan_->wait_for_received(40, 5000));
  std::this_thread::sleep_for(200ms);
  KavroStopSearchDevice(&handle);
  // Set only after the stop has returned, so a callback that was still running during the stop is
  // not held against it.
  log.stopped = true;
  EXPECT_EQ(handle, nullptr);
  // Outlasts the longest device delay of 390 ms, so every answer has had time to arrive.
  std::this_thread::sleep_for(600ms);
  std::lock_guard<std::mutex> g(log.m);
  EXPECT_EQ(log.after_stop, 0);
  // A stopped search delivers no end either, so a caller must not wait for one after stopping.
  EXPECT_EQ(log.ends, 0);
  // Shows that the stop really came in the middle; with all forty reported, the checks above would
  // prove little.
  EXPECT_LT(log.keys.size(), 40u);
}

// Global because the callback has to pass the address of the handle, and user already carries the
// log.
void* g_self_stopping = nullptr;
void stop_on_first(const SearchDevRsp* rsp, void* user) {
  // on_found has released the log's mutex by the time the stop is called.
  found_log::on_found(rsp, user);
  KavroStopSearchDevice(&g_self_stopping);
}

TEST_F(SearchLan, StopInsideTheCallbackNeitherWaitsNorCallsAgain) {
  if (!has_non_loopback_address())
    GTEST_SKIP() << "no IPv4 address but loopback: the asynchronous search has no local address to search from";
  std::vector<std::pair<int, testdevice::search_device_config>> devices;
  for (int i = 0; i < 6; ++i) {
    testdevice::search_answer_faults f;
    // Answers are spread from 0 to 250 ms, so five more would follow the first if the stop did not
    // work.
    f.delay_ms = i * 50;
    devices.emplace_back(10 + i, dev(("dev-" + std::to_string(i)).c_str(), f));
  }
  start_devices(devices);
  found_log log;
  const std::string first = at(10), last = at(15);
  KavroStartSearchDeviceParam p{};
  p.callback = &stop_on_first;
  p.user = &log;
  p.first_address = first.c_str();
  p.last_address = last.c_str();
  p.timeout_ms = 60000;
  g_self_stopping = KavroStartSearchDevice(&p);
  ASSERT_NE(g_self_stopping, nullptr);
  {
    std::unique_lock<std::mutex> g(log.m);
    ASSERT_TRUE(log.cv.wait_for(g, 5s, [&] { return !log.keys.empty(); }));
  }
  // Twice the longest delay, enough for the other five answers to arrive and be dropped.
  std::this_thread::sleep_for(500ms);
  std::lock_guard<std::mutex> g(log.m);
  // A vector, so a second report of dev-0 would fail the comparison as well.
  EXPECT_EQ(log.keys, (std::vector<std::string>{"dev-0"}));
  EXPECT_EQ(log.ends, 0);
  EXPECT_EQ(g_self_stopping, nullptr);
}

// Network setting to one device on loopback.
class NetworkSettingLan : public SearchLan {};

struct modify_case {
  const char* why;
  testdevice::modify_answer_faults faults;
  int first_text, second_text;
  std::int32_t result;
  std::vector<std::uint16_t> commands;  // what the device received, in order per local address
};

TEST_F(NetworkSettingLan, UnicastSettingIsAnsweredByThatDeviceOnly) {
  if (!has_non_loopback_address())
    GTEST_SKIP() << "no IPv4 address but loopback: the network setting has no local address to send from";
  // Replaces the fixture's speedup of 5, so the ten-second wait for an answer takes half a second
  // in the cases without one.
  kavro::set_time_speedup(20);
  testdevice::modify_answer_faults refused, other_first, wrong_key, elsewhere, silent, flood;
  refused.ack = 5;
  other_first.other_message_first = true;
  wrong_key.wrong_key = true;
  // An octet; start_devices makes a full address in the block of the devices from it.
  elsewhere.answer_from = "6";
  silent.silent = true;
  flood.silent = true;
  // The junk lasts about 1.5 s of real time, well past the 0.6 s allowed below, so a wait that
  // restarted with each datagram would fail.
  flood.flood_ms = static_cast<int>(real(30000ms).count());
  const modify_case cases[] = {
      {"both texts fit: commands 13 and 12", {}, 9, 13, 1, {13, 12}},
      {"first text of 10: command 13 only", {}, 10, 13, 1, {13}},
      {"second text of 14: command 13 only", {}, 9, 14, 1, {13}},
      {"refused with ack 5", refused, 9, 13, 0, {13, 12}},
      {"an answer of another seq first", other_first, 10, 14, 1, {13}},
      {"an answer with another key", wrong_key, 10, 14, 0, {13}},
      {"the answer comes from another address", elsewhere, 10, 14, 0, {13}},
      {"no answer", silent, 10, 14, 0, {13}},
      {"a flood of other datagrams, no answer", flood, 10, 14, 0, {13}},
  };
  const auto locals = kavro::platform::local_ipv4_addresses();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    testdevice::search_device_config cfg;
    cfg.key = "dev-net";
    cfg.modify = c.faults;
    start_devices({{5, cfg}});
    KavroNewDevInfoEx rec;
    auto* raw = reinterpret_cast<std::uint8_t*>(&rec);
    // A pattern over the whole record lets the comparison of the bodies show any byte lost or
    // changed on the way.
    for (std::size_t i = 0; i < sizeof rec; ++i) raw[i] = static_cast<std::uint8_t>(i * 13 + 7);
    std::memset(rec.device_key, 0, sizeof rec.device_key);
    std::memcpy(rec.device_key, "dev-net", 7);
    // Both texts are cleared first, so that their length is exactly the one the case asks for and
    // a NUL follows.
    std::memset(rec.first_text, 0, 64);
    std::memset(rec.first_text, 'a', c.first_text);
    std::memset(rec.second_text, 0, 64);
    std::memset(rec.second_text, 'b', c.second_text);
    const auto target = *kavro::parse_ipv4(at(5));
    // The address stands at 144 with its highest octet first, so 127 goes into raw[144].
    raw[144] = static_cast<std::uint8_t>(target >> 24), raw[145] = static_cast<std::uint8_t>(target >> 16);
    raw[146] = static_cast<std::uint8_t>(target >> 8), raw[147] = static_cast<std::uint8_t>(target);
    rec.unicast = 1;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(KavroSetNewDevInfoEx(&rec), c.result);
    // Bounded by the 10 s answer wait after the send, whatever arrives.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, real(12000ms));
    // Stopped before the list is read, so that no request can still be added to it.
    lan_->stop();
    std::uint8_t narrowed[116];
    // Uses the library's own narrowing, whose field places are checked in NetworkSettingFormat.
    kavro::narrow_new_dev_info(raw, narrowed);
    std::multiset<std::uint16_t> got, want;
    for (const auto& r : lan_->received()) {
      got.insert(r.main);
      EXPECT_EQ(r.problem, "");
      // Command 13 carries the full 744 bytes and command 12 the older 116. The record is compared
      // as it is after the call, so the call must leave it unchanged.
      const bytes want_body = r.main == 13 ? bytes(raw, raw + 744) : bytes(narrowed, narrowed + 116);
      EXPECT_EQ(r.body, want_body) << "command " << r.main;
    }
    // The request goes out once from each local address: with two of them, {13, 12} becomes two of
    // each.
    for (std::size_t i = 0; i < locals->size(); ++i) want.insert(c.commands.begin(), c.commands.end());
    EXPECT_EQ(got, want);
  }
  // A null record is refused with 0, the same result as for a setting that was not acknowledged.
  EXPECT_EQ(KavroSetNewDevInfoEx(nullptr), 0);
  EXPECT_EQ(KavroSetNewDevInfo(nullptr), 0);
}

}  // namespace

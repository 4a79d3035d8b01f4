// The LAN search's answer readers and the network-setting matcher on arbitrary
// datagrams. The first input byte is the length (0-20) of the key that follows
// it for the matcher; the rest is one datagram. Its own main and seq are tried
// as well as fixed ones, so that matching answers are reached.
#include <algorithm>
#include <string_view>

#include "fuzz_common.h"
#include "search/search.h"

using namespace kavro;
using namespace kavro_fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  if (size > kMaxInput) size = kMaxInput;
  const std::size_t key_len = std::min<std::size_t>(data[0] % 21, size - 1);
  const std::string_view key(reinterpret_cast<const char*>(data + 1), key_len);
  const std::vector<std::uint8_t> datagram(data + 1 + key_len, data + size);

  const auto m = read_datagram_message(datagram);
  if (m) {
    if (kMsgHeadSize + ext_length(datagram[0]) + m->payload.size() > datagram.size())
      fail("payload longer than its datagram");
    if (m->payload.size() > m->head.size) fail("payload longer than its head says");
    touch(m->payload.data(), m->payload.size());
  }
  const std::uint16_t own_main = m ? m->head.main : 11;
  const std::uint32_t own_seq = m ? m->head.seq : 0;
  for (const std::uint16_t main : {std::uint16_t{11}, own_main}) {
    const auto blocking = read_blocking_search_answer(datagram, main, own_seq);
    const auto async = read_async_search_answer(datagram, main);
    if (blocking && !async) fail("a blocking answer the asynchronous search refuses");
    for (const auto& rsp : {blocking, async}) {
      if (!rsp) continue;
      if (!m) fail("an answer from a datagram that is no message");
      const auto k = device_key(*rsp);
      if (k.size() > kDevKeyMax) fail("device key past the record");
      touch(rsp->data(), rsp->size());
    }
    const auto answer = read_modify_answer(datagram, main, own_seq, key);
    if (answer != modify_answer::other && (!m || m->payload.size() < std::min(key.size(), kNewDevKeyMax)))
      fail("a network-setting answer without the key");
  }
  return 0;
}

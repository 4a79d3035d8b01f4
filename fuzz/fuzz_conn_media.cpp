// The receive path of the control connection: framing, unscrambling, envelope
// opening and message handling on arbitrary device bytes. The first input byte
// picks the security mode (the envelope modes with the fixed session key), the
// second how many bytes each receive hands over; the rest is what the device
// sends. Every report and every data callback must see only bytes that lie
// inside what was received.
#include <boost/asio/io_context.hpp>
#include <algorithm>
#include <memory>

#include "fuzz_common.h"
#include "session/conn_media.h"

using namespace kavro;
using namespace kavro_fuzz;

namespace {

class receiver : public login_status_receiver {
 public:
  void LoginStatusFunc(std::uint32_t code, const boost::system::error_code&, const char* text,
                       const void*) override {
    if (code == 3 && text == nullptr) fail("close without a text");
  }
  void LoginStatusFunc(const std::uint8_t* info, std::uint32_t length, std::uint32_t) override {
    if (length < 8 || length > 2048) fail("device-information block of a refused length");
    touch(info, length);
    logged_in = 1;
  }
  void add_p2p_port(const void*, std::uint16_t) override {}
  bool is_stopped() const override { return false; }
  std::uint32_t login_state() const override { return logged_in; }
  std::uint32_t logged_in = 0;
};

void on_data(std::uint32_t, const void* data, std::uint32_t length, std::uintptr_t) {
  touch(static_cast<const std::uint8_t*>(data), length);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  if (size > kMaxInput) size = kMaxInput;
  const std::uint32_t mode = mode_from_byte(data[0]);
  const std::size_t chunk = data[1] == 0 ? size : data[1];
  data += 2;
  size -= 2;

  boost::asio::io_context io;
  receiver rx;
  {
    auto conn = std::make_shared<conn_media>(&rx, io);
    if (mode == 2 || mode == 4) conn->adopt_session_keys(kKey, sizeof kKey, kIv, sizeof kIv, mode);
    device_login_record record;
    record.connect_address = "127.0.0.1";
    record.data_callback = &on_data;
    record.remote_terminal_info = "fuzz";
    // The context does not run while the bytes are fed, so the resolve that
    // start() begins completes only after stop() and connects nowhere.
    conn->start(std::move(record));
    for (std::size_t at = 0; at < size && !conn->stopped(); at += chunk)
      conn->feed_received({data + at, std::min(chunk, size - at)});
    conn->stop();
  }
  // Completions queued by a close (a fallback reconnect) run and end here.
  io.run();
  return 0;
}

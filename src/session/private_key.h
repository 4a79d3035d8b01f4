// The stream-key fetch of the feature handles that open encrypted streams of a
// device logged in over the HTTP API: one POST of {"number":1} to
// "/API/Web/Get_Private_Key" on a short-lived HTTP client, waited for on the
// owner's worker thread until the answer or the owner's stop.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace kavro {

class device_connection;

// Embedded in each owner (live preview, remote playback, two-way talk, record
// download). The owner sets `connection` and `channel` when it is built and
// calls stop() from its own stop, from any thread.
struct private_key_fetcher {
  std::mutex lock;
  std::condition_variable wake;
  std::uint8_t running = 1;   // cleared by stop()
  std::uint8_t replied = 0;   // the completion of the current fetch has run
  std::uint8_t answered = 0;  // and it brought a 200 answer with a body
  std::string answer;
  std::uint64_t fetch_id = 0;  // a completion of an earlier fetch changes nothing
  device_connection* connection = nullptr;
  std::uint32_t channel = 0;   // only named in the request's debug text

  // Ends a fetch that waits, and refuses every later one.
  void stop();
};

// On an owner's worker thread, never on an io thread: 1 when the device gave a
// key id and a key, else 0. `enable_encryption` and `login_type` are written
// once the connection was read, `id` and `key` once an answer parsed as JSON.
std::int32_t fetch_private_key(private_key_fetcher& fetcher, std::string& id, std::string& key,
                               std::uint8_t& enable_encryption, std::uint32_t& login_type);

// Reads "id" and "key" of the first element of "id_keys"; false when the body
// is no JSON. Either text is empty when it is missing or of another type.
bool read_private_key_answer(std::string_view body, std::string& id, std::string& key);

}  // namespace kavro

// The JSON answer readers of an HTTP-API login: the refusal code of a 400,
// the login range, device and channel information, the event check's next
// body and the stream-key answer. Any bytes, any JSON types: a clean result,
// never a throw.
//
// Input: one selector byte (which event-check text to use), then the answer.
#include <array>
#include <string>
#include <string_view>

#include "fuzz_common.h"
#include "session/conn_http.h"
#include "session/private_key.h"

using namespace kavro;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > kavro_fuzz::kMaxInput) return 0;
  static const std::string kTexts[] = {"", R"({"ext_data":{}})", R"({"ext_data":[1,{"a":null}]})", "[1]", "no json"};
  const std::string& text = kTexts[data[0] % std::size(kTexts)];
  const std::string_view answer(reinterpret_cast<const char*>(data + 1), size - 1);

  const std::uint32_t code = http_refusal_code(400, answer);
  if (code != 104 && code != 153 && code != 155 && code != 159 && code != 162 && code != 163)
    kavro_fuzz::fail("refusal code out of its set");

  device_login_record record;
  const login_range_result range = read_login_range(answer, record);
  if (range.has_data && !range.parsed) kavro_fuzz::fail("data without JSON");
  const std::string info = login_range_info_json(record, answer);
  if (info.empty()) kavro_fuzz::fail("no range information text");

  std::array<std::uint8_t, kHttpDeviceInfoSize> block{};
  if (read_device_info(answer, block, record)) kavro_fuzz::touch(block.data(), block.size());
  if (const auto names = read_channel_names(answer)) {
    if (names->size() > 256) kavro_fuzz::fail("more than 256 channel names");
  }

  if (const auto next = next_event_check_body(answer, text)) {
    Json::Value v;
    if (!json_read::parse(*next, v) || !v.isObject()) kavro_fuzz::fail("next body is no JSON object");
  }

  std::string id, key;
  read_private_key_answer(answer, id, key);
  return 0;
}

// The screenshot answer of a device logged in over the HTTP API: the JSON
// parse and the Base64 decoder into memory. Whatever a text decodes to must
// equal what a plain reference decoder makes of it, and both must agree on
// which texts are broken.
//
// Input: one selector byte (0: the bytes are an answer body, else a bare
// Base64 text), then the bytes.
#include <json/json.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "features/capture.h"
#include "fuzz_common.h"

namespace {

// Strip white space; the text may end in '=' padding and nothing else may
// follow it; a lone last character is broken.
std::optional<std::vector<std::uint8_t>> reference_decode(std::string_view in) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  for (char c : in)
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') text += c;
  const std::size_t pad = text.find('=');
  if (pad != std::string::npos) {
    if (text.find_first_not_of('=', pad) != std::string::npos) return std::nullopt;
    text.resize(pad);
  }
  if (text.size() % 4 == 1) return std::nullopt;
  std::vector<std::uint8_t> out;
  std::uint32_t bits = 0;
  int nbits = 0;
  for (char c : text) {
    const std::size_t v = alphabet.find(c);
    if (v == std::string::npos) return std::nullopt;
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    nbits += 6;
    if (nbits >= 8) {
      nbits -= 8;
      out.push_back(static_cast<std::uint8_t>(bits >> nbits));
      bits &= (1u << nbits) - 1;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > kavro_fuzz::kMaxInput) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  std::vector<std::uint8_t> out;
  if (data[0] != 0) {
    const bool ok = kavro::decode_base64_picture(in, out);
    const auto ref = reference_decode(in);
    if (ok != ref.has_value()) kavro_fuzz::fail("decoder and reference disagree on validity");
    if (ok && out != *ref) kavro_fuzz::fail("decoder and reference disagree on the bytes");
    return 0;
  }
  if (!kavro::picture_from_answer(in, out)) return 0;
  kavro_fuzz::touch(out.data(), out.size());
  Json::Value root;
  Json::CharReaderBuilder b;
  b["stackLimit"] = 64;
  std::unique_ptr<Json::CharReader> reader(b.newCharReader());
  if (!reader->parse(in.data(), in.data() + in.size(), &root, nullptr)) kavro_fuzz::fail("a picture from no JSON");
  const std::string text = root["data"]["img_data"].asString();
  const auto ref = reference_decode(text);
  if (!ref || *ref != out || out.empty()) kavro_fuzz::fail("answer decoded unlike the reference");
  return 0;
}

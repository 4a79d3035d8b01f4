/*
 * Wraps JsonCpp so that malformed text and odd numbers come back as plain results instead of
 * exceptions.
 */
#include "runtime/json.h"

#include <exception>
#include <memory>
#include <string>

namespace kavro {

bool parse_json(std::string_view text, Json::Value& out) {
  try {
    Json::CharReaderBuilder builder;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    return reader->parse(text.data(), text.data() + text.size(), &out, &errors);
  } catch (const std::exception&) {
    // The reader throws past its nesting limit.
    out = Json::Value();
    // Clearing the output first keeps a half-built tree from the caller.
    return false;
  }
}

std::uint64_t integral_bits(const Json::Value& v) {
  // Negative numbers pass here and wrap, so -1 becomes 0xFFFFFFFFFFFFFFFF.
  if (v.isInt64()) return static_cast<std::uint64_t>(v.asInt64());
  if (v.isUInt64()) return v.asUInt64();
  return 0;
}

}  // namespace kavro

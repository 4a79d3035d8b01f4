// JSON texts from devices and callers, read without exceptions.
#pragma once

#include <cstdint>
#include <string_view>

#include <json/json.h>

namespace kavro {

// Parses with the reader's default settings. False for a text that is no
// JSON, and also where the reader gives up on deep nesting by throwing: no
// text can throw out of a caller.
bool parse_json(std::string_view text, Json::Value& out);

// The low 64 bits of a number for which isIntegral() holds. That also holds
// for a whole double up to 2^64, which asInt64() and asLargestInt() refuse by
// throwing; this never throws. 0 for a value that is not integral.
std::uint64_t integral_bits(const Json::Value& v);

}  // namespace kavro

// JSON texts from devices and callers, read without exceptions.
#pragma once

#include <string_view>

#include <json/json.h>

namespace kavro {

// Parses with the reader's default settings. False for a text that is no
// JSON, and also where the reader gives up on deep nesting by throwing: no
// text can throw out of a caller.
bool parse_json(std::string_view text, Json::Value& out);

}  // namespace kavro

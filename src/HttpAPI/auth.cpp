// Authorization values for the device's HTTP API: Basic credentials and Digest
// responses (RFC 7616, RFC 2617, and the RFC 2069 form for challenges without
// qop), with the hex digests they are made of.
#include <algorithm>
#include <cstdio>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/format.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <openssl/evp.h>

#include "HttpAPI/http_api.h"

namespace qx {

namespace {

// Device support searches collected logs for these numbers, so they stay fixed
// whatever the layout of this file.
constexpr int kNoDigestScheme = 386;
constexpr int kBadParamList = 402;

void report_illegal_param(int code) { std::printf("illegal param!!!!!!!!!!!!!!!!!!!!!%d\n", code); }

bool is_space(char c) { return c == ' ' || c == '\t'; }

// A tab or printable ASCII; obs-text (0x80 and above) and controls are refused.
bool is_text(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u == '\t' || (u >= 0x20 && u <= 0x7E);
}

// The delimiters of RFC 7230 section 3.2.6 (space and tab are handled apart).
bool is_delimiter(char c) { return std::string_view("\"(),/:;<=>?@[\\]{}").find(c) != std::string_view::npos; }

bool is_tchar(char c) { return is_text(c) && !is_space(c) && !is_delimiter(c); }

std::size_t skip_space(std::string_view text, std::size_t pos) {
  while (pos < text.size() && is_space(text[pos])) ++pos;
  return pos;
}

// One challenge of a WWW-Authenticate value: its scheme word and where its
// parameters run (up to the comma that starts the next challenge).
struct challenge {
  std::string_view scheme;
  std::size_t params_begin = 0;
  std::size_t params_end = 0;
};

// Splits a WWW-Authenticate value into its challenges (RFC 7235 section 4.1).
// An element of the comma list that starts with a token not followed by "="
// opens a challenge; every other element is a parameter of the open one.
// Quoted strings are stepped over, so a realm such as "a, Digest b" opens
// nothing. Values are not checked here; parse_auth_params does that.
std::vector<challenge> list_challenges(std::string_view text) {
  std::vector<challenge> found;
  std::size_t pos = 0;
  std::size_t element_comma = 0;  // the comma in front of the current element
  while (pos <= text.size()) {
    pos = skip_space(text, pos);
    const std::size_t token_begin = pos;
    while (pos < text.size() && is_tchar(text[pos])) ++pos;
    if (pos > token_begin) {
      const std::size_t after = skip_space(text, pos);
      if (after == text.size() || text[after] != '=') {
        if (!found.empty()) found.back().params_end = element_comma;
        found.push_back({text.substr(token_begin, pos - token_begin), pos, text.size()});
      }
    }
    while (pos < text.size() && text[pos] != ',') {
      if (text[pos] == '"') {
        for (++pos; pos < text.size() && text[pos] != '"'; ++pos) {
          if (text[pos] == '\\') ++pos;
        }
        if (pos >= text.size()) return found;
      }
      ++pos;
    }
    if (pos == text.size()) break;
    element_comma = pos++;
  }
  return found;
}

std::optional<std::string_view> find_digest_params(std::string_view text) {
  for (const auto& c : list_challenges(text)) {
    if (boost::algorithm::iequals(c.scheme, "digest")) return text.substr(c.params_begin, c.params_end - c.params_begin);
  }
  return std::nullopt;
}

const std::string& param(const auth_params& params, const std::string& name) {
  static const std::string empty;
  const auto it = params.find(name);
  return it == params.end() ? empty : it->second;
}

bool uses_sha256(const auth_params& params) {
  const auto& algorithm = param(params, "algorithm");
  return algorithm == "SHA-256" || algorithm == "SHA-256-sess";
}

digest_hash chosen_hash(const auth_params& params) { return uses_sha256(params) ? sha256_hex : md5_hex; }

bool is_session_algorithm(const auth_params& params) {
  const auto& algorithm = param(params, "algorithm");
  return algorithm == "MD5-sess" || algorithm == "SHA-256-sess";
}

// Picks "auth" out of a challenge's qop list ("auth", "auth,auth-int", ...).
// auth-int needs the hash of the entity body, which this client does not have.
bool offers_auth(std::string_view list) {
  std::size_t pos = 0;
  while (pos <= list.size()) {
    const std::size_t comma = std::min(list.find(',', pos), list.size());
    std::size_t b = skip_space(list, pos);
    std::size_t e = comma;
    while (e > b && is_space(list[e - 1])) --e;
    if (list.substr(b, e - b) == "auth") return true;
    pos = comma + 1;
  }
  return false;
}

// Writes name="value" with the backslash escapes of an RFC 7230 quoted-string.
void append_quoted(std::string& out, std::string_view name, std::string_view value) {
  out += ',';
  out += name;
  out += "=\"";
  for (const char c : value) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
}

void append_token(std::string& out, std::string_view name, std::string_view value) {
  out += ',';
  out += name;
  out += '=';
  out += value;
}

std::mutex& cnonce_source_mutex() {
  static std::mutex m;
  return m;
}

std::function<std::string()>& cnonce_source() {
  static std::function<std::string()> source;
  return source;
}

std::string random_cnonce() {
  // One generator for the process: it holds an entropy source, and io threads
  // may answer challenges at the same time.
  static std::mutex m;
  static std::optional<boost::uuids::random_generator> generator;
  const std::lock_guard lock(m);
  if (!generator) generator.emplace();
  return boost::uuids::to_string((*generator)());
}

std::string next_cnonce() {
  std::function<std::string()> source;
  {
    const std::lock_guard lock(cnonce_source_mutex());
    source = cnonce_source();
  }
  return source ? source() : random_cnonce();
}

std::string hex_digest(std::string_view text, const EVP_MD* md) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (md == nullptr || EVP_Digest(text.data(), text.size(), digest, &size, md, nullptr) != 1) return {};
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * size);
  for (unsigned int i = 0; i < size; ++i) {
    hex += kDigits[digest[i] >> 4];
    hex += kDigits[digest[i] & 0x0F];
  }
  return hex;
}

}  // namespace

void set_cnonce_source_for_test(std::function<std::string()> source) {
  const std::lock_guard lock(cnonce_source_mutex());
  cnonce_source() = std::move(source);
}

std::string md5_hex(std::string_view text) { return hex_digest(text, EVP_md5()); }

std::string sha256_hex(std::string_view text) { return hex_digest(text, EVP_sha256()); }

std::string base64_encode(const unsigned char* bytes, std::size_t length) {
  // EVP_EncodeBlock takes an int length; whole groups of three keep the
  // padding at the very end when a long input goes through in pieces.
  constexpr std::size_t kChunk = 3u << 28;
  std::string out;
  out.reserve(4 * ((length + 2) / 3));
  std::vector<unsigned char> block;
  for (std::size_t done = 0; done < length;) {
    const std::size_t n = std::min(kChunk, length - done);
    block.resize(4 * ((n + 2) / 3) + 1);
    const int written = EVP_EncodeBlock(block.data(), bytes + done, static_cast<int>(n));
    out.append(reinterpret_cast<const char*>(block.data()), static_cast<std::size_t>(written));
    done += n;
  }
  return out;
}

bool parse_auth_params(std::string_view text, auth_params& params) {
  std::size_t pos = 0;
  for (;;) {
    // Trailing blanks, also after a final comma, end the list like its end.
    pos = skip_space(text, pos);
    if (pos == text.size()) return true;

    const std::size_t name_begin = pos;
    while (pos < text.size() && !is_space(text[pos]) && text[pos] != '=') {
      if (!is_tchar(text[pos])) return false;
      ++pos;
    }
    if (pos == text.size() || pos == name_begin) return false;
    std::string name(text.substr(name_begin, pos - name_begin));

    pos = skip_space(text, pos);
    if (pos == text.size() || text[pos] != '=') return false;
    pos = skip_space(text, pos + 1);

    std::string value;
    if (pos < text.size() && text[pos] == '"') {
      // A quoted string must close inside the text: a challenge cut short
      // would otherwise give a nonce or realm that the device never sent.
      for (++pos;; ++pos) {
        if (pos == text.size()) return false;
        char c = text[pos];
        if (c == '"') break;
        if (c == '\\') {
          if (++pos == text.size()) return false;
          c = text[pos];
        }
        if (!is_text(c)) return false;
        value += c;
      }
      ++pos;
    } else {
      for (; pos < text.size() && text[pos] != ','; ++pos) {
        const char c = text[pos];
        if (!is_text(c) || is_delimiter(c)) return false;
        value += c;
      }
    }
    params.emplace(std::move(name), std::move(value));

    pos = skip_space(text, pos);
    if (pos == text.size() || text[pos] == ';') return true;
    if (text[pos] != ',') return false;
    ++pos;
  }
}

std::string digest_username(const auth_params& params) {
  const auto& user = param(params, "username");
  if (param(params, "userhash") != "true") return user;
  return chosen_hash(params)(user + ":" + param(params, "realm"));
}

std::string digest_response(const std::string& a1, const std::string& a2, const auth_params& params,
                            digest_hash h) {
  const auto& qop = param(params, "qop");
  std::string joined = h(a1) + ":" + param(params, "nonce") + ":";
  if (!qop.empty()) joined += param(params, "nc") + ":" + param(params, "cnonce") + ":" + qop + ":";
  return h(joined + h(a2));
}

bool build_digest_value(std::string& out, auth_params& params) {
  params.emplace("cnonce", next_cnonce());
  params.emplace("nc", "00000001");

  // The qop sent is one of the offered values, not the offered list.
  const bool with_qop = !param(params, "qop").empty();
  if (with_qop) {
    if (!offers_auth(param(params, "qop"))) return false;
    params["qop"] = "auth";
  }

  const digest_hash h = chosen_hash(params);
  const std::string user = digest_username(params);
  const auto& realm = param(params, "realm");
  const auto& nonce = param(params, "nonce");
  const auto& cnonce = param(params, "cnonce");
  std::string a1 = user + ":" + realm + ":" + param(params, "pwd");
  const bool session = is_session_algorithm(params);
  if (session) a1 = h(a1) + ":" + nonce + ":" + cnonce;
  const std::string a2 = param(params, "method") + ":" + param(params, "uri");
  const std::string response = digest_response(a1, a2, params, h);
  if (response.empty()) return false;

  std::string value;
  append_quoted(value, "username", user);
  if (param(params, "userhash") == "true") append_quoted(value, "userhash", "true");
  append_quoted(value, "realm", realm);
  append_quoted(value, "nonce", nonce);
  append_quoted(value, "uri", param(params, "uri"));
  if (with_qop) {
    // RFC 7616 section 3.4: qop and nc are tokens, never quoted; some
    // cameras refuse the quoted form.
    append_token(value, "qop", "auth");
    append_quoted(value, "cnonce", cnonce);
    append_token(value, "nc", param(params, "nc"));
  } else if (session) {
    // Without qop the server still needs the cnonce that went into A1.
    append_quoted(value, "cnonce", cnonce);
  }
  const auto& algorithm = param(params, "algorithm");
  if (!algorithm.empty()) append_token(value, "algorithm", algorithm);
  append_quoted(value, "response", response);

  out = "Digest " + value.substr(1);
  return true;
}

int digest_auth(const std::string& challenge, const std::string& user, const std::string& password,
                const std::string& /*host*/, const std::string& uri, const std::string& method, std::string& out,
                auth_params& params) {
  params.emplace("username", user);
  params.emplace("pwd", password);
  params.emplace("uri", uri);
  params.emplace("method", method);

  const auto text = find_digest_params(challenge);
  if (!text) {
    report_illegal_param(kNoDigestScheme);
    return 0;
  }
  if (!parse_auth_params(*text, params)) {
    report_illegal_param(kBadParamList);
    return 0;
  }
  // stale="false" means the nonce was fine and the credentials were refused:
  // retrying with the same ones cannot succeed.
  if (param(params, "stale") == "false") return 2;
  return build_digest_value(out, params) ? 1 : 0;
}

bool make_auth_value(const std::string& user, const std::string& password, const std::string& challenge,
                     const std::string& method, const std::string& host, const std::string& uri, std::string& out) {
  if (find_digest_params(challenge)) {
    auth_params params;
    return digest_auth(challenge, user, password, host, uri, method, out, params) == 1;
  }
  const std::string credentials = (boost::format("%1%:%2%") % user % password).str();
  out = "Basic " + base64_encode(reinterpret_cast<const unsigned char*>(credentials.data()), credentials.size());
  return true;
}

}  // namespace qx

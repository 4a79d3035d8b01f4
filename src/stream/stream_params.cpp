// Stream parameters from the start JSON, and the wrapper that holds a client.
#include <json/json.h>
#include <openssl/crypto.h>

#include "stream/stream.h"
#include "runtime/json.h"

namespace qx {
namespace {

enum class read_as { text, integer, unsigned_int, unsigned64, truth, array };

struct start_key {
  const char* name;
  read_as as;
};

// Every key of a start JSON and how its value is converted. A value the
// conversion would refuse (a text where a number belongs) makes the whole
// start text wrong, before anything has been changed.
constexpr start_key kStartKeys[] = {
    {"id", read_as::text},
    {"key", read_as::text},
    {"ip", read_as::text},
    {"media port", read_as::integer},
    {"log_dev", read_as::text},
    {"channel", read_as::unsigned_int},
    {"session_index", read_as::unsigned_int},
    {"version", read_as::text},
    {"login_type_qx_p2p", read_as::truth},
    {"analogy_channel", read_as::truth},
    {"stream type", read_as::text},
    {"auto connect", read_as::truth},
    {"half duplex", read_as::truth},
    {"begin time", read_as::text},
    {"end time", read_as::text},
    {"original begin time", read_as::text},
    {"original end time", read_as::text},
    {"record type", read_as::unsigned_int},
    {"record_type_ex", read_as::array},
    {"request frame count", read_as::integer},
    {"speed control", read_as::integer},
    {"dst_flag", read_as::integer},
    {"file name", read_as::text},
    {"file size", read_as::unsigned64},
    {"disk event id", read_as::unsigned_int},
    {"record id", read_as::unsigned_int},
    {"max single file size", read_as::integer},
    {"password", read_as::text},
};

// Tries the same accessor that a later read would use, so a wrong type or range shows up here as a
// jsoncpp exception. For example 3000000000 fails as integer, being out of int range, but passes
// as unsigned_int. Null passes, because parse treats a null value like an absent key.
bool converts(const Json::Value& v, read_as as) {
  if (v.isNull()) return true;
  try {
    switch (as) {
      case read_as::text: (void)v.asString(); break;
      case read_as::integer: (void)v.asInt(); break;
      case read_as::unsigned_int: (void)v.asUInt(); break;
      case read_as::unsigned64: (void)v.asUInt64(); break;
      case read_as::truth: (void)v.asBool(); break;
      // jsoncpp has no throwing accessor for arrays, so the type test itself is the answer.
      case read_as::array: return v.isArray();
    }
  } catch (const Json::Exception&) {
    return false;
  }
  return true;
}

// An explicit null counts as absent, so in parse it leaves the field as it was.
bool present(const Json::Value& root, const char* name) {
  const Json::Value* v = root.find(name, name + std::strlen(name));
  return v != nullptr && !v->isNull();
}

// Maps a hex digit of either case to 0..15. '7' gives 7, 'A' gives 65 - 55 = 10, and 'a' gives 97
// - 55 = 42, or 0x2A, which the mask cuts to 10. Other characters also yield some value from 0 to
// 15; nothing is refused here.
int hex_value(char c) {
  const int v = static_cast<unsigned char>(c) < ':' ? c - '0' : c - 55;
  return v & 0x0F;
}

}  // namespace

// Changes nothing, so callers can run it before they touch any state. Missing keys pass, and keys
// outside kStartKeys are not looked at. A key that a client starts to read needs its row in the
// table to be covered.
bool start_json_types_ok(const Json::Value& root) {
  if (!root.isObject()) return false;
  for (const auto& k : kStartKeys) {
    const Json::Value* v = root.find(k.name, k.name + std::strlen(k.name));
    if (v != nullptr && !converts(*v, k.as)) return false;
  }
  return true;
}

// The old key is wiped before the vectors are assigned, since assignment may free their storage
// with the bytes still in it. The self-check matters for the same reason: without it wipe_key
// would erase the very key about to be copied.
stream_params& stream_params::operator=(const stream_params& o) {
  if (this == &o) return *this;
  wipe_key();
  id = o.id;
  key_bytes = o.key_bytes;
  key_text = o.key_text;
  host = o.host;
  log_label = o.log_label;
  media_port = o.media_port;
  channel = o.channel;
  session_index = o.session_index;
  p2p = o.p2p;
  analog_channel = o.analog_channel;
  clear_text = o.clear_text;
  return *this;
}

stream_params::~stream_params() { wipe_key(); }

// OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is about to
// die. It has to run before clear(), which sets the size to 0 and would leave nothing to
// overwrite.
void stream_params::wipe_key() {
  if (!key_bytes.empty()) OPENSSL_cleanse(key_bytes.data(), key_bytes.size());
  if (!key_text.empty()) OPENSSL_cleanse(key_text.data(), key_text.size());
  key_bytes.clear();
  key_text.clear();
}

// Fields whose key is absent or null keep their present value, so parsing over filled parameters
// updates them. The type check comes first so that a refused text changes no field. With
// ignore_channel the channel becomes -1 whatever the text says.
int stream_params::parse(const Json::Value& root, bool ignore_channel) {
  if (!start_json_types_ok(root)) return kStreamEncryptError;
  try {
    // Read before "ip", because the masked label built there includes the port.
    if (present(root, "media port")) media_port = root["media port"].asInt();
    if (present(root, "ip")) {
      host = root["ip"].asString();
      log_label = mask_host_label(host, static_cast<std::uint16_t>(media_port));
    }
    // Comes after "ip" so that a label given in the text replaces the masked one.
    if (present(root, "log_dev")) log_label = root["log_dev"].asString();
    if (present(root, "id")) id = root["id"].asString();
    if (present(root, "key")) {
      wipe_key();
      std::string text = root["key"].asString();
      // Reserving the full size up front keeps the vector from reallocating as it grows, which
      // would leave parts of the key in freed memory.
      key_bytes.reserve(text.size() / 2);
      // Two characters make one byte: "3fA0" becomes 0x3F, 0xA0. A last character without a
      // partner is ignored, so "abc" gives only 0xAB, and texts of length 0 or 1 give no bytes.
      for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        key_bytes.push_back(static_cast<std::uint8_t>(hex_value(text[i]) << 4 | hex_value(text[i + 1])));
      key_text.assign(text.begin(), text.end());
      key_text.push_back('\0');
      OPENSSL_cleanse(text.data(), text.size());
    }
    if (ignore_channel) channel = -1;
    else if (present(root, "channel")) channel = static_cast<std::int32_t>(root["channel"].asUInt());
    if (present(root, "version")) clear_text = root["version"].asString() == "v1" ? 1 : 0;
    if (present(root, "session_index")) session_index = root["session_index"].asUInt();
    if (present(root, "login_type_qx_p2p")) p2p = root["login_type_qx_p2p"].asBool();
    if (present(root, "analogy_channel")) analog_channel = root["analogy_channel"].asBool();
  } catch (const Json::Exception&) {
    return kStreamEncryptError;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// The wrapper
// ---------------------------------------------------------------------------

base_client_wrapper::~base_client_wrapper() {
  if (client) stop("~base_client_wrapper");
  OPENSSL_cleanse(password.data(), password.size());
}

void base_client_wrapper::set_password(const char* text) { password = text ? text : ""; }

// Releases the client only after stop_sync has returned. A second call finds no client and returns
// -1, so repeated stops do no harm.
int base_client_wrapper::stop(const char* reason) {
  if (!client) return -1;
  client->stop_sync(reason);
  client.reset();
  return 0;
}

int base_client_wrapper::start_client(std::shared_ptr<stream_client> c, const stream_start_args* args) {
  if (!c || args == nullptr || args->data_callback == nullptr) return kStreamFail;
  if (client) stop("start");
  client = c;
  const int r = c->start_outside(args, true);
  if (r != 0) client.reset();
  return r;
}

// Both checks of the text run before the running client is stopped, so a refused text leaves it
// working. The new client gets the callbacks and user pointer kept in the wrapper. If its start
// fails, the wrapper ends up with no client, as the old one is already gone.
int base_client_wrapper::restart_client(std::shared_ptr<stream_client> c, const char* json) {
  if (!c || json == nullptr) return kStreamFail;
  Json::Value root;
  if (!kavro::parse_json(json, root) || !root.isObject()) return kStreamFail;
  if (!start_json_types_ok(root)) return kStreamEncryptError;
  if (client) {
    client->stop_sync("net_update_session_info");
    client.reset();
  }
  stream_start_args args;
  args.json = json;
  args.status_callback = status_callback;
  args.data_callback = data_callback;
  args.user = user;
  client = c;
  const int r = c->start_outside(&args, false);
  if (r != 0) client.reset();
  return r;
}

}  // namespace qx

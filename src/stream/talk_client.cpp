// The talk stream client and its wrapper.
#include "stream/talk_client.h"
#include "runtime/json.h"

#include <json/json.h>

#include <cstring>

namespace qx {

namespace {

constexpr int kMsgTypeTalk = 11;

}  // namespace

// The owner is kept a second time under its own type so that the packers can reach its params. It
// is a raw pointer, so the wrapper has to outlive the running client.
talk_client::talk_client(boost::asio::io_context& io, qx_talk_client_wrapper* owner)
    : stream_client(io, owner, kavro::mod_talk), talk_owner_(owner) {}

std::shared_ptr<talk_client> make_talk_client(boost::asio::io_context& io, qx_talk_client_wrapper* owner) {
  return std::make_shared<talk_client>(io, owner);
}

int talk_client::start_outside_channel(const stream_start_args* args) { return start_outside(args, true); }

int talk_client::start_outside_device(const stream_start_args* args) {
  if (args == nullptr || args->json == nullptr) return start_outside(args, true);
  Json::Value root;
  if (!kavro::parse_json(args->json, root) || !root.isObject())
    return kStreamEncryptError;
  // Talk with the device as a whole: whatever channel the text names, the
  // stream's stays -1.
  root.removeMember("channel");
  std::string text = write_json(root);
  // Works on a copy so that the caller's arguments keep their own json pointer. The copy points
  // into text, which therefore has to stay unchanged until start_outside has returned.
  stream_start_args device_args = *args;
  device_args.json = text.c_str();
  const int r = start_outside(&device_args, true);
  std::fill(text.begin(), text.end(), '\0');  // it holds the stream key
  return r;
}

void talk_client::log_start(const char* step) const {
  log(kavro::log_info, "%s, talk_ch_%d\n", step, static_cast<int>(talk_owner_->params.channel));
}

void talk_client::packer_json_head(Json::Value& head) { head["msg_type"] = kMsgTypeTalk; }

// Channel 3 with the analog flag adds "channel":3 and "analogy_channel":true; without the flag
// only the channel is added. A negative channel adds nothing, even when the flag is set.
void talk_open_body(std::int32_t channel, bool analog_channel, Json::Value& body) {
  if (channel < 0) return;
  body["channel"] = static_cast<Json::Int>(channel);
  if (analog_channel) body["analogy_channel"] = true;
}

void talk_client::packer_json_body(Json::Value& body) {
  talk_open_body(talk_owner_->params.channel, talk_owner_->params.analog_channel, body);
  log(kavro::log_info, "<packer_json_body>, talk_ch_%d\n", static_cast<int>(talk_owner_->params.channel));
}

// Stops here, while this class is still whole, because the client reads params through its raw
// owner pointer. The base destructor then finds no client left to stop.
qx_talk_client_wrapper::~qx_talk_client_wrapper() { stop("~qx_talk_client_wrapper"); }

// Parses the text itself first, so that text which is not JSON gives kStreamEncryptError;
// restart_client would answer the same text with kStreamFail.
int qx_talk_client_wrapper::start_reset(const char* json) {
  if (json == nullptr) return kStreamFail;
  Json::Value root;
  if (!kavro::parse_json(json, root) || !root.isObject())
    return kStreamEncryptError;
  auto c = make_talk_client(kavro::io_pool_instance().pick(), this);
  const int r = restart_client(c, json);
  if (r != 0) return r;
  c->log_start("<start_reset>");
  return 0;
}

}  // namespace qx

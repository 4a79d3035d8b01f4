// The live stream client and its wrapper.
#include <json/json.h>

#include "stream/stream.h"
#include "runtime/json.h"

namespace qx {

namespace {

// Starts and restarts one channel's live preview. The wrapper checks the JSON text, makes a client
// on a context from the io pool and passes it to the base class to run. The client keeps a raw
// pointer back to the wrapper and builds the request from the wrapper's channel, stream name and
// index time. Those fields therefore have to be set before the client is started.
constexpr int kMsgTypeLive = 1;

}  // namespace

const char* live_stream_name(const Json::Value& root) {
  static constexpr struct {
    const char* text;
    const char* name;
  } kNames[] = {{"main stream", "Mainstream"},
                {"sub stream", "Substream"},
                {"mobile stream", "Mobilestream"},
                {"fourth stream", "Fourthstream"},
                {"zero stream", "Zerostream"}};
  // The match is exact: "sub stream" gives "Substream", while "Sub Stream", a number or a missing
  // key all fall back to "Mainstream".
  static constexpr char kKey[] = "stream type";
  const Json::Value* v = root.find(kKey, kKey + sizeof kKey - 1);
  if (v == nullptr || !v->isString()) return "Mainstream";
  const std::string text = v->asString();
  for (const auto& n : kNames)
    if (text == n.text) return n.name;
  return "Mainstream";
}

live_client::live_client(boost::asio::io_context& io, qx_live_client_wrapper* owner, bool restarted)
    : stream_client(io, owner, kavro::mod_live), live_owner_(owner), restarted_(restarted) {}

std::shared_ptr<live_client> make_live_client(boost::asio::io_context& io, qx_live_client_wrapper* owner,
                                              bool restarted) {
  return std::make_shared<live_client>(io, owner, restarted);
}

int live_client::parse_start_keys(const Json::Value& root) {
  static constexpr char kKey[] = "auto connect";
  const Json::Value* v = root.find(kKey, kKey + sizeof kKey - 1);
  // Absent and null both count as not given, which means true on a first start. A value of another
  // type, such as 1, refuses the start. A restarted client gets false whatever the text says, but
  // the type check still applies to it.
  if (v != nullptr && !v->isNull() && !v->isBool()) return kStreamEncryptError;
  auto_connect_ = restarted_ ? false : (v == nullptr || v->isNull() ? true : v->asBool());
  return 0;
}

void live_client::log_start(const char* step, std::int32_t channel, const std::string& stream_name) const {
  log(kavro::log_info, "%s, preview_ch_%d, stream:%s\n", step, static_cast<int>(channel), stream_name.c_str());
}

void live_client::packer_json_head(Json::Value& head) { head["msg_type"] = kMsgTypeLive; }

void live_client::packer_json_body(Json::Value& body) {
  body["channel"] = static_cast<Json::Int>(live_owner_->params.channel);
  body["stream_mode"] = live_owner_->stream_name;
  // Zero stands for no index time, so the key is then left out of the request.
  if (live_owner_->index_time != 0) body["index_time"] = static_cast<Json::UInt64>(live_owner_->index_time);
  log(kavro::log_info, "<packer_json_body>, preview_ch_%d, stream:%s, index_time_:%lld\n",
      static_cast<int>(live_owner_->params.channel), live_owner_->stream_name.c_str(),
      static_cast<long long>(live_owner_->index_time));
}

qx_live_client_wrapper::~qx_live_client_wrapper() { stop("~qx_live_client_wrapper"); }

int qx_live_client_wrapper::start(const stream_start_args* args) {
  if (args == nullptr || args->json == nullptr) return kStreamFail;
  Json::Value root;
  if (!kavro::parse_json(args->json, root) || !root.isObject())
    return kStreamEncryptError;
  // The client reads the name through the wrapper, so the new one is stored before the start and
  // the old one put back if the start fails.
  const std::string previous = stream_name;
  stream_name = live_stream_name(root);
  auto c = make_live_client(kavro::io_pool_instance().pick(), this);
  const int r = start_client(c, args);
  if (r != 0) {
    stream_name = previous;
    return r;
  }
  c->log_start("<start_outside>", params.channel, stream_name);
  return 0;
}

int qx_live_client_wrapper::start_reset(const char* json) {
  if (json == nullptr) return kStreamFail;
  Json::Value root;
  if (!kavro::parse_json(json, root) || !root.isObject())
    return kStreamEncryptError;
  // The stream name is not read from this text: a restart goes on with the one the wrapper already
  // holds.
  auto c = make_live_client(kavro::io_pool_instance().pick(), this, true);
  const int r = restart_client(c, json);
  if (r != 0) return r;
  c->log_start("<start_reset>", params.channel, stream_name);
  return 0;
}

}  // namespace qx

// The AI alarm poller, its HTTP long poll and its private-protocol alarm stream.
#include "features/alarm_request.h"

#include <json/json.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <cstring>
#include <future>
#include <optional>
#include <vector>

#include "features/events.h"
#include "runtime/json.h"
#include "runtime/runtime.h"

namespace kavro {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;

namespace {

constexpr const char* kAlarmTarget = "/API/AI/processAlarm/Get";
constexpr const char* kUserAgent = "Boost.Beast/266";
constexpr std::uint16_t kMainOpenStream = 71;
constexpr std::uint8_t kAlarmStreamType = 5;
constexpr std::uint32_t kRecvBufferSize = 0x100000;
// The poller looks once per tick whether a request has to be made, so this is also about the
// longest delay before a lost one is replaced.
constexpr auto kTick = std::chrono::seconds(1);
constexpr auto kConnectLimit = std::chrono::seconds(5);
constexpr auto kAnswerLimit = std::chrono::seconds(15);

// The private-protocol request whose worker runs on this thread: a stop of
// its poller from one of its callbacks must not wait for this very thread.
thread_local CAlarmRequestInfoWrapper::CAlarmRequestImpl::CAlarmRequestImpl9000* tls_request9000 = nullptr;

}  // namespace

// ---------------------------------------------------------------------------
// Codecs
// ---------------------------------------------------------------------------

alarm_answer read_alarm_answer(std::string_view body, std::string& text, std::uint8_t& kind) {
  // Sorts an answer into three: {"data":null} or no data at all is no_data, {"data":{}} is empty,
  // and {"data":{"FaceInfo":{}}} is an alarm of kind 1. The text and the kind are written for an
  // alarm only.
  Json::Value root;
  if (!parse_json(body, root)) return alarm_answer::no_data;
  // The member lookup of jsoncpp must not be used on an array or a plain value, so other roots are
  // turned away first.
  if (!root.isObject()) return alarm_answer::no_data;
  static constexpr char kData[] = "data";
  const Json::Value* data = root.find(kData, kData + sizeof kData - 1);
  if (data == nullptr || data->isNull()) return alarm_answer::no_data;
  if ((data->isObject() || data->isArray()) && data->empty()) return alarm_answer::empty;
  // False for data that is not an object, so a filled array comes out as kind 255. A member that
  // is present but null does not count.
  auto has = [&](const char* name) {
    if (!data->isObject()) return false;
    const Json::Value* m = data->find(name, name + std::strlen(name));
    return m != nullptr && !m->isNull();
  };
  // The order decides when several members are present: FaceInfo together with PlateInfo gives 1,
  // not 7.
  kind = has("FaceInfo") ? 1 : has("SnapedObjInfo") ? 2 : has("PlateInfo") ? 7 : 255;
  Json::StreamWriterBuilder writer;
  // Only the data part is written out again, so the caller gets neither the surrounding answer nor
  // the exact bytes of the device.
  text = Json::writeString(writer, *data);
  return alarm_answer::alarm;
}

bool is_deliverable_alarm_frame(const std::uint8_t* frame, std::size_t length) {
  // The length is tested before any field of the head is read; a head without data is refused as
  // well.
  if (frame == nullptr || length <= kFrameHeadSize) return false;
  if (frame_type_at(frame) != kFrameTypeI) return false;
  // The sum is taken in 64 bits, as the length comes from the frame itself and could wrap a 32-bit
  // sum to a small number.
  return static_cast<std::uint64_t>(frame_data_length_at(frame)) + kFrameHeadSize <= length;
}

// ---------------------------------------------------------------------------
// HTTP long poll
// ---------------------------------------------------------------------------

class CAlarmRequestInfoWrapper::CAlarmRequestImpl::CAlarmRequestImplHttp
    : public std::enable_shared_from_this<CAlarmRequestImplHttp> {
 public:
  CAlarmRequestImplHttp() = default;
  ~CAlarmRequestImplHttp() = default;

  // Must run before Request(). The owner is held weakly, since the poller holds this request and a
  // strong reference back would keep both alive for good.
  void Setup(std::weak_ptr<CAlarmRequestImpl> owner, device_connection* connection, asio::io_context& io,
             KavroAlarmDataCallback data_callback, KavroAlarmStateCallback state_callback, std::uintptr_t user) {
    owner_ = std::move(owner);
    connection_ = connection;
    io_ = &io;
    data_callback_ = data_callback;
    state_callback_ = state_callback;
    user_ = user;
  }

  // Takes a fresh copy of the session, then prepares the stream and starts to resolve. The object
  // must be owned by a shared pointer, as each handler holds a reference to it until it has run.
  void Request() {
    std::uint8_t encryption = 0;
    std::uint32_t login_type = 0;
    connection_->get_http_session(cookie_, csrf_, address_, port_, https_, encryption, login_type);
    label_ = connection_->label();
    request_ = {};
    request_.method(http::verb::post);
    request_.target(kAlarmTarget);
    request_.version(11);
    request_.set(http::field::host, address_);
    request_.set(http::field::user_agent, kUserAgent);
    // Both or neither: the device refuses a session that carries only one.
    if (!cookie_.empty() && !csrf_.empty()) {
      request_.set(http::field::cookie, cookie_);
      request_.set("X-csrftoken", csrf_);
    }
    // Exactly one of the two streams is made, and lowest() and the later steps choose by whether
    // tls_ holds a value.
    if (https_) tls_.emplace(*io_, tls_client_context());
    else tcp_.emplace(*io_);
    resolver_.emplace(*io_);
    // Set only once the stream and the resolver exist, so Close() can rely on both when it finds
    // the flag set.
    running_ = 1;
    resolver_->async_resolve(address_, std::to_string(port_),
                             [self = shared_from_this()](const boost::system::error_code& ec,
                                                         asio::ip::tcp::resolver::results_type results) {
                               self->OnResolve(ec, std::move(results));
                             });
  }

  void OnResolve(const boost::system::error_code& ec, const asio::ip::tcp::resolver::results_type& results) {
    if (!running_) return;
    if (ec) return Finish("resolve", ec);
    // The limit is not renewed before the handshake, so with TLS the connect and the handshake
    // share it.
    lowest().expires_after(scaled(kConnectLimit));
    lowest().async_connect(results, [self = shared_from_this()](const boost::system::error_code& e,
                                                                const asio::ip::tcp::endpoint&) { self->OnConnect(e); });
  }

  void OnConnect(const boost::system::error_code& ec) {
    if (!running_) return;
    if (ec) return Finish("connect", ec);
    if (tls_) {
      tls_->async_handshake(asio::ssl::stream_base::client, [self = shared_from_this()](const boost::system::error_code& e) {
        if (!self->running_) return;
        if (e) return self->Finish("handshake", e);
        self->Connected();
      });
      return;
    }
    Connected();
  }

  void Connected() {
    if (state_callback_) state_callback_(KAVRO_ALARM_STATE_CONNECTED, user_);
    // Close() has shut the socket by then, and a write would only fail.
    if (!running_) return;  // stopped from inside the state callback
    WriteRequest();
  }

  void WriteRequest() {
    // The response is cleared for each round because the parsed body would otherwise be the old
    // one. buffer_ is kept, as it may hold bytes read beyond the last answer.
    response_ = {};
    response_.version(11);
    response_.result(http::status::ok);
    lowest().expires_after(scaled(kAnswerLimit));
    auto done = [self = shared_from_this()](const boost::system::error_code& e, std::size_t) { self->OnWrite(e); };
    // The operation only refers to the request, so it has to be a member that lives until the
    // handler runs.
    if (tls_) http::async_write(*tls_, request_, std::move(done));
    else http::async_write(*tcp_, request_, std::move(done));
  }

  void OnWrite(const boost::system::error_code& ec) {
    if (!running_) return;
    if (ec) return Finish("write", ec);
    // Starts the limit anew, so the write and the wait for the answer have their full time each.
    lowest().expires_after(scaled(kAnswerLimit));
    auto done = [self = shared_from_this()](const boost::system::error_code& e, std::size_t) { self->OnRead(e); };
    if (tls_) http::async_read(*tls_, buffer_, response_, std::move(done));
    else http::async_read(*tcp_, buffer_, response_, std::move(done));
  }

  void OnRead(const boost::system::error_code& ec) {
    if (!running_) return;
    // Only status 200 counts. A body that comes with another status is not parsed.
    const bool ok = !ec && response_.result() == http::status::ok;
    if (ok && !response_.body().empty() && data_callback_ != nullptr) ParseResponse(response_.body());
    if (!running_) return;  // stopped from inside the data callback
    // The long poll itself: after a good answer the same request goes out again on the same
    // connection, whether or not the answer held an alarm.
    if (ok && response_.keep_alive()) return WriteRequest();
    if (ec) return Finish("read", ec);
    log_print(log_warn, mod_important, "[%s ch:%d this:%p] alarm request ended, status:%d, keep_alive:%d\n",
              label_.c_str(), 0, static_cast<void*>(this), static_cast<int>(response_.result_int()),
              response_.keep_alive() ? 1 : 0);
    // No step failed here, so Finish() gets no name and logs no error of its own.
    Finish(nullptr, {});
  }

  // An empty data part is a normal answer without news, so it reaches neither the log nor the
  // callback.
  int ParseResponse(const std::string& body) {
    std::uint8_t kind = 255;
    const alarm_answer a = read_alarm_answer(body, text_, kind);
    if (a == alarm_answer::no_data) {
      log_print(log_warn, mod_important, "[%s ch:%d this:%p] alarm answer without data, %u bytes\n", label_.c_str(), 0,
                static_cast<void*>(this), static_cast<unsigned>(body.size()));
      return 0;
    }
    if (a == alarm_answer::empty) return 1;
    // The kind is the first of four bytes and the others are zero. They live on the stack, so the
    // callback must copy what it wants to keep.
    const std::uint8_t info[4] = {kind, 0, 0, 0};
    data_callback_(text_.c_str(), static_cast<std::uint32_t>(text_.size()), info, user_);
    return 1;
  }

  void Finish(const char* step, const boost::system::error_code& ec) {
    if (!running_) return;
    // Keeps the object alive to the end of this function, as ReleaseHttp drops the reference of
    // the poller.
    auto self = shared_from_this();
    if (step != nullptr)
      log_print(log_warn, mod_important, "[%s ch:%d this:%p] alarm request %s failed: %s\n", label_.c_str(), 0,
                static_cast<void*>(this), step, ec.message().c_str());
    if (state_callback_) state_callback_(KAVRO_ALARM_STATE_ENDED, user_);
    // Emptying the slot is what lets the next tick make a new request.
    if (auto owner = owner_.lock()) owner->ReleaseHttp(this);
    Close();
  }

  void Close() {
    if (!running_) return;
    // Cleared first, so handlers that still arrive for the cancelled operations return without a
    // callback. A second Close() stops at the test above.
    running_ = 0;
    // Errors have no meaning here: the socket may never have been connected.
    boost::system::error_code ignored;
    if (resolver_) resolver_->cancel();
    beast::tcp_stream& s = lowest();
    s.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    s.socket().close(ignored);
  }

 private:
  // Valid only after Request() has made one of the streams, since tcp_ is dereferenced without a
  // test.
  beast::tcp_stream& lowest() { return tls_ ? beast::get_lowest_layer(*tls_) : *tcp_; }

  // Needs no atomic, because the request is started, run and closed on the io context of its
  // poller.
  std::uint8_t running_ = 0;
  std::weak_ptr<CAlarmRequestImpl> owner_;
  device_connection* connection_ = nullptr;
  asio::io_context* io_ = nullptr;
  std::optional<asio::ip::tcp::resolver> resolver_;
  std::optional<beast::tcp_stream> tcp_;
  std::optional<beast::ssl_stream<beast::tcp_stream>> tls_;
  http::request<http::empty_body> request_;
  beast::flat_buffer buffer_;
  http::response<http::string_body> response_;
  std::string text_;
  KavroAlarmDataCallback data_callback_ = nullptr;
  KavroAlarmStateCallback state_callback_ = nullptr;
  std::uintptr_t user_ = 0;
  std::string cookie_, csrf_, address_, label_;
  std::uint32_t port_ = 0;
  std::uint8_t https_ = 0;
};

// ---------------------------------------------------------------------------
// Private-protocol alarm stream
// ---------------------------------------------------------------------------

using CAlarmRequestImpl9000 = CAlarmRequestInfoWrapper::CAlarmRequestImpl::CAlarmRequestImpl9000;

CAlarmRequestImpl9000::CAlarmRequestImpl9000(std::weak_ptr<CAlarmRequestImpl> owner, device_connection* connection,
                                             KavroAlarmDataCallback data_callback,
                                             KavroAlarmStateCallback state_callback, std::uintptr_t user)
    : owner_(std::move(owner)),
      connection_(connection),
      answer_(std::make_unique<msgbuf>()),
      data_callback_(data_callback),
      state_callback_(state_callback),
      user_(user) {}

CAlarmRequestImpl9000::~CAlarmRequestImpl9000() { msgbuf_release(*answer_); }

// Copies the login data before the worker is queued, so open() works with one consistent set of
// values even if the login changes meanwhile.
bool CAlarmRequestImpl9000::Start() {
  const device_login_record record = connection_->record_copy();
  login_value_ = record.login_value;
  secure_mode_ = connection_->get_secure_mode();
  encoding_ = static_cast<std::uint8_t>(record.login_encoding & 3u);
  address_ = record.connect_address;
  media_port_ = static_cast<std::uint16_t>(record.connect_port);
  label_ = connection_->label();
  p2p_dbg_ = record.send_p2p_dbg_msg != 0;
  running_ = 1;
  // The worker holds a shared reference, so the request lives until Run() returns even after the
  // poller has dropped it.
  if (!platform::queue_work_item([self = shared_from_this()] { self->Run(); })) {
    running_ = 0;
    // No worker will ever set the event in this case, and WaitEnded() would block without it.
    ended_.set();
    log_print(log_err, mod_important, "[%s ch:%d this:%p] alarm worker not queued\n", label_.c_str(), 0,
              static_cast<void*>(this));
    return false;
  }
  return true;
}

// Once the callback lock has been held here, no callback starts any more, and one running on
// another thread has ended. The lock is recursive so that a callback may stop its own request.
void CAlarmRequestImpl9000::Stop() {
  {
    std::lock_guard<std::recursive_mutex> g(callback_lock_);
    running_ = 0;
    data_callback_ = nullptr;
    state_callback_ = nullptr;
  }
  // Taken after the callback lock is released, so the two are never held together here.
  std::lock_guard<std::mutex> g(socket_lock_);
  if (socket_) socket_->KillSocket(__LINE__);
}

// Must not be called on the worker itself, which would then wait for its own end.
void CAlarmRequestImpl9000::WaitEnded() { platform::wait_for(ended_, platform::kInfinite); }

bool CAlarmRequestImpl9000::on_own_thread() const { return tls_request9000 == this; }

void CAlarmRequestImpl9000::report_state(std::uint32_t state) {
  // Held during the call too, so Stop() cannot return to its caller while the callback is still
  // running on another thread.
  std::lock_guard<std::recursive_mutex> g(callback_lock_);
  if (state_callback_) state_callback_(state, user_);
}

bool CAlarmRequestImpl9000::open() {
  {
    // A stop that came first has nothing to kill yet, so the socket is not made.
    std::lock_guard<std::mutex> g(socket_lock_);
    if (!running_) return false;
    // Made under the lock because Stop() reads the pointer from another thread. The connect below
    // runs without it, so a stop can kill the socket at that point.
    socket_ = std::make_unique<QXSyncSocketWrapper>(connection_, "alarm");
    if (!socket_->Socket(address_.c_str(), media_port_, label_.c_str(), true)) return false;
  }
  msghead head;
  head.coding = encoding_;
  head.main = kMainOpenStream;
  head.size = 12;
  head.seq = next_msg_seq();
  std::uint8_t body[12];
  // Twelve bytes: four of zero, the stream type 5 at offset 4, three more zeros and the login
  // value at offset 8.
  store_le32(body, 0);
  body[4] = kAlarmStreamType;
  body[5] = 0;
  body[6] = 0;
  body[7] = 0;
  store_le32(body + 8, login_value_);
  char dbg[64];
  std::snprintf(dbg, sizeof dbg, "[normal]%s", kAlarmTarget);
  msgbuf& answer = *answer_;
  answer.head = msghead{};
  // The steps run in order and end at the first failure. The stop flag is read again after the
  // connect, so a stop during it sends no request.
  const bool sent = socket_->SetSendTimeout(3000) && socket_->SetRecvTimeout(30000) &&
                    socket_->SetRecvBufferSize(kRecvBufferSize) && socket_->Connect_(5000) && running_ &&
                    socket_->Transact(head, body, answer, p2p_dbg_, dbg);
  const bool matches = sent && answer.head.main == head.main && answer.head.sub == head.sub &&
                       answer.head.seq == head.seq;
  // An answer to something else must not change the last error of the caller.
  if (matches) set_last_error_for_ack(answer.head.ack);
  const bool ok = matches && answer.head.ack == 0;
  // Frees the payload whatever the outcome; the ack was read before.
  msgbuf_release(answer);
  if (!ok)
    log_print(log_warn, mod_important, "[%s ch:%d this:%p] alarm stream not opened, ack:%d\n", label_.c_str(), 0,
              static_cast<void*>(this), matches ? static_cast<int>(answer.head.ack) : -1);
  return ok;
}

void CAlarmRequestImpl9000::deliver(const std::uint8_t* frame, std::size_t length) {
  if (!is_deliverable_alarm_frame(frame, length)) return;
  // The frame is cut to its head and the length it states, so bytes received behind it are not
  // passed on.
  const std::uint32_t whole = static_cast<std::uint32_t>(kFrameHeadSize + frame_data_length_at(frame));
  std::lock_guard<std::recursive_mutex> g(callback_lock_);
  // Tested under the lock, because Stop() may have cleared it since the frame arrived. The third
  // argument points at the last 8 bytes of the frame head, inside the same buffer.
  if (data_callback_ != nullptr)
    data_callback_(reinterpret_cast<const char*>(frame), whole, frame + kFrameHeadSize - 8, user_);
}

void CAlarmRequestImpl9000::receive_packs() {
  frame_assembler frames;
  std::vector<std::uint8_t> pack(kMaxPackBytes + 16);
  while (running_) {
    std::size_t length = 0;
    if (!socket_->RecvPack(pack.data(), pack.size(), &length)) break;
    const auto view = parse_pack({pack.data(), length});
    // A pack that does not parse is skipped without ending the stream. A result of 1 means a frame
    // is complete; it is handed over straight from the assembler's buffer, which the next pack may
    // overwrite.
    if (view && frame_assembler_add_pack(frames, *view) == 1) deliver(frames.buffer + frames.frame_offset, frames.frame_length);
  }
}

void CAlarmRequestImpl9000::receive_secure_frames() {
  frame_assembler frames;
  while (running_) {
    msghead inner{};
    std::uint32_t sealed = 0;
    if (!socket_->RecvSecureFrame(frames, &inner, &sealed)) break;
    // Only frames with an inner main command of 0 are delivered; the others are read and passed
    // over.
    if (inner.main == 0) deliver(frames.buffer + frames.frame_offset, frames.frame_length);
  }
}

// The life of the worker: open, report, receive until the socket fails or is stopped, report the
// end and have the poller let go. It does not reconnect; a later tick makes a new request for
// that.
void CAlarmRequestImpl9000::Run() {
  tls_request9000 = this;
  if (running_ && open()) {
    report_state(KAVRO_ALARM_STATE_CONNECTED);
    // Mode 4 wraps whole frames, so no packs are parsed there.
    if (secure_mode_ == 4) receive_secure_frames();
    else receive_packs();
  }
  // Also reached when the open failed, so the caller can see an end without a connect before it.
  // After a stop the callback is cleared and nothing is reported.
  report_state(KAVRO_ALARM_STATE_ENDED);
  {
    std::lock_guard<std::mutex> g(socket_lock_);
    if (socket_) socket_->KillSocket(__LINE__);
  }
  // The poller drops its request on its own io thread, so the hand-over never
  // races with a tick there.
  if (auto owner = owner_.lock()) {
    // The request is kept alive until the posted step has run, so its address cannot belong to a
    // newer request when Release9000 compares it. The poller is held weakly and may be gone by
    // then.
    asio::post(owner->io(), [weak = owner_, self = shared_from_this()] {
      if (auto o = weak.lock()) o->Release9000(self.get());
    });
  }
  tls_request9000 = nullptr;
  // Comes last, since the thread in WaitEnded() may go on to let the connection go.
  ended_.set();
}

// ---------------------------------------------------------------------------
// Poller
// ---------------------------------------------------------------------------

using CAlarmRequestImpl = CAlarmRequestInfoWrapper::CAlarmRequestImpl;

CAlarmRequestImpl::CAlarmRequestImpl(device_connection* connection, asio::io_context& io)
    : connection_(connection), io_(io), timer_(io) {}

CAlarmRequestImpl::~CAlarmRequestImpl() = default;

void CAlarmRequestImpl::set_callbacks(const KavroAlarmRequestParam& param) {
  data_callback_ = param.data_callback;
  state_callback_ = param.state_callback;
  user_ = param.user;
}

void CAlarmRequestImpl::StartOnIoThread() {
  running_ = 1;
  ArmTimer();
}

void CAlarmRequestImpl::ArmTimer() {
  // The timer fires once, and OnTimer arms it again. Its handler holds the poller alive until it
  // fires or is cancelled.
  timer_.expires_after(scaled(kTick));
  timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) { self->OnTimer(ec); });
}

void CAlarmRequestImpl::OnTimer(const boost::system::error_code& error) {
  if (!running_ || error) return;
  // At most one request of either sort exists at a time, and none is made before the login stands.
  // A request that ended has emptied its slot, so this is also where a lost connection is
  // replaced.
  if (!http_ && !request9000_ && connection_->login_event().is_set() && connection_->logged_in()) {
    // The protocol is read for each new request, so a login that changes it takes effect with the
    // next one.
    if (connection_->record_copy().protocol == "media") {
      auto r = std::make_shared<CAlarmRequestImpl9000>(weak_from_this(), connection_, data_callback_,
                                                       state_callback_, user_);
      request9000_ = r;
      // After a failed start the slot is emptied at once, and the next tick tries again.
      if (!r->Start()) request9000_.reset();
    } else {
      auto r = std::make_shared<CAlarmRequestImplHttp>();
      r->Setup(weak_from_this(), connection_, io_, data_callback_, state_callback_, user_);
      http_ = r;
      r->Request();
    }
  }
  // The wrapper can clear the flag from another thread while this runs; then the timer is not
  // armed again.
  if (running_) ArmTimer();
}

// Runs on the io thread and does not wait there. The private-protocol request is returned so that
// the caller can wait for its worker on its own thread.
std::shared_ptr<CAlarmRequestImpl9000> CAlarmRequestImpl::StopOnIoThread() {
  running_ = 0;
  // The cancel may throw, and the requests below have to be stopped even then.
  try {
    timer_.cancel();
  } catch (const boost::system::system_error& e) {
    log_print(log_err, mod_important, "[%s ch:%d this:%p] alarm timer cancel failed: %s\n",
              connection_->label().c_str(), 0, static_cast<void*>(this), e.what());
  }
  // Moved out of the slot first, so the slot is empty whatever Close() sets off.
  if (auto h = std::move(http_)) h->Close();
  auto r = std::move(request9000_);
  if (r) r->Stop();
  return r;
}

void CAlarmRequestImpl::ReleaseHttp(const CAlarmRequestImplHttp* request) {
  // Compares before it lets go: a late call from an old request must not drop the one that has
  // taken its place.
  if (http_.get() == request) http_.reset();
}

void CAlarmRequestImpl::Release9000(const CAlarmRequestImpl9000* request) {
  if (request9000_.get() == request) request9000_.reset();
}

// ---------------------------------------------------------------------------
// Wrapper
// ---------------------------------------------------------------------------

CAlarmRequestInfoWrapper::CAlarmRequestInfoWrapper(device_connection* connection) : connection_(connection) {}

// Does not stop the poller, whose armed timer holds a reference of its own. Stop() has to come
// first, while the connection still exists.
CAlarmRequestInfoWrapper::~CAlarmRequestInfoWrapper() = default;

int CAlarmRequestInfoWrapper::Start(const KavroAlarmRequestParam& param) {
  try {
    // Both the allocation and the choice of an io context can throw; the caller then gets 0 and no
    // poller runs.
    impl_ = std::make_shared<CAlarmRequestImpl>(connection_, io_pool_instance().pick());
  } catch (const std::exception& e) {
    log_print(log_err, mod_important, "[%s ch:%d this:%p] alarm poller not made: %s\n", connection_->label().c_str(),
              0, static_cast<void*>(this), e.what());
    return 0;
  }
  impl_->set_callbacks(param);
  // Set here and not only on the io thread, so that a Stop() before the posted step has a flag to
  // clear.
  impl_->running_ = 1;
  asio::post(impl_->io(), [impl = impl_] {
    // A stop that came before this ran leaves the poller stopped.
    if (impl->running_) impl->StartOnIoThread();
  });
  log_print(log_info, mod_important, "[%s ch:%d this:%p] user call start alarm request\n",
            connection_->label().c_str(), 0, static_cast<void*>(this));
  return 1;
}

// Goes one of three ways by the calling thread. Only the last, from a thread that is neither the
// alarm worker nor the poller's io thread, waits until the worker has ended.
void CAlarmRequestInfoWrapper::Stop() {
  if (!impl_) return;
  log_print(log_info, mod_important, "[%s ch:%d this:%p] user call stop alarm request\n",
            connection_->label().c_str(), 0, static_cast<void*>(this));
  impl_->running_ = 0;
  // From a callback of the alarm stream: its callbacks go at once (its lock is
  // this thread's), and the rest of the stop is left to the io thread.
  if (tls_request9000 != nullptr && tls_request9000->owner().lock() == impl_) {
    // Silences the callbacks and kills the socket at once. Waiting is impossible here, so the
    // worker may still be running when this returns.
    tls_request9000->Stop();
    asio::post(impl_->io(), [impl = impl_] { impl->StopOnIoThread(); });
    return;
  }
  // From a callback of the HTTP road, on the poller's own io thread: nothing
  // to wait for, the stop runs here.
  if (impl_->io().get_executor().running_in_this_thread()) {
    impl_->StopOnIoThread();
    return;
  }
  std::shared_ptr<CAlarmRequestImpl9000> stopped;
  // The step fills a local variable by reference, so this call has to last until the step has run.
  run_on_io_thread(impl_->io(), [&] { stopped = impl_->StopOnIoThread(); });
  // Its socket is killed: the worker ends at once, and it reads the
  // connection's login strings until then.
  if (stopped) stopped->WaitEnded();
}

}  // namespace kavro

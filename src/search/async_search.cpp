// The asynchronous LAN search: one UDP client per local address and chunk of
// at most 11 targets (or the broadcast address), each on one io thread; the
// handle reports every new device key as its answer arrives and the end once
// the last client has ended.
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "runtime/runtime.h"
#include "runtime/time_source.h"
#include "search/search.h"

namespace kavro {

namespace asio = boost::asio;
using udp = asio::ip::udp;

class qx_boardcast_client;
using reply_handler = std::function<void(const search_rsp* answer, qx_boardcast_client* client)>;

// The targets are the `count` addresses from `first` on; a broadcast client gets the broadcast
// address and a count of 1.
struct boardcast_client_args {
  std::uint32_t local;  // host-order IPv4
  std::uint32_t first;
  std::uint32_t count;
  std::uint8_t oem_type;
  std::uint32_t timeout_ms;
  bool broadcast;
};

// Sends the request to its targets one after another, then listens until the time-out passes
// without an answer. Each pending asio operation holds a shared pointer to the client, so it
// outlives the handle's reference until the last of those handlers has run.
class qx_boardcast_client : public std::enable_shared_from_this<qx_boardcast_client> {
 public:
  // Time is counted in whole ticks, so limits round up: with timeout_ms_ at 1200 the client ends
  // on the third tick of silence, when the count reaches 1500.
  static constexpr std::uint32_t kTickMs = 500;
  // The limit for one send, not for the whole chunk: send_next() zeroes the count before each
  // target.
  static constexpr std::uint32_t kSendPhaseLimitMs = 1000;
  static constexpr std::size_t kReceiveCapacity = 1500;

  // Port 0 in local_ lets the system choose the port, so the clients of several chunks can share
  // one local address.
  qx_boardcast_client(const boardcast_client_args& args, reply_handler handler)
      : io_(io_pool_instance().pick()),
        socket_(io_),
        timer_(io_),
        local_(asio::ip::address_v4(args.local), 0),
        handler_(std::move(handler)),
        broadcast_(args.broadcast),
        oem_type_(args.oem_type),
        first_(args.first),
        count_(args.count),
        timeout_ms_(args.timeout_ms) {
    if (gEnableBroadcastStatus)
      log_write("===[ip:%s, this:%p]: create qx_boardcast_client\n", local_.address().to_string().c_str(),
                static_cast<void*>(this));
  }
  ~qx_boardcast_client() {
    if (gEnableBroadcastStatus)
      log_write("===[ip:%s, this:%p]: destroy qx_boardcast_client\n", local_.address().to_string().c_str(),
                static_cast<void*>(this));
  }

  asio::io_context& io() { return io_; }

  // Posted by the handle; everything below runs on the client's io thread.
  void start() {
    if (closed_) return;  // stopped before it began
    command_ = search_command_by_oem(oem_type_);
    // Kept in a member because every target gets the same bytes and asio needs the buffer to stay
    // alive until each send completes.
    request_ = build_search_request(command_, 0, local_clock_at(std::time(nullptr)));
    boost::system::error_code ec;
    socket_.open(local_.protocol(), ec);
    if (!ec) socket_.bind(local_, ec);
    if (!ec && broadcast_) {
      socket_.set_option(asio::socket_base::broadcast(true), ec);
      // A limited broadcast otherwise leaves by the default route's interface.
      if (!ec && !platform::bind_to_interface_of(socket_.native_handle(), local_.address().to_string()) &&
          gEnableBroadcastStatus)
        log_write("qx_boardcast_client: cannot send from the interface of %s\n",
                  local_.address().to_string().c_str());
    }
    if (ec) {
      log_print(log_warn, mod_lan, "qx_boardcast_client %s: socket set-up failed: %s\n",
                local_.address().to_string().c_str(), ec.message().c_str());
      // The handle drops its reference to this client here; the posted call that runs start()
      // still holds one, so closing afterwards is valid.
      report_end();
      close_on_io();
      return;
    }
    // The larger buffer is a help, not a condition: answers wait in it while the requests are
    // still going out, and a refusal does not end the client.
    boost::system::error_code ignored;
    socket_.set_option(asio::socket_base::receive_buffer_size(0x100000), ignored);
    // Must be set before the first send, as send_next() closes a client that is not running.
    running_ = true;
    arm_tick();
    send_next({});
  }

  // From any thread: waits until the client is closed on its io thread.
  void close() {
    auto self = shared_from_this();
    run_on_io_thread(io_, [self] { self->close_on_io(); });
  }
  // From any thread, without waiting.
  void close_later() {
    auto self = shared_from_this();
    // On the client's own thread it is closed before this returns, so code that calls the handler
    // must look at running_ again afterwards.
    if (io_.get_executor().running_in_this_thread()) {
      close_on_io();
      return;
    }
    asio::post(io_, [self] { self->close_on_io(); });
  }

  // May run more than once. Closing the socket completes a pending send or receive with an error,
  // and its handler then finds running_ false and comes back here without reporting a failure.
  // closed_ keeps a start() that is still queued from opening the socket later.
  void close_on_io() {
    running_ = false;
    closed_ = true;
    boost::system::error_code ignored;
    if (socket_.is_open()) {
      socket_.shutdown(udp::socket::shutdown_both, ignored);
      socket_.close(ignored);
    }
    timer_.cancel();
  }

 private:
  // A null answer tells the handle that this client is done, and ended_ limits that to one report.
  // A client closed by the handle's Stop() reports nothing, since close_on_io() does not come
  // through here.
  void report_end() {
    if (ended_) return;
    ended_ = true;
    if (handler_) handler_(nullptr, this);
  }

  // Callers test running_ first, so the errors that the client's own closing causes are not logged
  // as failures.
  void fail(const char* what, const boost::system::error_code& ec) {
    log_print(log_warn, mod_lan, "qx_boardcast_client %s: %s failed: %s\n", local_.address().to_string().c_str(),
              what, ec.message().c_str());
    report_end();
    close_on_io();
  }

  // The real wait shrinks with the speed-up while on_tick() still adds the full kTickMs, so both
  // limits shrink in the same proportion.
  void arm_tick() {
    timer_.expires_after(scaled(std::chrono::milliseconds(kTickMs)));
    timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) { self->on_tick(ec); });
  }

  void on_tick(const boost::system::error_code& ec) {
    // Covers a cancelled wait and also a tick that was already queued when the client closed;
    // neither arms another.
    if (!running_ || ec) return;
    // sending_ and receiving_ are never set together, so only the count of the current phase
    // grows.
    if (sending_) send_phase_ms_ += kTickMs;
    if (receiving_) silence_ms_ += kTickMs;
    if (send_phase_ms_ >= kSendPhaseLimitMs || silence_ms_ >= timeout_ms_) {
      report_end();
      close_on_io();
      return;
    }
    arm_tick();
  }

  // Called once from start() and then by each completed send with its result. With three targets
  // and none skipped, the first three calls send and the fourth begins to listen. The loop repeats
  // only for skipped addresses.
  void send_next(const boost::system::error_code& ec) {
    for (;;) {
      if (!running_) return close_on_io();
      if (!socket_.is_open()) return fail("socket", asio::error::bad_descriptor);
      if (ec) return fail("send", ec);
      send_phase_ms_ = 0;
      sending_ = true;
      // Answers are first read here, after the last send, so the silence is counted from this
      // point and not from the first request.
      if (index_ >= count_) {
        sending_ = false;
        silence_ms_ = 0;
        receiving_ = true;
        return receive_next({}, 0, false);
      }
      // The index moves on before the skip test, so `continue` takes the next address instead of
      // repeating this one.
      const std::uint32_t target = first_ + index_++;
      if (!broadcast_ && skipped_in_range(target)) continue;
      udp::endpoint to(asio::ip::address_v4(target), kSearchPort);
      socket_.async_send_to(asio::buffer(request_), to,
                            [self = shared_from_this()](const boost::system::error_code& e, std::size_t) {
                              self->send_next(e);
                            });
      return;
    }
  }

  // The first call has `received` false because there is no datagram to read yet. The next receive
  // starts only after the current datagram is dealt with, so receive_ and sender_ are not
  // overwritten while in use.
  void receive_next(const boost::system::error_code& ec, std::size_t length, bool received) {
    if (!running_) return close_on_io();
    if (!socket_.is_open()) return fail("socket", asio::error::bad_descriptor);
    if (ec) return fail("receive", ec);
    receiving_ = true;
    if (received) {
      // The answer starts after the head's extension words, may be
      // scrambled, and is read no further than the datagram.
      const auto answer = read_async_search_answer({receive_.data(), length}, command_);
      if (answer) {
        // Only an answer keeps the client listening: unrelated datagrams
        // must not hold it open past its time-out.
        silence_ms_ = 0;
        if (gEnableBroadcastStatus)
          log_write("search dev answer from %s:%u\n", sender_.address().to_string().c_str(), sender_.port());
        if (handler_) handler_(&*answer, this);
        // The callback may have stopped the search, which closes this client on this same thread;
        // no new receive may start then.
        if (!running_) return;
      } else if (gEnableBroadcastStatus) {
        log_write("search dev ignore invalid msg\n");
      }
    }
    // Only the head is cleared. Bytes of an earlier, longer datagram may remain behind it, which
    // is why the parser is given `length` and not the whole buffer.
    std::memset(receive_.data(), 0, kMsgHeadSize);
    socket_.async_receive_from(asio::buffer(receive_), sender_,
                               [self = shared_from_this()](const boost::system::error_code& e, std::size_t n) {
                                 self->receive_next(e, n, true);
                               });
  }

  asio::io_context& io_;
  udp::socket socket_;
  asio::steady_timer timer_;
  udp::endpoint local_;
  reply_handler handler_;
  std::uint16_t command_ = 11;
  bool broadcast_;
  std::uint8_t oem_type_;
  // index_ counts the targets taken so far, skipped ones included.
  std::uint32_t first_, count_, index_ = 0;
  std::uint32_t timeout_ms_;
  std::array<std::uint8_t, kSearchRequestSize> request_{};
  std::array<std::uint8_t, kReceiveCapacity> receive_{};
  udp::endpoint sender_;
  std::uint64_t send_phase_ms_ = 0, silence_ms_ = 0;
  // Used on the client's io thread alone, so no lock guards them. running_ holds from a successful
  // set-up until the close, and closed_ is not cleared again.
  bool sending_ = false, receiving_ = false, running_ = false, ended_ = false, closed_ = false;
};

// The object behind the handle. Clients hold it through their handler, so a
// stop made inside its own callback can leave the freeing to the last client.
class CSearchDevice : public std::enable_shared_from_this<CSearchDevice> {
 public:
  CSearchDevice(KavroSearchDevCallback callback, void* user) : callback_(callback), user_(user) {}

  // Nothing is posted until every check has passed, so a false return leaves no client running and
  // no callback to come.
  bool Start(std::uint8_t oem_type, const char* first, const char* last, std::uint32_t timeout_ms) {
    if (callback_ == nullptr) return false;
    const auto locals = platform::local_ipv4_addresses();
    if (!locals || locals->empty()) {
      log_print(log_warn, mod_lan, "KavroStartSearchDevice: no local IPv4 address\n");
      return false;
    }
    std::uint32_t lo = kBroadcastAddress, hi = kBroadcastAddress;
    // One missing end is enough to make the search a broadcast; the other is then not parsed.
    const bool broadcast = first == nullptr || last == nullptr;
    if (!broadcast) {
      const auto a = parse_ipv4(first), b = parse_ipv4(last);
      if (!a || !b) {
        log_print(log_warn, mod_lan, "KavroStartSearchDevice: address text is no IPv4 address\n");
        return false;
      }
      lo = *a;
      hi = *b;
      if (range_too_large(lo, hi)) {
        log_print(log_warn, mod_lan, "KavroStartSearchDevice: %s - %s holds more than %llu addresses\n", first, last,
                  static_cast<unsigned long long>(kMaxRangeAddresses));
        return false;
      }
    }
    const auto chunks = broadcast ? std::vector<address_chunk>{{kBroadcastAddress, 1}} : async_range_chunks(lo, hi);
    std::vector<std::shared_ptr<qx_boardcast_client>> clients;
    // Each client's handler holds the handle while clients_ holds the client. This cycle is broken
    // when a client's end is erased in OnReply() or when Stop() empties the list.
    auto self = shared_from_this();
    // Every chunk is searched from every usable local address: 3 chunks and 2 addresses make 6
    // clients.
    for (const auto& chunk : chunks) {
      for (const auto& local : *locals) {
        const auto l = parse_ipv4(local);
        if (!l) continue;
        clients.push_back(std::make_shared<qx_boardcast_client>(
            boardcast_client_args{*l, chunk.first, chunk.count, oem_type, async_timeout_ms(timeout_ms), broadcast},
            [self](const search_rsp* answer, qx_boardcast_client* client) { self->OnReply(answer, client); }));
      }
    }
    if (clients.empty()) return false;
    {
      // The list must be filled before any client starts, because OnReply() ignores clients it
      // cannot find there and an early end would be lost.
      std::lock_guard<std::recursive_mutex> g(mutex_);
      clients_ = clients;
    }
    // From here on callbacks can run on io threads, even before the caller has received the
    // handle.
    for (const auto& c : clients) asio::post(c->io(), [c] { c->start(); });
    return true;
  }

  // Runs on the clients' io threads; holding the lock through the callback delivers one result at
  // a time. The lock is recursive because the callback may call Stop(), which takes it again on
  // the same thread.
  void OnReply(const search_rsp* answer, qx_boardcast_client* client) {
    std::lock_guard<std::recursive_mutex> g(mutex_);
    if (stopped_) return;
    auto it = clients_.begin();
    while (it != clients_.end() && it->get() != client) ++it;
    if (it == clients_.end()) return;
    if (answer == nullptr) {
      clients_.erase(it);
    } else {
      const std::string key(device_key(*answer));
      // A device that answers several clients is reported once, by its key; an answer with an
      // empty key is not reported.
      if (!key.empty() && keys_.insert(key).second) {
        // The callback sees a copy on this stack, valid only until it returns.
        SearchDevRsp rsp;
        std::memcpy(&rsp, answer->data(), sizeof rsp);
        call_back(&rsp);
        if (stopped_) return;  // stopped inside the callback
      }
    }
    // An answer leaves its client in the list, so only an end can empty it; the null call
    // therefore follows the last reported device.
    if (clients_.empty() && !finished_) {
      finished_ = true;
      call_back(nullptr);
    }
  }

  // Takes the clients and marks the handle stopped, then closes them outside
  // the lock: an answer being delivered meanwhile waits for the lock and then
  // finds the handle stopped. Inside the handle's own callback (which holds
  // the lock on this thread) the clients are closed without waiting.
  void Stop() {
    const bool inside = t_in_callback == this;
    std::vector<std::shared_ptr<qx_boardcast_client>> clients;
    {
      // Taken from outside the callback, this lock waits for a delivery in progress, and stopped_
      // prevents any later one.
      std::lock_guard<std::recursive_mutex> g(mutex_);
      stopped_ = true;
      clients.swap(clients_);
    }
    // An io thread must not wait for another: two of them closing each other's clients would block
    // for good.
    const bool wait = !inside && !io_pool::on_io_thread();
    for (const auto& c : clients) {
      if (wait) c->close();
      else c->close_later();
    }
  }

  // The owner reference that the handle's stop gives up.
  std::shared_ptr<CSearchDevice> owner;

 private:
  // The previous mark is put back afterwards, so a callback nested in another handle's callback
  // does not erase the outer one.
  void call_back(const SearchDevRsp* rsp) {
    const CSearchDevice* outer = t_in_callback;
    t_in_callback = this;
    callback_(rsp, user_);
    t_in_callback = outer;
  }

  static thread_local const CSearchDevice* t_in_callback;

  KavroSearchDevCallback callback_;
  void* user_;
  std::recursive_mutex mutex_;
  std::set<std::string> keys_;
  std::vector<std::shared_ptr<qx_boardcast_client>> clients_;
  bool stopped_ = false;
  bool finished_ = false;
};

thread_local const CSearchDevice* CSearchDevice::t_in_callback = nullptr;

CSearchDevice* start_search_device(KavroSearchDevCallback callback, void* user, std::uint8_t oem_type,
                                   const char* first, const char* last, std::uint32_t timeout_ms) {
  auto handle = std::make_shared<CSearchDevice>(callback, user);
  if (!handle->Start(oem_type, first, last, timeout_ms)) return nullptr;
  // The handle owns itself from here, so the raw pointer stays valid after the last client has
  // ended and until stop_search_device() is called.
  handle->owner = handle;
  return handle.get();
}

void stop_search_device(CSearchDevice* handle) {
  if (handle == nullptr) return;
  // Holds the object through Stop(). Afterwards the pointer must not be used again, as the handle
  // goes once the last client handler releases it.
  auto keep = std::move(handle->owner);
  handle->Stop();
}

}  // namespace kavro

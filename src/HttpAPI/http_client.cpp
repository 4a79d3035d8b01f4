/*
 * Sends HTTP posts for one device address, one at a time, and answers each through its completion
 * with an outcome code, an error detail and a response. Calls from other threads are handed to the
 * io context picked at construction, and the client's state is changed there instead of under a
 * lock. A post becomes the pending one, then resolves the host, reuses the kept connection or
 * opens a new one. It ends in post_done or post_fail, which take the pending record first, so a
 * completion runs at most once. After a stop, posts are refused until set_params is called again.
 */
#include "HttpAPI/http_client.h"

#include <boost/asio/post.hpp>
#include <new>

#include "HttpAPI/private_client.h"
#include "runtime/runtime.h"

namespace qx {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;
using kavro::log_print;

namespace {

const char* or_null(const char* text) { return text != nullptr ? text : "null"; }

// Reads the array as a C string, so terminate_dbg_msg must have run on the record; both post
// functions see to that before it is copied.
const char* dbg_text(const http_post_request& r) {
  return r.dbg_msg[0] != '\0' ? r.dbg_msg : "empty";
}

// The record is the caller's; its text is only ever NUL-terminated inside its 160 bytes.
void terminate_dbg_msg(http_post_request& r) { r.dbg_msg[sizeof r.dbg_msg - 1] = '\0'; }

// Zero stands for "use the default". The values are written into the caller's own record, not just
// into the copy that is sent.
void apply_default_timeouts(http_post_request& r) {
  if (r.connect_timeout_s == 0) r.connect_timeout_s = kDefaultConnectTimeoutS;
  if (r.request_timeout_s == 0) r.request_timeout_s = kDefaultRequestTimeoutS;
  terminate_dbg_msg(r);
}

}  // namespace

// Matches the whole target, so one with a query string added is not a polling target. It only
// quiets progress and status 200 lines; failures are still logged.
bool is_polling_target(std::string_view target) {
  return target == "/API/Event/Check" || target == "/API/AI/processAlarm/Get";
}

// The work guard keeps the io context from running out of work while the client exists, even with
// no post under way.
template <class Body>
http_client<Body>::http_client(const char* msg)
    : io_(kavro::io_pool_instance().pick()), work_(asio::make_work_guard(io_)), resolver_(io_) {
  log_print(kavro::log_info, kavro::mod_http_cli, "===[ip:null, this:%p]: create http_client, msg:%s\n",
            static_cast<void*>(this), or_null(msg));
}

template <class Body>
http_client<Body>::~http_client() {
  log_print(kavro::log_info, kavro::mod_http_cli, "===[ip:%s, this:%p]: destroy http_client\n", ip_text(),
            static_cast<void*>(this));
  // Frees a thread still blocked in sync_post; the completion itself is not called here.
  if (pending_) release(pending_->waiter);
}

template <class Body>
const char* http_client<Body>::ip_text() const {
  return params_.label.empty() ? params_.host.c_str() : params_.label.c_str();
}

template <class Body>
void http_client<Body>::set_params(const http_client_params& params) {
  // The task borrows params by reference, so it has to finish before this function returns. The
  // comparison must come before the assignment, or a changed address would go unnoticed and the
  // old endpoints would be used.
  kavro::run_on_io_thread(io_, [this, &params] {
    // Endpoints and a kept connection belong to the address they were made for.
    if (params.host != params_.host || params.port != params_.port) {
      endpoints_ = endpoints_type();
      if (auto c = connection_.lock()) c->close();
      connection_.reset();
    }
    params_ = params;
    running_ = true;
  });
}

template <class Body>
void http_client<Body>::async_post(http_post_request& request, http_post_callback completion) {
  apply_default_timeouts(request);
  post_task(request, std::move(completion), nullptr);
}

template <class Body>
void http_client<Body>::sync_post(http_post_request& request, http_post_callback completion) {
  // When this returns after waiting, the completion has already run, unless a stop dropped it. On
  // the client's own thread it returns at once and the completion comes later.
  apply_default_timeouts(request);
  // Waiting on the client's own thread would wait for ever: the task could never run.
  if (io_.get_executor().running_in_this_thread()) return post_task(request, std::move(completion), nullptr);
  // Without io threads nothing would ever run the task.
  if (!kavro::io_pool_instance().running()) {
    if (completion) completion(make_error_code(http_err::app_stopped), zero_error_, empty_response_);
    return;
  }
  auto waiter = std::make_shared<sync_waiter>();
  post_task(request, std::move(completion), waiter);
  std::unique_lock<std::mutex> lock(waiter->lock);
  // The predicate covers a post answered before the wait begins, as well as spurious wake-ups. The
  // wait itself has no time limit.
  waiter->wake.wait(lock, [&] { return waiter->marked; });
}

template <class Body>
void http_client<Body>::post_task(http_post_request& request, http_post_callback completion,
                                  std::shared_ptr<sync_waiter> waiter) {
  // The task owns a copy of the request and a reference to the client, so the caller may let go of
  // both right after posting.
  asio::post(io_, [self = this->shared_from_this(), request, completion = std::move(completion),
                   waiter = std::move(waiter)]() mutable {
    self->do_post(std::move(request), std::move(completion), std::move(waiter));
  });
}

template <class Body>
void http_client<Body>::stop(const char* msg, bool drop_completion) {
  log_print(kavro::log_info, kavro::mod_http_cli, "===[ip:null, this:%p]: stop http client, msg:%s\n",
            static_cast<void*>(this), or_null(msg));
  kavro::run_on_io_thread(io_, [this, drop_completion] {
    // Taken before stop_internal, whose post_fail then finds nothing pending and only logs.
    // Without the drop, the completion is called with app_stopped.
    if (drop_completion) {
      // Dropped uncalled, but a thread waiting for it is released all the same.
      if (auto p = take_pending()) release(p->waiter);
    }
    stop_internal();
  });
}

template <class Body>
void http_client<Body>::do_post(http_post_request request, http_post_callback completion,
                                std::shared_ptr<sync_waiter> waiter) {
  // Makes the handler of a resolve still under way recognise itself as outdated.
  ++post_id_;
  if (pending_) {
    // Only one request at a time: the post it replaces is answered now rather
    // than left hanging (with its waiter).
    const std::string replaced = pending_->target;
    post_fail(http_err::operation_fail, zero_error_, replaced);
  }
  // Set before the running_ check, so that the refusal below has a completion to call and a waiter
  // to release.
  pending_ = pending_post{std::move(completion), std::move(waiter), request.target};

  const bool quiet = is_polling_target(request.target);
  if (!running_) {
    if (!quiet)
      log_print(kavro::log_info, kavro::mod_http_cli,
                "===[ip:%s, this:%p]: start post(%d):%s, dbg_msg:%s, result:closed because app stopped\n", ip_text(),
                static_cast<void*>(this), request.https ? 1 : 0, request.target.c_str(), dbg_text(request));
    post_fail(http_err::app_stopped, zero_error_, request.target);
    return;
  }
  start_post(std::move(request));
}

template <class Body>
void http_client<Body>::start_post(http_post_request request) {
  const bool quiet = is_polling_target(request.target);
  auto connection = connection_.lock();
  // Reads request by reference, so each step is logged before the request is moved away.
  auto line = [&](const char* step) {
    if (!quiet)
      log_print(kavro::log_info, kavro::mod_http_cli, "===[ip:%s, this:%p]: start post(%d):%s, dbg_msg:%s, %s\n",
                ip_text(), static_cast<void*>(this), request.https ? 1 : 0, request.target.c_str(), dbg_text(request),
                step);
  };

  if (endpoints_.empty()) {
    line("async_resolve");
    const std::string host = params_.host;
    const std::string service = std::to_string(params_.port);
    resolver_.async_resolve(host, service,
                            [self = this->shared_from_this(), id = post_id_, request = std::move(request)](
                                const error_code& ec, endpoints_type results) mutable {
                              self->on_resolve(id, ec, std::move(results), std::move(request));
                            });
    return;
  }
  // A kept connection carries the next request unless an exchange is still
  // running on it (a post that replaced an unanswered one).
  if (connection && connection->https() == request.https && !connection->busy()) {
    line("send_request");
    connection->send_request(std::move(request.target), std::move(request.body));
    return;
  }
  line("connect_socket");
  open_connection(std::move(request));
}

template <class Body>
void http_client<Body>::on_resolve(std::uint64_t post_id, const error_code& ec, endpoints_type results,
                                   http_post_request request) {
  // If post 4 is resolving when post 5 arrives, do_post has already answered post 4. Its handler
  // therefore calls nobody and at most leaves its endpoints for later use.
  if (post_id != post_id_) {
    // A later post took over; keep what was learnt for it.
    if (!ec && endpoints_.empty() && running_) endpoints_ = std::move(results);
    return;
  }
  // A stop does not change post_id_, so it needs its own check. The completion was already dealt
  // with by the stop.
  if (!running_) return post_fail(http_err::app_stopped, zero_error_, request.target);
  if (ec) return post_fail(http_err::resolve_err, ec, request.target);
  if (endpoints_.empty()) endpoints_ = std::move(results);
  open_connection(std::move(request));
}

template <class Body>
void http_client<Body>::open_connection(http_post_request request) {
  if (auto c = connection_.lock()) c->close();
  connection_.reset();
  // Kept aside because the request is moved into the connection, and a failure there must still
  // name its target.
  const std::string target = request.target;
  std::shared_ptr<private_client<Body>> connection;
  try {
    connection = std::make_shared<private_client<Body>>(this->shared_from_this(), std::move(request),
                                                        std::is_same_v<Body, http::string_body>);
  } catch (const std::exception&) {
    return post_fail(http_err::new_err, zero_error_, target);
  }
  // This is a weak reference and does not own the connection, which has to outlive the local
  // pointer. It is set before connecting so that a stop can find and close it.
  connection_ = connection;
  connection->hold_until_closed();
  connection->connect();
}

template <class Body>
void http_client<Body>::stop_internal() {
  running_ = false;
  resolver_.cancel();
  // Answered before the connection is closed, so a failure reported by the closing finds nothing
  // pending and cannot reach the caller a second time.
  post_fail(http_err::app_stopped, zero_error_, "null");
  if (auto c = connection_.lock()) c->close();
  connection_.reset();
}

template <class Body>
std::optional<typename http_client<Body>::pending_post> http_client<Body>::take_pending() {
  // A swap, because an optional that is moved from still holds a value and pending_ would keep
  // looking occupied.
  std::optional<pending_post> p;
  p.swap(pending_);
  return p;
}

template <class Body>
void http_client<Body>::release(const std::shared_ptr<sync_waiter>& waiter) {
  if (!waiter) return;
  // Marking under the lock keeps the wake-up from falling between the waiter's check and its
  // sleep. Asynchronous posts have no waiter and return above.
  std::lock_guard<std::mutex> g(waiter->lock);
  waiter->marked = true;
  waiter->wake.notify_all();
}

template <class Body>
void http_client<Body>::post_fail(http_err error, const error_code& detail, const std::string& target) {
  const auto code = make_error_code(error);
  bool sent = false;
  if (auto p = take_pending()) {
    // The waiter is released only after the completion, so sync_post cannot return while it is
    // still running.
    if (p->completion) p->completion(code, detail, empty_response_);
    sent = true;
    release(p->waiter);
  }
  log_print(kavro::log_err, kavro::mod_http_cli,
            "===[ip:%s, this:%p]: stop post:%s, callback fail:%s===<%d-%s>, send_to_app:%d\n", ip_text(),
            static_cast<void*>(this), target.c_str(), code.message().c_str(), detail.value(),
            detail.message().c_str(), sent ? 1 : 0);
}

template <class Body>
void http_client<Body>::post_done(const std::string& target, const http_response& response,
                                  const error_code& read_result) {
  bool sent = false;
  if (auto p = take_pending()) {
    // A 401 or 500 counts as success here too: the code only says that an answer arrived, and the
    // completion must look at the status itself.
    if (p->completion) p->completion(make_error_code(http_err::operation_success), read_result, response);
    sent = true;
    release(p->waiter);
  }
  const unsigned status = response.result_int();
  if (status != 200) {
    const auto& body = response.body();
    // At most 255 bytes of the body are logged, so one of 1000 bytes is cut; the 10 below is the
    // length of "empty body".
    const int shown = static_cast<int>(std::min<std::size_t>(body.size(), 255));
    log_print(kavro::log_err, kavro::mod_http_cli,
              "===[ip:%s, this:%p]: stop post:%s, callback data:%d===<%.*s>, send_to_app:%d\n", ip_text(),
              static_cast<void*>(this), target.c_str(), static_cast<int>(status), body.empty() ? 10 : shown,
              body.empty() ? "empty body" : body.data(), sent ? 1 : 0);
  } else if (!is_polling_target(target)) {
    log_print(kavro::log_info, kavro::mod_http_cli,
              "===[ip:%s, this:%p]: stop post:%s, callback data:%d===<%d>, send_to_app:%d\n", ip_text(),
              static_cast<void*>(this), target.c_str(), static_cast<int>(status),
              static_cast<int>(response.body().size()), sent ? 1 : 0);
  }
}

template <class Body>
void http_client<Body>::forget_connection(const private_client<Body>* connection) {
  // A connection that ends late must not clear the reference to the one that replaced it.
  if (connection_.lock().get() == connection) connection_.reset();
}

// The member functions are defined in this source file, so another body type needs its own line
// here to link.
template class http_client<http::string_body>;
template class http_client<http::empty_body>;

}  // namespace qx

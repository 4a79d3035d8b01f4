// The stand-in P2P libraries as a tunnel sees them: loaded with dlopen,
// driven through their functions, steered by the control file.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "standin_common.h"

namespace {

using standin::load_le16;
using standin::load_le32;
using standin::store_le32;
using standin::store_pointer;

// ---------------------------------------------------------------------------
// Fixture pieces
// ---------------------------------------------------------------------------

class library {
 public:
  // RTLD_NOW resolves every function the library needs at load time, so an unmet dependency shows
  // as a null handle and ok() is false, not as a crash at the first call. RTLD_LOCAL keeps the
  // exported names out of the global scope, so symbols have to be looked up through this handle.
  explicit library(const char* path) : handle_(::dlopen(path, RTLD_NOW | RTLD_LOCAL)) {}
  ~library() { close(); }
  library(const library&) = delete;
  library& operator=(const library&) = delete;
  bool ok() const { return handle_ != nullptr; }
  // Clearing the handle makes a second call harmless, so a test can unload in mid-course and the
  // destructor still runs dlclose once. Pointers taken from fn() or symbol() dangle from here on.
  void close() {
    if (handle_ != nullptr) ::dlclose(handle_);
    handle_ = nullptr;
  }
  // Null covers both an unloaded library and an absent name. Use it directly where absence is the
  // expected result, since fn() records a missing name as a test failure.
  void* symbol(const char* name) const { return handle_ == nullptr ? nullptr : ::dlsym(handle_, name); }
  template <typename F>
  F* fn(const char* name) const {
    auto* p = reinterpret_cast<F*>(symbol(name));
    // The failure is recorded without ending the test, so a table that resolves several names
    // reports each missing one. The null pointer still reaches the caller.
    if (p == nullptr) ADD_FAILURE() << "missing " << name;
    return p;
  }

 private:
  void* handle_;
};

// The control file of one test, named by KAVRO_P2P_STANDIN while it lives.
class control_file {
 public:
  control_file() {
    // mkdtemp overwrites the six X characters in place, so the template has to be a writable array
    // and not a string literal. The returned pointer refers to that array, and dir_ copies the
    // text before it goes out of scope.
    char tmpl[] = "/tmp/kavro_standin_XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    // The path is named here but nothing is created there until write(), so a test starts in the
    // "no control file" state. The environment variable belongs to the whole process, so two of
    // these objects must not live at once.
    path_ = dir_ / "control.txt";
    ::setenv("KAVRO_P2P_STANDIN", path_.c_str(), 1);
  }
  ~control_file() {
    ::unsetenv("KAVRO_P2P_STANDIN");
    // The error_code overload keeps a failed removal from throwing out of a destructor. Tests
    // declare this object ahead of their libraries, so it goes last, after they have been
    // unloaded.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // The temporary stream is flushed and closed at the end of the statement, so the next library
  // call reads the complete new text. Truncation means earlier directives do not carry over.
  void write(const std::string& text) const { std::ofstream(path_, std::ios::trunc) << text; }
  // Removing a file that does not exist is no error, which lets a table begin with a row that has
  // no control file.
  void remove() const { std::filesystem::remove(path_); }
  std::filesystem::path file(const char* name) const { return dir_ / name; }
  // A file that cannot be opened reads as an empty string.
  std::string read(const char* name) const {
    std::ifstream in(dir_ / name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  std::filesystem::path dir_, path_;
};

// Returns a connected blocking socket that the caller must close, or -1 with the descriptor
// already closed.
int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  // Receives give up after two seconds, so a mapping that relays nothing fails its test instead of
  // hanging it.
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// A port nothing listens on right now.
std::uint16_t free_port() {
  // Port 0, left by the zeroed address, makes the kernel pick an unused port, and getsockname
  // reads back which one. The socket is closed before returning because the library under test has
  // to bind the number itself; the result is a number, not a reservation.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Probes with a real connection and drops it at once, so a forwarder under test sees one short
// extra client per call.
bool listening(std::uint16_t port) {
  const int fd = connect_to(port);
  if (fd >= 0) ::close(fd);
  return fd >= 0;
}

// Answers every chunk it receives with its tag followed by the chunk, so a
// test sees which target a mapping reached.
class echo_server {
 public:
  // The socket is listening before the constructor returns, so clients may connect as soon as
  // port() is known, even if the thread has not reached accept yet. The thread starts last because
  // serve() reads tag_ and listener_.
  explicit echo_server(std::string tag) : tag_(std::move(tag)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_, 8);
    socklen_t n = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // Shutting the listener down makes the blocked accept fail, which ends serve(). The descriptor
  // is closed after the join so its number cannot be reused while accept still holds it. The join
  // also waits for open connections, so tests declare servers before libraries: the libraries
  // unload first and drop their relayed connections.
  ~echo_server() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }

 private:
  void serve() {
    std::vector<std::thread> conns;
    for (;;) {
      const int c = ::accept(listener_, nullptr, nullptr);
      if (c < 0) break;
      // Each connection thread owns its descriptor and a copy of the tag, so connections share no
      // state and need no lock.
      conns.emplace_back([c, tag = tag_] {
        char buf[4096];
        for (;;) {
          const auto n = ::recv(c, buf, sizeof buf, 0);
          if (n <= 0) break;
          // The tag goes in front of each received chunk, not each message: "hello" arriving as
          // "he" and "llo" would come back as "M:heM:llo". The tests send short texts in one call.
          const std::string out = tag + std::string(buf, static_cast<std::size_t>(n));
          if (::send(c, out.data(), out.size(), MSG_NOSIGNAL) < 0) break;
        }
        ::close(c);
      });
    }
    // Waits for every client to close, since a connection thread leaves its loop when recv or send
    // reports the end or an error.
    for (auto& t : conns) t.join();
  }
  std::string tag_;
  int listener_;
  std::uint16_t port_;
  std::thread thread_;
};

// Sends `text` through the local port and returns what came back ("" when
// nothing did).
std::string through(std::uint16_t port, const std::string& text) {
  const int fd = connect_to(port);
  if (fd < 0) return "";
  ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
  std::string got;
  char buf[4096];
  // The 2 is the length of the servers' tags, such as "M:", so sending "hello" waits for 5 + 2 = 7
  // bytes. The loop is needed because TCP may deliver the reply in pieces. A tag of another length
  // would stop the loop early or make it run into the receive timeout.
  while (got.size() < text.size() + 2) {
    const auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return got;
}

// True when the peer closes the connection within two seconds.
bool closed_by_peer(int fd) {
  pollfd p{fd, POLLIN, 0};
  // Poll reports both data and a close as readable, and the one-byte receive tells them apart: 0
  // is an orderly close and -1 a reset, and both count as closed. A leftover reply byte would give
  // 1 and a false answer, so callers must read replies first.
  if (::poll(&p, 1, 2000) <= 0) return false;
  char c;
  return ::recv(fd, &c, 1, 0) <= 0;
}

// A final newline adds no empty element: "a\nb\n" gives two lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// ---------------------------------------------------------------------------
// QX agent
// ---------------------------------------------------------------------------

using qx_status_fn = void(const void*);

// Resolves the agent functions that both the current and the older library are tested with. The
// session-record function is left out because the older one does not export it; create_v1 looks it
// up instead. The table does not own the library and must not be used after it is unloaded.
struct qx_api {
  explicit qx_api(const library& l)
      : init_v1(l.fn<std::int32_t(const void*)>("qx_p2p_agent_init_v1")),
        uninit(l.fn<std::int32_t()>("qx_p2p_agent_uninit")),
        message(l.fn<const char*(std::int32_t)>("qx_p2p_agent_error_code_message")),
        create(l.fn<void*(const char*)>("qx_p2p_agent_create_session")),
        destroy(l.fn<std::int32_t(void*)>("qx_p2p_agent_destroy_session")),
        connect(l.fn<std::int32_t(void*, const char*)>("qx_p2p_agent_start_connect")),
        map(l.fn<std::int32_t(void*, const char*)>("qx_p2p_agent_start_port_mapping")),
        status(l.fn<std::int32_t(void*, void*)>("qx_p2p_agent_status")),
        online(l.fn<std::int32_t(const char*)>("qx_p2p_agent_check_device_online")) {}

  std::int32_t init(const std::string& json) const {
    // The record is 280 zeroed bytes with the address of the JSON text at offset 0. The text
    // belongs to the caller's string, which outlives the call.
    std::uint8_t record[280] = {};
    store_pointer(record, json.c_str());
    return init_v1(record);
  }
  // Builds, for port 5000, {"protocol" : "media", "local_port" : 5000}, with the port as a bare
  // number. The protocol is inserted unescaped, so it must not contain quotes or backslashes.
  static std::string mapping(const char* protocol, std::uint16_t port) {
    return std::string("{\"protocol\" : \"") + protocol + "\", \"local_port\" : " + std::to_string(port) + "}";
  }

  std::int32_t (*init_v1)(const void*);
  std::int32_t (*uninit)();
  const char* (*message)(std::int32_t);
  void* (*create)(const char*);
  std::int32_t (*destroy)(void*);
  std::int32_t (*connect)(void*, const char*);
  std::int32_t (*map)(void*, const char*);
  std::int32_t (*status)(void*, void*);
  std::int32_t (*online)(const char*);
};

// What a status function saw, for the tests to wait on.
struct notice_log {
  // Values copied out of one notice, so nothing here points into the library's record after the
  // callback returns. The thread id shows who made the call.
  struct seen {
    std::int32_t conn_id;
    const void* context;
    std::uint8_t mode;
    std::uint16_t local_port;
    std::thread::id thread;
  };
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<seen> notices;

  // A plain C callback carries no captures, so it finds the log through this pointer. It is
  // dereferenced without a check, so it must be set before a session from create_v1 can send a
  // notice and must stay set until the agent is shut down.
  static notice_log* current;
  static void on_status(const void* notice) {
    const auto* p = static_cast<const std::uint8_t*>(notice);
    std::lock_guard lock(current->mutex);
    // The notice holds the connection id at offset 8, the context pointer at 16, the mode byte at
    // 24 and the local port as two bytes at 40. The lock is needed because the callback runs on
    // another thread than the test that reads the vector.
    current->notices.push_back({static_cast<std::int32_t>(load_le32(p + 8)), standin::load_pointer<const void>(p + 16),
                                p[24], load_le16(p + 40), std::this_thread::get_id()});
    current->cv.notify_all();
  }
  // Returns a copy taken under the lock whether n notices came or the time ran out, so callers
  // must check the size. Asking for one more than expected turns it into a check that nothing else
  // arrives, at the price of the full wait.
  std::vector<seen> wait_for(std::size_t n, int ms) {
    std::unique_lock lock(mutex);
    cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return notices.size() >= n; });
    return notices;
  }
};
notice_log* notice_log::current = nullptr;

void* create_v1(const library& l, const std::string& id_json, std::int32_t conn_id, void* context) {
  auto* create = l.fn<void*(const void*)>("qx_p2p_agent_create_session_v1");
  // In the 288-byte record the id JSON pointer is at offset 0, the connection id at 8, the
  // callback at 16 and the context at 24; everything else stays zero.
  std::uint8_t record[288] = {};
  store_pointer(record, id_json.c_str());
  store_le32(record + 8, static_cast<std::uint32_t>(conn_id));
  store_pointer(record + 16, reinterpret_cast<const void*>(&notice_log::on_status));
  store_pointer(record + 24, context);
  return create(record);
}

TEST(StandinQx, MapsAProtocolToItsLoopbackTargetAndReportsTheSession) {
  control_file control;
  echo_server media("M:"), web("W:");
  // Each protocol gets its own server, so the tag in a reply proves which map line was used. There
  // is no wildcard line, which is what makes the https mapping below fail.
  control.write("map dev1 media " + std::to_string(media.port()) + "\nmap dev1 http " + std::to_string(web.port()) +
                "\nmode dev1 relay\n");
  library lib(STANDIN_QX);
  ASSERT_TRUE(lib.ok());
  const qx_api qx(lib);
  ASSERT_EQ(qx.init("{\"log_name\" : \"\"}"), 0);

  const std::string id = "{\"id\" :\"dev1\"}";
  void* s = qx.create(id.c_str());
  ASSERT_NE(s, nullptr);
  // A created session cannot map yet; start_connect has to succeed first.
  EXPECT_EQ(qx.map(s, qx_api::mapping("media", free_port()).c_str()), -30) << "mapping before connect";
  ASSERT_EQ(qx.connect(s, id.c_str()), 0);

  const auto media_port = free_port(), web_port = free_port();
  ASSERT_EQ(qx.map(s, qx_api::mapping("media", media_port).c_str()), 0);
  ASSERT_EQ(qx.map(s, qx_api::mapping("http", web_port).c_str()), 0);
  EXPECT_EQ(qx.map(s, qx_api::mapping("https", free_port()).c_str()), -31) << "no map line for https";
  // The first media mapping still holds this local port, so the refusal concerns the port and not
  // the protocol.
  EXPECT_EQ(qx.map(s, qx_api::mapping("media", media_port).c_str()), -32) << "local port taken";
  EXPECT_EQ(through(media_port, "hello"), "M:hello");
  EXPECT_EQ(through(web_port, "GET"), "W:GET");

  std::uint8_t record[20] = {};
  // The caller states the record's size in its first four bytes before the call, and the library
  // checks it; 20 is the smallest size accepted here.
  store_le32(record, 20);
  ASSERT_EQ(qx.status(s, record), 0);
  EXPECT_EQ(record[4], 1) << "relay";
  EXPECT_EQ(load_le32(record + 8), 1u | 2 | 8 | 64);
  EXPECT_EQ(load_le32(record + 12), 2u | 64) << "the mapped protocols";
  // The last mapping that succeeded was http, so 2 is the bit of http and the 64 left in the mask
  // above is that of media. The refused https and repeated media calls changed neither field.
  EXPECT_EQ(load_le32(record + 16), 2u) << "the protocol mapped last";
  store_le32(record, 16);
  EXPECT_NE(qx.status(s, record), 0) << "record size below 20";

  // Destroying the session has to close both listeners before it returns, because the probes
  // follow at once.
  EXPECT_EQ(qx.destroy(s), 0);
  EXPECT_FALSE(listening(media_port));
  EXPECT_FALSE(listening(web_port));
  EXPECT_NE(qx.destroy(s), 0) << "a destroyed session is unknown";
  EXPECT_STREQ(qx.message(-22), "device offline");
  EXPECT_EQ(qx.uninit(), 0);
}

TEST(StandinQx, OnlineCheckAndConnectFollowTheControlFile) {
  // The two answers are kept apart because they can differ: "online dev1 -5" changes the online
  // check to -5 while connecting still gives -22. A connect value of -3 marks a row whose JSON is
  // so broken that no session is created.
  struct online_case {
    const char* control;  // nullptr: no control file
    const char* id_json;
    std::int32_t online, connect;
    const char* why;
  };
  // In the escaped row the JSON text a\"b\\c unescapes to a"b\c, which is the device word on its
  // map line. The truncated row lacks just the closing brace.
  const online_case cases[] = {
      {nullptr, "{\"id\":\"dev1\", \"timeout\":3000}", -22, -22, "no control file: offline"},
      {"map dev1 media 1\n", "{\"id\" :\"dev1\", \"timeout\":3000}", 0, 0, "mapped device"},
      {"map * media 1\n", "{\"id\":\"any\"}", 0, 0, "any device"},
      {"map dev2 media 1\n", "{\"id\":\"dev1\"}", -22, -22, "another device mapped"},
      {"map dev1 media 1\nonline dev1 -5\n", "{\"id\":\"dev1\"}", -5, -22, "online line wins"},
      {"map dev1 media 1\nfail qx_p2p_agent_check_device_online -9\nfail qx_p2p_agent_start_connect -7\n",
       "{\"id\":\"dev1\"}", -9, -7, "fail lines"},
      {"map a\"b\\c media 1\n", "{\n  \"id\" : \"a\\\"b\\\\c\",\n  \"timeout\" : 5\n}", 0, 0, "escaped id, styled JSON"},
      {"map dev1 media 1\n", "{\"id\" :\"dev1\"", -3, -3, "truncated JSON"},
  };
  // One library serves all rows, which works because the control file is read again at each call
  // that needs it.
  control_file control;
  library lib(STANDIN_QX);
  ASSERT_TRUE(lib.ok());
  const qx_api qx(lib);
  EXPECT_NE(qx.online("{\"id\":\"dev1\"}"), 0) << "before init";
  ASSERT_EQ(qx.init("{}"), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    if (c.control == nullptr) control.remove();
    else control.write(c.control);
    EXPECT_EQ(qx.online(c.id_json), c.online);
    void* s = qx.create(c.id_json);
    // With no session there is nothing to connect or destroy, so the row ends here.
    if (c.connect == -3) {
      EXPECT_EQ(s, nullptr);
      continue;
    }
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(qx.connect(s, c.id_json), c.connect);
    // A failed connect leaves the session alive, so it still has to be destroyed.
    EXPECT_EQ(qx.destroy(s), 0);
  }
}

TEST(StandinQx, NoticesComeFromTheAgentsThreadWithTheSessionsValues) {
  control_file control;
  echo_server media("M:");
  // The wildcard accepts the protocol "auto". The first notice line gives a mode alone, so its
  // notice should carry the mapping's own port; the second replaces the port with 4321.
  control.write("map dev1 * " + std::to_string(media.port()) +
                "\nnotice qx_p2p_agent_start_port_mapping lan\n"
                "notice qx_p2p_agent_start_port_mapping relay 4321 50\n");
  library lib(STANDIN_QX);
  ASSERT_TRUE(lib.ok());
  const qx_api qx(lib);
  ASSERT_EQ(qx.init("{}"), 0);
  notice_log log;
  // Set before any session is created, since the callback reads it.
  notice_log::current = &log;
  // Just the address matters: it must come back unchanged as the notice's context.
  int context_target = 0;

  const std::string id = "{\"id\":\"dev1\"}";
  void* s = create_v1(lib, id, 77, &context_target);
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(qx.connect(s, id.c_str()), 0);
  const auto port = free_port();
  ASSERT_EQ(qx.map(s, qx_api::mapping("auto", port).c_str()), 0);
  const auto seen = log.wait_for(2, 2000);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].mode, 2);
  EXPECT_EQ(seen[0].local_port, port) << "the mapping's own port by default";
  EXPECT_EQ(seen[1].mode, 1);
  EXPECT_EQ(seen[1].local_port, 4321);
  for (const auto& n : seen) {
    EXPECT_EQ(n.conn_id, 77);
    EXPECT_EQ(n.context, &context_target);
    // Notices arrive on a thread of the library, not inside the mapping call, which is why the log
    // needs its lock.
    EXPECT_NE(n.thread, std::this_thread::get_id());
  }

  // A notice still due when its session goes is never sent.
  control.write("map dev1 * " + std::to_string(media.port()) +
                "\nnotice qx_p2p_agent_start_port_mapping p2p - 100\n");
  void* late = create_v1(lib, id, 78, &context_target);
  ASSERT_EQ(qx.connect(late, id.c_str()), 0);
  ASSERT_EQ(qx.map(late, qx_api::mapping("auto", free_port()).c_str()), 0);
  EXPECT_EQ(qx.destroy(late), 0);
  // Waits for a third notice for 300 ms, well past the 100 on the notice line. The wait is
  // expected to time out with the two earlier notices still the whole list.
  EXPECT_EQ(log.wait_for(3, 300).size(), 2u);

  EXPECT_EQ(qx.destroy(s), 0);
  EXPECT_EQ(qx.uninit(), 0);
  // Cleared after both sessions are destroyed and the agent is shut down, because the log is a
  // local that dies before the library is unloaded.
  notice_log::current = nullptr;
}

TEST(StandinQx, OlderAgentHasNoSessionRecordAndSendsNoNotices) {
  control_file control;
  echo_server media("M:");
  // Both notice lines are present although a session made through the plain create call has no
  // callback to receive them; mapping must work regardless.
  control.write("map dev1 media " + std::to_string(media.port()) + "\nnotice qx_p2p_agent_start_port_mapping lan\n" +
                "notice qx_p2p_agent_start_connect lan\n");
  library lib(STANDIN_QX_OLD);
  ASSERT_TRUE(lib.ok());
  // Uses symbol() because the absence is the point; fn() would report it as a failure.
  EXPECT_EQ(lib.symbol("qx_p2p_agent_create_session_v1"), nullptr);
  const qx_api qx(lib);
  ASSERT_EQ(qx.init("{}"), 0);
  const std::string id = "{\"id\":\"dev1\"}";
  void* s = qx.create(id.c_str());
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(qx.connect(s, id.c_str()), 0);
  const auto port = free_port();
  ASSERT_EQ(qx.map(s, qx_api::mapping("media", port).c_str()), 0);
  EXPECT_EQ(through(port, "x"), "M:x");
  EXPECT_EQ(qx.destroy(s), 0);
  EXPECT_EQ(qx.uninit(), 0);
}

// ---------------------------------------------------------------------------
// TUTK
// ---------------------------------------------------------------------------

struct tutk_api {
  // The session check and the online check come from the IOTC library, the rest from the tunnel
  // library. Both must stay loaded while the table is in use.
  tutk_api(const library& tunnel, const library& iotc)
      : initialize(tunnel.fn<std::int32_t(std::int32_t)>("P2PTunnelAgentInitialize")),
        deinitialize(tunnel.fn<std::int32_t()>("P2PTunnelAgentDeInitialize")),
        free_session(tunnel.fn<std::int32_t()>("P2PTunnelAgent_GetFreeSession")),
        connect(tunnel.fn<std::int32_t(const char*, std::int32_t, const void*, std::int32_t, std::int32_t*)>(
            "P2PTunnelAgent_Connect_Parallel")),
        connect_stop(tunnel.fn<std::int32_t(const char*, std::int32_t)>("P2PTunnelAgent_Connect_Stop_Parallel")),
        map(tunnel.fn<std::int32_t(std::int32_t, std::uint16_t, std::uint16_t)>("P2PTunnelAgent_PortMapping")),
        unmap(tunnel.fn<std::int32_t(std::int32_t)>("P2PTunnelAgent_StopPortMapping")),
        abort(tunnel.fn<std::int32_t(std::int32_t)>("P2PTunnelAgent_Abort")),
        check(iotc.fn<std::int32_t(std::int32_t, void*)>("IOTC_Session_Check_Ex")),
        online(iotc.fn<std::int32_t(const char*, std::int32_t, std::int32_t*, std::int32_t, std::int32_t*)>(
            "IOTC_Check_Device_OnlineEx")) {}

  std::int32_t connect_with(const char* id, std::int32_t session, const char* user = "", const char* pw = "") const {
    // The block holds the user name at offset 0 and the password at 64, each in 64 bytes. Copying
    // at most 63 characters into zeroed memory keeps a terminating zero, so a 70-character name is
    // cut to 63. The defaults leave the block all zero.
    std::uint8_t block[128] = {};
    std::strncpy(reinterpret_cast<char*>(block), user, 63);
    std::strncpy(reinterpret_cast<char*>(block + 64), pw, 63);
    std::int32_t unused = 0;
    return connect(id, session, block, 128, &unused);
  }

  std::int32_t (*initialize)(std::int32_t);
  std::int32_t (*deinitialize)();
  std::int32_t (*free_session)();
  std::int32_t (*connect)(const char*, std::int32_t, const void*, std::int32_t, std::int32_t*);
  std::int32_t (*connect_stop)(const char*, std::int32_t);
  std::int32_t (*map)(std::int32_t, std::uint16_t, std::uint16_t);
  std::int32_t (*unmap)(std::int32_t);
  std::int32_t (*abort)(std::int32_t);
  std::int32_t (*check)(std::int32_t, void*);
  std::int32_t (*online)(const char*, std::int32_t, std::int32_t*, std::int32_t, std::int32_t*);
};

TEST(StandinTutk, SessionConnectsMapsDevicePortsAndReportsItsInformation) {
  control_file control;
  echo_server service("S:"), media("M:");
  // Two ports of one device lead to two servers, so the reply's tag shows that a mapping follows
  // the device port and not just the device.
  control.write("map dev1 50000 " + std::to_string(service.port()) + "\nmap dev1 9000 " +
                std::to_string(media.port()) + "\nmode dev1 relay\nvpg dev1 7 8 9\n");
  library tunnel(STANDIN_TUTK_TUNNEL), iotc(STANDIN_TUTK_IOTC), rdt(STANDIN_TUTK_RDT);
  ASSERT_TRUE(tunnel.ok() && iotc.ok() && rdt.ok()) << dlerror();
  EXPECT_NE(rdt.symbol("RDT_Set_Log_Path"), nullptr);
  const tutk_api tk(tunnel, iotc);
  EXPECT_LT(tk.free_session(), 0) << "before initialising";
  ASSERT_EQ(tk.initialize(1024), 0);

  const auto s = tk.free_session();
  ASSERT_EQ(s, 0);
  // Taking a session reserves it even before it connects. Session 1 is not used further and stays
  // taken until the library is deinitialised.
  EXPECT_EQ(tk.free_session(), 1) << "a taken session is not free";
  EXPECT_LT(tk.map(s, free_port(), 9000), 0) << "mapping before connect";
  ASSERT_GE(tk.connect_with("dev1", s), 0);

  const auto temp_port = free_port();
  const auto temp = tk.map(s, temp_port, 50000);
  // Mappings are numbered from 0 in the order they are made, and the number, not the local port,
  // is what stops one.
  ASSERT_EQ(temp, 0);
  EXPECT_EQ(through(temp_port, "q"), "S:q");
  const auto media_port = free_port();
  const auto index = tk.map(s, media_port, 9000);
  ASSERT_EQ(index, 1);
  EXPECT_EQ(through(media_port, "login"), "M:login");
  EXPECT_LT(tk.map(s, free_port(), 8000), 0) << "unmapped device port";

  EXPECT_EQ(tk.unmap(temp), 0);
  EXPECT_FALSE(listening(temp_port));
  EXPECT_NE(tk.unmap(temp), 0) << "stopped twice";
  // Stopping mapping 0 must leave mapping 1 of the same session working.
  EXPECT_EQ(through(media_port, "still"), "M:still");

  std::uint8_t info[156] = {};
  // As with the agent's status record, the caller writes the record size first; 156 is accepted
  // and 100 below is not.
  store_le32(info, 156);
  ASSERT_EQ(tk.check(s, info), 0) << "the IOTC library knows the tunnel library's sessions";
  EXPECT_EQ(info[4], 1) << "relay";
  // The address is zero-terminated text at offset 27, and the three vpg values from the control
  // file follow as two-byte numbers at 88, 90 and 92.
  EXPECT_STREQ(reinterpret_cast<const char*>(info + 27), "127.0.0.1");
  EXPECT_EQ(load_le16(info + 88), 7);
  EXPECT_EQ(load_le16(info + 90), 8);
  EXPECT_EQ(load_le16(info + 92), 9);
  EXPECT_NE(load_le32(info + 84), 0u);
  store_le32(info, 100);
  EXPECT_NE(tk.check(s, info), 0) << "record size below 156";

  // The media mapping was not stopped, so the abort itself has to close its listener. A second
  // abort finds no session and answers with its own code.
  EXPECT_EQ(tk.abort(s), 0);
  EXPECT_FALSE(listening(media_port)) << "abort releases the session's mappings";
  EXPECT_EQ(tk.abort(s), -30021);
  store_le32(info, 156);
  EXPECT_NE(tk.check(s, info), 0);
  // Number 0 comes back although session 1 is still taken, so a released number is handed out
  // again.
  EXPECT_EQ(tk.free_session(), 0) << "the aborted session is free again";
  EXPECT_EQ(tk.deinitialize(), 0);
}

TEST(StandinTutk, ConnectAnswersFollowTheControlFile) {
  struct connect_case {
    const char* control;
    const char* user;
    const char* password;
    std::int32_t result;  // 0: connected (the session number)
    const char* why;
  };
  // In "online dev1 0 1" the 0 is the online check's return value and the 1 its result. The
  // connect reads that pair as offline and gives -20 even though the device is mapped.
  const connect_case cases[] = {
      {nullptr, "", "", -20, "no control file: offline"},
      {"map dev1 * 1\n", "", "", 0, "mapped device, any credentials"},
      {"map dev1 * 1\nonline dev1 0 1\n", "", "", -20, "online line says offline"},
      {"map dev1 * 1\nauth admin secret\n", "admin", "secret", 0, "matching credentials"},
      {"map dev1 * 1\nauth admin secret\n", "admin", "wrong", -23, "refused credentials"},
      {"map dev1 * 1\nfail P2PTunnelAgent_Connect_Parallel -42\n", "", "", -42, "fail line"},
  };
  control_file control;
  library tunnel(STANDIN_TUTK_TUNNEL), iotc(STANDIN_TUTK_IOTC);
  ASSERT_TRUE(tunnel.ok() && iotc.ok());
  const tutk_api tk(tunnel, iotc);
  ASSERT_EQ(tk.initialize(4), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    if (c.control == nullptr) control.remove();
    else control.write(c.control);
    const auto s = tk.free_session();
    ASSERT_GE(s, 0);
    const auto r = tk.connect_with("dev1", s, c.user, c.password);
    // A table result of 0 stands for success, where the call returns the session number it was
    // given; another value is compared as it is.
    EXPECT_EQ(r, c.result == 0 ? s : c.result);
    // A refused connect does not release the session, so each row gives its own back.
    EXPECT_EQ(tk.abort(s), 0);
  }
  EXPECT_EQ(tk.deinitialize(), 0);
}

TEST(StandinTutk, OnlineCheckAnswersFollowTheControlFile) {
  struct online_case {
    const char* control;
    // The first number is the function's return value, the second what it writes through its
    // result pointer. They are separate: "online dev1 0 1" returns 0, yet the result 1 says
    // offline.
    std::int32_t ret, result;
    const char* why;
  };
  const online_case cases[] = {
      {nullptr, 0, 1, "no control file: offline"},
      {"map dev1 * 1\n", 0, 0, "mapped device"},
      {"online dev1 0 1\n", 0, 1, "returns 0 with result 1"},
      {"online dev1 -12\n", -12, 0, "error return"},
      {"map dev1 * 1\nfail IOTC_Check_Device_OnlineEx -58\n", -58, -99, "fail line leaves the result alone"},
  };
  control_file control;
  library iotc(STANDIN_TUTK_IOTC);
  ASSERT_TRUE(iotc.ok());
  // Looked up directly because tutk_api would also need the tunnel library, which is not loaded
  // here.
  auto* online = iotc.fn<std::int32_t(const char*, std::int32_t, std::int32_t*, std::int32_t, std::int32_t*)>(
      "IOTC_Check_Device_OnlineEx");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    if (c.control == nullptr) control.remove();
    else control.write(c.control);
    // No other row expects -99, so finding it afterwards proves that a fail line returned without
    // touching the result.
    std::int32_t result = -99, second = 0;
    EXPECT_EQ(online("dev1", 0, &result, 3000, &second), c.ret);
    EXPECT_EQ(result, c.result);
  }
}

TEST(StandinTutk, ConnectStopCutsADelayedConnectShort) {
  control_file control;
  // The delay of ten seconds is far above the three-second limits below, so finishing in time can
  // only mean that the stop cut it short.
  control.write("map dev1 * 1\ndelay P2PTunnelAgent_Connect_Parallel 10000\n");
  library tunnel(STANDIN_TUTK_TUNNEL), iotc(STANDIN_TUTK_IOTC);
  ASSERT_TRUE(tunnel.ok() && iotc.ok());
  const tutk_api tk(tunnel, iotc);
  ASSERT_EQ(tk.initialize(4), 0);
  const auto s = tk.free_session();
  const auto started = std::chrono::steady_clock::now();
  // The async policy forces a separate thread; a deferred call would not start until get() and the
  // stop would have nothing to interrupt. The future's destructor waits for the call, so the
  // captured locals outlive it.
  auto pending = std::async(std::launch::async, [&] { return tk.connect_with("dev1", s); });
  // Still pending after 50 ms shows that the connect has not answered before the stop is sent.
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout) << "the delay holds it";
  EXPECT_EQ(tk.connect_stop("dev1", s), 0);
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(3)), std::future_status::ready);
  EXPECT_LT(pending.get(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  EXPECT_EQ(tk.abort(s), 0) << "the session stays taken until aborted";
  EXPECT_EQ(tk.deinitialize(), 0);
}

// ---------------------------------------------------------------------------
// t2u
// ---------------------------------------------------------------------------

struct t2u_api {
  // One library exports the same functions twice under different prefixes: "t2u_" gives t2u_init
  // and "t2u2_" gives t2u2_init. Each joined name is a temporary that lives until its lookup is
  // done.
  t2u_api(const library& l, const std::string& prefix)
      : init(l.fn<std::int32_t(const char*, std::uint16_t, const char*)>((prefix + "init").c_str())),
        exit(l.fn<std::int32_t()>((prefix + "exit").c_str())),
        status(l.fn<std::int32_t()>((prefix + "status").c_str())),
        query(l.fn<std::int32_t(const char*)>((prefix + "query").c_str())),
        query_ex(l.fn<std::int32_t(const char*, char*, std::int32_t, char*, std::int32_t)>((prefix + "query_ex").c_str())),
        add_port(l.fn<std::int32_t(const char*, std::uint16_t, std::uint16_t)>((prefix + "add_port").c_str())),
        del_port(l.fn<std::int32_t(std::uint16_t)>((prefix + "del_port").c_str())),
        port_status(l.fn<std::int32_t(std::uint16_t, void*)>((prefix + "port_status").c_str())) {}

  std::int32_t (*init)(const char*, std::uint16_t, const char*);
  std::int32_t (*exit)();
  std::int32_t (*status)();
  std::int32_t (*query)(const char*);
  std::int32_t (*query_ex)(const char*, char*, std::int32_t, char*, std::int32_t);
  std::int32_t (*add_port)(const char*, std::uint16_t, std::uint16_t);
  std::int32_t (*del_port)(std::uint16_t);
  std::int32_t (*port_status)(std::uint16_t, void*);
};

TEST(StandinT2u, EachSetKeepsItsOwnServerAndPorts) {
  control_file control;
  echo_server media("M:");
  control.write("map dev1 9000 " + std::to_string(media.port()) + "\nmode dev1 relay\n");
  library lib(STANDIN_T2U);
  ASSERT_TRUE(lib.ok());
  const t2u_api first(lib, "t2u_"), second(lib, "t2u2_");
  EXPECT_EQ(first.status(), 0) << "not bound yet";
  // A positive value means the port was added; 0 and below are failures, hence the comparisons
  // with 1.
  EXPECT_LT(first.add_port("dev1", 9000, free_port()), 1);
  first.init("p2p.example", 8000, "");
  EXPECT_EQ(first.status(), 1);
  EXPECT_EQ(second.status(), 0) << "the second set has no server of its own yet";
  EXPECT_EQ(second.query("dev1"), -1);

  const auto port = free_port();
  EXPECT_LT(first.add_port("dev1", 8000, port), 1) << "unmapped device port";
  // The refused device port above must not have claimed the local port, or adding it here would
  // fail.
  ASSERT_GT(first.add_port("dev1", 9000, port), 0);
  EXPECT_LT(first.add_port("dev1", 9000, port), 1) << "local port already added";
  EXPECT_EQ(through(port, "hi"), "M:hi");

  std::uint8_t record[88] = {};
  ASSERT_EQ(first.port_status(port, record), 1);
  EXPECT_STREQ(reinterpret_cast<const char*>(record), "127.0.0.1");
  // The port record carries no size field. It has the address text at offset 0, the device port at
  // 20 and the relay flag at 24.
  EXPECT_EQ(load_le32(record + 20), 9000u);
  EXPECT_EQ(load_le32(record + 24), 1u) << "relayed";
  EXPECT_EQ(first.port_status(free_port(), record), -1) << "a port never added";

  second.init("p2p2.example", 8000, "");
  EXPECT_EQ(second.port_status(port, record), -1) << "the port belongs to the first set";
  EXPECT_EQ(second.del_port(port), -1);
  // The failed delete through the second set must leave the first set's listener running.
  EXPECT_TRUE(listening(port));
  EXPECT_EQ(first.del_port(port), 0);
  EXPECT_FALSE(listening(port));
  first.exit();
  second.exit();
  EXPECT_EQ(first.status(), 0);
}

TEST(StandinT2u, QueriesFollowTheControlFile) {
  struct query_case {
    const char* control;
    // The two queries are listed apart because "online dev1 -1" changes the plain one and not the
    // extended one, which answers 1 when a media port is named.
    std::int32_t query, query_ex;
    std::uint16_t port;
    const char* why;
  };
  // In the last row the fail line makes the extended query return 1 and do nothing else, so the
  // call looks answered while the port stays 0.
  const query_case cases[] = {
      {nullptr, 0, 0, 0, "no control file: offline, no port"},
      {"map dev1 * 1\n", 1, 0, 0, "mapped device"},
      {"map dev1 * 1\nonline dev1 -1\n", -1, 0, 0, "online line"},
      {"map dev1 * 1\nmedia_port dev1 9000\n", 1, 1, 9000, "media port named"},
      {"map dev1 * 1\nfail t2u_query_ex 1\n", 1, 1, 0, "answered without a port"},
  };
  control_file control;
  library lib(STANDIN_T2U);
  ASSERT_TRUE(lib.ok());
  const t2u_api first(lib, "t2u_");
  first.init("p2p.example", 8000, "");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    if (c.control == nullptr) control.remove();
    else control.write(c.control);
    EXPECT_EQ(first.query("dev1"), c.query);
    // Zeroed again for each row, so a port left by the previous row cannot pass for an answer.
    char info[1024] = {}, extra[128] = {};
    EXPECT_EQ(first.query_ex("dev1", info, sizeof info, extra, sizeof extra), c.query_ex);
    // The port is the first two bytes, low byte first: 9000 is 0x2328 and arrives as 28 23.
    EXPECT_EQ(load_le16(reinterpret_cast<const std::uint8_t*>(info)), c.port);
  }
  first.exit();
}

TEST(StandinT2u, PendingAnswersCountDownBeforeTheStatusHolds) {
  control_file control;
  echo_server media("M:");
  // Directives name the full exported function, so these lines count for the second set's polls
  // and not for the first set's.
  control.write("map dev1 * " + std::to_string(media.port()) + "\npending t2u2_status 2\npending t2u2_port_status 3\n");
  library lib(STANDIN_T2U);
  ASSERT_TRUE(lib.ok());
  const t2u_api second(lib, "t2u2_");
  second.init("p2p2.example", 8000, "");
  std::vector<std::int32_t> statuses;
  for (int i = 0; i < 4; ++i) statuses.push_back(second.status());
  // With "pending 2" the first two polls say 0 and the third reports the real state, which then
  // holds.
  EXPECT_EQ(statuses, (std::vector<std::int32_t>{0, 0, 1, 1}));

  const auto port = free_port();
  ASSERT_GT(second.add_port("dev1", 9000, port), 0);
  std::vector<std::int32_t> polls;
  std::uint8_t record[88] = {};
  for (int i = 0; i < 5; ++i) polls.push_back(second.port_status(port, record));
  EXPECT_EQ(polls, (std::vector<std::int32_t>{0, 0, 0, 1, 1}));
  second.exit();
  EXPECT_FALSE(listening(port)) << "exit deletes every port";
}

// ---------------------------------------------------------------------------
// All libraries
// ---------------------------------------------------------------------------

// Opens a relayed connection through a fresh mapping of one library and
// returns the client socket, or -1.
struct live_mapping {
  const char* why;
  const char* path;
  // The openers ignore the target because the map line in the control file already leads there.
  // The returned socket belongs to the caller.
  int (*open)(const library&, std::uint16_t local, std::uint16_t target);
};

// Session and mapping are left open on success, so that unloading the library has something to
// clean up.
int open_qx(const library& l, std::uint16_t local, std::uint16_t) {
  const qx_api qx(l);
  const std::string id = "{\"id\":\"dev1\"}";
  if (qx.init("{}") != 0) return -1;
  void* s = qx.create(id.c_str());
  if (s == nullptr || qx.connect(s, id.c_str()) != 0) return -1;
  if (qx.map(s, qx_api::mapping("media", local).c_str()) != 0) return -1;
  return connect_to(local);
}
int open_tutk(const library& l, std::uint16_t local, std::uint16_t) {
  // The functions are looked up one by one because tutk_api also wants the IOTC library, and the
  // test loads one library per row.
  auto* init = l.fn<std::int32_t(std::int32_t)>("P2PTunnelAgentInitialize");
  auto* take = l.fn<std::int32_t()>("P2PTunnelAgent_GetFreeSession");
  auto* connect = l.fn<std::int32_t(const char*, std::int32_t, const void*, std::int32_t, std::int32_t*)>(
      "P2PTunnelAgent_Connect_Parallel");
  auto* map = l.fn<std::int32_t(std::int32_t, std::uint16_t, std::uint16_t)>("P2PTunnelAgent_PortMapping");
  std::uint8_t block[128] = {};
  std::int32_t unused = 0;
  if (init(8) != 0) return -1;
  const auto s = take();
  // Evaluation stops at the first failure, so nothing is mapped on a session that did not connect.
  // The zeroed block means empty credentials, accepted because the test's control file has no auth
  // line.
  if (s < 0 || connect("dev1", s, block, 128, &unused) < 0 || map(s, local, 9000) < 0) return -1;
  return connect_to(local);
}
int open_t2u(const library& l, std::uint16_t local, std::uint16_t) {
  const t2u_api first(l, "t2u_");
  first.init("p2p.example", 8000, "");
  if (first.add_port("dev1", 9000, local) <= 0) return -1;
  return connect_to(local);
}

TEST(StandinLibraries, UnloadingClosesLiveMappingsAndTheirConnections) {
  const live_mapping cases[] = {
      {"QX", STANDIN_QX, open_qx},
      {"TUTK", STANDIN_TUTK_TUNNEL, open_tutk},
      {"t2u", STANDIN_T2U, open_t2u},
  };
  control_file control;
  echo_server media("M:");
  // The wildcard fits all three openers, which ask for the protocol "media" or for device port
  // 9000.
  control.write("map dev1 * " + std::to_string(media.port()) + "\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    library lib(c.path);
    ASSERT_TRUE(lib.ok());
    const auto local = free_port();
    const int client = c.open(lib, local, media.port());
    ASSERT_GE(client, 0);
    ASSERT_EQ(::send(client, "x", 1, MSG_NOSIGNAL), 1);
    char reply[3] = {};
    // Waiting for the 3 bytes of "M:x" proves that the relay works both ways. It also drains the
    // socket, which closed_by_peer needs to tell a close from leftover data.
    ASSERT_EQ(::recv(client, reply, 3, MSG_WAITALL), 3);
    // Unloads with the client still connected and no stop call made, so closing the mapping is
    // left to the library's own teardown.
    lib.close();
    EXPECT_TRUE(closed_by_peer(client));
    ::close(client);
    EXPECT_FALSE(listening(local));
  }
}

TEST(StandinLibraries, TraceRecordsEachCallWithItsArguments) {
  control_file control;
  // Placed in the control file's directory, so it is removed along with it.
  const auto trace = control.file("trace.txt");
  control.write("trace " + trace.string() + "\nmap dev1 * 1\n");
  library t2u(STANDIN_T2U), iotc(STANDIN_TUTK_IOTC);
  ASSERT_TRUE(t2u.ok() && iotc.ok());
  const t2u_api first(t2u, "t2u_"), second(t2u, "t2u2_");
  // The second set is initialised first so that the expected lines show call order and not the
  // order of the sets.
  second.init("second.example", 8001, "");
  first.init("", 8000, "");
  EXPECT_EQ(first.status(), 1) << "an empty server host is taken as given";
  const std::uint8_t option[4] = {1, 1, 0, 0};
  iotc.fn<std::int32_t(const void*)>("IOTC_Set_Connection_Option")(option);
  // An empty argument is written as "" so that it still takes its place in the line. Comparing the
  // whole list also shows that loading the libraries and looking up symbols add no lines, and that
  // two libraries append to one file in turn.
  EXPECT_EQ(lines_of(control.read("trace.txt")),
            (std::vector<std::string>{"t2u2_init second.example 8001 \"\"", "t2u_init \"\" 8000 \"\"", "t2u_status",
                                      "IOTC_Set_Connection_Option 1 1 0 0"}));
}

}  // namespace

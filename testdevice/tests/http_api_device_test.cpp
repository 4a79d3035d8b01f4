/*
 * Checks the HTTP device that stands in for a real one by talking to it as a client would, over
 * plain and TLS connections. The login tests first draw a challenge from the device, then answer
 * it with Digest or Basic credentials; the Digest responses come from published examples, python3
 * or a local MD5 helper. The later tests log in without credentials and look at what follows:
 * event checks that stay open until an event is pushed, checks of the session fields, and faults
 * chosen by the test. Session fields are taken from the device's config, and the device's own
 * records of requests and logins are compared with what was sent.
 */
#include "testdevice/http_api_device.h"

#include <gtest/gtest.h>
#include <json/json.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testdevice/tests/http_test_client.h"

namespace {

using testdevice::http_api_device;
using testdevice::http_api_device_config;
using testdevice::http_auth;
using testdevice::test::client;
using testdevice::test::post;

// The published responses in the Digest test are computed over exactly these three values;
// changing one character here makes those examples fail.
constexpr char kRealm[] = "http-auth@example.org";
constexpr char kNonce[] = "7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v";
constexpr char kCnonce[] = "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ";

// The Digest user name and response of each request, computed outside this
// code base by python3's hashlib, all in one run (the interpreter starts slowly).
struct digest_input {
  std::string algorithm, user, realm, password, method, uri, nonce, nc, cnonce, qop;
  bool userhash;
  bool rfc2069;  // the old form H(HA1:nonce:HA2)
};
// Gives one pair per input, in the same order: the user name as it goes on the wire, hashed if
// userhash is set, and the response.
std::vector<std::pair<std::string, std::string>> py_digests(const std::vector<digest_input>& in) {
  std::string cmd =
      "python3 -c '\n"
      "import hashlib, sys\n"
      "a = sys.argv[1:]\n"
      "for i in range(0, len(a), 12):\n"
      "    alg, user, realm, pw, method, uri, nonce, nc, cnonce, qop, uh, old = a[i:i + 12]\n"
      "    H = lambda t: hashlib.new(alg, t.encode()).hexdigest()\n"
      "    u = H(user + \":\" + realm) if uh == \"1\" else user\n"
      "    ha1 = H(u + \":\" + realm + \":\" + pw)\n"
      "    ha2 = H(method + \":\" + uri)\n"
      "    print(u)\n"
      "    print(H(ha1 + \":\" + nonce + \":\" + ha2) if old == \"1\" else H(\":\".join([ha1, nonce, nc, cnonce, qop, ha2])))\n"
      "'";
  for (const auto& d : in) {
    for (const std::string* t : {&d.algorithm, &d.user, &d.realm, &d.password, &d.method, &d.uri, &d.nonce, &d.nc,
                                 &d.cnonce, &d.qop}) {
      // Each argument is put in single quotes for the shell, so a quote inside a value would end
      // it early. Empty values still become '' and keep their place, which the script needs
      // because it reads the arguments in groups of 12.
      EXPECT_EQ(t->find('\''), std::string::npos);
      cmd += " '" + *t + "'";
    }
    cmd += d.userhash ? " 1" : " 0";
    cmd += d.rfc2069 ? " 1" : " 0";
  }
  std::vector<std::string> lines;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) {
      lines.emplace_back(buf);
      while (!lines.back().empty() && lines.back().back() == '\n') lines.back().pop_back();
    }
    ::pclose(p);
  }
  std::vector<std::pair<std::string, std::string>> out;
  // The script prints two lines per input. If python3 fails there are too few pairs: the size
  // check reports it, and the resize fills up with empty pairs so that callers can still index by
  // case.
  for (std::size_t i = 0; i + 1 < lines.size(); i += 2) out.emplace_back(lines[i], lines[i + 1]);
  EXPECT_EQ(out.size(), in.size());
  out.resize(in.size());
  return out;
}

std::string md5_hex(const std::string& text) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), d, &n, EVP_md5(), nullptr);
  std::string hex;
  // Room for two hex digits and the closing zero. The 16 bytes of an MD5 digest give 32 lower-case
  // characters, the form in which Digest hashes are joined and hashed again.
  char two[3];
  for (unsigned int i = 0; i < n; ++i) {
    std::snprintf(two, sizeof two, "%02x", d[i]);
    hex += two;
  }
  return hex;
}

// Without a line end the whole answer is returned, so an empty answer gives an empty status line
// and not an exception.
std::string status_line(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

std::string field_of(const std::string& answer, const std::string& name) {
  // The line break in front keeps a name from matching the tail of a longer one, such as Cookie
  // inside Set-Cookie. The match is case-sensitive and takes the first such field; a missing field
  // gives an empty string.
  auto at = answer.find("\r\n" + name + ": ");
  if (at == std::string::npos) return {};
  // Skips the name plus four characters: the two of the line break, the colon and the space.
  at += name.size() + 4;
  return answer.substr(at, answer.find("\r\n", at) - at);
}

std::string body_of(const std::string& answer) { return answer.substr(answer.find("\r\n\r\n") + 4); }

// The session fields of a logged-in request.
std::string session(const http_api_device_config& c) {
  return "Cookie: " + c.cookie + "\r\nX-csrftoken: " + c.csrf_token + "\r\n";
}

struct DigestCase {
  std::string algorithm;  // in the challenge; "" names none
  bool qop;
  bool userhash;
  std::string response;   // a published example; "": the python3 result
  bool rfc2069;           // send the old form H(HA1:nonce:HA2) instead
  std::string password;   // the client's password
  bool accepted;
  const char* why;
};

TEST(HttpApiDevice, VerifiesDigestResponsesComputedElsewhere) {
  // Each row sets up both sides: algorithm, qop and userhash shape the device's challenge, while
  // the password and the old form change only what the client sends. The wrong password differs
  // from the right one in the case of a single letter.
  const DigestCase cases[] = {
      {"MD5", true, false, "8ca523f5e9506fed4657c9700eebdbec", false, "Circle of Life", true, "RFC 7616 MD5 example"},
      {"SHA-256", true, false, "753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1", false, "Circle of Life",
       true, "RFC 7616 SHA-256 example"},
      {"", true, false, "", false, "Circle of Life", true, "no algorithm named: MD5"},
      {"", false, false, "", false, "Circle of Life", true, "no qop: the qop form over empty fields"},
      {"SHA-256", false, false, "", false, "Circle of Life", true, "SHA-256 without qop"},
      {"", false, false, "", true, "Circle of Life", false, "no qop: the old form is not what the client sends"},
      {"SHA-256", true, true, "", false, "Circle of Life", true, "userhash"},
      {"MD5", true, false, "", false, "Circle of life", false, "wrong password"},
  };
  std::vector<digest_input> inputs;
  for (const auto& k : cases)
    inputs.push_back({k.algorithm == "SHA-256" ? "sha256" : "md5", "Mufasa", kRealm, k.password, "GET", "/dir/index.html",
                      kNonce, "00000001", kCnonce, k.qop ? "auth" : "", k.userhash, k.rfc2069});
  const auto digests = py_digests(inputs);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& k = cases[i];
    SCOPED_TRACE(k.why);
    // A new device for each case, so the counts of authorizations and web logins below start from
    // zero.
    http_api_device dev({.user = "Mufasa", .password = "Circle of Life", .realm = kRealm, .algorithm = k.algorithm,
                         .qop = k.qop, .userhash = k.userhash, .nonce = kNonce});
    ASSERT_TRUE(dev.ok());
    client c(dev.port());
    // GET is used because the published examples hash that method. Their uri, /dir/index.html,
    // goes into the Authorization field although the request is for the login path, so the device
    // has to verify against the uri named in the field.
    ASSERT_TRUE(c.send(post("/API/Web/Login", "", "", "GET")));
    const std::string challenge = field_of(c.answer(), "WWW-Authenticate");
    EXPECT_NE(challenge.find("nonce=\"" + std::string(kNonce) + "\""), std::string::npos) << challenge;
    EXPECT_EQ(challenge.find("qop=\"auth\"") != std::string::npos, k.qop) << challenge;

    const std::string& user = digests[i].first;
    const std::string response = k.response.empty() ? digests[i].second : k.response;
    if (!k.response.empty()) {
      EXPECT_EQ(digests[i].second, k.response);  // the example holds for the python side too
    }
    // The qop, cnonce and nc fields are sent even when the challenge offers no qop. The qop is
    // then empty, and the hashed text has two colons in a row between the cnonce and HA2.
    std::string value = "Digest username=\"" + user + "\"," + (k.userhash ? "userhash=\"true\"," : "") + "realm=\"" +
                        kRealm + "\",nonce=\"" + kNonce + "\",uri=\"/dir/index.html\",qop=\"" + inputs[i].qop +
                        "\",cnonce=\"" + kCnonce + "\",nc=00000001," +
                        (k.algorithm.empty() ? "" : "algorithm=" + k.algorithm + ",") + "response=\"" + response + "\"";
    ASSERT_TRUE(c.send(post("/API/Web/Login", "", "Authorization: " + value + "\r\n", "GET")));
    const std::string a = c.answer();
    EXPECT_EQ(status_line(a), k.accepted ? "HTTP/1.1 200 OK" : "HTTP/1.1 401 Unauthorized");
    // A session cookie is handed out on success alone; a refused login must not carry one.
    EXPECT_EQ(field_of(a, "Set-Cookie").empty(), !k.accepted);
    ASSERT_EQ(dev.authorizations().size(), 1u);
    EXPECT_EQ(dev.authorizations()[0].verified, k.accepted) << dev.authorizations()[0].why;
    EXPECT_EQ(dev.authorizations()[0].uri, "/dir/index.html");
    EXPECT_EQ(dev.web_logins(), k.accepted ? 1 : 0);
  }
}

TEST(HttpApiDevice, BasicLoginNeedsTheRightCredentials) {
  struct BasicCase { std::string value; bool accepted; };
  const BasicCase cases[] = {
      {"Basic YWRtaW46YWRtaW4xMjM=", true},       // admin:admin123
      {"Basic YWRtaW46YWRtaW4xMjQ=", false},      // admin:admin124
      {"Basic !!!!", false},
      {"Digest username=\"admin\"", false},
  };
  // One device serves all the cases while each case opens its own connection, so a login accepted
  // in the first row must not help the wrong credentials in the later ones.
  http_api_device dev({.auth = http_auth::basic});
  for (const auto& k : cases) {
    SCOPED_TRACE(k.value);
    client c(dev.port());
    ASSERT_TRUE(c.send(post("/API/Web/Login", "")));
    // A request without credentials is sent first in every case, which shows that the challenge is
    // still given after an earlier successful login.
    EXPECT_EQ(field_of(c.answer(), "WWW-Authenticate"), "Basic realm=\"kavro-device\"");
    ASSERT_TRUE(c.send(post("/API/Web/Login", "", "Authorization: " + k.value + "\r\n")));
    const std::string a = c.answer();
    // "HTTP/1.1 " is nine characters long, so the three from offset 9 are the status code.
    EXPECT_EQ(status_line(a).substr(9, 3), k.accepted ? "200" : "401");
    if (k.accepted) {
      EXPECT_EQ(field_of(a, "Set-Cookie"), dev.config().cookie);
      EXPECT_EQ(field_of(a, "X-csrftoken"), dev.config().csrf_token);
    }
  }
}

TEST(HttpApiDevice, StaleNonceIsAskedForOnceThenTheNewNonceLogsIn) {
  http_api_device dev({.auth = http_auth::digest, .stale_once = true});
  client c(dev.port());
  // Answers a challenge with correct credentials, whatever nonce it names, so a refusal in this
  // test can only be about the nonce. The cnonce and count are fixed, and the hashed method and
  // path must match the request that carries the field.
  auto answer_with = [&](const std::string& challenge) {
    auto at = challenge.find("nonce=\"") + 7;
    const std::string nonce = challenge.substr(at, challenge.find('"', at) - at);
    const std::string ha1 = md5_hex("admin:kavro-device:admin123");
    const std::string ha2 = md5_hex("POST:/API/Web/Login");
    const std::string r = md5_hex(ha1 + ":" + nonce + ":00000001:abc:auth:" + ha2);
    return "Authorization: Digest username=\"admin\",realm=\"kavro-device\",nonce=\"" + nonce +
           "\",uri=\"/API/Web/Login\",qop=\"auth\",cnonce=\"abc\",nc=00000001,response=\"" + r + "\"\r\n";
  };
  ASSERT_TRUE(c.send(post("/API/Web/Login", "")));
  const std::string first = field_of(c.answer(), "WWW-Authenticate");
  EXPECT_EQ(first.find("stale"), std::string::npos);
  // The credentials are right, yet the device refuses the first nonce and sends a new challenge
  // marked stale.
  ASSERT_TRUE(c.send(post("/API/Web/Login", "", answer_with(first))));
  const std::string second = field_of(c.answer(), "WWW-Authenticate");
  EXPECT_NE(second.find("stale=true"), std::string::npos);
  ASSERT_TRUE(c.send(post("/API/Web/Login", "", answer_with(first))));
  EXPECT_EQ(status_line(c.answer()), "HTTP/1.1 401 Unauthorized");  // the old nonce stays stale
  // The nonce from the second challenge still works after the old one was tried again in between.
  // The refused attempts are not counted as logins.
  ASSERT_TRUE(c.send(post("/API/Web/Login", "", answer_with(second))));
  EXPECT_EQ(status_line(c.answer()), "HTTP/1.1 200 OK");
  EXPECT_EQ(dev.web_logins(), 1);
}

class LoggedIn : public ::testing::Test {
 protected:
  // The ASSERT macros return from this helper alone, so a failed login is reported but the calling
  // test goes on.
  void login(client& c) {
    ASSERT_TRUE(c.send(post("/API/Web/Login", "{\"data\":null}")));
    ASSERT_EQ(status_line(c.answer()), "HTTP/1.1 200 OK");
  }
  // With no authentication set, a bare POST to the login path is enough. The fixture is built anew
  // for each test, so queued events and recorded requests do not carry over.
  http_api_device dev{{.auth = http_auth::none}};
};

TEST_F(LoggedIn, EventCheckIsHeldUntilAnEventIsPushed) {
  client c(dev.port(), 150);
  login(c);
  const std::string check = post("/API/Event/Check", "{\"data\":\"\",\"version\":\"1.0\"}", session(dev.config()));
  ASSERT_TRUE(c.send(check));
  // An empty answer means that nothing came within the client's wait. The check stays open on the
  // connection, and the push below answers that same request.
  EXPECT_EQ(c.answer(), "");  // held
  dev.push_event("{\"data\":{\"reader_id\":7}}");
  EXPECT_EQ(body_of(c.answer()), "{\"data\":{\"reader_id\":7}}");
  // Queued before the check: answered at once, in order, bodies as they stand.
  dev.push_event("");
  dev.push_event("not json");
  ASSERT_TRUE(c.send(check));
  EXPECT_EQ(status_line(c.answer()), "HTTP/1.1 200 OK");
  ASSERT_TRUE(c.send(check));
  EXPECT_EQ(body_of(c.answer()), "not json");
  EXPECT_EQ(dev.bodies("/API/Event/Check").size(), 3u);
  EXPECT_EQ(dev.bodies("/API/Event/Check")[0], "{\"data\":\"\",\"version\":\"1.0\"}");
}

TEST_F(LoggedIn, AClosedConnectionDoesNotSwallowTheNextEvent) {
  {
    client gone(dev.port());
    login(gone);
    ASSERT_TRUE(gone.send(post("/API/Event/Check", "{}", session(dev.config()))));
    // The check must be held before the block ends and closes the connection; otherwise the device
    // might never have had a dead waiter to pass over.
    ASSERT_TRUE(dev.wait_for_event_checks(1, 2000));
  }
  // Gives the server up to one second, 100 rounds of 10 ms, to notice the close. An event pushed
  // earlier could still be written to the closed connection and be lost.
  for (int i = 0; i < 100 && dev.server().open_connections() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  dev.push_event("{\"n\":1}");
  client c(dev.port());
  // The new connection does not log in again; it sends the session fields of the login made on the
  // closed one.
  ASSERT_TRUE(c.send(post("/API/Event/Check", "{}", session(dev.config()))));
  EXPECT_EQ(body_of(c.answer()), "{\"n\":1}");
}

TEST_F(LoggedIn, StopReleasesAHeldEventCheck) {
  client c(dev.port());
  login(c);
  ASSERT_TRUE(c.send(post("/API/Event/Check", "{}", session(dev.config()))));
  // Without this wait stop() could run before the check is held, and the test would time an idle
  // device.
  ASSERT_TRUE(dev.wait_for_event_checks(1, 2000));
  auto t0 = std::chrono::steady_clock::now();
  dev.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
  // The held check gets no reply at stop; its connection is simply closed.
  EXPECT_EQ(c.answer(), "");
  EXPECT_TRUE(c.closed_by_peer());
}

TEST(HttpApiDevice, SeesTheLogoutWrittenBehindAHeldEventCheck) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    http_api_device dev({.server = {.tls = tls}, .auth = http_auth::none});
    {
      client c(dev.port());
      if (tls) {
        ASSERT_TRUE(c.handshake());
      }
      ASSERT_TRUE(c.send(post("/API/Web/Login", "")));
      c.answer();
      ASSERT_TRUE(c.send(post("/API/Event/Check", "{}", session(dev.config()))));
      ASSERT_TRUE(dev.wait_for_event_checks(1, 2000));
      // The logout goes out on the connection whose event check is still unanswered, so the device
      // has to read on while it holds that check.
      ASSERT_TRUE(c.send(post("/API/Web/Logout", "", session(dev.config()))));
      // Three requests are the login, the check and the logout. The client may leave once the
      // server has read them all; closing sooner could lose the logout before it was read.
      ASSERT_TRUE(dev.server().wait_for_requests(3, 2000));
    }  // the client closes without reading
    // The logout is handled separately from being read, so this waits for the device's own record
    // even though the client is gone.
    EXPECT_TRUE(dev.wait_for("/API/Web/Logout", 1, 2000));
    EXPECT_EQ(dev.logouts(), 1);
    EXPECT_TRUE(dev.session_problems().empty());
  }
}

TEST(HttpApiDevice, EventCheckPathFollowsTheDeviceClass) {
  // Two classes are enough to cover both paths: 7 uses the switch path and 1 the ordinary one.
  for (std::uint64_t cls : {1u, 7u}) {
    SCOPED_TRACE(cls);
    http_api_device dev({.auth = http_auth::none, .dev_type = testdevice::dev_type_of_class(cls)});
    client c(dev.port(), 150);
    ASSERT_TRUE(c.send(post("/API/Web/Login", "")));
    c.answer();
    ASSERT_TRUE(c.send(post("/API/Login/DeviceInfo/Get", "", session(dev.config()))));
    Json::Value info;
    ASSERT_TRUE(Json::Reader().parse(body_of(c.answer()), info));
    // The class sits in bits 40 to 43 of dev_type. For class 7 the shift by 40 and the mask 0xF
    // give 7 again, whatever the other bits hold.
    EXPECT_EQ((info["data"]["dev_type"].asUInt64() >> 40) & 0xF, cls);
    const char* wrong = cls == 7 ? "/API/Event/Check" : "/API/switch/Event/Check";
    const char* right = cls == 7 ? "/API/switch/Event/Check" : "/API/Event/Check";
    // The wrong path is refused at once, while the right one is held. Both go over the same
    // connection, so the wrong path has to be tried first.
    ASSERT_TRUE(c.send(post(wrong, "{}", session(dev.config()))));
    EXPECT_EQ(status_line(c.answer()), "HTTP/1.1 404 Not Found");
    ASSERT_TRUE(c.send(post(right, "{}", session(dev.config()))));
    EXPECT_EQ(c.answer(), "");  // held
  }
}

TEST_F(LoggedIn, RecordsEveryRequestWhoseSessionFieldsAreWrong) {
  const auto cfg = dev.config();
  struct SessionCase { std::string fields; std::vector<std::string> problems; };
  // Each row lists the problems in the order the device records them, cookie before csrf. A row
  // with an empty list expects the request to add nothing.
  const SessionCase cases[] = {
      {session(cfg), {}},
      {"X-csrftoken: " + cfg.csrf_token + "\r\n", {"cookie missing"}},
      {"Cookie: session=other\r\nX-csrftoken: nope\r\n", {"cookie wrong", "csrf wrong"}},
      {session(cfg) + session(cfg), {"cookie repeated", "csrf repeated"}},
      {session(cfg) + "Authorization: Basic YQ==\r\n", {"authorization after login"}},
  };
  client before(dev.port());
  // The fields are correct here, but no login has happened yet, and that alone is recorded as a
  // problem.
  ASSERT_TRUE(before.send(post("/API/Login/DeviceInfo/Get", "", session(cfg))));
  before.answer();
  ASSERT_EQ(dev.session_problems().size(), 1u);
  EXPECT_EQ(dev.session_problems()[0].problem, "before login");
  client c(dev.port());
  login(c);
  for (const auto& k : cases) {
    SCOPED_TRACE(k.fields);
    // The device's list grows through the whole test, so each case compares only the entries added
    // after this point. The first case starts at 1 because of the request before login.
    const auto already = dev.session_problems().size();
    ASSERT_TRUE(c.send(post("/API/Login/Heartbeat", "{\"data\":{\"keep_alive\":true}}", k.fields)));
    // Bad session fields are recorded but still answered with 200 until reject_bad_session is
    // switched on below.
    EXPECT_EQ(status_line(c.answer()), "HTTP/1.1 200 OK");
    auto problems = dev.session_problems();
    std::vector<std::string> got;
    for (auto i = already; i < problems.size(); ++i) got.push_back(problems[i].problem);
    EXPECT_EQ(got, k.problems);
  }
  // The setting is changed on the running device and applies to the connection already open. The
  // next request carries no session fields at all and is refused.
  dev.configure([](auto& c) { c.reject_bad_session = true; });
  ASSERT_TRUE(c.send(post("/API/Web/Get_Private_Key", "{\"number\":1}")));
  EXPECT_EQ(status_line(c.answer()), "HTTP/1.1 401 Unauthorized");
}

TEST_F(LoggedIn, AnswersEachFaultAndKeyKindAsChosen) {
  const auto cfg = dev.config();
  client c(dev.port());
  login(c);
  // The fault is good for one request: the first gets the 400 with the chosen code, and the same
  // request sent again gets the normal channel list.
  dev.set_fault("/API/Login/ChannelInfo/Get", {.status = 400, .error_code = "device_reboot", .times = 1});
  ASSERT_TRUE(c.send(post("/API/Login/ChannelInfo/Get", "", session(cfg))));
  std::string a = c.answer();
  EXPECT_EQ(status_line(a), "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(body_of(a), "{\"error_code\":\"device_reboot\"}");
  ASSERT_TRUE(c.send(post("/API/Login/ChannelInfo/Get", "", session(cfg))));
  Json::Value channels;
  ASSERT_TRUE(Json::Reader().parse(body_of(c.answer()), channels));
  EXPECT_EQ(channels["data"]["channel_param"]["items"].size(), 4u);

  using testdevice::key_answer;
  struct KeyCase { key_answer kind; std::string status, body; };
  const KeyCase keys[] = {
      {key_answer::good, "200", "{\"id_keys\":[{\"id\":\"1\",\"key\":\"" + cfg.key_text + "\"}]}"},
      {key_answer::empty_list, "200", "{\"id_keys\":[]}"},
      {key_answer::empty_key, "200", "{\"id_keys\":[{\"id\":\"1\",\"key\":\"\"}]}"},
      {key_answer::not_json, "200", "id_keys: none"},
      {key_answer::empty_body, "200", ""},
      {key_answer::unauthorized, "401", "{\"error_code\":\"unauthorized\"}"},
  };
  for (const auto& k : keys) {
    // The kind of answer is switched between requests on one connection. The lambda's c is the
    // device's config and hides the client of the same name.
    dev.configure([&](auto& c) { c.key = k.kind; });
    ASSERT_TRUE(c.send(post("/API/Web/Get_Private_Key", "{\"number\":1}", session(cfg))));
    a = c.answer();
    EXPECT_EQ(status_line(a).substr(9, 3), k.status);
    EXPECT_EQ(body_of(a), k.body);
  }
  // The bodies are kept in order of arrival, so index 0 is the request of the first row. The last
  // check shows that neither the fault nor the 401 answer counts as a session problem.
  EXPECT_EQ(dev.bodies("/API/Web/Get_Private_Key").at(0), "{\"number\":1}");
  EXPECT_TRUE(dev.session_problems().empty());
}

TEST(HttpApiDevice, KeepsTheDebugMessageTextOfEachTlsConnection) {
  http_api_device dev({.server = {.tls = true}, .auth = http_auth::none});
  client c(dev.port());
  const std::string frame = testdevice::test::dbg_frame("[conn] login_range");
  // The frame is written before the handshake, so it travels unencrypted and the device has to
  // take it off the stream before TLS begins.
  ASSERT_TRUE(c.send(frame));
  ASSERT_TRUE(c.handshake());
  // The range is asked for without logging in first, and still has to be answered with data.
  ASSERT_TRUE(c.send(post("/API/Login/Range", "")));
  Json::Value range;
  ASSERT_TRUE(Json::Reader().parse(body_of(c.answer()), range));
  EXPECT_TRUE(range["data"].isMember("http_api_version"));
  EXPECT_FALSE(range["data"]["first_login_flag"].asBool());
  EXPECT_EQ(dev.dbg_texts(), std::vector<std::string>{"[conn] login_range"});
}

}  // namespace

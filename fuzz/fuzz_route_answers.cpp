// The readers of route-finding answers: the first byte picks the reader, the
// rest is the answer as a device, an ID server or a DDNS service sent it.
// Each reader's result is checked against what it may hold, not only for
// running clean.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_common.h"
#include "session/route/route_checks.h"
#include "session/session.h"

namespace {

using kavro_fuzz::fail;

// What the port reader must give: leading blanks, then the leading decimal
// digits as a number when that is a port, else 0.
std::uint32_t expected_port(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  std::uint64_t value = 0;
  bool any = false;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    any = true;
    value = value * 10 + static_cast<std::uint64_t>(text[i] - '0');
    if (value > 65535) return 0;
  }
  return any ? static_cast<std::uint32_t>(value) : 0;
}

void check_port(std::uint32_t port) {
  if (port > 65535) fail("a port above 65535");
}

// A value cut out of the answer is a piece of it.
void check_piece(std::string_view whole, const std::string& piece) {
  kavro_fuzz::touch(reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size());
  if (!piece.empty() && whole.find(piece) == std::string_view::npos) fail("a value that is not in the answer");
}

void check_id_answer(std::string_view text, const kavro::id_server_answer& a, bool tags) {
  check_port(a.http_port);
  check_port(a.media_port);
  check_piece(text, a.local_address);
  check_piece(text, a.remote_address);
  if (tags) {
    if (a.local_address.find("</LocalIP>") != std::string::npos) fail("a local address holding its closing tag");
    if (a.remote_address.find("</RemoteIP>") != std::string::npos) fail("a remote address holding its closing tag");
  } else {
    if (!a.remote_address.empty()) fail("a remote address from the line form");
    if (a.local_address.find("\r\n") != std::string::npos) fail("a line value running past its CR LF");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t which = data[0];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (which % 6) {
    case 0: {
      const std::uint32_t port = kavro::read_port_text(text);
      check_port(port);
      if (port != expected_port(text)) fail("port text read differently");
      break;
    }
    case 1:
      check_id_answer(text, kavro::parse_id_lines(text), false);
      break;
    case 2:
      check_id_answer(text, kavro::parse_id_tags(text), true);
      break;
    case 3: {
      const std::string host = kavro::ddns_redirect_host(text);
      check_piece(text, host);
      if (host.find_first_of("[]") != std::string::npos) fail("a redirect host with a bracket");
      if (host.find('/') != std::string::npos) fail("a redirect host with a slash");
      if (!host.empty() && host.find(':') != std::string::npos && text.find("http://[") == std::string_view::npos)
        fail("a colon in a host that was not bracketed");
      break;
    }
    case 4: {
      const auto port = kavro::cgi_port_element(text);
      if (port) {
        check_port(*port);
        if (text.find("<port>") == std::string_view::npos || text.find("</port>") == std::string_view::npos)
          fail("a CGI port without its element");
      }
      break;
    }
    case 5: {
      bool decided = true;
      const bool has_version = kavro::has_http_api_version(text, decided);
      if (has_version && !decided) fail("a login range answer with a version but undecided");
      if (has_version && text.find("http_api_version") == std::string_view::npos &&
          text.find('\\') == std::string_view::npos)
        fail("a version found in an answer that does not name it");
      break;
    }
  }
  return 0;
}

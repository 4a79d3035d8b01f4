/*
 * Holds the process-wide settings record and turns "Kavro.ini" text into values. The path builder,
 * the reader of the "p2p" section and the host list splitter are independent; a caller passes the
 * path or the text from one to the next.
 */
#include <INIReader.h>

#include "platform/platform.h"
#include "runtime/runtime.h"

namespace kavro {

sdk_config& sdk_config_instance() {
  static sdk_config config{};
  return config;
}

std::string ini_path() { return platform::folder_of(platform::host_executable_path()) + "Kavro.ini"; }

p2p_ini_settings read_p2p_ini_settings(const std::string& ini_file) {
  p2p_ini_settings s;
  INIReader reader(ini_file);
  // Any parse error, a missing file included, returns the still empty settings before a key is
  // read.
  if (reader.ParseError() != 0) return s;
  s.tutk_user = reader.Get("p2p", "tutk_user", "");
  s.tutk_password = reader.Get("p2p", "tutk_password", "");
  s.t2u_server1 = reader.Get("p2p", "t2u_server1", "");
  s.t2u_server2 = reader.Get("p2p", "t2u_server2", "");
  return s;
}

std::vector<std::string> split_host_list(std::string_view text) {
  std::vector<std::string> hosts;
  while (!text.empty()) {
    const auto comma = text.find(',');
    std::string_view name = text.substr(0, comma);
    // Without a comma the rest becomes empty and ends the loop; "a, ,b" gives "a" and "b".
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) name.remove_prefix(1);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
    if (!name.empty()) hosts.emplace_back(name);
  }
  return hosts;
}

}  // namespace kavro

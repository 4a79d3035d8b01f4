/*
 * Moves a login record from one holder to another so that the source ends up with empty texts. The
 * move constructor and the move assignment each transfer the fields one by one and then call the
 * same clearing helper on the source, which is the step a defaulted move would lack. The three
 * member lists here have to be kept in step with the struct: a new field belongs in both moves,
 * and a new text also in the clearing helper.
 */
#include "session/login_record.h"

#include <utility>

namespace kavro {

// std::string leaves a moved-from text valid but unspecified; a holder that
// gave its record away must not keep showing the old address or cookie, so the
// texts are emptied explicitly. Numbers stay as they were.

device_login_record::device_login_record(device_login_record&& other) noexcept
    : address(std::move(other.address)),
      port(std::move(other.port)),
      label(std::move(other.label)),
      connect_address(std::move(other.connect_address)),
      connect_port(std::move(other.connect_port)),
      user(std::move(other.user)),
      password(std::move(other.password)),
      protocol(std::move(other.protocol)),
      oem_text(std::move(other.oem_text)),
      oem_type(std::move(other.oem_type)),
      login_flag_byte(std::move(other.login_flag_byte)),
      auto_reconnect(std::move(other.auto_reconnect)),
      remote_terminal_info(std::move(other.remote_terminal_info)),
      register_hash(std::move(other.register_hash)),
      http_api_version_check(std::move(other.http_api_version_check)),
      new_cgi_check(std::move(other.new_cgi_check)),
      stop_at_cgi(std::move(other.stop_at_cgi)),
      stopped_at_cgi(std::move(other.stopped_at_cgi)),
      send_p2p_dbg_msg(std::move(other.send_p2p_dbg_msg)),
      hwnd(std::move(other.hwnd)),
      window_message(std::move(other.window_message)),
      user_value(std::move(other.user_value)),
      data_callback(std::move(other.data_callback)),
      status_callback(std::move(other.status_callback)),
      devinfo_callback(std::move(other.devinfo_callback)),
      status_callback_ex(std::move(other.status_callback_ex)),
      login_value(std::move(other.login_value)),
      secure_mode(std::move(other.secure_mode)),
      login_encoding(std::move(other.login_encoding)),
      cookie(std::move(other.cookie)),
      csrf_token(std::move(other.csrf_token)),
      enable_encryption(std::move(other.enable_encryption)),
      password_enc(std::move(other.password_enc)),
      default_username(std::move(other.default_username)),
      support_recover_password(std::move(other.support_recover_password)),
      use_recover_password(std::move(other.use_recover_password)),
      channel_num(std::move(other.channel_num)),
      analog_channel_num(std::move(other.analog_channel_num)),
      extra_json(std::move(other.extra_json)),
      activation_pwd(std::move(other.activation_pwd)),
      syn_activation_pwd_enable(std::move(other.syn_activation_pwd_enable)),
      bHas_default_connect_pwd(std::move(other.bHas_default_connect_pwd)) {
  // The body runs after all members are initialized, so the texts have already been taken when the
  // source is emptied.
  other.clear_texts();
}

// Nothing checks that the list is complete: a field left out here would silently keep the target's
// old value, while in the constructor it would get its default.
device_login_record& device_login_record::operator=(device_login_record&& other) noexcept {
  // Without this check, moving a record onto itself would end in clear_texts and wipe its own
  // texts.
  if (this == &other) return *this;
  address = std::move(other.address);
  // Moving an integer is a plain copy, so the source still shows its port afterwards. An emptied
  // record is therefore recognized by its texts, not by its numbers.
  port = std::move(other.port);
  label = std::move(other.label);
  connect_address = std::move(other.connect_address);
  connect_port = std::move(other.connect_port);
  user = std::move(other.user);
  password = std::move(other.password);
  protocol = std::move(other.protocol);
  oem_text = std::move(other.oem_text);
  oem_type = std::move(other.oem_type);
  login_flag_byte = std::move(other.login_flag_byte);
  auto_reconnect = std::move(other.auto_reconnect);
  remote_terminal_info = std::move(other.remote_terminal_info);
  register_hash = std::move(other.register_hash);
  http_api_version_check = std::move(other.http_api_version_check);
  new_cgi_check = std::move(other.new_cgi_check);
  stop_at_cgi = std::move(other.stop_at_cgi);
  stopped_at_cgi = std::move(other.stopped_at_cgi);
  send_p2p_dbg_msg = std::move(other.send_p2p_dbg_msg);
  hwnd = std::move(other.hwnd);
  window_message = std::move(other.window_message);
  user_value = std::move(other.user_value);
  data_callback = std::move(other.data_callback);
  status_callback = std::move(other.status_callback);
  devinfo_callback = std::move(other.devinfo_callback);
  status_callback_ex = std::move(other.status_callback_ex);
  login_value = std::move(other.login_value);
  secure_mode = std::move(other.secure_mode);
  login_encoding = std::move(other.login_encoding);
  // The target's previous cookie is replaced even when the source's is empty, so a session text
  // from an earlier login does not survive the assignment.
  cookie = std::move(other.cookie);
  csrf_token = std::move(other.csrf_token);
  enable_encryption = std::move(other.enable_encryption);
  password_enc = std::move(other.password_enc);
  default_username = std::move(other.default_username);
  support_recover_password = std::move(other.support_recover_password);
  use_recover_password = std::move(other.use_recover_password);
  channel_num = std::move(other.channel_num);
  analog_channel_num = std::move(other.analog_channel_num);
  extra_json = std::move(other.extra_json);
  activation_pwd = std::move(other.activation_pwd);
  syn_activation_pwd_enable = std::move(other.syn_activation_pwd_enable);
  bHas_default_connect_pwd = std::move(other.bHas_default_connect_pwd);
  // Has to come after the last text is moved; any earlier, the target would receive empty texts.
  // After moving a record with address "cam1" and port 80, the target holds both and the source
  // holds "" and 80.
  other.clear_texts();
  return *this;
}

// Covers each std::string member of the record and no number. std::string::clear does not throw,
// which lets both moves keep their noexcept promise; standard containers such as std::vector rely
// on that to move elements rather than copy them when they grow.
void device_login_record::clear_texts() noexcept {
  address.clear();
  label.clear();
  connect_address.clear();
  user.clear();
  password.clear();
  protocol.clear();
  oem_text.clear();
  remote_terminal_info.clear();
  register_hash.clear();
  cookie.clear();
  csrf_token.clear();
  default_username.clear();
  extra_json.clear();
}

}  // namespace kavro

/*
 * Checks the numeric codes and texts of the qx error category and the conversion of its enum into
 * a boost error_code. The numbers are written out instead of taken from the enum, so a renumbering
 * fails here.
 */
#include <gtest/gtest.h>

#include "HttpAPI/http_api.h"

TEST(HttpErrCategory, EveryCodeHasItsText) {
  struct Case {
    int code;
    const char* text;
  };
  // The last four rows lie outside 0 to -15 and must fall back to the text of -2.
  const Case cases[] = {
      {0, "operation_success"}, {-1, "operation_fail"},     {-2, "unknown_err"},       {-3, "scheme_err"},
      {-4, "resolve_err"},      {-5, "connect_err"},        {-6, "connect_timeout"},   {-7, "handshake_err"},
      {-8, "write_err"},        {-9, "write_timeout"},      {-10, "read_err"},         {-11, "read_timeout"},
      {-12, "shutdown_err"},    {-13, "generate_auth_err"}, {-14, "new_err"},          {-15, "app_stopped"},
      {-16, "unknown_err"},     {1, "unknown_err"},         {401, "unknown_err"},      {INT32_MIN, "unknown_err"},
  };
  const auto& cat = qx::http_category();
  EXPECT_STREQ(cat.name(), "http_err_category");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    const boost::system::error_code ec(c.code, cat);
    EXPECT_EQ(ec.message(), c.text);
    EXPECT_EQ(ec.failed(), c.code != 0);
    EXPECT_EQ(static_cast<bool>(ec), c.code != 0);
  }
}

TEST(HttpErrCategory, EnumConvertsToItsCategory) {
  boost::system::error_code ec = qx::http_err::read_timeout;
  EXPECT_EQ(ec.value(), -11);
  EXPECT_EQ(&ec.category(), &qx::http_category());
  // An equal value is not enough: -11 in another category must compare unequal.
  EXPECT_NE(ec, boost::system::error_code(-11, boost::system::generic_category()));
}

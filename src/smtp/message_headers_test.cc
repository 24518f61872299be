#include "smtp/message_headers.h"

#include <gtest/gtest.h>

namespace vt::smtp {
namespace {

TEST(MessageHeadersTest, HeaderLinesStopAtTheBody) {
  EXPECT_EQ(HeaderLines("A: 1\r\nB: 2\n\r\nC: 3\r\n"),
            (std::vector<std::string_view>{"A: 1", "B: 2"}));
  EXPECT_TRUE(HeaderLines("\r\nA: 1").empty());
}

TEST(MessageHeadersTest, AddressesOfAField) {
  struct Case {
    std::string message;
    std::vector<std::string> want;
  } cases[] = {
      {"From: a@x.test\r\n\r\n", {"a@x.test"}},
      {"FROM: \"B, the <one>\" <b@x.test>\r\n\r\n", {"b@x.test"}},
      {"From: a@x.test (comment <c@x.test>), <d@y.test>\r\n\r\n", {"a@x.test", "d@y.test"}},
      {"From: first <a@x.test>\r\n\t,second <b@x.test>\r\nTo: t@x.test\r\n\r\n",
       {"a@x.test", "b@x.test"}},
      {"From: group: a@x.test, b@x.test;\r\n\r\n", {"a@x.test", "b@x.test"}},
      {"From: <@relay.test:a@x.test>\r\n\r\n", {"a@x.test"}},
      {"From: a@x.test\r\nFrom: b@x.test\r\n\r\n", {"a@x.test", "b@x.test"}},
      {"From: nobody\r\nX-From: a@x.test\r\n\r\nFrom: body@x.test\r\n", {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.message);
    EXPECT_EQ(HeaderAddresses(tc.message, "from"), tc.want);
  }
}

}  // namespace
}  // namespace vt::smtp

/*
 * Checks IsJson and IsXml against one table of content types, each row giving the expected answer
 * for both, so every type is tried against both patterns.
 */
#include "framework/pkg/request/request.h"

#include <gtest/gtest.h>

namespace morra::request {
namespace {

TEST(RequestTest, ContentTypes) {
  struct Case {
    const char* type;
    bool json;
    bool xml;
  };
  // The jsonx and xml-dtd rows are false because only "-", ";" or the end may follow json, and the
  // XML pattern has no hyphen form at all.
  const Case cases[] = {
      {"application/json", true, false},
      {"Application/JSON; charset=utf-8", true, false},
      {"text/json", true, false},
      {"application/problem+json", true, false},
      {"application/json-seq", true, false},
      {"application/jsonx", false, false},
      {"application/xml", false, true},
      {"TEXT/XML;charset=utf-8", false, true},
      {"application/atom+xml", false, true},
      {"application/xml-dtd", false, false},
      {"image/json", false, false},
      {"text/plain", false, false},
      {"", false, false},
  };
  // The streamed type names the failing row in the test output.
  for (const auto& c : cases) {
    EXPECT_EQ(IsJson(c.type), c.json) << c.type;
    EXPECT_EQ(IsXml(c.type), c.xml) << c.type;
  }
}

}  // namespace
}  // namespace morra::request

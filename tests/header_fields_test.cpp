// The field queries shared by the two containers: a request's fields (positions into its head)
// and an answer's (owned strings) must answer every question alike.
#include "http/protocol/header_fields.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "http/protocol/request_fields.h"

namespace {
template <typename Fields>
class FieldQueriesTest : public testing::Test {
 protected:
  FieldQueriesTest() {
    fields_.add("Connection", "keep-alive");
    fields_.add("X-Multi", "first");
    fields_.add("Accept", "text/html");
    fields_.add("x-multi", "second");
    fields_.add("CONNECTION", "Upgrade,\tClose ,x");
    fields_.add("Empty", "");
  }
  Fields fields_;
};

using Containers = testing::Types<HeaderFields, RequestFields>;
TYPED_TEST_SUITE(FieldQueriesTest, Containers);

TYPED_TEST(FieldQueriesTest, AnswerByNameInAnyLetterCase) {
  const auto& f = this->fields_;
  EXPECT_EQ(f.get("x-MULTI"), "first");  // the first of several
  EXPECT_EQ(f.get("Accept"), "text/html");
  EXPECT_EQ(f.get("Missing"), "");
  EXPECT_EQ(f.get("X-Multi "), "");  // names match whole
  EXPECT_TRUE(f.has("empty"));
  EXPECT_FALSE(f.has("Missing"));
  EXPECT_FALSE(f.has("X-Mult"));
  EXPECT_EQ(f.count("X-MULTI"), 2u);
  EXPECT_EQ(f.count("Missing"), 0u);
  EXPECT_EQ(f.values("x-multi"), (std::vector<std::string_view>{"first", "second"}));
  EXPECT_EQ(f.values("Missing"), std::vector<std::string_view>{});
}

TYPED_TEST(FieldQueriesTest, TokensInAnyValueOfTheField) {
  const auto& f = this->fields_;
  const struct {
    const char* name;
    const char* token;
    bool want;
  } cases[] = {
      {"Connection", "keep-alive", true},  // in the first value
      {"connection", "close", true},       // in a later value, between blanks and commas
      {"Connection", "CLOSE", true},      {"Connection", "x", true},
      {"Connection", "upgrade", true},    {"Connection", "keep", false},  // whole tokens only
      {"Connection", "", false},          {"Accept", "text", false},
      {"Missing", "close", false},        {"X-Multi", "second", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(f.hasToken(c.name, c.token), c.want) << c.name << " " << c.token;
}

TYPED_TEST(FieldQueriesTest, DeletingANameRemovesEveryValue) {
  auto& f = this->fields_;
  f.del("X-MULTI");
  EXPECT_FALSE(f.has("X-Multi"));
  EXPECT_EQ(f.get("Accept"), "text/html");
  EXPECT_EQ(f.count("Connection"), 2u);
}
}  // namespace

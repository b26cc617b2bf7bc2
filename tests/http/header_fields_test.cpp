// The field queries shared by the two containers: a request's fields (positions into its head)
// and an answer's (owned strings) must answer every question alike.
#include "http/protocol/header_fields.h"

#include <gtest/gtest.h>

#include <string>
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

namespace {
std::string listed(const HeaderFields& h) {
  std::string out;
  for (const HeaderField& f : h.fields()) out.append(f.name).append(": ").append(f.value) += '\n';
  return out;
}
}  // namespace

// An answer's fields live inside the container until they outgrow it; past that, and after
// fields are deleted and set again, they keep their names, values and order, and so does a copy.
TEST(HeaderFields, KeepFieldsBeyondTheirInlineRoom) {
  HeaderFields h;
  std::string want;
  for (int i = 0; i < 40; ++i) {
    const std::string name = "x-field-" + std::to_string(i);
    const std::string value(i * 7, static_cast<char>('a' + i % 26));
    h.add(name, value);
    want += "X-Field-" + std::to_string(i) + ": " + value + "\n";
  }
  EXPECT_EQ(listed(h), want);
  // Deleted text is laid out afresh when room runs out, with the fields set since.
  for (int round = 0; round < 20; ++round) h.set("X-Field-0", std::string(300, 'z'));
  EXPECT_EQ(h.get("x-field-0"), std::string(300, 'z'));
  EXPECT_EQ(h.get("X-Field-39"), std::string(39 * 7, 'a' + 39 % 26));
  EXPECT_EQ(h.fields().size(), 40u);
  const HeaderFields copy = h;
  EXPECT_EQ(listed(copy), listed(h));
}

// A value taken from the fields themselves stays intact while they are laid out again.
TEST(HeaderFields, TakeValuesFromThemselves) {
  HeaderFields h;
  h.add("A", std::string(400, 'a'));
  h.set("A", h.get("A"));  // its own text was just deleted
  h.add("B", h.get("A"));  // beyond the inline room: laid out afresh
  EXPECT_EQ(h.get("A"), std::string(400, 'a'));
  EXPECT_EQ(h.get("B"), std::string(400, 'a'));
  EXPECT_EQ(listed(h), "A: " + std::string(400, 'a') + "\nB: " + std::string(400, 'a') + "\n");
}

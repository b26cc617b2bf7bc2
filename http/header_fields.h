// Header fields of a request or response: names match without regard to letter case and are
// kept in canonical form ("X-Content-Type-Options"); values keep their order.
#pragma once

#include <string>
#include <string_view>
#include <vector>

struct HeaderField {
  std::string name;
  std::string value;
};

class HeaderFields {
 public:
  // First value of a field, or nullptr.
  const std::string* find(std::string_view name) const;
  // First value of a field, or "" when absent.
  std::string_view get(std::string_view name) const;
  bool has(std::string_view name) const { return find(name) != nullptr; }
  size_t count(std::string_view name) const;
  std::vector<std::string_view> values(std::string_view name) const;

  void set(std::string_view name, std::string_view value);  // replaces every value
  void add(std::string_view name, std::string_view value);
  void del(std::string_view name);
  // Whether any value of the field holds `token` (comma/blank separated, any letter case).
  bool hasToken(std::string_view name, std::string_view token) const;

  const std::vector<HeaderField>& fields() const { return fields_; }

 private:
  std::vector<HeaderField> fields_;
};

bool equalsIgnoreCase(std::string_view a, std::string_view b);

// First letter and every letter after "-" upper case, the others lower case. A name holding a
// byte that is not a token character is returned unchanged.
std::string canonicalHeaderName(std::string_view name);

// Whether a comma/blank separated field value holds a token, ignoring letter case
// ("keep-alive" in "Keep-Alive, Upgrade").
bool hasToken(std::string_view value, std::string_view token);

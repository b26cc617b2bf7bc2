// The questions asked of header fields, answered alike for the fields of a received request
// (positions into its head) and those of an answer (owned strings). Names match without regard
// to letter case.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "base/text.h"

// Whether a comma/blank separated field value holds a token, ignoring letter case
// ("keep-alive" in "Keep-Alive, Upgrade").
bool hasToken(std::string_view value, std::string_view token);

// Mixed into a field container `Fields`, which provides fieldCount(), fieldName(i) and
// fieldValue(i) (string views, fields in the order they arrived). Inline, so a query costs what a
// loop written for that container would.
template <typename Fields>
class FieldQueries {
 public:
  // First value of a field, or "" when absent.
  std::string_view get(std::string_view name) const {
    const size_t i = indexOf(name);
    return i < self().fieldCount() ? self().fieldValue(i) : std::string_view();
  }
  bool has(std::string_view name) const { return indexOf(name) < self().fieldCount(); }
  size_t count(std::string_view name) const {
    size_t n = 0;
    for (size_t i = 0; i < self().fieldCount(); ++i)
      if (equalsIgnoreCase(self().fieldName(i), name)) ++n;
    return n;
  }
  std::vector<std::string_view> values(std::string_view name) const {
    std::vector<std::string_view> out;
    for (size_t i = 0; i < self().fieldCount(); ++i)
      if (equalsIgnoreCase(self().fieldName(i), name)) out.push_back(self().fieldValue(i));
    return out;
  }
  // Whether any value of the field holds `token` (comma/blank separated, any letter case).
  bool hasToken(std::string_view name, std::string_view token) const {
    for (size_t i = 0; i < self().fieldCount(); ++i)
      if (equalsIgnoreCase(self().fieldName(i), name) && ::hasToken(self().fieldValue(i), token))
        return true;
    return false;
  }

 protected:
  // Index of the first field named `name`, or fieldCount() when there is none.
  size_t indexOf(std::string_view name) const {
    size_t i = 0;
    while (i < self().fieldCount() && !equalsIgnoreCase(self().fieldName(i), name)) ++i;
    return i;
  }

 private:
  const Fields& self() const { return static_cast<const Fields&>(*this); }
};

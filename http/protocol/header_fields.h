// Header fields of a request or response: names match without regard to letter case and are
// kept in canonical form ("X-Content-Type-Options"); values keep their order.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "http/protocol/field_queries.h"

struct HeaderField {
  std::string name;
  std::string value;
};

// get(), has(), count(), values() and hasToken() come from FieldQueries.
class HeaderFields : public FieldQueries<HeaderFields> {
 public:
  // First value of a field, or nullptr.
  const std::string* find(std::string_view name) const {
    const size_t i = indexOf(name);
    return i < fields_.size() ? &fields_[i].value : nullptr;
  }

  void set(std::string_view name, std::string_view value);  // replaces every value
  void add(std::string_view name, std::string_view value);
  void del(std::string_view name);

  const std::vector<HeaderField>& fields() const { return fields_; }

 private:
  friend class FieldQueries<HeaderFields>;
  size_t fieldCount() const { return fields_.size(); }
  std::string_view fieldName(size_t i) const { return fields_[i].name; }
  std::string_view fieldValue(size_t i) const { return fields_[i].value; }

  std::vector<HeaderField> fields_;
};

// First letter and every letter after "-" upper case, the others lower case. A name holding a
// byte that is not a token character is returned unchanged.
std::string canonicalHeaderName(std::string_view name);

// Header fields of a received request, kept compactly: the text of the header section in one
// string and, per field, where its name and value lie in that text (no allocation per field).
// Names match without regard to letter case; values keep the order in which they arrived.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "http/protocol/field_queries.h"

// get(), has(), count(), values() and hasToken() come from FieldQueries.
class RequestFields : public FieldQueries<RequestFields> {
 public:
  void add(std::string_view name, std::string_view value);
  void del(std::string_view name);

  // For the head reader: the header section's bytes become the text, and fields are then
  // named by their positions in it.
  void adoptText(std::string_view headerSection);
  void addAt(size_t nameAt, size_t nameLength, size_t valueAt, size_t valueLength);
  // No fields, the memory kept for the next request's.
  void clear() {
    text_.clear();
    places_.clear();
  }
  // Heap memory held, in bytes.
  size_t heldBytes() const {
    const size_t text = text_.capacity() > std::string().capacity() ? text_.capacity() : 0;
    return text + places_.capacity() * sizeof(Place);
  }

 private:
  friend class FieldQueries<RequestFields>;
  size_t fieldCount() const { return places_.size(); }
  std::string_view fieldName(size_t i) const { return nameOf(places_[i]); }
  std::string_view fieldValue(size_t i) const { return valueOf(places_[i]); }

  struct Place {
    uint32_t nameAt, nameLength, valueAt, valueLength;
  };
  std::string_view nameOf(const Place& p) const { return {text_.data() + p.nameAt, p.nameLength}; }
  std::string_view valueOf(const Place& p) const {
    return {text_.data() + p.valueAt, p.valueLength};
  }

  std::string text_;
  std::vector<Place> places_;
};

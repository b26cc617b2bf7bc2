/*
 * Stores each field as offsets into one shared text, which stay right when the string reallocates
 * as it grows.
 */
#include "http/protocol/request_fields.h"

#include <algorithm>

void RequestFields::add(std::string_view name, std::string_view value) {
  size_t nameAt = text_.size();
  text_.append(name);
  size_t valueAt = text_.size();
  text_.append(value);
  addAt(nameAt, name.size(), valueAt, value.size());
}

void RequestFields::del(std::string_view name) {
  // Only the places go; the text stays, so the other fields' offsets still hold.
  std::erase_if(places_, [&](const Place& p) { return equalsIgnoreCase(nameOf(p), name); });
}

void RequestFields::adoptText(std::string_view headerSection) {
  text_.assign(headerSection);
  // Old places would point into the replaced text.
  places_.clear();
}

void RequestFields::addAt(size_t nameAt, size_t nameLength, size_t valueAt, size_t valueLength) {
  places_.push_back(Place{static_cast<uint32_t>(nameAt), static_cast<uint32_t>(nameLength),
                          static_cast<uint32_t>(valueAt), static_cast<uint32_t>(valueLength)});
}

/*
 * Finds header fields by scanning a list of positions into one shared text. The text grows field
 * by field through `add`, or is replaced whole by `adoptText`, which must come before the `addAt`
 * calls that index it. Views handed out point into that text, so adding or adopting can invalidate
 * them.
 */
#include "http/request_fields.h"

#include <algorithm>

#include "http/header_fields.h"

std::string_view RequestFields::get(std::string_view name) const {
  for (const Place& p : places_)
    if (equalsIgnoreCase(nameOf(p), name)) return valueOf(p);
  return {};
}

bool RequestFields::has(std::string_view name) const {
  return std::any_of(places_.begin(), places_.end(),
                     [&](const Place& p) { return equalsIgnoreCase(nameOf(p), name); });
}

size_t RequestFields::count(std::string_view name) const {
  return static_cast<size_t>(std::count_if(places_.begin(), places_.end(), [&](const Place& p) {
    return equalsIgnoreCase(nameOf(p), name);
  }));
}

std::vector<std::string_view> RequestFields::values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const Place& p : places_)
    if (equalsIgnoreCase(nameOf(p), name)) out.push_back(valueOf(p));
  return out;
}

bool RequestFields::hasToken(std::string_view name, std::string_view token) const {
  // The leading `::` picks the free function, which the member of the same name would otherwise
  // hide.
  for (const Place& p : places_)
    if (equalsIgnoreCase(nameOf(p), name) && ::hasToken(valueOf(p), token)) return true;
  return false;
}

void RequestFields::add(std::string_view name, std::string_view value) {
  size_t nameAt = text_.size();
  text_.append(name);
  // On an empty text, "Host" and "a" are recorded as name at 0, length 4, and value at 4, length
  // 1.
  size_t valueAt = text_.size();
  text_.append(value);
  addAt(nameAt, name.size(), valueAt, value.size());
}

void RequestFields::del(std::string_view name) {
  // Only the positions go; the bytes stay in the text, so the other fields' offsets remain right.
  std::erase_if(places_, [&](const Place& p) { return equalsIgnoreCase(nameOf(p), name); });
}

void RequestFields::adoptText(std::string_view headerSection) {
  text_.assign(headerSection);
  places_.clear();
}

void RequestFields::addAt(size_t nameAt, size_t nameLength, size_t valueAt, size_t valueLength) {
  places_.push_back(Place{static_cast<uint32_t>(nameAt), static_cast<uint32_t>(nameLength),
                          static_cast<uint32_t>(valueAt), static_cast<uint32_t>(valueLength)});
}

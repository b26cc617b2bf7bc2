#include "http/protocol/header_fields.h"

#include <algorithm>

#include "base/char_classes.h"

std::string canonicalHeaderName(std::string_view name) {
  std::string out(name);
  for (unsigned char c : name)
    if (!isTokenChar(c)) return out;
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

void HeaderFields::set(std::string_view name, std::string_view value) {
  del(name);
  add(name, value);
}

void HeaderFields::add(std::string_view name, std::string_view value) {
  // Room for an answer's usual fields at once, rather than growing one field at a time.
  constexpr size_t kUsualFields = 8;
  if (fields_.capacity() == 0) fields_.reserve(kUsualFields);
  fields_.push_back(HeaderField{canonicalHeaderName(name), std::string(value)});
}

void HeaderFields::del(std::string_view name) {
  std::erase_if(fields_, [&](const HeaderField& f) { return equalsIgnoreCase(f.name, name); });
}

/*
 * Stores header fields as a flat list in insertion order and searches it from the front on each
 * lookup. Names are put in canonical form when a field is added, yet lookups still compare without
 * case, so callers may spell a name any way. Names that are not valid tokens are stored as given.
 */
#include "http/header_fields.h"

#include <algorithm>

#include "base/char_classes.h"

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    // The range check matters: setting 0x20 on any byte would also make '[' (0x5B) equal '{'
    // (0x7B).
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x | 0x20);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y | 0x20);
    if (x != y) return false;
  }
  return true;
}

std::string canonicalHeaderName(std::string_view name) {
  std::string out(name);
  for (unsigned char c : name)
    if (!isTokenChar(c)) return out;
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // Any other character ends the upper-case state, digits included: "x-1a" becomes "X-1a", and
    // "ETAG" becomes "Etag".
    upper = c == '-';
  }
  return out;
}

bool hasToken(std::string_view value, std::string_view token) {
  size_t i = 0;
  while (i < value.size()) {
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t' || value[i] == ',')) ++i;
    size_t start = i;
    while (i < value.size() && value[i] != ' ' && value[i] != '\t' && value[i] != ',') ++i;
    // Whole pieces are compared, so "closed" does not match "close". After a trailing separator i
    // equals start, and that empty piece never matches, even for an empty token.
    if (i > start && equalsIgnoreCase(value.substr(start, i - start), token)) return true;
  }
  return false;
}

const std::string* HeaderFields::find(std::string_view name) const {
  for (const auto& f : fields_)
    if (equalsIgnoreCase(f.name, name)) return &f.value;
  return nullptr;
}

// An absent field and one with an empty value look the same here; find() tells them apart.
std::string_view HeaderFields::get(std::string_view name) const {
  const std::string* v = find(name);
  return v ? std::string_view(*v) : std::string_view();
}

size_t HeaderFields::count(std::string_view name) const {
  return static_cast<size_t>(
      std::count_if(fields_.begin(), fields_.end(),
                    [&](const HeaderField& f) { return equalsIgnoreCase(f.name, name); }));
}

// The views point into the stored strings, so they hold only until the fields change.
std::vector<std::string_view> HeaderFields::values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& f : fields_)
    if (equalsIgnoreCase(f.name, name)) out.push_back(f.value);
  return out;
}

void HeaderFields::set(std::string_view name, std::string_view value) {
  // The replaced field moves to the end of the list.
  del(name);
  add(name, value);
}

void HeaderFields::add(std::string_view name, std::string_view value) {
  fields_.push_back(HeaderField{canonicalHeaderName(name), std::string(value)});
}

void HeaderFields::del(std::string_view name) {
  std::erase_if(fields_, [&](const HeaderField& f) { return equalsIgnoreCase(f.name, name); });
}

bool HeaderFields::hasToken(std::string_view name, std::string_view token) const {
  // The :: is needed because the member hides the free function of the same name.
  for (const auto& f : fields_)
    if (equalsIgnoreCase(f.name, name) && ::hasToken(f.value, token)) return true;
  return false;
}

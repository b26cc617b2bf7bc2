/*
 * Parses a media type from left to right with one position that each helper moves past what it
 * consumed. parseMediaType takes the type, the subtype and then the parameters, and gives up at
 * the first thing that does not fit. storedMediaType uses it as a filter and completes text types
 * that lack a charset.
 */
#include "files/media_type_parse.h"

#include "base/char_classes.h"
#include "base/text.h"

namespace {
// Consumes a run of token characters at `pos`; empty when there is none.
std::string_view takeToken(std::string_view text, size_t& pos) {
  size_t start = pos;
  while (pos < text.size() && isTokenChar(text[pos])) ++pos;
  return text.substr(start, pos - start);
}

// The quote (0x22) and the backslash (0x5C) are left out, since takeQuotedString gives them their
// own meaning.
bool isQuotedTextChar(unsigned char c) {
  return c == '\t' || c == ' ' || c == 0x21 || (c >= 0x23 && c <= 0x5B) ||
         (c >= 0x5D && c <= 0x7E) || c >= 0x80;
}

// Here the quote and the backslash are allowed; control characters other than tab are not.
bool isQuotedPairChar(unsigned char c) {
  return c == '\t' || (c >= 0x20 && c != 0x7F);
}

// Consumes a quoted string at `pos` (which holds the opening quote) into `value`, unescaped.
bool takeQuotedString(std::string_view text, size_t& pos, std::string& value) {
  ++pos;
  while (pos < text.size()) {
    unsigned char c = text[pos];
    if (c == '"') {
      ++pos;
      return true;
    }
    if (c == '\\') {
      // A backslash as the last byte has nothing to escape and fails the whole string.
      if (pos + 1 >= text.size() || !isQuotedPairChar(static_cast<unsigned char>(text[pos + 1])))
        return false;
      value.push_back(text[pos + 1]);
      pos += 2;
      continue;
    }
    if (!isQuotedTextChar(c)) return false;
    value.push_back(static_cast<char>(c));
    ++pos;
  }
  return false;  // unterminated
}
}  // namespace

std::optional<MediaType> parseMediaType(std::string_view text) {
  size_t pos = 0;
  std::string_view type = takeToken(text, pos);
  if (type.empty() || pos >= text.size() || text[pos] != '/') return std::nullopt;
  ++pos;
  std::string_view subtype = takeToken(text, pos);
  if (subtype.empty()) return std::nullopt;

  MediaType result;
  // The position is just past the subtype, so "Text/HTML; a=b" gives "text/html".
  result.essence = asciiLowerCase(text.substr(0, pos));
  while (pos < text.size()) {
    while (pos < text.size() && isSpaceOrTab(text[pos])) ++pos;
    if (pos == text.size() || text[pos] != ';') return std::nullopt;  // blanks only before ";"
    ++pos;
    while (pos < text.size() && isSpaceOrTab(text[pos])) ++pos;
    // At the end of the text this leaves the loop, which allows a trailing ";"; before another ";"
    // the next round consumes it.
    if (pos == text.size() || text[pos] == ';') continue;  // empty parameter

    std::string name = asciiLowerCase(takeToken(text, pos));
    if (name.empty() || pos >= text.size() || text[pos] != '=') return std::nullopt;
    ++pos;
    std::string value;
    if (pos < text.size() && text[pos] == '"') {
      if (!takeQuotedString(text, pos, value)) return std::nullopt;
    } else {
      value = takeToken(text, pos);
      // A bare value may not be empty, while a quoted one ("") may.
      if (value.empty()) return std::nullopt;
    }
    // Names are already in lower case, so "Charset" and "charset" count as the same parameter.
    for (const auto& [seen, ignored] : result.parameters) {
      if (seen == name) return std::nullopt;
    }
    result.parameters.emplace_back(std::move(name), std::move(value));
  }
  return result;
}

std::optional<std::string> storedMediaType(std::string_view text) {
  std::optional<MediaType> parsed = parseMediaType(text);
  if (!parsed) return std::nullopt;
  if (!text.starts_with("text/")) return std::string(text);
  for (const auto& [name, value] : parsed->parameters) {
    if (name == "charset") return std::string(text);
  }
  // Other parameters are dropped: "text/plain; format=flowed" becomes "text/plain; charset=utf-8".
  return parsed->essence + "; charset=utf-8";
}

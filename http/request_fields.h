// Header fields of a received request, kept compactly: the text of the header section in one
// string and, per field, where its name and value lie in that text (no allocation per field).
// Names match without regard to letter case; values keep the order in which they arrived.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class RequestFields {
 public:
  // First value of a field, or "" when absent.
  std::string_view get(std::string_view name) const;
  bool has(std::string_view name) const;
  size_t count(std::string_view name) const;
  std::vector<std::string_view> values(std::string_view name) const;
  // Whether any value of the field holds `token` (comma/blank separated, any letter case).
  bool hasToken(std::string_view name, std::string_view token) const;

  void add(std::string_view name, std::string_view value);
  void del(std::string_view name);

  // For the head reader: the header section's bytes become the text, and fields are then
  // named by their positions in it.
  void adoptText(std::string_view headerSection);
  void addAt(size_t nameAt, size_t nameLength, size_t valueAt, size_t valueLength);

 private:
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

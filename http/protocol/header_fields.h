// Header fields of an answer: names match without regard to letter case and are kept in
// canonical form ("X-Content-Type-Options"); values keep their order. The usual few fields live
// inside the object itself, so an answer's head takes no memory of its own; only an unusually
// long head moves to the heap.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "http/protocol/field_queries.h"

// A field as the container holds it: both views are into the container's own text, valid until
// it next changes.
struct HeaderField {
  std::string_view name;
  std::string_view value;
};

// get(), has(), count(), values() and hasToken() come from FieldQueries.
class HeaderFields : public FieldQueries<HeaderFields> {
 public:
  HeaderFields() = default;
  HeaderFields(const HeaderFields& other) { *this = other; }
  HeaderFields& operator=(const HeaderFields& other);

  void set(std::string_view name, std::string_view value);  // replaces every value
  void add(std::string_view name, std::string_view value);
  void del(std::string_view name);

  std::span<const HeaderField> fields() const { return {fieldData(), count_}; }

 private:
  friend class FieldQueries<HeaderFields>;
  static constexpr size_t kInlineFields = 12;
  static constexpr size_t kInlineText = 512;

  size_t fieldCount() const { return count_; }
  std::string_view fieldName(size_t i) const { return fieldData()[i].name; }
  std::string_view fieldValue(size_t i) const { return fieldData()[i].value; }

  HeaderField* fieldData() { return moreFields_ ? moreFields_.get() : inlineFields_; }
  const HeaderField* fieldData() const { return moreFields_ ? moreFields_.get() : inlineFields_; }
  char* textData() { return moreText_ ? moreText_.get() : inlineText_; }
  // Takes the text at `at` (name, then value) as the next field.
  void place(char* at, size_t nameSize, size_t valueSize);
  // Adds the field when the text area has no room left for it.
  void relayWith(std::string_view name, std::string_view value);
  void growFields();

  HeaderField inlineFields_[kInlineFields];
  char inlineText_[kInlineText];
  std::unique_ptr<HeaderField[]> moreFields_;
  std::unique_ptr<char[]> moreText_;
  size_t count_ = 0;
  size_t fieldCapacity_ = kInlineFields;
  size_t textUsed_ = 0;
  size_t textCapacity_ = kInlineText;
  size_t liveText_ = 0;  // bytes of text that live fields view
};

// First letter and every letter after "-" upper case, the others lower case. A name holding a
// byte that is not a token character is returned unchanged.
std::string canonicalHeaderName(std::string_view name);
// The same, in place over `name`'s `size` bytes.
void canonicalizeHeaderName(char* name, size_t size);

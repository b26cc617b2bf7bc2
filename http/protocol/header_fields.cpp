/*
 * Stores fields as pairs of views into one text area that the container owns, each value directly
 * after its name. Adding appends text; deleting drops only the views, so textUsed_ counts dead
 * bytes too while liveText_ counts those still viewed. When the area is full, the live text is
 * laid out afresh, and views handed out earlier can no longer be relied on.
 */
#include "http/protocol/header_fields.h"

#include <algorithm>
#include <cstring>

#include "base/char_classes.h"

void canonicalizeHeaderName(char* name, size_t size) {
  // The whole name is checked before a byte changes, so one with a non-token byte stays exactly as
  // given rather than half rewritten; otherwise "content-LENGTH" becomes "Content-Length".
  for (size_t i = 0; i < size; ++i)
    if (!isTokenChar(static_cast<unsigned char>(name[i]))) return;
  bool upper = true;
  for (size_t i = 0; i < size; ++i) {
    char& c = name[i];
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
}

std::string canonicalHeaderName(std::string_view name) {
  std::string out(name);
  canonicalizeHeaderName(out.data(), out.size());
  return out;
}

HeaderFields& HeaderFields::operator=(const HeaderFields& other) {
  // Without this, clearing count_ would empty the source as well.
  if (this == &other) return *this;
  count_ = 0;
  textUsed_ = 0;
  liveText_ = 0;
  for (const HeaderField& f : other.fields()) add(f.name, f.value);
  return *this;
}

void HeaderFields::set(std::string_view name, std::string_view value) {
  // del leaves the text bytes in place, so a value that views the field being replaced can still
  // be read by add.
  del(name);
  add(name, value);
}

void HeaderFields::add(std::string_view name, std::string_view value) {
  // Done first because place stores its record without a bounds check, also when called from
  // relayWith.
  if (count_ == fieldCapacity_) growFields();
  const size_t bytes = name.size() + value.size();
  if (textUsed_ + bytes > textCapacity_) {
    relayWith(name, value);
  } else {
    // Name or value may view this container's own text, which lies before textUsed_.
    char* at = textData() + textUsed_;
    std::memmove(at, name.data(), name.size());
    std::memmove(at + name.size(), value.data(), value.size());
    place(at, name.size(), value.size());
  }
  liveText_ += bytes;
}

void HeaderFields::place(char* at, size_t nameSize, size_t valueSize) {
  canonicalizeHeaderName(at, nameSize);
  fieldData()[count_++] = {std::string_view(at, nameSize),
                           std::string_view(at + nameSize, valueSize)};
  textUsed_ += nameSize + valueSize;
}

void HeaderFields::del(std::string_view name) {
  HeaderField* f = fieldData();
  size_t kept = 0;
  for (size_t i = 0; i < count_; ++i) {
    if (equalsIgnoreCase(f[i].name, name)) {
      liveText_ -= f[i].name.size() + f[i].value.size();
      continue;
    }
    f[kept++] = f[i];
  }
  count_ = kept;
}

// Deleted fields leave their text behind: the live ones and the new one are laid out afresh, in
// the inline area when they fit it, else in a larger one. The old text stays until all is copied,
// since the new field may view it.
void HeaderFields::relayWith(std::string_view name, std::string_view value) {
  size_t capacity = kInlineText;
  while (liveText_ + name.size() + value.size() > capacity) capacity *= 2;
  std::unique_ptr<char[]> area(new char[capacity]);
  HeaderField* f = fieldData();
  size_t used = 0;
  const auto copy = [&](std::string_view text) {
    std::memcpy(area.get() + used, text.data(), text.size());
    used += text.size();
  };
  for (size_t i = 0; i < count_; ++i) {
    copy(f[i].name);
    copy(f[i].value);
  }
  copy(name);
  copy(value);
  char* base = area.get();
  if (capacity == kInlineText) {
    std::memcpy(inlineText_, area.get(), used);
    base = inlineText_;
    moreText_.reset();
  } else {
    moreText_ = std::move(area);
  }
  textCapacity_ = capacity;
  textUsed_ = 0;
  const size_t fields = count_;
  count_ = 0;
  // count_ equals i at each call, so the sizes are read from record i before place overwrites it.
  // Only the sizes may be used here, as the old views may point to freed or overwritten text.
  for (size_t i = 0; i < fields; ++i) place(base + textUsed_, f[i].name.size(), f[i].value.size());
  place(base + textUsed_, name.size(), value.size());
}

void HeaderFields::growFields() {
  std::unique_ptr<HeaderField[]> more(new HeaderField[fieldCapacity_ * 2]);
  std::copy(fieldData(), fieldData() + count_, more.get());
  moreFields_ = std::move(more);
  fieldCapacity_ *= 2;
}

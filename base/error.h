// An error as a value: empty means success. Text follows the "<op> <path>: <reason>" habit
// of the log lines that show it.
#pragma once

#include <string>
#include <string_view>
#include <utility>

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)), set_(true) {}

  explicit operator bool() const { return set_; }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
  bool set_ = false;
};

// The system's description of an error number, first letter in lower case
// ("no such file or directory"), or "errno N" where the system has none.
std::string errnoText(int err);

// "<op> <path>: <errno text>", the form of failed file-system operations.
Error pathError(std::string_view op, std::string_view path, int err);

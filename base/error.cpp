/*
 * Builds error texts from errno values; pathError() puts operation and path before what
 * errnoText() returns.
 */
#include "base/error.h"

#include <cctype>
#include <cstring>

std::string errnoText(int err) {
  const char* desc = strerrordesc_np(err);
  if (desc == nullptr) return "errno " + std::to_string(err);
  std::string text(desc);
  // The cast matters because tolower() is undefined for negative char values.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Error pathError(std::string_view op, std::string_view path, int err) {
  std::string text;
  text.reserve(op.size() + path.size() + 40);
  text.append(op).append(" ").append(path).append(": ").append(errnoText(err));
  return Error(std::move(text));
}

/*
 * Scans the value once, skipping blanks and commas and comparing each piece whole, so "closed"
 * does not match the token "close".
 */
#include "http/protocol/field_queries.h"

bool hasToken(std::string_view value, std::string_view token) {
  size_t i = 0;
  while (i < value.size()) {
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t' || value[i] == ',')) ++i;
    size_t start = i;
    while (i < value.size() && value[i] != ' ' && value[i] != '\t' && value[i] != ',') ++i;
    if (i > start && equalsIgnoreCase(value.substr(start, i - start), token)) return true;
  }
  return false;
}

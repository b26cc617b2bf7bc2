// Strict reading of a media-type text ("text/html; charset=utf-8") as found in the host's
// media-type files; anything else in those files is dropped rather than sent to clients.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct MediaType {
  std::string essence;                                          // "type/subtype", lower case
  std::vector<std::pair<std::string, std::string>> parameters;  // lower-case name, plain value
};

// type "/" subtype, then any number of OWS ";" OWS [name "=" value], the value a token or a
// quoted string. Nothing when the text does not have that form or names a parameter twice.
std::optional<MediaType> parseMediaType(std::string_view text);

// The text to store for a media type read from a host file: nothing when it does not parse;
// a "text/" type without charset becomes its lower-case essence and "; charset=utf-8";
// anything else stays as written.
std::optional<std::string> storedMediaType(std::string_view text);

// HTML escaping of text placed in markup or in a double-quoted attribute.
#pragma once

#include <string>
#include <string_view>

// "&", "<", ">", the double quote and "'" become "&amp;", "&lt;", "&gt;", "&#34;" and "&#39;";
// every other byte stays as it is.
void appendHtmlEscaped(std::string& out, std::string_view text);
std::string htmlEscape(std::string_view text);

// Listing pages for any entry names: no "<", ">", double quote or "'" of a name reaches the
// page raw, and both the link target and the display text give the name back.
#include <fuzzer/FuzzedDataProvider.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/directory.h"
#include "files/directory_listing.h"

namespace {
constexpr std::string_view kHead =
    "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
constexpr std::string_view kTail = "</pre>\n";

bool hasMarkup(std::string_view s) {
  return s.find_first_of("<>\"'") != std::string_view::npos;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;  // the page writes upper-case digits only
}

// Steps over `literal`, which must come next.
void skip(std::string_view& rest, std::string_view literal) {
  if (rest.substr(0, literal.size()) != literal) std::abort();
  rest.remove_prefix(literal.size());
}

// The text up to the next `end`, which must come.
std::string_view takeUntil(std::string_view& rest, char end) {
  const size_t at = rest.find(end);
  if (at == std::string_view::npos) std::abort();
  std::string_view taken = rest.substr(0, at);
  rest.remove_prefix(at);
  return taken;
}

// The link target back to the entry's text.
std::string unescapeHref(std::string_view href) {
  if (href == "*") return "*";  // the one text kept as it is
  std::string out;
  for (size_t i = 0; i < href.size(); ++i) {
    const auto c = static_cast<unsigned char>(href[i]);
    if (c != '%') {
      if (!std::isalnum(c) && !std::strchr("-._~$&+,/:;=@", c)) std::abort();
      out.push_back(static_cast<char>(c));
      continue;
    }
    if (i + 2 >= href.size()) std::abort();
    const int hi = hexValue(href[i + 1]), lo = hexValue(href[i + 2]);
    if (hi < 0 || lo < 0) std::abort();
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

// The display text back to the entry's text.
std::string unescapeText(std::string_view text) {
  static constexpr std::pair<std::string_view, char> kEntities[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&#34;", '"'}, {"&#39;", '\''}};
  std::string out;
  for (size_t i = 0; i < text.size();) {
    if (text[i] != '&') {
      out.push_back(text[i++]);
      continue;
    }
    bool known = false;
    for (auto [entity, c] : kEntities) {
      if (text.substr(i, entity.size()) == entity) {
        out.push_back(c);
        i += entity.size();
        known = true;
        break;
      }
    }
    if (!known) std::abort();  // a raw "&" would start an entity of the name's choosing
  }
  return out;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  std::vector<ListingEntry> entries;
  for (int n = in.ConsumeIntegralInRange(0, 6); n > 0; --n) {
    const bool isDirectory = in.ConsumeBool();
    entries.push_back({in.ConsumeRandomLengthString(64), isDirectory});
  }
  sortByName(entries);
  const std::string page = listingPage(entries);

  std::string_view rest(page);
  skip(rest, kHead);
  for (const ListingEntry& e : entries) {
    const std::string text = e.name + (e.isDirectory ? "/" : "");
    skip(rest, "<a href=\"");
    std::string_view href = takeUntil(rest, '"');
    skip(rest, "\">");
    const std::string_view shown = takeUntil(rest, '<');
    skip(rest, "</a>\n");

    if (hasMarkup(href) || hasMarkup(shown)) std::abort();
    if (unescapeText(shown) != text) std::abort();
    // "./" goes in front only where the first element holds ":" and could read as a scheme.
    const bool schemeLike = text.substr(0, text.find('/')).find(':') != std::string::npos;
    if (schemeLike) skip(href, "./");
    if (unescapeHref(href) != text) std::abort();
  }
  if (rest != kTail) std::abort();
  return 0;
}

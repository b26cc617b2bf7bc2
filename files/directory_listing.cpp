/*
 * Turns an open directory into an HTML page of links. readDirEntries fills the entry list and
 * listingPage renders it, using listingHref for the link target and HTML escaping for the visible
 * text.
 */
#include "files/directory_listing.h"

#include <utility>

#include "base/directory.h"
#include "base/html_escape.h"
#include "http/protocol/url.h"

namespace {
constexpr std::string_view kPageHead =
    "<!doctype html>\n"
    "<meta name=\"viewport\" content=\"width=device-width\">\n"
    "<pre>\n";
constexpr std::string_view kPageTail = "</pre>\n";
}  // namespace

Error readDirEntries(int dirFd, std::string_view dirPath, std::vector<ListingEntry>& out) {
  out.clear();
  std::vector<DirEntry> entries;
  // The list was emptied first, so a failed read leaves no entries from an earlier call.
  if (Error err = readDirectory(dirFd, dirPath, entries)) return err;
  out.reserve(entries.size());
  for (DirEntry& e : entries) out.push_back({std::move(e.name), e.kind == EntryKind::Directory});
  return Error();
}

std::string listingHref(std::string_view text) {
  if (text == "*") return "*";
  std::string escaped = escapePath(text);
  // Without a "/" the whole text is the first segment: an escaped "a:b" becomes "./a:b", while
  // "a/b:c" is left alone.
  std::string_view firstSegment = std::string_view(escaped).substr(0, escaped.find('/'));
  if (firstSegment.find(':') != std::string_view::npos) escaped.insert(0, "./");
  return escaped;
}

std::string listingPage(const std::vector<ListingEntry>& sorted) {
  size_t estimate = kPageHead.size() + kPageTail.size();
  // Only a guess to save regrowth: the fixed markup takes 16 bytes an entry, and the name appears
  // twice.
  for (const ListingEntry& e : sorted) estimate += 3 * e.name.size() + 24;
  std::string page;
  page.reserve(estimate);
  page += kPageHead;
  std::string text;
  for (const ListingEntry& e : sorted) {
    text.assign(e.name);
    if (e.isDirectory) text.push_back('/');
    page += "<a href=\"";
    page += listingHref(text);
    page += "\">";
    appendHtmlEscaped(page, text);
    page += "</a>\n";
  }
  page += kPageTail;
  return page;
}

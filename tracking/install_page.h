// The operations port's page: counts by stage, a row per machine (problems first, then by first
// seen, so rows stay put between updates) and the MACs answered without a kickstart, refreshed
// every 2 s from "/machines" and filtered in the browser. One document with its style and script
// inline; the policy that goes with it admits exactly those two (by their SHA-256) and fetches from
// the page's own origin, nothing else. The script puts every value in with textContent, never as
// markup.
#pragma once

#include <string_view>

// The whole document.
std::string_view installPageHtml();
// The Content-Security-Policy field value that goes with it.
std::string_view installPagePolicy();

// The operations port's page: counts by stage, a row per machine (problems first, then by first
// seen, so rows stay put between updates) and the MACs answered without a kickstart, refreshed
// every 2 s from "/machines" and filtered in the browser. The document loads its style and script
// from the operations port itself ("/page.css", "/page.js"), so the policy that goes with it admits
// the page's own origin for those and for fetches, no inline code and nothing from elsewhere. The
// script puts every value in with textContent, never as markup.
#pragma once

#include <string_view>

// The document, its style sheet and its script.
std::string_view installPageHtml();
std::string_view installPageStyle();
std::string_view installPageScript();
// The Content-Security-Policy field value of the document.
std::string_view installPagePolicy();

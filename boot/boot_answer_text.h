// The boot answer's text, laid out once at start-up. Every machine gets the same document but
// for the kickstart URL, so a query writes the text ready-made, or that text with its own
// kickstart URL put in: no record is built and no fixed URL escaped again per query.
#pragma once

#include <string>
#include <string_view>

class BootAnswerText {
 public:
  // `baseUrl` has no trailing "/"; `osDir` names the offered OS below the netinstall tree.
  BootAnswerText(const std::string& baseUrl, const std::string& osDir);

  // The document for a machine without a kickstart.
  const std::string& withoutKickstart() const { return withoutKickstart_; }
  // Appends the document for a machine whose kickstart is "<mac>.ks".
  void appendWithKickstart(std::string& out, std::string_view mac) const;

 private:
  std::string withoutKickstart_;
  std::string beforeKickstart_;  // up to the kickstart URL's JSON string
  std::string kickstartBase_;    // the kickstart URL before the MAC, not yet escaped
  std::string afterKickstart_;   // from the member after the kickstart URL to the end
};

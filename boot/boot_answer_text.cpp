#include "boot/boot_answer_text.h"

#include "base/text.h"
#include "boot/boot_document.h"
#include "boot/json_string.h"

namespace {
constexpr std::string_view kKickstartKey = "inst.ks";
constexpr std::string_view kRepoKey = "inst.repo";
// What ends the command line and the document.
constexpr std::string_view kDocumentEnd = "}}\n";
}  // namespace

BootAnswerText::BootAnswerText(const std::string& baseUrl, const std::string& osDir) {
  // Both texts come from the record's own encoding, so they are its bytes exactly.
  BootDocument doc;
  const std::string tree = baseUrl + "/netinstall/" + osDir;
  doc.kernel = tree + "/images/pxeboot/vmlinuz";
  doc.initrd.push_back(tree + "/images/pxeboot/initrd.img");
  const std::string repo = tree + "/";

  // Without members, the command line is "{}": the members go between its braces.
  appendBootDocument(beforeKickstart_, doc);
  beforeKickstart_.resize(beforeKickstart_.size() - kDocumentEnd.size());
  std::string repoMember;
  appendJsonString(repoMember, kRepoKey);
  repoMember.push_back(':');
  appendJsonString(repoMember, repo);

  withoutKickstart_.append(beforeKickstart_).append(repoMember).append(kDocumentEnd);

  // "inst.ks" sorts before "inst.repo", so the kickstart URL comes first.
  appendJsonString(beforeKickstart_, kKickstartKey);
  beforeKickstart_.push_back(':');
  kickstartBase_ = baseUrl + "/kickstarts/";
  afterKickstart_.append(",").append(repoMember).append(kDocumentEnd);
}

void BootAnswerText::appendWithKickstart(std::string& out, std::string_view mac) const {
  // The URL is escaped whole, as the record's encoding escapes it.
  thread_local std::string url;
  url.assign(kickstartBase_).append(mac).append(".ks");
  out.append(beforeKickstart_);
  appendJsonString(out, url);
  out.append(afterKickstart_);
  releaseIfOversized(url);
}

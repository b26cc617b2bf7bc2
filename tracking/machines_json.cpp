/*
 * Writes a BookView as one JSON object by appending to a single string that the helpers take by
 * reference. machinesJson sets the order and puts the commas between array elements, while
 * appendField and appendTime write a member with its comma in front, so they can only follow an
 * earlier member. Text from the view goes through appendJsonString; member names are appended raw.
 * The outcome members and the extra stage counts appear only when view.installOnce is set.
 */
#include "tracking/machines_json.h"

#include <cstdio>
#include <ctime>

#include "boot/json_string.h"

std::string utcTimeText(int64_t timeMs) {
  // Division drops the milliseconds: 1999 becomes 1, giving "1970-01-01T00:00:01Z".
  const time_t seconds = static_cast<time_t>(timeMs / 1000);
  tm t{};
  gmtime_r(&seconds, &t);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", t.tm_year + 1900, t.tm_mon + 1,
                t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  return text;
}

namespace {
// `name` is not escaped, so it must hold no quote or backslash. "requests" with 7 adds
// `,"requests":7`.
void appendField(std::string& out, const char* name, uint64_t value) {
  out.append(",\"").append(name).append("\":").append(std::to_string(value));
}

void appendTime(std::string& out, const char* name, int64_t timeMs) {
  out.append(",\"").append(name).append("\":\"").append(utcTimeText(timeMs)).append("\"");
}

void appendOptional(std::string& out, const std::optional<std::string>& text) {
  if (text)
    appendJsonString(out, *text);
  else
    out.append("null");
}

// Install-once: when the outcome was reported, the last lines a failed install sent, and the
// command that re-arms the machine; null where there is none.
void appendOutcome(std::string& out, const MachineView& m) {
  // At any other stage all three members are null, even if the view still carries values for them.
  const bool held = m.stage == InstallStage::Installed || m.stage == InstallStage::Failed;
  // An outcomeMs of 0 means no time is known; without this test it would show as 1970.
  if (held && m.outcomeMs != 0)
    appendTime(out, "outcome_time", m.outcomeMs);
  else
    out.append(",\"outcome_time\":null");
  out.append(",\"outcome_lines\":");
  // Only nullopt becomes null, so a Failed machine with no lines gets an empty string here, unlike
  // an empty command below.
  appendOptional(out, held && m.stage == InstallStage::Failed
                          ? std::optional<std::string>(m.outcomeLines)
                          : std::nullopt);
  out.append(",\"rearm\":");
  appendOptional(out, held && !m.rearmCommand.empty() ? std::optional<std::string>(m.rearmCommand)
                                                      : std::nullopt);
}

void appendMachine(std::string& out, const MachineView& m, bool installOnce) {
  out.append("{\"mac\":");
  appendOptional(out, m.mac);
  out.append(",\"address\":");
  appendOptional(out, m.address);
  out.append(",\"stage\":");
  appendJsonString(out, stageName(m.stage));
  appendField(out, "boot_answers", m.bootAnswers);
  appendField(out, "boots_after_installer", m.bootsAfterInstaller);
  out.append(",\"kickstart\":").append(m.kickstart ? "true" : "false");
  out.append(",\"os\":");
  if (m.os.empty())
    out.append("null");
  else
    appendJsonString(out, m.os);
  appendTime(out, "first_seen", m.firstSeenMs);
  appendTime(out, "last_seen", m.lastSeenMs);
  appendTime(out, "stage_since", m.stageSinceMs);
  appendField(out, "requests", m.requests);
  appendField(out, "body_bytes", m.bodyBytes);
  appendField(out, "packages", m.packages);
  out.append(",\"install_seconds\":");
  // The sign is tested before dividing, because -1 / 1000 is 0 and would read as an install of no
  // length. 61500 gives 61.
  out.append(m.installMs < 0 ? "null" : std::to_string(m.installMs / 1000));
  if (installOnce) appendOutcome(out, m);
  out.push_back('}');
}

void appendUnlinked(std::string& out, const UnlinkedAnswer& u) {
  out.append("{\"mac\":");
  appendJsonString(out, u.mac);
  out.append(",\"os\":");
  appendOptional(out, u.os.empty() ? std::nullopt : std::optional<std::string>(u.os));
  appendField(out, "boot_answers", u.bootAnswers);
  appendTime(out, "first_seen", u.firstSeenMs);
  appendTime(out, "last_seen", u.lastSeenMs);
  out.push_back('}');
}
void appendStageCount(std::string& out, const BookView& view, InstallStage s) {
  appendJsonString(out, stageName(s));
  // The stage's numeric value is the index, so countByStage needs an entry for each stage listed
  // in kCountedStages and kRecordStages.
  out.append(":").append(std::to_string(view.countByStage[static_cast<size_t>(s)]));
}
}  // namespace

std::string machinesJson(const BookView& view, int64_t nowMs) {
  std::string out = "{\"machines\":[";
  for (size_t i = 0; i < view.machines.size(); ++i) {
    if (i) out.push_back(',');
    appendMachine(out, view.machines[i], view.installOnce);
  }
  out.append("]");
  appendField(out, "forgotten", view.forgotten);
  appendField(out, "machine_count", view.machineCount);
  out.append(",\"stages\":{");
  for (InstallStage s : kCountedStages) {
    // The comma is skipped by comparing stage values, so the first stage must not occur twice in
    // the list.
    if (s != kCountedStages[0]) out.push_back(',');
    appendStageCount(out, view, s);
  }
  if (view.installOnce) {
    for (InstallStage s : kRecordStages) {
      // No first-element test is needed, as the counted stages already stand before these.
      out.push_back(',');
      appendStageCount(out, view, s);
    }
  }
  out.append("}");
  out.append(",\"unlinked_answers\":[");
  for (size_t i = 0; i < view.unlinked.size(); ++i) {
    if (i) out.push_back(',');
    appendUnlinked(out, view.unlinked[i]);
  }
  out.append("]");
  appendField(out, "unlinked_answer_count", view.unlinkedCount);
  appendField(out, "boot_file_sources", view.bootFileSources);
  appendField(out, "shared_addresses", view.sharedAddresses);
  appendField(out, "booted_again_total", view.bootedAgain);
  appendTime(out, "now", nowMs);
  out.append("}\n");
  return out;
}

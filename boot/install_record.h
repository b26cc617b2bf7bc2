// A machine's install record: one file in the install state folder, named after the MAC text as
// its kickstart is (boot/machine_file.h), holding one line of JSON. Its presence holds the
// machine at its own disk; deleting it re-arms the machine for a reinstall. Nothing of it is
// kept in memory: every query reads the folder afresh, so instances that share it agree.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "base/error.h"

// A record's name is the MAC text and this; a temporary file never ends so (base/atomic_file.h).
inline constexpr std::string_view kRecordSuffix = ".json";
// The most of a failed install's text that a record keeps, and of any report body.
inline constexpr int64_t kMaxReportBody = 65536;

enum class InstallOutcome : uint8_t { Installed, Failed };

// "installed" or "failed", as in the record and the report's path.
std::string_view outcomeName(InstallOutcome outcome);

struct InstallReport {
  InstallOutcome outcome = InstallOutcome::Installed;
  time_t time = 0;
  std::string_view from;  // the reporting client's address
  time_t kickstartModified = 0;
  std::string_view text;  // what a failed install sent; not kept for "installed"
};

// The record's line: {"outcome":..,"time":..,"from":..,"kickstartModified":..[,"text":..]} and
// a line feed, the times in UTC as "2027-01-05T04:20:00Z".
std::string recordLine(const InstallReport& report);

// What a record's text says: "failed" when it begins as a failed record does; anything else
// (a record an admin made with `touch`) holds the machine as installed.
InstallOutcome recordedOutcome(std::string_view text);

enum class RecordState : uint8_t { None, Installed, Failed, Unreadable };

// The record at `path` as it is now: None when there is none; Unreadable, with `err`, when it
// cannot be read (the machine is held then, as a reinstall wipes its disk).
RecordState readRecordState(const std::string& path, Error& err);

// What a record says beside its outcome, for the install view.
struct RecordFacts {
  InstallOutcome outcome = InstallOutcome::Installed;
  std::string time;  // "2027-01-05T04:20:00Z"; "" when the record has none
  std::string text;  // what a failed install sent
};

// The record at `path` read whole (at most twice kMaxReportBody); false when there is none or
// it cannot be read. A record without the members (made by hand) gives empty texts.
bool readRecordFacts(const std::string& path, RecordFacts& out);

// The last `lines` lines of `text`, at most `bytes` bytes of them (cut at the front).
std::string_view lastLines(std::string_view text, size_t lines, size_t bytes);

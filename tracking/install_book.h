// The stage rules of install tracking, kept apart from sockets and threads: requests go in as
// sightings in the order they ended, machines and their stages come out.
//
// A boot answer names a MAC (the query comes from Pixiecore, so its address says nothing of the
// machine); the queries of one boot come in a burst, counted as one boot. A kickstart fetch
// answered 200, 206 or 304 links that MAC to the address it came from; every request from a
// linked address belongs to its machine, and so do those the address made before the link. An
// address that fetched what an installer fetches is a machine even without a MAC; one that
// fetched nothing but boot files is a boot-file source (Pixiecore in API mode fetches kernels and
// initrds for many machines), not a machine.
//
// An address that serves several machines is shared and never linked: the one boot queries come
// from (Pixiecore's host, where an admin's curl of a kickstart must not make it a machine), one
// that fetched more boot files than two boots need with nothing an installer fetches between,
// and one that fetched a second MAC's kickstart while the first machine was still active from
// it (a request within the quiet time; later, the address was handed on and moves). A MAC answered
// without a kickstart can never be linked (no kickstart fetch names it): it is no machine of its
// own, its install shows as the machine known by its address.
#pragma once

#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tracking/peer_address.h"
#include "tracking/request_kinds.h"

// Machines and addresses kept at most; the least recently active are forgotten first.
inline constexpr size_t kTrackedLimit = 16384;
// No request for this long after the installer started: quiet; answered for this long without
// the installer starting: stuck.
inline constexpr int64_t kQuietAfterMs = 10 * 60 * 1000;
// Boot queries for one MAC within this time of the first are one boot: Pixiecore asks about three
// times per boot, and no machine reboots and PXE-boots again within a minute.
inline constexpr int64_t kBootBurstMs = 60 * 1000;
// More boot-file fetches than this from one address, with nothing an installer fetches between
// them, are more than two boots' kernels and initrds: a source for several machines.
inline constexpr uint32_t kBootFilesOfOneMachine = 4;

// Installed and Failed come from install-once: a recorded report, or a boot answer that held
// the machine at its disk because of its record. Quiet and Stuck are the view's, never kept.
enum class InstallStage : uint8_t {
  None,
  Answered,
  Installer,
  Installing,
  Quiet,
  BootedAgain,
  Stuck,
  Installed,
  Failed,
};
inline constexpr size_t kStageCount = 9;
// The stages counted in JSON and metrics, in that order; with install-once the record stages
// follow them.
inline constexpr InstallStage kCountedStages[] = {
    InstallStage::Answered, InstallStage::Installer,   InstallStage::Installing,
    InstallStage::Quiet,    InstallStage::BootedAgain, InstallStage::Stuck,
};
inline constexpr InstallStage kRecordStages[] = {InstallStage::Installed, InstallStage::Failed};

// The stage's name in JSON and on the page; "" for None.
std::string_view stageName(InstallStage stage);

// One ended request as tracking sees it.
struct Sighting {
  int64_t timeMs = 0;  // wall clock, milliseconds since 1970
  RequestKind kind = RequestKind::Other;
  std::string_view mac;
  std::string_view os;
  std::optional<PeerAddress> address;
  int status = 0;
  bool kickstartNamed = false;  // a boot answer: whether it named a kickstart
  uint64_t bodyBytes = 0;
  // Installed or Failed: the answer recorded a report of that outcome, or held the machine at
  // its disk for a record of it; else None.
  InstallStage outcome = InstallStage::None;
};

struct MachineView {
  std::optional<std::string> mac;
  std::optional<std::string> address;
  InstallStage stage = InstallStage::None;
  uint32_t bootAnswers = 0;
  uint32_t bootsAfterInstaller = 0;  // boots (bursts of answers) after `installer` or later
  bool kickstart = false;
  std::string os;  // "": not known yet
  int64_t firstSeenMs = 0, lastSeenMs = 0, stageSinceMs = 0;
  // From the installer's start to the last request of the round; -1: it never started.
  int64_t installMs = -1;
  uint64_t requests = 0, bodyBytes = 0, packages = 0;
  // Installed or Failed, from its record: when it was reported, what a failed install sent (its
  // last lines), and the command that re-arms the machine. Filled when the view is read
  // (InstallTracker::setRecordReader); empty without one.
  int64_t outcomeMs = 0;
  std::string outcomeLines;
  std::string rearmCommand;
};

// A MAC answered without a kickstart and not linked to an address.
struct UnlinkedAnswer {
  std::string mac;
  std::string os;
  uint32_t bootAnswers = 0;
  int64_t firstSeenMs = 0, lastSeenMs = 0;
};

struct BookView {
  std::vector<MachineView> machines;      // most recently active first, at most the rows asked for
  size_t machineCount = 0;                // all machines, shown or not
  size_t countByStage[kStageCount] = {};  // indexed by InstallStage
  std::vector<UnlinkedAnswer> unlinked;   // most recently active first, at most the rows asked for
  size_t unlinkedCount = 0;
  size_t bootFileSources = 0;
  size_t sharedAddresses = 0;
  uint64_t forgotten = 0;
  uint64_t bootedAgain = 0;  // boots counted as booted-again, ever
  // Install-once, ever: reports recorded by outcome (installed, failed), and boot answers that
  // held a machine at its disk. `installOnce`: the service runs it (the view shows these then).
  uint64_t reports[2] = {};
  uint64_t heldBoots = 0;
  bool installOnce = false;
};

class InstallBook {
 public:
  // A machine, or an address not known as one yet.
  struct Entry {
    std::optional<std::string> mac;
    std::optional<PeerAddress> address;
    InstallStage stage = InstallStage::None;
    bool bootFiles = false;
    bool kickstart = false;
    bool shared = false;  // an address of several machines: never one of them
    uint32_t bootAnswers = 0;
    uint32_t bootsAgain = 0;
    uint32_t bootFilesInARow = 0;  // since the last request an installer makes
    std::string os;
    int64_t firstMs = 0, lastMs = 0, sinceMs = 0;
    int64_t bootMs = 0;          // the first answer of the last boot counted
    int64_t lastRequestMs = -1;  // the last request from its address
    int64_t installerMs = -1;    // when this round reached `installer`
    uint64_t requests = 0, bodyBytes = 0, packages = 0;

    // Known by its MAC and linkable (answered with a kickstart, or linked), or an address that
    // fetched what an installer fetches.
    bool isMachine() const;
    // A MAC answered without a kickstart and not linked.
    bool isUnlinkedAnswer() const { return mac && !kickstart && !address; }
  };

  explicit InstallBook(size_t limit = kTrackedLimit) : limit_(limit) {}

  void apply(const Sighting& s);
  // `quietAfterMs` is the threshold of `quiet`; at most `rows` machines are listed.
  BookView view(int64_t nowMs, int64_t quietAfterMs, size_t rows = SIZE_MAX) const;
  // Machines and addresses kept now.
  size_t size() const { return entries_.size(); }

 private:
  using EntryList = std::list<Entry>;
  using Iter = EntryList::iterator;

  void applyBootAnswer(const Sighting& s);
  void applyFromAddress(const Sighting& s);
  void applyOutcome(const Sighting& s);
  Iter linkKickstart(std::string_view mac, const PeerAddress& address, int64_t timeMs);
  Iter markShared(const PeerAddress& address, int64_t timeMs);
  Iter entryOfMac(std::string_view mac, int64_t timeMs);
  Iter entryOfAddress(const PeerAddress& address, int64_t timeMs);
  Iter fresh(int64_t timeMs);
  void placeAt(Iter e, const PeerAddress& address);
  void absorb(Iter into, Iter from);
  void touch(Iter e, int64_t timeMs);
  void forgetBeyondLimit();

  size_t limit_;
  EntryList entries_;  // most recently active first
  std::unordered_map<std::string, Iter> byMac_;
  std::unordered_map<PeerAddress, Iter, PeerAddressHash> byAddress_;
  uint64_t forgotten_ = 0;
  uint64_t bootedAgain_ = 0;
  uint64_t reports_[2] = {};
  uint64_t heldBoots_ = 0;
};

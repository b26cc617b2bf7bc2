#include "tracking/install_book.h"

#include <algorithm>
#include <iterator>

namespace {
using Entry = InstallBook::Entry;

bool installerOrLater(InstallStage s) {
  return s == InstallStage::Installer || s == InstallStage::Installing ||
         s == InstallStage::BootedAgain;
}

void setStage(Entry& e, InstallStage stage, int64_t timeMs) {
  if (e.stage == stage) return;
  const bool roundStarts = !installerOrLater(e.stage) || e.stage == InstallStage::BootedAgain;
  if (roundStarts && (stage == InstallStage::Installer || stage == InstallStage::Installing))
    e.installerMs = timeMs;
  e.stage = stage;
  e.sinceMs = timeMs;
}

// Stages only go forward, except that a machine that booted again starts its next round.
void raise(Entry& e, InstallStage target, int64_t timeMs) {
  // An installer file fetched during Installing does not pull the stage back, but after
  // BootedAgain it starts the next round at Installer.
  if (target == InstallStage::Installer && e.stage != InstallStage::Installing)
    setStage(e, target, timeMs);
  else if (target == InstallStage::Installing)
    setStage(e, target, timeMs);
}

bool linksKickstart(int status) {
  return status == 200 || status == 206 || status == 304;
}
bool succeeded(int status) {
  return status >= 200 && status < 400;
}

// The stage a request from the entry's own address leads to, and what it counts.
void advance(Entry& e, const Sighting& s) {
  const bool ok = succeeded(s.status);
  switch (s.kind) {
    case RequestKind::Kickstart:
      if (linksKickstart(s.status)) raise(e, InstallStage::Installer, s.timeMs);
      break;
    case RequestKind::InstallerFile:
      if (ok) raise(e, InstallStage::Installer, s.timeMs);
      break;
    case RequestKind::Package:
      if (ok) ++e.packages;
      [[fallthrough]];
    case RequestKind::Repository:
      if (ok) raise(e, InstallStage::Installing, s.timeMs);
      break;
    default:
      break;
  }
  if (ok && s.kind != RequestKind::BootFile && s.kind != RequestKind::Other) e.bootFilesInARow = 0;
  if (ok && !s.os.empty() && s.kind != RequestKind::Other) e.os.assign(s.os);
}
}  // namespace

bool InstallBook::Entry::isMachine() const {
  if (shared) return false;
  if (mac) return kickstart || address.has_value();
  return installerOrLater(stage);
}

std::string_view stageName(InstallStage stage) {
  switch (stage) {
    case InstallStage::None:
      return "";
    case InstallStage::Answered:
      return "answered";
    case InstallStage::Installer:
      return "installer";
    case InstallStage::Installing:
      return "installing";
    case InstallStage::Quiet:
      return "quiet";
    case InstallStage::BootedAgain:
      return "booted-again";
    case InstallStage::Stuck:
      return "stuck";
    case InstallStage::Installed:
      return "installed";
    case InstallStage::Failed:
      return "failed";
  }
  return "";
}

void InstallBook::apply(const Sighting& s) {
  if (s.outcome != InstallStage::None)
    applyOutcome(s);
  else if (s.kind == RequestKind::BootQuery)
    applyBootAnswer(s);
  else
    applyFromAddress(s);
  forgetBeyondLimit();
}

// The query came from Pixiecore: only the MAC it names is touched, and its own address is
// Pixiecore's, never a machine's.
void InstallBook::applyBootAnswer(const Sighting& s) {
  if (s.status != 200 || s.mac.empty()) return;
  if (s.address) touch(markShared(*s.address, s.timeMs), s.timeMs);
  Iter e = entryOfMac(s.mac, s.timeMs);
  ++e->bootAnswers;
  e->kickstart = s.kickstartNamed;
  if (!s.os.empty()) e->os.assign(s.os);  // the OS the answer offered
  const bool newBoot = e->bootAnswers == 1 || s.timeMs - e->bootMs >= kBootBurstMs;
  if (e->stage == InstallStage::Installed || e->stage == InstallStage::Failed) {
    // Its record is gone: an admin re-armed it, and a new round begins.
    e->bootMs = s.timeMs;
    setStage(*e, InstallStage::Answered, s.timeMs);
  } else if (newBoot) {
    e->bootMs = s.timeMs;
    if (installerOrLater(e->stage)) {
      ++e->bootsAgain;
      ++bootedAgain_;
      setStage(*e, InstallStage::BootedAgain, s.timeMs);
    } else if (e->stage == InstallStage::None) {
      setStage(*e, InstallStage::Answered, s.timeMs);
    }
  }
  touch(e, s.timeMs);
}

// A recorded report names its MAC; a held boot answer came from Pixiecore, as every boot query.
void InstallBook::applyOutcome(const Sighting& s) {
  if (s.mac.empty()) return;
  // A held boot query is Pixiecore's too: its address is never a machine's.
  if (s.kind == RequestKind::BootQuery && s.address)
    touch(markShared(*s.address, s.timeMs), s.timeMs);
  Iter e = entryOfMac(s.mac, s.timeMs);
  e->kickstart = true;  // only a MAC with a kickstart has a record
  if (s.kind == RequestKind::BootQuery) {
    ++e->bootAnswers;
    ++heldBoots_;
  } else {
    ++reports_[s.outcome == InstallStage::Failed ? 1 : 0];
  }
  setStage(*e, s.outcome, s.timeMs);
  touch(e, s.timeMs);
}

void InstallBook::applyFromAddress(const Sighting& s) {
  if (!s.address) return;
  const bool ok = succeeded(s.status);
  Iter e = s.kind == RequestKind::Kickstart && linksKickstart(s.status)
               ? linkKickstart(s.mac, *s.address, s.timeMs)
               : entryOfAddress(*s.address, s.timeMs);
  if (ok && s.kind == RequestKind::BootFile && !e->shared &&
      ++e->bootFilesInARow > kBootFilesOfOneMachine)
    e = markShared(*s.address, s.timeMs);
  ++e->requests;
  e->bodyBytes += s.bodyBytes;
  if (ok && s.kind == RequestKind::BootFile) e->bootFiles = true;
  if (!e->shared) advance(*e, s);
  e->lastRequestMs = s.timeMs;
  touch(e, s.timeMs);
}

InstallBook::Iter InstallBook::linkKickstart(std::string_view mac, const PeerAddress& address,
                                             int64_t timeMs) {
  auto m = byMac_.find(std::string(mac));
  auto a = byAddress_.find(address);
  if (a != byAddress_.end()) {
    Iter held = a->second;
    if (held->shared || (m != byMac_.end() && m->second == held)) return held;
    if (!held->mac) {
      // What the address did before the link was this machine's doing.
      if (m == byMac_.end()) {
        held->mac.emplace(mac);
        byMac_.emplace(std::string(mac), held);
        return held;
      }
      absorb(m->second, held);
    } else if (timeMs - held->lastRequestMs < kQuietAfterMs) {
      // Two machines' kickstarts from one address at once: a host that serves several.
      return markShared(address, timeMs);
    }
    // Else the machine that had the address went quiet: from now on it is this one's.
  }
  Iter e = m != byMac_.end() ? m->second : entryOfMac(mac, timeMs);
  placeAt(e, address);
  return e;
}

// The address is nobody's from now on. A machine linked to it keeps what it did so far, and
// loses the link; what the address did without a MAC stays the address's.
InstallBook::Iter InstallBook::markShared(const PeerAddress& address, int64_t timeMs) {
  if (auto a = byAddress_.find(address); a != byAddress_.end()) {
    Iter held = a->second;
    if (!held->mac) {
      held->shared = true;
      return held;
    }
    held->address.reset();
    byAddress_.erase(a);
  }
  Iter e = fresh(timeMs);
  e->shared = true;
  placeAt(e, address);
  return e;
}

InstallBook::Iter InstallBook::entryOfMac(std::string_view mac, int64_t timeMs) {
  std::string key(mac);
  if (auto it = byMac_.find(key); it != byMac_.end()) return it->second;
  Iter e = fresh(timeMs);
  e->mac = key;
  byMac_.emplace(std::move(key), e);
  return e;
}

InstallBook::Iter InstallBook::entryOfAddress(const PeerAddress& address, int64_t timeMs) {
  if (auto it = byAddress_.find(address); it != byAddress_.end()) return it->second;
  Iter e = fresh(timeMs);
  placeAt(e, address);
  return e;
}

InstallBook::Iter InstallBook::fresh(int64_t timeMs) {
  Entry& e = entries_.emplace_front();
  e.firstMs = e.lastMs = e.sinceMs = timeMs;
  return entries_.begin();
}

// Moves an entry to an address and drops its old link, but only if that link still points here. A
// previous owner of the new address keeps it in its own field while the map now names this entry,
// so every removal compares iterators first.
void InstallBook::placeAt(Iter e, const PeerAddress& address) {
  if (e->address) {
    auto old = byAddress_.find(*e->address);
    if (old != byAddress_.end() && old->second == e) byAddress_.erase(old);
  }
  e->address = address;
  byAddress_[address] = e;
}

// `from` is an address without a MAC; its history joins `into`, and it goes.
void InstallBook::absorb(Iter into, Iter from) {
  into->requests += from->requests;
  into->bodyBytes += from->bodyBytes;
  into->packages += from->packages;
  into->firstMs = std::min(into->firstMs, from->firstMs);
  into->lastMs = std::max(into->lastMs, from->lastMs);
  into->lastRequestMs = std::max(into->lastRequestMs, from->lastRequestMs);
  into->bootFiles |= from->bootFiles;
  if (into->os.empty()) into->os = from->os;
  if (from->stage == InstallStage::Installer || from->stage == InstallStage::Installing) {
    const int64_t roundBefore = into->installerMs;
    raise(*into, from->stage, from->sinceMs);
    // The round began with the address's first installer request, not its last stage.
    if (into->installerMs != roundBefore) into->installerMs = from->installerMs;
  }
  if (from->address) {
    auto it = byAddress_.find(*from->address);
    if (it != byAddress_.end() && it->second == from) byAddress_.erase(it);
  }
  entries_.erase(from);
}

void InstallBook::touch(Iter e, int64_t timeMs) {
  // The maximum keeps lastMs from going back when a sighting carries an earlier time; list order
  // follows the order of calls instead.
  e->lastMs = std::max(e->lastMs, timeMs);
  entries_.splice(entries_.begin(), entries_, e);
}

void InstallBook::forgetBeyondLimit() {
  while (entries_.size() > limit_) {
    Iter last = std::prev(entries_.end());
    if (last->mac) {
      auto it = byMac_.find(*last->mac);
      if (it != byMac_.end() && it->second == last) byMac_.erase(it);
    }
    if (last->address) {
      auto it = byAddress_.find(*last->address);
      if (it != byAddress_.end() && it->second == last) byAddress_.erase(it);
    }
    entries_.erase(last);
    ++forgotten_;
  }
}

namespace {
MachineView viewOf(const Entry& e, int64_t nowMs, int64_t quietAfterMs) {
  MachineView v;
  v.mac = e.mac;
  if (e.address) v.address = e.address->text();
  v.stage = e.stage;
  v.stageSinceMs = e.sinceMs;
  // Until its record says when: the report, or the first answer that held it here.
  if (e.stage == InstallStage::Installed || e.stage == InstallStage::Failed)
    v.outcomeMs = e.sinceMs;
  if ((e.stage == InstallStage::Installer || e.stage == InstallStage::Installing) &&
      nowMs - e.lastMs >= quietAfterMs) {
    // Quiet since its last request.
    v.stage = InstallStage::Quiet;
    v.stageSinceMs = e.lastMs;
  } else if (e.stage == InstallStage::Answered && nowMs - e.sinceMs >= quietAfterMs) {
    // Answered long ago and the installer never started: stuck since the answer.
    v.stage = InstallStage::Stuck;
  }
  if (e.installerMs >= 0) v.installMs = std::max<int64_t>(0, e.lastRequestMs - e.installerMs);
  v.bootAnswers = e.bootAnswers;
  v.bootsAfterInstaller = e.bootsAgain;
  v.kickstart = e.kickstart;
  v.os = e.os;
  v.firstSeenMs = e.firstMs;
  v.lastSeenMs = e.lastMs;
  v.requests = e.requests;
  v.bodyBytes = e.bodyBytes;
  v.packages = e.packages;
  return v;
}

UnlinkedAnswer unlinkedOf(const Entry& e) {
  return {*e.mac, e.os, e.bootAnswers, e.firstMs, e.lastMs};
}
}  // namespace

BookView InstallBook::view(int64_t nowMs, int64_t quietAfterMs, size_t rows) const {
  BookView out;
  out.forgotten = forgotten_;
  out.bootedAgain = bootedAgain_;
  out.reports[0] = reports_[0];
  out.reports[1] = reports_[1];
  out.heldBoots = heldBoots_;
  for (const Entry& e : entries_) {
    if (e.isMachine()) {
      MachineView v = viewOf(e, nowMs, quietAfterMs);
      ++out.countByStage[static_cast<size_t>(v.stage)];
      ++out.machineCount;
      if (out.machines.size() < rows) out.machines.push_back(std::move(v));
    } else if (e.isUnlinkedAnswer()) {
      ++out.unlinkedCount;
      if (out.unlinked.size() < rows) out.unlinked.push_back(unlinkedOf(e));
    } else {
      if (e.bootFiles) ++out.bootFileSources;
      if (e.shared) ++out.sharedAddresses;
    }
  }
  return out;
}

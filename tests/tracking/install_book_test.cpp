// The stage rules of install tracking: requests, with their source addresses, statuses and
// times, go in as they ended; machines, their stages and links come out.
#include "tracking/install_book.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {
// boot() sends every boot query from this address, so the table's cases count it among the shared
// addresses once a query has been applied.
constexpr const char* kPixiecore = "10.0.0.1";
// Ends in a slash because tree() appends the rest of the path directly. Its last directory is the
// name expected as the machine's os.
constexpr const char* kOs = "/netinstall/Fedora-43/";

// One request as it ended. The fields with defaults come last, so the helpers below can leave them
// out.
struct Step {
  // Seconds on the case's own clock, turned into milliseconds when the step is applied. The steps
  // of a case are listed in time order.
  int64_t second;
  const char* from;  // the request's source address
  std::string path;
  // Failed requests matter too: in the repository case the package answered 404 raises the
  // requests to r5, while the packages stay at p2.
  int status = 200;
  bool kickstartNamed = true;  // a boot query: whether its answer named a kickstart
};

// One history and the view expected from it. The two settings at the end have defaults, so a case
// names them only when it tests the threshold or the limit.
struct Case {
  const char* name;
  std::vector<Step> steps;
  // The moment of the view, which decides who is quiet or stuck. In the stuck case it is 600:
  // "aa", first answered at 0, has waited the full 600 s, while "cc", answered at 1, has waited
  // 599 s and is still answered.
  int64_t nowSecond;
  std::vector<std::string> machines;  // most recently active first, as line() writes them
  std::string totals;                 // as totals() writes them
  // Reaching the threshold is enough. With 60 and a view at 62, a machine last seen at 2 is quiet
  // (62 - 2 = 60), and one last seen at 40 is not.
  int64_t quietAfterSeconds = 600;
  // The last case sets 4. "bb", last active at 1, is forgotten there, though "aa" was seen
  // earlier: the kickstart fetch at 2 made "aa" the more recent of the two.
  size_t limit = kTrackedLimit;
};

// "mac@address stage boots/after-installer r<requests> p<packages>", "-" for what is unknown.
std::string line(const MachineView& m) {
  // Times, bytes and the os are not part of this text; TimesAndOsOfALinkedMachine checks them.
  return (m.mac ? *m.mac : "-") + "@" + (m.address ? *m.address : "-") + " " +
         std::string(stageName(m.stage)) + " " + std::to_string(m.bootAnswers) + "/" +
         std::to_string(m.bootsAfterInstaller) + " r" + std::to_string(m.requests) + " p" +
         std::to_string(m.packages);
}

// The counts beside the rows: "machines=N <stage>=N... unlinked=N sources=N shared=N
// forgotten=N again=N", stages left out where none are.
std::string totals(const BookView& v) {
  std::string out = "machines=" + std::to_string(v.machineCount);
  // The order of kCountedStages is the order of the stages in the expected strings, so changing it
  // means rewriting those strings.
  for (InstallStage s : kCountedStages)
    if (const size_t n = v.countByStage[size_t(s)])
      out += " " + std::string(stageName(s)) + "=" + std::to_string(n);
  return out + " unlinked=" + std::to_string(v.unlinkedCount) +
         " sources=" + std::to_string(v.bootFileSources) +
         " shared=" + std::to_string(v.sharedAddresses) +
         " forgotten=" + std::to_string(v.forgotten) + " again=" + std::to_string(v.bootedAgain);
}

// The source is the Pixiecore host, not the machine that boots, so a boot query tells the
// machine's mac but not its address. That is why a machine with boot queries alone is expected as
// "aa@-".
Step boot(int64_t s, const std::string& mac, bool kickstartNamed = true) {
  return {s, kPixiecore, "/v1/boot/" + mac, 200, kickstartNamed};
}
// The one step that carries both a mac and the machine's own address, which makes it the link
// between the two. The expected rows show that 200, 206 and 304 link and that 404 doesn't.
Step kickstart(int64_t s, const char* from, const std::string& mac, int status = 200) {
  return {s, from, "/kickstarts/" + mac + ".ks", status};
}
// Installer tree requests carry an address but no mac, so the book has to find their machine
// through the address.
Step tree(int64_t s, const char* from, const std::string& below, int status = 200) {
  return {s, from, kOs + below, status};
}

const Case kCases[] = {
    {"requests before the link belong to the machine",
     {boot(0, "aa"), tree(1, "10.0.0.5", "images/pxeboot/vmlinuz"),
      tree(2, "10.0.0.5", "images/pxeboot/initrd.img"), kickstart(5, "10.0.0.5", "aa"),
      tree(6, "10.0.0.5", ".treeinfo")},
     10,
     {"aa@10.0.0.5 installer 1/0 r4 p0"},
     "machines=1 installer=1 unlinked=0 sources=0 shared=1 forgotten=0 again=0"},
    {"installing with repository metadata and packages",
     {boot(0, "aa"), kickstart(1, "10.0.0.5", "aa"), tree(2, "10.0.0.5", "repodata/repomd.xml"),
      tree(3, "10.0.0.5", "Packages/b/bash-5.2.rpm"), tree(4, "10.0.0.5", "Packages/z/zsh.rpm"),
      tree(5, "10.0.0.5", "Packages/missing.rpm", 404)},
     10,
     {"aa@10.0.0.5 installing 1/0 r5 p2"},
     "machines=1 installing=1 unlinked=0 sources=0 shared=1 forgotten=0 again=0"},
    {"an address with nothing but boot files is a source, not a machine",
     {boot(0, "aa"), tree(1, kPixiecore, "images/pxeboot/vmlinuz"),
      tree(2, kPixiecore, "images/pxeboot/initrd.img"), boot(3, "bb"),
      tree(4, kPixiecore, "images/pxeboot/vmlinuz")},
     10,
     {"bb@- answered 1/0 r0 p0", "aa@- answered 1/0 r0 p0"},
     "machines=2 answered=2 unlinked=0 sources=1 shared=1 forgotten=0 again=0"},
    {"an installer without a kickstart is known by its address",
     {tree(1, "10.0.0.8", "images/pxeboot/vmlinuz"), tree(2, "10.0.0.8", ".treeinfo"),
      tree(3, "10.0.0.8", "images/install.img")},
     10,
     {"-@10.0.0.8 installer 0/0 r3 p0"},
     "machines=1 installer=1 unlinked=0 sources=0 shared=0 forgotten=0 again=0"},
    {"a machine answered without a kickstart is counted once, by its address",
     {boot(0, "ee", false), tree(20, "10.0.0.9", ".treeinfo"),
      tree(21, "10.0.0.9", "repodata/repomd.xml"), tree(22, "10.0.0.9", "Packages/a.rpm"),
      // Answered without one, then its kickstart fetched after all: linked, a machine. "ee"
      // stays unlinked, never a machine and never stuck.
      boot(650, "ff", false), kickstart(651, "10.0.0.4", "ff")},
     700,
     {"ff@10.0.0.4 installer 1/0 r1 p0", "-@10.0.0.9 quiet 0/0 r3 p1"},
     "machines=2 installer=1 quiet=1 unlinked=1 sources=0 shared=1 forgotten=0 again=0"},
    {"an address goes to the next machine once the one before went quiet",
     {boot(0, "aa"), kickstart(1, "10.0.0.9", "aa"), tree(2, "10.0.0.9", "Packages/a.rpm"),
      boot(700, "bb"), kickstart(701, "10.0.0.9", "bb"), tree(702, "10.0.0.9", ".treeinfo")},
     710,
     {"bb@10.0.0.9 installer 1/0 r2 p0", "aa@10.0.0.9 quiet 1/0 r2 p1"},
     "machines=2 installer=1 quiet=1 unlinked=0 sources=0 shared=1 forgotten=0 again=0"},
    {"a second machine's kickstart while the first is active: the address is shared",
     {boot(0, "aa"), kickstart(1, "10.0.0.9", "aa"), tree(2, "10.0.0.9", "Packages/a.rpm"),
      boot(20, "bb"), kickstart(21, "10.0.0.9", "bb"), tree(22, "10.0.0.9", "Packages/b.rpm"),
      kickstart(23, "10.0.0.9", "aa")},
     30,
     {"bb@- answered 1/0 r0 p0", "aa@- installing 1/0 r2 p1"},
     "machines=2 answered=1 installing=1 unlinked=0 sources=0 shared=2 forgotten=0 again=0"},
    {"the Pixiecore host fetching a kickstart links nothing",
     {boot(0, "aa"), kickstart(5, kPixiecore, "aa"), tree(6, kPixiecore, ".treeinfo"),
      kickstart(30, "10.0.0.5", "aa"), tree(31, "10.0.0.5", "Packages/a.rpm"), boot(40, "bb"),
      tree(41, kPixiecore, "images/pxeboot/vmlinuz"),
      tree(42, kPixiecore, "images/pxeboot/initrd.img")},
     50,
     {"bb@- answered 1/0 r0 p0", "aa@10.0.0.5 installing 1/0 r2 p1"},
     "machines=2 answered=1 installing=1 unlinked=0 sources=1 shared=1 forgotten=0 again=0"},
    {"more boot files than two boots need: a source of several machines, never linked",
     {boot(0, "aa"), tree(1, "10.0.0.2", "images/pxeboot/vmlinuz"),
      tree(2, "10.0.0.2", "images/pxeboot/initrd.img"), boot(3, "bb"),
      tree(4, "10.0.0.2", "images/pxeboot/vmlinuz"),
      tree(5, "10.0.0.2", "images/pxeboot/initrd.img"), boot(6, "cc"),
      tree(7, "10.0.0.2", "images/pxeboot/vmlinuz"),
      // One machine fetching its kernel and initrd twice is still one machine.
      boot(8, "dd"), tree(9, "10.0.0.8", "images/pxeboot/vmlinuz"),
      tree(10, "10.0.0.8", "images/pxeboot/initrd.img"),
      tree(11, "10.0.0.8", "images/pxeboot/vmlinuz"),
      tree(12, "10.0.0.8", "images/pxeboot/initrd.img"), kickstart(13, "10.0.0.8", "dd"),
      kickstart(14, "10.0.0.2", "aa"), kickstart(20, "10.0.0.5", "aa")},
     30,
     {"aa@10.0.0.5 installer 1/0 r1 p0", "dd@10.0.0.8 installer 1/0 r5 p0",
      "cc@- answered 1/0 r0 p0", "bb@- answered 1/0 r0 p0"},
     "machines=4 answered=2 installer=2 unlinked=0 sources=1 shared=2 forgotten=0 again=0"},
    {"a kickstart answered 404 links nothing",
     {boot(0, "aa"), kickstart(1, "10.0.0.7", "aa", 404), tree(2, "10.0.0.7", "readme.txt")},
     10,
     {"aa@- answered 1/0 r0 p0"},
     "machines=1 answered=1 unlinked=0 sources=0 shared=1 forgotten=0 again=0"},
    {"206 and 304 link as 200 does",
     {boot(0, "aa"), kickstart(1, "10.0.0.7", "aa", 206), boot(2, "bb"),
      kickstart(3, "10.0.0.6", "bb", 304)},
     10,
     {"bb@10.0.0.6 installer 1/0 r1 p0", "aa@10.0.0.7 installer 1/0 r1 p0"},
     "machines=2 installer=2 unlinked=0 sources=0 shared=1 forgotten=0 again=0"},
    {"quiet once the threshold has passed since the last request, not before",
     {boot(0, "aa"), kickstart(1, "10.0.0.5", "aa"), tree(2, "10.0.0.5", "Packages/a.rpm"),
      boot(3, "bb"), kickstart(4, "10.0.0.6", "bb"), tree(40, "10.0.0.6", "Packages/b.rpm")},
     62,
     {"bb@10.0.0.6 installing 1/0 r2 p1", "aa@10.0.0.5 quiet 1/0 r2 p1"},
     "machines=2 installing=1 quiet=1 unlinked=0 sources=0 shared=1 forgotten=0 again=0",
     60},
    {"quiet counts from the last request, not from the start of the stage",
     {boot(0, "aa"), kickstart(1, "10.0.0.5", "aa"), tree(2, "10.0.0.5", "Packages/a.rpm"),
      boot(3, "bb"), kickstart(4, "10.0.0.6", "bb"), tree(100, "10.0.0.5", "Packages/b.rpm"),
      tree(101, "10.0.0.6", ".treeinfo")},
     130,
     {"bb@10.0.0.6 installer 1/0 r2 p0", "aa@10.0.0.5 installing 1/0 r3 p2"},
     "machines=2 installer=1 installing=1 unlinked=0 sources=0 shared=1 forgotten=0 again=0",
     60},
    {"installing stays installing on installer files and its kickstart again",
     {boot(0, "aa"), kickstart(1, "10.0.0.5", "aa"), tree(2, "10.0.0.5", "Packages/a.rpm"),
      tree(3, "10.0.0.5", ".treeinfo"), tree(4, "10.0.0.5", "images/install.img"),
      kickstart(5, "10.0.0.5", "aa")},
     10,
     {"aa@10.0.0.5 installing 1/0 r5 p1"},
     "machines=1 installing=1 unlinked=0 sources=0 shared=1 forgotten=0 again=0"},
    {"installing reached before the link stays when the kickstart links it",
     {boot(0, "aa"), tree(1, "10.0.0.5", ".treeinfo"), tree(2, "10.0.0.5", "repodata/repomd.xml"),
      kickstart(3, "10.0.0.5", "aa")},
     10,
     {"aa@10.0.0.5 installing 1/0 r3 p0"},
     "machines=1 installing=1 unlinked=0 sources=0 shared=1 forgotten=0 again=0"},
    {"installing stays when installer requests of a new address are merged in",
     {boot(0, "aa"), kickstart(1, "10.0.0.5", "aa"), tree(2, "10.0.0.5", "Packages/a.rpm"),
      tree(3, "10.0.0.6", ".treeinfo"), kickstart(4, "10.0.0.6", "aa")},
     10,
     {"aa@10.0.0.6 installing 1/0 r4 p1"},
     "machines=1 installing=1 unlinked=0 sources=0 shared=1 forgotten=0 again=0"},
    {"answered for the quiet time without starting the installer: stuck, however often it asks",
     {boot(0, "aa"), boot(1, "cc"), boot(2, "bb"), kickstart(3, "10.0.0.5", "bb"), boot(500, "aa")},
     600,
     {"aa@- stuck 2/0 r0 p0", "bb@10.0.0.5 installer 1/0 r1 p0", "cc@- answered 1/0 r0 p0"},
     "machines=3 answered=1 installer=1 stuck=1 unlinked=0 sources=0 shared=1 forgotten=0 "
     "again=0"},
    {"booted again counts boots: a burst of queries within a minute is one",
     {boot(0, "aa"), kickstart(1, "10.0.0.5", "aa"), tree(2, "10.0.0.5", "Packages/a.rpm"),
      boot(900, "aa"), boot(901, "aa"), boot(902, "aa"), boot(1000, "aa"),
      // The next kickstart fetch starts a new round at installer.
      boot(1002, "cc"), kickstart(1003, "10.0.0.6", "cc"), boot(1100, "cc"),
      kickstart(1105, "10.0.0.6", "cc"),
      // The queries of the boot that fetched the kickstart are no boot again.
      boot(1200, "dd"), kickstart(1201, "10.0.0.7", "dd"), boot(1202, "dd")},
     1210,
     {"dd@10.0.0.7 installer 2/0 r1 p0", "cc@10.0.0.6 installer 2/1 r2 p0",
      "aa@10.0.0.5 booted-again 5/2 r2 p1"},
     "machines=3 installer=2 booted-again=1 unlinked=0 sources=0 shared=1 forgotten=0 again=3"},
    {"at the limit the least recently active is forgotten",
     {boot(0, "aa"), boot(1, "bb"), kickstart(2, "10.0.0.5", "aa"), boot(3, "cc"),
      tree(4, "10.0.0.9", "images/pxeboot/vmlinuz")},
     10,
     {"cc@- answered 1/0 r0 p0", "aa@10.0.0.5 installer 1/0 r1 p0"},
     "machines=2 answered=1 installer=1 unlinked=0 sources=1 shared=1 forgotten=1 again=0",
     600,
     4},
};

// Sends each case's steps through senseOfPath and InstallBook::apply, then compares the view as
// text. Paths are classified by the real function, so a change in senseOfPath can fail cases here
// as well as in PathsOfAnInstall.
TEST(InstallBook, StageRules) {
  for (const Case& c : kCases) {
    // Names the case in a failure message, as all cases share the same expectations. These don't
    // stop the test, so the remaining cases still run.
    SCOPED_TRACE(c.name);
    // A new book for each case keeps machines, shared addresses and the forgotten and again counts
    // from carrying over.
    InstallBook book(c.limit);
    for (const Step& s : c.steps) {
      const RequestSense sense = senseOfPath(s.path);
      // Starts from the defaults and sets only what the table describes; body sizes are left to
      // the next test.
      Sighting sighting;
      sighting.timeMs = s.second * 1000;
      sighting.kind = sense.kind;
      sighting.mac = sense.mac;
      sighting.os = sense.os;
      sighting.address = PeerAddress::parse(s.from);
      sighting.status = s.status;
      sighting.kickstartNamed = s.kickstartNamed;
      book.apply(sighting);
    }
    // The quiet threshold is passed to the view alone; apply() is given no such value.
    const BookView view = book.view(c.nowSecond * 1000, c.quietAfterSeconds * 1000);
    std::vector<std::string> got;
    for (const MachineView& m : view.machines) got.push_back(line(m));
    // Order counts as well: the vectors match only if the most recently active machine comes
    // first.
    EXPECT_EQ(got, c.machines);
    EXPECT_EQ(totals(view), c.totals);
    // Holds for the default limit too, but bites in the last case, where the steps bring in more
    // than the book may keep.
    EXPECT_LE(book.size(), c.limit);
  }
}

// Follows one machine from boot query to first package and checks the fields that line() leaves
// out: times, os, bytes and the length of the install.
TEST(InstallBook, TimesAndOsOfALinkedMachine) {
  InstallBook book;
  const auto at = [&](int64_t second, const char* from, const std::string& path, bool boot) {
    const RequestSense sense = senseOfPath(path);
    // The values go in by position, so this depends on the field order of Sighting. The last three
    // are the status, kickstartNamed and a body of 1000 bytes.
    Sighting s{second * 1000, sense.kind, sense.mac, sense.os, PeerAddress::parse(from),
               200,           true,       1000};
    // A boot query goes in without an address here, so the book also has to accept a sighting that
    // lacks one.
    if (boot) s.address.reset();
    book.apply(s);
  };
  at(100, kPixiecore, "/v1/boot/aa", true);
  at(101, "10.0.0.5", kOs + std::string("images/pxeboot/vmlinuz"), false);
  at(110, "10.0.0.5", "/kickstarts/aa.ks", false);
  at(130, "10.0.0.5", kOs + std::string("Packages/x.rpm"), false);
  const BookView v = book.view(140'000, kQuietAfterMs, 10);
  // An assertion that ends the test, because the next line would index an empty vector if no
  // machine were found.
  ASSERT_EQ(v.machines.size(), 1u);
  const MachineView& m = v.machines[0];
  // The boot query at 100 s is the first sign of the machine, although it came before any address
  // was known.
  EXPECT_EQ(m.firstSeenMs, 100'000);
  EXPECT_EQ(m.lastSeenMs, 130'000);
  // The stage began with the package at 130 s, the first request of the installing stage, so it
  // equals the last-seen time here.
  EXPECT_EQ(m.stageSinceMs, 130'000);
  // Comes from the tree paths, as neither the boot query nor the kickstart path names an os.
  EXPECT_EQ(m.os, "Fedora-43");
  // Three requests of 1000 bytes each: the kernel, the kickstart and the package. The boot answer
  // had 1000 bytes as well and is not counted.
  EXPECT_EQ(m.bodyBytes, 3000u);
  EXPECT_TRUE(m.kickstart);
  // 130 s less 110 s; the boot query and the kernel fetch before the kickstart are left out.
  EXPECT_EQ(m.installMs, 20'000);  // from the kickstart to the last package
  EXPECT_EQ(v.countByStage[size_t(InstallStage::Installing)], 1u);
}

// After a restart with every machine installed, Pixiecore's queries are all held answers: its
// address is still never a machine's, so an admin's kickstart fetch from there links nothing.
TEST(InstallBook, HeldBootQueriesComeFromPixiecoreToo) {
  InstallBook book;
  // A held answer has status 404 and an outcome. Despite the status it must count as a boot answer
  // and mark its source address as shared.
  Sighting held{1000, RequestKind::BootQuery, "aa", "", PeerAddress::parse(kPixiecore), 404};
  // Set by name, as the positional values above stop at the status.
  held.outcome = InstallStage::Installed;
  book.apply(held);
  // A successful kickstart fetch would normally link its address to "bb". Coming from the address
  // of the held query it must create no machine, so the view below has "aa" alone.
  book.apply({2000, RequestKind::Kickstart, "bb", "", PeerAddress::parse(kPixiecore), 200});
  const BookView v = book.view(3000, kQuietAfterMs);
  ASSERT_EQ(v.machines.size(), 1u);
  // The stage is the outcome given with the held query, and "1/0" shows that the query was counted
  // as a boot answer.
  EXPECT_EQ(line(v.machines[0]), "aa@- installed 1/0 r0 p0");
  EXPECT_EQ(v.sharedAddresses, 1u);
}

// Checks senseOfPath by itself, mostly at the edges between kinds. Slashes at the end of a mac are
// dropped, and an empty mac or a kickstart in a subdirectory is Other. Repository files are
// recognised below a further directory such as AppStream too.
TEST(RequestKinds, PathsOfAnInstall) {
  const struct {
    const char* path;
    RequestKind kind;
    const char* mac;
    // Filled for a path below an os directory even when its kind is Other, as for EULA, but empty
    // for the bare directory path "/netinstall/F".
    const char* os;
  } cases[] = {
      {"/v1/boot/52:54:00:12:34:56", RequestKind::BootQuery, "52:54:00:12:34:56", ""},
      {"/v1/boot/aa//", RequestKind::BootQuery, "aa", ""},
      {"/v1/boot/", RequestKind::Other, "", ""},
      {"/kickstarts/52:54:00:12:34:56.ks", RequestKind::Kickstart, "52:54:00:12:34:56", ""},
      {"/kickstarts/x/aa.ks", RequestKind::Other, "", ""},
      {"/kickstarts/.ks", RequestKind::Other, "", ""},
      {"/netinstall/F/.treeinfo", RequestKind::InstallerFile, "", "F"},
      {"/netinstall/F/images/install.img", RequestKind::InstallerFile, "", "F"},
      {"/netinstall/F/images/pxeboot/vmlinuz", RequestKind::BootFile, "", "F"},
      {"/netinstall/F/repodata/repomd.xml", RequestKind::Repository, "", "F"},
      {"/netinstall/F/AppStream/repodata/x.xml.zst", RequestKind::Repository, "", "F"},
      {"/netinstall/F/Packages/b/bash.rpm", RequestKind::Package, "", "F"},
      {"/netinstall/F/EULA", RequestKind::Other, "", "F"},
      {"/netinstall/F", RequestKind::Other, "", ""},
      {"/other", RequestKind::Other, "", ""},
  };
  for (const auto& c : cases) {
    // Puts the path into a failure message, since the three comparisons below are the same for all
    // rows.
    SCOPED_TRACE(c.path);
    const RequestSense s = senseOfPath(c.path);
    EXPECT_EQ(s.kind, c.kind);
    EXPECT_EQ(s.mac, c.mac);
    EXPECT_EQ(s.os, c.os);
  }
}
}  // namespace

// The boot endpoint under "/v1/boot/": answers Pixiecore's query for one MAC address with the
// kernel, initial ramdisk and command line of the offered OS, plus the machine's kickstart when
// the kickstart root holds one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "http/routing/router.h"

struct BootConfig {
  std::string kickstartDir;
  std::string baseUrl;  // "http://host[:port]", no trailing "/"
  std::string defaultOs;
  std::vector<std::string> availableOS;  // as discovered at start-up, in byte order
  // The install state folder (boot/install_record.h); empty: install-once is off, and no
  // record is ever looked for.
  std::string installStateDir = {};
};

// `defaultOs` when the list holds it, else the list's first entry, else `defaultOs`.
std::string selectOS(const std::vector<std::string>& availableOS, const std::string& defaultOs);

// The mark a boot answer carries (Answer::setMark), so the front can count the two kinds.
// A machine held at its disk by its install record gets kBootHeld, or kBootHeldFailed when the
// record is of a failed install.
enum BootMark : uint8_t {
  kBootWithoutKickstart = 1,
  kBootWithKickstart = 2,
  kBootHeld = 3,
  kBootHeldFailed = 4,
};

// The handler for "/v1/boot/": the MAC address is the decoded path below the route. Nothing else
// of the request is used, so every method gets the same answer (HEAD without the body).
RouteHandler bootHandler(BootConfig config);

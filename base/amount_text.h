// Numbers written for people: whole numbers with thousands separators, byte amounts in decimal
// units. The service manager's status line shows them.
#pragma once

#include <cstdint>
#include <string>

// "0", "999", "1,000", "18,446,744,073,709,551,615".
std::string groupedNumber(uint64_t n);

// "0 bytes", "1 byte", "999 bytes", then the largest decimal unit (kB, MB, GB, TB, PB, EB) with a
// whole number of it: "1.5 kB" below ten of the unit (one decimal, cut, not rounded), "812 GB"
// from ten on.
std::string byteAmountText(uint64_t bytes);

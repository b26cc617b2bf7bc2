// SHA-256 (FIPS 180-4), for the hashes a Content-Security-Policy names inline code by.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

std::array<uint8_t, 32> sha256(std::string_view bytes);
// Standard base64 with padding.
std::string base64(const uint8_t* bytes, size_t length);

// SHA-256 and base64 against published vectors, including the lengths whose padding takes a
// second block.
#include "base/sha256.h"

#include <gtest/gtest.h>

#include <string>

namespace {
// Writes the high four bits before the low four, so the byte 0xe3 becomes "e3" and the digest
// reads like its printed form.
std::string hex(const std::array<uint8_t, 32>& d) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : d) out += {kDigits[b >> 4], kDigits[b & 15]};
  return out;
}

// The 56-byte text cannot fit the 0x80 byte and the 8-byte length in its 64-byte block (56 + 9 =
// 65). The 64-byte text fills its block, so its padding needs one more.
TEST(Sha256, KnownDigests) {
  const struct {
    std::string text;
    const char* digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",  // 56 bytes: two blocks
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) EXPECT_EQ(hex(sha256(c.text)), c.digest) << c.text.size();
}

// Three bytes become four characters; one byte left over ends in "==", two in "=". The row
// "\xff\xfe" also checks the "/" of the alphabet and bytes above 0x7f.
TEST(Base64, PaddingByLength) {
  const struct {
    const char* text;
    const char* encoded;
  } cases[] = {{"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
               {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xff\xfe", "//4="}};
  for (const auto& c : cases) {
    const std::string t = c.text;
    EXPECT_EQ(base64(reinterpret_cast<const uint8_t*>(t.data()), t.size()), c.encoded);
  }
}
}  // namespace

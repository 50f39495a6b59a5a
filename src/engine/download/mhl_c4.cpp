/*
 * Hashes the bytes with SHA-512, then turns the 64-byte digest into a fixed count of base-58
 * digits by repeated division, filling from the right.
 */
#include "engine/download/mhl_c4.h"

#include <openssl/sha.h>

#include <array>
#include <cstdint>

namespace tandrel::download::mhl {
namespace {

constexpr std::string_view kAlphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
constexpr size_t kDigits = 88;

}  // namespace

std::string C4ID(std::string_view bytes) {
  std::array<unsigned char, SHA512_DIGEST_LENGTH> n{};
  SHA512(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), n.data());
  // Long division of the 512-bit number by 58, least significant digit first.
  std::string digits(kDigits, kAlphabet[0]);
  // Each pass divides the digest in place by 58 and writes the remainder as the next digit. rest
  // is below 58, so (rest << 8) | byte stays under 58 * 256 and fits easily.
  for (size_t pos = kDigits; pos-- > 0;) {
    uint32_t rest = 0;
    for (auto& byte : n) {
      const uint32_t cur = (rest << 8) | byte;
      byte = static_cast<unsigned char>(cur / 58);
      rest = cur % 58;
    }
    digits[pos] = kAlphabet[rest];
  }
  return "c4" + digits;
}

}  // namespace tandrel::download::mhl

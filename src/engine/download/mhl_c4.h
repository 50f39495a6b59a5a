// C4 ID (SMPTE ST 2114) of a byte string: "c4" followed by the SHA-512 digest read as one
// big-endian number, in base 58, left-padded with "1" to 88 digits (90 characters in all). The
// ASC MHL chain file names each generation file by the C4 ID of its exact bytes.
#pragma once

#include <string>
#include <string_view>

namespace tandrel::download::mhl {

std::string C4ID(std::string_view bytes);

}  // namespace tandrel::download::mhl

/*
 * Encodes through EVP_EncodeBlock chunk by chunk into one string, and derives the URL form by
 * rewriting the finished standard text.
 */
#include "shared/base/base64.h"

#include <openssl/evp.h>

#include <algorithm>

namespace nolt_shared {

std::string base64(std::string_view bytes) {
  // OpenSSL counts in int: whole groups of three bytes a call keep every
  // call's output unpadded but the last.
  constexpr std::size_t kChunkBytes = 3u << 20;
  std::string out;
  out.reserve(4 * ((bytes.size() + 2) / 3) + 1);
  // Runs once even for empty input, which adds nothing and returns an empty string.
  do {
    const std::string_view chunk = bytes.substr(0, std::min(bytes.size(), kChunkBytes));
    const std::size_t at = out.size();
    // The extra byte holds the NUL that EVP_EncodeBlock appends. Four input bytes give 4 * (6 / 3)
    // = 8 characters, so 9 are reserved and the resize below drops back to 8.
    out.resize(at + 4 * ((chunk.size() + 2) / 3) + 1);
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + at),
                                  reinterpret_cast<const unsigned char*>(chunk.data()), static_cast<int>(chunk.size()));
    out.resize(at + (n < 0 ? 0 : static_cast<std::size_t>(n)));
    bytes.remove_prefix(chunk.size());
  } while (!bytes.empty());
  return out;
}

std::string base64url(std::string_view bytes) {
  std::string out = base64(bytes);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return out;
}

}  // namespace nolt_shared

#pragma once

// Byte helpers shared by the schema tests.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <google/protobuf/message.h>

namespace nolt_wire::testing {

// "12 08" -> the two bytes 0x12 0x08. Spaces are ignored.
inline std::string unhex(std::string_view text) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  int high = -1;
  for (char c : text) {
    const int n = nibble(c);
    if (n < 0) continue;
    if (high < 0) {
      high = n;
    } else {
      out.push_back(static_cast<char>(high * 16 + n));
      high = -1;
    }
  }
  return out;
}

inline std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

using MessageFactory = std::function<std::unique_ptr<google::protobuf::Message>()>;

// Returns a factory of an M set up by `fill`.
template <typename M>
MessageFactory make(std::function<void(M&)> fill = nullptr) {
  return [fill]() {
    auto m = std::make_unique<M>();
    if (fill) fill(*m);
    return std::unique_ptr<google::protobuf::Message>(std::move(m));
  };
}

}  // namespace nolt_wire::testing

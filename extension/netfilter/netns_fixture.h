#pragma once

// Test support: network namespaces of a test's own, so privileged tests run
// their traffic and their packet-filter rules away from the machine's own
// network. Two namespaces joined by a veth pair, 198.18.0.1/30 ("client") and
// 198.18.0.2/30 ("server"), each with loopback up. Removed at destruction.

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace nolt_extension::testing {

inline constexpr const char* kClientAddress = "198.18.0.1";
inline constexpr const char* kServerAddress = "198.18.0.2";

class NetnsPair {
 public:
  // Returns the pair, or nothing with `why` set when this process may not make
  // namespaces (not root, or the kernel refuses).
  static std::optional<NetnsPair> make(const std::string& tag, std::string& why);
  ~NetnsPair();
  NetnsPair(NetnsPair&& other) noexcept;
  NetnsPair& operator=(NetnsPair&& other) noexcept;

  const std::string& client() const { return client_; }
  const std::string& server() const { return server_; }

  // Runs `fn` on a new thread that has entered the named namespace; returns
  // once it has finished. Sockets made inside stay in that namespace.
  static bool runIn(const std::string& netns, const std::function<void()>& fn);
  // Runs a tool inside the namespace (`ip netns exec`); returns its output, or
  // nothing when it failed.
  static std::optional<std::string> exec(const std::string& netns, std::vector<std::string> argv);

 private:
  NetnsPair(std::string client, std::string server) : client_(std::move(client)), server_(std::move(server)) {}
  std::string client_;
  std::string server_;
};

}  // namespace nolt_extension::testing

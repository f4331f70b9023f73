#include "helper/inventory_helper_service.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

namespace nolt_helper {
namespace {

namespace fs = std::filesystem;

TEST(InstalledHelper, WithoutAnInstallItRefusesToServe) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(fds[1], 3);
    ::execl(NOLT_INVENTORY_HELPER, NOLT_INVENTORY_HELPER, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  ::close(fds[0]);
}

// The service itself, without a connection.
std::string callService(InventoryHelperService& service, std::uint8_t method, std::string payload) {
  std::promise<std::string> answer;
  auto f = answer.get_future();
  service.handleCall(method, std::move(payload), [&answer](std::string bytes) { answer.set_value(std::move(bytes)); });
  return f.get();
}

TEST(InventoryHelperServiceTest, RefusalsAreEmptyAndFailedInventoriesAreNot) {
  const fs::path root = fs::temp_directory_path() / ("nolt-helper-svc-" + std::to_string(::getpid()));
  fs::create_directories(root);
  std::ofstream(root / "modules") << "broken\n";
  InventoryHelperService service({root.string(), (root / "dpkg").string(), root.string()});
  for (const std::int64_t kind : {0, 4, -1}) {
    EXPECT_EQ(callService(service, nolt_inspector::kCollectInventoryMethod, nolt_inspector::encodeInventoryKind(kind)),
              "");
  }
  EXPECT_EQ(callService(service, 9, ""), "");
  EXPECT_EQ(callService(service, nolt_inspector::kFingerprintExecutablesMethod, ""), "");

  const auto bytes =
      callService(service, nolt_inspector::kCollectInventoryMethod, nolt_inspector::encodeInventoryKind(3));
  nolt::v1::HostInventory inventory;
  ASSERT_TRUE(inventory.ParseFromString(bytes));
  EXPECT_EQ(inventory.status(), nolt::v1::INVENTORY_STATUS_UNAVAILABLE);
  EXPECT_EQ(inventory.status_detail(), "systemextensionsctl_output_unparsable");
  EXPECT_EQ(inventory.inventory_case(), nolt::v1::HostInventory::kSystemExtensions);
  fs::remove_all(root);
}

TEST(InventoryHelperServiceTest, InventoriesAreAnsweredInArrivalOrder) {
  const fs::path root = fs::temp_directory_path() / ("nolt-helper-order-" + std::to_string(::getpid()));
  fs::create_directories(root);
  std::vector<int> order;
  std::mutex mutex;
  {
    InventoryHelperService service({root.string(), (root / "dpkg").string(), root.string()});
    for (const int kind : {1, 3, 2}) {
      service.handleCall(nolt_inspector::kCollectInventoryMethod, nolt_inspector::encodeInventoryKind(kind),
                         [&, kind](std::string) {
                           std::lock_guard lock(mutex);
                           order.push_back(kind);
                         });
    }
  }  // the service runs what was queued before it goes
  EXPECT_EQ(order, (std::vector<int>{1, 3, 2}));
  fs::remove_all(root);
}

}  // namespace
}  // namespace nolt_helper

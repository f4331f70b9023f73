// The application's side of the helper tests: installed as <prefix>/bin/nolt
// so that the helper accepts it, it runs the client through the commands of
// its arguments and prints one line per command. Never installed for real.
//   --helper=PATH --require=PATH --timeout-ms=N --env=NAME=VALUE
//   collect:K  fp:N:PATH  pin:PATH  kill  drop

#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/clients/host_inventory/inventory_helper_client.h"

int main(int argc, char** argv) {
  nolt_app::HelperClientConfig config;
  // The default, which --require replaces and --unsigned clears; the last of them on the command
  // line wins.
  config.requirement = nolt_app::installedHelperRequirement();
  std::vector<std::string> commands;
  // Arguments are read to the end before a command runs, so an option also holds for commands
  // written ahead of it.
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.starts_with("--helper=")) {
      config.helperPath = a.substr(9);
    } else if (a.starts_with("--require=")) {
      config.requirement = nolt_shared::PeerRequirement{"org.nolt.inventory-helper", a.substr(10)};
    } else if (a == "--unsigned") {
      // With no requirement there is no executable to take an empty helper path from below.
      config.requirement.reset();
    } else if (a.starts_with("--timeout-ms=")) {
      config.inventoryTimeout = config.fingerprintTimeout = std::chrono::milliseconds(std::atoi(a.c_str() + 13));
    } else if (a.starts_with("--env=")) {
      config.environment.push_back(a.substr(6));
    } else {
      commands.push_back(a);
    }
  }
  if (config.helperPath.empty() && config.requirement) config.helperPath = config.requirement->executable;
  // One client serves the whole list, so a command meets what the previous ones left behind, as a
  // collect after a kill does.
  nolt_app::InventoryHelperClient client(config);
  for (const auto& c : commands) {
    if (c.starts_with("collect:")) {
      const auto kind = std::atoll(c.c_str() + 8);
      auto r = client.collectInventory(static_cast<nolt_inspector::InventoryKind>(kind));
      if (r) {
        std::printf("collect %lld ok %d %d\n", kind, static_cast<int>(r->inventory_case()),
                    static_cast<int>(r->status()));
      } else {
        std::printf("collect %lld fail %s\n", kind, std::string(nolt_app::rawValue(r.error())).c_str());
      }
    } else if (c.starts_with("fp:")) {
      // For fp:3:/bin/x the second colon is at 4, so n is 3 and /bin/x is sent three times in one
      // request.
      const auto colon = c.find(':', 3);
      const auto n = static_cast<std::size_t>(std::atoll(c.substr(3, colon - 3).c_str()));
      const auto r = client.fingerprintExecutables(std::vector<std::string>(n, c.substr(colon + 1)), false, false);
      if (r) {
        std::printf("fp ok %d %zu\n", r->digests_size(), r->digests(0).size());
      } else {
        std::printf("fp none\n");
      }
    } else if (c.starts_with("pin:")) {
      nolt::v1::BlockScope scope;
      std::printf("pin %s\n", client.fingerprint(c.substr(4), scope) ? "true" : "false");
    } else if (c == "kill") {
      const pid_t pid = client.helperPid();
      // The check on pid matters: kill with 0 or -1 would signal a whole group of processes.
      std::printf("kill %s\n", pid > 0 && ::kill(pid, SIGKILL) == 0 ? "done" : "none");
    } else if (c == "drop") {
      // Taken before the drop, as the pid is needed afterwards to ask whether that child is still
      // there.
      const pid_t pid = client.helperPid();
      client.dropConnection();
      // Reaped by the drop: no child of ours is left.
      std::printf("drop %s\n", pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == -1 ? "reaped" : "left");
    } else if (c == "pid") {
      std::printf("pid %d\n", static_cast<int>(client.helperPid()));
    }
    // Output to a pipe is buffered in blocks; flushing lets a reader see each result before the
    // next command starts.
    std::fflush(stdout);
  }
  return 0;
}

#include "platform/fanotify/fanotify_event_service.h"

#include <gtest/gtest.h>

namespace nolt_platform {
namespace {

EsProcess processOf(std::uint8_t token, std::optional<std::string> executable) {
  EsProcess p;
  p.auditToken[0] = token;
  p.executable.path = std::move(executable);
  return p;
}

// A file event names the process that acted: as read when it still runs,
// else as it was seen starting, also while it is ending (its image gone
// before its pidfd says so). Never another process that took its pid.
TEST(ActingProcess, IsTheOneThatActed) {
  const EsProcess started = processOf(1, "/usr/bin/curl");
  const std::optional<EsProcess> none;
  struct Case {
    const char* name;
    std::optional<EsProcess> read;
    bool ended, pidfd;
    const EsProcess* started;
    std::optional<EsProcess> actor;
  };
  const Case cases[] = {
      {"running", processOf(1, "/usr/bin/curl"), false, true, &started, processOf(1, "/usr/bin/curl")},
      {"running, never seen starting", processOf(1, "/usr/bin/cat"), false, true, nullptr,
       processOf(1, "/usr/bin/cat")},
      {"ending, its image gone", processOf(1, std::nullopt), false, true, &started, started},
      {"its image gone, the pid another's", processOf(2, std::nullopt), false, true, &started,
       processOf(2, std::nullopt)},
      {"ended", none, true, true, &started, started},
      {"ended, read as it went", processOf(1, std::nullopt), true, true, &started, started},
      {"gone before it was read", none, false, true, &started, started},
      {"ended, never seen starting", none, true, true, nullptr, none},
      {"gone, no pidfd to tell", none, false, false, &started, none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto actor = actingProcess(c.read, c.ended, c.pidfd, c.started);
    ASSERT_EQ(actor.has_value(), c.actor.has_value());
    if (!actor) continue;
    EXPECT_EQ(actor->auditToken, c.actor->auditToken);
    EXPECT_EQ(actor->executable.path, c.actor->executable.path);
  }
}

}  // namespace
}  // namespace nolt_platform

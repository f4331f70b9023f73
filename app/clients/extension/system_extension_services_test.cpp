// Activation as the daemon client sees it: the socket read from the settings
// at each activation, and failures told in the interface language.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <future>
#include <regex>
#include <thread>

#include "app/clients/extension/daemon_filter_services.h"
#include "app/clients/extension/system_extension_services.h"
#include "app/model/ui_language.h"
#include "platform/notifications/private_dbus_test_support.h"

namespace nolt_app {
namespace {

using Failure = nolt_platform::ServiceActivation::Failure;
using namespace std::chrono_literals;

// What the window must never show on this platform for a failed start.
const std::regex kMacWords("XPC|[Ss]ystem extension|系统扩展|Gatekeeper|macOS|\\bMac\\b|系统设置|System Settings");

// The interface language is shared by the whole process, so it is put back even when an ASSERT
// leaves a test early. It goes to Chinese, not to whatever was set before.
struct LanguageGuard {
  ~LanguageGuard() { setCurrentUILanguage(UILanguage::simplifiedChinese); }
};

// Failure::none is left out because it shares its text with notAnswering. The code 4 and the
// quoted description are markers: the first must come through unchanged, the second must not
// appear.
TEST(ActivationText, EveryFailureIsToldInTheInterfaceLanguageWithoutMacWords) {
  LanguageGuard guard;
  for (const Failure failure : {Failure::noServiceManager, Failure::unitMissing, Failure::startRefused,
                                Failure::notAnswering, Failure::servesAnotherUser}) {
    const nolt_platform::ServiceActivation a{nolt_platform::ServiceActivation::Kind::failed, failure,
                                             nolt_platform::kActivationDomain, 4, "systemd's own words"};
    // The answer is built anew after each switch because its text is chosen during the call. One
    // answer reused for both would compare a text with itself.
    setCurrentUILanguage(UILanguage::simplifiedChinese);
    const ActivationAnswer zh = activationAnswerOf(a);
    setCurrentUILanguage(UILanguage::english);
    const ActivationAnswer en = activationAnswerOf(a);
    EXPECT_EQ(en.kind, ActivationAnswer::Kind::failed);
    EXPECT_EQ(en.domain, nolt_platform::kActivationDomain);
    EXPECT_EQ(en.code, 4);
    EXPECT_NE(zh.description, en.description) << "no English entry for " << zh.description;
    // These are the UTF-8 lead bytes of U+4000 to U+9FFF, which hold the common Chinese
    // characters: 服 is E6 9C 8D. Typographic quotes and dashes start with E2, so they don't count
    // as Chinese.
    EXPECT_TRUE(std::regex_search(zh.description, std::regex("[\\xE4-\\xE9]"))) << zh.description;
    EXPECT_FALSE(std::regex_search(en.description, std::regex("[\\xE4-\\xE9]"))) << en.description;
    EXPECT_EQ(en.description.find("systemd's own words"), std::string::npos) << "the manager's words are for the log";
    // The wrapped text is checked, not just the description, because activationErrorText adds
    // words of its own around it.
    for (const auto& shown : {activationErrorText(zh.domain, zh.code, zh.description),
                              activationErrorText(en.domain, en.code, en.description)}) {
      EXPECT_FALSE(std::regex_search(shown, kMacWords)) << shown;
    }
  }
}

TEST(ActivationText, NothingToStartTheDaemonNamesTheOneCommandThatStartsIt) {
  LanguageGuard guard;
  setCurrentUILanguage(UILanguage::english);
  const ActivationAnswer a = activationAnswerOf({nolt_platform::ServiceActivation::Kind::failed,
                                                 Failure::noServiceManager, nolt_platform::kActivationDomain, 4, ""});
  const std::string shown = activationErrorText(a.domain, a.code, a.description);
  EXPECT_NE(shown.find("tools/run.sh"), std::string::npos) << shown;
  // Under sudo the run command names root as the served user and opens the window as root.
  for (const Failure failure : {Failure::noServiceManager, Failure::unitMissing, Failure::servesAnotherUser}) {
    for (const auto language : {UILanguage::simplifiedChinese, UILanguage::english}) {
      setCurrentUILanguage(language);
      const std::string text = activationAnswerOf({nolt_platform::ServiceActivation::Kind::failed, failure,
                                                   nolt_platform::kActivationDomain, 4, ""})
                                   .description;
      EXPECT_NE(text.find("tools/run.sh"), std::string::npos) << text;
      EXPECT_EQ(text.find("sudo"), std::string::npos) << text;
    }
  }
  // The text was built before the loop, so the language switches there don't affect it.
  EXPECT_EQ(shown.find("systemctl"), std::string::npos) << "there is no systemd to ask: " << shown;
  EXPECT_TRUE(shown.starts_with("The network filter service isn't ready: ")) << shown;
}

TEST(ActivationText, ConnectionErrorsAreToldInTheInterfaceLanguage) {
  LanguageGuard guard;
  using Code = nolt_platform::ipc::IpcError::Code;
  // The detail in the error stands in for the system's English words. The Chinese text must not
  // carry them, so connectionErrorText has to choose its wording from the code.
  for (const Code code : {Code::queueFull, Code::invalidated, Code::tooLarge, Code::refused, Code::system}) {
    const nolt_platform::ipc::IpcError error{code, "connect: Connection refused"};
    setCurrentUILanguage(UILanguage::simplifiedChinese);
    const std::string zh = fillPlaceholders(localizedText("无法连接网络采集扩展：%@"), {connectionErrorText(error)});
    setCurrentUILanguage(UILanguage::english);
    const std::string en = fillPlaceholders(localizedText("无法连接网络采集扩展：%@"), {connectionErrorText(error)});
    EXPECT_TRUE(en.starts_with("Couldn't connect to the network filter service: ")) << en;
    EXPECT_FALSE(std::regex_search(en, std::regex("[\\xE4-\\xE9]"))) << en;
    EXPECT_EQ(zh.find("Connection refused"), std::string::npos) << zh;
    EXPECT_FALSE(std::regex_search(zh, kMacWords)) << zh;
  }
}

TEST(ActivationText, FilterSettingErrorsAreToldInTheInterfaceLanguage) {
  LanguageGuard guard;
  // Runs a real manager over a connector that fails with the given answer. The callback writes to
  // a local, so load has to answer before it returns; otherwise the result is empty and the ASSERT
  // below stops the test.
  const auto loadError = [](std::function<std::optional<std::string>()> path, ConnectFailure failure) {
    DaemonFilterManager manager(
        [failure](const std::string&) -> std::variant<std::shared_ptr<nolt_platform::ipc::Connection>, ConnectFailure> {
          return failure;
        },
        std::move(path));
    std::optional<FilterError> error;
    manager.load([&](std::variant<FilterConfiguration, FilterError> r) {
      if (auto* e = std::get_if<FilterError>(&r)) error = *e;
    });
    return error;
  };
  for (const auto language : {UILanguage::simplifiedChinese, UILanguage::english}) {
    setCurrentUILanguage(language);
    const auto unconfigured = loadError([] { return std::nullopt; }, {});
    // The failure brings no message, so the manager must supply one. An empty description would
    // fail the Chinese round, where at least one Chinese character is expected.
    const auto unchecked = loadError([] { return std::string("/run/nolt/x.sock"); }, ConnectFailure{true, ""});
    for (const auto& error : {unconfigured, unchecked}) {
      ASSERT_TRUE(error);
      const bool chinese = std::regex_search(error->description, std::regex("[\\xE4-\\xE9]"));
      EXPECT_EQ(chinese, language == UILanguage::simplifiedChinese) << error->description;
    }
  }
}

TEST(ReplacedProgram, AProgramAnUpgradeReplacedWhileItRunsIsToldApart) {
  EXPECT_FALSE(runsReplacedProgram(::getpid()));
  // There is no /proc/0, so this takes the path where readlink fails.
  EXPECT_FALSE(runsReplacedProgram(0));
  const std::string dir = "/tmp/nolt-replaced-" + std::to_string(::getpid());
  // The child runs a private copy, so the replacement further down never touches the system's own
  // program.
  const std::string program = dir + "/sleep";
  std::filesystem::create_directories(dir);
  std::filesystem::copy_file("/bin/sleep", program, std::filesystem::copy_options::overwrite_existing);
  const pid_t child = ::fork();
  if (child == 0) {
    ::execl(program.c_str(), "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Stops here if fork failed: with child at -1, the kill below would signal every process this
  // user may signal.
  ASSERT_GT(child, 0);
  // Until it has exec'd, the child still runs this test's own program.
  for (int i = 0; i < 200 && std::filesystem::read_symlink("/proc/" + std::to_string(child) + "/exe") != program; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(runsReplacedProgram(child));
  // As dpkg installs a new version: a new file renamed over the old one.
  std::filesystem::copy_file("/bin/sleep", program + ".new");
  // The rename gives the path a new inode and leaves the child's old one without a name. The file
  // at the path exists again, yet the child's exe link now ends in the deleted mark.
  std::filesystem::rename(program + ".new", program);
  EXPECT_TRUE(runsReplacedProgram(child));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  std::filesystem::remove_all(dir);

  LanguageGuard guard;
  setCurrentUILanguage(UILanguage::english);
  // This key repeats the sentence in systemConnector character for character. Edit both together,
  // or the test checks a text the window no longer shows.
  const std::string shown = fillPlaceholders(
      localizedText("无法连接网络采集扩展：%@"),
      {localizedText("Nolt 在这个窗口打开期间更新过了，这个窗口运行的仍是被替换的旧程序。请退出 Nolt 后重新打开。")});
  EXPECT_EQ(
      shown,
      "Couldn't connect to the network filter service: Nolt was updated while this window was open, and this window "
      "still runs the replaced program. Quit Nolt and open it again.");
}

// A listening Unix socket at a path of the test's own.
class Listener {
 public:
  // A socket file left at the path would make bind fail with EADDRINUSE, so it is removed first.
  explicit Listener(std::string path) : path_(std::move(path)) {
    ::unlink(path_.c_str());
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The address is zeroed above, so a path shorter than sun_path is already terminated.
    std::memcpy(addr.sun_path, path_.data(), path_.size());
    // Nothing ever calls accept: the kernel completes a Unix connect as soon as the socket
    // listens, up to the backlog.
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 && ::listen(fd_, 4) == 0;
  }
  ~Listener() {
    if (fd_ >= 0) ::close(fd_);
    ::unlink(path_.c_str());
  }
  bool ok() const { return ok_; }

 private:
  std::string path_;
  int fd_ = -1;
  bool ok_ = false;
};

// The answer may arrive before get_future is called, since the promise keeps the value until then.
ActivationAnswer submitOnce(DaemonExtensionActivator& activator) {
  std::promise<ActivationAnswer> p;
  activator.submit([&](ActivationAnswer a) { p.set_value(std::move(a)); });
  auto f = p.get_future();
  // Blocks without running an event loop, so the answer has to come from another thread or from
  // inside submit. The limit is far above the 200 ms answer wait used below.
  if (f.wait_for(20s) != std::future_status::ready) {
    ADD_FAILURE() << "no answer";
    return {};
  }
  return f.get();
}

TEST(DaemonActivation, ADaemonStartedAfterAFailureIsFoundAtTheNextStart) {
  nolt_platform::testing_support::ensureQtApplication();
  const std::string path = "/tmp/nolt-activation-" + std::to_string(::getpid()) + ".sock";
  // The activator's path function captures this by reference, so later changes reach the same
  // activator.
  std::optional<std::string> configured = path;
  // No system bus at all, as in a container without systemd.
  DaemonExtensionActivator activator([&] { return configured; }, "unix:path=/nonexistent/nolt-system-bus", 200ms);
  // Nothing listens yet and the bus address leads nowhere, so both ways to an answer fail.
  const ActivationAnswer first = submitOnce(activator);
  EXPECT_EQ(first.kind, ActivationAnswer::Kind::failed);
  EXPECT_EQ(first.domain, nolt_platform::kActivationDomain);

  Listener daemon(path);
  ASSERT_TRUE(daemon.ok());
  // The probe now finds the listener, so the activation completes although the bus is still
  // unreachable.
  const ActivationAnswer second = submitOnce(activator);
  EXPECT_EQ(second.kind, ActivationAnswer::Kind::finished);
  EXPECT_EQ(second.result, ActivationAnswer::kCompleted);

  configured.reset();  // settings that can no longer be read: nothing to reach
  // The listener is still up, so this failure shows that the path is read afresh and not
  // remembered from the last start.
  EXPECT_EQ(submitOnce(activator).kind, ActivationAnswer::Kind::failed);
}

}  // namespace
}  // namespace nolt_app

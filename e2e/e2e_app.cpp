// The application as the end-to-end checks drive it: the real view model
// from its factory (core, daemon client, host inventory), installed by a
// check as <prefix>/bin/nolt so that the daemon and the helper accept it.
// Commands arrive one a line on descriptor 3 and every reply ends with a
// line "end"; the program's own output and logs stay on 1 and 2.
//
//   start                 start collection (as --start-monitoring does)
//   retry                 start collection again (as Retry and the start button do)
//   status                "status KIND REASON", "files STATUS" (the file monitor's, as a number)
//                         and "dropped-files N"
//   flows                 "flow PATH ADDRESS PORT SENT RECEIVED INSTANCE" per flow
//   block PATH            block the program from the view model
//   report                "dropped PATH N", "pending ID PATH DEST", "action PATH OUTCOME REASON"
//   ask on|off            the ask-first switch
//   answer ID allow|deny  answer a first-connection prompt
//   files on|off          the file-monitoring switch
//   correlations          "corr FLOWID INSTANCE FILEIDS EXPLANATION" and
//                         "file PATH PID VERSION OPERATION EXECUTABLE ID"
//   findings              "finding RULEID SUBJECT"
//   coverage              "coverage SECTION" per host inventory the core received
//   measure PATH          measure the executable through the core and the helper
//   measured              "digest HEX" (or "digest none") once the last measure finished
//   shot FILE zh|en       the window on Connections saved as a PNG: "rows N" listed (-1: not saved)
//   quit
// Each query also asks for a fresh snapshot, so polling sees new data.

#include <QApplication>
#include <QAbstractItemView>
#include <QImage>
#include <QSocketNotifier>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>

#include "app/bridge/executor.h"
#include "app/model/ui_language.h"
#include "app/ui/design/controls.h"
#include "app/ui/risk/findings_screen.h"
#include "app/ui/shell/main_window.h"
#include "app/ui/program/dashboard_view_model_factory.h"
#include "platform/notifications/private_dbus_test_support.h"
#include "shared/base/hex.h"

using namespace nolt_app;

namespace {

constexpr int kCommandFd = 3;
// A command line longer than this is refused.
constexpr std::size_t kMaxCommandBytes = 8192;
constexpr int kDrawRounds = 10;

const char* kindText(MonitoringStatus::Kind kind) {
  switch (kind) {
    case MonitoringStatus::Kind::unavailable: return "unavailable";
    case MonitoringStatus::Kind::stopped: return "stopped";
    case MonitoringStatus::Kind::activatingExtension: return "activatingExtension";
    case MonitoringStatus::Kind::awaitingUserApproval: return "awaitingUserApproval";
    case MonitoringStatus::Kind::enablingFilter: return "enablingFilter";
    case MonitoringStatus::Kind::connectingToProvider: return "connectingToProvider";
    case MonitoringStatus::Kind::running: return "running";
  }
  return "?";
}

// Tabs and newlines would break the reply's fields.
std::string field(std::string text) {
  for (char& c : text) {
    if (c == '\t' || c == '\n') c = ' ';
  }
  return text.empty() ? "-" : text;
}

class Driver {
 public:
  explicit Driver(DashboardViewModel& vm) : vm_(vm) {}

  // Returns false once the program should end.
  bool run(const std::string& line, std::string& out) {
    std::istringstream in(line);
    std::string command, a, b;
    in >> command >> a >> b;
    if (command == "start") {
      vm_.refresh();
      vm_.startIfAppropriate(true);
    } else if (command == "retry") {
      vm_.startMonitoring();
    } else if (command == "status") {
      const auto& s = vm_.monitoringStatus();
      out += std::string("status\t") + kindText(s.kind()) + "\t" + field(s.reason()) + "\n";
      out += "files\t" + std::to_string(static_cast<int>(vm_.fileMonitoringStatus())) + "\n";
      out += "dropped-files\t" + std::to_string(vm_.droppedFileEvents()) + "\n";
    } else if (command == "flows") {
      for (const auto& f : vm_.flows()) {
        out += "flow\t" + field(f.application->executablePath.value_or("")) + "\t" + field(f.destination.ipAddress) +
               "\t" + std::to_string(f.destination.port) + "\t" + std::to_string(f.bytesSent) + "\t" +
               std::to_string(f.bytesReceived) + "\t" + field(f.application->processInstanceID.value_or("")) + "\t" +
               f.id.to_string() + "\n";
      }
      vm_.refresh();
    } else if (command == "block") {
      vm_.updateBlock(a, true, std::nullopt, std::nullopt, false);
    } else if (command == "report") {
      if (const auto& r = vm_.blockedFlowReport()) {
        for (const auto& [path, p] : r->programs)
          out += "dropped\t" + field(path) + "\t" + std::to_string(p.droppedFlows) + "\n";
        for (const auto& p : r->pending)
          out += "pending\t" + p.id + "\t" + field(p.path) + "\t" + field(p.destination) + "\n";
        for (const auto& x : r->actions) {
          out += "action\t" + field(x.path) + "\t" + field(x.outcome) + "\t" + field(x.reason) + "\n";
        }
      }
      if (const auto& e = vm_.blockUpdateError()) out += "error\t" + field(*e) + "\n";
    } else if (command == "ask") {
      vm_.setAskFirstConnection(a == "on");
    } else if (command == "answer") {
      vm_.resolveConnectionRequest(a, b == "allow");
    } else if (command == "files") {
      vm_.setFileMonitoringEnabled(a == "on");
    } else if (command == "correlations") {
      for (const auto& c : vm_.fileNetworkCorrelations()) {
        std::string files;
        for (const auto& id : c.fileActivityIDs) files += (files.empty() ? "" : ",") + id.to_string();
        out += "corr\t" + c.flowID.to_string() + "\t" + field(c.processInstanceID) + "\t" + field(files) + "\t" +
               field(c.explanation) + "\n";
      }
      for (const auto& f : vm_.fileActivities()) {
        out += "file\t" + field(f.path) + "\t" + std::to_string(f.processID) + "\t" + std::to_string(f.processVersion) +
               "\t" + std::to_string(static_cast<int>(f.operation)) + "\t" + field(f.executablePath) + "\t" +
               f.id.to_string() + "\n";
      }
      vm_.refresh();
    } else if (command == "findings") {
      for (const auto& f : vm_.findings())
        out += "finding\t" + field(f.ruleID) + "\t" + field(f.subject.value_or("")) + "\n";
      vm_.refresh();
    } else if (command == "coverage") {
      const auto& h = vm_.coreCapabilities().hostInventories;
      const std::pair<const char*, bool> sections[] = {{"launchItems", h.launchItems},
                                                       {"listeningSockets", h.listeningSockets},
                                                       {"processes", h.processes},
                                                       {"applications", h.applications}};
      for (const auto& [name, covered] : sections) {
        if (covered) out += std::string("coverage\t") + name + "\n";
      }
      vm_.refresh();
    } else if (command == "measure") {
      measured_.reset();
      vm_.measureExecutable(TrustSubject{a, "unsigned"}, [this](std::optional<std::string> digest) {
        measured_ = digest ? nolt_shared::to_hex(*digest) : "none";
      });
    } else if (command == "measured") {
      if (measured_) out += "digest\t" + *measured_ + "\n";
    } else if (command == "shot") {
      out += "rows\t" + std::to_string(shot(a, b == "en" ? UILanguage::english : UILanguage::simplifiedChinese)) + "\n";
    } else if (command == "quit") {
      return false;
    } else {
      out += "unknown\n";
    }
    return true;
  }

 private:
  // Returns the rows the Connections screen lists, or -1 when no picture was saved.
  int shot(const std::string& file, UILanguage language) {
    setCurrentUILanguage(language);
    vm_.setSelectedSection(DashboardSection::connections);
    if (!window_) {
      window_ = std::make_unique<ui::DashboardWindow>(vm_);
      window_->setScreenFactory([](DashboardSection section, DashboardViewModel& model, QWidget* parent) -> QWidget* {
        if (section == DashboardSection::findings) return new risk::FindingsScreen(model, parent);
        return nullptr;
      });
      window_->resize(ui::kDefaultWindowSize);
      window_->show();
    } else {
      window_->retranslate();
    }
    window_->refreshNow();
    for (int i = 0; i < kDrawRounds; ++i) QApplication::processEvents();
    const QImage image = window_->grab().toImage();
    if (image.isNull() || !image.save(QString::fromStdString(file), "PNG")) return -1;
    return listedRows(*window_);
  }

  // The rows of the lists the window shows.
  static int listedRows(const QWidget& window) {
    int rows = 0;
    for (const auto* view : window.findChildren<QAbstractItemView*>()) {
      if (view->model() && view->isVisible()) rows += view->model()->rowCount();
    }
    return rows;
  }

  DashboardViewModel& vm_;
  std::optional<std::string> measured_;
  std::unique_ptr<ui::DashboardWindow> window_;
};

// Logs a step of the shutdown with the time since the first.
void phase(const char* what) {
  static const auto start = std::chrono::steady_clock::now();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  std::fprintf(stderr, "nolt-e2e-app: %s (+%lld ms)\n", what, static_cast<long long>(ms.count()));
}

}  // namespace

int run(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setStyle("Fusion");
  QApplication::setApplicationName("Nolt");
  ui::applyDesignPalette(ui::currentAppearance());

  // The system bus and the session bus are one private bus of this run, on
  // which no systemd runs: collection starts because the daemon answers.
  nolt_platform::testing_support::PrivateBus bus;
  if (bus.address.empty()) {
    std::fprintf(stderr, "nolt-e2e-app: dbus-daemon could not be started\n");
    return 1;
  }

  DashboardEnvironment environment;
  environment.main = std::make_shared<QtMainExecutor>();
  environment.activity = std::make_shared<ui::WindowActivity>();
  environment.applicationPath = QApplication::applicationFilePath().toStdString();
  if (const char* config = std::getenv("NOLT_E2E_DAEMON_CONFIG")) environment.daemonConfigPath = config;
  environment.systemBusAddress = bus.address;
  environment.sessionBusAddress = bus.address;
  auto viewModel = makeDashboardViewModel(std::move(environment));
  auto driver = std::make_unique<Driver>(*viewModel);

  std::string pending;
  QSocketNotifier commands(kCommandFd, QSocketNotifier::Read);
  QObject::connect(&commands, &QSocketNotifier::activated, [&] {
    char buffer[4096];
    const ssize_t n = ::read(kCommandFd, buffer, sizeof buffer);
    if (n <= 0) {
      QApplication::quit();
      return;
    }
    pending.append(buffer, static_cast<std::size_t>(n));
    for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
      const std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      std::string out;
      const bool more = driver->run(line, out);
      out += "end\n";
      for (std::size_t sent = 0; sent < out.size();) {
        const ssize_t w = ::write(kCommandFd, out.data() + sent, out.size() - sent);
        if (w <= 0) break;
        sent += static_cast<std::size_t>(w);
      }
      if (!more) {
        QApplication::quit();
        return;
      }
    }
    if (pending.size() > kMaxCommandBytes) QApplication::quit();
  });
  const int code = QApplication::exec();
  // Each step of the shutdown is logged, so a check that waits in vain shows where.
  phase("stopping");
  driver.reset();
  viewModel->stopMonitoring();
  phase("collection stopped");
  viewModel.reset();
  phase("view model gone");
  return code;
}

int main(int argc, char** argv) {
  const int code = run(argc, argv);
  phase("exiting");
  return code;
}

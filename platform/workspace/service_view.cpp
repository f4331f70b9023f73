/*
 * Finds the tools this machine has and builds the command line that shows a service in a terminal.
 * localServiceViewFacts gathers the facts, and serviceViewCommand turns them into arguments
 * without touching the system, so the choice can be tested with made-up facts. canShowService and
 * showService both go through this pair and so decide by the same rules. Each looks the facts up
 * anew, so the answer can change between the two calls.
 */
#include "platform/workspace/service_view.h"

#include <unistd.h>

#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QStringList>

namespace nolt_platform {

namespace {

std::string findTool(const char* name) {
  return QStandardPaths::findExecutable(QString::fromLatin1(name)).toStdString();
}

bool absolute(const std::string& path) { return !path.empty() && path.front() == '/'; }

}  // namespace

std::optional<std::vector<std::string>> serviceViewCommand(const ServiceViewFacts& facts, const std::string& unit,
                                                           const std::string& logPath) {
  if (!absolute(facts.terminal)) return std::nullopt;
  // Debian's terminal alternative runs the rest of its arguments after -e.
  std::vector<std::string> argv = {facts.terminal, "-e"};
  // With systemd running but no systemctl found, control falls through to the log.
  if (facts.systemdRuns && absolute(facts.systemctl)) {
    // The pager keeps the window open until the user leaves it.
    argv.insert(argv.end(), {facts.systemctl, "status", unit});
    return argv;
  }
  if (!absolute(facts.tail) || !absolute(logPath)) return std::nullopt;
  if (!facts.logReadable) {
    // The log is root's; the terminal lets the user authorize reading it.
    if (!absolute(facts.sudo)) return std::nullopt;
    // sudo must come before tail, since it runs the arguments that follow it.
    argv.push_back(facts.sudo);
  }
  argv.insert(argv.end(), {facts.tail, "-n", "100", "-F", logPath});
  return argv;
}

ServiceViewFacts localServiceViewFacts(const std::string& logPath) {
  ServiceViewFacts facts;
  facts.terminal = findTool("x-terminal-emulator");
  facts.systemdRuns = QFileInfo(QStringLiteral("/run/systemd/system")).isDir();
  facts.systemctl = findTool("systemctl");
  facts.tail = findTool("tail");
  facts.sudo = findTool("sudo");
  // access checks with the real user id, and a missing log counts as unreadable.
  facts.logReadable = !logPath.empty() && ::access(logPath.c_str(), R_OK) == 0;
  return facts;
}

bool canShowService(const std::string& unit, const std::string& logPath) {
  return serviceViewCommand(localServiceViewFacts(logPath), unit, logPath).has_value();
}

bool showService(const std::string& unit, const std::string& logPath) {
  const auto argv = serviceViewCommand(localServiceViewFacts(logPath), unit, logPath);
  if (!argv) return false;
  QStringList arguments;
  // Starts at 1 because startDetached takes the program, argv[0], apart from its arguments.
  for (std::size_t i = 1; i < argv->size(); ++i) arguments << QString::fromStdString((*argv)[i]);
  return QProcess::startDetached(QString::fromStdString(argv->front()), arguments);
}

}  // namespace nolt_platform

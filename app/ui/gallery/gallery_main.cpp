// nolt-gallery OUTDIR [--minimum]: renders each scene of the window from the
// fixture in both languages and both appearances, 1200 × 820 (the window's
// minimum, 1180 × 680, with --minimum), as <scene>-<light|dark>-<zh-CN|en>.png.
// Exits non-zero when any picture fails.

#include <QApplication>
#include <QDir>
#include <QAbstractScrollArea>
#include <QCursor>
#include <QDialog>
#include <QLineEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QImage>
#include <QTextStream>
#include <algorithm>
#include <cstdio>

#include "app/model/archive_names.h"
#include "app/model/ui_language.h"
#include "app/ui/design/controls.h"
#include "app/ui/gallery/settings_scenes.h"
#include "app/ui/risk/findings_screen.h"
#include "app/ui/shell/main_window.h"
#include "app/ui/testing/ui_fixture.h"
#include "app/ui/traffic/files_screen.h"

using namespace nolt_app;
using namespace nolt_app::ui;

namespace {
// What a scene pictures: the window, or one dialog over it.
enum class Shot { window, banner, findingDetail, blockSheet, report, prompts };

// One row of the scene table. Rows are filled by position, so a new field belongs at the end with
// a default; put in the middle, it would shift the values of the longer rows. render() applies
// collecting and collectionUnavailable before the window exists, then prepare, shot, scrolledToEnd
// and shown in that order on the shown window.
struct Scene {
  const char* name;
  DashboardSection section;
  bool collectionUnavailable;
  Shot shot = Shot::window;
  const char* scrolledToEnd = nullptr;  // objectName of a scroll area shown at its end
  bool collecting = false;              // collection running
  // Brings the shown window into the scene's state; false when it cannot.
  bool (*prepare)(DashboardViewModel&, QWidget& window) = nullptr;
  bool ai = false;              // AI on, through a coordinator over a scripted core
  const char* shown = nullptr;  // objectName of a widget scrolled into view
};

// The connections section searched down to the updater, whose flows a finding names.
bool searchUpdater(DashboardViewModel&, QWidget& window) {
  // The search field exists only once the window has built the connections section, so the scene
  // has to select that section.
  auto* search = window.findChild<NoltSearchField*>("connections.search");
  if (!search) return false;
  search->setText("updater");
  return true;
}

// File monitoring waiting for the file access it lacks, with dropped events.
bool fileAccessMissing(DashboardViewModel& vm, QWidget&) {
  vm.fileStatusChanged(FileMonitoringStatus::fullDiskAccessRequired, 3);
  return true;
}

// The first connection with the limits of its explanation: the detail scrolls.
bool explainLimits(DashboardViewModel& vm, QWidget&) {
  CoreSnapshotProjection snapshot = nolt_app::ui::testing::fixtureSnapshot();
  // This test guards the edit below, which reaches into the first flow and its destination
  // context.
  if (snapshot.flows.empty() || !snapshot.flows.front().destinationContext) return false;
  snapshot.flows.edit(0).destinationContext->caveatKeys = {"port.convention_not_protocol",
                                                           "address.holder_not_operator", "address.possible_fake_ip"};
  vm.applySnapshot(std::move(snapshot));
  return true;
}

// The file list with the renamed download opened.
bool openRenamedFile(DashboardViewModel& vm, QWidget& window) {
  auto* screen = dynamic_cast<FilesScreen*>(window.findChild<QWidget*>("screen.files"));
  const auto& events = vm.fileActivities();
  // A file event counts as renamed when it has a destination path; the first such event is opened.
  const auto renamed =
      std::find_if(events.begin(), events.end(), [](const FileActivity& a) { return a.destinationPath; });
  if (!screen || renamed == events.end()) return false;
  vm.setFileMonitoringEnabled(true);
  vm.fileStatusChanged(FileMonitoringStatus::running, 0);
  screen->setExpanded(renamed->id, true);
  // Asks for the detail itself, so that a row which did not open fails the scene and is not
  // pictured closed.
  return screen->detailOf(renamed->id) != nullptr;
}

// Nothing collected yet: no flows, findings or file events.
bool nothingCollected(DashboardViewModel& vm, QWidget&) {
  // Starts from the full fixture and empties only these four lists; the rest of the snapshot keeps
  // the fixture's values.
  CoreSnapshotProjection snapshot = nolt_app::ui::testing::fixtureSnapshot();
  snapshot.flows.clear();
  snapshot.findings.clear();
  snapshot.fileActivities.clear();
  snapshot.correlations.clear();
  vm.applySnapshot(std::move(snapshot));
  return true;
}

// Collection starting: the filter's extension is being activated.
bool collectionStarting(DashboardViewModel& vm, QWidget& window) {
  vm.setMonitoringStatus(MonitoringStatus::of(MonitoringStatus::Kind::activatingExtension));
  return nothingCollected(vm, window);
}

// The network filter service went away while collection ran.
bool protectionStopped(DashboardViewModel& vm, QWidget&) {
  vm.setMonitoringStatus(MonitoringStatus::protectionLost(
      localizedText("网络过滤服务已停止，保护已关闭。它恢复运行后，Nolt 会自动重新连接。")));
  return true;
}

// The name is the start of the picture's file name, and the settings scenes write to the same
// folder. A name used twice would overwrite the earlier picture without an error. Each row yields
// four pictures, one for each pair of appearance and language.
constexpr Scene kScenes[] = {
    {"overview", DashboardSection::overview, false, Shot::window, nullptr, true},
    {"overview-end", DashboardSection::overview, false, Shot::window, "overview.scroll", true},
    {"setup", DashboardSection::overview, true},
    {"applications", DashboardSection::applications, false},
    {"connections", DashboardSection::connections, false},
    {"files", DashboardSection::files, false},
    {"files-open", DashboardSection::files, false, Shot::window, nullptr, true, openRenamedFile},
    {"files-access", DashboardSection::files, false, Shot::window, nullptr, false, fileAccessMissing},
    {"connection-detail-end", DashboardSection::connections, false, Shot::window, "connections.detail", false,
     explainLimits},
    {"connection-risky", DashboardSection::connections, false, Shot::window, nullptr, false, searchUpdater},
    {"application-detail-end", DashboardSection::applications, false, Shot::window, "applications.detail"},
    {"findings", DashboardSection::findings, false},
    {"rules", DashboardSection::rules, false},
    {"decisions", DashboardSection::blocking, false, Shot::report},
    {"prompts", DashboardSection::blocking, false, Shot::prompts},
    {"banner", DashboardSection::findings, false, Shot::banner},
    {"finding-detail", DashboardSection::findings, false, Shot::findingDetail},
    {"block-sheet", DashboardSection::findings, false, Shot::blockSheet},
    {"finding-detail-end", DashboardSection::findings, false, Shot::findingDetail, "findingDetail.scroll"},
    {"finding-detail-ai", DashboardSection::findings, false, Shot::findingDetail, nullptr, false, nullptr, true,
     "findingDetail.ai"},
    {"findings-ai", DashboardSection::findings, false, Shot::window, nullptr, false, nullptr, true},
    {"decisions-trusted", DashboardSection::blocking, false, Shot::report, nullptr, false, nullptr, false,
     "decisions.trusted"},
    {"findings-empty", DashboardSection::findings, false, Shot::window, nullptr, false, nothingCollected},
    {"connections-empty", DashboardSection::connections, false, Shot::window, nullptr, false, nothingCollected},
    {"applications-empty", DashboardSection::applications, false, Shot::window, nullptr, false, nothingCollected},
    {"files-empty", DashboardSection::files, false, Shot::window, nullptr, true, nothingCollected},
    {"setup-starting", DashboardSection::overview, false, Shot::window, nullptr, false, collectionStarting},
    {"setup-protection-off", DashboardSection::overview, false, Shot::window, nullptr, false, protectionStopped},
};

// The size the window scenes are pictured at.
QSize gWindowSize = kDefaultWindowSize;

// Qt's events and the harness's work can each queue more for the other, so the two take turns. The
// number of rounds is fixed and nothing checks that the queues are empty: a scene that needs a
// longer chain of steps needs more rounds or another call.
void pumpAll(nolt_app::ui::testing::UiFixture& fixture) {
  for (int i = 0; i < 5; ++i) {
    QApplication::processEvents();
    fixture.harness.pump();
  }
}

// The dialog a scene pictures, opened over the window; null for the window itself.
QWidget* openShot(const Scene& scene, DashboardViewModel& vm, QWidget& window,
                  nolt_app::ui::testing::UiFixture& fixture) {
  // The banner and both report scenes show inside the window, so they return null like the plain
  // one. Null is a failure only for the two dialog scenes, and render() tells these apart.
  switch (scene.shot) {
    case Shot::window: return nullptr;
    // front() needs a finding. A scene with this shot or one of the dialogs must not use a prepare
    // step that clears the findings, such as nothingCollected, since prepare runs before this
    // function.
    case Shot::banner: vm.presentNewFindings({vm.findings().front()}); return nullptr;
    case Shot::report:
    case Shot::prompts:
      // The two scenes share one call and differ in the flag: true for prompts, false for report.
      vm.receiveEnforcementReport(nolt_app::ui::testing::fixtureReport(scene.shot == Shot::prompts));
      return nullptr;
    case Shot::findingDetail:
    case Shot::blockSheet: break;
  }
  // The dialog is not created here: the window opens it in answer to the presented finding, so
  // events are pumped before it is looked up.
  vm.setPresentedFindingID(vm.findings().front().id);
  pumpAll(fixture);
  auto* detail = window.findChild<QDialog*>("findingDetail");
  // A missing detail ends here for both dialog scenes; for the detail scene this is also the
  // normal result.
  if (!detail || scene.shot == Shot::findingDetail) return detail;
  auto* block = detail->findChild<QAbstractButton*>("findingDetail.block");
  if (!block) return nullptr;
  // click() runs its handlers before it returns, so the sheet is looked up at once, without
  // pumping. This relies on the sheet being opened without blocking: with exec(), click() would
  // not come back until it closed.
  block->click();
  auto* sheet = detail->findChild<QDialog*>("blockSheet");
  if (!sheet) return nullptr;
  // The second character is the letter o, so the sheet is pictured with an entry that is not a
  // number.
  if (auto* port = sheet->findChild<QLineEdit*>("blockSheet.port")) port->setText("8o");
  return sheet;
}

// Makes one picture from a fixture and a window of its own, so nothing a scene does to its view
// model reaches the next one. Language and appearance are process-wide and are set before anything
// is built, so that the fixture's texts and the widgets start out with them. Each failure prints
// its cause and returns false without writing a picture.
bool render(const Scene& scene, Appearance appearance, UILanguage language, const QDir& out) {
  setCurrentUILanguage(language);
  setCurrentAppearance(appearance);
  applyDesignPalette(appearance);
  // The explanation in this status is filed under finding F-1. The dialog scenes present the first
  // finding of the view model, so the two have to be the same finding for the explanation to
  // appear there.
  auto fixture = scene.ai ? nolt_app::ui::testing::makeUiFixtureWithAi(gallery::galleryAiStatus("F-1"))
                          : nolt_app::ui::testing::makeUiFixture();
  DashboardViewModel& vm = *fixture->viewModel;
  if (scene.collecting) vm.setMonitoringStatus(MonitoringStatus::of(MonitoringStatus::Kind::running));
  if (scene.collectionUnavailable)
    vm.setMonitoringStatus(MonitoringStatus::unavailable(
        language == UILanguage::english ? "The network filter service is not answering." : "网络过滤服务没有响应。"));
  vm.setSelectedSection(scene.section);
  DashboardWindow window(vm);
  window.setScreenFactory([](DashboardSection section, DashboardViewModel& model, QWidget* parent) -> QWidget* {
    // The findings section is the only one this program supplies a screen for.
    if (section == DashboardSection::findings) return new risk::FindingsScreen(model, parent);
    return nullptr;
  });
  window.setPalette(QApplication::palette());
  // The minimum size holds the window at the pictured size from below. Contents that need more
  // room can still make it grow, which the size check before saving catches.
  window.resize(gWindowSize);
  window.setMinimumSize(gWindowSize);
  window.show();
  // Keep the pointer off the rows so that no hover shows.
  QCursor::setPos(window.mapToGlobal(QPoint(1, gWindowSize.height() - 2)));
  // The prepare steps look up screens and fields in the window, so these must have been built and
  // laid out by now.
  pumpAll(*fixture);
  if (scene.prepare && !scene.prepare(vm, window)) {
    std::fprintf(stderr, "scene %s cannot be prepared\n", scene.name);
    return false;
  }
  pumpAll(*fixture);
  QWidget* dialog = openShot(scene, vm, window, *fixture);
  if ((scene.shot == Shot::findingDetail || scene.shot == Shot::blockSheet) && !dialog) {
    std::fprintf(stderr, "scene %s has no dialog\n", scene.name);
    return false;
  }
  pumpAll(*fixture);
  if (scene.scrolledToEnd) {
    // The lookup covers all descendants of the window, dialogs opened over it included; that is
    // how "findingDetail.scroll" is found too.
    auto* area = window.findChild<QAbstractScrollArea*>(scene.scrolledToEnd);
    if (!area) {
      std::fprintf(stderr, "%s: no %s\n", scene.name, scene.scrolledToEnd);
      return false;
    }
    // The maximum is right only after layout, which the pumping above has brought up to date. A
    // change of contents after this line would leave the view short of its end.
    area->verticalScrollBar()->setValue(area->verticalScrollBar()->maximum());
    QApplication::processEvents();
  }
  if (scene.shown) {
    QWidget* target = window.findChild<QWidget*>(scene.shown);
    QScrollArea* area = nullptr;
    // Climbs from the widget to the nearest scroll area around it. With no such widget the loop
    // does not run, and area stays null for the check below.
    for (QWidget* w = target; w && !area; w = w->parentWidget()) area = qobject_cast<QScrollArea*>(w);
    if (!target || !area) {
      std::fprintf(stderr, "%s: no %s in a scroll area\n", scene.name, scene.shown);
      return false;
    }
    // Its top at the top of the view, as far as the scroll reaches.
    const QPoint at = target->mapTo(area->widget(), QPoint(0, 0));
    // Leaves 12 pixels above the widget: at y 300 the view scrolls to 288. The scroll bar limits
    // the value to its range, so y 5 gives 0 and not -7.
    area->verticalScrollBar()->setValue(at.y() - 12);
    QApplication::processEvents();
  }
  // grab() paints the widget itself, so a dialog is pictured alone, without the window behind it.
  const QImage image = (dialog ? dialog : static_cast<QWidget*>(&window))->grab().toImage();
  const QString file = out.filePath(QString("%1-%2-%3.png")
                                        .arg(scene.name)
                                        .arg(appearance == Appearance::dark ? "dark" : "light")
                                        .arg(language == UILanguage::english ? "en" : "zh-CN"));
  // A dialog has a size of its own, so only the window's is checked. The image is measured in
  // device pixels: at a display scale of 2 the window gives 2400 × 1640 and the check fails, so
  // the program has to run at scale 1.
  if (image.isNull() || (!dialog && image.size() != gWindowSize) || !image.save(file)) {
    std::fprintf(stderr, "could not write %s\n", qPrintable(file));
    return false;
  }
  return true;
}
}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setStyle("Fusion");
  // The option counts only as the second argument. Three arguments with any other word there, or
  // no folder at all, end in the usage text and exit code 2.
  const bool minimum = argc == 3 && QByteArray(argv[2]) == "--minimum";
  if (argc != 2 && !minimum) {
    std::fprintf(stderr, "usage: nolt-gallery OUTDIR [--minimum]\n");
    return 2;
  }
  // Has to happen before the first render, which reads the size. The settings scenes do not read
  // it and keep the default size.
  if (minimum) gWindowSize = kMinimumWindowSize;
  QDir out(QString::fromLocal8Bit(argv[1]));
  // Creates the folder itself with any missing parents, and succeeds when it already exists.
  if (!out.mkpath(".")) {
    std::fprintf(stderr, "cannot make %s\n", argv[1]);
    return 1;
  }
  // The sample programs' archives, named as a package database would name them.
  nolt_app::setArchiveNameLookup([](std::string_view team) -> std::optional<std::string> {
    if (team == "MOZ4XHGQ2L") return "Mozilla";
    return std::nullopt;
  });
  // In the loops below and in the line after them, the rendering call stands left of &&, so a
  // failed picture does not keep the later ones from being made. One failure is enough for exit
  // code 1.
  bool ok = true;
  for (const Scene& scene : kScenes)
    for (Appearance a : {Appearance::light, Appearance::dark})
      for (UILanguage l : {UILanguage::simplifiedChinese, UILanguage::english}) ok = render(scene, a, l, out) && ok;
  ok = gallery::renderSettingsScenes(out) && ok;
  return ok ? 0 : 1;
}

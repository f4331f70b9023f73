/*
 * Pictures the settings screen, the AI sheets and the AI cards in both languages and appearances.
 * Each picture is built on its own stage, a view model and an AI coordinator over a scripted core,
 * which is pumped until the widgets have taken in their data and then grabbed. The language, the
 * appearance and the settings platform are process-wide and are set before any widget is made. The
 * sample AI status made here also serves the AI scenes of the main gallery.
 */
#include "app/ui/gallery/settings_scenes.h"

#include <QApplication>
#include <QCursor>
#include <QDialog>
#include <QImage>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <cstdio>

#include "app/model/ui_language.h"
#include "app/ui/ai/ai_assessment_views.h"
#include "app/ui/ai/ai_history_view.h"
#include "app/ui/ai/ai_sheets.h"
#include "app/ui/design/controls.h"
#include "app/ui/settings/settings_platform.h"
#include "app/ui/settings/settings_screen.h"
#include "app/ui/shell/main_window.h"
#include "app/ui/testing/ai_fixture.h"
#include "app/ui/testing/ui_fixture.h"

namespace nolt_app::ui::gallery {

namespace {

// The values of these three enums index the kNames table of their render function, so names and
// values must keep the same order. A new value needs a name there, a case in the switch and a
// place in the lists of renderSettingsScenes.
enum class Window { aiOff, ownServiceError, localDataOverLimit, locationFailed, about };
enum class Sheet { consent, retirement, preview, history };
enum class Card { explanation, leads, assessment };

nolt::v1::AiStatus galleryStatus(bool enabled, nolt::v1::AiProvider provider) {
  nolt::v1::AiStatus s;
  auto* c = s.mutable_configuration();
  c->set_enabled(enabled);
  c->set_provider(provider);
  // The endpoint has to be set before the loop below, which copies it into each record as the
  // recipient.
  c->set_endpoint(provider == nolt::v1::AI_PROVIDER_BYOS ? "https://api.deepseek.com/v1/chat/completions"
                                                         : "https://ai.nolt.invalid");
  c->set_model_id(provider == nolt::v1::AI_PROVIDER_BYOS ? "deepseek-chat" : "");
  c->set_daily_case_limit(20);
  c->set_daily_leads_enabled(true);
  c->add_always_mask("acme-corp");
  // Three records, newest first and 600,000 ms, or ten minutes, apart. The middle one failed and
  // carries an error code, so the history shows both outcomes.
  for (int i = 0; i < 3; ++i) {
    auto* r = s.add_audit_records();
    r->set_request_id("req-" + std::to_string(i));
    r->set_recipient(c->endpoint());
    r->set_sent_at_unix_ms(1'772'620'200'000 - i * 600'000);
    r->set_status(i == 1 ? "failed" : "completed");
    if (i == 1) r->set_error_code("ai.transport");
    // The tags are part of the sample: a view that took the body for rich text would swallow them
    // and show a bold 1.
    r->set_body(R"({"model":"deepseek-chat","messages":[{"role":"user","content":"case <b>1</b>"}]})");
  }
  return s;
}

// The same pattern as the main gallery's files, in the same folder, so scene names must differ
// between the two.
QString fileName(const char* scene, Appearance a, UILanguage l) {
  return QString("%1-%2-%3.png")
      .arg(scene)
      .arg(a == Appearance::dark ? "dark" : "light")
      .arg(l == UILanguage::english ? "en" : "zh-CN");
}

bool save(const QImage& image, const QDir& out, const QString& name) {
  const QString file = out.filePath(name);
  if (image.isNull() || !image.save(file)) {
    std::fprintf(stderr, "could not write %s\n", qPrintable(file));
    return false;
  }
  return true;
}

// The AI fixture is built on the main object of the UI fixture's harness. Members are destroyed in
// reverse order, so ai goes first; keep fixture declared above it.
struct Stage {
  std::unique_ptr<testing::UiFixture> fixture;
  std::unique_ptr<testing::AiFixture> ai;
  // Qt's events and the harness's work take turns, since each can queue more for the other. Six
  // rounds are run whether or not anything is left to do.
  void pump() {
    for (int i = 0; i < 6; ++i) {
      QApplication::processEvents();
      fixture->harness.pump();
    }
  }
};

// Only the two pointers move when the stage is returned; the fixtures stay where they are, so what
// the AI fixture refers to remains valid. The scripted core gets its status before anyone can ask
// for it.
Stage makeStage(const nolt::v1::AiStatus& status) {
  Stage stage;
  stage.fixture = testing::makeUiFixture();
  stage.ai = testing::makeAiFixture(*stage.fixture->harness.main);
  stage.ai->core.autoAnswer = true;
  stage.ai->core.status = status;
  return stage;
}

// Replaces what the settings screen would learn from the machine, so that the pictures come out
// alike everywhere. It must run before the first settings screen is made, and the values stay in
// place for the rest of the process.
void prepareSettingsPlatform() {
  settings::SettingsPlatform& p = settings::settingsPlatform();
  p.preferredLanguages = [] { return std::vector<std::string>{"zh-CN"}; };
  p.kernelRelease = [] { return std::string("6.1.0-18-amd64"); };
  p.shortVersion = "0.9.0";
  p.buildVersion = "2026.03.04";
}

// Brings the view model into the scene's state before the window exists, then shows the settings
// section, scrolls to the part the scene is about and pictures the whole window.
bool renderWindow(Window scene, Appearance a, UILanguage l, const QDir& out) {
  static constexpr const char* kNames[] = {"settings-ai-off", "settings-own-service-error",
                                           "settings-local-data-over-limit", "settings-ip-location-failed",
                                           "settings-about"};
  const bool own = scene == Window::ownServiceError;
  // AI is on only in the scene about the user's own service; the others picture it off, with the
  // Nolt provider.
  Stage stage = makeStage(galleryStatus(own, own ? nolt::v1::AI_PROVIDER_BYOS : nolt::v1::AI_PROVIDER_NOLT));
  DashboardViewModel& vm = *stage.fixture->viewModel;
  auto snapshot = testing::fixtureSnapshot();
  snapshot.storage = StorageStatus{};
  snapshot.storage->databaseBytes = scene == Window::localDataOverLimit ? 61'234'567 : 18'734'112;
  snapshot.storage->flowCount = 48'211;
  snapshot.storage->findingCount = 7;
  snapshot.storage->fileActivityCount = 1'234;
  // Seven days in seconds, 604,800.
  snapshot.storage->retention = 7 * 86'400;
  if (scene == Window::localDataOverLimit) {
    snapshot.storage->evictedFlows = 12'400;
    snapshot.storage->evictedFileActivities = 310;
    snapshot.storage->oldestFlowAt = testing::fixtureNow() - std::chrono::hours(50);
    // The total matches the reasons listed next: 2 + 1 = 3.
    snapshot.ingestDiagnostics.rejectedObservations = 3;
    snapshot.ingestDiagnostics.rejections = {{"flow.invalid_port", 2}, {"flow.unknown_protocol", 1}};
  }
  vm.applySnapshot(snapshot);
  // The failure comes with an empty pair of databases. Its detail is a finished text and not a
  // key, so it is chosen by language here.
  if (scene == Window::locationFailed)
    vm.applyLocationDatabases(
        AppResult<void>(nolt_shared::err(AppError(CoreFailure{
            "geoip.open", l == UILanguage::english ? "the city database file is damaged" : "城市数据库文件已损坏"}))),
        LocationDatabasePair{}, false, {});
  else vm.applyLocationDatabases(AppResult<void>(), LocationDatabasePair{{}, "2026-02", true}, false, {});
  vm.notificationAuthorizationChanged({true, true});
  vm.setSelectedSection(DashboardSection::settings);
  DashboardWindow window(vm);
  // The screen factory keeps this bare pointer. The stage owns the coordinator and is declared
  // before the window, so the window and its screen are destroyed first.
  AiCoordinator* coordinator = stage.ai->coordinator.get();
  window.setScreenFactory(
      [coordinator](DashboardSection section, DashboardViewModel& model, QWidget* parent) -> QWidget* {
        if (section != DashboardSection::settings) return nullptr;
        return new settings::SettingsScreen(model, coordinator, {}, parent);
      });
  window.setPalette(QApplication::palette());
  window.resize(kDefaultWindowSize);
  window.setMinimumSize(kDefaultWindowSize);
  window.show();
  QCursor::setPos(window.mapToGlobal(QPoint(1, kDefaultWindowSize.height() - 2)));
  stage.pump();
  // Raised after the first pumping, when the settings screen is already up, and followed by
  // another so that the message is laid out before scrolling.
  if (own) coordinator->showError(AiFailure(AppError(CoreFailure{"ai.invalid_response", "not JSON"})));
  stage.pump();
  auto* scroll = window.findChild<QScrollArea*>("settings.scroll");
  const char* target = nullptr;
  switch (scene) {
    case Window::aiOff: target = "settings.alerts"; break;
    case Window::ownServiceError: target = "settings.ai"; break;
    case Window::localDataOverLimit: target = "settings.localData"; break;
    case Window::locationFailed: target = "settings.location"; break;
    case Window::about: target = "settings.about"; break;
  }
  if (scroll && target && scene != Window::localDataOverLimit) {
    if (QWidget* w = window.findChild<QWidget*>(target)) {
      stage.pump();
      // y() is relative to the parent widget, so it serves as a scroll position only while the
      // section sits directly in the scrolled page. With the section at 600, most scenes scroll to
      // 580 and keep 20 pixels above it; the service error scene goes to 860, 260 pixels into the
      // section. The scroll bar cuts off values past its end.
      scroll->verticalScrollBar()->setValue(scene == Window::ownServiceError ? w->y() + 260 : w->y() - 20);
    }
  }
  stage.pump();
  const QImage image = window.grab().toImage();
  // Compared in device pixels, so this too holds only at a display scale of 1.
  return image.size() == kDefaultWindowSize && save(image, out, fileName(kNames[static_cast<int>(scene)], a, l));
}

// Opens one AI sheet over an empty host window and pictures the sheet alone.
bool renderSheet(Sheet scene, Appearance a, UILanguage l, const QDir& out) {
  static constexpr const char* kNames[] = {"ai-consent", "ai-retirement", "ai-preview", "ai-history"};
  Stage stage = makeStage(galleryStatus(true, nolt::v1::AI_PROVIDER_BYOS));
  // Fetches the core's status ahead of the sheet; the pumping brings the answer back, so the
  // history is built when its records are there.
  stage.ai->coordinator->refresh();
  stage.pump();
  QWidget host;
  host.setPalette(QApplication::palette());
  host.resize(kDefaultWindowSize);
  host.show();
  QDialog* sheet = nullptr;
  switch (scene) {
    case Sheet::consent: sheet = new ai::AiConsentView([] {}, &host); break;
    case Sheet::retirement: sheet = new ai::AiRetirementView([] {}, &host); break;
    case Sheet::preview: {
      nolt::v1::AiPreparedRequest p;
      p.set_request_id("req-9");
      p.set_endpoint("https://api.deepseek.com/v1/chat/completions");
      // The pieces join into one JSON text. The user message is itself JSON inside a string, which
      // is why its quotes are escaped.
      p.set_body(
          R"({"model":"deepseek-chat","messages":[{"role":"system","content":"You review one security case."},)"
          R"({"role":"user","content":"{\"case\":\"app-1\",\"signing\":\"unsigned\",\"destination\":\"host-7.example\",)"
          R"(\"country\":\"NL\",\"port\":8443,\"bytes_out\":1204332}"}],"temperature":0})");
      sheet = new ai::AiPreviewView({}, p, &host);
      break;
    }
    case Sheet::history: sheet = new ai::AiHistoryView(*stage.ai->coordinator, {}, std::nullopt, &host); break;
  }
  sheet->setPalette(QApplication::palette());
  // open() returns at once, where exec() would wait for someone to close the sheet.
  sheet->open();
  stage.pump();
  // The history gets one more step: a disclosure button is clicked and the view pumped again, so
  // that the picture shows it opened.
  if (scene == Sheet::history) {
    if (auto* disclosure = sheet->findChild<QAbstractButton*>("ai.history.disclosure")) disclosure->click();
    stage.pump();
  }
  const QImage image = sheet->grab().toImage();
  const bool ok = save(image, out, fileName(kNames[static_cast<int>(scene)], a, l));
  // Deleted while the host and the coordinator it may refer to still exist. A deleted child leaves
  // its parent's list, so the host does not delete it again, and the pumping handles what the
  // closing queued.
  delete sheet;
  stage.pump();
  return ok;
}

nolt::v1::AiAssessment galleryAssessment(const char* id, nolt::v1::AiPurpose purpose,
                                         const std::string& findingID = "finding-1") {
  nolt::v1::AiAssessment a;
  a.set_id(id);
  a.set_purpose(purpose);
  // Only an explanation belongs to a finding; an assessment for leads carries none, and has
  // feedback instead.
  if (purpose == nolt::v1::AI_PURPOSE_EXPLANATION) a.set_finding_id(findingID);
  a.set_requested_model("deepseek-chat");
  a.set_actual_model("deepseek-chat-v3");
  a.add_benign_explanations("The program is a known backup client that uploads on a schedule.");
  a.add_benign_explanations("Large uploads right after login match an initial sync.");
  auto* c = a.add_concerns();
  c->set_text("The executable is unsigned and lives in a user-writable folder.");
  c->add_evidence_refs("process:app-1");
  c->add_evidence_refs("flow:42");
  // The second concern has no evidence, so both forms are pictured. Its angle brackets would
  // vanish in a view that read the text as markup.
  auto* bare = a.add_concerns();
  bare->set_text("The destination <host-7> was first seen today.");
  a.add_verification_steps("Check whether you installed this program yourself.");
  if (purpose == nolt::v1::AI_PURPOSE_LEADS) a.set_feedback("useful");
  return a;
}

// Pictures one AI card on a plain host widget. The status holds the explanation at index 0 and the
// leads at index 1, an order the assessment scene relies on.
bool renderCard(Card scene, Appearance a, UILanguage l, const QDir& out) {
  static constexpr const char* kNames[] = {"ai-explanation-running", "ai-leads", "ai-assessment"};
  nolt::v1::AiStatus status = galleryStatus(true, nolt::v1::AI_PROVIDER_NOLT);
  *status.add_assessments() = galleryAssessment("a-1", nolt::v1::AI_PURPOSE_EXPLANATION);
  *status.add_assessments() = galleryAssessment("a-2", nolt::v1::AI_PURPOSE_LEADS);
  Stage stage = makeStage(status);
  stage.ai->coordinator->refresh();
  stage.pump();
  // Declared after the stage, so the host and the cards on it are destroyed before the coordinator
  // they refer to.
  QWidget host;
  host.setObjectName("gallery.host");
  host.setAutoFillBackground(true);
  host.setPalette(QApplication::palette());
  auto* column = new QVBoxLayout(&host);
  column->setContentsMargins(20, 20, 20, 20);
  AiCoordinator& ai = *stage.ai->coordinator;
  switch (scene) {
    case Card::explanation: {
      // "finding-1" is the default finding of galleryAssessment, so it has to change in both
      // places for the card to match its explanation.
      column->addWidget(new ai::AiFindingExplanationView(ai, ai::aiActionsFor(ai), "finding-1", &host));
      // A request of this finding in flight: the core holds its begin.
      stage.pump();
      // Turned off only after the pumping, so that what the card asked for on creation is answered
      // and just the request sent below stays open.
      stage.ai->core.autoAnswer = false;
      nolt::v1::AiPreparedRequest running;
      running.set_request_id("req-running");
      running.set_provider(nolt::v1::AI_PROVIDER_BYOS);
      running.set_endpoint("https://api.deepseek.com/v1/chat/completions");
      (void)ai.send(running);
      break;
    }
    case Card::leads: column->addWidget(new ai::AiLeadsView(ai, ai::aiActionsFor(ai), &host)); break;
    case Card::assessment:
      column->addWidget(new ai::AiAssessmentView(ai::aiActionsFor(ai), status.assessments(1), &host));
      break;
  }
  // The stretch takes the spare height, so the card keeps to the top at its own size.
  column->addStretch(1);
  host.resize(760, 640);
  host.show();
  stage.pump();
  const bool ok = save(host.grab().toImage(), out, fileName(kNames[static_cast<int>(scene)], a, l));
  return ok;
}

}  // namespace

// Makes 48 pictures: four pairs of appearance and language, with five windows, four sheets and
// three cards each. As each render call stands left of &&, a failure is remembered but the rest
// are still made. The last pair, dark and English, stays set afterwards.
bool renderSettingsScenes(const QDir& out) {
  prepareSettingsPlatform();
  bool ok = true;
  for (Appearance a : {Appearance::light, Appearance::dark})
    for (UILanguage l : {UILanguage::simplifiedChinese, UILanguage::english}) {
      setCurrentUILanguage(l);
      setCurrentAppearance(a);
      // Comes before the renders because each of them copies the application's palette to its own
      // top widget.
      applyDesignPalette(a);
      for (Window w :
           {Window::aiOff, Window::ownServiceError, Window::localDataOverLimit, Window::locationFailed, Window::about})
        ok = renderWindow(w, a, l, out) && ok;
      for (Sheet s : {Sheet::consent, Sheet::retirement, Sheet::preview, Sheet::history})
        ok = renderSheet(s, a, l, out) && ok;
      for (Card c : {Card::explanation, Card::leads, Card::assessment}) ok = renderCard(c, a, l, out) && ok;
    }
  return ok;
}

// Files the explanation under the caller's finding, so that the card of that finding can pick it
// up; the leads belong to no finding.
nolt::v1::AiStatus galleryAiStatus(const std::string& findingID) {
  nolt::v1::AiStatus status = galleryStatus(true, nolt::v1::AI_PROVIDER_BYOS);
  *status.add_assessments() = galleryAssessment("a-1", nolt::v1::AI_PURPOSE_EXPLANATION, findingID);
  *status.add_assessments() = galleryAssessment("a-2", nolt::v1::AI_PURPOSE_LEADS);
  return status;
}

}  // namespace nolt_app::ui::gallery

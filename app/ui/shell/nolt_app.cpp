/*
 * Ties the interface language and the periodic refresh to the lifetime of one object. The
 * constructor settles the language and watches the setting; start() takes the first snapshot and
 * begins a chain of one-shot timers. Callbacks hold a weak reference to alive_, so one that runs
 * after destruction does nothing.
 */
#include "app/ui/shell/nolt_app.h"

#include "app/model/ui_language.h"

namespace nolt_app::ui {

NoltApp::NoltApp(DashboardViewModel& viewModel, DashboardWindow& window,
                 std::shared_ptr<nolt_platform::UserDefaults> defaults, std::shared_ptr<Executor> main,
                 std::vector<std::string> preferredLanguages)
    : viewModel_(&viewModel),
      window_(&window),
      defaults_(std::move(defaults)),
      main_(std::move(main)),
      preferredLanguages_(std::move(preferredLanguages)) {
  settleLanguage();
  defaults_->addObserver([alive = std::weak_ptr<bool>(alive_), this](std::string_view key) {
    // The observer is not removed in the destructor, so it checks alive before touching this.
    if (alive.lock() && key == kLanguageKey) settleLanguage();
  });
}

NoltApp::~NoltApp() {
  alive_.reset();
  if (refresh_) main_->cancel(refresh_);
}

UILanguage NoltApp::languageFrom(const nolt_platform::UserDefaults& defaults,
                                 const std::vector<std::string>& preferredLanguages) {
  const auto stored = defaults.stringValue(kLanguageKey);
  return resolvedUILanguage(appLanguageFromStored(stored ? std::optional<std::string_view>(*stored) : std::nullopt),
                            preferredLanguages);
}

void NoltApp::settleLanguage() {
  const UILanguage wanted = languageFrom(*defaults_, preferredLanguages_);
  // A write to the setting that resolves to the same language stops here, sparing the window a
  // rebuild of its screen.
  if (wanted == currentUILanguage()) return;
  setCurrentUILanguage(wanted);
  if (window_) window_->retranslate();
}

void NoltApp::start(bool forceMonitoring) {
  if (!viewModel_) return;
  viewModel_->refresh();
  viewModel_->startIfAppropriate(forceMonitoring);
  scheduleRefresh();
}

// Each refresh is asked for a minute after the previous one, whatever its
// snapshot took.
void NoltApp::scheduleRefresh() {
  refresh_ = main_->after(kRefreshInterval, TimeBase::monotonic, [alive = std::weak_ptr<bool>(alive_), this] {
    if (!alive.lock()) return;
    // This timer has fired; zero means none is pending, so the destructor has no old id to cancel.
    refresh_ = 0;
    if (viewModel_) viewModel_->refresh();
    scheduleRefresh();
  });
}

}  // namespace nolt_app::ui

/*
 * Builds the application's window and keeps it in step with the view model. Control runs in a
 * loop: a click on a sidebar row or the collection button only calls the view model, whose change
 * signals request a refresh, and refreshNow() then copies the section and monitoring status back
 * into the widgets. showSection() replaces the screen when the section differs from shownSection_;
 * clearing shownSection_ forces a rebuild of the same section. The painted widgets look up their
 * colours at paint time, so a change of appearance needs only a repaint.
 */
#include "app/ui/shell/main_window.h"

#include <QAbstractButton>
#include <QApplication>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>

#include "app/model/ui_language.h"
#include "app/ui/risk/decisions_screen.h"
#include "app/ui/risk/finding_detail.h"
#include "app/ui/risk/findings_screen.h"
#include "app/ui/risk/rules_screen.h"
#include "app/ui/settings/settings_screen.h"
#include "app/ui/design/controls.h"
#include "app/ui/design/icon_shape.h"
#include "app/ui/traffic/applications_screen.h"
#include "app/ui/traffic/connections_screen.h"
#include "app/ui/traffic/files_screen.h"
#include "app/ui/traffic/overview_screen.h"

namespace nolt_app::ui {

namespace {
constexpr int kRowIconSize = 16;
constexpr int kCollectionSize = 44;
// Between the header and the prompts or banner floating below it.
constexpr int kOverlayGap = 12;

QString localizedQ(std::string_view chinese) { return QString::fromStdString(localizedText(chinese)); }

// Starts a window move when the press turns into a drag.
class DragHandle : public QWidget {
 public:
  explicit DragHandle(QWidget* parent = nullptr) : QWidget(parent) {}

 protected:
  // windowHandle() is null until the top-level window has a native window, and a press before that
  // is ignored.
  void mousePressEvent(QMouseEvent* event) override {
    if (event->button() == Qt::LeftButton && window()->windowHandle()) window()->windowHandle()->startSystemMove();
  }
};

class SidebarRow : public QAbstractButton {
 public:
  SidebarRow(DashboardSection section, QWidget* parent) : QAbstractButton(parent), section_(section) {
    setObjectName(QString("sidebar.") + QString::fromUtf8(rawValue(section).data()));
    setCheckable(true);
    // Makes Qt repaint the row when the pointer enters or leaves; the highlight drawn from
    // underMouse() depends on it.
    setAttribute(Qt::WA_Hover);
    setFixedHeight(32);
    retranslate();
  }
  void retranslate() { setText(localizedQ(sectionTitle(section_))); }
  DashboardSection section() const { return section_; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (isChecked() || underMouse()) {
      QColor fill = tokenColor(NoltPalette::separator);
      // A hovered row gets the selected row's fill at half strength, so the two states stay
      // distinguishable.
      if (!isChecked()) fill.setAlphaF(0.5f);
      painter.setPen(Qt::NoPen);
      painter.setBrush(fill);
      painter.drawRoundedRect(rect(), 6, 6);
    }
    paintNoltIcon(painter, sectionIcon(section_), QPointF(10, (height() - kRowIconSize) / 2.0), kRowIconSize,
                  tokenColor(NoltPalette::accent));
    painter.setFont(noltFont(isChecked() ? NoltFont::bodyEmphasis : NoltFont::body));
    painter.setPen(tokenColor(NoltPalette::textPrimary));
    // The text starts at 10 + 16 + 8 = 34 pixels, clear of the icon, and stops 10 pixels before
    // the right edge.
    painter.drawText(rect().adjusted(10 + kRowIconSize + 8, 0, -10, 0), Qt::AlignLeft | Qt::AlignVCenter, text());
  }

 private:
  DashboardSection section_;
};

class Sidebar : public QWidget {
 public:
  explicit Sidebar(QWidget* parent) : QWidget(parent) {
    setObjectName("sidebar");
    setFixedWidth(kSidebarWidth);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.fillRect(rect(), tokenColor(NoltPalette::sidebarBackground));
    // The one-pixel edge line is drawn inside the sidebar's own width, over the background, so it
    // must come second.
    painter.fillRect(QRect(width() - 1, 0, 1, height()), tokenColor(NoltPalette::separator));
  }
};
}  // namespace

// The round start/pause button of the header.
class CollectionButton : public QAbstractButton {
 public:
  explicit CollectionButton(QWidget* parent) : QAbstractButton(parent) {
    setObjectName("header.collection");
    // The extra 8 pixels leave 4 on each side of the 44-pixel circle. The running ring needs all
    // of it: its radius is 24 with a 4-pixel pen, so it reaches 26 from the centre, half of 52. A
    // thicker ring would be clipped.
    setFixedSize(kCollectionSize + 8, kCollectionSize + 8);
    setPhase(CollectionPhase::stopped);
  }
  // Looks the label up again on each call, even for an unchanged phase, which is how refreshNow()
  // brings the tooltip and accessible name into a new language.
  void setPhase(CollectionPhase phase) {
    phase_ = phase;
    const QString label = localizedQ(phaseLook(phase).label);
    setToolTip(label);
    setAccessibleName(label);
    update();
  }
  CollectionPhase phase() const { return phase_; }

 protected:
  void paintEvent(QPaintEvent*) override {
    const PhaseLook look = phaseLook(phase_);
    const Appearance a = currentAppearance();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF circle((width() - kCollectionSize) / 2.0, (height() - kCollectionSize) / 2.0, kCollectionSize,
                        kCollectionSize);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0, 0, 0, 30));
    painter.drawEllipse(circle.translated(0, 2));
    if (phase_ == CollectionPhase::running) {
      painter.setPen(QPen(NoltPalette::success.swatch.tint(a), 4));
      painter.setBrush(Qt::NoBrush);
      painter.drawEllipse(circle.adjusted(-2, -2, 2, 2));
      painter.setPen(Qt::NoPen);
    }
    painter.setBrush(look.fill.color(a));
    painter.drawEllipse(circle);
    paintNoltIcon(painter, look.icon, circle.center() - QPointF(10, 10), 20, Qt::white);
  }

  // Limits clicks to the visible circle of radius 22. A press in a corner of the square widget,
  // about 35 pixels from the centre, does not count as a click.
  bool hitButton(const QPoint& pos) const override {
    return QLineF(pos, rect().center()).length() <= kCollectionSize / 2.0;
  }

 private:
  CollectionPhase phase_ = CollectionPhase::stopped;
};

// The widgets are created before the signals are connected, and refreshNow() comes last because it
// uses rows_, title_, collection_ and content_, which have to exist by then. It also makes the
// first screen.
DashboardWindow::DashboardWindow(DashboardViewModel& viewModel, QWidget* parent)
    : QWidget(parent), viewModel_(&viewModel) {
  setObjectName("window");
  setMinimumSize(kMinimumWindowSize);
  resize(kDefaultWindowSize);
  setWindowTitle("Nolt");
  setAutoFillBackground(true);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);

  auto* sidebar = new Sidebar(this);
  auto* side = new QVBoxLayout(sidebar);
  side->setContentsMargins(14, 20, 14, 16);
  side->setSpacing(2);
  auto* nameRow = new DragHandle(sidebar);
  nameRow->setObjectName("sidebar.name");
  auto* nameLayout = new QHBoxLayout(nameRow);
  nameLayout->setContentsMargins(6, 0, 0, 12);
  nameLayout->setSpacing(8);
  nameLayout->addWidget(new NoltIconView(NoltIcon::shield, 24, NoltPalette::accent, nameRow));
  nameLayout->addWidget(new ToneLabel("Nolt", NoltFont::heading, NoltPalette::textPrimary, nameRow));
  nameLayout->addStretch(1);
  side->addWidget(nameRow);
  for (DashboardSection section : allDashboardSections()) {
    auto* r = new SidebarRow(section, sidebar);
    // The click does not switch the screen itself; that follows from selectedSectionChanged, so a
    // section chosen elsewhere in the program takes the same path.
    connect(r, &QAbstractButton::clicked, this, [this, section] {
      if (viewModel_) viewModel_->setSelectedSection(section);
    });
    rows_.push_back(r);
    side->addWidget(r);
  }
  side->addStretch(1);
  row->addWidget(sidebar);

  auto* detail = new QVBoxLayout;
  detail->setSpacing(0);
  auto* header = new DragHandle(this);
  header->setObjectName("header");
  header->setFixedHeight(kHeaderHeight);
  auto* headerRow = new QHBoxLayout(header);
  headerRow->setContentsMargins(20, 0, 20, 0);
  headerRow->setSpacing(8);
  title_ = new ToneLabel(QString(), NoltFont::title, NoltPalette::textPrimary, header);
  title_->setObjectName("header.title");
  headerRow->addWidget(title_);
  headerRow->addStretch(1);
  collection_ = new CollectionButton(header);
  connect(collection_, &QAbstractButton::clicked, this, [this] { toggleCollection(); });
  headerRow->addWidget(collection_);
  detail->addWidget(header);
  detail->addWidget(new NoltDivider(this));
  content_ = new QVBoxLayout;
  content_->setContentsMargins(0, 0, 0, 0);
  detail->addLayout(content_, 1);
  row->addLayout(detail, 1);

  // The two signals must have the same signature to share this list. Both only request a refresh,
  // so a section change and a status change close together need not update the window twice.
  for (auto signal : {&DashboardViewModel::selectedSectionChanged, &DashboardViewModel::monitoringStatusChanged})
    connect(&viewModel, signal, this, [this] { refresh_.request(); });
  connect(&AppearanceNotifier::instance(), &AppearanceNotifier::changed, this, [this] {
    applyDesignPalette(currentAppearance());
    setPalette(QApplication::palette());
    // Children that paint with design tokens hold no colours that a new palette would change, so
    // each one is told to repaint.
    for (QWidget* w : findChildren<QWidget*>()) w->update();
    update();
  });
  // The finding detail, the new-finding banner and the first-connection prompts over the window.
  new risk::FindingPresenter(viewModel, this, kSidebarWidth, kHeaderHeight + kOverlayGap);
  refreshNow();
}

// The constructor has already shown a screen, so shownSection_ is cleared to have it remade with
// the new factory. The factory is consulted for settings and for sections showSection() has no
// case for; the other screens are built in.
void DashboardWindow::setScreenFactory(ScreenFactory factory) {
  factory_ = std::move(factory);
  shownSection_.reset();
  refreshNow();
}

void DashboardWindow::refreshNow() {
  refresh_.settle();
  if (!viewModel_) return;
  const DashboardSection section = viewModel_->selectedSection();
  // The cast holds because the constructor puts nothing but SidebarRow objects into rows_.
  for (QAbstractButton* r : rows_) r->setChecked(static_cast<SidebarRow*>(r)->section() == section);
  title_->setText(localizedQ(sectionTitle(section)));
  collection_->setPhase(collectionPhase(viewModel_->monitoringStatus()));
  // An empty shownSection_ differs from every section, so a reset always leads to a new screen. A
  // mere status change on the files section updates the button and keeps the existing screen with
  // its state.
  if (shownSection_ != section) showSection(section);
}

void DashboardWindow::retranslate() {
  for (QAbstractButton* r : rows_) static_cast<SidebarRow*>(r)->retranslate();
  shownSection_.reset();
  refreshNow();
  update();
}

// Needs a live view model, which refreshNow() checks first. The old screen is deleted at once, so
// this must not run from inside one of that screen's own calls.
void DashboardWindow::showSection(DashboardSection section) {
  delete screen_;
  // Cleared so that a factory that is unset or returns null is noticed below, instead of a
  // dangling pointer being used.
  screen_ = nullptr;
  DashboardViewModel& vm = *viewModel_;
  switch (section) {
    case DashboardSection::overview: screen_ = new OverviewScreen(vm, this); break;
    case DashboardSection::applications: screen_ = new ApplicationsScreen(vm, this); break;
    case DashboardSection::connections: screen_ = new ConnectionsScreen(vm, this); break;
    case DashboardSection::files: screen_ = new FilesScreen(vm, this); break;
    case DashboardSection::findings: screen_ = new risk::FindingsScreen(vm, this); break;
    case DashboardSection::rules: screen_ = new risk::RulesScreen(vm, this); break;
    case DashboardSection::blocking: screen_ = new risk::BlockedProgramsView(vm, this); break;
    case DashboardSection::settings:
      if (factory_) screen_ = factory_(section, vm, this);
      // The factory goes first; the built-in settings screen is made when there is none or it
      // returned null. Without an AI model the actions stay default-constructed.
      if (!screen_) {
        AiScreenModel* aiModel = vm.ai().screenModel();
        ai::AiScreenActions actions;
        if (aiModel) actions = ai::aiActionsFor(*aiModel);
        screen_ = new settings::SettingsScreen(vm, aiModel, std::move(actions), this);
      }
      break;
    default:
      if (factory_) screen_ = factory_(section, vm, this);
      break;
  }
  // Also matches a SettingsScreen made by the factory; for null or another kind of screen the cast
  // gives null and nothing is connected.
  if (auto* settings = qobject_cast<settings::SettingsScreen*>(screen_)) {
    // The screen that changed the language is remade, so not from inside its own call.
    connect(settings, &settings::SettingsScreen::languageChanged, this, [this] {
      // Passing the window as context drops the pending call if the window is destroyed before the
      // event loop reaches it.
      QTimer::singleShot(0, this, [this] {
        retranslate();
        if (viewModel_) viewModel_->refresh();
      });
    });
  }
  if (!screen_) {
    screen_ = new QWidget(this);
    screen_->setObjectName(QString("screen.") + QString::fromUtf8(rawValue(section).data()));
  }
  content_->addWidget(screen_);
  // A screen made later would stack over the banner, the prompts and the
  // finding detail, which float over whichever screen is shown.
  screen_->lower();
  shownSection_ = section;
}

// Decides by the phase the button shows, so the click does what the user saw: start when stopped,
// stop in any other phase. The button changes later, when the status signal leads to a refresh.
void DashboardWindow::toggleCollection() {
  if (!viewModel_) return;
  if (collection_->phase() == CollectionPhase::stopped) viewModel_->startMonitoring();
  else viewModel_->stopMonitoring();
}

// Asks about the application as a whole, so focus in another of its windows or dialogs counts as
// active too.
bool WindowActivity::isActive() const { return QApplication::applicationState() == Qt::ApplicationActive; }

void WindowActivity::requestAttention() {
  // The pointer is null before setWindow() and after the window is destroyed; the request is then
  // dropped.
  if (window_) QApplication::alert(window_);
}

}  // namespace nolt_app::ui

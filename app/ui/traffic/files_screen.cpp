/*
 * Shows file events as a list whose rows open in place, under a monitoring switch and a status
 * section with an access guide. View-model changes request a coalesced refresh; refreshNow() then
 * updates the controls, gives the events to the keyed model and fills the open rows' grids. The
 * screen owns the set of open keys, and the delegate reads it when painting and measuring. A row
 * measures as open once its key is in the set and its grid is installed, so both come before the
 * view is told to measure again.
 */
#include "app/ui/traffic/files_screen.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QListView>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QStyledItemDelegate>
#include <QVBoxLayout>
#include <functional>

#include "app/model/ui_language.h"
#include "app/ui/design/components.h"
#include "app/ui/design/controls.h"
#include "app/ui/design/formatting.h"
#include "app/ui/design/icon_shape.h"
#include "app/ui/traffic/file_activity_derivations.h"

namespace nolt_app::ui {

namespace {
constexpr int kRowInset = 8;
// This and the next three widths, 12 + 6 + 16 + 12, make the 46 pixels of kTextLeft, so changing
// one moves the row's texts and the open lines together.
constexpr int kDisclosureSize = 12;
constexpr int kDisclosureSpacing = 6;
constexpr int kFileIconSize = 16;
constexpr int kIconSpacing = 12;
constexpr int kLineSpacing = 4;
constexpr int kPartSpacing = 8;
constexpr int kDetailInset = 8;
constexpr int kDetailKeyWidth = 96;
// Keeps the time clear of the scroll bar beside it.
constexpr int kTrailingInset = 6;
// Where the texts of a row start; the open row's lines line up with them.
constexpr int kTextLeft = kDisclosureSize + kDisclosureSpacing + kFileIconSize + kIconSpacing;

QFont pidFont() { return systemFont(11, QFont::Normal, true); }
QFont pathFont() { return systemFont(12, QFont::Normal, true); }

std::vector<NoltKeyValueGrid::Row> gridRows(const FileActivity& a) {
  std::vector<NoltKeyValueGrid::Row> rows;
  for (const FileDetailRow& row : fileDetailRows(a))
    rows.push_back({toQString(row.key), toQString(row.value), row.monospaced});
  return rows;
}

// One file event: the disclosure mark, icon, program, PID, operation and
// time, the path below; an open row's lines are a widget of their own
// that the delegate places under the label.
class FileDelegate : public QStyledItemDelegate {
 public:
  // Model, key set and view are borrowed and must stay alive while the delegate is in use. The
  // label height is two insets, two text lines and the gap between them, measured once here.
  FileDelegate(KeyedListModel<FileActivity>* model, const QSet<QString>* expanded, QListView* view)
      : QStyledItemDelegate(view),
        model_(model),
        expanded_(expanded),
        view_(view),
        labelHeight_(2 * kRowInset + textLineHeight(noltFont(NoltFont::bodyEmphasis)) + kLineSpacing +
                     textLineHeight(pathFont())) {}

  // The height of a row's label, the part that opens and closes it.
  int labelHeight() const { return labelHeight_; }

  // Inverts the sum in sizeHint(), so the grid gets the height it was measured for. With a label
  // of 50 and a grid of 100 the row is 51 + 16 + 100 = 167 high; from top 0 its bottom is 166, the
  // grid starts at 58 and gets 166 - 8 - 58 = 100. The lower bound of 1 keeps the rectangle valid
  // in a row too small for it.
  QRect detailRect(const QRect& row) const {
    const int top = row.top() + labelHeight_ + kDetailInset;
    return {row.left() + kTextLeft, top, std::max(row.width() - kTextLeft, 1),
            std::max(row.bottom() - kDetailInset - top, 1)};
  }

  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    // Before the viewport has a width, the option's rectangle stands in for it.
    const int width = view_->viewport()->width() > 0 ? view_->viewport()->width() : option.rect.width();
    // The extra pixel holds the separator that paint() draws along the bottom edge.
    const int closed = labelHeight_ + 1;
    // With uniform sizes off the view asks for the height of each row, so a list without open rows
    // answers before any lookup or key is made.
    if (expanded_->isEmpty()) return {width, closed};
    const FileActivity* a = model_->item(index.row());
    if (!a) return {width, closed};
    const QString key = uuidKey(a->id);
    QWidget* detail = view_->indexWidget(index);
    // A key alone is not enough: until syncDetails() has installed the grid there is nothing to
    // measure, and the row counts as closed.
    if (!detail || !expanded_->contains(key)) return {width, closed};
    // Joins the row's keys and values into one string for the cache to compare, so a changed size
    // or language leads to a new measurement. The control characters keep the fields apart: "ab"
    // with "c" must not equal "a" with "bc".
    QString deciding;
    for (const FileDetailRow& row : fileDetailRows(*a))
      deciding += toQString(row.key) + '\x1f' + toQString(row.value) + '\x1e';
    const int height = heights_.height(key, deciding, width, [&] {
      // The same width that detailRect() gives the grid, 554 for a row of 600; another width here
      // would wrap the lines differently from how they are shown.
      const int gridWidth = std::max(width - kTextLeft, 1);
      const int grid = detail->hasHeightForWidth() ? detail->heightForWidth(gridWidth) : detail->sizeHint().height();
      return closed + 2 * kDetailInset + grid;
    });
    return {width, height};
  }

  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    const FileActivity* a = model_->item(index.row());
    // Returns before save(), so that save and restore stay paired.
    if (!a) return;
    painter->save();
    const QRect label(option.rect.left(), option.rect.top(), option.rect.width(), labelHeight_);
    // Only the label is tinted, as it alone reacts to a click. The focus state marks the current
    // row for keyboard users, since the list has no selection.
    if (option.state & (QStyle::State_MouseOver | QStyle::State_HasFocus)) {
      QColor hover = tokenColor(NoltPalette::separator);
      hover.setAlphaF(0.4f);
      painter->fillRect(label, hover);
    }
    const QRect r = label.adjusted(0, kRowInset, -kTrailingInset, -kRowInset);
    const bool open = expanded_->contains(uuidKey(a->id));
    paintNoltIcon(*painter, open ? NoltIcon::chevronDown : NoltIcon::chevron,
                  QPointF(r.left(), r.center().y() - kDisclosureSize / 2.0), kDisclosureSize,
                  tokenColor(NoltPalette::textSecondary));
    paintNoltIcon(*painter, fileOperationIcon(a->operation),
                  QPointF(r.left() + kDisclosureSize + kDisclosureSpacing, r.center().y() - kFileIconSize / 2.0),
                  kFileIconSize, tokenColor(NoltPalette::info));
    const int left = r.left() + kTextLeft;
    const int width = r.right() - left;
    const int line1 = textLineHeight(noltFont(NoltFont::bodyEmphasis));
    // Line 1: name, PID, operation; the time at the end.
    painter->setFont(noltFont(NoltFont::caption));
    painter->setPen(tokenColor(NoltPalette::textSecondary));
    const QString time = toQString(fileEventTimeText(a->timestamp));
    // The time is measured and drawn first because the parts on the left may use only what it
    // leaves free.
    const int timeWidth = painter->fontMetrics().horizontalAdvance(time);
    painter->drawText(QRect(r.right() - timeWidth, r.top(), timeWidth, line1), Qt::AlignRight | Qt::AlignVCenter, time);
    int x = left;
    const auto drawPart = [&](const QString& text, const QFont& font, const ColorToken& tone) {
      painter->setFont(font);
      painter->setPen(tokenColor(tone));
      // Room shrinks as x moves right. With the right edge at 500, a time of 120 and x at 46, the
      // first part may use 500 - 120 - 8 - 46 = 326 pixels; once nothing is left, the later parts
      // are skipped.
      const int room = r.right() - timeWidth - kPartSpacing - x;
      if (room <= 0) return;
      const QString shown = painter->fontMetrics().elidedText(text, Qt::ElideRight, room);
      painter->drawText(QRect(x, r.top(), room, line1), Qt::AlignLeft | Qt::AlignVCenter, shown);
      // Advances by the shortened text, since the full width of a long name could move x past the
      // time.
      x += painter->fontMetrics().horizontalAdvance(shown) + kPartSpacing;
    };
    drawPart(toQString(programNameOf(a->executablePath)), noltFont(NoltFont::bodyEmphasis), NoltPalette::textPrimary);
    drawPart("PID " + QString::number(a->processID), pidFont(), NoltPalette::textSecondary);
    drawPart(toQString(title(a->operation)), noltFont(NoltFont::body), NoltPalette::textPrimary);
    // Line 2: the path, shortened in the middle.
    painter->setFont(pathFont());
    painter->setPen(tokenColor(NoltPalette::textSecondary));
    painter->drawText(QRect(left, r.top() + line1 + kLineSpacing, width, textLineHeight(pathFont())),
                      Qt::AlignLeft | Qt::AlignVCenter,
                      painter->fontMetrics().elidedText(toQString(a->path), Qt::ElideMiddle, width));
    // Uses the whole row's bottom, so in an open row the line runs below the grid and not between
    // label and grid.
    painter->fillRect(QRect(option.rect.left(), option.rect.bottom(), option.rect.width(), 1),
                      tokenColor(NoltPalette::separator));
    painter->restore();
  }

  // The view calls this for index widgets as well as for editors. The base version would place the
  // grid over the label, where it would hide the text and take the clicks.
  void updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option, const QModelIndex&) const override {
    editor->setGeometry(detailRect(option.rect));
  }

  // Tells the view that a row opened, closed or changed its lines.
  void rowHeightChanged(const QModelIndex& index) { emit sizeHintChanged(index); }

 private:
  KeyedListModel<FileActivity>* model_;
  const QSet<QString>* expanded_;
  QListView* view_;
  int labelHeight_;
  // Mutable because sizeHint() is const and fills it.
  mutable RowHeightCache heights_;
};

// The list: a click on a row's label, Space or Return open and close the
// row; the right and left arrows open and close the current one.
class FileList : public RewrapListView {
 public:
  FileList(std::function<void(int)> toggle, QWidget* parent) : RewrapListView(parent), toggle_(std::move(toggle)) {
    // Only an open row's lines rewrap; the screen says when there is one.
    setWidthDecidesHeights(false);
  }
  void setLabelHeight(int height) { labelHeight_ = height; }

 protected:
  void mousePressEvent(QMouseEvent* event) override {
    // Remembers the label pressed, or -1 for another button or a point outside the labels, so that
    // the release can tell a click from a drag that ends on a different row.
    pressedRow_ = event->button() == Qt::LeftButton ? labelRowAt(event->position().toPoint()) : -1;
    QListView::mousePressEvent(event);
  }
  void mouseReleaseEvent(QMouseEvent* event) override {
    const int row = event->button() == Qt::LeftButton ? labelRowAt(event->position().toPoint()) : -1;
    const bool toggles = row >= 0 && row == pressedRow_;
    pressedRow_ = -1;
    QListView::mouseReleaseEvent(event);
    // Runs after the base class has finished with the event, because the toggle adds or removes a
    // widget and changes the layout.
    if (toggles) toggle_(row);
  }
  void keyPressEvent(QKeyEvent* event) override {
    const QModelIndex current = currentIndex();
    if (current.isValid()) {
      // The list does not know the set of open keys; the installed grid tells it instead.
      const bool open = indexWidget(current) != nullptr;
      switch (event->key()) {
        case Qt::Key_Space:
        case Qt::Key_Return:
        case Qt::Key_Enter: toggle_(current.row()); return;
        // Right and Left are consumed even when the row already stands as asked, so repeating one
        // neither toggles the row back nor reaches the base class.
        case Qt::Key_Right:
          if (!open) toggle_(current.row());
          return;
        case Qt::Key_Left:
          if (open) toggle_(current.row());
          return;
        default: break;
      }
    }
    QListView::keyPressEvent(event);
  }

 private:
  // The row whose label holds the point, or -1 for empty space and for the open lines. With a
  // label height of 50, offsets 0 to 49 count as label.
  int labelRowAt(const QPoint& point) const {
    const QModelIndex index = indexAt(point);
    if (!index.isValid() || point.y() - visualRect(index).top() >= labelHeight_) return -1;
    return index.row();
  }
  std::function<void(int)> toggle_;
  // While this is 0 no point counts as label, so clicks open nothing until setLabelHeight() has
  // been called.
  int labelHeight_ = 0;
  int pressedRow_ = -1;
};

// The workspace of the access guide: nothing here opens a Full Disk Access pane.
DesktopWorkspace linuxWorkspace() {
  return {[](std::string_view) { return false; }, [](std::string_view) { return std::string(); }};
}
}  // namespace

// Builds the widgets first, subscribes next and fills in the contents last, since refreshNow()
// touches nearly all of them.
FilesScreen::FilesScreen(FilesScreenModel viewModel, QWidget* parent) : QWidget(parent), viewModel_(viewModel) {
  setObjectName("screen.files");
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(20, 20, 20, 20);
  column->setSpacing(12);

  auto* switchRow = new QHBoxLayout;
  switch_ = new NoltSwitch(localizedQ("采集文件元数据"), this);
  switch_->setObjectName("files.switch");
  switch_->setOn(viewModel.fileMonitoringEnabled());
  // Asks for the opposite of what is shown. The view model stays the authority: the switch is set
  // from its value in refreshNow().
  connect(switch_, &QAbstractButton::clicked, this, [this] { switchToggled(!switch_->isOn()); });
  switchRow->addWidget(switch_);
  switchRow->addStretch(1);
  directRetry_ = new QPushButton(localizedQ("重试文件采集"), this);
  directRetry_->setObjectName("files.directRetry");
  // Goes straight to the view model because switchToggled() ignores a value that is already set,
  // and a retry may send "on" while the setting is on.
  connect(directRetry_, &QPushButton::clicked, this, [this] {
    if (viewModel_) viewModel_.setFileMonitoringEnabled(true);
  });
  switchRow->addWidget(directRetry_);
  column->addLayout(switchRow);

  auto* retention =
      new ToneLabel(localizedQ("记录操作时间、进程、文件路径和可用的大小，最多在本机保留 24 小时。不会读取文件正文。"),
                    NoltFont::caption, NoltPalette::textSecondary, this);
  retention->setWordWrap(true);
  column->addWidget(retention);

  status_ = new NoltSection(QString(), false, 10, false, this);
  status_->setObjectName("files.status");
  filterName_ = new ToneLabel("Nolt Network Filter", NoltFont::bodyEmphasis, NoltPalette::textPrimary, status_);
  status_->body()->addWidget(filterName_);
  explanation_ = new ToneLabel(QString(), NoltFont::body, NoltPalette::textPrimary, status_);
  explanation_->setWordWrap(true);
  status_->body()->addWidget(explanation_);
  accessButtons_ = new QWidget(status_);
  auto* buttons = new QHBoxLayout(accessButtons_);
  buttons->setContentsMargins(0, 0, 0, 0);
  // No pane grants file access here, so there is no button to open one; the
  // explanation above says what to do instead.
  auto* guided = new NoltButton(localizedQ("重试文件采集"), ButtonKind::secondary, accessButtons_);
  guided->setObjectName("files.guidedRetry");
  connect(guided, &QAbstractButton::clicked, this, [this] { guidedRetry(); });
  buttons->addWidget(guided);
  buttons->addStretch(1);
  status_->body()->addWidget(accessButtons_);
  dropped_ = new ToneLabel(QString(), NoltFont::body, NoltPalette::warning, status_);
  dropped_->setObjectName("files.dropped");
  dropped_->setWordWrap(true);
  status_->body()->addWidget(dropped_);
  column->addWidget(status_);

  retained_ = new ToneLabel(localizedQ("显示本机保留的记录，当前没有实时采集。"), NoltFont::body,
                            NoltPalette::textSecondary, this);
  retained_->setObjectName("files.retainedNote");
  column->addWidget(retained_);
  // Rows are identified by the event's id, in the same key form that expanded_ uses; the two must
  // match for an open row to be found again in a new snapshot.
  model_ = new KeyedListModel<FileActivity>([](const FileActivity& a) { return uuidKey(a.id); }, this);
  auto* list = new FileList([this](int row) { toggleRow(row); }, this);
  list_ = list;
  list_->setObjectName("files.list");
  list_->setModel(model_);
  // The delegate keeps a pointer to expanded_, so it sees a change of the set at its next paint or
  // measurement without being handed a copy.
  auto* delegate = new FileDelegate(model_, &expanded_, list_);
  // Click area and painted label must have the same height, so the list takes it from the
  // delegate.
  list->setLabelHeight(delegate->labelHeight());
  list_->setItemDelegate(delegate);
  list_->setFrameShape(QFrame::NoFrame);
  // Open rows are taller: heights come from the delegate, cached per open row.
  list_->setUniformItemSizes(false);
  list_->setResizeMode(QListView::Adjust);
  list_->setSelectionMode(QAbstractItemView::NoSelection);
  // An open row can be taller than the viewport; scrolling by whole items would leave parts of it
  // out of reach.
  list_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  list_->setMouseTracking(true);
  list_->viewport()->setAttribute(Qt::WA_Hover);
  list_->setStyleSheet("QListView { background: transparent; }");
  // List and empty state have the same stretch and are never shown together, so whichever is
  // visible fills the rest of the column.
  column->addWidget(list_, 1);
  emptyHolder_ = new QWidget(this);
  auto* emptyLayout = new QVBoxLayout(emptyHolder_);
  emptyLayout->setContentsMargins(0, 0, 0, 0);
  empty_ = new NoltEmptyState(NoltIcon::fileSearch, QString(), localizedQ("没有记录不代表没有发生文件操作。"), 180,
                              emptyHolder_);
  empty_->setObjectName("files.empty");
  emptyLayout->addWidget(empty_);
  emptyLayout->addStretch(1);
  column->addWidget(emptyHolder_, 1);

  // Recorded before the watch starts, so the first report moves the guide only if the status has
  // really changed.
  shownStatus_ = viewModel.fileMonitoringStatus();
  using Change = FilesScreenModel::Change;
  viewModel_.watch(
      {Change::fileActivities, Change::fileMonitoringEnabled, Change::droppedFileEvents, Change::isMonitoring}, this,
      [this] { refresh_.request(); });
  // Status changes reach the guide at once instead of through the coalesced refresh, which could
  // merge two of them and hide a step. A repeated status only refreshes.
  viewModel_.watch({Change::fileMonitoringStatus}, this, [this] {
    if (!viewModel_) return;
    const FileMonitoringStatus status = viewModel_.fileMonitoringStatus();
    if (status != shownStatus_) {
      shownStatus_ = status;
      const GuideStep step = guideAfterStatus(guide_, status);
      // Stored before the settings are opened, because openSettings() may set the guide back to
      // idle and that must be the last word.
      guide_ = step.guide;
      if (step.openSettings) openSettings();
    }
    refresh_.request();
  });
  connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
    if (state == Qt::ApplicationActive) applicationBecameActive();
  });
  refreshNow();
}

void FilesScreen::switchToggled(bool on) {
  if (!viewModel_ || on == viewModel_.fileMonitoringEnabled()) return;
  // The guide moves first: the call's own "starting" report is judged against it.
  guide_ = guideAfterSwitch(on, viewModel_.isMonitoring()).guide;
  viewModel_.setFileMonitoringEnabled(on);
}

void FilesScreen::openSettings() {
  // When no settings could be opened there is no return to wait for, so the guide ends here.
  if (!openFullDiskAccessSettings(linuxWorkspace())) guide_ = FileAccessGuide::idle;
}

void FilesScreen::guidedRetry() {
  // Reset before the call for the same reason as in switchToggled(): a status reported during it
  // must meet the idle guide.
  guide_ = FileAccessGuide::idle;
  if (viewModel_ && guidedRetrySends(viewModel_.fileMonitoringEnabled(), viewModel_.isMonitoring()))
    viewModel_.setFileMonitoringEnabled(true);
}

void FilesScreen::applicationBecameActive() {
  if (!viewModel_) return;
  // The status at the moment of return decides, together with the guide's position, whether to
  // retry. The step is stored first, as guidedRetry() ends the guide itself.
  const GuideStep step = guideOnReturn(guide_, viewModel_.fileMonitoringStatus());
  guide_ = step.guide;
  if (step.guidedRetry) guidedRetry();
}

void FilesScreen::setExpanded(const nolt_shared::Uuid& id, bool expanded) {
  const int row = model_->rowOf(uuidKey(id));
  // Acts only on a difference, so repeating a call leaves the row as it is.
  if (row >= 0 && expanded != isExpanded(id)) toggleRow(row);
}

NoltKeyValueGrid* FilesScreen::detailOf(const nolt_shared::Uuid& id) const {
  const int row = model_->rowOf(uuidKey(id));
  return row < 0 ? nullptr : dynamic_cast<NoltKeyValueGrid*>(list_->indexWidget(model_->index(row)));
}

void FilesScreen::toggleRow(int row) {
  const FileActivity* a = model_->item(row);
  if (!a) return;
  const QModelIndex index = model_->index(row);
  // remove() tells whether the key was there, so one call both tests for an open row and closes
  // it.
  if (expanded_.remove(uuidKey(a->id))) {
    // Setting null takes the grid off the row and schedules its deletion for a later pass of the
    // event loop.
    list_->setIndexWidget(index, nullptr);
    // Once the last open row is closed, width no longer affects any height and a resize need not
    // measure the rows again.
    static_cast<FileList*>(list_)->setWidthDecidesHeights(!expanded_.isEmpty());
  } else {
    expanded_.insert(uuidKey(a->id));
    syncDetails();
  }
  // Comes last because sizeHint() looks for both the key and the grid; sent earlier, the signal
  // would bring back the old height.
  static_cast<FileDelegate*>(list_->itemDelegate())->rowHeightChanged(index);
}

void FilesScreen::syncDetails() {
  bool resized = false;
  for (auto key = expanded_.begin(); key != expanded_.end();) {
    const int row = model_->rowOf(*key);
    if (row < 0) {
      // The event has left the list, so its open state is forgotten and it starts closed if it
      // returns. erase() gives the next position, which is why the loop header does not advance.
      key = expanded_.erase(key);
      continue;
    }
    const QModelIndex index = model_->index(row);
    auto rows = gridRows(*model_->item(row));
    // An open row keeps its widget across snapshots and only its values are replaced; a new one is
    // made just for a row without a grid.
    if (auto* grid = dynamic_cast<NoltKeyValueGrid*>(list_->indexWidget(index))) {
      grid->setRows(std::move(rows));
    } else {
      grid = new NoltKeyValueGrid(std::move(rows), kDetailKeyWidth, NoltFont::body);
      grid->setObjectName("files.detail");
      // The view takes ownership of the grid, which is therefore created without a parent.
      list_->setIndexWidget(index, grid);
      resized = true;
    }
    ++key;
  }
  static_cast<FileList*>(list_)->setWidthDecidesHeights(!expanded_.isEmpty());
  // The delegate's cache notices changed values; the view only needs to ask again.
  if (!expanded_.isEmpty() || resized) static_cast<FileDelegate*>(list_->itemDelegate())->rowHeightChanged({});
}

void FilesScreen::refreshNow() {
  refresh_.settle();
  if (!viewModel_) return;
  const FilesScreenModel& vm = viewModel_;
  const FileMonitoringStatus status = vm.fileMonitoringStatus();
  const bool access = status == FileMonitoringStatus::fullDiskAccessRequired;
  switch_->setOn(vm.fileMonitoringEnabled());
  directRetry_->setVisible(offersDirectRetry(status));
  // Status alone does not settle the title: "stopped" reads differently while the switch is on.
  status_->setTitle(toQString(fileStatusTitle(status, vm.fileMonitoringEnabled())));
  filterName_->setVisible(access);
  explanation_->setText(toQString(explanation(status)));
  accessButtons_->setVisible(access);
  const auto dropped = droppedFileEventsText(vm.droppedFileEvents());
  // Without dropped events there is no text; the label is cleared as well as hidden, so no old
  // count stays in it.
  dropped_->setText(toQString(dropped.value_or("")));
  dropped_->setVisible(dropped.has_value());

  // Must come before syncDetails(), which looks up the open keys in the model and copies the
  // values it finds there.
  model_->setItems(vm.fileActivities());
  syncDetails();
  const bool none = vm.fileActivities().empty();
  // The note needs both conditions: records to show, and a status other than running.
  retained_->setVisible(!none && status != FileMonitoringStatus::running);
  list_->setVisible(!none);
  emptyHolder_->setVisible(none);
  empty_->setTexts(toQString(emptyFileListTitle(status)), localizedQ("没有记录不代表没有发生文件操作。"));
}

}  // namespace nolt_app::ui

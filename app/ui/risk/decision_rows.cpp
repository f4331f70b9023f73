/*
 * Paints decision lists as rows with an icon, lines of text and a button, without a widget per
 * row. Data runs from a list's setter into a keyed model; the delegate then asks a callback for
 * the row's look and turns it into geometry, used alike for measuring, painting and hit testing. A
 * click inside the painted button returns through onButton to the list, which asks for
 * confirmation or revokes at once through the view model. New items or a new width must be
 * followed by fitHeight, because the view has no scroll bars and must be as tall as its rows.
 */
#include "app/ui/risk/decision_rows.h"

#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QResizeEvent>
#include <QStyledItemDelegate>
#include <QVBoxLayout>

#include "app/ui/design/fonts.h"
#include "app/ui/design/formatting.h"
#include "app/ui/design/icon_shape.h"
#include "app/ui/risk/risk_widgets.h"

namespace nolt_app::risk {

using namespace nolt_app::ui;

namespace {
// Pixel sizes shared by measuring and painting. The text starts kIconSize + kGap = 32 pixels from
// the left, and an error note's text a further kNoteIcon + kNoteGap = 19.
constexpr int kRowMargin = 10;
constexpr int kIconSize = 20;
constexpr int kGap = 12;
constexpr int kLineGap = 1;
constexpr int kNoteIcon = 13;
constexpr int kNoteGap = 6;

using Line = DecisionRowLook::Line;

Line line(QString text, QFont font, const ColorToken& color, DecisionRowLook::Fit fit = DecisionRowLook::Fit::wrap,
          bool error = false, QString trailing = {}) {
  return Line{std::move(text), std::move(font), color, fit, error, std::move(trailing)};
}

QFont mono(int size) { return systemFont(size, QFont::Normal, true); }

// Height of one line of the look at the given text width. An elided line takes one text line
// whatever its length. Wrapped text is measured at the width paint will give it, so an error note
// first loses the 19 pixels of its icon: at 475 the text wraps at 456. The floor of 20 keeps the
// width positive in a very narrow row.
int lineHeight(const Line& line, int width) {
  const QFontMetrics metrics(line.font);
  const int one = textLineHeight(line.font);
  if (line.fit == DecisionRowLook::Fit::elideMiddle) return one;
  const int textWidth = std::max(width - (line.error ? kNoteIcon + kNoteGap : 0), 20);
  // The tall rectangle leaves the wrapped height unbounded, and the lower limit of one line keeps
  // an empty text from collapsing to nothing.
  const int wrapped =
      std::max(metrics.boundingRect(QRect(0, 0, textWidth, 100000), Qt::TextWordWrap, line.text).height(), one);
  // A text that wraps to four lines is given room for two; paint draws into that box and the rest
  // is clipped.
  return line.fit == DecisionRowLook::Fit::wrapTwoLines ? std::min(wrapped, 2 * one) : wrapped;
}

// Where the parts of a row go, in the coordinates of the rectangle passed in. heights runs
// parallel to the look's lines and leaves out the gaps between them; height is the full row, with
// margins and the divider's pixel.
struct RowGeometry {
  QRect text;
  QRect button;
  std::vector<int> heights;
  int height = 0;
};

// The one source of a row's layout; sizeHint, paint and the click test must all use it, or the
// drawn button and the clickable one drift apart. The height depends on the rectangle's width
// alone, so a caller that wants the height may pass a rectangle of height 0.
RowGeometry rowGeometry(const DecisionRowLook& look, const QRect& rect) {
  RowGeometry g;
  const QSize button = paintedButtonSize(look.button, ButtonKind::secondary);
  const int left = rect.left() + kIconSize + kGap;
  const int right = rect.right() - button.width() - kGap;
  // For a row 600 wide at x 0 with an 80 pixel button, left is 32, right is 599 - 80 - 12 = 507,
  // and the text gets 475. The floor of 40 covers rows too narrow for text and button.
  const int width = std::max(right - left, 40);
  int total = 0;
  for (const auto& line : look.lines) {
    g.heights.push_back(lineHeight(line, width));
    total += g.heights.back();
  }
  // Gaps lie between lines, so three lines add two. Raising the count to at least 1 keeps the
  // unsigned subtraction from wrapping when a look has no lines.
  total += kLineGap * static_cast<int>(std::max<std::size_t>(look.lines.size(), 1) - 1);
  // The tallest of text, icon and button sets the height. Lines of 16, 14 and 14 make 46 with
  // gaps; beside a 28 pixel button the row is 46 + 20 + 1 = 67, the last pixel being the
  // divider's.
  g.height = std::max(total, std::max(kIconSize, button.height())) + 2 * kRowMargin + 1;
  const int contentTop = rect.top() + kRowMargin;
  const int inner = g.height - 2 * kRowMargin - 1;
  g.text = QRect(left, contentTop + (inner - total) / 2, width, total);
  // QRect::right() is the last pixel inside, hence the + 1: with right 599 and width 80 the button
  // covers 520 to 599.
  g.button = QRect(rect.right() - button.width() + 1, contentTop + (inner - button.height()) / 2, button.width(),
                   button.height());
  return g;
}

// Joins the row's texts into the string that tells the height cache whether its entry still fits.
// A count that goes from 9 to 10 changes the string, so the row is measured again.
QString deciding(const DecisionRowLook& look) {
  QString all;
  for (const auto& line : look.lines) all += line.text + QChar('\n') + line.trailing;
  return all;
}
}  // namespace

// Holds no row data: the look is fetched anew for measuring, painting and clicks. The cache is
// mutable because sizeHint and heightOf are const.
class DecisionListView::Delegate : public QStyledItemDelegate {
 public:
  Delegate(LookOf lookOf, DecisionListView* view)
      : QStyledItemDelegate(view), lookOf_(std::move(lookOf)), view_(view) {}

  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    // The option may come without a rectangle; the viewport's width then stands in.
    const int width = option.rect.width() > 0 ? option.rect.width() : view_->viewport()->width();
    return {width, heightOf(index.row(), width)};
  }

  int heightOf(int row, int width) const {
    const auto look = lookOf_(row);
    // The button's title is part of the cached text because a longer title makes a wider button,
    // which narrows the text and may add a wrapped line.
    return heights_.height(look.key, deciding(look) + look.button, width,
                           [&] { return rowGeometry(look, QRect(0, 0, width, 0)).height; });
  }

  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    const auto look = lookOf_(index.row());
    const RowGeometry g = rowGeometry(look, option.rect);
    // The view paints its rows with one painter, so pen, font and render hint are put back at the
    // end.
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    paintNoltIcon(*painter, look.icon,
                  QPointF(option.rect.left(), option.rect.top() + (option.rect.height() - 1 - kIconSize) / 2.0),
                  kIconSize, tokenColor(look.iconColor));
    int y = g.text.top();
    for (std::size_t i = 0; i < look.lines.size(); ++i) {
      const Line& line = look.lines[i];
      const int h = g.heights[i];
      QRect box(g.text.left(), y, g.text.width(), h);
      painter->setPen(tokenColor(line.color));
      painter->setFont(line.font);
      if (line.error) {
        paintNoltIcon(*painter, NoltIcon::alert, QPointF(box.left(), box.top() + 1), kNoteIcon, tokenColor(line.color));
        box.setLeft(box.left() + kNoteIcon + kNoteGap);
      }
      if (line.fit == DecisionRowLook::Fit::elideMiddle) {
        const QFontMetrics metrics(line.font);
        int room = box.width();
        QString trailing;
        if (!line.trailing.isEmpty()) {
          trailing = line.trailing;
          // Room for the trailing text is taken first, with an 8 pixel gap. In a 475 pixel box a
          // trailing text of 100 leaves 367 for the main one.
          room = std::max(room - 8 - QFontMetrics(noltFont(NoltFont::caption)).horizontalAdvance(trailing), 20);
        }
        const QString shown = metrics.elidedText(line.text, Qt::ElideMiddle, room);
        painter->drawText(QRect(box.left(), box.top(), room, h), Qt::AlignLeft | Qt::AlignVCenter, shown);
        if (!trailing.isEmpty()) {
          painter->setFont(noltFont(NoltFont::caption));
          painter->setPen(tokenColor(NoltPalette::textSecondary));
          // The trailing text follows what was really drawn, not the reserved room: a name 120
          // pixels wide puts it at 128. It is elided if it still does not fit.
          const int x = box.left() + metrics.horizontalAdvance(shown) + 8;
          painter->drawText(QRect(x, box.top(), box.right() - x, h), Qt::AlignLeft | Qt::AlignVCenter,
                            QFontMetrics(painter->font()).elidedText(trailing, Qt::ElideRight, box.right() - x));
        }
      } else {
        painter->drawText(box, Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, line.text);
      }
      y += h + kLineGap;
    }
    paintButton(*painter, g.button, look.button, ButtonKind::secondary);
    // Drawn on the pixel rowGeometry reserves at the bottom. The last row keeps that pixel but has
    // no line.
    if (index.row() + 1 < index.model()->rowCount()) {
      painter->fillRect(QRect(option.rect.left(), option.rect.bottom(), option.rect.width(), 1),
                        tokenColor(NoltPalette::separator));
    }
    painter->restore();
  }

  bool editorEvent(QEvent* event, QAbstractItemModel*, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override {
    // Acts on release; other events, and releases outside the button, return false and are left to
    // the view. The mouse position and option.rect are both in viewport coordinates, so they
    // compare directly.
    if (event->type() != QEvent::MouseButtonRelease) return false;
    auto* mouse = static_cast<QMouseEvent*>(event);
    const RowGeometry g = rowGeometry(lookOf_(index.row()), option.rect);
    if (!g.button.contains(mouse->position().toPoint())) return false;
    if (view_->onButton) view_->onButton(index.row());
    return true;
  }

  QRect buttonRect(int row, const QRect& rect) const { return rowGeometry(lookOf_(row), rect).button; }
  void clear() { heights_.clear(); }

 private:
  LookOf lookOf_;
  DecisionListView* view_;
  mutable RowHeightCache heights_;
};

DecisionListView::DecisionListView(KeyedListModelBase* model, LookOf lookOf, QWidget* parent) : QListView(parent) {
  setModel(model);
  // A view does not take ownership of its delegate; the delegate's parent, this view, deletes it.
  delegate_ = new Delegate(std::move(lookOf), this);
  setItemDelegate(delegate_);
  setFrameShape(QFrame::NoFrame);
  setSelectionMode(QAbstractItemView::NoSelection);
  setFocusPolicy(Qt::NoFocus);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  setResizeMode(QListView::Adjust);
  // Rows differ in height, so each must be asked for its own size.
  setUniformItemSizes(false);
  setMouseTracking(true);
  setStyleSheet("QListView { background: transparent; }");
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

QRect DecisionListView::buttonRect(int row) const {
  return delegate_->buttonRect(row, visualRect(model()->index(row, 0)));
}

void DecisionListView::clearHeights() { delegate_->clear(); }

// Sums the heights of the rows and fixes the view to that; no rows give height 0. Before the first
// layout the viewport may have no width, and 600 is used until a resize brings the real one.
void DecisionListView::fitHeight() {
  const int width = viewport()->width() > 0 ? viewport()->width() : 600;
  int total = 0;
  for (int row = 0; row < model()->rowCount(); ++row) total += delegate_->heightOf(row, width);
  setFixedHeight(total);
  doItemsLayout();
}

void DecisionListView::resizeEvent(QResizeEvent* event) {
  QListView::resizeEvent(event);
  // fitHeight itself changes the height and so causes another resize. Reacting to width changes
  // alone ends the cycle.
  if (event->oldSize().width() != event->size().width()) fitHeight();
}

// ---- Looks ----

DecisionRowLook blockedProgramLook(const BlockedProgram& program, const std::optional<BlockedFlowReport>& report,
                                   Timestamp now) {
  DecisionRowLook look;
  // The path is also the model's key for the program, so a cached height stays with its row when
  // the order changes.
  look.key = q(program.executablePath);
  look.icon = NoltIcon::no;
  look.iconColor = NoltPalette::danger;
  const QFont caption = noltFont(NoltFont::caption);
  using Fit = DecisionRowLook::Fit;
  look.lines.push_back(line(q(lastPathComponent(program.executablePath)), noltFont(NoltFont::bodyEmphasis),
                            NoltPalette::textSecondary, Fit::elideMiddle));
  look.lines.push_back(line(q(program.executablePath), mono(11), NoltPalette::textSecondary, Fit::elideMiddle));
  look.lines.push_back(line(q(blockSourceLine(program)), caption, NoltPalette::textSecondary));
  // The suspended-pin and scope lines appear only when they apply, so two blocked rows can have
  // different heights.
  if (program.pinSuspended)
    look.lines.push_back(
        line(localizedQ("程序指纹已更改或无法核验，当前规则暂停。"), caption, NoltPalette::danger, Fit::wrap, true));
  look.lines.push_back(
      line(q(blockedAttemptsText(report, program.executablePath)), caption, NoltPalette::textSecondary));
  if (auto scope = blockedScopeLine(program, now))
    look.lines.push_back(line(q(*scope), caption, NoltPalette::textSecondary, Fit::wrapTwoLines));
  look.button = localizedQ("解除阻断");
  return look;
}

// The rule's title trails the program name on the first line. The digest line is left out when
// there is none, and the button's title depends on what would be revoked.
DecisionRowLook trustedBehaviourLook(const TrustedBehavior& behaviour) {
  DecisionRowLook look;
  look.key = q(behaviour.id());
  look.icon = NoltIcon::seal;
  look.iconColor = NoltPalette::success;
  using Fit = DecisionRowLook::Fit;
  const auto& path = behaviour.subject.executablePath;
  look.lines.push_back(line(q(lastPathComponent(path)), noltFont(NoltFont::bodyEmphasis), NoltPalette::textPrimary,
                            Fit::elideMiddle, false, q(behaviour.ruleTitle)));
  look.lines.push_back(line(q(path), mono(11), NoltPalette::textSecondary, Fit::elideMiddle));
  if (auto digest = trustedDigestLine(behaviour))
    look.lines.push_back(line(q(*digest), mono(10), NoltPalette::textSecondary, Fit::elideMiddle));
  look.lines.push_back(
      line(q(trustedBehaviourDetail(behaviour)), noltFont(NoltFont::caption), NoltPalette::textSecondary));
  look.button = q(revokeButtonTitle(behaviour));
  return look;
}

// ---- Lists ----

namespace {
// Makes the view the sole content of owner, without margins, so that the owner is as tall as the
// rows.
template <typename T>
DecisionListView* listInto(QWidget* owner, KeyedListModel<T>* model, DecisionListView::LookOf lookOf) {
  auto* layout = new QVBoxLayout(owner);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* view = new DecisionListView(model, std::move(lookOf), owner);
  layout->addWidget(view);
  return view;
}
}  // namespace

BlockedProgramList::BlockedProgramList(DecisionsScreenModel viewModel, QWidget* parent)
    : QWidget(parent), viewModel_(viewModel) {
  setObjectName("decisions.blockedList");
  model_ = new KeyedListModel<BlockedProgram>([](const BlockedProgram& p) { return q(p.executablePath); }, this);
  // The callback reads model_, so the model must be made before the view. A row without an item
  // gets an empty look.
  view_ = listInto(this, model_, [this](int row) {
    const BlockedProgram* program = model_->item(row);
    return program && viewModel_ ? blockedProgramLook(*program, viewModel_.blockedFlowReport(), uiNow())
                                 : DecisionRowLook{};
  });
  view_->onButton = [this](int row) { confirmUnblock(row); };
}

QMessageBox* BlockedProgramList::confirmation() const { return confirmation_; }

void BlockedProgramList::setPrograms(std::vector<BlockedProgram> programs) {
  model_->setItems(std::move(programs));
  view_->fitHeight();
  // The attempt counts come from the report, which the model does not hold, so the rows are
  // repainted even if the programs are unchanged.
  view_->viewport()->update();
}

void BlockedProgramList::confirmUnblock(int row) {
  const BlockedProgram* program = model_->item(row);
  // One question at a time. The QPointer turns null when the closed box is deleted, which lets the
  // next click through.
  if (!program || confirmation_) return;
  // Copied because setPrograms may replace the item while the box is open; the answer still
  // applies to the path named in the question.
  const std::string path = program->executablePath;
  auto* box = new QMessageBox(window());
  confirmation_ = box;
  box->setObjectName("decisions.unblockConfirmation");
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(Qt::WindowModal);
  box->setIcon(QMessageBox::Question);
  box->setText(q(unblockConfirmationTitle(path)));
  box->setInformativeText(localizedQ("自动阻断以后不会再阻断这个程序。"));
  QPushButton* confirm = box->addButton(localizedQ("解除阻断"), QMessageBox::AcceptRole);
  confirm->setObjectName("decisions.unblockConfirm");
  QPushButton* cancel = box->addButton(localizedQ("取消"), QMessageBox::RejectRole);
  cancel->setObjectName("decisions.unblockCancel");
  box->setEscapeButton(cancel);
  // Cancel is both the default and the Escape button, so a stray key press does not lift the
  // block.
  box->setDefaultButton(cancel);
  connect(confirm, &QPushButton::clicked, this, [this, path] {
    if (viewModel_) viewModel_.updateBlock(path, false, std::nullopt, std::nullopt, false);
  });
  // open() returns at once; the answer arrives later through the click handler, which falls away
  // if this list is destroyed.
  box->open();
}

TrustedBehaviorList::TrustedBehaviorList(DecisionsScreenModel viewModel, QWidget* parent)
    : QWidget(parent), viewModel_(viewModel) {
  setObjectName("decisions.trustedList");
  model_ = new KeyedListModel<TrustedBehavior>([](const TrustedBehavior& b) { return q(b.id()); }, this);
  view_ = listInto(this, model_, [this](int row) {
    const TrustedBehavior* behaviour = model_->item(row);
    return behaviour ? trustedBehaviourLook(*behaviour) : DecisionRowLook{};
  });
  view_->onButton = [this](int row) {
    const TrustedBehavior* behaviour = model_->item(row);
    if (behaviour && viewModel_) revoke(viewModel_, *behaviour);
  };
}

void TrustedBehaviorList::setBehaviors(std::vector<TrustedBehavior> behaviours) {
  model_->setItems(std::move(behaviours));
  view_->fitHeight();
  view_->viewport()->update();
}

// Binary trust is cleared for the subject as a whole by passing no value; a rule approval is
// withdrawn for that rule and subject.
void revoke(const DecisionsScreenModel& viewModel, const TrustedBehavior& behaviour) {
  switch (revokeChoice(behaviour)) {
    case RevokeChoice::binaryTrust: viewModel.updateBinaryTrust(behaviour.subject, std::nullopt); return;
    case RevokeChoice::ruleTrust: viewModel.updateTrust(behaviour.ruleID, behaviour.subject, false); return;
  }
}

}  // namespace nolt_app::risk

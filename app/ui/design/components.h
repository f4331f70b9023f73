#pragma once

// Small views that show one piece of status the same way on every screen:
// badges, statistics cards, the direction arrow, error and warning notes,
// and the destination explanation. The look of each is a plain value made by
// a free function, so it is tested without widgets. Main thread.

#include <QAbstractButton>
#include <QPointer>
#include <QWidget>
#include <optional>
#include <string>
#include <vector>

#include "app/model/application_risk_standing.h"
#include "app/model/destination_context_presentation.h"
#include "app/model/network_flow.h"
#include "app/model/nolt_icon.h"
#include "app/ui/design/controls.h"
#include "app/ui/design/palette.h"

namespace nolt_app::ui {

// What a badge shows; text is the Chinese source text.
struct BadgeLook {
  std::string text;
  NoltIcon icon = NoltIcon::info;
  NoltSwatch swatch;
  std::string helpText;  // empty for none
  friend bool operator==(const BadgeLook&, const BadgeLook&) = default;
};
BadgeLook riskBadgeLook(std::optional<RiskLevel> level);
// The icon of a finding's severity.
NoltIcon severityIcon(RiskLevel level);
BadgeLook applicationRiskBadgeLook(const std::optional<RiskStanding>& standing);

// The icon and colour of a connection's direction arrow.
struct DirectionLook {
  NoltIcon icon = NoltIcon::up;
  ColorToken color;
};
DirectionLook flowDirectionLook(FlowDirection direction, bool blocked);

// Paints a badge capsule (icon and one-line text) at the given origin; returns its size.
QSize badgeSize(const QString& text);
void paintBadge(QPainter& painter, const QPoint& origin, const QString& text, NoltIcon icon, const NoltSwatch& swatch);

// A coloured capsule with an icon and a word, never wrapped or shrunk.
class NoltBadge : public QWidget {
 public:
  NoltBadge(const QString& text, NoltIcon icon, const NoltSwatch& swatch, QWidget* parent = nullptr);
  // A badge of a look: its text and help text through the text lookup.
  explicit NoltBadge(const BadgeLook& look, QWidget* parent = nullptr);
  void setLook(const BadgeLook& look);
  QString text() const { return text_; }
  QSize sizeHint() const override { return badgeSize(text_); }
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString text_;
  NoltIcon icon_;
  NoltSwatch swatch_;
};

// A card with one figure: icon and title on top, the value, a detail line.
class StatCard : public QWidget {
 public:
  StatCard(const QString& title, const QString& value, const QString& detail, NoltIcon icon, const NoltSwatch& swatch,
           QWidget* parent = nullptr);
  void setTexts(const QString& title, const QString& value, const QString& detail);
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString title_, value_, detail_;
  NoltIcon icon_;
  NoltSwatch swatch_;
};

// Returns the metric font shrunk, down to 60 %, until text fits width.
QFont fittedMetricFont(const QString& text, int width);

// An inline error line in red; its text can be selected.
class ErrorNote : public NoltLabel {
 public:
  explicit ErrorNote(const QString& text, QWidget* parent = nullptr);
};

// The warning shown before approving a program signed by nobody.
class PathOnlyTrustWarning : public NoltLabel {
 public:
  explicit PathOnlyTrustWarning(QWidget* parent = nullptr);
};

// A connection's direction: its arrow and "出站" or "入站".
class FlowDirectionBadge : public NoltLabel {
 public:
  FlowDirectionBadge(const NetworkFlow& flow, QWidget* parent = nullptr);
};

// The Chinese source word of a connection state.
std::string_view connectionStateText(ConnectionState state);
// "TCP" or "UDP".
std::string transportLabel(NetworkTransportProtocol transport);
// The label's one line: the short port explanation when compact, else the summary.
std::string destinationContextSummary(const NetworkFlow& flow, bool compact);
// The popover's lines; none without a context.
std::vector<DestinationContextPresentation::DetailLine> destinationContextDetail(const NetworkFlow& flow);

// Titled lines of a destination explanation.
class DestinationContextLines : public QWidget {
 public:
  explicit DestinationContextLines(const std::vector<DestinationContextPresentation::DetailLine>& lines,
                                   QWidget* parent = nullptr);
};

// One line about a connection's destination and, with an explanation, an
// information button that toggles a popover with the full explanation.
class DestinationContextLabel : public QWidget {
 public:
  DestinationContextLabel(const NetworkFlow& flow, bool compact, QWidget* parent = nullptr);
  // Shows `flow` instead; false, changing nothing, when it has an
  // explanation and this one not (or the reverse) or the details are open.
  bool showFlow(const NetworkFlow& flow, bool compact);
  QAbstractButton* infoButton() const { return info_; }
  QWidget* popover() const { return popover_; }
  bool showsDetails() const { return popover_ && popover_->isVisible(); }

 private:
  void toggleDetails();
  NetworkFlow flow_;
  QLabel* summary_ = nullptr;
  QAbstractButton* info_ = nullptr;
  QPointer<QWidget> popover_;
};

// A plain button whose content is a layout of labels: the whole row takes
// clicks and shows a light fill under the pointer.
class RowButton : public QAbstractButton {
 public:
  explicit RowButton(QWidget* parent = nullptr);
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  bool hasHeightForWidth() const override;
  int heightForWidth(int width) const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
};

// A compact row of one connection: direction, program, endpoint, its
// explanation and location, transport and state, bytes and time.
class FlowRow : public QWidget {
 public:
  FlowRow(const NetworkFlow& flow, bool compact, QWidget* parent = nullptr);
  // Shows `flow` in this row's widgets; false, changing nothing, when its
  // lines are not this row's (a domain, a location or an explanation more or
  // fewer) or an explanation is open.
  bool showFlow(const NetworkFlow& flow);

 private:
  bool compact_;
  NoltIconView* icon_;
  ToneLabel* name_;
  ToneLabel* destination_;  // these three elide their whole texts
  ToneLabel* address_ = nullptr;
  ToneLabel* location_ = nullptr;
  DestinationContextLabel* context_;
  ToneLabel* state_;
  ToneLabel* bytes_;
  ToneLabel* time_;
};

// A small indeterminate progress indicator: twelve spokes whose brightest
// one turns while the indicator shows. It animates only while visible.
class NoltBusyIndicator : public QWidget {
 public:
  explicit NoltBusyIndicator(QWidget* parent = nullptr);
  QSize sizeHint() const override { return {16, 16}; }
  int phase() const { return phase_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void timerEvent(QTimerEvent* event) override;

 private:
  int phase_ = 0;
  int timer_ = 0;
};

}  // namespace nolt_app::ui

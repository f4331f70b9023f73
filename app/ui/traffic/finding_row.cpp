/*
 * Builds the clickable start of a finding's row: the button, its horizontal layout and the
 * severity icon. It hands back both pointers, so a caller can append texts and trailing widgets
 * after the icon.
 */
#include "app/ui/traffic/finding_row.h"

#include <utility>

#include "app/model/ui_language.h"
#include "app/ui/design/controls.h"
#include "app/ui/design/formatting.h"
#include "app/ui/traffic/traffic_derivations.h"

namespace nolt_app::ui {

FindingRowFrame findingRowFrame(const SecurityFinding& finding, const char* objectName, std::function<void()> present,
                                QWidget* parent) {
  auto* button = new RowButton(parent);
  button->setObjectName(objectName);
  button->setToolTip(localizedQ("查看风险详情"));
  auto* row = new QHBoxLayout(button);
  row->setContentsMargins(0, 8, 0, 8);
  row->setSpacing(10);
  row->addWidget(new NoltIconView(severityIcon(finding.severity), 16, severityColor(finding.severity), button), 0,
                 Qt::AlignTop);
  // The button is also the context object, so the callback and whatever it captures go away with
  // it.
  QObject::connect(button, &QAbstractButton::clicked, button, std::move(present));
  return {button, row};
}

}  // namespace nolt_app::ui

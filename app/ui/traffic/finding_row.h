#pragma once

// The frame of a finding's row in the traffic screens: a row button that
// runs `present` (which presents the finding), its severity icon first. The
// caller adds the texts and what trails them to `row`.

#include <QHBoxLayout>
#include <functional>

#include "app/model/security_finding.h"
#include "app/ui/design/components.h"

namespace nolt_app::ui {

struct FindingRowFrame {
  RowButton* button = nullptr;
  QHBoxLayout* row = nullptr;
};

FindingRowFrame findingRowFrame(const SecurityFinding& finding, const char* objectName, std::function<void()> present,
                                QWidget* parent);

}  // namespace nolt_app::ui

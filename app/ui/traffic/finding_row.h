#pragma once

// The frame of a finding's row in the traffic screens: a row button that
// presents the finding, its severity icon first. The caller adds the texts
// and what trails them to `row`.

#include <QHBoxLayout>
#include <QPointer>

#include "app/model/security_finding.h"
#include "app/ui/design/components.h"
#include "app/viewmodel/dashboard_view_model.h"

namespace nolt_app::ui {

struct FindingRowFrame {
  RowButton* button = nullptr;
  QHBoxLayout* row = nullptr;
};

FindingRowFrame findingRowFrame(const SecurityFinding& finding, const char* objectName,
                                QPointer<DashboardViewModel> viewModel, QWidget* parent);

}  // namespace nolt_app::ui

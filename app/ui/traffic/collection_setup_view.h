#pragma once

// The set-up card the overview shows while collection is not running: the
// collection status as a header (icon, title, start or retry button or a
// small progress indicator), the error of a failed start, and the numbered
// checklist of the four set-up steps. Rebuilt by its owner from the view
// model. Main thread.

#include <QWidget>
#include <optional>
#include <string>

#include "app/model/collection_setup.h"
#include "app/model/monitoring_status.h"
#include "app/model/nolt_icon.h"
#include "app/ui/design/palette.h"
#include "app/viewmodel/screens/overview_screen_model.h"

namespace nolt_app::ui {

struct SetupHeader {
  enum class Control { start, retry, progress };
  NoltIcon icon = NoltIcon::checklist;
  std::optional<ColorToken> color;  // none: the icon view's own colour
  std::string title;                // Chinese source text
  Control control = Control::start;
};
SetupHeader setupHeader(const MonitoringStatus& status);

struct SetupStepLook {
  enum class Marker { check, cross, numberOutline, numberOnAccent, numberOnWarning };
  Marker marker = Marker::numberOutline;
  bool emphasized = false;      // bodyEmphasis rather than body
  bool secondaryTitle = false;  // the title in the secondary colour
  bool showsDetail = true;
  std::optional<std::string> button;  // Chinese source text
  std::string title;                  // Chinese source text
  std::string detail;                 // Chinese source text
};
SetupStepLook setupStepLook(const CollectionSetupStep& step);

class CollectionSetupView : public QWidget {
 public:
  explicit CollectionSetupView(OverviewScreenModel viewModel, QWidget* parent = nullptr);
};

}  // namespace nolt_app::ui

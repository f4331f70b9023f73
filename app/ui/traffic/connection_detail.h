#pragma once

// The right-hand column of the connections section: who made one
// connection, where it goes and where that address lies, what the address
// and port are for, the bytes each way, the block rule and the finding that
// names it, and the two ways on: to that finding and to the program in the
// applications section. Built afresh for each shown state of the flow; it
// writes to the view model only through its two buttons. Main thread.

#include <QScrollArea>

#include "app/viewmodel/screens/connections_screen_model.h"

namespace nolt_app::ui {

class NoltKeyValueGrid;

class ConnectionDetailPanel : public QScrollArea {
 public:
  ConnectionDetailPanel(const ConnectionsScreenModel& viewModel, const NetworkFlow& flow, QWidget* parent = nullptr);

  // What the panel shows besides the flow; a panel is rebuilt when it changes.
  struct Inputs {
    NetworkFlow flow;
    std::optional<std::string> relatedFindingID;
    bool blocked = false;
    LocationDatabaseState locationDatabase;
    friend bool operator==(const Inputs&, const Inputs&) = default;
  };
  static Inputs inputsFor(const ConnectionsScreenModel& viewModel, const NetworkFlow& flow);
  const Inputs& inputs() const { return inputs_; }
  // Takes new inputs in place when they differ only in the byte counts, which
  // change with nearly every snapshot; returns false when the panel must be
  // built anew.
  bool updateCounters(const Inputs& inputs);

 private:
  Inputs inputs_;
  NoltKeyValueGrid* traffic_ = nullptr;
};

// Selects the flow's program and shows the applications section, in that order.
void openApplication(const ConnectionsScreenModel& viewModel, const NetworkFlow& flow);

}  // namespace nolt_app::ui

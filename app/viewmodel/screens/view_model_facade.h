#pragma once

// What every screen's view of the view model shares. A screen names only its
// own view (a subclass here), which forwards to the one view model: the same
// members, the same signals, nothing copied. The view model is held weakly, as
// the screens always held it, since a screen may outlive it in teardown. A
// view is a handle, like a pointer: const or not, it stands for the same view
// model, so its calls are const. Main thread only, like the view model.

#include <QPointer>
#include <Qt>

#include <cstddef>
#include <functional>
#include <initializer_list>

class QObject;

namespace nolt_app {

class DashboardViewModel;

class ViewModelFacade {
 public:
  // Whether the view model still exists; every other call needs it to.
  explicit operator bool() const { return !viewModel_.isNull(); }

 protected:
  explicit ViewModelFacade(DashboardViewModel& viewModel);
  DashboardViewModel& viewModel() const;

  using Signal = void (DashboardViewModel::*)();
  // Connects `react` to the signal of each change, `table` listing the signals in
  // the order of the subclass's Change enumeration; `context` ends the
  // connections when it goes, and `type` is the connections' own.
  template <typename Change, std::size_t N>
  void watch(const Signal (&table)[N], std::initializer_list<Change> changes, QObject* context,
             const std::function<void()>& react, Qt::ConnectionType type) const {
    for (Change change : changes) connect(table[static_cast<std::size_t>(change)], context, react, type);
  }

 private:
  void connect(Signal signal, QObject* context, const std::function<void()>& react, Qt::ConnectionType type) const;

  QPointer<DashboardViewModel> viewModel_;
};

}  // namespace nolt_app

/*
 * Stores the weak pointer and makes one Qt connection per connect call; viewModel() dereferences
 * the pointer unchecked, so the view model must still exist.
 */
#include "app/viewmodel/screens/view_model_facade.h"

#include "app/viewmodel/dashboard_view_model.h"

namespace nolt_app {

ViewModelFacade::ViewModelFacade(DashboardViewModel& viewModel) : viewModel_(&viewModel) {}

DashboardViewModel& ViewModelFacade::viewModel() const { return *viewModel_; }

void ViewModelFacade::connect(Signal signal, QObject* context, const std::function<void()>& react,
                              Qt::ConnectionType type) const {
  QObject::connect(viewModel_.data(), signal, context, react, type);
}

}  // namespace nolt_app

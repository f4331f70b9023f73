/*
 * Defines AiScreenModel's destructor out of line, in one translation unit.
 */
#include "app/viewmodel/ai_screen_model.h"

namespace nolt_app {

AiScreenModel::~AiScreenModel() = default;

}  // namespace nolt_app

/*
 * Decides whether setup may move past the models by passing the published lifecycle state to a
 * shared rule.
 */
#include "ui/onboarding/model_setup_model.h"

#include "session/session_presentation.h"

namespace murmurel {

bool ModelSetupModel::allowsSetupContinuation() const { return localModelsAllowSetupContinuation(lifecycleState()); }

}  // namespace murmurel

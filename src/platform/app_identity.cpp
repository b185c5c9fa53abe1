#include "platform/app_identity.hpp"

namespace platform {

void set_app_user_model_id(const std::string& /*id*/) {}

}  // namespace platform

#pragma once
// The identity under which the desktop groups the program's windows and notifications.

#include <string>

namespace platform {

// Sets the process's explicit application identity. This desktop groups windows by their
// class instead, so there is nothing to set here.
void set_app_user_model_id(const std::string& id);

}  // namespace platform

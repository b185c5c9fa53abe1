#pragma once
// The failure raised when a facility the manager needs at run time cannot be loaded (the Tk
// toolkit, the notification-area icon, the image facility). The program entry answers it with
// its fall-back instead of ending with an error.

#include <stdexcept>
#include <string>

namespace gui {

class MissingComponentError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace gui

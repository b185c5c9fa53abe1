#pragma once

#include <string>

namespace updater {

// Runs "sc" <action> <service> from the search path, without a shell, with its output sent to
// the null device, and waits for it to end. Its outcome does not matter to the update, so
// nothing is returned.
void run_sc(const std::string& action, const std::string& service);

}  // namespace updater

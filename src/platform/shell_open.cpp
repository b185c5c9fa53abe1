// The desktop's opener here is xdg-open, started and left to run on its own.

#include "platform/shell_open.hpp"

#include <stdexcept>
#include <system_error>

#include "platform/process.hpp"

namespace platform {

bool open_url(const std::string& url) { return spawn_detached({"xdg-open", url}).empty(); }

void shell_open(const std::filesystem::path& path) {
  // An absolute path can never be mistaken for one of the opener's options.
  std::error_code ec;
  std::filesystem::path target = std::filesystem::absolute(path, ec);
  if (ec) target = path;
  const std::string error = spawn_detached({"xdg-open", target.string()});
  if (!error.empty()) throw std::runtime_error(error);
}

}  // namespace platform

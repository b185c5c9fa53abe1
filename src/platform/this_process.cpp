#include "platform/this_process.hpp"

#include <string>
#include <system_error>

#include "common/file_io.hpp"
#include "platform/procfs.hpp"

namespace platform {

namespace {

// The kernel's link to the file this process runs; a start of it runs that very file.
constexpr const char* SELF_EXE = "/proc/self/exe";

}  // namespace

std::optional<std::filesystem::path> executable_path() {
  // The link's own text, not the file it leads to: that text still names the folder once the
  // file has been removed or replaced, where resolving the link finds nothing.
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink(SELF_EXE, ec);
  if (ec) return std::nullopt;
  return exe;
}

std::filesystem::path running_program() { return SELF_EXE; }

unsigned process_umask() {
  // umask() can only be read by setting it, which would race with every other thread's creation of files.
  const auto status = file_io::read_file("/proc/self/status");
  const auto mask = status ? procfs::field(*status, "Umask:", 8) : std::nullopt;
  return mask ? static_cast<unsigned>(*mask) : 022;
}

}  // namespace platform

#pragma once
// A temporary folder removed with its contents at the end of a test, and small file helpers.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

namespace kxtest {

class TempDir {
 public:
  explicit TempDir(const std::string& tag = "kxtest") {
    std::string tmpl = (std::filesystem::temp_directory_path() / (tag + "-XXXXXX")).string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed for " + tmpl);
    _path = tmpl;
  }
  // A child of the test (a stand-in command a background thread started) may still write here
  // while the folder is emptied, and the folder then stays: it is emptied again until it goes.
  ~TempDir() {
    for (int attempt = 0; attempt < 20; ++attempt) {
      std::error_code ec;
      std::filesystem::remove_all(_path, ec);
      if (!std::filesystem::exists(_path, ec) && !ec) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return _path; }
  std::filesystem::path operator/(const std::string& rel) const { return _path / rel; }

 private:
  std::filesystem::path _path;
};

inline void write_file(const std::filesystem::path& p, const std::string& content) {
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace kxtest

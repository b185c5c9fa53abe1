#pragma once
// Handing a URL, file or folder to the desktop: the default web browser, or the program the
// desktop associates with the file's type (the file manager for a folder).

#include <filesystem>
#include <string>

namespace platform {

// Opens `url` in the default web browser without waiting; answers whether a browser could be
// started at all (not whether it shows the page).
bool open_url(const std::string& url);

// Opens `path` with its associated program without waiting. Throws std::runtime_error when
// the opener cannot be started.
void shell_open(const std::filesystem::path& path);

}  // namespace platform

#pragma once
// A modal message box with no owner window, shown by a separate process and waited for.

#include <string>

namespace platform {

// Box types, as the Windows call takes them.
inline constexpr unsigned MB_OK = 0x0;
inline constexpr unsigned MB_ICONWARNING = 0x30;  // 48 together with MB_OK

// Shows the box and returns once it is dismissed; false when no box could be shown. A box still
// open when the calling process ends, in whatever way, closes with it.
bool message_box(const std::string& text, const std::string& caption, unsigned type);

}  // namespace platform

#pragma once
// Internals of the tray images shared by the image loader and the image tests.

namespace gui::tray::detail {

// Initialises the image library once (any thread) with our resource limits; throws
// MissingComponentError when it cannot be initialised.
void ensure_magick();

}  // namespace gui::tray::detail

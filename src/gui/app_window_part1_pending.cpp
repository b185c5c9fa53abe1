// PLACEHOLDER, not finished work: empty bodies for the poll worker, the STATUS/SERVICE
// renderers, the log tail and the open actions until their sources are written.

#include "gui/app_window.hpp"

namespace gui {

void ServerManagerWindow::_poll_worker() {}

}  // namespace gui

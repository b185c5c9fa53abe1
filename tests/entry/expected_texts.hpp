#pragma once
// The manager's usage line and help as its operator sees them, for the tests of the parser and
// of the executable.

#include <string>

namespace kxtest {

inline const std::string USAGE = "usage: ZozuvivUzazarUvidizo [-h] [--tray] [--minimized] [--gui]\n";
inline const std::string HELP = USAGE +
                                "\n"
                                "Kestrix Server Manager\n"
                                "\n"
                                "options:\n"
                                "  -h, --help   show this help message and exit\n"
                                "  --tray       Start in notification area with window hidden (alias for\n"
                                "               --minimized)\n"
                                "  --minimized  Start with window hidden; use tray icon to open the manager\n"
                                "  --gui        Show manager window (default)\n";

}  // namespace kxtest

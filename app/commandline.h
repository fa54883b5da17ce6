// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// What the two programs make of their command line before any window, and
// the check that a display can be reached at all: without one, Qt's platform
// plugin would abort the process with a message in English.

#include <QString>

#include <QByteArray>

#include <optional>

namespace commandline {

// What tramelo-image makes of its command line: the exit code when the
// program must end here (help, version, a wrong argument), or nothing when
// the windows should come, with the image's name in `source`. (tramelo
// itself reads nothing from its command line.)
std::optional<int> parseImage(int argc, char **argv, QByteArray &source);

// Empty when the platform Qt will pick can show windows, otherwise the
// French reason. Waits at most about half a second on a remote X server.
QString displayProblem();

// Prints the reason on stderr and returns exit code 1, or nothing when a
// display is reachable.
std::optional<int> requireDisplay(const char *program);

}  // namespace commandline

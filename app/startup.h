// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Start-up and end of the program: the application with its title, the
// window set (Tramelo, then Form1 and Form3, all hidden), the message loop,
// and the destruction of the windows newest first. An exception out of the
// window set's creation ends in the fatal-error box and exit code 1.

#include "trameloversion.h"

#include <QByteArray>
#include <QString>

class Application;
namespace cdaudio {
struct DeviceSetup;
}

namespace startup {

inline constexpr char Title[] = TRAMELO_TITLE;

// "Exception EMCIDeviceError dans le module tramelo à 0040A1B2.\n<message>.",
// the address being where in the module the failing call was made.
QString fatalErrorText(const QString &className, const QString &module, quintptr address,
                       const QString &message);
void showFatalError(const QString &className, quintptr address, const QString &message);

// Creates the window set on `device`, runs the loop until the player window
// closes and destroys the windows. Returns the exit code.
int runWindows(Application &app, cdaudio::DeviceSetup device);

// The whole program on `source`, with a command line holding only
// `programPath`: nothing the user typed reaches Qt. The source is a path as
// the command line gave its bytes. Returns the exit code.
int run(char *programPath, const QByteArray &source);

// Ends the process at once after flushing the standard streams. Audio
// libraries may abort in static destructors once sound has played, so the
// program never runs them; a sanitized build checks for leaks first.
[[noreturn]] void exitNow(int code);

}  // namespace startup

// SPDX-License-Identifier: GPL-3.0-or-later
#include "cdaudio/imagesource.h"
#include "commandline.h"
#include "startup.h"

// The player with its device opened on a disc image instead of a drive.
// Only the image's name (and --help, --version) is read from the command line.
int main(int argc, char **argv)
{
    QByteArray source;
    if (const auto code = commandline::parseImage(argc, argv, source))
        return *code;
    if (const auto code = commandline::requireDisplay("tramelo-image"))
        return *code;
    // The helper that reads the image runs while Qt and the windows start;
    // the window's device collects what it found.
    cdaudio::prescanImage(source);
    startup::exitNow(startup::run(argv[0], source));
}

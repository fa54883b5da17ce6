// SPDX-License-Identifier: GPL-3.0-or-later
#include "commandline.h"
#include "startup.h"

// The player on the machine's default CD drive. The command line is read
// for --help and --version only.
int main(int argc, char **argv)
{
    if (const auto code = commandline::parsePlayer(argc, argv))
        return *code;
    if (const auto code = commandline::requireDisplay("tramelo"))
        return *code;
    startup::exitNow(startup::run(argv[0], QString()));
}

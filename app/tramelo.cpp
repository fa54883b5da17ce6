// SPDX-License-Identifier: GPL-3.0-or-later
#include "commandline.h"
#include "startup.h"

// The player on the machine's default CD drive. The command line is not read.
int main(int, char **argv)
{
    if (const auto code = commandline::requireDisplay("tramelo"))
        return *code;
    startup::exitNow(startup::run(argv[0], QByteArray()));
}

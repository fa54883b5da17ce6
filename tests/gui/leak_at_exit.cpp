// SPDX-License-Identifier: GPL-3.0-or-later
// Leaks one block, then ends as the programs and the window tests do. Under
// AddressSanitizer the leak must be reported: otherwise leaks in them would
// pass unseen.
#include "app/startup.h"

char *volatile kept = nullptr;

int main()
{
    kept = new char[64];
    kept = nullptr;
    startup::exitNow(0);
}

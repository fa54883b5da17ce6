// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Programs that end through _exit() skip the exit handlers, and with them
// LeakSanitizer's check at the end of the process. They call checkLeaks()
// just before, so that a build with AddressSanitizer still reports what
// leaked, and fails for it as any other program does. Elsewhere it does
// nothing.

#if defined(__SANITIZE_ADDRESS__)
#define TRAMELO_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TRAMELO_LEAK_CHECK 1
#endif
#endif

#ifdef TRAMELO_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

namespace cdaudio {

// Ends the process with LeakSanitizer's report and exit code when anything
// leaked; returns otherwise.
inline void checkLeaks()
{
#ifdef TRAMELO_LEAK_CHECK
    __lsan_do_leak_check();
#endif
}

}  // namespace cdaudio

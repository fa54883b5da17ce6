// SPDX-License-Identifier: GPL-3.0-or-later
// tramelo-imagescan IMAGE: reads a disc image and writes what it holds (see
// imagelayout.h) on its standard output. Started by the player for every
// image it opens, so that a parser that crashes or loops on a crafted file
// takes only this process down. Limits itself before it reads anything:
// the player also kills it after two seconds of time not spent waiting for
// storage (see imagesource.cpp).

#include "cdaudio/leakcheck.h"
#include "imagescan.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace {

// AddressSanitizer and ThreadSanitizer reserve terabytes of address space
// for their shadow memory.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool ShadowMemory = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool ShadowMemory = true;
#else
constexpr bool ShadowMemory = false;
#endif
#else
constexpr bool ShadowMemory = false;
#endif

void limit(int resource, rlim_t value)
{
    const rlimit limits{value, value};
    setrlimit(resource, &limits);
}

bool writeAll(const std::string &data)
{
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t wrote = ::write(STDOUT_FILENO, data.data() + done, data.size() - done);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0)
            return false;
        done += std::size_t(wrote);
    }
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    limit(RLIMIT_CPU, 2);
    limit(RLIMIT_FSIZE, 0);
    limit(RLIMIT_CORE, 0);
    limit(RLIMIT_NOFILE, 64);
    if (!ShadowMemory)
        limit(RLIMIT_AS, rlim_t(512) << 20);
    if (argc != 2)
        return 2;
    const bool sent = writeAll(cdaudio::image::serialize(cdaudio::image::scanImage(argv[1])));
    // Ends without exit handlers, which have nothing to do here; leaks are
    // still checked in a sanitized build (libcdio's own, on a malformed
    // sheet, are the suppressed ones of tests/lsan.supp).
    cdaudio::checkLeaks();
    _exit(sent ? 0 : 1);
}

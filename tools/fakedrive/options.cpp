// SPDX-License-Identifier: GPL-3.0-or-later
// The drive's options, from the variables the launcher sets.

#include "drive.h"
#include "variables.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace fakedrive {

namespace {

// Rebuilds the drive's options from environment variables, checking and capping them again since
// they may not come from the launcher. The boolean result of fromEnvironment() says whether a
// drive is configured at all; a bad value is reported through error instead, and reading goes on,
// so the last message stays. readInteger() leaves value alone when its variable is absent, which
// is why callers set a default before each call.
bool readInteger(const char *name, long &value, std::string &error)
{
    const char *text = std::getenv(name);
    if (!text)
        return true;
    char *end = nullptr;
    errno = 0;
    value = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value < 0) {
        error = std::string(name) + " : nombre invalide « " + text + " »";
        return false;
    }
    return true;
}

}  // namespace

// Returns false with options untouched when neither variable is set. A true result does not mean
// the values were good: error is never cleared here, so pass it in empty and test it afterwards.
bool DriveOptions::fromEnvironment(DriveOptions &options, std::string &error)
{
    const char *image = std::getenv(variables::Image);
    const char *start = std::getenv(variables::Start);
    if (!image && !start)
        return false;
    options = DriveOptions();
    if (image)
        options.image = image;
    const std::string state = start ? start : "disc";
    if (state == "empty")
        options.start = Start::Empty;
    else if (state == "open")
        options.start = Start::Open;
    else if (state != "disc")
        error = std::string(variables::Start) + " : « " + state + " » (disc, empty ou open)";

    long value = 0;
    // Capping before the cast keeps the value within int: 250000 becomes 100000.
    if (readInteger(variables::Jitter, value, error))
        options.jitter = int(std::min(value, 100000L));
    if (const char *claims = std::getenv(variables::ClaimAccurate))
        options.claimsAccurate = std::strcmp(claims, "0") != 0 && *claims;
    value = 0;
    if (readInteger(variables::Seed, value, error))
        options.seed = std::uint64_t(value);
    value = 0;
    if (readInteger(variables::Slow, value, error))
        options.slowMs = int(std::min(value, 3600000L));
    value = -1;
    // The presence test keeps the default of badSlowMs when the variable is absent, so an explicit
    // 0 remains distinct from no setting.
    if (std::getenv(variables::BadSlow) && readInteger(variables::BadSlow, value, error))
        options.badSlowMs = int(std::min(value, 3600000L));
    value = 0;
    if (readInteger(variables::SpinUp, value, error))
        options.spinUpMs = int(std::min(value, 3600000L));
    if (const char *bad = std::getenv(variables::Bad)) {
        std::string list = bad;
        std::size_t from = 0;
        // For "100+5,200:3" the comma is at 5, so the first item is "100+5" and the next starts at
        // 6. A bad item is reported and skipped, the others being kept.
        while (from <= list.size() && !list.empty()) {
            const auto comma = list.find(',', from);
            const std::string item =
                list.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
            BadRange range;
            if (!parseBadRange(item, range))
                error = std::string(variables::Bad) + " : « " + item + " » (LSN[+NOMBRE][:ESSAIS])";
            else
                options.bad.push_back(range);
            if (comma == std::string::npos)
                break;
            from = comma + 1;
        }
    }
    if (const char *events = std::getenv(variables::Events))
        options.events = events;
    if (const char *epoch = std::getenv(variables::Epoch)) {
        // atoll gives 0 for text that is not a number, which leaves the default epoch in place.
        const long long ns = std::atoll(epoch);
        if (ns > 0)
            options.epoch = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns));
    }
    if (const char *trace = std::getenv(variables::Trace))
        options.trace = std::strcmp(trace, "0") != 0 && *trace;
    return true;
}

}  // namespace fakedrive

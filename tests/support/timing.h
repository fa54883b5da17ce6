// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// How many times looser than the plain build's the limits on the event
// loop's pauses are in this build: more under a sanitizer.
inline constexpr int TimingSlack = TRAMELO_TIMING_SLACK;

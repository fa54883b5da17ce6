// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The variables through which the launcher hands its options to the library
// it preloads (DriveOptions::fromEnvironment reads them back). Plain C++.

namespace fakedrive::variables {

inline constexpr char Image[] = "TRAMELO_FAKEDRIVE_IMAGE";    // absolute path of IMAGE
inline constexpr char Start[] = "TRAMELO_FAKEDRIVE_START";    // disc, empty or open
inline constexpr char Jitter[] = "TRAMELO_FAKEDRIVE_JITTER";  // --jitter's number
// 1 with --claim-accurate
inline constexpr char ClaimAccurate[] = "TRAMELO_FAKEDRIVE_CLAIM_ACCURATE";
inline constexpr char Seed[] = "TRAMELO_FAKEDRIVE_SEED";  // --seed's
inline constexpr char Slow[] = "TRAMELO_FAKEDRIVE_SLOW";  // --slow's, in ms
// --bad-slow's, in ms
inline constexpr char BadSlow[] = "TRAMELO_FAKEDRIVE_BAD_SLOW";
inline constexpr char SpinUp[] = "TRAMELO_FAKEDRIVE_SPINUP";  // --spin-up's, in ms
inline constexpr char Bad[] = "TRAMELO_FAKEDRIVE_BAD";        // the --bad ranges, comma-separated
inline constexpr char Events[] = "TRAMELO_FAKEDRIVE_EVENTS";  // absolute path of the events file
// The steady clock at launch, in ns: the events' origin.
inline constexpr char Epoch[] = "TRAMELO_FAKEDRIVE_EPOCH";
inline constexpr char Trace[] = "TRAMELO_FAKEDRIVE_TRACE";  // 1 with --trace

// All of them, for the launcher to clear what its caller had set.
inline constexpr const char *All[] = {
    Image, Start, Jitter, ClaimAccurate, Seed, Slow, BadSlow, SpinUp, Bad, Events, Epoch, Trace,
};

}  // namespace fakedrive::variables

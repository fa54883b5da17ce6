# SPDX-License-Identifier: GPL-3.0-or-later
"""tramelo-probe --wav: one track through the playback engine into a WAV
file, bit for bit the image's samples, also into a pipe or a device."""

import os
import struct
import subprocess
import sys
import tempfile

PROBE, DISC_DIR = sys.argv[1], sys.argv[2]
SECTOR = 2352
failures = []

with open(os.path.join(DISC_DIR, "pregap.bin"), "rb") as f:
    image = f.read()
# pregap: track 2 starts at sector 225, after its 75-sector pregap, and runs to 375.
expected = image[225 * SECTOR:375 * SECTOR]

with tempfile.TemporaryDirectory() as scratch:
    out = os.path.join(scratch, "piste2.wav")
    run = subprocess.run([PROBE, os.path.join(DISC_DIR, "pregap.cue"), "--wav", "2", out],
                         capture_output=True, text=True, timeout=30)
    if run.returncode != 0:
        failures.append(f"--wav exited {run.returncode}: {run.stderr}")
    else:
        with open(out, "rb") as f:
            wav = f.read()
        riff, size, wave, fmt, fmt_len, pcm, channels, rate, _, align, bits, data, data_len = \
            struct.unpack("<4sI4s4sIHHIIHH4sI", wav[:44])
        if (riff, wave, fmt, data) != (b"RIFF", b"WAVE", b"fmt ", b"data") or \
                (pcm, channels, rate, align, bits) != (1, 2, 44100, 4, 16):
            failures.append("not a 44.1 kHz 16-bit stereo WAV header")
        if size != 36 + len(expected) or data_len != len(expected):
            failures.append(f"header sizes {size}/{data_len} for {len(expected)} bytes of samples")
        if wav[44:] != expected:
            failures.append("the samples differ from the image's track 2")

# A character device cannot seek: the header must not need it.
run = subprocess.run([PROBE, os.path.join(DISC_DIR, "short3.cue"), "--wav", "1", "/dev/null"],
                     capture_output=True, text=True, timeout=30)
if run.returncode != 0:
    failures.append(f"--wav into /dev/null exited {run.returncode}: {run.stderr}")

# A track the disc lacks, and a data track: French message, exit 1.
for args, text in ((["short3.cue", "--wav", "9"], "n'existe pas"),
                   (["datafirst.cue", "--wav", "1"], "piste de données")):
    run = subprocess.run([PROBE, os.path.join(DISC_DIR, args[0])] + args[1:] + ["/dev/null"],
                         capture_output=True, text=True, timeout=30)
    if run.returncode != 1 or text not in run.stderr:
        failures.append(f"{args}: exit {run.returncode}, {run.stderr.strip()!r}")

for failure in failures:
    print("FAIL:", failure)
sys.exit(1 if failures else 0)

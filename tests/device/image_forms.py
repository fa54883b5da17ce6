# SPDX-License-Identifier: GPL-3.0-or-later
"""One disc in the forms people keep their CDs in, each opened from its cue
sheet and compared with the cue/bin: the same table of contents, and every
track extracted (tramelo-probe --wav) byte for byte the same. The forms are
made by the tools rippers use (sox, flac, shntool split, whose pregaps land
at the end of the previous file) and by hand where a tool writes one shape
only (WAV headers, encodings, names)."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import images  # noqa: E402
from images import SECTOR  # noqa: E402

PROBE, DISC_DIR = sys.argv[1:3]
del sys.argv[1:3]
DISC = "pregap"  # three tracks, track 2 with an INDEX 00 pregap
RAW = ["-t", "raw", "-r", "44100", "-b", "16", "-c", "2", "-e", "signed-integer", "-L"]

with open(os.path.join(DISC_DIR, f"{DISC}.bin"), "rb") as f:
    SAMPLES = f.read()
with open(os.path.join(DISC_DIR, f"{DISC}.cue")) as f:
    SHEET = f.read()
TRACKS = SHEET.split("\n", 1)[1]


def one_file(name, kind):
    return f'FILE "{name}" {kind}\n' + TRACKS


def sox_wav(folder, name="disque.wav"):
    raw = os.path.join(folder, "disque.raw")
    with open(raw, "wb") as f:
        f.write(SAMPLES)
    subprocess.run(["sox", *RAW, raw, os.path.join(folder, name)], check=True)
    os.remove(raw)
    return os.path.join(folder, name)


def flac_of(folder, wav, *options):
    out = os.path.splitext(wav)[0] + ".flac"
    subprocess.run(["flac", "-s", "-f", *options, "-o", out, wav], check=True)
    return out


def split(folder, kind):
    """shntool split of the WAV form, and the sheet a ripper writes for the
    files: each track's INDEX 00 stays at the end of the previous file."""
    wav = sox_wav(folder)
    with open(os.path.join(folder, "entier.cue"), "w") as f:
        f.write(one_file("disque.wav", "WAVE"))
    subprocess.run(["shntool", "split", "-q", "-f", os.path.join(folder, "entier.cue"), "-d",
                    folder, "-o", kind, wav], check=True)
    for leftover in (wav, os.path.join(folder, "entier.cue")):
        os.remove(leftover)
    return ('FILE "split-track01.{k}" WAVE\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n'
            '  TRACK 02 AUDIO\n    INDEX 00 00:02:00\nFILE "split-track02.{k}" WAVE\n'
            '    INDEX 01 00:00:00\nFILE "split-track03.{k}" WAVE\n  TRACK 03 AUDIO\n'
            '    INDEX 01 00:00:00\n').format(k=kind)


def write(folder, files):
    images.write(folder, files)


def form_wav(folder):
    sox_wav(folder)
    return one_file("disque.wav", "WAVE")


def form_flac(folder):
    wav = sox_wav(folder)
    flac_of(folder, wav)
    os.remove(wav)
    return one_file("disque.flac", "WAVE")


def form_flac_unseekable(folder):
    # Small frames and no seek table: every position found by decoding.
    wav = sox_wav(folder)
    flac_of(folder, wav, "--no-seektable", "--blocksize=1152")
    os.remove(wav)
    return one_file("disque.flac", "FLAC")


def form_wav_extensible(folder):
    tag = images.riff_chunk(b"LIST", b"INFOISFT\x05\0\0\0Test\0")
    write(folder, {"disque.wav": images.wav_file(SAMPLES, extensible=True,
                                                 before=tag + images.riff_chunk(b"odd ", b"abc"),
                                                 after=tag)})
    return one_file("disque.wav", "WAVE")


def form_windows_1252(folder):
    # Written by a Windows tool, unpacked on Linux: the name is UTF-8 on disk.
    sox_wav(folder, "Été.wav")
    return one_file("\u00c9t\u00e9.wav", "WAVE").encode("cp1252")


def form_latin1_name(folder):
    # A UTF-8 sheet, and a file whose name an old archive left in Latin-1.
    shutil.copy(os.path.join(DISC_DIR, f"{DISC}.bin"), os.path.join(os.fsencode(folder), b"\xc9t\xe9.bin"))
    return one_file("\u00c9t\u00e9.bin", "BINARY")


def form_other_case(folder):
    shutil.copy(os.path.join(DISC_DIR, f"{DISC}.bin"), os.path.join(folder, "disque.bin"))
    return one_file("DISQUE.BIN", "BINARY")


def form_renamed(folder):
    # The sheet names the bin it was made with; both were renamed since.
    shutil.copy(os.path.join(DISC_DIR, f"{DISC}.bin"), os.path.join(folder, "image.bin"))
    return one_file("Album 1998.bin", "BINARY")


def form_windows_path(folder):
    sox_wav(folder)
    return one_file("C:\\Musique\\Album\\disque.wav", "WAVE")


def form_windows_folder(folder):
    # A relative Windows path: its folders are ours.
    os.mkdir(os.path.join(folder, "CD1"))
    sox_wav(os.path.join(folder, "CD1"))
    return one_file("CD1\\disque.wav", "WAVE")


def id3_tag(footer):
    """An ID3v2.4 tag of one 300-byte title frame (a size past one syncsafe
    byte), with the 10-byte footer its flags announce, or none."""
    def syncsafe(n):
        return bytes([n >> 21 & 0x7f, n >> 14 & 0x7f, n >> 7 & 0x7f, n & 0x7f])
    text = "\3Été indien".encode().ljust(290, b"\0")
    frames = b"TIT2" + syncsafe(len(text)) + b"\0\0" + text
    flags = bytes([0x10 if footer else 0])
    tag = b"ID3\4\0" + flags + syncsafe(len(frames)) + frames
    return tag + (b"3DI\4\0" + flags + syncsafe(len(frames)) if footer else b"")


def form_flac_id3(folder, footer):
    # As some taggers write it: an ID3v2 tag before the FLAC signature.
    flac = flac_of(folder, sox_wav(folder))
    with open(flac, "rb") as f:
        stream = f.read()
    write(folder, {"disque.flac": id3_tag(footer) + stream})
    os.remove(os.path.join(folder, "disque.wav"))
    return one_file("disque.flac", "WAVE")


# name: makes the files in the folder given, returns the sheet (image.cue)
FORMS = {
    "WAV by sox": form_wav,
    "FLAC by flac, typed WAVE": form_flac,
    "FLAC without a seek table": form_flac_unseekable,
    "one WAV per track (shntool split)": lambda folder: split(folder, "wav"),
    "one FLAC per track (shntool split)": lambda folder: split(folder, "flac"),
    "WAVE_FORMAT_EXTENSIBLE, LIST and odd chunks": form_wav_extensible,
    "sheet in Windows-1252": form_windows_1252,
    "file name in Latin-1": form_latin1_name,
    "name in another case": form_other_case,
    "sheet and bin renamed": form_renamed,
    "Windows path": form_windows_path,
    "Windows folder": form_windows_folder,
    "FLAC behind an ID3 tag": lambda folder: form_flac_id3(folder, False),
    "FLAC behind an ID3 tag with a footer": lambda folder: form_flac_id3(folder, True),
}


def probe(*args):
    return subprocess.run([PROBE, *args], capture_output=True, timeout=60)


def toc_lines(out):
    return [line for line in out.decode().splitlines() if not line.startswith("file: ")]


class ImageForms(unittest.TestCase):
    def test_each_form_reads_as_the_cue_bin(self):
        reference = os.path.join(DISC_DIR, f"{DISC}.cue")
        expected = probe(reference)
        self.assertEqual(expected.returncode, 0, expected.stderr)
        tracks = [line for line in toc_lines(expected.stdout) if line.startswith("track ")]
        with tempfile.TemporaryDirectory(prefix="tramelo-forms-") as scratch:
            rips = {}
            for number in range(1, len(tracks) + 1):
                out = os.path.join(scratch, f"ref{number}.wav")
                self.assertEqual(probe(reference, "--wav", str(number), out).returncode, 0)
                with open(out, "rb") as f:
                    rips[number] = f.read()
            for name, make in FORMS.items():
                with self.subTest(name):
                    folder = os.path.join(scratch, name.split()[0] + str(len(os.listdir(scratch))))
                    os.mkdir(folder)
                    sheet = make(folder)
                    image = os.path.join(folder, "image.cue")
                    images.write(folder, {"image.cue": sheet})
                    got = probe(image)
                    self.assertEqual(got.returncode, 0, got.stderr.decode())
                    self.assertEqual(toc_lines(got.stdout), toc_lines(expected.stdout))
                    used = [line for line in got.stdout.decode("utf-8", "replace").splitlines()
                            if line.startswith("file: ")]
                    self.assertEqual(len(used), sheet.count(b"FILE" if isinstance(sheet, bytes)
                                                            else "FILE"), used)
                    for number, wanted in rips.items():
                        out = os.path.join(folder, "piste.wav")
                        rip = probe(image, "--wav", str(number), out)
                        self.assertEqual(rip.returncode, 0, rip.stderr.decode())
                        with open(out, "rb") as f:
                            self.assertTrue(f.read() == wanted, f"track {number} differs")

    def test_file_ending_inside_its_last_sector(self):
        # Played as a burner pads it: the missing bytes are silence.
        cut = 1000
        with tempfile.TemporaryDirectory(prefix="tramelo-forms-") as scratch:
            write(scratch, {"image.cue": one_file("court.wav", "WAVE"),
                            "court.wav": images.wav_file(SAMPLES[:-cut])})
            out = os.path.join(scratch, "piste.wav")
            rip = probe(os.path.join(scratch, "image.cue"), "--wav", "3", out)
            self.assertEqual(rip.returncode, 0, rip.stderr.decode())
            with open(out, "rb") as f:
                self.assertTrue(f.read()[44:] == SAMPLES[375 * SECTOR:-cut] + bytes(cut))


if __name__ == "__main__":
    unittest.main(verbosity=2)

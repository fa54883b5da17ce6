# SPDX-License-Identifier: GPL-3.0-or-later
"""What each kind of image says of itself (CD-TEXT, catalogue number, ISRCs,
control bits), as the probe reads it from the image and from the simulated
drive holding it, against cd-info's reading of the same image, and of the
drive, where libcdio reads it right: one table of discs."""

import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import images  # noqa: E402

PROBE, FAKEDRIVE, DISC_DIR = sys.argv[1:4]
del sys.argv[1:4]
FIELDS = ["title", "performer", "songwriter", "composer"]

LATIN1_TEXTS = {0: {"title": "Chansons d'été", "performer": "Hélène Ségara"},
                1: {"title": "À la claire fontaine", "performer": "Hélène Ségara",
                    "songwriter": "Traditionnel"},
                2: {"title": "Ça ira", "performer": "Les Sans-culottes"},
                3: {"title": "Fin", "performer": "Hélène Ségara"}}
JAPANESE_TEXTS = {0: {"title": "夜空ノムコウ", "performer": "スマップ"},
                  1: {"title": "東京の空", "performer": "スマップ"},
                  2: {"title": "夏の日", "performer": "スマップ"},
                  3: {"title": "雪", "performer": "スマップ"}}
ENGLISH_TEXTS = {0: {"title": "Summer songs", "performer": "Helen"},
                 1: {"title": "Clear spring", "performer": "Helen"}}


def text_lines(texts):
    out = []
    for track in sorted(texts):
        who = "album" if track == 0 else f"track {track}"
        out += [f"{who} {f}: {texts[track][f]}" for f in FIELDS if texts[track].get(f)]
    return out


def cue_lines(texts, track):
    return [f'{"    " if track else ""}{f.upper()} "{v}"' for f, v in texts.get(track, {}).items()]


# libcdio looks for a sheet's data beside it under the sheet's own name.
def cue(texts=None, head=(), flags=None, isrc=None, encoding="utf-8"):
    texts, flags, isrc = texts or {}, flags or {}, isrc or {}
    lines = list(head) + cue_lines(texts, 0) + ['FILE "disc.bin" BINARY']
    for track, start in ((1, "00:00:00"), (2, "00:02:00"), (3, "00:05:00")):
        lines += [f"  TRACK {track:02d} AUDIO"] + cue_lines(texts, track)
        if track in flags:
            lines.append("    FLAGS " + flags[track])
        if track in isrc:
            lines.append("    ISRC " + isrc[track])
        lines.append(f"    INDEX 01 {start}")
    return ("\r\n".join(lines) + "\r\n").encode(encoding)


def toc(texts):
    def block(track):
        items = "".join(f'    {f.upper()} "{v}"\n' for f, v in texts.get(track, {}).items())
        return f"CD_TEXT {{\n  LANGUAGE 0 {{\n{items}  }}\n}}\n" if items else ""
    sheet = 'CD_DA\nCATALOG "3700123456789"\n'
    sheet += block(0).replace("CD_TEXT {\n", "CD_TEXT {\n  LANGUAGE_MAP { 0 : EN }\n")
    for track, (start, length) in enumerate(((0, "00:02:00"), ("00:02:00", "00:03:00"),
                                             ("00:05:00", "00:02:00")), 1):
        sheet += "TRACK AUDIO\n"
        sheet += 'ISRC "FRZ039800212"\n' if track == 1 else ""
        sheet += "PRE_EMPHASIS\n" if track == 2 else ""
        sheet += block(track) + f'FILE "disc.bin" {start} {length}\n'
    return sheet.encode("latin-1")


def spoiled(packs, index):
    """The packs with one byte of pack `index` changed and its CRC left as it was."""
    packs = bytearray(packs)
    packs[index * 18 + 6] ^= 0x20
    return bytes(packs)


LATIN1_PACKS = images.cd_text_blocks([(0x0F, "latin-1", LATIN1_TEXTS)], 1, 3)
# Each row: the sheet's name, its files, the lines the probe must add to the
# table of contents, and whether cd-info reads the same (libcdio reads no
# MS-JIS, keeps a damaged pack's text, and lists every language block).
DISCS = [
    ("latin-1 text lines",
     {"disc.cue": cue(LATIN1_TEXTS, ["CATALOG 3700123456789"], {2: "DCP PRE"},
                        {1: "FRZ039800212"}, encoding="cp1252")},
     ["catalogue: 3700123456789", "track 1 isrc: FRZ039800212", "track 2 pre-emphasis: yes",
      "track 2 copy permitted: yes"] + text_lines(LATIN1_TEXTS), True),
    ("CDTEXTFILE",
     {"disc.cue": cue(head=['CDTEXTFILE "disc.cdt"'], flags={2: "PRE"}),
      "disc.cdt": LATIN1_PACKS},
     ["track 2 pre-emphasis: yes"] + text_lines(LATIN1_TEXTS), True),
    # A drive's answer as some tools save it: its four-byte header (the
    # length of what follows, plus two; libcdio's cue reader then reads no
    # text), and a stray byte at the end as libcdio's own test file has.
    *[(f"CDTEXTFILE {form}", {"disc.cue": cue(head=['CDTEXTFILE "disc.cdt"']), "disc.cdt": packs},
       text_lines(LATIN1_TEXTS), same)
      for form, packs, same in (
          ("with its header", struct.pack(">HBB", len(LATIN1_PACKS) + 2, 0, 0) + LATIN1_PACKS, False),
          ("with a trailing byte", LATIN1_PACKS + b"\0", True),
          ("with both", struct.pack(">HBB", len(LATIN1_PACKS) + 2, 0, 0) + LATIN1_PACKS + b"\0", False))],
    ("toc CD_TEXT", {"disc.toc": toc(ENGLISH_TEXTS)},
     ["catalogue: 3700123456789", "track 1 isrc: FRZ039800212", "track 2 pre-emphasis: yes"]
     + text_lines(ENGLISH_TEXTS), True),
    ("MS-JIS",
     {"disc.cue": cue(head=['CDTEXTFILE "disc.cdt"']),
      "disc.cdt": images.cd_text_blocks([(0x69, "cp932", JAPANESE_TEXTS)], 1, 3)},
     text_lines(JAPANESE_TEXTS), False),
    ("French block first",
     {"disc.cue": cue(head=['CDTEXTFILE "disc.cdt"']),
      "disc.cdt": images.cd_text_blocks([(0x69, "cp932", JAPANESE_TEXTS),
                                         (0x09, "ascii", ENGLISH_TEXTS),
                                         (0x0F, "latin-1", LATIN1_TEXTS)], 1, 3)},
     text_lines(LATIN1_TEXTS), False),
    # The second title pack holds the middle of track 1's title only.
    ("a bad CRC",
     {"disc.cue": cue(head=['CDTEXTFILE "disc.cdt"']), "disc.cdt": spoiled(LATIN1_PACKS, 2)},
     [line for line in text_lines(LATIN1_TEXTS) if not line.startswith("track 1 title")], False),
    # A file of packs that is missing, or of another length: the disc plays
    # without the texts.
    ("no file of packs", {"disc.cue": cue(head=['CDTEXTFILE "missing.cdt"'])}, [], False),
]


def probe_lines(sheet, drive=False):
    command = on_drive(sheet, PROBE, "/dev/cdrom") if drive else [PROBE, sheet]
    got = subprocess.run(command, capture_output=True, text=True)
    if got.returncode != 0:
        raise AssertionError(got.stderr)
    return [line for line in got.stdout.splitlines()
            if not re.match(r"(driver|eject|tracks|length|file|musicbrainz id): "
                            r"|track \d+ (audio|data) ", line)]


def on_drive(sheet, *command):
    """The command run with the simulated drive holding the image."""
    return [FAKEDRIVE, sheet, "--", *command]


def cdinfo_lines(sheet, drive=False):
    option = "--toc-file" if sheet.endswith(".toc") else "--cue-file"
    command = ["cd-info", "--no-cddb", "--no-device-info"]
    command = on_drive(sheet, *command, "-C", "/dev/cdrom") if drive else command + [option, sheet]
    # libcdio finds a toc's files from the current folder.
    out = subprocess.run(command, capture_output=True, text=True, check=True,
                         cwd=os.path.dirname(sheet)).stdout
    lines = []
    mcn = re.search(r"^Media Catalog Number \(MCN\): (\d+)$", out, re.M)
    if mcn:
        lines.append(f"catalogue: {mcn.group(1)}")
    texts, who = {}, None
    for line in out[out.find("CD-TEXT for Disc"):].splitlines():
        head = re.match(r"CD-TEXT for (Disc|Track +(\d+)):", line)
        if head:
            who = 0 if head.group(1) == "Disc" else int(head.group(2))
            continue
        field = re.match(r"\t(TITLE|PERFORMER|SONGWRITER|COMPOSER): (.*)", line)
        if field and who is not None:
            texts.setdefault(who, {})[field.group(1).lower()] = field.group(2)
    flags = []
    for m in re.finditer(r"^\s*(\d+): \S+\s+\d+ audio\s+\S+\s+(yes|no)\s+(\d)\s+(yes|no)", out,
                         re.M):
        track = int(m.group(1))
        flags += [f"track {track} pre-emphasis: yes"] if m.group(4) == "yes" else []
        flags += [f"track {track} copy permitted: yes"] if m.group(2) == "yes" else []
        flags += [f"track {track} channels: 4"] if m.group(3) == "4" else []
    return lines + flags + text_lines(texts)


class DiscInformation(unittest.TestCase):
    def test_each_source_says_what_the_disc_says(self):
        with tempfile.TemporaryDirectory() as folder:
            for name, files, expected, same_as_cdinfo in DISCS:
                with self.subTest(name):
                    for old in os.listdir(folder):
                        os.remove(os.path.join(folder, old))
                    shutil.copy(os.path.join(DISC_DIR, "short3.bin"),
                                os.path.join(folder, "disc.bin"))
                    images.write(folder, files)
                    sheet = os.path.join(folder, next(n for n in files if n.startswith("disc.")
                                                      and not n.endswith(".cdt")))
                    got = probe_lines(sheet)
                    self.assertEqual(sorted(got), sorted(expected))
                    # cd-info prints no ISRC.
                    ours = sorted(line for line in got if " isrc: " not in line)
                    if same_as_cdinfo:
                        self.assertEqual(ours, sorted(cdinfo_lines(sheet)))
                    # The drive serves the sheet's texts as CD-TEXT packs.
                    self.assertEqual(sorted(probe_lines(sheet, drive=True)), sorted(expected))
                    if same_as_cdinfo:
                        self.assertEqual(sorted(cdinfo_lines(sheet, drive=True)),
                                         sorted(cdinfo_lines(sheet)))


if __name__ == "__main__":
    unittest.main(verbosity=2)

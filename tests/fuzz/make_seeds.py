"""Seeds for the fuzz targets: every generated disc as a cue sheet, a toc and
an nrg, plus the hostile shapes the bad-image test knows. Cue and toc seeds
name fuzz.bin (600 sectors) and fuzz2.bin (75 sectors), which the target
writes beside its input; disc positions are scaled to fit. WAV and FLAC
seeds are a few sectors of samples in the forms rippers write.

    make_seeds.py OUT_DIR DISC_DIR"""

import glob
import os
import re
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import images  # noqa: E402
from images import SECTOR, msf  # noqa: E402

out_dir, disc_dir = sys.argv[1:3]
FUZZ_SECTORS = 600
seeds = {"cue": {}, "toc": {}, "nrg": {}, "wav": {}, "flac": {}}

for path in sorted(glob.glob(os.path.join(disc_dir, "*.cue"))):
    name = os.path.splitext(os.path.basename(path))[0]
    with open(path) as f:
        sheet = f.read()
    modes = re.findall(r"TRACK \d+ (\S+)", sheet)
    count = len(modes)
    step = max(1, FUZZ_SECTORS // count)
    starts = [i * step for i in range(count)]
    data = tuple(i + 1 for i, mode in enumerate(modes) if mode != "AUDIO")
    seeds["cue"][name] = images.cue_sheet("fuzz.bin", starts, data)
    seeds["toc"][name] = images.toc_sheet("fuzz.bin", starts, count * step, data)
    tiny = b"".join(bytes([i % 251]) * SECTOR for i in range(count * 2))
    seeds["nrg"][name] = images.nrg_image(tiny, [i * 2 for i in range(count)])
    seeds["nrg"][name + "-dao"] = images.nrg_dao_image(tiny, [i * 2 for i in range(count)])

seeds["cue"].update({
    "split": images.split_cue(["fuzz.bin", "fuzz2.bin"], pregap=30),
    "bom-lower": "\ufeff" + images.cue_sheet("fuzz.bin", [0, 150]).lower(),
    "descending": 'FILE "fuzz.bin" BINARY\n  TRACK 75 AUDIO\n    INDEX 01 00:00:00\n'
                  '  TRACK 74 AUDIO\n    INDEX 01 00:02:00\n',
    "gaps": 'REM x\nFILE "fuzz.bin" MOTOROLA\n  TRACK 01 AUDIO\n    PREGAP 00:01:00\n'
            '    INDEX 01 00:00:00\n  TRACK 02 AUDIO\n    INDEX 00 00:02:00\n    INDEX 01 00:03:00\n'
            '    POSTGAP 00:00:10\n',
    "texts": 'CATALOG 3700123456789\nTITLE "Chansons d\'\xe9t\xe9"\nPERFORMER "H\xe9l\xe8ne"\n'
             'FILE "fuzz.bin" BINARY\n  TRACK 01 AUDIO\n    TITLE "Un"\n    SONGWRITER "Trad"\n'
             '    REM COMPOSER "Anonyme"\n    ISRC FRZ039800212\n    FLAGS DCP PRE 4CH\n'
             '    INDEX 01 00:00:00\n  TRACK 02 AUDIO\n    TITLE "\t"\n    INDEX 01 00:02:00\n',
    "audio-over-data": 'FILE "fuzz.bin" BINARY\n  TRACK 01 MODE1/2352\n    INDEX 01 00:00:00\n'
                       'FILE "fuzz.bin" BINARY\n  TRACK 02 AUDIO\n    INDEX 01 00:00:00\n',
    # A ripper's one file per track: track 2's pregap at the end of the first file.
    "pregap-in-previous-file": 'FILE "fuzz.bin" BINARY\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n'
                               '  TRACK 02 AUDIO\n    INDEX 00 00:07:00\nFILE "fuzz2.bin" BINARY\n'
                               '    INDEX 01 00:00:00\n',
    "other-case-and-type": 'FILE "FUZZ.BIN" WAVE\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n',
    "utf-16": b"\xff\xfe" + images.cue_sheet("fuzz.bin", [0, 150]).encode("utf-16-le"),
    "utf-16-be": b"\xfe\xff" + images.cue_sheet("fuzz.bin", [0, 150]).encode("utf-16-be"),
    # Lines players pass over, words kept whole, and EAC's data track of
    # an enhanced CD without a file.
    "odd-lines": 'PERFORMER Falcom Sound Team J.D.K.\nTITLE "The "Best" of"\n???\nFILE "fuzz.bin" WAVE\n'
                 '  TRACK 01 AUDIO\n    TITLE "Open\n    INDEX 01 00:00:00\n  TRACK 02 MODEx/2xxx\n'
                 '    INDEX 00 00:08:00\n',
    "windows-1252-path": ('FILE "Musique\\\xc9t\xe9\\fuzz.bin" BINARY\n  TRACK 01 AUDIO\n'
                          '    INDEX 01 00:00:00\n').encode("latin-1"),
})
seeds["toc"].update({
    "nul": 'CD_DA\n\0TRACK AUDIO\nFILE "fuzz.bin" 0\n',
    "two-files": 'CD_DA\nTRACK AUDIO\nFILE "fuzz.bin" 0\nTRACK AUDIO\nFILE "fuzz2.bin" 0\n',
    "features": 'CD_DA\nCATALOG "0000000000000"\nCD_TEXT { LANGUAGE_MAP { 0 : EN } }\n'
                'TRACK AUDIO\nNO COPY\nISRC "XXXXX0000000"\nSILENCE 00:01:00\n'
                'AUDIOFILE "fuzz.bin" SWAP #2352 0 00:02:00\nTRACK AUDIO\nPREGAP 00:00:30\n'
                'FILE "fuzz.bin" 00:03:00 7056\nINDEX 00:00:10\nTRACK AUDIO\nZERO 00:00:05\n'
                'START\nFILE "fuzz2.bin" 0\n',
    "cd-text": 'CD_DA\nCATALOG "3700123456789"\nCD_TEXT {\n LANGUAGE_MAP { 0 : EN 1:FR }\n'
               ' LANGUAGE 0 {\n  TITLE "Album"\n  GENRE { 0, 1 }\n }\n LANGUAGE 1 {\n'
               '  TITLE "\\351t\\351"\n }\n}\nTRACK AUDIO\nPRE_EMPHASIS\nFOUR_CHANNEL_AUDIO\n'
               'ISRC "FRZ039800212"\nCD_TEXT {\n LANGUAGE 1 {\n  PERFORMER "Moi"\n }\n}\n'
               'FILE "fuzz.bin" 0 00:02:00\n',
    "enhanced": 'CD_ROM_XA\nTRACK AUDIO\nSILENCE 00:00:32\nFILE "fuzz.bin" 0 00:04:00\nSTART 00:00:32\n'
                'TRACK MODE2_FORM_MIX\nZERO MODE2_FORM_MIX 00:02:00\nDATAFILE "fuzz2.bin" // 2336 bytes\n'
                'START 00:02:00\n',
    "data2": 'CD_ROM\nTRACK MODE1_RAW\nDATAFILE "fuzz.bin" 00:02:00\n'
             'TRACK AUDIO\nFILE "fuzz.bin" 00:01:00 00:02:00\n',
})

TINY = b"".join(bytes([i % 251]) * SECTOR for i in range(4))
seeds["nrg"]["cdtext"] = images.nrg_image(TINY, [0, 2], images.nrg_chunk(b"CDTX", images.cd_text("Essai")))
seeds["nrg"]["cdtext-crc"] = images.nrg_image(TINY, [0, 2], images.nrg_chunk(
    b"CDTX", images.cd_text_blocks([(0x0F, "latin-1", {0: {"title": "Été"}, 1: {"title": "Un"}})], 1, 2)))

SAMPLES = b"".join(struct.pack("<hh", (i * 97) % 20000 - 10000, (i * 31) % 9000) for i in range(588 * 5))
LIST = images.riff_chunk(b"LIST", b"INFOISFT\x05\0\0\0sox!\0")
seeds["wav"].update({
    "plain": images.wav_file(SAMPLES),
    "extensible": images.wav_file(SAMPLES, extensible=True),
    "chunks": images.wav_file(SAMPLES, before=LIST + images.riff_chunk(b"fact", b"abc"), after=LIST),
    "part-sector": images.wav_file(SAMPLES[:-400]),
    "48k-mono": images.wav_file(SAMPLES[:8000], rate=48000, channels=1),
})
seeds["flac"].update({
    "plain": images.flac_file(SAMPLES),
    "small-blocks": images.flac_file(SAMPLES, 44100, 16, 2, "--blocksize=192", "--no-seektable"),
    "seek-points": images.flac_file(SAMPLES, 44100, 16, 2, "--blocksize=576", "--seekpoint=1x"),
    "24-bit": images.flac_file(SAMPLES[:6000], 44100, 24, 2),
})

for kind, items in seeds.items():
    folder = os.path.join(out_dir, kind)
    os.makedirs(folder, exist_ok=True)
    for name, content in items.items():
        images.write(folder, {f"{name}.{kind}": content})
print(f"fuzz seeds in {out_dir}: " + ", ".join(f"{len(v)} {k}" for k, v in seeds.items()))

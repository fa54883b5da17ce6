# SPDX-License-Identifier: GPL-3.0-or-later
"""Bad and hostile disc images through the probe and through the player
program: each gets a clear French message (or plays what can be played),
the documented exit code, and an answer within two seconds. Images that
must work are also played to a WAV file and compared with their samples.
The suite runs this under AddressSanitizer too (.ci/run)."""

import os
import select
import struct
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import images  # noqa: E402
from sessions import PATIENCE  # noqa: E402
from images import SECTOR, msf  # noqa: E402

PROBE, PLAYER, DISC_DIR, HELPER = (os.path.abspath(arg) for arg in sys.argv[1:5])
del sys.argv[1:5]

with open(os.path.join(DISC_DIR, "short3.bin"), "rb") as f:
    SHORT3 = f.read()  # tracks at 0, 150 and 375; 525 sectors
with open(os.path.join(DISC_DIR, "short3.cue")) as f:
    SHORT3_CUE = f.read()
STARTS = [0, 150, 375]
TOTAL = len(SHORT3) // SECTOR
DAMAGED = "illisible ou endommagée"


def cue(name, body, data=SHORT3):
    return {f"{name}.cue": f'FILE "{name}.bin" BINARY\n' + body, f"{name}.bin": data}


def swapped(samples):
    """16-bit samples in the other byte order."""
    out = bytearray(samples)
    out[0::2], out[1::2] = samples[1::2], samples[0::2]
    return bytes(out)


def tracks(numbers, step=1):
    return "".join(f"  TRACK {n:02d} AUDIO\n    INDEX 01 {msf(i * step)}\n"
                   for i, n in enumerate(numbers))


def stand_in(script):
    """A helper that misbehaves, in place of tramelo-imagescan."""
    return {"helper.sh": "#!/bin/sh\n" + script + "\n", "x.cue": SHORT3_CUE, "short3.bin": SHORT3}


FOUR_SECONDS = SHORT3[:300 * SECTOR]
NRG = images.nrg_image(SHORT3, STARTS)
SPLIT = {f"piste{i + 1}.bin": SHORT3[a * SECTOR:b * SECTOR]
         for i, (a, b) in enumerate(zip(STARTS, STARTS[1:] + [TOTAL]))}

WAV = images.wav_file(SHORT3)
FLAC = images.flac_file(SHORT3)


def audio_cue(name, kind, content, type_word="WAVE"):
    """A sheet of short3's tracks naming one file of `kind` holding `content`."""
    return {f"{name}.cue": f'FILE "{name}.{kind}" {type_word}\n' + SHORT3_CUE.split("\n", 1)[1],
            f"{name}.{kind}": content}


def flac_samples_unknown(flac):
    """The same FLAC file with its STREAMINFO's sample count zeroed (unknown)."""
    info = bytearray(flac)
    info[8 + 13] &= 0xF0
    info[8 + 14:8 + 18] = bytes(4)
    return bytes(info)


# name: (files to create, what to open, exit code, text the output must hold)
CASES = {
    "missing bin": ({"seul.cue": SHORT3_CUE.replace("short3", "seul")}, "seul.cue", 1,
                    "« seul.bin » de l'image"),
    "missing bin names the folder": ({"d/seul.cue": SHORT3_CUE.replace("short3", "seul")}, "d/seul.cue", 1,
                                     "introuvable dans le dossier"),
    # Found by fuzzing: each form of the name looked for was read after the
    # list of forms had grown and moved.
    "Windows-1252 sheet naming a missing file in a Windows folder": (
        {"chemin.cue": SHORT3_CUE.replace("short3.bin", "Musique\\\xc9t\xe9.bin").encode("latin-1")},
        "chemin.cue", 1, "introuvable dans le dossier"),
    "names that differ only in case": ({"casse.cue": SHORT3_CUE.replace("short3.bin", "Disque.bin"),
                                        "DISQUE.BIN": SHORT3, "disque.bin": SHORT3, "x.bin": SHORT3},
                                       "casse.cue", 1, "« DISQUE.BIN », « disque.bin »"),
    "WAV at 48 kHz, 24 bits, mono": (audio_cue("w48", "wav", images.wav_file(SHORT3[:30000], 48000, 24, 1)),
                                     "w48.cue", 1, "du son en 48 000 Hz, 24 bits, mono ; un CD audio"),
    "WAV of floats": (audio_cue("flt", "wav", images.wav_file(SHORT3[:30000], bits=32, codec=3)),
                      "flt.cue", 1, "32 bits à virgule flottante"),
    "WAV of MP3": (audio_cue("mp3w", "wav", images.wav_file(SHORT3[:30000], codec=0x55)),
                   "mp3w.cue", 1, "son compressé"),
    "WAV extensible in 24 bits": (audio_cue("ext24", "wav", images.wav_file(SHORT3[:30000], bits=24,
                                                                            extensible=True)),
                                  "ext24.cue", 1, "44 100 Hz, 24 bits, stéréo"),
    "WAV without a data chunk": (audio_cue("nodata", "wav", WAV[:44 - 8]), "nodata.cue", 1,
                                 "ne contient aucun son"),
    "WAV whose header stops short": (audio_cue("entete", "wav", WAV[:30]), "entete.cue", 1,
                                     "en-tête est incomplet"),
    "WAV cut short of its data": (audio_cue("coupe", "wav", WAV[:len(WAV) // 2]), "coupe.cue", 1,
                                  "est tronqué"),
    # Taken for what their first bytes say: raw samples, as a bin.
    "WAVE line naming raw bytes": (audio_cue("brut", "wav", SHORT3), "brut.cue", 0,
                                   "track 3 audio start 375"),
    # The data chunk last, four seconds of it, then bytes that are no
    # sound: track 3 at 00:05:00 lies past the samples.
    "WAV data chunk shorter than the sheet uses": (
        audio_cue("court", "wav", images.wav_file(SHORT3[:300 * SECTOR], after=b"\x40\x7f" * (113 * SECTOR))),
        "court.cue", 1, "plus de son que son en-tête n'en annonce"),
    "MP3 file": (audio_cue("chanson", "mp3", b"ID3\3\0\0\0\0\0\0" + b"\xff\xfb" + bytes(400), "MP3"),
                 "chanson.cue", 1, "au format MP3, que Tramelo ne lit pas"),
    "AIFF file": (audio_cue("aif", "aiff", b"FORM\0\0\0\x20AIFFCOMM" + bytes(40), "AIFF"),
                  "aif.cue", 1, "au format AIFF"),
    "FLAC at 48 kHz": (audio_cue("f48", "flac", images.flac_file(SHORT3[:30000], 48000)), "f48.cue", 1,
                       "du son en 48 000 Hz, 16 bits, stéréo"),
    "FLAC in 24 bits": (audio_cue("f24", "flac", images.flac_file(SHORT3[:30000], 44100, 24)), "f24.cue", 1,
                        "24 bits"),
    "FLAC that does not say its length": (audio_cue("flong", "flac", flac_samples_unknown(FLAC)),
                                          "flong.cue", 1, "ne dit pas la durée"),
    "FLAC whose header stops short": (audio_cue("fcut", "flac", FLAC[:20]), "fcut.cue", 1,
                                      "en-tête est incomplet"),
    "FLAC typed FLAC holding raw bytes": (audio_cue("fbrut", "flac", SHORT3, "FLAC"), "fbrut.cue", 0,
                                          "track 3 audio start 375"),
    "bin not whole sectors": (cue("impair", images.cue_sheet("x", STARTS).split("\n", 1)[1],
                                  b"\0" * (SECTOR * 3 + 7)), "impair.cue", 1, "multiple de 2352"),
    "truncated bin": (cue("court", images.cue_sheet("x", STARTS).split("\n", 1)[1],
                          b"\0" * (SECTOR * 100)), "court.cue", 1, "tronquée"),
    "empty file": ({"vide.cue": ""}, "vide.cue", 1, "est vide"),
    "directory": ({}, ".", 1, "est un dossier"),
    "frames of 75": (cue("f75", tracks([1]).replace("00:00:00", "00:00:75")), "f75.cue", 1, "mal formée"),
    "missing time field": (cue("champ", "  TRACK 01 AUDIO\n    INDEX 01 00:00\n"), "champ.cue", 1, "mal formée"),
    "unknown track mode": (cue("mode", "  TRACK 01 WIBBLE/2352\n    INDEX 01 00:00:00\n"),
                           "mode.cue", 1, "mal formée"),
    "INDEX minutes overflow": (cue("min", "  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n"
                                          "  TRACK 02 AUDIO\n    INDEX 01 1852:00:00\n", FOUR_SECONDS),
                               "min.cue", 1, "mal formée"),
    "INDEX past the end of its bin": (cue("loin", tracks([1, 2], step=30 * 60 * 75), FOUR_SECONDS),
                                      "loin.cue", 1, "tronquée"),
    "descending track numbers": (cue("desc", tracks([75, 74], step=150)), "desc.cue", 1, DAMAGED),
    "track 100 after track 99": (cue("cent", tracks([99, 100], step=150)), "cent.cue", 1, DAMAGED),
    "120 tracks": (cue("t120", tracks(range(1, 121), step=4)), "t120.cue", 1, "plus de 99 pistes"),
    "starts going backwards": (cue("recul", "  TRACK 01 AUDIO\n    INDEX 01 00:04:00\n"
                                            "  TRACK 02 AUDIO\n    INDEX 01 00:02:00\n"),
                               "recul.cue", 1, DAMAGED),
    # Only the check on starts stands in the way of this one: libcdio takes it.
    "nrg with tracks going backwards": ({"recul.nrg": images.nrg_tracks(SHORT3, [(225, 375), (0, 75)])},
                                        "recul.nrg", 1, DAMAGED),
    "not an image": ({"notes.txt": "bonjour\n"}, "notes.txt", 1, "n'est pas une image"),
    "toc with a NUL before TRACK": ({"nul.toc": "CD_DA\n\0TRACK AUDIO\nFILE \"short3.bin\" 0\n",
                                     "short3.bin": SHORT3}, "nul.toc", 1, DAMAGED),
    "toc FILE longer than its file": ({"long.toc": 'CD_DA\nTRACK AUDIO\nFILE "court.bin" 0 99:00:00\n',
                                       "court.bin": FOUR_SECONDS}, "long.toc", 1, "tronquée"),
    "toc byte offset past 2^31": ({"decale.toc": 'CD_DA\nTRACK AUDIO\nFILE "court.bin" #200000000000 0\n',
                                   "court.bin": FOUR_SECONDS}, "decale.toc", 1, DAMAGED),
    "toc FILE of 255 minutes": ({"l255.toc": 'CD_DA\nTRACK AUDIO\nFILE "court.bin" 0 255:00:00\n',
                                 "court.bin": FOUR_SECONDS}, "l255.toc", 1, DAMAGED),
    "toc FILE naming a FIFO": ({"fifo.toc": 'CD_DA\nTRACK AUDIO\nFILE "tube" 0\n'}, "fifo.toc", 1,
                               "n'est pas un fichier ordinaire"),
    # libcdio's data2.toc: the audio track reads the data track's sectors.
    "audio over a data track": ({"data2.toc": 'CD_ROM\nTRACK MODE1_RAW\nDATAFILE "d.bin" 00:02:00\n'
                                              'TRACK AUDIO\nFILE "d.bin" 00:01:00 00:02:00\n',
                                 "d.bin": SHORT3}, "data2.toc", 1, "piste de données"),
    "cue audio track over a data track": ({"data.cue": 'FILE "d.bin" BINARY\n  TRACK 01 MODE1/2352\n'
                                                      '    INDEX 01 00:00:00\nFILE "d.bin" BINARY\n'
                                                      '  TRACK 02 AUDIO\n    INDEX 01 00:00:00\n',
                                           "d.bin": SHORT3}, "data.cue", 1, "piste de données"),
    # A toc's raw files hold big-endian samples, as cdrdao reads them.
    "toc of two files": ({"deux.toc": 'CD_DA\nTRACK AUDIO\nFILE "p1.bin" 0\nTRACK AUDIO\nFILE "p2.bin" 0\n',
                          "p1.bin": swapped(SHORT3[:150 * SECTOR]), "p2.bin": swapped(SHORT3[150 * SECTOR:])},
                         "deux.toc", 0, "track 2 audio start 150"),
    "nrg with a changed byte": ({"abime.nrg": NRG[:-20] + bytes([NRG[-20] ^ 0x40]) + NRG[-19:]},
                                "abime.nrg", 1, DAMAGED),
    # Found by fuzzing: an offset that overflowed the footer's size.
    "nrg whose footer lies 2^63 bytes before the file": (
        {"loin.nrg": NRG[:-8] + struct.pack(">q", -2**63 + 9400)}, "loin.nrg", 1, DAMAGED),
    "helper crashes": (stand_in("kill -SEGV $$"), "x.cue", 1, DAMAGED),
    "helper hangs": (stand_in("exec sleep 30"), "x.cue", 1, DAMAGED),
    "helper answers nonsense": (stand_in("echo 'tramelo-layout 1'; echo 'kind cue'; echo end"),
                                "x.cue", 1, DAMAGED),
    "helper missing": ({"x.cue": SHORT3_CUE, "short3.bin": SHORT3}, "x.cue", 1, "installation de Tramelo"),
    "/dev/zero as a drive": ({}, "/dev/zero", 1, "n'est pas un lecteur de CD utilisable"),
    "/dev/urandom as a drive": ({}, "/dev/urandom", 1, "n'est pas un lecteur de CD utilisable"),
    "/dev/null as a drive": ({}, "/dev/null", 1, "n'est pas un lecteur de CD utilisable"),
    # Images that work.
    "cue named unlike its bin": ({"nom.cue": SHORT3_CUE.replace("short3", "autre"), "autre.bin": SHORT3},
                                 "nom.cue", 0, "track 3 audio start 375"),
    # Decoding stops two seconds in: the rest plays silent, and the rip says so.
    "FLAC cut short": (audio_cue("fcourt", "flac", FLAC[:len(FLAC) // 3]), "fcourt.cue", 0,
                       "track 3 audio start 375"),
    "one bin per track": ({"split.cue": images.split_cue(list(SPLIT)), **SPLIT}, "split.cue", 0,
                          "track 3 audio start 375"),
    # Gaps stored at the head of the next track's bin (INDEX 00 there).
    "one bin per track, gaps in the next bin": ({"gaps.cue": images.split_cue(list(SPLIT), pregap=30), **SPLIT},
                                                "gaps.cue", 0, "track 3 audio start 405"),
    "BOM and lowercase keywords": ({"bom.cue": "\ufeff" + SHORT3_CUE.lower(), "short3.bin": SHORT3},
                                   "bom.cue", 0, "track 3 audio start 375"),
    "Latin-1 folder name": ({b"\xe9t\xe9/disque.cue": SHORT3_CUE, b"\xe9t\xe9/short3.bin": SHORT3},
                            b"\xe9t\xe9/disque.cue", 0, "track 3 audio start 375"),
    "toc": ({"disque.toc": images.toc_sheet("short3.bin", STARTS, TOTAL), "short3.bin": swapped(SHORT3)},
            "disque.toc", 0, "track 3 audio start 375"),
    "toc of a WAVE file": ({"wave.toc": images.toc_sheet("short3.wav", STARTS, TOTAL), "short3.wav": WAV},
                           "wave.toc", 0, "track 3 audio start 375"),
    # cdrdao takes a data track's length from its file.
    **{f"toc {mode} track without a length": ({"sans.toc": f'CD_ROM_XA\nTRACK {mode}\nDATAFILE "d.bin"\n',
                                               "d.bin": SHORT3}, "sans.toc", 0, "track 1 data start 0")
       for mode in ("MODE2", "MODE2_FORM1", "MODE2_FORM2")},
    "nrg": ({"disque.nrg": NRG}, "disque.nrg", 0, "track 3 audio start 675"),
    "nrg with CD-TEXT": ({"texte.nrg": images.nrg_image(SHORT3, STARTS, images.nrg_chunk(
        b"CDTX", images.cd_text("Essai")))}, "texte.nrg", 0, "track 3 audio start 675"),
    "data only": ({}, os.path.join(DISC_DIR, "dataonly.cue"), 0, "track 1 data"),
    "data track first": ({}, os.path.join(DISC_DIR, "datafirst.cue"), 0, "track 2 audio"),
    "99 tracks": ({}, os.path.join(DISC_DIR, "many99.cue"), 0, "track 99 audio"),
}

# Found by fuzzing: images the helper must refuse itself, as unreadable:
# disc-at-once images of one data track whose description the program could
# not have read back, and CD-TEXT that libcdio's reader gives up on (it then
# frees it twice).
DATA_SECTORS = b"\x11" * (2048 * 10)
HELPER_REFUSES = {
    "nrg track before the first sector": images.nrg_dao_image(DATA_SECTORS, [0], 2048, first_lsn=-1),
    "nrg bytes 2^32 before the file": images.nrg_dao_image(DATA_SECTORS, [0], 2048, offset=-2**32),
    "nrg empty CD-TEXT": images.nrg_image(SHORT3, STARTS, images.nrg_chunk(b"CDTX", b"")),
    "nrg CD-TEXT of a 264-byte text": images.nrg_image(SHORT3, STARTS, images.nrg_chunk(
        b"CDTX", images.cd_text(*["A" * 12] * 22))),
    # A second title in the album's pack, for a track the block does not have.
    "nrg CD-TEXT text for a track out of its block": images.nrg_image(SHORT3, STARTS, images.nrg_chunk(
        b"CDTX", images.cd_text("Essai\0\0\t\0\0{"))),
}

# Working images whose track 2 is played to a WAV file: the samples it must hold.
PLAYED = {
    "cue named unlike its bin": SHORT3[150 * SECTOR:375 * SECTOR],
    "FLAC cut short": None,
    "one bin per track": SPLIT["piste2.bin"],
    "one bin per track, gaps in the next bin": SHORT3[180 * SECTOR:405 * SECTOR],
    "BOM and lowercase keywords": SHORT3[150 * SECTOR:375 * SECTOR],
    "Latin-1 folder name": SHORT3[150 * SECTOR:375 * SECTOR],
    "toc": SHORT3[150 * SECTOR:375 * SECTOR],
    "toc of a WAVE file": SHORT3[150 * SECTOR:375 * SECTOR],
    "WAVE line naming raw bytes": SHORT3[150 * SECTOR:375 * SECTOR],
    "FLAC typed FLAC holding raw bytes": SHORT3[150 * SECTOR:375 * SECTOR],
    "toc of two files": SHORT3[150 * SECTOR:],
    # Track at once: two seconds of silence after each track.
    "nrg": SHORT3[150 * SECTOR:375 * SECTOR] + b"\0" * (150 * SECTOR),
}


def run(command, env=None, cwd=None):
    started = time.monotonic()
    try:
        done = subprocess.run(command, capture_output=True, timeout=10, env=env, cwd=cwd)
    except subprocess.TimeoutExpired:
        return None, "", 10.0
    out = (done.stdout + done.stderr).decode("utf-8", "replace")
    return done.returncode, out, time.monotonic() - started


def run_to_box(command, env, text, limit):
    """Runs the player until it has written its fatal error out; whether it
    then waits (in its box), what it wrote, and how long that took."""
    started = time.monotonic()
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env)
    out = b""
    deadline = started + limit + 10
    while time.monotonic() < deadline:
        ready, _, _ = select.select([process.stdout], [], [], 0.1)
        if ready:
            chunk = os.read(process.stdout.fileno(), 65536)
            if not chunk:
                break
            out += chunk
        decoded = out.decode("utf-8", "replace")
        if "Exception EMCIDeviceError" in decoded and text in decoded and decoded.endswith("\n"):
            break
    seconds = time.monotonic() - started
    try:
        process.wait(0.3)
        waits = False
    except subprocess.TimeoutExpired:
        waits = True
    process.kill()
    process.wait()
    process.stdout.close()
    return waits, out.decode("utf-8", "replace"), seconds


def wav_samples(path):
    with open(path, "rb") as f:
        return f.read()[44:]


class BadImages(unittest.TestCase):
    def expect(self, command, env, code, text, limit, *also):
        got, out, seconds = run(command, env)
        self.assertEqual(got, code, out)
        for needed in (text, *also):
            self.assertIn(needed, out)
        self.assertLessEqual(seconds, limit)

    def test_each_image(self):
        for name, (files, target, code, text) in CASES.items():
            with self.subTest(name), tempfile.TemporaryDirectory(prefix="tramelo-bad-") as scratch:
                for fname in files:
                    parent = os.path.dirname(os.path.join(os.fsencode(scratch), os.fsencode(fname)))
                    os.makedirs(parent, exist_ok=True)
                images.write(scratch, files)
                env = dict(os.environ)
                # Never a hang: an answer within seconds, however busy the
                # machine, where a program that waits on its input never
                # answers at all.
                limit = 2 * PATIENCE
                if "helper.sh" in files:
                    helper = os.path.join(scratch, "helper.sh")
                    os.chmod(helper, 0o755)
                    env["TRAMELO_IMAGESCAN"] = helper
                    limit = 3 * PATIENCE  # the helper's two seconds, then the kill
                if name == "helper missing":
                    env["TRAMELO_IMAGESCAN"] = os.path.join(scratch, "absent")
                if name == "toc FILE naming a FIFO":
                    os.mkfifo(os.path.join(scratch, "tube"))
                image = os.path.join(os.fsencode(scratch), os.fsencode(target))
                with self.subTest("probe"):
                    self.expect([PROBE, image], env, code, text, limit)
                if code == 1:
                    # The player writes the same message out and waits in its
                    # fatal-error box (pressed by e2e.no_drive; nobody is here
                    # to press it).
                    with self.subTest("player"):
                        player_env = dict(env, QT_QPA_PLATFORM="offscreen")
                        waits, out, seconds = run_to_box([PLAYER, image], player_env, text, limit)
                        self.assertTrue(waits, "not waiting in its box:\n" + out)
                        self.assertIn(text, out)
                        self.assertIn("Exception EMCIDeviceError", out)
                        self.assertLessEqual(seconds, limit)
                if PLAYED.get(name):
                    with self.subTest("samples"):
                        out = os.path.join(scratch, "piste2.wav")
                        got, output, _ = run([PROBE, image, "--wav", "2", out])
                        self.assertEqual(got, 0, output)
                        self.assertTrue(wav_samples(out) == PLAYED[name], "samples differ")
                elif name in PLAYED:
                    with self.subTest("unreadable samples"):
                        out = os.path.join(scratch, "piste3.wav")
                        got, output, _ = run([PROBE, image, "--wav", "3", out])
                        self.assertEqual(got, 1, output)
                        self.assertIn("n'a pas pu être lu", output)
                        self.assertEqual(wav_samples(out), bytes(150 * SECTOR), "not silence")

    def test_files_and_folders_that_cannot_be_read(self):
        # A data file that is there but may not be read, a folder that may
        # not be searched or listed, and a file really missing are told
        # apart. Root reads everything: the probe then runs as nobody.
        as_user = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"] \
            if os.geteuid() == 0 else []
        cases = [
            # name, sheet's FILE, mode of the bin, mode of its folder, words
            ("unreadable bin", "d/x.bin", 0o000, 0o755, "/d/x.bin » de l'image", "ne peut pas être lu"),
            ("folder not searchable", "d/x.bin", 0o644, 0o644, "n'a pas pu être cherché",
             "le dossier « {scratch}/d » ne peut pas être parcouru"),
            ("folder not listable, name in another case", "d/X.BIN", 0o644, 0o311,
             "n'a pas pu être cherché", "le dossier « {scratch}/d » ne peut pas être parcouru"),
            ("missing bin", "d/absent.bin", 0o644, 0o755, "« absent.bin » de l'image",
             "introuvable dans le dossier « {scratch}/d »"),
        ]
        for name, named, bin_mode, folder_mode, *words in cases:
            with self.subTest(name), tempfile.TemporaryDirectory(prefix="tramelo-bad-") as scratch:
                os.chmod(scratch, 0o755)
                folder = os.path.join(scratch, "d")
                os.mkdir(folder)
                images.write(scratch, {"x.cue": SHORT3_CUE.replace("short3.bin", named),
                                       "d/x.bin": SHORT3})
                os.chmod(os.path.join(folder, "x.bin"), bin_mode)
                os.chmod(folder, folder_mode)
                try:
                    got, out, _ = run(as_user + [PROBE, os.path.join(scratch, "x.cue")])
                finally:
                    os.chmod(folder, 0o755)
                self.assertEqual(got, 1, out)
                for needed in words:
                    self.assertIn(needed.format(scratch=os.path.realpath(scratch)), out)
                self.assertNotRegex(out, "«[\\s\u202f]*»")

    def test_relative_path_into_a_folder(self):
        # The helper reads a toc or an nrg from the image's folder; the
        # image named from elsewhere must still be found.
        disc = {"disque.cue": SHORT3_CUE.replace("short3", "disque"), "disque.bin": SHORT3,
                "disque.toc": images.toc_sheet("disque.bin", STARTS, TOTAL), "disque.nrg": NRG}
        with tempfile.TemporaryDirectory(prefix="tramelo-bad-") as scratch:
            os.mkdir(os.path.join(scratch, "dossier"))
            images.write(os.path.join(scratch, "dossier"), disc)
            for kind in ("cue", "toc", "nrg"):
                with self.subTest(kind):
                    got, out, _ = run([PROBE, f"dossier/disque.{kind}"], cwd=scratch)
                    self.assertEqual(got, 0, out)
                    self.assertIn("track 3 audio start", out)

    def test_helper_refuses_what_it_cannot_describe(self):
        with tempfile.TemporaryDirectory(prefix="tramelo-bad-") as scratch:
            image = os.path.join(scratch, "disque.nrg")
            images.write(scratch, {"disque.nrg": images.nrg_dao_image(DATA_SECTORS, [0], 2048),
                                   "disque.bin": SHORT3})
            got, out, _ = run([HELPER, image])
            self.assertEqual((got, out.splitlines()[1:3]), (0, ["kind nrg", "leadout 10"]), out)
            for name, data in HELPER_REFUSES.items():
                with self.subTest(name):
                    image = os.path.join(scratch, "disque." + name.split()[0])
                    images.write(scratch, {os.path.basename(image): data})
                    got, out, _ = run([HELPER, image])
                    self.assertEqual((got, out.splitlines()[1:2]), (0, ["fail unreadable 0  "]), out)
                    self.expect([PROBE, image], None, 1, DAMAGED, 2)

    def test_slow_storage(self):
        # Storage that answers after 2.5 s (a network share, a USB disk
        # waking up): the helper, started from a stand-in that first waits
        # in open() on a FIFO as it would on the disk, is given the time;
        # storage that never answers gets its own message.
        import threading
        with tempfile.TemporaryDirectory(prefix="tramelo-bad-") as scratch:
            fifo = os.path.join(scratch, "disque-lent")
            os.mkfifo(fifo)
            images.write(scratch, {"helper.sh": f'#!/bin/sh\nexec 3< "{fifo}"\nexec "{HELPER}" "$@"\n',
                                   "x.cue": SHORT3_CUE, "short3.bin": SHORT3})
            helper = os.path.join(scratch, "helper.sh")
            os.chmod(helper, 0o755)
            image = os.path.join(scratch, "x.cue")
            env = dict(os.environ, TRAMELO_IMAGESCAN=helper)

            def answer_after(seconds):
                # Without blocking: a helper that gave up reads it no more.
                time.sleep(seconds)
                deadline = time.monotonic() + 10
                while time.monotonic() < deadline:
                    try:
                        os.close(os.open(fifo, os.O_WRONLY | os.O_NONBLOCK))
                        return
                    except OSError:
                        time.sleep(0.05)

            waker = threading.Thread(target=answer_after, args=(2.5,))
            waker.start()
            got, out, seconds = run([PROBE, image], env)
            waker.join()
            self.assertEqual(got, 0, out)
            self.assertIn("track 3 audio start 375", out)
            self.assertGreaterEqual(seconds, 2.5)

            env["TRAMELO_STORAGE_WAIT_LIMIT"] = "1.5"
            text = "ne répond pas : sa lecture n'a pas abouti en 1.5 s"
            self.expect([PROBE, image], env, 1, text, 3)
            waits, out, seconds = run_to_box([PLAYER, image], dict(env, QT_QPA_PLATFORM="offscreen"),
                                             text, 3)
            self.assertTrue(waits, out)
            self.assertIn(text, out)
            self.assertNotIn(DAMAGED, out)

    def test_every_nrg_footer_byte_changed(self):
        # A message or a disc, never a crash or a hang.
        with tempfile.TemporaryDirectory(prefix="tramelo-bad-") as scratch:
            image = os.path.join(scratch, "octet.nrg")
            start, end = images.nrg_footer_span(NRG)
            for at in range(start, end):
                with self.subTest(byte=at):
                    with open(image, "wb") as f:
                        f.write(NRG[:at] + bytes([NRG[at] ^ 0xFF]) + NRG[at + 1:])
                    got, out, seconds = run([PROBE, image])
                    self.assertTrue(got == 0 and "tracks:" in out or got == 1 and out.strip(),
                                    f"exit {got}: {out}")
                    self.assertLessEqual(seconds, 2)


if __name__ == "__main__":
    unittest.main(verbosity=2)

#!/usr/bin/python3
"""The simulated drive against two independent clients, Debian's cd-info and
cd-paranoia, run unmodified on /dev/cdrom through tramelo-fakedrive: the same
track table as cd-info reads from the image itself, the image's bytes from a
rip (also through jitter and failing sectors), and the drive states the Linux
cdrom driver reports (through the ioctls, from a small probe run on the
simulated drive).

  fakedrive_test.py FAKEDRIVE DISC_DIR
"""

import fcntl
import os
import re
import struct
import subprocess
import sys
import tempfile
import time
import unittest

SECTOR = 2352
FAKEDRIVE = None
DISCS = None
TIMEOUT = 120  # a hang is a failure, not a stuck suite

# Start LSN and length in sectors of the noise disc's tracks (3 s, 4 s, 3 s).
NOISE_TRACKS = {1: (0, 225), 2: (225, 300), 3: (525, 225)}


def fakedrive(*args, **kwargs):
    return subprocess.run([FAKEDRIVE, *args], capture_output=True, text=True, timeout=TIMEOUT, **kwargs)


def track_table(output):
    """(first, last), [(number, MSF, LSN, kind)] and the lead-out line of cd-info's list."""
    span = re.search(r"Track List \((\d+) - (\d+)\)", output)
    rows = re.findall(r"^\s*(\d+): (\d\d:\d\d:\d\d)\s+(\d+) (\w+)", output, re.M)
    return (span.groups() if span else None), rows


def cd_info_image(image):
    kind = "--toc-file" if image.endswith(".toc") else "--cue-file"
    run = subprocess.run(["cd-info", "--no-cddb", "--no-device-info", "-q", kind, image],
                         capture_output=True, text=True, timeout=TIMEOUT)
    return run.stdout


# The pregap disc written as cdrdao describes it: track 2's START is its
# INDEX 01, one second into the track.
PREGAP_TOC = """CD_DA
// as cdrdao writes it
TRACK AUDIO
FILE "%(bin)s" 0 00:02:00
TRACK AUDIO
NO COPY
FILE "%(bin)s" 00:02:00 00:03:00
START 00:01:00
TRACK AUDIO
FILE "%(bin)s" 00:05:00 00:02:00
"""


def image_bytes(name, start, sectors):
    with open(os.path.join(DISCS, name + ".bin"), "rb") as f:
        f.seek(start * SECTOR)
        return f.read(sectors * SECTOR)


# The probe: run on the simulated drive, it does what the steps say through
# the cdrom ioctls and prints one line per step.
CDSL_CURRENT = 0x7fffffff
TUR = "packet:000000000000"
READ_CD_10 = "packet:be04" + "0000000a" + "000001" + "1000"  # READ CD, CD-DA, LBA 10, 1 block
IOCTLS = {"status": 0x5326, "changed": 0x5325, "eject": 0x5309, "close": 0x5319}
KERNEL_STEPS = {"sg", "sgset", "sgret", "sgio-A", "subchnl", "playmsf", "playti", "pause", "resume",
                "stop", "volread", "volctrl", "readraw", "readmode1", "readaudio", "caps", "blocksize",
                "read10", "speed", "badptr", "subq"}
STATUS = {0: "no-info", 1: "no-disc", 2: "tray-open", 3: "not-ready", 4: "disc-ok"}


def seconds_since_start():
    """Since this process started, which is when the drive's events clock
    started too, however long Python took to get here."""
    with open("/proc/self/stat") as f:
        start_ticks = int(f.read().rsplit(")", 1)[1].split()[19])
    return time.clock_gettime(time.CLOCK_BOOTTIME) - start_ticks / os.sysconf("SC_CLK_TCK")


def send_packet(fd, cdb):
    """CDROM_SEND_PACKET with a read buffer: "ok", or the sense key/ASC/ASCQ."""
    import ctypes

    class Command(ctypes.Structure):  # struct cdrom_generic_command
        _fields_ = [("cmd", ctypes.c_ubyte * 12), ("buffer", ctypes.c_void_p), ("buflen", ctypes.c_uint),
                    ("stat", ctypes.c_int), ("sense", ctypes.c_void_p), ("data_direction", ctypes.c_ubyte),
                    ("quiet", ctypes.c_int), ("timeout", ctypes.c_int), ("reserved", ctypes.c_void_p)]

    data = ctypes.create_string_buffer(64 * 1024)
    sense = ctypes.create_string_buffer(64)
    command = Command()
    for i, byte in enumerate(cdb):
        command.cmd[i] = byte
    command.buffer = ctypes.addressof(data)
    command.buflen = len(data)
    command.sense = ctypes.addressof(sense)
    command.data_direction = 2  # CGC_DATA_READ
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.ioctl(fd, 0x5393, ctypes.byref(command)) == 0:
        return "ok"
    raw = sense.raw
    return "%s %02X/%02X/%02X" % (os.strerror(ctypes.get_errno()), raw[2] & 0x0f, raw[12], raw[13])


def sector_digest(data):
    import hashlib
    return hashlib.md5(bytes(data)).hexdigest()[:12]


def send_packet_data(fd, cdb, data, direction):
    """CDROM_SEND_PACKET moving data (read into or written from it)."""
    import ctypes

    class Command(ctypes.Structure):  # struct cdrom_generic_command
        _fields_ = [("cmd", ctypes.c_ubyte * 12), ("buffer", ctypes.c_void_p), ("buflen", ctypes.c_uint),
                    ("stat", ctypes.c_int), ("sense", ctypes.c_void_p), ("data_direction", ctypes.c_ubyte),
                    ("quiet", ctypes.c_int), ("timeout", ctypes.c_int), ("reserved", ctypes.c_void_p)]

    command = Command()
    for i, byte in enumerate(cdb):
        command.cmd[i] = byte
    command.buffer = ctypes.addressof(data)
    command.buflen = len(data)
    command.data_direction = direction
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.ioctl(fd, 0x5393, ctypes.byref(command)) != 0:
        raise OSError(ctypes.get_errno(), os.strerror(ctypes.get_errno()))


def kernel_step(fd, step):
    """The calls the cdrom and sg layers answer themselves: one line each."""
    import ctypes
    import struct
    name, _, value = step.partition(":")
    if name == "sg":  # an int the call fills
        number = bytearray(4)
        fcntl.ioctl(fd, int(value, 16), number)
        return "%s %d" % (value, struct.unpack("i", number)[0])
    if name == "sgset":
        request, _, size = value.partition("=")
        fcntl.ioctl(fd, int(request, 16), struct.pack("i", int(size)))
        return "%s ok" % request
    if name == "sgret":  # the result is the value
        return "%s returns %d" % (value, fcntl.ioctl(fd, int(value, 16), 0))
    if name == "badptr":  # the argument points nowhere
        libc = ctypes.CDLL(None, use_errno=True)
        if libc.ioctl(fd, ctypes.c_ulong(int(value, 16)), ctypes.c_void_p(8)) != 0:
            raise OSError(ctypes.get_errno(), os.strerror(ctypes.get_errno()))
        return "badptr ok"
    if name == "sgio-A":  # SG_IO with another interface than 'S'
        header = bytearray(88)
        header[0] = ord("A")
        fcntl.ioctl(fd, 0x2285, header)
        return "sgio ok"
    if name == "subchnl":
        sub = bytearray(16)
        sub[0] = 1  # CDROM_LBA
        fcntl.ioctl(fd, 0x530b, sub)
        return "audio 0x%02x track %d index %d" % (sub[1], sub[3], sub[4])
    if name in ("playmsf", "playti"):
        fields = [int(f) for f in value.replace("-", ":").split(":")]
        if name == "playmsf":
            fcntl.ioctl(fd, 0x5303, bytes(fields))
        else:
            fcntl.ioctl(fd, 0x5304, bytes([fields[0], 1, fields[1], 1]))
        return name + " ok"
    if name in ("pause", "resume", "stop"):
        fcntl.ioctl(fd, {"pause": 0x5301, "resume": 0x5302, "stop": 0x5307}[name], 0)
        return name + " ok"
    if name == "volread":
        volume = bytearray(4)
        fcntl.ioctl(fd, 0x5313, volume)
        return "volume %d %d %d %d" % tuple(volume)
    if name == "volctrl":
        fcntl.ioctl(fd, 0x530a, bytes(int(v) for v in value.split(",")))
        return "volctrl ok"
    if name in ("readraw", "readmode1"):
        lba = int(value) + 150
        sector = bytearray(2352)
        sector[0:3] = bytes([lba // 4500, lba // 75 % 60, lba % 75])
        fcntl.ioctl(fd, 0x5314 if name == "readraw" else 0x530d, sector)
        return sector_digest(sector if name == "readraw" else sector[:2048])
    if name == "readaudio":  # CDROMREADAUDIO of two sectors, by LBA
        class ReadAudio(ctypes.Structure):  # struct cdrom_read_audio
            _fields_ = [("lba", ctypes.c_int), ("addr_format", ctypes.c_ubyte),
                        ("nframes", ctypes.c_int), ("buf", ctypes.c_void_p)]
        data = ctypes.create_string_buffer(2 * 2352)
        request = ReadAudio(int(value), 1, 2, ctypes.addressof(data))
        libc = ctypes.CDLL(None, use_errno=True)
        if libc.ioctl(fd, 0x530e, ctypes.byref(request)) != 0:
            raise OSError(ctypes.get_errno(), os.strerror(ctypes.get_errno()))
        return sector_digest(data.raw)
    if name == "caps":  # MODE SENSE(10) of the capabilities page
        data = ctypes.create_string_buffer(64)
        send_packet_data(fd, bytes([0x5a, 0, 0x2a, 0, 0, 0, 0, 0, 64, 0]), data, 2)
        page = data.raw[8:]
        return "accurate stream %d, %d kB/s" % (page[5] >> 1 & 1, page[14] << 8 | page[15])
    if name == "speed":  # CDROM_SELECT_SPEED, in times the audio rate
        fcntl.ioctl(fd, 0x5322, int(value))
        return "speed ok"
    if name == "blocksize":  # MODE SELECT(10) of a block descriptor
        data = ctypes.create_string_buffer(16)
        data.raw  # noqa: B018
        ctypes.memmove(data, bytes([0, 0, 0, 0, 0, 0, 0, 8, 0, 0, 0, 0, 0]) + int(value).to_bytes(3, "big"), 16)
        send_packet_data(fd, bytes([0x55, 0x10, 0, 0, 0, 0, 0, 0, 16, 0]), data, 1)
        return "blocksize ok"
    if name == "subq":  # READ SUB-CHANNEL of a Q format, track 1, into a marked buffer
        data = ctypes.create_string_buffer(b"\xee" * 64, 64)
        send_packet_data(fd, bytes([0x42, 0, 0x40, int(value), 0, 0, 1, 0, 64, 0]), data, 2)
        # The answer's own length, after its 4-byte header, and how far it wrote.
        return "subq %s claims %d, sends %d" % (value, data.raw[2] << 8 | data.raw[3],
                                               len(data.raw.rstrip(b"\xee")) - 4)
    if name == "read10":
        data = ctypes.create_string_buffer(2352)
        send_packet_data(fd, bytes([0x28, 0]) + int(value).to_bytes(4, "big") + bytes([0, 0, 1, 0]), data, 2)
        return sector_digest(data.raw)
    raise ValueError(step)


def probe(steps):
    fds = [os.open("/dev/cdrom", os.O_RDONLY | os.O_NONBLOCK)]
    for step in steps:
        try:
            if step.split(":")[0] in KERNEL_STEPS:
                print(kernel_step(fds[0], step))
                continue
            if step.startswith("sleep"):
                time.sleep(float(step[5:]))
                continue
            if step.startswith("at"):
                # Each look is half a second inside its event's window: a
                # probe that comes later than that (a busy machine) says so.
                if seconds_since_start() > float(step[2:]) + 0.4:
                    print("late")
                    return
                time.sleep(max(0.0, float(step[2:]) - seconds_since_start()))
                continue
            if step == "open":
                fds.append(os.open("/dev/sr0", os.O_RDONLY | os.O_NONBLOCK))
                print("opened")
            elif step == "open-for-data":
                fds.append(os.open("/dev/cdrom", os.O_RDONLY))
                print("opened")
            elif step == "closefd":
                os.close(fds.pop())
                print("closed")
            elif step.startswith("packet:"):
                print(send_packet(fds[0], bytes.fromhex(step[7:])))
            elif step == "toc":
                header = bytearray(2)
                fcntl.ioctl(fds[0], 0x5305, header)
                print("tracks %d-%d" % (header[0], header[1]))
            else:
                result = fcntl.ioctl(fds[0], IOCTLS[step], CDSL_CURRENT)
                print(STATUS[result] if step == "status" else "%s %d" % (step, result))
        except OSError as e:
            print("%s %s" % (step.split(":")[0], os.strerror(e.errno)))


class FakeDrive(unittest.TestCase):
    def test_cd_info_reads_the_image_s_track_table(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        toc = os.path.join(tmp.name, "pregap.toc")
        with open(toc, "w") as f:
            f.write(PREGAP_TOC % {"bin": os.path.join(DISCS, "pregap.bin")})
        images = [os.path.join(DISCS, name + ".cue")
                  for name in ("sample", "short3", "pregap", "datafirst", "enhanced", "dataonly",
                               "first5", "many99", "noise")]
        for image in images + [toc]:
            with self.subTest(image=os.path.basename(image)):
                expected = track_table(cd_info_image(image))
                self.assertTrue(expected[1], "cd-info ne lit pas l'image %s" % image)
                run = fakedrive(image, "--",
                                "cd-info", "--no-cddb", "--no-device-info", "-q", "-C", "/dev/cdrom")
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertEqual(track_table(run.stdout), expected)
        # The device node itself, with what an ATAPI drive reports about itself.
        enhanced = os.path.join(DISCS, "enhanced.cue")
        run = fakedrive(enhanced, "--", "cd-info", "--no-cddb", "-C", "/dev/sr0")
        self.assertEqual(track_table(run.stdout), track_table(cd_info_image(enhanced)))
        self.assertIn("CD driver name: GNU/Linux", run.stdout)
        self.assertIn("Can eject                                 : Yes", run.stdout)
        # An enhanced CD's data track is a second session, as pressed.
        self.assertIn("session #2 starts at track  3, LSN: 300", run.stdout)

    def test_cd_paranoia_rips_the_image_s_bytes(self):
        # (options, track, paranoia's own options, what the rip holds)
        cases = [
            ([], 2, [], "exact"),
            (["--trace", "--slow", "2", "--spin-up", "200"], 1, [], "exact"),
            (["--jitter", "40", "--seed", "3"], 2, [], "exact"),
            (["--jitter", "300", "--seed", "11"], 3, [], "exact"),
            # Without its corrections paranoia keeps the jitter: the exact
            # rips above are not a drive that never jitters.
            (["--jitter", "300", "--seed", "11"], 3, ["-Z"], "shifted"),
            # A sector that fails twice reads on the third try.
            (["--bad", "300+2:2"], 2, [], "exact"),
            # Sectors that never read: the commands covering them fail, as on
            # a real drive, and paranoia writes silence there and goes on.
            (["--bad", "300+2"], 2, [], "silence at 300"),
        ]
        with tempfile.TemporaryDirectory() as tmp:
            out = os.path.join(tmp, "t.wav")
            for options, track, paranoia, expectation in cases:
                with self.subTest(options=options, paranoia=paranoia):
                    start, sectors = NOISE_TRACKS[track]
                    run = fakedrive(*options, os.path.join(DISCS, "noise.cue"), "--",
                                    "cd-paranoia", *paranoia, "-q", "-d", "/dev/cdrom", str(track), out)
                    self.assertEqual(run.returncode, 0, run.stderr)
                    with open(out, "rb") as f:
                        got = f.read()[44:]
                    want = image_bytes("noise", start, sectors)
                    self.assertEqual(len(got), len(want))
                    if expectation == "exact":
                        self.assertTrue(got == want, "la copie diffère de l'image")
                    elif expectation == "shifted":
                        self.assertNotEqual(got, want)
                    else:
                        bad = (300 - start) * SECTOR
                        self.assertEqual(got[bad:bad + 2 * SECTOR], bytes(2 * SECTOR))
                        # Only the failing commands' reach is lost.
                        lost = 25 * SECTOR
                        self.assertEqual(got[:bad - lost], want[:bad - lost])
                        self.assertEqual(got[bad + lost:], want[bad + lost:])
                    if "--trace" in options:
                        self.assertIn("tramelo-fakedrive: packet READ CD lba 0 count", run.stderr)
                        self.assertIn("tramelo-fakedrive: spin-up 200 ms", run.stderr)

    def test_data_files_as_the_player_reads_them(self):
        # A cue sheet's WAVE file, read from its data chunk; a toc's raw
        # file, big-endian as cdrdao's manual says, and a toc's WAVE file:
        # cd-paranoia through the drive rips track 2 as the disc holds it.
        noise = image_bytes("noise", 0, sum(sectors for _, sectors in NOISE_TRACKS.values()))
        wav = (b"RIFF" + struct.pack("<I", 36 + len(noise)) + b"WAVEfmt "
               + struct.pack("<IHHIIHH", 16, 1, 2, 44100, 176400, 4, 16)
               + b"data" + struct.pack("<I", len(noise)) + noise)
        swapped = bytearray(noise)
        swapped[0::2], swapped[1::2] = noise[1::2], noise[0::2]
        with open(os.path.join(DISCS, "noise.cue")) as f:
            sheet = f.read()
        sheet = re.sub(r'FILE "[^"]*" BINARY', 'FILE "disque.wav" WAVE', sheet)
        toc = "CD_DA\n" + "".join(
            f'TRACK AUDIO\nFILE "%s" {start} {sectors}\n' for start, sectors in
            ((NOISE_TRACKS[n][0] * 588, NOISE_TRACKS[n][1] * 588) for n in sorted(NOISE_TRACKS)))
        start, sectors = NOISE_TRACKS[2]
        with tempfile.TemporaryDirectory() as tmp:
            files = {"disque.wav": wav, "disque.raw": bytes(swapped), "wave.cue": sheet.encode(),
                     "raw.toc": (toc % (("disque.raw",) * len(NOISE_TRACKS))).encode(),
                     "wave.toc": (toc % (("disque.wav",) * len(NOISE_TRACKS))).encode()}
            for name, content in files.items():
                with open(os.path.join(tmp, name), "wb") as f:
                    f.write(content)
            out = os.path.join(tmp, "t.wav")
            for image in ("wave.cue", "raw.toc", "wave.toc"):
                with self.subTest(image):
                    run = fakedrive(os.path.join(tmp, image), "--",
                                    "cd-paranoia", "-q", "-d", "/dev/cdrom", "2", out)
                    self.assertEqual(run.returncode, 0, run.stderr)
                    with open(out, "rb") as f:
                        self.assertTrue(f.read()[44:] == noise[start * SECTOR:(start + sectors) * SECTOR],
                                        "la copie diffère de l'image")

    def test_drive_states_follow_the_kernel_driver(self):
        sample = os.path.join(DISCS, "sample.cue")
        with tempfile.TemporaryDirectory() as tmp:
            events = os.path.join(tmp, "events")
            with open(events, "w") as f:
                f.write("# eject, a new disc, then nothing\n"
                        "0.5 eject\n1.5 insert %s\n2.5 remove\n" % os.path.join(DISCS, "short3.cue"))
            # The same a second later, for a probe that must have opened the
            # drive before the eject, however slowly it started.
            later = os.path.join(tmp, "later")
            with open(later, "w") as f:
                f.write("1.5 eject\n2.5 insert %s\n" % os.path.join(DISCS, "short3.cue"))
            cases = [
                ([sample], ["status", "changed", "toc"], ["disc-ok", "changed 0", "tracks 1-5"]),
                (["--empty"], ["status", "toc", "open-for-data"],
                 ["no-disc", "toc No medium found", "open-for-data No medium found"]),
                # The tray closes for an open that wants data, and the disc in
                # it counts as a change.
                (["--open", sample], ["status", "toc", "open-for-data", "status", "changed", "changed"],
                 ["tray-open", "toc No medium found", "opened", "disc-ok", "changed 1", "changed 0"]),
                (["--open"], ["close", "status"], ["close 0", "no-disc"]),
                # Eject wants the only opener, and the tray comes back.
                ([sample], ["open", "eject", "closefd", "eject", "status", "toc", "close", "status", "toc"],
                 ["opened", "eject Device or resource busy", "closed", "eject 0", "tray-open",
                  "toc No medium found", "close 0", "disc-ok", "tracks 1-5"]),
                # An open for data locks the door.
                ([sample], ["open-for-data", "eject", "closefd", "eject"],
                 ["opened", "eject Device or resource busy", "closed", "eject 0"]),
                # Each look is half a second inside its event's window, on the
                # clock the events run on.
                (["--events", events, sample],
                 ["at1", "status", "changed", "changed", "at2", "status", "changed", "toc",
                  "at3", "status", "changed"],
                 ["tray-open", "changed 1", "changed 0", "disc-ok", "changed 1", "tracks 1-3",
                  "no-disc", "changed 1"]),
                # MMC packets and the sense data they fail with.
                (["--open"], [TUR], ["Input/output error 02/3A/02"]),
                (["--empty"], [TUR], ["Input/output error 02/3A/01"]),
                (["--bad", "10:1", sample], [TUR, READ_CD_10, READ_CD_10],
                 ["ok", "Input/output error 03/11/05", "ok"]),
                # READ CD at the lead-out, an unknown opcode, READ TOC of the ATIP.
                ([sample], ["packet:be04000029e5000001" + "1000", "packet:ff", "packet:43000400000000ffff00"],
                 ["Input/output error 05/21/00", "Input/output error 05/20/00",
                  "Input/output error 05/24/00"]),
                # The tray opened under an open descriptor: the next packet
                # reports the change once; the kernel's own commands (the
                # drive status here) swallow the next one.
                (["--events", later, sample], ["at2", TUR, TUR, "at3", "status", TUR],
                 ["Input/output error 06/28/00", "Input/output error 02/3A/02", "disc-ok", "ok"]),
            ]
            for options, steps, expected in cases:
                with self.subTest(options=options, steps=steps):
                    # A probe that came too late for its look tries again.
                    for _ in range(5):
                        run = fakedrive(*options, "--", sys.executable, os.path.abspath(__file__),
                                        "probe", *steps)
                        if "late" not in run.stdout.splitlines():
                            break
                    self.assertEqual(run.returncode, 0, run.stderr)
                    self.assertEqual(run.stdout.splitlines(), expected)
        # cd-info on a drive without a disc says so, and does not hang.
        for option in ("--empty", "--open"):
            with self.subTest(option=option):
                run = fakedrive(option, "--", "cd-info", "--no-cddb", "-C", "/dev/cdrom")
                self.assertIn("No medium found", run.stdout + run.stderr)

    def test_calls_the_kernel_answers_itself(self):
        # The sr driver's sg calls, and the cdrom layer's calls it carries out
        # with MMC packets: their answers and errno, as on a real /dev/sr0.
        sample = os.path.join(DISCS, "sample.cue")
        datafirst = os.path.join(DISCS, "datafirst.cue")
        enhanced = os.path.join(DISCS, "enhanced.cue")
        audio10 = sector_digest(image_bytes("sample", 10, 1))
        data10 = sector_digest(image_bytes("datafirst", 10, 1)[16:2064])
        cases = [
            # The block layer's sg calls; the sg driver's own are refused.
            ([sample], ["sg:0x2203", "sg:0x2282", "sgset:0x2275=1000000", "sg:0x2272",
                        "sgset:0x2275=4096", "sg:0x2272", "sgset:0x2275=-1", "sgset:0x2201=3000",
                        "sgret:0x2202", "sg:0x2276", "sg:0x227f", "sgio-A", "badptr:0x5382",
                        "badptr:0x5314"],
             ["0x2203 1", "0x2282 30527", "0x2275 ok", "0x2272 131072", "0x2275 ok", "0x2272 4096",
              "sgset Invalid argument", "0x2201 ok", "0x2202 returns 3000",
              "sg Inappropriate ioctl for device", "sg Inappropriate ioctl for device",
              "sgio-A Invalid argument", "badptr Bad address", "badptr Bad address"]),
            # Raw and cooked single sectors, and CD-DA. CDROMREADAUDIO goes to
            # the drive without sr's mapping of sense: an empty drive is EIO
            # there, ENOMEDIUM for the others.
            ([sample], ["readraw:10", "readmode1:10", "readaudio:10"],
             [audio10, "readmode1 Input/output error",
              sector_digest(image_bytes("sample", 10, 2))]),
            (["--empty"], ["readraw:10", "readaudio:10"],
             ["readraw No medium found", "readaudio Input/output error"]),
            ([datafirst], ["readmode1:10"], [data10]),
            # READ(10) reads audio once the block size is a whole sector.
            ([sample], ["read10:10", "blocksize:2352", "read10:10", "blocksize:2000"],
             ["read10 Input/output error", "blocksize ok", audio10, "blocksize Input/output error"]),
            # Analogue play keeps time: playing, paused, stopped, and completed
            # once; a resume with nothing paused is a sequence error (EIO).
            ([sample], ["subchnl", "playti:2-2", "subchnl", "pause", "subchnl", "resume", "subchnl",
                        "stop", "subchnl", "resume"],
             ["audio 0x15 track 1 index 1", "playti ok", "audio 0x11 track 2 index 1", "pause ok",
              "audio 0x12 track 2 index 1", "resume ok", "audio 0x11 track 2 index 1", "stop ok",
              "audio 0x15 track 2 index 1", "resume Input/output error"]),
            ([sample], ["playmsf:0:2:0-0:2:10", "sleep0.5", "subchnl", "subchnl"],
             ["playmsf ok", "audio 0x13 track 1 index 1", "audio 0x15 track 1 index 1"]),
            ([enhanced], ["playti:2-3"], ["playti Input/output error"]),
            # READ SUB-CHANNEL's answer counts exactly the bytes it sends:
            # the position, the catalogue number, an ISRC.
            ([sample], ["subq:1", "subq:2", "subq:3"],
             ["subq 1 claims 12, sends 12", "subq 2 claims 20, sends 20",
              "subq 3 claims 20, sends 20"]),
            ([sample], ["volread", "volctrl:10,20,30,40", "volread"],
             ["volume 255 255 0 0", "volctrl ok", "volume 10 20 30 40"]),
            # The capabilities page tells whether the drive streams CD-DA
            # accurately: not when it jitters.
            # and the speed asked, in kB/s (177 for the audio rate).
            ([sample], ["caps", "speed:4", "caps", "speed:0", "caps"],
             ["accurate stream 1, 7056 kB/s", "speed ok", "accurate stream 1, 708 kB/s", "speed ok",
              "accurate stream 1, 7056 kB/s"]),
            (["--jitter", "4", sample], ["caps"], ["accurate stream 0, 7056 kB/s"]),
            (["--jitter", "4", "--claim-accurate", sample], ["caps"],
             ["accurate stream 1, 7056 kB/s"]),
        ]
        for options, steps, expected in cases:
            with self.subTest(options=options, steps=steps):
                run = fakedrive(*options, "--", sys.executable, os.path.abspath(__file__), "probe", *steps)
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertEqual(run.stdout.splitlines(), expected)
        # Without CAP_SYS_RAWIO, only the block layer's list of commands
        # passes, and those that change settings want the device open for
        # writing.
        if os.geteuid() == 0:
            run = fakedrive(sample, "--", "setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                            "--", sys.executable, os.path.abspath(__file__), "probe", TUR,
                            "packet:bd0000000000000000080000", "packet:bb00ffffffff000000000000")
            self.assertEqual(run.stdout.splitlines(),
                             ["ok", "Operation not permitted 00/00/00", "Operation not permitted 00/00/00"])

    def test_block_device_reads_give_data_sectors(self):
        # As from /dev/sr0: 2048-byte user data of the data tracks, an error
        # on an audio sector. dd also dup()s the device onto its input.
        datafirst = os.path.join(DISCS, "datafirst.cue")
        run = subprocess.run([FAKEDRIVE, datafirst, "--", "dd", "if=/dev/cdrom", "bs=2048", "skip=148",
                              "count=2", "status=none"], capture_output=True, timeout=TIMEOUT)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(run.stdout, image_bytes("datafirst", 148, 1)[16:2064] + image_bytes("datafirst", 149, 1)[16:2064])
        run = fakedrive(datafirst, "--", "dd", "if=/dev/cdrom", "of=/dev/null", "bs=2048", "skip=150", "count=1")
        self.assertNotEqual(run.returncode, 0)
        self.assertIn("Input/output error", run.stderr)

    def test_bad_command_lines(self):
        with tempfile.TemporaryDirectory() as tmp:
            sample = os.path.join(DISCS, "sample.cue")
            broken = os.path.join(tmp, "broken.cue")
            with open(broken, "w") as f:
                f.write('FILE "nowhere.bin" BINARY\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n')
            events = os.path.join(tmp, "events")
            with open(events, "w") as f:
                f.write("1 explode\n")
            cases = [
                ([], 2, "-- PROGRAMME manquant"),
                ([sample], 2, "-- PROGRAMME manquant"),
                ([sample, "--"], 2, "PROGRAMME manquant après --"),
                (["--", "true"], 2, "IMAGE manquante"),
                (["--jitter", "beaucoup", sample, "--", "true"], 2, "--jitter attend un nombre"),
                (["--bad", "12+", sample, "--", "true"], 2, "LSN[+NOMBRE][:ESSAIS]"),
                (["--slow", sample, "--", "true"], 2, "--slow attend un nombre"),
                (["--empty", "--open", "--", "true"], 2, "s'excluent"),
                (["--vite", sample, "--", "true"], 2, "option inconnue : --vite"),
                ([sample, sample, "--", "true"], 2, "une seule IMAGE"),
                ([os.path.join(tmp, "absent.cue"), "--", "true"], 1, "impossible d'ouvrir l'image"),
                ([os.path.join(DISCS, "sample.bin"), "--", "true"], 1, "une feuille .cue ou .toc est attendue"),
                ([broken, "--", "true"], 1, "fichier de données introuvable"),
                (["--events", events, sample, "--", "true"], 1, "ligne 1 : attendu"),
                ([sample, "--", os.path.join(tmp, "absent")], 127, "impossible de lancer"),
            ]
            for args, code, message in cases:
                with self.subTest(args=args):
                    run = fakedrive(*args)
                    self.assertEqual(run.returncode, code, run.stderr)
                    self.assertIn(message, run.stderr)
                    self.assertEqual("Utilisation : tramelo-fakedrive" in run.stderr, code == 2)
            run = fakedrive(sample, "--", "true")
            self.assertEqual((run.returncode, run.stderr), (0, ""))


def main():
    global FAKEDRIVE, DISCS
    if len(sys.argv) > 1 and sys.argv[1] == "probe":
        probe(sys.argv[2:])
        return 0
    FAKEDRIVE, DISCS = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    suite = unittest.defaultTestLoader.loadTestsFromTestCase(FakeDrive)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())

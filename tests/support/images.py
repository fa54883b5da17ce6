"""Small disc images of every kind the player opens (cue/bin, cdrdao toc,
Nero nrg, cue sheets of WAV and FLAC files), good and hostile, built from a
generated disc's bin. Used by the bad-image test and to seed the fuzz
targets."""

import os
import struct
import subprocess
import tempfile

SECTOR = 2352


def msf(sectors):
    return f"{sectors // 4500:02d}:{sectors // 75 % 60:02d}:{sectors % 75:02d}"


def cue_sheet(bin_name, starts, data=()):
    """A one-file sheet; starts are the tracks' INDEX 01 sectors."""
    lines = [f'FILE "{bin_name}" BINARY']
    for number, start in enumerate(starts, 1):
        mode = "MODE1/2352" if number in data else "AUDIO"
        lines += [f"  TRACK {number:02d} {mode}", f"    INDEX 01 {msf(start)}"]
    return "\n".join(lines) + "\n"


def split_cue(bins, pregap=0):
    """One bin per track; each bin after the first may open with `pregap`
    sectors of INDEX 00 (the gap before the track, stored in its file)."""
    lines = []
    for number, name in enumerate(bins, 1):
        lines += [f'FILE "{name}" BINARY', f"  TRACK {number:02d} AUDIO"]
        if pregap and number > 1:
            lines += ["    INDEX 00 00:00:00", f"    INDEX 01 {msf(pregap)}"]
        else:
            lines += ["    INDEX 01 00:00:00"]
    return "\n".join(lines) + "\n"


def toc_sheet(bin_name, starts, total, data=()):
    """A cdrdao toc of tracks cut from one bin of `total` sectors."""
    lines = ["CD_ROM" if data else "CD_DA", ""]
    bounds = list(starts) + [total]
    for number, (start, end) in enumerate(zip(bounds, bounds[1:]), 1):
        if number in data:
            lines += [f"// Track {number}", "TRACK MODE1_RAW",
                      f'DATAFILE "{bin_name}" #{start * SECTOR} {msf(end - start)}', ""]
        else:
            lines += [f"// Track {number}", "TRACK AUDIO",
                      f'FILE "{bin_name}" {msf(start)} {msf(end - start)}', ""]
    return "\n".join(lines)


def nrg_image(samples, starts, chunks=b""):
    """A Nero 5.5 image, track at once (ETNF), holding `samples` cut at `starts`;
    `chunks` (made by nrg_chunk) go in its footer before END!."""
    bounds = list(starts) + [len(samples) // SECTOR]
    return nrg_tracks(samples, list(zip(bounds, bounds[1:])), chunks)


def nrg_chunk(name, data):
    return name + struct.pack(">I", len(data)) + data


def cd_text(*titles):
    """CD-TEXT packs as a CDTX chunk holds them: one title pack for each of
    `titles` (at most 12 bytes each, one text running on where none ends),
    then the three size packs a reader expects."""
    def pack(kind, track, seq, text):
        return struct.pack(">BBBB12s", kind, track, seq, 0, text) + b"\0\0"  # no CRC

    packs = [pack(0x80, 0, seq, title.encode("latin-1")) for seq, title in enumerate(titles)]
    sizes = bytes(12), bytes([0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0]), bytes(12)
    packs += [pack(0x8F, track, len(titles) + track, text) for track, text in enumerate(sizes)]
    return b"".join(packs)


def pack_crc(pack):
    """The CRC a CD-TEXT pack ends with: CCITT's, over its 16 first bytes, inverted."""
    crc = 0
    for byte in pack[:16]:
        crc ^= byte << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021 if crc & 0x8000 else crc << 1) & 0xFFFF
    return struct.pack(">H", crc ^ 0xFFFF)


CODES = {"latin-1": 0x00, "ascii": 0x01, "cp932": 0x80}
KINDS = {"title": 0x80, "performer": 0x81, "songwriter": 0x82, "composer": 0x83}


def cd_text_blocks(blocks, first, last):
    """CD-TEXT packs as a burning tool writes them, with their CRCs: one
    block per (language, encoding, {track: {kind: text}}), track 0 the album,
    each block numbering its packs from 0 and ending with its size packs."""
    out = b""
    last_seq, languages = [0] * 8, [0] * 8
    for b, (language, _, _) in enumerate(blocks):
        languages[b] = language
    sizes_at = []
    for b, (language, encoding, texts) in enumerate(blocks):
        wide = encoding == "cp932"
        unit = 2 if wide else 1
        seq, counts = 0, [0] * 16
        for kind, code in KINDS.items():
            strings = [texts.get(t, {}).get(kind, "") for t in [0] + list(range(first, last + 1))]
            if not any(strings):
                continue
            stream, owner = b"", []
            for i, text in enumerate(strings):
                raw = text.encode(encoding) + b"\0" * unit
                track = 0 if i == 0 else first + i - 1
                stream += raw
                owner += [(track, k // unit) for k in range(len(raw))]
            for at in range(0, len(stream), 12):
                track, position = owner[at]
                head = bytes([code, track, seq, (0x80 if wide else 0) | b << 4 | min(position, 15)])
                pack = head + stream[at:at + 12].ljust(12, b"\0")
                out += pack + pack_crc(pack)
                seq += 1
                counts[code - 0x80] += 1
        counts[15] += 3
        last_seq[b] = seq + 2
        sizes_at.append((len(out), CODES[encoding], counts, b))
        out += bytes(18 * 3)
    out = bytearray(out)
    for at, code, counts, b in sizes_at:
        info = bytes([code, first, last, 0]) + bytes(counts) + bytes(last_seq) + bytes(languages)
        for k in range(3):
            pack = bytes([0x8F, k, last_seq[b] - 2 + k, b << 4]) + info[12 * k:12 * k + 12]
            out[at + 18 * k:at + 18 * k + 18] = pack + pack_crc(pack)
    return bytes(out)


def nrg_tracks(samples, spans, chunks=b""):
    """The same, with each track's (first, end) sectors given in track order."""
    entries = b""
    for start, end in spans:
        entries += struct.pack(">IIIII", start * SECTOR, (end - start) * SECTOR, 7, start, 0)
    footer = nrg_chunk(b"ETNF", entries) + chunks + nrg_chunk(b"END!", b"")
    return samples + footer + b"NER5" + struct.pack(">Q", len(samples))


def nrg_dao_image(samples, starts, block=SECTOR, first_lsn=None, offset=0):
    """A Nero 5.5 image, disc at once (CUEX and DAOX), holding `samples` cut
    at `starts`: the disc as libcdio places it, its bytes where DAOX says.
    `block` is the bytes per sector (2048 for data); `first_lsn` puts
    track 1 elsewhere in CUEX, `offset` moves every track's bytes in DAOX."""
    total = len(samples) // block
    bounds = list(starts) + [total]
    count = len(starts)

    def cue_entry(track, index, lsn):
        return struct.pack(">BBBBi", 0x01 if block == SECTOR else 0x41, track, index, 0, lsn)

    cues = cue_entry(0, 0, -150) + cue_entry(1, 0, -150)
    for number, start in enumerate(starts, 1):
        cues += cue_entry(number, 1, first_lsn if number == 1 and first_lsn is not None else start)
        if number < count:
            cues += cue_entry(number + 1, 0, bounds[number])
    cues += cue_entry(0xAA, 1, total)
    dao = struct.pack(">I", 0) + b"\0" * 13 + b"\0\0\0" + bytes([1, count])
    mode = 7 if block == SECTOR else 0
    for start, end in zip(bounds, bounds[1:]):
        dao += b"\0" * 10 + struct.pack(">I", block) + bytes([0, 0, mode, 0])
        dao += struct.pack(">QQQ", start * block, (start * block + offset) % 2**64,
                           (end * block + offset) % 2**64)
    footer = nrg_chunk(b"CUEX", cues) + nrg_chunk(b"DAOX", dao) + nrg_chunk(b"END!", b"")
    return samples + footer + b"NER5" + struct.pack(">Q", len(samples))


def nrg_footer_span(image):
    """Where the footer of an image made by nrg_image lies, as (start, end)."""
    start = struct.unpack(">Q", image[-8:])[0]
    return start, len(image)


def riff_chunk(name, data):
    """One RIFF chunk, padded to an even size."""
    return name + struct.pack("<I", len(data)) + data + (b"\0" if len(data) % 2 else b"")


def wav_file(samples, rate=44100, bits=16, channels=2, codec=1, extensible=False,
             before=b"", after=b"", data_size=None):
    """A WAV file of `samples`; `before` and `after` are chunks (riff_chunk)
    around its data chunk, `data_size` a size its header claims instead."""
    align = channels * bits // 8
    fmt = struct.pack("<HHIIHH", 0xFFFE if extensible else codec, channels, rate, rate * align,
                      align, bits)
    if extensible:
        guid = struct.pack("<H", codec) + bytes.fromhex("000000001000800000aa00389b71")
        fmt += struct.pack("<HHI", 22, bits, 3) + guid
    size = len(samples) if data_size is None else data_size
    body = b"WAVE" + riff_chunk(b"fmt ", fmt) + before
    body += b"data" + struct.pack("<I", size) + samples + (b"\0" if len(samples) % 2 else b"")
    body += after
    return b"RIFF" + struct.pack("<I", len(body)) + body


def flac_file(samples, rate=44100, bits=16, channels=2, *options):
    """`samples` (little-endian signed PCM) encoded by Debian's flac, into a
    file: written to a pipe, its header could not say its length."""
    with tempfile.TemporaryDirectory(prefix="tramelo-flac-") as scratch:
        out = os.path.join(scratch, "x.flac")
        subprocess.run(
            ["flac", "-s", "--force-raw-format", "--endian=little", "--sign=signed",
             f"--channels={channels}", f"--bps={bits}", f"--sample-rate={rate}", *options,
             "-o", out, "-"], input=samples, capture_output=True, check=True)
        with open(out, "rb") as f:
            return f.read()


def write(folder, files):
    """Writes {name: str | bytes} into folder (names may be bytes)."""
    for name, content in files.items():
        path = os.path.join(os.fsencode(folder), os.fsencode(name))
        with open(path, "wb") as f:
            f.write(content.encode() if isinstance(content, str) else content)

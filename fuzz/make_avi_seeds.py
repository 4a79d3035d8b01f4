#!/usr/bin/env python3
"""Writes the seeds of fuzz_avi_read into fuzz/corpus/fuzz_avi_read/.

Small AVI files laid out as the AVI record file writes them (2048-byte header
area, chunks each followed by the 40-byte frame head, or 48 bytes for audio,
"idx1" and the frame-time "JUNK" chunk), in the states a reader meets: video
only, with audio, with a format change (head copies), unfinished (no index,
the header of the second frame), with a lead-in frame, with an index relative
to "movi"; and one foreign AVI made by ffmpeg when it is installed.

  fuzz/make_avi_seeds.py [output folder]
"""
import os
import struct
import subprocess
import sys
import tempfile

T0 = 1_780_000_000_000_000  # microseconds since 1970


def frame_head(ftype, codec, no, length, time_us, fmt):
    return b"QXFm" + struct.pack("<BBBBIIQQ", ord(ftype), codec, no & 0xFF, 0, no, length, time_us, no) + fmt


def video_fmt(w, h, rate=25):
    return struct.pack("<HHB3x", w, h, rate)


def audio_fmt(rate, ch, bits, block):
    return struct.pack("<IBBH", rate, ch, bits, block)


def payload(n, seed):
    out = bytearray(n)
    x = seed * 2654435761 & 0xFFFFFFFF or 1
    for i in range(n):
        x ^= x << 13 & 0xFFFFFFFF
        x ^= x >> 17
        x ^= x << 5 & 0xFFFFFFFF
        out[i] = x & 0xFF or 0x5A
    if n >= 5:
        out[0:5] = b"\x00\x00\x00\x01\x65"
    return bytes(out)


class Writer:
    def __init__(self):
        self.chunks = bytearray()  # from offset 2048
        self.index = []
        self.times = []
        self.w = self.h = 0
        self.rate = 25
        self.audio = None  # (tag, channels, rate, bits, block data, bit rate)
        self.audio_bytes = 0
        self.first = None
        self.changed = False
        self.no = 0

    def pos(self):
        return 2048 + len(self.chunks)

    def chunk(self, cc, data, extra, counted=0):
        self.chunks += cc + struct.pack("<I", len(data) + counted) + data + extra
        if (len(data) + len(extra)) & 1:
            self.chunks += b"\x00"

    def video(self, ftype, n, w=320, h=240):
        self.no += 1
        no = self.no
        t = T0 + 40000 * len(self.times)
        head = frame_head(ftype, 1, no, n, t, video_fmt(w, h))
        if self.first is None:
            self.first = (w, h)
            self.w, self.h = w, h
        if (w, h) != self.first:
            self.changed = True
        cc = b"00db" if ftype == "I" else b"00dc"
        self.index.append((cc, 16 if ftype == "I" else 0, self.pos(), n + (40 if self.changed else 0)))
        data = payload(n, no)
        if self.changed:
            self.chunk(cc, data, head + head, 40)
        else:
            self.chunk(cc, data, head)
        self.times.append(t)

    def video_no(self, ftype, n, no):
        # A frame with a chosen frame number (the lead-in test).
        t = T0 + 40000 * len(self.times)
        head = frame_head(ftype, 1, no, n, t, video_fmt(320, 240))
        if self.first is None:
            self.first = (320, 240)
            self.w, self.h = 320, 240
        cc = b"00db" if ftype == "I" else b"00dc"
        self.index.append((cc, 16 if ftype == "I" else 0, self.pos(), n))
        self.chunk(cc, payload(n, no), head)
        self.times.append(t)

    def alaw(self, blocks, block=164):
        self.audio = (6, 1, 8000, 8, block - 4, 64000)
        t = T0 + 40000 * len(self.times)
        for b in range(blocks):
            head = frame_head("A", 1, 100 + b, block, t, audio_fmt(8000, 1, 16, block))
            codes = payload(block - 4, 200 + b)
            block_head = struct.pack("<BBH", 0, 1, (block - 4) // 2)
            self.index.append((b"01wb", 0, self.pos(), block - 4))
            self.chunk(b"01wb", codes, head + block_head + b"\x00" * 4)
            self.audio_bytes += block - 4

    def header(self, frames, closed, movi_end, file_end, with_audio):
        h = bytearray(2048)
        us = 40000
        audio = with_audio and self.audio is not None
        struct.pack_into("<4sI4s4sI4s", h, 0, b"RIFF", file_end - 8, b"AVI ", b"LIST", 300 if audio else 192, b"hdrl")
        struct.pack_into("<4sIIIIIIIIIII", h, 24, b"avih", 56, us, 10_000_000, 0,
                         0x10030 if closed else 0x10020, frames, 0, 2 if audio else 1, 0, self.w, self.h)
        struct.pack_into("<4sI4s4sI4s4sI", h, 88, b"LIST", 116, b"strl", b"strh", 56, b"vids", b"H264", 1)
        struct.pack_into("<III", h, 128, us, 1_000_000, 0)
        struct.pack_into("<I", h, 140, frames)
        struct.pack_into("<I", h, 152, 0xFFFFFFFF)
        struct.pack_into("<4sIIIIHH4sI", h, 164, b"strf", 40, 40, self.w, self.h, 1, 12, b"H264", self.w * self.h * 4)
        e = 212
        if audio:
            tag, ch, rate, bits, block, bitrate = self.audio
            struct.pack_into("<4sI4s4sI4s", h, 212, b"LIST", 100, b"strl", b"strh", 64, b"auds")
            struct.pack_into("<IIIII", h, 252, block, bitrate // 8, 0, self.audio_bytes // block, 0)
            struct.pack_into("<II", h, 272, 0xFFFFFFFF, block)
            struct.pack_into("<4sIHHIIHH", h, 296, b"strf", 16, tag, ch, rate, bitrate // 8, block, bits)
            e = 320
        struct.pack_into("<4sII", h, e, b"JUNK", 2028 - e, 0)
        struct.pack_into("<4sI4s", h, 2036, b"LIST", movi_end - 2044, b"movi")
        return bytes(h)

    def finished(self, relative=False):
        movi_end = self.pos()
        base = 2044 if relative else 0  # offsets from the "movi" fourcc
        idx = b"idx1" + struct.pack("<I", 16 * len(self.index))
        idx += b"".join(struct.pack("<4sIII", cc, fl, off - base, n) for cc, fl, off, n in self.index)
        junk = b"JUNK" + struct.pack("<I", 8 * len(self.times)) + b"".join(struct.pack("<Q", t) for t in self.times)
        end = movi_end + len(idx) + len(junk)
        return self.header(len(self.times), True, movi_end, end, self.audio_bytes != 0) + bytes(self.chunks) + idx + junk


def seeds():
    out = {}
    w = Writer()
    for ftype, n in (("I", 300), ("P", 120), ("V", 90), ("P", 61), ("I", 200), ("P", 50)):
        w.video(ftype, n)
    out["video-only"] = w.finished()
    out["relative-index"] = w.finished(relative=True)

    w = Writer()
    w.video("I", 260)
    w.alaw(2)
    w.video("P", 81)
    w.alaw(1)
    w.video("V", 70)
    out["with-audio"] = w.finished()

    w = Writer()
    w.video("I", 240, 320, 240)
    w.video("P", 60, 320, 240)
    w.video("I", 200, 176, 144)
    w.video("P", 45, 176, 144)
    out["format-change"] = w.finished()

    # Killed after four frames: the header written before the second one.
    w = Writer()
    w.video("I", 220)
    first_end = w.pos()
    w.video("P", 70)
    w.video("P", 71)
    w.video("I", 150)
    out["unfinished"] = w.header(1, False, first_end, first_end, False) + bytes(w.chunks)

    w = Writer()
    w.video_no("I", 200, 1)
    w.video_no("V", 90, 7)
    w.video_no("P", 40, 8)
    out["lead-in"] = w.finished()
    return out


def foreign(folder):
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "foreign.avi")
        try:
            subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                            "testsrc2=size=64x48:rate=25", "-f", "lavfi", "-i", "sine=sample_rate=8000",
                            "-t", "0.2", "-c:v", "libx264", "-c:a", "pcm_alaw", path], check=True)
        except (OSError, subprocess.CalledProcessError):
            print("make_avi_seeds: no ffmpeg, the foreign seed is left out", file=sys.stderr)
            return
        data = open(path, "rb").read()
    open(os.path.join(folder, "foreign-ffmpeg"), "wb").write(data)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    folder = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "corpus", "fuzz_avi_read")
    os.makedirs(folder, exist_ok=True)
    for name, data in seeds().items():
        open(os.path.join(folder, name), "wb").write(data)
    foreign(folder)


if __name__ == "__main__":
    main()

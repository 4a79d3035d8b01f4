#!/usr/bin/python3
"""Writes the seeds of fuzz_thumbnail_packs under fuzz/corpus/fuzz_thumbnail_packs/:
answers of the device's thumbnail and picture commands as the test device
sends them (an info pack of type 5 before each thumbnail, the picture as a
media frame cut into packs, an end pack of type 3, a no-data pack of type 2).

Usage: fuzz/make_picture_seeds.py [output-dir]
"""

import os
import struct
import sys

SLOT = 1400


def u16(v):
    return struct.pack("<H", v)


def u32(v):
    return struct.pack("<I", v)


def pattern(n, start=0):
    return bytes((start + i) & 0xFF for i in range(n))


def frame(kind, no, payload, codec=0):
    return b"QXFm" + bytes([ord(kind), codec, 0, 0]) + u32(no) + u32(len(payload)) + bytes(24) + payload


def pack(ptype, data, num=1, no=0, frame_no=0, slot_bits=0):
    return bytes([slot_bits, ptype]) + u16(num) + u32(frame_no) + u16(no) + u16(len(data)) + data


def frame_packs(f, frame_no):
    parts = [f[i:i + SLOT] for i in range(0, len(f), SLOT)]
    return [pack(0, p, len(parts), i, frame_no) for i, p in enumerate(parts)]


def stream(kind, packs):
    return bytes([kind]) + b"".join(u16(len(p)) + p for p in packs)


def playback_info(flag, fmt, length=140):
    b = bytearray(pattern(length, 0xA0))
    b[0:4] = u32(length)
    if length >= 8:
        b[4:8] = u32(flag)
    if length >= 10:
        b[8:10] = u16(fmt)
    return bytes(b)


def channel_info(flag, png, length=40):
    b = bytearray(pattern(length, 0xA0))
    b[0:4] = u32(length)
    b[12:16] = u32(flag)
    b[17] = 2 if png else 1
    return bytes(b)


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
    folder = os.path.join(root, "fuzz_thumbnail_packs")
    os.makedirs(folder, exist_ok=True)
    jpeg = b"\xff\xd8\xff\xe0" + pattern(3000) + b"\xff\xd9"
    seeds = {
        "playback-all-statuses": stream(0, [pack(5, playback_info(0, 1))]
                                        + [pack(5, playback_info(1, 1))] + frame_packs(frame("I", 1, jpeg), 1)
                                        + [pack(5, playback_info(1, 2))] + frame_packs(frame("I", 2, pattern(500)), 2)
                                        + [pack(5, playback_info(1, 0))] + frame_packs(frame("I", 3, pattern(50)), 3)
                                        + [pack(5, playback_info(1, 9))] + frame_packs(frame("I", 4, pattern(50)), 4)
                                        + [pack(3, b"")]),
        "playback-short-info": stream(0, [pack(5, playback_info(1, 1, 6))] + frame_packs(frame("I", 1, jpeg), 1)),
        "channel-jpeg-png": stream(1, [pack(5, channel_info(0, False)), pack(5, channel_info(1, False))]
                                   + frame_packs(frame("I", 1, jpeg), 1)
                                   + [pack(5, channel_info(1, True))] + frame_packs(frame("I", 2, pattern(900)), 2)
                                   + [pack(3, b"")]),
        "picture-codecs-then-no-data": stream(2, frame_packs(frame("I", 1, jpeg, 5), 1)
                                              + frame_packs(frame("I", 2, pattern(200), 1), 2) + [pack(2, b"")]),
        "picture-interrupted": stream(2, frame_packs(frame("I", 1, jpeg), 1)[:1] + [pack(5, b"x")]
                                      + frame_packs(frame("I", 2, pattern(20)), 2) + [pack(3, b"")]),
    }
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()

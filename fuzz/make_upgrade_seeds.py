#!/usr/bin/python3
"""Writes the seeds of fuzz_upgrade_answers and fuzz_device_package: the
messages the test device's upgrade scripts send (wanted sections, end-check
answers, flash and camera progress) and small device packages, under
fuzz/corpus/<target>/. The CRC is zlib's with its inversions undone.

Usage: fuzz/make_upgrade_seeds.py [corpus-dir]   (default: the corpus folder beside this script)
"""

import os
import struct
import sys
import zlib


def head(ack, main, sub, size, seq):
    return struct.pack("<BBHHHII", 0, 0, ack, main, sub, size, seq)


def answer(pick, ack, main, sub, seq, body):
    return bytes([pick]) + head(ack, main, sub, len(body), seq) + body


def crc(data):
    return zlib.crc32(data, 0xFFFFFFFF) ^ 0xFFFFFFFF


def package(sections):
    n = len(sections)
    out = bytearray((i * 7 + 3) & 0xFF for i in range(276 + n * 92))
    struct.pack_into("<I", out, 12, n)
    at = len(out)
    for i, (data, bit) in enumerate(sections):
        struct.pack_into("<III", out, 276 + i * 92 + 8, at, len(data), bit)
        at += len(data)
    for data, _ in sections:
        out += data
    struct.pack_into("<I", out, 4, crc(bytes(out[0:4]) + bytes(out[8:])))
    return bytes(out)


def entries(size, reports):
    out = b""
    for channel, finished in reports:
        one = bytearray(b"\x5a" * max(size, 9))
        struct.pack_into("<Ii", one, 0, size, channel)
        one[8] = 1 if finished else 0
        out += bytes(one[: max(size, 4)])
    return out


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
    seeds = {
        "fuzz_upgrade_answers": {
            "wanted": answer(0, 0, 5139, 0, 0, struct.pack("<II", 5, 14000)),
            "wanted-short": answer(0, 0, 5139, 0, 0, b"\x01\x00\x00\x00"),
            "end-accepted": answer(8, 0, 5139, 762, 4, b""),
            "end-writing": answer(8, 0, 5139, 762, 4, b"\x01"),
            "end-failed": answer(8, 0, 5139, 762, 4, b"\x00"),
            "end-refused": answer(8, 1, 5139, 762, 4, b""),
            "flash-percent": answer(8, 0, 5139, 764, 4, b"\x28"),
            "flash-empty": answer(8, 0, 5139, 764, 4, b""),
            "flash-done": answer(8, 0, 5139, 765, 4, b""),
            "cameras-16": answer(9, 0, 5140, 764, 3, entries(16, [(1, False), (40, True)])),
            "cameras-9": answer(9, 0, 5140, 764, 3, entries(9, [(1, True)]) + b"\xa5" * 5),
            "cameras-8": answer(9, 0, 5140, 764, 3, entries(8, [(40, True)])),
            "cameras-0": answer(9, 0, 5140, 764, 3, entries(0, [(1, True)])),
        },
        "fuzz_device_package": {
            "one-section": b"\x00" + package([(bytes(range(200)), 0)]),
            "three-sections": b"\x00" + package([(b"\x11" * 300, 0), (b"\x22" * 30, 1), (b"\x33" * 50, 34)]),
            "crc-fixed-up": b"\x01" + package([(b"\x44" * 64, 2)])[:-10],
            "head-only": b"\x00" + package([]),
        },
    }
    for target, files in seeds.items():
        folder = os.path.join(root, target)
        os.makedirs(folder, exist_ok=True)
        for name, data in files.items():
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Writes the seeds of fuzz_playback_receive: what a device sends on an open
playback, as packs (first byte even) or mode-4 secure frames (first byte odd).
Secure frames are left unsealed, so no crypto module is needed.

Usage: fuzz/make_playback_seeds.py [output-dir]
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from make_seeds import frame, msghead, packs, pattern, secure_frame, u16, u32  # noqa: E402


def control_pack(kind):
    return bytes([0, kind]) + u16(0) + u32(0) + u16(0) + u16(0)


def control_secure(kind, seq):
    inner = msghead(main=kind, size=40, seq=seq) + frame("P", 0, b"")
    outer = msghead(main=10003, size=272 + len(inner), seq=seq)
    block = bytearray(272)
    block[0:4] = u32(272)
    block[4:8] = u32(seq)
    block[16:24] = b"TEDDV1  "
    block[24:28] = u32(4)
    return outer + bytes(block) + inner


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                              "corpus", "fuzz_playback_receive")
    os.makedirs(out, exist_ok=True)
    frames = [frame("I", 1, pattern(3000), 1_000_000), frame("P", 2, pattern(200, 1), 1_040_000),
              frame("P", 3, pattern(90, 2), 1_080_000)]
    seeds = {}
    seeds["packs-then-end"] = b"\x00" + b"".join(b"".join(packs(f, n + 1)) for n, f in enumerate(frames)) + \
        control_pack(4)
    seeds["packs-no-data"] = b"\x04" + control_pack(2)
    seeds["packs-repos-bandwidth"] = b"\x02" + control_pack(1) + b"".join(packs(frames[0], 1)) + \
        control_pack(68) + control_pack(7) + b"".join(packs(frames[1], 2)) + control_pack(4)
    seeds["secure-then-end"] = b"\x01" + b"".join(secure_frame(f, n + 1, False) for n, f in enumerate(frames)) + \
        control_secure(4, 9)
    seeds["secure-no-data-marker"] = b"\x03" + control_secure(2, 1)
    short = frame("P", 5, pattern(10))[:30]
    inner = msghead(size=len(short), seq=2) + short
    seeds["secure-short-frame"] = b"\x05" + secure_frame(frames[0], 1, False) + \
        msghead(main=10003, size=272 + len(inner), seq=2) + bytes(u32(272) + bytes(268)) + inner + \
        secure_frame(frames[1], 3, False)
    for name, data in seeds.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()

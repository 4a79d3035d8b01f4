#!/usr/bin/python3
"""Writes the seeds of fuzz_preview_receive: what a device sends on an open
live preview, as packs (first byte even) or mode-4 secure frames (first byte
odd). Secure frames are left unsealed, so no crypto module is needed.

Usage: fuzz/make_preview_seeds.py [output-dir]
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from make_seeds import frame, msghead, packs, pattern, secure_frame, u32  # noqa: E402


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                              "corpus", "fuzz_preview_receive")
    os.makedirs(out, exist_ok=True)
    gop = [frame("P", 1, pattern(300), 960_000), frame("I", 2, pattern(3000, 1), 1_000_000),
           frame("P", 3, pattern(200, 2), 1_040_000), frame("P", 5, pattern(90, 3), 1_120_000),
           frame("I", 6, pattern(1500, 4), 1_160_000), frame("V", 9, pattern(40, 5), 1_200_000),
           frame("A", 10, pattern(160, 6), 1_200_000)]
    seeds = {}
    seeds["packs-gop"] = b"\x00" + b"".join(b"".join(packs(f, n + 1)) for n, f in enumerate(gop))
    truncated = b"".join(packs(gop[1], 2))
    seeds["packs-truncated-key"] = b"\x02" + truncated[: len(truncated) // 2] + \
        b"".join(b"".join(packs(f, n + 3)) for n, f in enumerate(gop[2:]))
    seeds["secure-gop"] = b"\x01" + b"".join(secure_frame(f, n + 1, False) for n, f in enumerate(gop))
    liar = bytearray(frame("P", 4, pattern(100)))
    liar[12:16] = u32(5000)  # announces more than the envelope carries
    inner = msghead(size=len(liar), seq=3) + bytes(liar)
    seeds["secure-liar"] = b"\x03" + secure_frame(gop[1], 1, False) + \
        msghead(main=10003, size=272 + len(inner), seq=3) + bytes(u32(272) + bytes(268)) + inner + \
        secure_frame(gop[4], 4, False)
    for name, data in seeds.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()

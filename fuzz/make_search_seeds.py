#!/usr/bin/python3
"""Writes the seeds of fuzz_search_reply, one file per form of device answer
the search devices of the tests send: the first byte is the length of the
network-setting key that follows it, the rest one datagram.

Usage: fuzz/make_search_seeds.py [output-dir]
       (default: corpus/fuzz_search_reply beside this script)
"""

import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from make_seeds import scramble  # noqa: E402  the scrambled encoding, kept in one place


def head(main, size, seq, ack=0, sub=0, coding=0):
    return struct.pack("<BBHHHII", coding, 0, ack, main, sub, size, seq)


def device_payload(n, key=b"cam-1"):
    p = bytearray((i * 7 + 1) & 0xFF for i in range(min(n, 240)))
    p += bytes(max(0, n - 240))
    if n > 240:
        k = key[: min(len(key), n - 241)]
        p[240:240 + len(k)] = k
        if n > 240 + len(k):
            p[240 + len(k)] = 0
    return bytes(p)


def answer(payload, main=11, seq=7, ext_words=0, scrambled=False, size_extra=0):
    h = head(main, len(payload) + size_extra, seq, coding=(ext_words << 2) | (2 if scrambled else 0))
    ext = bytes([0x5A]) * (4 * ext_words)
    if scrambled:
        return h[:2] + scramble(h[2:] + ext) + scramble(payload)
    return h + ext + payload


def modify(main, seq, payload, ack=0):
    return head(main, len(payload), seq, ack=ack) + payload


def with_key(key, datagram):
    return bytes([len(key)]) + key + datagram


SEEDS = {
    "search-plain": with_key(b"", answer(device_payload(452))),
    "search-payload-100": with_key(b"", answer(device_payload(100))),
    "search-payload-600": with_key(b"", answer(device_payload(600))),
    "search-extension": with_key(b"", answer(device_payload(452), ext_words=3)),
    "search-scrambled": with_key(b"", answer(device_payload(452), scrambled=True)),
    "search-scrambled-extension": with_key(b"", answer(device_payload(452), ext_words=2, scrambled=True)),
    "search-size-past-datagram": with_key(b"", answer(device_payload(452), size_extra=40)),
    "search-key-fills-record": with_key(b"", answer(device_payload(240) + b"K" * 212)),
    "search-oem-631": with_key(b"", answer(device_payload(452), main=631, seq=0)),
    "search-short": with_key(b"", b"\x42" * 10),
    "search-junk": with_key(b"", head(111, 24, 7) + bytes(24)),
    "modify-acked": with_key(b"cam-1", modify(13, 9, b"cam-1".ljust(20, b"\0"))),
    "modify-refused": with_key(b"cam-1", modify(12, 9, b"cam-1".ljust(20, b"\0"), ack=5)),
    "modify-key-20": with_key(b"0123456789abcdefghij", modify(13, 9, b"0123456789abcdefXYZW")),
    "modify-wrong-key": with_key(b"cam-1", modify(13, 9, b"not-cam-1")),
}


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                               "corpus", "fuzz_search_reply")
    os.makedirs(out, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)
    print(f"{len(SEEDS)} seeds in {out}")


if __name__ == "__main__":
    main()

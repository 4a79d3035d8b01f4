#!/usr/bin/python3
"""Writes the seed corpora of the two stream-protocol fuzz targets under
fuzz/corpus/fuzz_mptg_unpack/ and fuzz/corpus/fuzz_mptg_dispatch/: a sound
session (handshake answer, open answer, paced frames, end) and one seed per
fault of the test device's fault table. Standard library only: the dispatch
target seals what the control bytes ask for itself. Deterministic output;
files named regress-* are never touched.

Usage: fuzz/make_mptg_seeds.py [corpus-dir]   (default: the corpus folder beside this script)
"""

import os
import struct
import sys


def u16(v):
    return struct.pack("<H", v)


def u32(v):
    return struct.pack("<I", v)


def frame(no=1, ftype=b"I", size=64, magic=b"QXFm", length=None):
    data = bytes((no + i) & 0xFF for i in range(size))
    head = magic + ftype + b"\0\0\0" + u32(no) + u32(size if length is None else length)
    head += struct.pack("<QQ", 1700000000000000 + no * 40000, 0) + bytes(8)
    return head + data


def head(kind):
    return b'{\n\t"msg_type" : %d\n}' % kind


# ---------------------------------------------------------------- unpack

def message(h, b, p=b"", hl=None, bl=None, tl=None, magic=b"MPTg"):
    hl = len(h) if hl is None else hl
    bl = len(b) if bl is None else bl
    tl = len(h) + len(b) + len(p) if tl is None else tl
    return magic + u32(hl) + u32(bl) + u32(tl) + h + b + p


def unpack_seeds():
    answer = message(head(10), b'{"check_id":"chk-7","session_id":"sess-7"}')
    opened = message(head(1), b'{"result":200}')
    frames = b"".join(message(head(8), b'{"encrypt_length":0,"index_time":1700000000000}', frame(i)) for i in range(1, 4))
    end = message(head(7), b'{"result":200}')
    good = answer + opened + frames + end
    seeds = {
        "session": b"\x01" + good,
        "session-small-reads": b"\x02" + good,
        "bom-and-indent": b"\x01" + message(b'\xef\xbb\xbf{"msg_type":4}', b'{\n  "result": 200\n}'),
        "wrong-magic": b"\x01" + message(head(8), b'{"encrypt_length":0}', frame(1), magic=b"XXXX"),
        "total-too-big": b"\x01" + message(head(8), b"{}", tl=0x1000000 - 16),
        "total-wraps": b"\x01" + message(head(8), b"{}", tl=0xFFFFFFF5),
        "head-body-wrap": b"\x01" + message(head(8), b"{}", hl=0xFFFFFFF0, bl=0x20, tl=0x100),
        "zero-head": b"\x01" + message(b"", b"{}", hl=0),
        "zero-body": b"\x01" + message(head(8), b"", bl=0),
        "not-object": b"\x01" + message(head(8), b"[1,2]"),
        "wrong-types": b"\x01" + message(b'{"msg_type":"8"}', b'{"check_id":5,"encrypt_length":"0","result":"200"}'),
        "cut-short": b"\x03" + good[: len(good) - 7],
    }
    return seeds


# -------------------------------------------------------------- dispatch

def record(h, b, p=b"", seal_body=True, seal_n=0, refuse=0):
    ctl = (1 if seal_body else 0) | (2 if seal_n else 0) | (refuse << 2)
    return bytes([ctl, seal_n]) + u16(len(h)) + u16(len(b)) + u16(len(p)) + h + b + p


def dispatch_seeds():
    hs = record(head(10), b'{"check_id":"chk-7","session_id":"sess-7"}')
    opened = record(head(2), b'{"result":200}')
    ready = record(head(4), b'{"result":200}')
    clear_frame = record(head(8), b'{"encrypt_length":0}', frame(1))
    partly = record(head(8), b'{"encrypt_length":60}', frame(2, b"P"), seal_n=32)
    whole = record(head(8), b'{"encrypt_length":132}', frame(3, b"P"), seal_n=104)
    audio = record(head(8), b'{"encrypt_length":0}', frame(4, b"A", 32))
    hb = record(head(9), b'{"result":200}')
    end6 = record(head(6), b'{"result":200}')
    end7 = record(head(7), b'{"result":200}')
    talk = record(head(11), b'{"encrypt_length":1,"result":200}')
    session = hs + opened + ready + clear_frame + partly + whole + audio + hb + ready + end7
    seeds = {
        "live-session": b"\x00" + session,
        "playback-restart-order-check": bytes([0x01 | 0x20 | 0x80]) + session,
        "playback-backwards-markers": bytes([0x01 | 0x08 | 0x40 | 0x80 | 0x20]) + session,
        "download-restart": bytes([0x02 | 0x20 | 0x80]) + session,
        "talk-clear-text": bytes([0x03 | 0x04]) + record(head(10), b'{"check_id":"c","session_id":"s"}', seal_body=False)
        + record(head(11), b'{"encrypt_length":1,"result":200}', seal_body=False)
        + record(head(8), b'{"encrypt_length":60}', frame(1), seal_body=False),
        "talk": b"\x03" + hs + talk + clear_frame,
        "record-no-data": b"\x01" + hs + opened + end6,
        "refused-open": b"\x00" + hs + record(head(1), b'{"result":409}'),
        "unsealed-body": b"\x00" + record(head(8), b'{"encrypt_length":0}', frame(1), seal_body=False),
        "el-above-payload": b"\x20" + record(head(8), b'{"encrypt_length":200}', frame(1)),
        "el-small": b"\x20" + record(head(8), b'{"encrypt_length":20}', frame(1)),
        "frame-short": b"\x20" + record(head(8), b'{"encrypt_length":0}', frame(1, size=0)),
        "frame-no-magic": b"\x20" + record(head(8), b'{"encrypt_length":0}', frame(1, magic=b"QXFx")),
        "frame-length-huge": b"\x20" + record(head(8), b'{"encrypt_length":0}', frame(1, length=0x1000001)),
        "frame-length-over": b"\x20" + record(head(8), b'{"encrypt_length":0}', frame(1, length=80)),
        "no-members": b"\x00" + record(head(8), b"{}"),
        "refusing-callback": b"\x21" + hs + opened + ready + record(head(8), b'{"encrypt_length":0}', frame(1), refuse=63)
        + ready + hb + clear_frame,
    }
    return seeds


def write(folder, seeds):
    os.makedirs(folder, exist_ok=True)
    for name, data in seeds.items():
        path = os.path.join(folder, name)
        if os.path.exists(path):
            with open(path, "rb") as f:
                if f.read() == data:
                    continue
        with open(path, "wb") as f:
            f.write(data)


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
    write(os.path.join(root, "fuzz_mptg_unpack"), unpack_seeds())
    write(os.path.join(root, "fuzz_mptg_dispatch"), dispatch_seeds())


if __name__ == "__main__":
    main()

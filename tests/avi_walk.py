#!/usr/bin/env python3
"""Walks an AVI file of ours and checks its RIFF structure apart from our reader.

Checks: the RIFF and list sizes, every chunk of "movi" on an even offset, the
40 (video) or 48 (audio) bytes after each chunk that start with "QXFm", the pad
byte, every "idx1" entry against the chunk it names (offsets absolute or from
the "movi" fourcc), the key flags, and the frame-time chunk after the index.
Prints a JSON summary, or "error: ..." and exits 1.

  avi_walk.py FILE                 check a finished file
  avi_walk.py --relative OUT FILE  also write OUT with "idx1" offsets made
                                   relative to the "movi" fourcc
"""
import json
import struct
import sys


def fail(msg):
    print("error: " + msg)
    sys.exit(1)


def u32(b, o):
    return struct.unpack_from("<I", b, o)[0]


def walk(data):
    if len(data) < 12 or data[0:4] != b"RIFF" or data[8:12] != b"AVI ":
        fail("no RIFF AVI head")
    if u32(data, 4) != len(data) - 8:
        fail("RIFF size %d, file size - 8 is %d" % (u32(data, 4), len(data) - 8))
    out = {"chunks": [], "top": []}
    pos = 12
    movi = None
    idx1 = None
    while pos + 8 <= len(data):
        cid = data[pos:pos + 4]
        size = u32(data, pos + 4)
        if pos + 8 + size > len(data):
            fail("top-level %r at %d overruns the file" % (cid, pos))
        out["top"].append([cid.decode("latin-1"), pos, size])
        if cid == b"LIST" and data[pos + 8:pos + 12] == b"movi":
            movi = (pos + 8, pos + 8 + size)  # the "movi" fourcc and the list end
        elif cid == b"LIST" and data[pos + 8:pos + 12] == b"hdrl":
            out["hdrl_size"] = size
        elif cid == b"idx1":
            idx1 = (pos + 8, size)
        pos += 8 + size + (size & 1)
    if pos != len(data):
        fail("top-level chunks end at %d, the file at %d" % (pos, len(data)))
    if movi is None or idx1 is None:
        fail("no movi or no idx1")
    out["movi"] = movi[0]

    # The chunks of "movi" with the bytes of ours after each.
    pos = movi[0] + 4
    by_offset = {}
    while pos < movi[1]:
        if pos & 1:
            fail("chunk at odd offset %d" % pos)
        cid = data[pos:pos + 4]
        size = u32(data, pos + 4)
        kind = cid[2:4]
        extra = 40 if kind in (b"db", b"dc") else 48 if kind == b"wb" else 0
        if extra == 0:
            fail("unexpected chunk %r in movi at %d" % (cid, pos))
        end = pos + 8 + size
        if data[end:end + 4] != b"QXFm":
            fail("no frame head after %r at %d" % (cid, pos))
        head_len = u32(data, end + 12)
        pad = (size + extra) & 1
        if pad and data[end + extra] != 0:
            fail("pad byte not zero after %r at %d" % (cid, pos))
        copy = kind != b"wb" and size >= 40 and data[end - 40:end - 36] == b"QXFm" and head_len == size - 40
        if kind == b"wb" and head_len != size + 4:
            fail("audio head length %d for %d declared bytes" % (head_len, size))
        if kind != b"wb" and not copy and head_len != size:
            fail("video head length %d for %d declared bytes" % (head_len, size))
        out["chunks"].append({"id": cid.decode(), "offset": pos, "size": size, "extra": extra,
                              "head_copy": bool(copy), "type": chr(data[end + 4]),
                              "width": struct.unpack_from("<H", data, end + 32)[0]})
        by_offset[pos] = (cid, size)
        pos = end + extra + pad
    if pos != movi[1]:
        fail("movi chunks end at %d, the list at %d" % (pos, movi[1]))

    # idx1: absolute offsets, or offsets from the "movi" fourcc.
    start, size = idx1
    if size % 16:
        fail("idx1 size %d" % size)
    entries = [struct.unpack_from("<4sIII", data, start + 16 * i) for i in range(size // 16)]
    if len(entries) != len(out["chunks"]):
        fail("%d index entries for %d chunks" % (len(entries), len(out["chunks"])))
    form = "absolute"
    if entries and entries[0][2] not in by_offset:
        form = "relative"
    base = 0 if form == "absolute" else movi[0]
    for cid, flags, off, esize in entries:
        at = off + base
        if by_offset.get(at) != (cid, esize):
            fail("index entry %r %d does not name a chunk" % (cid, off))
        want = 16 if cid == b"00db" else 0
        if flags != want:
            fail("index flags %d for %r" % (flags, cid))
    out["index_form"] = form
    out["index"] = len(entries)

    # The frame times follow the index.
    jpos = start + size + (size & 1)
    if data[jpos:jpos + 4] != b"JUNK":
        fail("no time chunk after idx1")
    jsize = u32(data, jpos + 4)
    video = [c for c in out["chunks"] if c["id"] != "01wb"]
    if jsize != 8 * len(video):
        fail("time chunk of %d bytes for %d video chunks" % (jsize, len(video)))
    out["times"] = [struct.unpack_from("<Q", data, jpos + 8 + 8 * i)[0] for i in range(len(video))]
    out["video"] = len(video)
    out["audio"] = len(out["chunks"]) - len(video)
    return out, entries, start


def main(argv):
    relative_out = None
    if len(argv) >= 3 and argv[0] == "--relative":
        relative_out = argv[1]
        argv = argv[2:]
    if len(argv) != 1:
        fail("usage: avi_walk.py [--relative OUT] FILE")
    data = bytearray(open(argv[0], "rb").read())
    out, entries, start = walk(data)
    if relative_out is not None:
        if out["index_form"] != "absolute":
            fail("the index is already relative")
        for i, (cid, flags, off, esize) in enumerate(entries):
            struct.pack_into("<I", data, start + 16 * i + 8, off - out["movi"])
        open(relative_out, "wb").write(data)
    out["ok"] = True
    print(json.dumps(out))


if __name__ == "__main__":
    main(sys.argv[1:])

#!/usr/bin/env python3
"""Writes mptg_vectors.txt: whole stream messages sealed with AES-256-GCM by
the `cryptography` module (fixed IVs, so the file is the same on every run),
for the stream codec tests to open with the library.

Each line is "name=hex". For every message: <name>.msg (the whole message),
<name>.body (the plain JSON body) and, for frames, <name>.frame (the payload
part the client must hand on after opening).

Usage: make_mptg_vectors.py [output file]   (default: mptg_vectors.txt beside this script)
"""

import os
import struct
import sys

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

KEY = bytes.fromhex("00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff")
IV_BODY = bytes(range(1, 13))
IV_PAYLOAD = bytes(range(0x41, 0x4d))


def seal(plain, head, iv):
    ct_tag = AESGCM(KEY).encrypt(iv, plain, head)
    return ct_tag[:-16] + iv + ct_tag[-16:]


def message(head, body, payload=b""):
    return b"MPTg" + struct.pack("<III", len(head), len(body), len(head) + len(body) + len(payload)) + head + body + payload


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "mptg_vectors.txt")
    lines = []

    head = b'{\n\t"msg_type" : 10\n}'
    body = b'{\n\t"check_id" : "chk-1",\n\t"session_id" : "sess-1"\n}'
    lines += [("answer10.msg", message(head, seal(body, head, IV_BODY))), ("answer10.body", body)]

    # A frame of 100 payload bytes whose first 60 are a sealed block of 32.
    head = b'{"msg_type":8}'
    frame = b"QXFm" + bytes([ord("I"), 0, 0, 0]) + struct.pack("<IIQQ", 7, 72 - 40, 1700000000000000, 0) + bytes(8)
    frame += bytes((7 + i) & 0xFF for i in range(72 - 40))
    assert len(frame) == 72
    body = b'{"encrypt_length":60}'
    payload = seal(frame[:32], head, IV_PAYLOAD) + frame[32:]
    assert len(payload) == 100
    lines += [("partly.msg", message(head, seal(body, head, IV_BODY), payload)), ("partly.body", body),
              ("partly.frame", frame)]

    # The same frame wholly sealed: "encrypt_length" 100.
    body = b'{"encrypt_length":100}'
    payload = seal(frame, head, IV_PAYLOAD)
    lines += [("whole.msg", message(head, seal(body, head, IV_BODY), payload)), ("whole.body", body),
              ("whole.frame", frame)]

    with open(out, "w") as f:
        f.write("# Written by make_mptg_vectors.py; key " + KEY.hex() + "\n")
        for name, data in lines:
            f.write(name + "=" + data.hex() + "\n")


if __name__ == "__main__":
    main()

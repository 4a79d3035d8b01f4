#!/usr/bin/env python3
"""Reference vector for the SRP-6 secure login and the session key / IV.

Plain integer arithmetic and hashlib only, so the numbers here do not share
any code with the C++ client.  Fixed inputs, so the output never changes:

    user "admin", password "123456", group 1024-bit (RFC 5054, g = 2),
    salt 0x5A1742C0FFEE0123456789ABCDEF0011,
    a = bytes 01..20 (big-endian), b = bytes 21..40 (big-endian).

Usage:
    srp_golden.py              print the vector on stdout
    srp_golden.py --out FILE   write it to FILE

Output: one "name=value" line per item, in this order:
    N g I P s a b v A B u x S M1 M2 key iv
Numbers (N g s a b v A B u x S M1 M2) are upper-case hex with leading zero
bytes dropped and two digits per byte, the form the client puts on the wire
for A, M1 and M2 and reads for B, s and M2.  I and P are the texts themselves
(I is already 64 upper-case hex characters).  key and iv are the derived
byte strings in upper-case hex, byte for byte.
"""

import hashlib
import sys

N = int(
    "EEAF0AB9ADB38DD69C33F80AFA8FC5E86072618775FF3C0B9EA2314C9C256576"
    "D674DF7496EA81D3383B4813D692C6E0E0D5D8E250B98BE48E495C1D6089DAD1"
    "5DC7D7B46154D6B6CE8EF4AD69B15D4982559B297BCF1885C529F566660E57EC"
    "68EDBC3C05726CC02FD4CBF4976EAA9AFD5138FE8376435B9FC61D2FC0EB06E3",
    16,
)
G = 2
L = (N.bit_length() + 7) // 8  # 128

USER = "admin"
PASSWORD = "123456"
SALT = 0x5A1742C0FFEE0123456789ABCDEF0011
A_SECRET = int.from_bytes(bytes(range(0x01, 0x21)), "big")
B_SECRET = int.from_bytes(bytes(range(0x21, 0x41)), "big")


def H(*parts):
    h = hashlib.sha1()
    for p in parts:
        h.update(p)
    return h.digest()


def minimal(n):
    """Big-endian bytes with no leading zero byte (at least one byte)."""
    return n.to_bytes(max(1, (n.bit_length() + 7) // 8), "big")


def pad(n):
    return n.to_bytes(L, "big")


def num(b):
    return int.from_bytes(b, "big")


def bn_hex(n):
    """Upper-case hex, two digits per byte, leading zero bytes dropped."""
    return minimal(n).hex().upper()


def hex_decode(text):
    """Pairs of digits to bytes, first digit high; the length must be even
    and within 2..2048, else nothing is written."""
    if len(text) % 2 or not 2 <= len(text) <= 2048:
        return b""

    def digit(c):
        return ord(c) - ord("0") if c <= "9" else (ord(c.upper()) - ord("A") + 10)

    return bytes(
        (digit(text[i]) << 4 | digit(text[i + 1])) & 0xFF
        for i in range(0, len(text), 2)
    )


def session_key_iv(S):
    t = bn_hex(S)
    return hex_decode(t), hex_decode(t[::-1])


def compute():
    I = hashlib.sha256(USER.encode()).hexdigest().upper()
    P = PASSWORD
    s = SALT

    k = num(H(pad(N), pad(G)))
    x = num(H(minimal(s), H(I.encode(), b":", P.encode())))
    v = pow(G, x, N)

    A = pow(G, A_SECRET, N)
    B = (k * v + pow(G, B_SECRET, N)) % N
    u = num(H(pad(A), pad(B)))

    S = pow((B - k * pow(G, x, N)) % N, A_SECRET + u * x, N)
    S_server = pow(A * pow(v, u, N) % N, B_SECRET, N)
    if S != S_server:
        raise SystemExit("client and server premaster numbers differ")

    for name, val in (("s", s), ("A", A), ("B", B), ("S", S)):
        if val >= N:
            raise SystemExit(f"{name} is not below N, no M1")
    hn = H(pad(N))
    hg = H(minimal(G))
    hxor = bytes(p ^ q for p, q in zip(hn, hg))
    M1 = num(H(hxor, H(I.encode()), pad(s), pad(A), pad(B), pad(S)))
    M2 = num(H(pad(A), pad(M1), pad(S)))

    key, iv = session_key_iv(S)

    return [
        ("N", bn_hex(N)),
        ("g", bn_hex(G)),
        ("I", I),
        ("P", P),
        ("s", bn_hex(s)),
        ("a", bn_hex(A_SECRET)),
        ("b", bn_hex(B_SECRET)),
        ("v", bn_hex(v)),
        ("A", bn_hex(A)),
        ("B", bn_hex(B)),
        ("u", bn_hex(u)),
        ("x", bn_hex(x)),
        ("S", bn_hex(S)),
        ("M1", bn_hex(M1)),
        ("M2", bn_hex(M2)),
        ("key", key.hex().upper()),
        ("iv", iv.hex().upper()),
    ]


def self_check():
    # Key and IV derivation on a short number: text 1A2B3C.
    key, iv = session_key_iv(0x1A2B3C)
    assert key == bytes.fromhex("1A2B3C"), key.hex()
    assert iv == bytes.fromhex("C3B2A1"), iv.hex()
    # A number whose top byte is zero in 128 bytes gives a shorter key.
    key, _ = session_key_iv(1 << (8 * 126))
    assert len(key) == 127
    # Lower-case digits decode like upper-case ones; odd lengths write nothing.
    assert hex_decode("ab") == hex_decode("AB") == b"\xab"
    assert hex_decode("ABC") == b""
    # The identity is always 64 upper-case hex characters.
    for name in ("", "a", "x" * 100):
        i = hashlib.sha256(name.encode()).hexdigest().upper()
        assert len(i) == 64 and i == i.upper()
    assert L == 128


def main(argv):
    self_check()
    text = "".join(f"{k}={v}\n" for k, v in compute())
    if len(argv) == 3 and argv[1] == "--out":
        with open(argv[2], "w", encoding="ascii", newline="\n") as f:
            f.write(text)
    elif len(argv) == 1:
        sys.stdout.write(text)
    else:
        sys.stderr.write("usage: srp_golden.py [--out FILE]\n")
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

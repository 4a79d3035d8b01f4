#!/usr/bin/python3
"""Writes the seeds of fuzz_route_answers: one small file per answer form, the
first byte selecting the reader (0 port text, 1 ID-server lines, 2 ID-server
tags, 3 DDNS redirect, 4 CGI port element, 5 "/API/Login/Range" answer).

Usage: fuzz/make_route_seeds.py [output-dir]
       (default: corpus/fuzz_route_answers beside this script)
"""

import os
import sys

SEEDS = {
    "port-plain": (0, b"9000"),
    "port-blanks-and-tail": (0, b"  \t8080x"),
    "port-past-65535": (0, b"65536"),
    "id-lines": (1, b"IP: 10.0.0.5\r\nWEB_PORT: 80\r\nSTREAM_PORT: 9000\r\n\r\n"),
    "id-lines-last-without-crlf": (1, b"IP: 10.0.0.5\r\nWEB_PORT: 80\r\nSTREAM_PORT: 9000"),
    "id-tags-both": (2, b"<RemoteIP>203.0.113.7</RemoteIP><LocalIP>192.168.1.9</LocalIP>"
                        b"<HttpPort>80</HttpPort><MediaPort>9000</MediaPort>"),
    "id-tags-open-without-close": (2, b"<LocalIP>10.1.1.1<HttpPort>81</HttpPort>"),
    "ddns-302": (3, b"location: http://203.0.113.7:8080/index.html\r\n\r\n"),
    "ddns-ipv6": (3, b"location: http://[2001:db8::1]:8080/\r\n\r\nbody"),
    "ddns-https": (3, b"Location: https://cam.example/\r\n"),
    "ddns-bracket-in-name": (3, b"location: http://cam[1]\r\n"),
    "ddns-colon-in-path": (3, b"location: http://203.0.113.7/a:b\r\n"),
    "cgi-port": (4, b"<xml><port>9000</port></xml>"),
    "cgi-port-wrapped": (4, b"<port>74536</port>"),
    "range-version": (5, b'{"data":{"http_api_version":"1.0"}}'),
    "range-empty-data": (5, b'{"data":{}}'),
}


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "corpus", "fuzz_route_answers")
    os.makedirs(out, exist_ok=True)
    for name, (reader, text) in SEEDS.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(bytes([reader]) + text)


if __name__ == "__main__":
    main()

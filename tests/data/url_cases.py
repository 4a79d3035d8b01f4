#!/usr/bin/env python3
"""Prints what Python's urllib.parse makes of each URL of the table, as the
independent account the exported HTTP client's URL reading is checked against.

One line per URL, fields separated by tabs:
  url  verdict  scheme  host  port  path  query
verdict is "ok", or "refused" when the URL is not an absolute http or https URL
with a host, or its port does not parse. host is as written (no case folding),
without the brackets of an IPv6 literal; port is empty when the URL has none.

Regenerate with: python3 tests/data/url_cases.py > tests/data/url_cases.txt
"""
import urllib.parse

URLS = [
    "https://10.0.0.5/API/x",
    "http://10.0.0.5:8080/a?b=1#frag",
    "HTTP://Example.COM/Path?Q=1",
    "HtTpS://host.example:8443",
    "http://host",
    "http://host?x=1",
    "http://host/a?",
    "http://host#only-fragment",
    "http://user:pw@host:81/p",
    "http://[::1]:8080/v6",
    "https://[::1]/",
    "http://[::ffff:10.0.0.1]:99/mapped",
    "http://host:/empty-port",
    "http://host/a%20b?c=%2F",
    "http://host/a/../b/./c",
    "http://host:65535/max",
    "http://host:0080/leading-zeros",
    "https://h/p?a=1&b=2;c",
    "http://h/p?q#f?x",
    "http://host:65536/too-big",
    "ftp://host/x",
    "ws://host/",
    "file:///etc/hosts",
    "/relative/path",
    "http:/no-authority",
]


def host_as_written(netloc):
    hostport = netloc.rpartition("@")[2]
    if hostport.startswith("["):
        return hostport[1:hostport.index("]")]
    return hostport.partition(":")[0]


def describe(url):
    parts = urllib.parse.urlsplit(url)
    refused = [url, "refused", "", "", "", "", ""]
    if parts.scheme.lower() not in ("http", "https") or not parts.netloc:
        return refused
    try:
        port = parts.port
    except ValueError:
        return refused
    host = host_as_written(parts.netloc)
    if not host:
        return refused
    return [url, "ok", parts.scheme, host, "" if port is None else str(port), parts.path, parts.query]


for u in URLS:
    print("\t".join(describe(u)))

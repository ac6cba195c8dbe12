#!/usr/bin/python3
"""URL oracle: urllib.parse's view of the URLs in a JSON file.

Usage: url_oracle.py CASES.json
CASES.json holds {"split": [url, ...], "join": [[base, reference], ...]}; the output is
{"split": [{host, port, path, query, fragment, username, password}, ...], "join": [url, ...]}.
"""
import json
import sys
from urllib.parse import urljoin, urlsplit


def split(url):
    s = urlsplit(url)
    try:
        port = s.port
    except ValueError:
        port = -1
    if port is None:
        port = 443 if s.scheme in ("https", "wss") else 80
    return {
        "host": s.hostname or "",
        "port": port,
        "path": s.path or "/",
        "query": s.query,
        "fragment": s.fragment,
        "username": s.username or "",
        "password": s.password or "",
    }


def main():
    cases = json.load(open(sys.argv[1]))
    out = {
        "split": [split(u) for u in cases.get("split", [])],
        "join": [urljoin(b, r) for b, r in cases.get("join", [])],
    }
    print(json.dumps(out))


if __name__ == "__main__":
    main()

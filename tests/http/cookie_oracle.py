#!/usr/bin/python3
"""Cookie oracle: what Python's http.cookiejar sends back.

Usage: cookie_oracle.py CASES.json
CASES.json holds a list of {"set": [[url, set-cookie value], ...], "get": [url, ...]}; each case
starts with an empty jar. The output is, per case, the Cookie value of each "get" URL ("" when none),
its name=value pairs sorted (the jar orders them by path length).
"""
import email.message
import http.cookiejar
import json
import sys
import urllib.request


class Response:
    def __init__(self, value):
        self._msg = email.message.Message()
        self._msg["Set-Cookie"] = value

    def info(self):
        return self._msg


def run(case):
    jar = http.cookiejar.CookieJar()
    for url, value in case["set"]:
        jar.extract_cookies(Response(value), urllib.request.Request(url))
    out = []
    for url in case["get"]:
        req = urllib.request.Request(url)
        jar.add_cookie_header(req)
        pairs = req.get_header("Cookie", "")
        out.append("; ".join(sorted(p for p in pairs.split("; ") if p)))
    return out


def main():
    print(json.dumps([run(c) for c in json.load(open(sys.argv[1]))]))


if __name__ == "__main__":
    main()

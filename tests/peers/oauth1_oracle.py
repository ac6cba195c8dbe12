#!/usr/bin/python3
"""OAuth 1.0a signatures by python3-oauthlib, for side-by-side tests.

Usage: oauth1_oracle.py CASES_JSON
CASES_JSON holds a list of cases, each {"method", "url", "params": [[name, value], ...] (the
protocol and extra parameters; the query's come from the URL), "method_name" ("HMAC-SHA1",
"HMAC-SHA256", "RSA-SHA1" or "RSA-SHA256"), "consumer_secret", "token_secret", "rsa_key_pem"}.
Prints one JSON list: for each case {"base": signature base string, "signature": Base64}.
"""
import json
import sys

from oauthlib.oauth1.rfc5849 import signature


def sign(case):
    query = case["url"].partition("?")[2]
    params = signature.collect_parameters(uri_query=query, body=[tuple(p) for p in case["params"]])
    base = signature.signature_base_string(case["method"], signature.base_string_uri(case["url"]),
                                           signature.normalize_parameters(params))
    name = case["method_name"]
    if name == "HMAC-SHA1":
        sig = signature.sign_hmac_sha1(base, case["consumer_secret"], case["token_secret"])
    elif name == "HMAC-SHA256":
        sig = signature.sign_hmac_sha256(base, case["consumer_secret"], case["token_secret"])
    else:
        sig = signature._sign_rsa("SHA-1" if name == "RSA-SHA1" else "SHA-256", base, case["rsa_key_pem"])
    return {"base": base, "signature": sig}


def main():
    with open(sys.argv[1]) as f:
        cases = json.load(f)
    print(json.dumps([sign(c) for c in cases]))


if __name__ == "__main__":
    main()

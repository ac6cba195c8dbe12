#!/usr/bin/python3
"""The Authorization value botocore computes for a recorded HTTP request.

Usage: aws_sign_oracle.py REQUEST_FILE v4|v2 ACCESS_KEY SECRET REGION BUCKET
REQUEST_FILE holds the exact bytes a client sent (head and body). botocore signs the same request
with the same keys, dated by the request's own x-amz-date (Version 4) or Date (Version 2):
S3SigV4Auth over the Host, Content-MD5 and x-amz-* fields, the path as sent and the query items
decoded (botocore encodes them itself), the parts joined by bare commas; HmacV1Auth over the fields it reads, with the resource
"/" BUCKET and the path as sent (virtual-host addressing). Prints the value on one line.
"""
import datetime
import sys
from urllib.parse import parse_qsl

import botocore.auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials


def parse(raw):
    head, _, body = raw.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    method, target, _ = lines[0].split(" ", 2)
    fields = []
    for line in lines[1:]:
        name, _, value = line.partition(":")
        fields.append((name, value.strip()))
    return method, target, fields, body


def field(fields, name):
    for n, v in fields:
        if n.lower() == name:
            return v
    return None


class FixedClock(datetime.datetime):
    moment = None

    @classmethod
    def utcnow(cls):
        return cls.moment


def sign_v4(method, target, fields, body, creds, region):
    path, _, query = target.partition("?")
    host = field(fields, "host")
    headers = {n: v for n, v in fields if n.lower() in ("host", "content-md5") or n.lower().startswith("x-amz-")}
    request = AWSRequest(method=method, url="http://" + host + path, headers=headers, data=body,
                         params=parse_qsl(query, keep_blank_values=True))
    FixedClock.moment = datetime.datetime.strptime(field(fields, "x-amz-date"), "%Y%m%dT%H%M%SZ")
    botocore.auth.datetime.datetime = FixedClock
    botocore.auth.S3SigV4Auth(creds, "s3", region).add_auth(request)
    # botocore puts a space after each comma between the parts; the service reads either form.
    return request.headers["Authorization"].replace(", ", ",")


def sign_v2(method, target, fields, body, creds, bucket):
    path = target.partition("?")[0]
    headers = {n: v for n, v in fields
               if n.lower() in ("content-md5", "content-type", "date") or n.lower().startswith("x-amz-")}
    request = AWSRequest(method=method, url="http://" + field(fields, "host") + target, headers=headers, data=body)
    request.auth_path = ("/" + bucket if bucket else "") + path
    signer = botocore.auth.HmacV1Auth(creds)
    signer._get_date = lambda: field(fields, "date")
    signer.add_auth(request)
    return request.headers["Authorization"]


def main():
    raw = open(sys.argv[1], "rb").read()
    version, access, secret, region = sys.argv[2:6]
    bucket = sys.argv[6] if len(sys.argv) > 6 else ""
    method, target, fields, body = parse(raw)
    creds = Credentials(access, secret)
    if version == "v4":
        print(sign_v4(method, target, fields, body, creds, region))
    else:
        print(sign_v2(method, target, fields, body, creds, bucket))


main()

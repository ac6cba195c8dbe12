#!/usr/bin/python3
"""Reads an object back with botocore, an S3 client of its own, as a check of what was stored.

Usage: s3_botocore_get.py PORT s3v4|s3 BUCKET KEY OUTFILE
Path-style requests to http://127.0.0.1:PORT with the test keys (test:tester, testing); the body
goes to OUTFILE. Exits 1, with the error on stderr, when the GET fails.
"""
import sys

import botocore.session
from botocore.config import Config

port, version, bucket, key, out = sys.argv[1:6]
client = botocore.session.get_session().create_client(
    "s3", region_name="us-east-1", endpoint_url="http://127.0.0.1:" + port,
    aws_access_key_id="test:tester", aws_secret_access_key="testing",
    config=Config(signature_version=version, s3={"addressing_style": "path"}, retries={"max_attempts": 0},
                  connect_timeout=5, read_timeout=60))
try:
    body = client.get_object(Bucket=bucket, Key=key)["Body"].read()
except Exception as e:  # the reason for the test's failure message
    sys.stderr.write("%s\n" % e)
    sys.exit(1)
with open(out, "wb") as f:
    f.write(body)

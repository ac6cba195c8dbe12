// A self-signed RSA certificate for fuzz.example and its key, made for the fuzz targets only: the
// TLS server's identity and the S/MIME unwrapping's key store (scripts/fuzz-seeds-smime signs and
// encrypts its seeds with them).
#pragma once

const char kCertPem[] = "-----BEGIN CERTIFICATE-----\n"
                        "MIICDDCCAXWgAwIBAgIUGAC4Yp1I7ws3KXvtt2G3HWuWzrcwDQYJKoZIhvcNAQEL\n"
                        "BQAwFzEVMBMGA1UEAwwMZnV6ei5leGFtcGxlMCAXDTI2MTIxNDA2MTc1N1oYDzIx\n"
                        "MjYxMTIwMDYxNzU3WjAXMRUwEwYDVQQDDAxmdXp6LmV4YW1wbGUwgZ8wDQYJKoZI\n"
                        "hvcNAQEBBQADgY0AMIGJAoGBANdhXK7tyTlxKk7oOxj31DGQO1kAbjBpAIzNHgRr\n"
                        "j//SY1sQGVFLPcD6CB4EZrQORY1xUB6LMJffhBQGBjfnhBkLXwE+3Js4Eo7L4b6n\n"
                        "5eq085IIsNfP4FnSIVkk1z5WLjAZ+jH/6rrA6xIApswYoYvGPAuzyayJ1/6dJKLa\n"
                        "hvs3AgMBAAGjUzBRMB0GA1UdDgQWBBTbnuMGc99yfskEie4+uCYKIIZjqDAfBgNV\n"
                        "HSMEGDAWgBTbnuMGc99yfskEie4+uCYKIIZjqDAPBgNVHRMBAf8EBTADAQH/MA0G\n"
                        "CSqGSIb3DQEBCwUAA4GBAKqnFFAPV+1znRwBbjQ9Wfe2A3bTb9zrsGnCW3EQKgQi\n"
                        "P7iRw/1OH8mf7BsCNyp5WxsS3kUaoDqQjzRrpy2p7Kb2RXok6a2e6Texq5XVQWm4\n"
                        "KXtntiZSHtH1VXSPr403B/3A3D+0rAX6pcFzZHyyNPzB4JJqNEOTAPGr5ih8rF9S\n"
                        "-----END CERTIFICATE-----\n";
const char kKeyPem[] = "-----BEGIN PRIVATE KEY-----\n"
                       "MIICdwIBADANBgkqhkiG9w0BAQEFAASCAmEwggJdAgEAAoGBANdhXK7tyTlxKk7o\n"
                       "Oxj31DGQO1kAbjBpAIzNHgRrj//SY1sQGVFLPcD6CB4EZrQORY1xUB6LMJffhBQG\n"
                       "BjfnhBkLXwE+3Js4Eo7L4b6n5eq085IIsNfP4FnSIVkk1z5WLjAZ+jH/6rrA6xIA\n"
                       "pswYoYvGPAuzyayJ1/6dJKLahvs3AgMBAAECgYBelRcKisnPO+8Eb99j+5Fnopst\n"
                       "Xo8FG1dufbUs47987HtNRiiYFp6r3CEsbWpcr9fDYXt5rk5Mo49w66RXcIgFWN6Z\n"
                       "ymfdBzxmx76s15/bgsTGJlWkcJ3LZ2GKa69Aw5iBfEG6T6IAOIPcgi0m8WeJ0LK+\n"
                       "aUAG/ry7O4IamA82QQJBAPotbgFZK1n3kZbXThGKJ4G8Mi7neLMEVED+TmdFhV6D\n"
                       "sdl2dcP9mrN1Z8xhkXJbn4aNIR/iO+lxUDe0H16LQN8CQQDcZJvy0NQ/XoCjrrVq\n"
                       "KVpbdH4+hCSrexnWVQQlsqFaNkdGEnXhOrog2aLkYMIdzP4ShuV9ZUkAStcG2vN4\n"
                       "w9ipAkEAmm5GtJBdoVigR3O6njsg7gXFGI0MRb1LYR9aOIeCr3gt5eYpBgXbZCH6\n"
                       "JACqbuQ+Eim2I99cSlsHQItwvcTKEwJBAMM/rpjzQNXTFwvrn3Sppg8XqTAhSYtR\n"
                       "x5YGQ2JSWnfdVk9R03Tx3it0I8dHoTFdhklLkMwCiyXjJ5Q/LStz9eECQFV2sjAC\n"
                       "H76DdUORK03G2EWXqAtSeKzfadwGWNsLvnEsMvX6wjcMNlv1VUPx7TnJwrYlTy7E\n"
                       "p9BeqLOu8f7Q05Y=\n"
                       "-----END PRIVATE KEY-----\n";

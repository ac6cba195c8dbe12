# Reference results for the big-integer tests, from Python's own int. Reads one case a line,
# "op arg...", numbers in signed hexadecimal; writes one line of results a case, "ERR" where
# Python finds no answer (no inverse). Text in radix 2..64 uses the alphabet
# 0-9, A-Z, a-z, '+', '/'.
import math
import sys

ALPHABET = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz+/"


def num(s):
    return int(s, 16)


def hx(v):
    return ("-" if v < 0 else "") + format(abs(v), "x")


def radix_text(v, r):
    if v == 0:
        return "0"
    digits = []
    m = abs(v)
    while m:
        m, d = divmod(m, r)
        digits.append(ALPHABET[d])
    return ("-" if v < 0 else "") + "".join(reversed(digits))


def trunc_divmod(a, b):
    q = abs(a) // abs(b)
    if (a < 0) != (b < 0):
        q = -q
    return q, a - q * b


def digits28(v):
    return max(1, (abs(v).bit_length() + 27) // 28)


def answer(op, args):
    if op in ("add",):
        return [hx(args[0] + args[1])]
    if op == "sub":
        return [hx(args[0] - args[1])]
    if op in ("mul", "mulschool", "mulkaratsuba", "multoom"):
        return [hx(args[0] * args[1])]
    if op in ("sqr", "sqrschool", "sqrkaratsuba", "sqrtoom"):
        return [hx(args[0] * args[0])]
    if op == "divmod":
        return [hx(x) for x in trunc_divmod(args[0], args[1])]
    if op == "mod":
        return [hx(args[0] % args[1])]
    if op == "divdigit":
        q, _ = trunc_divmod(args[0], args[1])
        return [hx(q), hx(abs(args[0]) % args[1])]
    if op in ("exptmod", "barrett", "pow2digit", "pow2large"):
        try:
            return [hx(pow(args[0], args[1], args[2]))]
        except ValueError:
            return ["ERR"]
    if op == "invmod":
        try:
            return [hx(pow(args[0], -1, args[1]))]
        except ValueError:
            return ["ERR"]
    if op in ("montreduce", "montreducecomba"):
        x, n = args
        if n <= 0 or n % 2 == 0:
            return ["ERR"]
        return [hx(x * pow(2 ** (28 * digits28(n)), -1, n) % n)]
    if op == "montnorm":
        return [hx(2 ** (28 * digits28(args[0])) % args[0])]
    if op == "gcd":
        return [hx(math.gcd(args[0], args[1]))]
    if op == "lcm":
        return [hx(math.lcm(args[0], args[1]))]
    if op == "radix":
        return [radix_text(args[1], args[0])]
    raise SystemExit("unknown op " + op)


for line in sys.stdin:
    parts = line.split()
    if not parts:
        continue
    print(" ".join(answer(parts[0], [num(p) for p in parts[1:]])))

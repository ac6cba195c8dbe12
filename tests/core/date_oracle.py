#!/usr/bin/env python3
"""Reference answers for the date tests, from Python's datetime, zoneinfo and email.utils.

Usage: date_oracle.py ZONE < seconds.txt
       date_oracle.py parse < texts.txt
In the parse mode each input line is a date text and each output line the Unix seconds that
email.utils.parsedate_to_datetime gives for it, or "none".
Otherwise each input line holds Unix seconds; each output line holds, separated by '|':
  seconds
  UTC fields: year month day hour minute second weekday(0 = Sunday)
  local fields in ZONE: the same seven, then the UTC offset in seconds, the DST flag and
    whether that wall-clock time is ambiguous (it occurs twice in ZONE)
  ISO calendar of the local date: year week weekday(1 = Monday)
  proleptic ordinal of the local date (0001-01-01 = 1)
  FILETIME ticks of the instant
  RFC 822 text of the instant in UTC ("GMT") and of the local time (numeric zone)
  strftime of the local time with STRFTIME_FORMAT
"""
import sys
from datetime import datetime, timedelta, timezone
from email.utils import format_datetime, parsedate_to_datetime
from zoneinfo import ZoneInfo

STRFTIME_FORMAT = "%a %A %b %B %C %d %D %F %G %g %H %I %j %m %M %R %S %T %u %U %V %w %W %y %Y"

if sys.argv[1] == "parse":
    for line in sys.stdin:
        text = line.rstrip("\n")
        try:
            d = parsedate_to_datetime(text)
            print(int(d.timestamp()) if d.tzinfo else "none")
        except (TypeError, ValueError, IndexError, OverflowError):
            print("none")
    sys.exit(0)

zone = ZoneInfo(sys.argv[1])
epoch = datetime(1970, 1, 1, tzinfo=timezone.utc)
filetime_epoch = datetime(1601, 1, 1, tzinfo=timezone.utc)


def fields(d):
    return f"{d.year} {d.month} {d.day} {d.hour} {d.minute} {d.second} {(d.weekday() + 1) % 7}"


for line in sys.stdin:
    if not line.strip():
        continue
    s = int(line)
    utc = epoch + timedelta(seconds=s)
    loc = utc.astimezone(zone)
    other = loc.replace(fold=1 - loc.fold)
    ambiguous = int(other.utcoffset() != loc.utcoffset())
    offset = int(loc.utcoffset().total_seconds())
    dst = int(bool(loc.dst()))
    iso = loc.isocalendar()
    ticks = (utc - filetime_epoch) // timedelta(microseconds=1) * 10
    print("|".join([
        str(s),
        fields(utc),
        f"{fields(loc)} {offset} {dst} {ambiguous}",
        f"{iso[0]} {iso[1]} {iso[2]}",
        str(loc.toordinal()),
        str(ticks),
        format_datetime(utc, usegmt=True),
        format_datetime(loc),
        loc.strftime(STRFTIME_FORMAT),
    ]))

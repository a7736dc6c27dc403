#!/usr/bin/env python3
"""Writes realistic logger data: record lines with the date, time and UT= prefix and labelled
values, some labels missing, some extra fields, now and then a long line (a debug dump that
stays under 8191 characters, so that the fgets baseline sees it whole).

usage: gen_data.py MEGABYTES OUTFILE"""
import random
import sys
import time


def record_text(rng):
    """The device's part of a record line: labelled values separated by spaces."""
    fields = []
    if rng.random() > 0.02:
        fields.append("ID=%d" % rng.randrange(1, 40))
    if rng.random() > 0.05:
        fields.append("T=%.1f" % rng.uniform(-20, 45))
    fields.append("RH=%.1f" % rng.uniform(10, 99))
    if rng.random() > 0.05:
        fields.append("V_MCU=%.2f" % rng.uniform(2.8, 3.4))
    if rng.random() < 0.2:
        fields.append("P=%.1f" % rng.uniform(950, 1050))
    if rng.random() < 0.1:
        fields.append("ERR=%d" % rng.randrange(0, 5))
    if rng.random() < 0.05:
        fields.insert(rng.randrange(len(fields) + 1), "BAT=%.2f" % rng.uniform(3.3, 4.2))
    if rng.random() < 0.002:
        fields.append("DUMP=" + "".join(rng.choice("0123456789abcdef") for _ in range(rng.randrange(1000, 6000))))
    return " ".join(fields) + "\n"


def main():
    megabytes = float(sys.argv[1])
    target = int(megabytes * 1024 * 1024)
    rng = random.Random(20210304)
    ut = 1614848703
    written = 0
    with open(sys.argv[2], "w", buffering=1 << 20) as out:
        # A pool of records repeated with fresh timestamps keeps generation fast.
        pool = [record_text(rng) for _ in range(20000)]
        while written < target:
            chunk = []
            for _ in range(10000):
                tm = time.gmtime(ut)
                chunk.append("%04d-%02d-%02d %2d:%02d:%02d UT=%d %s" % (
                    tm.tm_year, tm.tm_mon, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ut,
                    pool[rng.randrange(len(pool))]))
                ut += rng.choice((5, 10, 10, 11))
            text = "".join(chunk)
            out.write(text)
            written += len(text)


if __name__ == "__main__":
    main()

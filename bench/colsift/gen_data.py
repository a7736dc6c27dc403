#!/usr/bin/env python3
"""Writes realistic logger data: record lines with the date, time and UT= prefix and labelled
values. Two mixes:

  logger  a few values per line, some labels missing, some extra fields, now and then a long
          line (a debug dump that stays under 8191 characters, so that the fgets baseline sees
          it whole);
  fields  many short fields per line: 20 to 30 labelled values of 3 to 6 characters, among
          them labels that share their first letters with the selected ones.

usage: gen_data.py MEGABYTES OUTFILE [--mix logger|fields] [--one-line]

With --one-line, the record texts are joined by spaces into a single line of about that size,
followed by a newline and two ordinary lines."""
import argparse
import random
import time


def logger_record(rng):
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
        fields.append("DUMP=" + "".join(rng.choice("0123456789abcdef")
                                        for _ in range(rng.randrange(1000, 6000))))
    return " ".join(fields) + "\n"


# Labels of the many-fields mix, in the order a board sends them. ID=, T= and V_MCU= are the
# selected ones; others start with the same letters.
FIELD_LABELS = ["ID", "IDX", "T", "T1", "T2", "TT", "TMCU", "RH", "RH1", "P", "PM1", "PM25",
                "PM10", "CO2", "VOC", "NOX", "LUX", "UV", "V_MCU", "V_BAT", "VBUS", "I_IN",
                "I_OUT", "W", "WD", "WS", "RAIN", "SNR", "RSSI", "CNT", "ERR", "UP"]


def short_value(rng):
    """A value of 3 to 6 characters."""
    kind = rng.random()
    if kind < 0.4:
        return "%.1f" % rng.uniform(-9.9, 99.9)
    if kind < 0.7:
        return "%.2f" % rng.uniform(0, 9.99)
    if kind < 0.9:
        return str(rng.randrange(100, 999999))
    return "-%d" % rng.randrange(10, 99999)


def fields_record(rng):
    labels = [l for l in FIELD_LABELS if rng.random() < 25 / len(FIELD_LABELS)]
    while len(labels) < 20:
        labels = sorted(set(labels) | {rng.choice(FIELD_LABELS)}, key=FIELD_LABELS.index)
    labels = labels[:30]
    return " ".join("%s=%s" % (l, short_value(rng)) for l in labels) + "\n"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("megabytes", type=float)
    ap.add_argument("out")
    ap.add_argument("--mix", choices=("logger", "fields"), default="logger")
    ap.add_argument("--one-line", action="store_true")
    a = ap.parse_args()
    target = int(a.megabytes * 1024 * 1024)
    rng = random.Random(20210304)
    record = logger_record if a.mix == "logger" else fields_record
    ut = 1614848703
    written = 0
    with open(a.out, "w", buffering=1 << 20) as out:
        # A pool of records repeated with fresh timestamps keeps generation fast.
        pool = [record(rng) for _ in range(20000)]
        if a.one_line:
            out.write("2021-03-04  9:05:03 UT=%d " % ut)
            while written < target:
                text = " ".join(pool[rng.randrange(len(pool))][:-1] for _ in range(10000))
                out.write(text + " ")
                written += len(text) + 1
            out.write("\n2021-03-04  9:05:13 UT=%d ID=7 T=21.5\n" % (ut + 10))
            out.write("2021-03-04  9:05:23 UT=%d ID=8 T=21.6\n" % (ut + 20))
            return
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

#!/usr/bin/env python3
"""Generate a synthetic place list, a query mix and the expected replies.

Writes three files into --out:

  WOEIDLIST.csv  one place per line: "id,city,country,lat,lon" (LF, no header)
  queries.txt    one city name per line; about one in ten is a miss (or every
                 Nth with --miss-every N)
  expected.txt   for each query line, the exact reply text the server must send

The output depends only on the arguments, so a seed always gives the same files.
Standard library only.
"""

import argparse
import os
import random
import struct
import sys

MIN_NAME_LEN = 3
MAX_NAME_LEN = 30
MAX_LINE_LEN = 200
DUPLICATE_RATE = 0.02
MISS_RATE = 0.10
MAX_ATTEMPTS = 1000
COORDINATE_DECIMALS = (4, 5, 6)

ONSETS = ("b", "br", "c", "ch", "d", "dr", "f", "g", "gr", "h", "j", "k", "kl", "l", "m", "n",
          "p", "pr", "qu", "r", "s", "sh", "sk", "st", "t", "tr", "v", "w", "y", "z", "", "")
VOWELS = ("a", "e", "i", "o", "u", "a", "e", "o", "ai", "ea", "ou", "ie", "y")
CODAS = ("", "", "", "n", "r", "s", "l", "m", "th", "ck", "nd", "rt", "x")
PREFIXES = ("New", "Port", "San", "Santa", "Saint", "Lake", "Fort", "North", "South", "East",
            "West", "Upper", "Lower", "Old", "Mount", "Bad", "Al", "El", "La", "Le")
SUFFIXES = ("ton", "ville", "burg", "field", "ford", "stad", "grad", "pur", "abad", "polis",
            "mouth", "dale", "holm", "wick", "haven")
COUNTRIES = ("AD", "AE", "AR", "AT", "AU", "BE", "BG", "BR", "CA", "CH", "CL", "CN", "CO", "CZ",
             "DE", "DK", "DZ", "EE", "EG", "ES", "FI", "FR", "GB", "GR", "HR", "HU", "ID", "IE",
             "IL", "IN", "IR", "IS", "IT", "JP", "KE", "KR", "LT", "LV", "MA", "MX", "MY", "NG",
             "NL", "NO", "NZ", "PE", "PH", "PK", "PL", "PT", "RO", "RS", "RU", "SA", "SE", "SG",
             "SK", "TH", "TR", "TW", "UA", "US", "UY", "VE", "VN", "ZA")

# Case folding over A-Z only, as the server does it.
_FOLD = str.maketrans("ABCDEFGHIJKLMNOPQRSTUVWXYZ", "abcdefghijklmnopqrstuvwxyz")


def fold(text):
    return text.translate(_FOLD)


def c_float_text(value_text):
    """Render a coordinate as C's "%f" of its 32-bit float value.

    The file carries at most six decimals; for such inputs rounding via a
    double to a float gives the same float as a direct decimal-to-float parse.
    """
    as_float32 = struct.unpack("f", struct.pack("f", float(value_text)))[0]
    return "%f" % as_float32


class NameMaker:
    # Every onset-vowel-coda combination, so that one draw makes one syllable.
    SYLLABLES = tuple(o + v + c for o in ONSETS for v in VOWELS for c in CODAS)
    SYLLABLE_COUNTS = (1, 2, 2, 2, 3, 3, 4)

    def __init__(self, rng):
        self.random = rng.random

    def pick(self, choices):
        return choices[int(self.random() * len(choices))]

    def word(self):
        pick = self.pick
        syllables = self.SYLLABLES
        text = "".join(pick(syllables) for _ in range(pick(self.SYLLABLE_COUNTS)))
        if self.random() < 0.2:
            text += pick(SUFFIXES)
        return text.capitalize()

    def _candidate(self):
        pick = self.pick
        roll = self.random()
        if roll < 0.55:
            return self.word()
        if roll < 0.75:
            return pick(PREFIXES) + " " + self.word()
        if roll < 0.90:
            second = self.word()
            return self.word() + "-" + (second if self.random() < 0.5 else second.lower())
        return self.word() + " " + self.word() + ("" if self.random() < 0.5 else " " + self.word())

    def name(self):
        for _ in range(MAX_ATTEMPTS):
            candidate = self._candidate()
            if MIN_NAME_LEN <= len(candidate) <= MAX_NAME_LEN:
                return candidate
        raise RuntimeError("could not make a name of acceptable length")


def other_case(rng, name):
    """Return name in a letter case that differs from the given one."""
    for _ in range(MAX_ATTEMPTS):
        roll = rng.random()
        if roll < 0.4:
            variant = name.upper()
        elif roll < 0.7:
            variant = name.lower()
        else:
            variant = "".join(c.upper() if rng.random() < 0.5 else c.lower() for c in name)
        if variant != name:
            return variant
    return name.swapcase()


def assorted_case(rng, name):
    roll = rng.random()
    if roll < 0.4:
        return name
    if roll < 0.6:
        return name.lower()
    if roll < 0.8:
        return name.upper()
    return "".join(c.upper() if rng.random() < 0.5 else c.lower() for c in name)


def coordinate(random, limit):
    decimals = COORDINATE_DECIMALS[int(random() * len(COORDINATE_DECIMALS))]
    scale = 10**decimals
    steps = int(random() * (2 * limit * scale + 1)) - limit * scale
    return "%.*f" % (decimals, steps / scale)


def generate(places, seed, query_count, miss_every=0):
    rng = random.Random(seed)
    uniform = rng.random
    names = NameMaker(rng)
    lines = []
    cities = []
    first_line = {}  # folded city -> index of its first line
    place_id = 1000
    for index in range(places):
        place_id += 1 + int(uniform() * 7)
        if cities and uniform() < DUPLICATE_RATE:
            city = other_case(rng, names.pick(cities))
        else:
            city = names.name()
        line = "%d,%s,%s,%s,%s" % (place_id, city, names.pick(COUNTRIES), coordinate(
            uniform, 90), coordinate(uniform, 180))
        assert len(line) < MAX_LINE_LEN
        lines.append(line)
        cities.append(city)
        first_line.setdefault(fold(city), index)

    def reply(index):
        place, city, country, lat, lon = lines[index].split(",")
        return "%s,%s,%s,%s,%s" % (place, city, country, c_float_text(lat), c_float_text(lon))

    queries = []
    expected = []
    for number in range(1, query_count + 1):
        if miss_every > 0:
            a_miss = number % miss_every == 0
        else:
            a_miss = uniform() < MISS_RATE
        if not cities or a_miss:
            for _ in range(MAX_ATTEMPTS):
                miss = assorted_case(rng, names.name())
                if fold(miss) not in first_line:
                    break
            else:
                raise RuntimeError("could not make a name that misses")
            queries.append(miss)
            expected.append(miss + " NOT FOUND")
        else:
            query = assorted_case(rng, names.pick(cities))
            queries.append(query)
            expected.append(reply(first_line[fold(query)]))
    return lines, queries, expected


def write_lines(path, lines):
    with open(path, "w", encoding="ascii", newline="\n") as out:
        out.write("\n".join(lines))
        if lines:
            out.write("\n")


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--places", type=int, required=True, help="number of places")
    parser.add_argument("--seed", type=int, default=1, help="random seed (default 1)")
    parser.add_argument("--queries", type=int, default=10000,
                        help="number of query lines (default 10000)")
    parser.add_argument("--miss-every", type=int, default=0, metavar="N",
                        help="make every Nth query a miss instead of about one in ten")
    parser.add_argument("--out", required=True, help="output directory")
    args = parser.parse_args(argv)
    if args.places < 0 or args.queries < 0 or args.miss_every < 0:
        parser.error("counts must not be negative")

    lines, queries, expected = generate(args.places, args.seed, args.queries, args.miss_every)
    os.makedirs(args.out, exist_ok=True)
    write_lines(os.path.join(args.out, "WOEIDLIST.csv"), lines)
    write_lines(os.path.join(args.out, "queries.txt"), queries)
    write_lines(os.path.join(args.out, "expected.txt"), expected)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

#!/usr/bin/env python3
"""Writes a proxy list for a benchmark scenario and the set of lines that should work.

Every proxy gets its own address 127.x.y.z (z in 1..254, from 127.1.0.1 upward); the
behaviour is chosen by the port, taken round-robin from that behaviour's ports. The list
is shuffled with a fixed seed, so each run of a scenario probes the same list.

usage: gen_list.py LIST EXPECTED SEED KIND=COUNT@PORT,PORT... [...]
A kind whose name ends in '+' answers with the marker: its lines go to EXPECTED.
"""
import random
import sys


def address(i):
    return "127.%d.%d.%d" % (1 + i // (254 * 256), (i // 254) % 256, 1 + i % 254)


def main(argv):
    if len(argv) < 5:
        sys.exit(__doc__)
    list_path, expected_path, seed = argv[1], argv[2], int(argv[3])
    lines, expected = [], []
    for group in argv[4:]:
        kind, rest = group.split("=", 1)
        count, ports = rest.split("@", 1)
        ports = [int(p) for p in ports.split(",")]
        for j in range(int(count)):
            line = "%s:%d" % (address(len(lines)), ports[j % len(ports)])
            lines.append(line)
            if kind.endswith("+"):
                expected.append(line)
    random.Random(seed).shuffle(lines)
    with open(list_path, "w") as f:
        f.write("".join(l + "\n" for l in lines))
    with open(expected_path, "w") as f:
        f.write("".join(l + "\n" for l in sorted(expected)))


if __name__ == "__main__":
    main(sys.argv)

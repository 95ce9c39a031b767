#!/usr/bin/env python3
"""A small ISO base media box walker for the tests: top-level boxes of a file,
the tree under moov, and a dump for a person (python3 mp4boxes.py FILE)."""
import struct
import sys

CONTAINERS = {b"moov", b"trak", b"mdia", b"minf", b"stbl", b"edts", b"mvex", b"moof", b"traf", b"dinf", b"udta"}


def walk(data, start=0, end=None):
    """(type, offset, size, header) of each box between start and end; a box
    that runs past the end is given with the size that is there."""
    end = len(data) if end is None else end
    at, out = start, []
    while at + 8 <= end:
        size, kind = struct.unpack(">I4s", data[at:at + 8])
        head = 8
        if size == 1:
            if at + 16 > end:
                break
            size = struct.unpack(">Q", data[at + 8:at + 16])[0]
            head = 16
        elif size == 0:
            size = end - at
        if size < head:
            break
        out.append((kind.decode("latin-1"), at, min(size, end - at), head))
        at += size
    return out


def top(path):
    with open(path, "rb") as f:
        data = f.read()
    return walk(data)


def tree(data, start=0, end=None, depth=0, lines=None):
    lines = [] if lines is None else lines
    for kind, at, size, head in walk(data, start, end):
        lines.append((depth, kind, at, size))
        if kind.encode("latin-1") in CONTAINERS:
            tree(data, at + head, at + size, depth + 1, lines)
    return lines


if __name__ == "__main__":
    d = open(sys.argv[1], "rb").read()
    for depth, kind, at, size in tree(d):
        print("%s%s @%d %d" % ("  " * depth, kind, at, size))

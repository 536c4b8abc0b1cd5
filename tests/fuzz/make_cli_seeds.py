#!/usr/bin/env python3
"""Seeds for the command-line fuzz target: each image with a few option sets and client bytes.

Usage: make_cli_seeds.py OUTDIR IMAGE...   Layout of a seed: see cli_board_fuzz.cpp."""
import os
import struct
import sys

# SUMP: reset, identify, metadata; a short capture (divider, read/delay count, flags, run).
STREAMS = [
    b"",
    b"\x00\x02\x04",
    b"\x00\x00\x00\x00\x00\x02\x80\x00\x00\x00\x00\x81\x01\x00\x01\x00\x82\x00\x00\x00\x00\x01",
]
OPTIONS = [
    b"",
    b"i counter:1us\nd sample:16",
    b"i uart:0:115200:Hi:10us,square:3:2us\ns \nt irq",
    b"e 5\nd result:8",
]

def main() -> None:
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    for image_path in sys.argv[2:]:
        with open(image_path, "rb") as f:
            image = f.read()
        name = os.path.splitext(os.path.basename(image_path))[0]
        for i, options in enumerate(OPTIONS):
            stream = STREAMS[i % len(STREAMS)]
            seed = struct.pack("<I", len(image)) + image + bytes([len(options)]) + options + stream
            with open(os.path.join(out, f"{name}-{i}"), "wb") as f:
                f.write(seed)

if __name__ == "__main__":
    main()

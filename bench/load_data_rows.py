#!/usr/bin/env python3
"""Writes the files under a folder as rows for LOAD DATA's default text format.

Usage: load_data_rows.py <folder> <chunk bytes> <output file>

Each regular file becomes rows (name, bytes) of at most <chunk bytes>: the
first named by the file's path under the folder, the next ones by that path,
"#" and 1, 2, ... (an empty file is one empty row). Fields end with a tab and
rows with a newline; a backslash, NUL, tab or newline in the bytes is escaped
with a backslash, as LOAD DATA reads it. Prints the row count, the bytes and
the sum of the rows' CRC-32, which a table loaded from the file must match.
"""
import os
import sys
import zlib


def escape(piece: bytes) -> bytes:
    return (
        piece.replace(b"\\", b"\\\\")
        .replace(b"\0", b"\\0")
        .replace(b"\t", b"\\t")
        .replace(b"\n", b"\\n")
    )


def main() -> None:
    root, chunk, out = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    rows = size = crc = 0
    with open(out, "wb") as f:
        for folder, dirs, files in os.walk(root):
            dirs.sort()
            for name in sorted(files):
                path = os.path.join(folder, name)
                if os.path.islink(path) or not os.path.isfile(path):
                    continue
                key = os.path.relpath(path, root)
                with open(path, "rb") as src:
                    data = src.read()
                for i, at in enumerate(range(0, max(len(data), 1), chunk)):
                    piece = data[at : at + chunk]
                    row = key if i == 0 else f"{key}#{i}"
                    f.write(row.encode() + b"\t" + escape(piece) + b"\n")
                    rows += 1
                    size += len(piece)
                    crc += zlib.crc32(piece)
    print(rows, size, crc)


if __name__ == "__main__":
    main()

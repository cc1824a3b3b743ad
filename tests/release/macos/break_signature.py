#!/usr/bin/env python3
"""Breaks the ad-hoc signature of the arm64 slice of a universal Mach-O file, in place, one way:

  last-page    one byte of the last signed page changed (a padding byte, so nothing else notices)
  not-adhoc    the ad-hoc flag of the code directory cleared
  short-limit  the signature covers one page less than the code: limit and page count agree
  short-slots  one page hash less, the limit left as it is

Written apart from the checker on purpose, so the two do not share a misreading of the format.
"""
import struct
import sys

ARM64 = 0x0100000C
LC_CODE_SIGNATURE = 0x1D
CS_ADHOC = 0x2


def main(path, how):
    data = bytearray(open(path, "rb").read())
    if struct.unpack_from(">I", data)[0] != 0xCAFEBABE:
        sys.exit(f"{path} is not a universal file")
    slices = [struct.unpack_from(">iiIII", data, 8 + 20 * i) for i in range(struct.unpack_from(">I", data, 4)[0])]
    base = next(offset for cputype, _, offset, _, _ in slices if cputype == ARM64)
    at = base + 32
    for _ in range(struct.unpack_from("<I", data, base + 16)[0]):
        cmd, size = struct.unpack_from("<II", data, at)
        if cmd == LC_CODE_SIGNATURE:
            signature = base + struct.unpack_from("<I", data, at + 8)[0]
        at += size
    # The superblob's index: (slot, offset) pairs; slot 0 is the code directory.
    count = struct.unpack_from(">I", data, signature + 8)[0]
    index = dict(struct.unpack_from(">II", data, signature + 12 + 8 * i) for i in range(count))
    directory = signature + index[0]
    flags, _, _, _, slots, limit = struct.unpack_from(">IIIIII", data, directory + 12)
    page = 1 << data[directory + 39]
    if how == "last-page":
        if data[base + limit - 1] != 0:
            sys.exit(f"{path}: the last signed byte is not padding")
        data[base + limit - 1] = 0xFF
    elif how == "not-adhoc":
        struct.pack_into(">I", data, directory + 12, flags & ~CS_ADHOC)
    elif how == "short-limit":
        struct.pack_into(">II", data, directory + 28, slots - 1, (slots - 1) * page)
    elif how == "short-slots":
        struct.pack_into(">I", data, directory + 28, slots - 1)
    else:
        sys.exit(__doc__)
    open(path, "wb").write(data)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    main(*sys.argv[1:])

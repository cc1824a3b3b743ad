#!/usr/bin/env python3
"""Checks of a Mach-O executable that a Linux machine can make without running it.

  macho_check.py signature [--self-test] BINARY ARCH
      the slice of ARCH carries an ad-hoc code signature (as Apple Silicon requires before it
      runs anything) whose every page hash matches the bytes it covers.
      With --self-test, it checks instead that one changed byte of the slice fails the check.
  macho_check.py imports BINARY ARCH TBD
      every symbol the slice leaves to the dynamic linker is exported, for that architecture, by
      the library stub TBD (libSystem's, as the linker saw it); the symbols come from llvm-nm.
"""
import hashlib
import re
import struct
import subprocess
import sys

CPU_TYPES = {"x86_64": 0x01000007, "arm64": 0x0100000C}
LC_CODE_SIGNATURE = 0x1D
CSMAGIC_EMBEDDED_SIGNATURE = 0xFADE0CC0
CSMAGIC_CODEDIRECTORY = 0xFADE0C02
CSSLOT_CODEDIRECTORY = 0
CS_ADHOC = 0x2
HASHES = {1: hashlib.sha1, 2: hashlib.sha256}


class CheckFailed(Exception):
    pass


def fail(message):
    raise CheckFailed(message)


def slice_of(data, arch):
    """The bytes of one architecture's slice, from a universal file or a thin one."""
    magic = struct.unpack_from(">I", data)[0]
    if magic == 0xCAFEBABE:
        (count,) = struct.unpack_from(">I", data, 4)
        for i in range(count):
            cputype, _, offset, size, _ = struct.unpack_from(">iiIII", data, 8 + 20 * i)
            if cputype == CPU_TYPES[arch]:
                return data[offset : offset + size]
        fail(f"no {arch} slice")
    if struct.unpack_from("<I", data)[0] == 0xFEEDFACF and struct.unpack_from("<i", data, 4)[0] == CPU_TYPES[arch]:
        return data
    fail(f"neither a universal file nor a 64-bit {arch} Mach-O file")


def check_signature(path, arch, selftest=False):
    macho = slice_of(open(path, "rb").read(), arch)
    if selftest:
        # A byte in the middle of the signed part, changed: the check must refuse it.
        broken = bytearray(macho)
        middle = signed_part(broken) // 2
        broken[middle] ^= 0xFF
        try:
            verify_signature(path, arch, bytes(broken))
        except CheckFailed as refused:
            print(f"{path} ({arch}): with byte {middle} changed the check refuses it: {refused}")
            return
        fail(f"{path} ({arch}): the check passed the slice with byte {middle} changed")
    verify_signature(path, arch, macho)


def signed_part(macho):
    """How many bytes of a slice its signature covers: those before the signature."""
    ncmds = struct.unpack_from("<I", macho, 16)[0]
    offset = 32
    for _ in range(ncmds):
        cmd, cmdsize = struct.unpack_from("<II", macho, offset)
        if cmd == LC_CODE_SIGNATURE:
            return struct.unpack_from("<I", macho, offset + 8)[0]
        offset += cmdsize
    fail("no code signature")


def verify_signature(path, arch, macho):
    ncmds = struct.unpack_from("<I", macho, 16)[0]
    offset, where = 32, None
    for _ in range(ncmds):
        cmd, cmdsize = struct.unpack_from("<II", macho, offset)
        if cmd == LC_CODE_SIGNATURE:
            where = struct.unpack_from("<II", macho, offset + 8)
        offset += cmdsize
    if where is None:
        fail(f"{path} ({arch}): no code signature")
    dataoff, datasize = where
    blob = macho[dataoff : dataoff + datasize]
    magic, _, count = struct.unpack_from(">III", blob)
    if magic != CSMAGIC_EMBEDDED_SIGNATURE:
        fail(f"{path} ({arch}): the signature is not an embedded signature")
    directory = None
    for i in range(count):
        slot, blobofs = struct.unpack_from(">II", blob, 12 + 8 * i)
        if slot == CSSLOT_CODEDIRECTORY:
            directory = blobofs
    if directory is None:
        fail(f"{path} ({arch}): the signature has no code directory")
    cd = blob[directory:]
    (cdmagic, _, version, flags, hashoffset, _, _, ncodeslots, codelimit, hashsize, hashtype, _, pageshift) = (
        struct.unpack_from(">IIIIIIIIIBBBB", cd))
    if cdmagic != CSMAGIC_CODEDIRECTORY:
        fail(f"{path} ({arch}): malformed code directory")
    if not flags & CS_ADHOC:
        fail(f"{path} ({arch}): the signature is not ad hoc (flags {flags:#x})")
    if hashtype not in HASHES or HASHES[hashtype]().digest_size != hashsize:
        fail(f"{path} ({arch}): unknown hash type {hashtype}")
    if codelimit != dataoff:
        fail(f"{path} ({arch}): the signature covers {codelimit} bytes, not the {dataoff} before it")
    pagesize = 1 << pageshift
    if ncodeslots != (codelimit + pagesize - 1) // pagesize:
        fail(f"{path} ({arch}): {ncodeslots} page hashes for {codelimit} bytes of {pagesize}-byte pages")
    for page in range(ncodeslots):
        start = page * pagesize
        want = cd[hashoffset + page * hashsize : hashoffset + (page + 1) * hashsize]
        if HASHES[hashtype](macho[start : min(start + pagesize, codelimit)]).digest() != want:
            fail(f"{path} ({arch}): page {page} does not match its hash")
    print(f"{path} ({arch}): ad-hoc signature (code directory version {version:#x}), "
          f"{ncodeslots} page hashes of {pagesize} bytes, all matching")


def stub_exports(tbd, arch):
    """The symbols a text stub (.tbd, version 4) exports for ARCH-macos, re-exported ones included."""
    target = f"{arch}-macos"
    symbols = set()
    for document in tbd.split("--- !tapi-tbd")[1:]:
        # Top-level keys start a line; only the exports and re-exports are wanted.
        for section in re.split(r"\n(?=[a-z-]+:)", document):
            if not section.startswith(("exports:", "reexports:")):
                continue
            for entry in re.split(r"\n\s*- targets:", section)[1:]:
                lists = re.findall(r"([a-z-]*)\s*:?\s*\[([^\]]*)\]", "targets:" + entry)
                if not lists or target not in [t.strip() for t in lists[0][1].split(",")]:
                    continue
                for key, names in lists[1:]:
                    if key in ("symbols", "weak-symbols", "thread-local-symbols"):
                        symbols.update(n.strip().strip("'") for n in names.split(",") if n.strip())
    return symbols


def check_imports(path, arch, tbdpath):
    exported = stub_exports(open(tbdpath).read(), arch)
    if not exported:
        fail(f"{tbdpath}: no symbol exported for {arch}")
    nm = next(tool for tool in ("llvm-nm", "llvm-nm-14") if subprocess.run(
        ["sh", "-c", f"command -v {tool}"], capture_output=True).returncode == 0)
    undefined = subprocess.run([nm, "-u", "-j", f"--arch={arch}", path], check=True, capture_output=True,
                               text=True).stdout.split()
    missing = sorted(set(undefined) - exported - {"dyld_stub_binder"})
    if missing:
        fail(f"{path} ({arch}): imports what libSystem does not export: {' '.join(missing)}")
    print(f"{path} ({arch}): all {len(undefined)} imported symbols are libSystem's")


def main(arguments):
    if len(arguments) == 3 and arguments[0] == "signature":
        check_signature(arguments[1], arguments[2])
    elif len(arguments) == 4 and arguments[:2] == ["signature", "--self-test"]:
        check_signature(arguments[2], arguments[3], selftest=True)
    elif len(arguments) == 4 and arguments[0] == "imports":
        check_imports(arguments[1], arguments[2], arguments[3])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    try:
        main(sys.argv[1:])
    except CheckFailed as failure:
        sys.exit(f"macho_check: {failure}")

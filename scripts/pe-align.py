#!/usr/bin/env python3
"""Pads a Windows program to a multiple of eight bytes and writes its PE
checksum again, in place:

    pe-align.py corvan.exe

An Authenticode signature is appended to the file at an offset that is a
multiple of eight, after padding the file with zero bytes, and the checksum
is computed again; taking the signature off (`osslsigncode
remove-signature`) cuts the file back to that padded length. A program that
is already padded, with a checksum over its padded bytes, therefore comes
back byte for byte as it was built, and a signed release can be compared
with the reproducible unsigned build. The zero bytes lie after the COFF
string table, where the loader reads nothing.
"""

import array
import os
import struct
import sys

ALIGNMENT = 8
# Offsets in the PE optional header, the same for PE32 and PE32+.
CHECKSUM_OFFSET = 64


def checksum_offset(image):
    if image[:2] != b"MZ" or len(image) < 0x40:
        raise ValueError("not an MZ executable")
    pe = struct.unpack_from("<I", image, 0x3C)[0]
    if image[pe:pe + 4] != b"PE\0\0":
        raise ValueError("no PE signature")
    # The 20-byte COFF header follows the signature, then the optional header.
    return pe + 4 + 20 + CHECKSUM_OFFSET


def pe_checksum(image, skip):
    """The checksum of the image file (ImageHlp's CheckSumMappedFile): the
    16-bit one's-complement sum of its little-endian words, with the checksum
    field itself counted as zero, plus the file's length."""
    data = image[:skip] + b"\0\0\0\0" + image[skip + 4:]
    if len(data) % 2:
        data += b"\0"
    # Folding the carries once at the end gives what folding after every
    # word gives: the same one's-complement sum, never zero once a word is.
    total = sum(array.array("H", data)) if sys.byteorder == "little" else \
        sum(word for (word,) in struct.iter_unpack("<H", data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return (total + len(image)) & 0xFFFFFFFF


def main():
    if len(sys.argv) != 2:
        sys.exit(f"usage: {sys.argv[0]} PROGRAM.exe")
    path = sys.argv[1]
    with open(path, "rb") as stream:
        image = stream.read()
    try:
        offset = checksum_offset(image)
    except ValueError as error:
        sys.exit(f"pe-align: {path}: {error}")
    image += b"\0" * (-len(image) % ALIGNMENT)
    aligned = image[:offset] + struct.pack("<I", pe_checksum(image, offset)) + image[offset + 4:]
    if aligned == image:
        return
    partial = path + ".partial"
    with open(partial, "wb") as stream:
        stream.write(aligned)
    os.chmod(partial, os.stat(path).st_mode & 0o7777)
    os.replace(partial, path)


if __name__ == "__main__":
    main()

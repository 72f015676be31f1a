#!/usr/bin/env python3
"""Packs the Windows release zip: corvan.exe, README.txt, LICENSE.txt and
SHA256SUMS, nothing else.

    make-dist.py --exe corvan.exe --readme README.md --docs-dir docs \
                 --license LICENSE --source-dir . \
                 --output dist/corvan-X.Y.Z-win64.zip

README.txt is the README followed by every page of --docs-dir (by name),
each under a rule naming it, so that the administrator who unpacks the zip
has the pages the README links to.

The zip comes out byte for byte the same from the same inputs: entries in a
fixed order, every entry dated SOURCE_DATE_EPOCH (from the environment, else
the time of the last commit of --source-dir), fixed permissions, and no
extra fields. The text files get CRLF line ends for Windows editors;
SHA256SUMS keeps LF so that `sha256sum -c` reads it.
"""

import argparse
import hashlib
import os
import subprocess
import sys
import time
import zipfile

# The oldest date a zip entry can hold.
ZIP_EPOCH = 315532800  # 1980-01-01T00:00:00Z


def source_date_epoch(source_dir):
    value = os.environ.get("SOURCE_DATE_EPOCH", "").strip()
    if not value:
        try:
            value = subprocess.run(
                ["git", "-C", source_dir, "log", "-1", "--format=%ct"],
                check=True, capture_output=True, text=True).stdout.strip()
        except (OSError, subprocess.CalledProcessError) as error:
            sys.exit(f"make-dist: no SOURCE_DATE_EPOCH and no commit time from {source_dir}: {error}")
    if not value.isdigit():
        sys.exit(f"make-dist: SOURCE_DATE_EPOCH is not a number of seconds: {value!r}")
    return max(int(value), ZIP_EPOCH)


def crlf(data):
    return data.replace(b"\r\n", b"\n").replace(b"\n", b"\r\n")


def read(path):
    with open(path, "rb") as stream:
        return stream.read()


RULE = b"=" * 72 + b"\n"


def readme_text(readme, docs_dir):
    text = read(readme)
    for name in sorted(os.listdir(docs_dir)):
        if name.endswith(".md"):
            text += b"\n" + RULE + f"docs/{name}\n".encode("utf-8") + RULE + b"\n"
            text += read(os.path.join(docs_dir, name))
    return text


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    for option in ("--exe", "--readme", "--docs-dir", "--license", "--source-dir", "--output"):
        parser.add_argument(option, required=True)
    args = parser.parse_args()

    exe = read(args.exe)
    entries = {
        "corvan.exe": (exe, 0o755),
        "LICENSE.txt": (crlf(read(args.license)), 0o644),
        "README.txt": (crlf(readme_text(args.readme, args.docs_dir)), 0o644),
        "SHA256SUMS": (f"{hashlib.sha256(exe).hexdigest()}  corvan.exe\n".encode("ascii"), 0o644),
    }
    date_time = time.gmtime(source_date_epoch(args.source_dir))[:6]

    os.makedirs(os.path.dirname(os.path.abspath(args.output)), exist_ok=True)
    # Written beside the target and moved over it: an interrupted run never
    # leaves a zip that looks finished.
    partial = args.output + ".partial"
    with zipfile.ZipFile(partial, "w") as archive:
        for name in sorted(entries):
            data, mode = entries[name]
            info = zipfile.ZipInfo(name, date_time=date_time)
            info.create_system = 3  # Unix, so that the modes below are read
            info.external_attr = (0o100000 | mode) << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            archive.writestr(info, data, compresslevel=9)
    os.replace(partial, args.output)
    print(args.output)


if __name__ == "__main__":
    main()

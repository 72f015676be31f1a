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

Signing: when the environment names a PKCS#12 file in SIGN_PFX, corvan.exe
is signed with Authenticode before it is packed (osslsigncode, a SHA-256
digest, the certificate chain the PKCS#12 file holds), and SHA256SUMS holds
the signed file's digest. The password is read from the file named in
SIGN_PASSWORD_FILE by osslsigncode itself: it never passes through this
script, a command line or another file. SIGN_TIMESTAMP_URL, when set, names
an RFC 3161 time-stamping service. Without SIGN_PFX the zip is packed
unsigned and one line says so.
"""

import argparse
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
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


def signing_request():
    """The signing the environment asks for: None for an unsigned package,
    else a dict of the PKCS#12 file, the password file and the timestamp
    URL (empty for none). A half-given request stops the build rather than
    pack a package the caller did not ask for."""
    pfx, password_file, timestamp_url = (
        os.environ.get(name, "").strip() for name in ("SIGN_PFX", "SIGN_PASSWORD_FILE", "SIGN_TIMESTAMP_URL"))
    if not pfx:
        if password_file or timestamp_url:
            sys.exit("make-dist: SIGN_PASSWORD_FILE and SIGN_TIMESTAMP_URL need SIGN_PFX, the PKCS#12 file to sign with")
        return None
    if not password_file:
        sys.exit("make-dist: SIGN_PFX needs SIGN_PASSWORD_FILE, a file holding the PKCS#12 file's password")
    for name, path in (("SIGN_PFX", pfx), ("SIGN_PASSWORD_FILE", password_file)):
        if not os.path.isfile(path):
            sys.exit(f"make-dist: {name}: no such file: {path}")
    return {"pfx": os.path.abspath(pfx), "password_file": os.path.abspath(password_file), "timestamp_url": timestamp_url}


def sign(exe_path, signing, workdir):
    """Returns the bytes of exe_path signed as `signing` asks. The signed
    copy is written into workdir, which the caller removes."""
    tool = shutil.which("osslsigncode")
    if tool is None:
        sys.exit("make-dist: SIGN_PFX is given but osslsigncode is not installed (make deps installs it)")
    signed = os.path.join(workdir, "corvan.exe")
    # -readpass: osslsigncode reads the password from the file, so no
    # command line, which any account may read, ever holds it.
    command = [tool, "sign", "-pkcs12", signing["pfx"], "-readpass", signing["password_file"],
               "-h", "sha256", "-n", "corvan"]
    if signing["timestamp_url"]:
        command += ["-ts", signing["timestamp_url"]]
    command += ["-in", exe_path, "-out", signed]
    result = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, text=True)
    if result.returncode != 0 or not os.path.isfile(signed):
        sys.stderr.write(result.stdout + result.stderr)
        sys.exit(f"make-dist: osslsigncode could not sign {exe_path} with {signing['pfx']}")
    return read(signed)


def describe(signing):
    if signing is None:
        return ("corvan.exe is not signed: no SIGN_PFX given "
                "(make dist SIGN_PFX=FILE SIGN_PASSWORD_FILE=FILE signs it)")
    timestamp = (f"timestamped by {signing['timestamp_url']}" if signing["timestamp_url"]
                 else "no timestamp: the signature is valid only as long as the certificate")
    return f"corvan.exe is signed (Authenticode, SHA-256) with {signing['pfx']}; {timestamp}"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    for option in ("--exe", "--readme", "--docs-dir", "--license", "--source-dir", "--output"):
        parser.add_argument(option, required=True)
    args = parser.parse_args()

    signing = signing_request()
    with tempfile.TemporaryDirectory(prefix="corvan-sign.") as workdir:
        exe = sign(args.exe, signing, workdir) if signing else read(args.exe)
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
    print(describe(signing))


if __name__ == "__main__":
    main()

#!/usr/bin/env bash
# Signs a release as the release machine would, with a throwaway
# certificate made here, and checks what an administrator relies on:
#
#   scripts/check-signing.sh WIN_BUILD
#
# A root CA, an intermediate CA and a code-signing certificate are made with
# OpenSSL, the last with the intermediate in a password-protected PKCS#12
# file; `make dist SIGN_PFX=... SIGN_PASSWORD_FILE=...` packs the zip. Then:
# the signature verifies against the root alone (so the chain travels in the
# signature), with a SHA-256 digest and the certificate's subject as signer;
# it fails against other roots and once a byte of the program is changed;
# taking it off gives the reproducible unsigned corvan.exe back; the password
# is in no output, no command line and no file the build leaves; with
# SIGN_TIMESTAMP_URL (a service of the test's own) the signature outlives
# the certificate; a wrong password, an unreachable service or a half-given
# request packs nothing. Last, the signed package is
# tested as an administrator receives it, under wine (scripts/test-package.sh,
# so this expects the environment of scripts/wine-setup.sh).
#
# WIN_BUILD is the Windows build that an unsigned `make dist` packed from;
# its package in dist/ is put back when this ends.
set -euo pipefail

build=$(cd "${1:?usage: $0 WIN_BUILD}" && pwd)
repo=$(cd "$(dirname "$0")/.." && pwd)
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
zip="$repo/dist/corvan-$version-win64.zip"
[ -f "$zip" ] || { echo "$0: $zip is missing (make dist)" >&2; exit 1; }
osslsigncode=$(command -v osslsigncode) || { echo "$0: osslsigncode is not installed (make deps)" >&2; exit 1; }
[ -n "${WINEPREFIX:-}" ] || { echo "$0: run under scripts/wine-setup.sh" >&2; exit 1; }

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }
check() {  # check DESCRIPTION COMMAND...
    local what=$1; shift
    if "$@"; then pass "$what"; else fail "$what"; fi
}
lacks() { ! grep -qF -- "$2" "$1"; }  # lacks FILE TEXT
fails() { ! "$@"; }

umask 077
work=$(mktemp -d "${TMPDIR:-/tmp}/corvan-signing.XXXXXX")
cp "$zip" "$work/unsigned.zip"
cleanup() {
    cp "$work/unsigned.zip" "$zip"
    if [ "$failures" -eq 0 ]; then rm -rf "$work"; else echo "kept $work" >&2; fi
}
trap cleanup EXIT

# --- A throwaway root, intermediate and code-signing certificate ------------
start=$(date +%s)
ca="$work/ca"
mkdir "$ca"
cat > "$ca/extensions.cnf" <<'CNF'
[root]
basicConstraints = critical, CA:true
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[intermediate]
basicConstraints = critical, CA:true, pathlen:0
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[signer]
basicConstraints = critical, CA:false
keyUsage = critical, digitalSignature
extendedKeyUsage = codeSigning
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[tsa]
basicConstraints = critical, CA:false
keyUsage = critical, digitalSignature
extendedKeyUsage = critical, timeStamping
CNF
cat > "$ca/tsa.cnf" <<'CNF'
[tsa]
default_tsa = service
[service]
serial = ./tsa.serial
signer_digest = sha256
default_policy = 1.3.6.1.4.1.99999.1
digests = sha256, sha384, sha512, sha1
accuracy = secs:1
ess_cert_id_alg = sha256
CNF
certificate() {  # certificate NAME SUBJECT EXTENSIONS [ISSUER]
    local name=$1 subject=$2 extensions=$3 issuer=${4:-}
    # Elliptic-curve keys: made in an instant; which kind of key signs is
    # the certificate's business, not the build's.
    openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$ca/$name.key" 2>/dev/null
    local sign_with=(-signkey "$ca/$name.key")
    [ -z "$issuer" ] || sign_with=(-CA "$ca/$issuer.pem" -CAkey "$ca/$issuer.key" -CAcreateserial)
    openssl req -new -key "$ca/$name.key" -subj "$subject" |
        openssl x509 -req "${sign_with[@]}" -days 2 -extfile "$ca/extensions.cnf" -extensions "$extensions" \
            -out "$ca/$name.pem" 2>/dev/null
}
publisher="/C=XX/O=Corvan Test Publisher/CN=Corvan Test Publisher"
certificate root "/CN=corvan throwaway root" root
certificate intermediate "/CN=corvan throwaway intermediate" intermediate root
certificate signer "$publisher" signer intermediate
certificate other_root "/CN=corvan unrelated root" root
certificate tsa "/CN=corvan throwaway time-stamping service" tsa root
# The password reaches OpenSSL through a file too, as it reaches the build.
openssl rand -hex 24 > "$work/password"
password=$(cat "$work/password")
openssl pkcs12 -export -inkey "$ca/signer.key" -in "$ca/signer.pem" -certfile "$ca/intermediate.pem" \
    -passout "file:$work/password" -out "$work/signer.p12"

# osslsigncode as the build finds it on PATH, recording the command line it
# was given: the one process that needs the password.
mkdir "$work/bin"
cat > "$work/bin/osslsigncode" <<WRAP
#!/bin/sh
printf '%s\n' "\$@" >> "$work/osslsigncode.argv"
exec "$osslsigncode" "\$@"
WRAP
chmod +x "$work/bin/osslsigncode"
echo "throwaway certificates: $(( $(date +%s) - start )) s"

# --- make dist with the certificate -----------------------------------------
mkdir "$work/tmp"
touch "$work/before"
sign_env=(PATH="$work/bin:$PATH" TMPDIR="$work/tmp")
env "${sign_env[@]}" make -C "$repo" --no-print-directory dist \
    SIGN_PFX="$work/signer.p12" SIGN_PASSWORD_FILE="$work/password" >"$work/make.out" 2>&1 &&
    status=0 || status=$?
check "make dist SIGN_PFX=... SIGN_PASSWORD_FILE=...: exit status 0" test "$status" -eq 0
check "make dist says the package is signed, in one line" \
    test "$(grep -c 'corvan.exe is signed (Authenticode, SHA-256)' "$work/make.out")" -eq 1
check "make dist says the signature is not timestamped" grep -qF "no timestamp" "$work/make.out"
[ "$status" -eq 0 ] || cat "$work/make.out" >&2
cp "$zip" "$work/signed.zip"

check "the password is not in make's output" lacks "$work/make.out" "$password"
check "osslsigncode was run, reading the password from its file" \
    grep -qxF -- "-readpass" "$work/osslsigncode.argv"
check "the password is on no command line of osslsigncode's" lacks "$work/osslsigncode.argv" "$password"
check "the build leaves no temporary file" test -z "$(ls -A "$work/tmp")"
# Any file the build wrote, in its folder or the package's.
mapfile -t written < <(find "$build" "$repo/dist" -type f -newer "$work/before")
leaks=$( ((${#written[@]} == 0)) || grep -lF -- "$password" "${written[@]}" || true)
check "the password is in no file the build wrote (${#written[@]} written)" test -z "$leaks"

# --- The signature -----------------------------------------------------------
mkdir "$work/pkg"
unzip -q "$work/signed.zip" corvan.exe -d "$work/pkg"
exe="$work/pkg/corvan.exe"
verify() { "$osslsigncode" verify -in "$1" "${@:2}" >"$work/verify.out" 2>&1; }
check "the signature verifies against the root CA alone" verify "$exe" -CAfile "$ca/root.pem"
check "the signature's digest is SHA-256" grep -qE '^Message digest algorithm *: SHA256' "$work/verify.out"
check "the signer is the certificate's subject" grep -qF "Subject: $publisher" "$work/verify.out"
check "the signature does not verify against an unrelated root" \
    fails verify "$exe" -CAfile "$ca/other_root.pem"
cp "$exe" "$work/changed.exe"
size=$(stat -c %s "$exe")
# One byte in the middle, inside the part the signature's digest covers.
printf '\x5a' | dd of="$work/changed.exe" bs=1 seek=$((size / 2)) conv=notrunc status=none
cmp -s "$exe" "$work/changed.exe" || printf '\xa5' | dd of="$work/changed.exe" bs=1 seek=$((size / 2)) conv=notrunc status=none
check "a changed byte fails the verification" fails verify "$work/changed.exe" -CAfile "$ca/root.pem"
"$osslsigncode" remove-signature -in "$exe" -out "$work/unsigned.exe" >/dev/null
check "without its signature corvan.exe is the reproducible unsigned build" cmp "$work/unsigned.exe" "$build/corvan.exe"
# The package test below runs on the signed package; the unsigned one
# must differ from it in corvan.exe and its checksum only.
unzip -q "$work/unsigned.zip" -d "$work/unsigned-pkg"
unzip -q "$work/signed.zip" -d "$work/signed-pkg"
check "... the one the unsigned package holds" cmp "$work/unsigned.exe" "$work/unsigned-pkg/corvan.exe"
check "the unsigned package's SHA256SUMS matches its corvan.exe" \
    bash -c 'cd "$1" && sha256sum --quiet -c SHA256SUMS' _ "$work/unsigned-pkg"
check "the signed and the unsigned package hold the same files, README.txt and LICENSE.txt alike" \
    bash -c 'test "$(unzip -Z1 "$1")" = "$(unzip -Z1 "$2")" && cmp -s "$3/README.txt" "$4/README.txt" &&
             cmp -s "$3/LICENSE.txt" "$4/LICENSE.txt"' \
    _ "$work/unsigned.zip" "$work/signed.zip" "$work/unsigned-pkg" "$work/signed-pkg"

# make-dist.py alone, as `make dist` runs it, into a folder of its own.
pack() {  # pack ENV...: runs make-dist.py with the environment given
    rm -rf "$work/packed"
    env -u SIGN_PFX -u SIGN_PASSWORD_FILE -u SIGN_TIMESTAMP_URL "$@" PATH="$work/bin:$PATH" \
        python3 "$repo/scripts/make-dist.py" --exe "$build/corvan.exe" --readme "$repo/README.md" --docs-dir "$repo/docs" \
        --license "$repo/LICENSE" --source-dir "$repo" --output "$work/packed/package.zip" >"$work/packed.out" 2>&1
}

# --- An RFC 3161 timestamp ----------------------------------------------------
# A time-stamping service of the test's own on the loopback interface: each
# request is answered by `openssl ts -reply`, signed by a certificate of the
# throwaway root.
python3 - "$ca" <<'PY' &
import http.server, os, subprocess, sys, tempfile
ca = sys.argv[1]
class Service(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        query = self.rfile.read(int(self.headers["Content-Length"]))
        with tempfile.TemporaryDirectory(dir=ca) as folder:
            with open(os.path.join(folder, "query"), "wb") as stream:
                stream.write(query)
            subprocess.run(["openssl", "ts", "-reply", "-config", "tsa.cnf", "-queryfile", os.path.join(folder, "query"),
                            "-signer", "tsa.pem", "-inkey", "tsa.key", "-out", os.path.join(folder, "reply")],
                           cwd=ca, check=True, capture_output=True)
            with open(os.path.join(folder, "reply"), "rb") as stream:
                reply = stream.read()
        self.send_response(200)
        self.send_header("Content-Type", "application/timestamp-reply")
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)
    def log_message(self, *args):
        pass
server = http.server.HTTPServer(("127.0.0.1", 0), Service)
with open(os.path.join(ca, "tsa.port.partial"), "w") as stream:
    stream.write(str(server.server_port))
os.replace(os.path.join(ca, "tsa.port.partial"), os.path.join(ca, "tsa.port"))
server.serve_forever()
PY
tsa_pid=$!
trap 'kill "$tsa_pid" 2>/dev/null || true; cleanup' EXIT
for _ in $(seq 100); do [ -s "$ca/tsa.port" ] && break; sleep 0.1; done
tsa_url="http://127.0.0.1:$(cat "$ca/tsa.port" 2>/dev/null)/"
pack SIGN_PFX="$work/signer.p12" SIGN_PASSWORD_FILE="$work/password" SIGN_TIMESTAMP_URL="$tsa_url" && status=0 || status=$?
check "SIGN_TIMESTAMP_URL: make-dist signs and packs" test "$status" -eq 0 -a -f "$work/packed/package.zip"
check "SIGN_TIMESTAMP_URL: make-dist says the package is timestamped" grep -qF "timestamped by $tsa_url" "$work/packed.out"
unzip -q "$work/packed/package.zip" corvan.exe -d "$work/timestamped"
# After the certificate has expired, only the timestamp proves the
# signature was made while it was valid.
expired=$(( $(date +%s) + 3 * 86400 ))
check "a timestamped signature still verifies after its certificate expired" \
    verify "$work/timestamped/corvan.exe" -CAfile "$ca/root.pem" -TSA-CAfile "$ca/root.pem" -time "$expired"
check "... by the service's RFC 3161 countersignature" grep -qF "Timestamp Server Signature verification: ok" "$work/verify.out"
check "an untimestamped signature does not verify after its certificate expired" \
    fails verify "$exe" -CAfile "$ca/root.pem" -time "$expired"
kill "$tsa_pid" 2>/dev/null || true

# --- Requests that must pack nothing ----------------------------------------
printf 'not-the-password\n' > "$work/wrong"
refusals=(
    "a wrong password|SIGN_PFX=$work/signer.p12 SIGN_PASSWORD_FILE=$work/wrong"
    "no password file|SIGN_PFX=$work/signer.p12"
    "a password file without a certificate|SIGN_PASSWORD_FILE=$work/password"
    "a missing certificate file|SIGN_PFX=$work/missing.p12 SIGN_PASSWORD_FILE=$work/password"
    "a time-stamping service that does not answer|SIGN_PFX=$work/signer.p12 SIGN_PASSWORD_FILE=$work/password SIGN_TIMESTAMP_URL=$tsa_url"
)
for refusal in "${refusals[@]}"; do
    what=${refusal%%|*}
    read -r -a assignments <<<"${refusal#*|}"
    pack "${assignments[@]}" && status=0 || status=$?
    check "$what: make-dist fails and packs nothing" test "$status" -ne 0 -a ! -e "$work/packed/package.zip"
    check "$what: the error names what is wrong, without the password" \
        bash -c 'grep -q "make-dist: " "$1" && ! grep -qF -- "$2" "$1" && ! grep -qF -- not-the-password "$1"' \
        _ "$work/packed.out" "$password"
done

echo "signing checks: $(( $(date +%s) - start )) s"

# --- The signed package as an administrator receives it ---------------------
"$repo/scripts/test-package.sh" "$build" "$work/signed.zip" || fail "the signed package's test"

if [ "$failures" -ne 0 ]; then
    echo "$0: $failures check(s) failed" >&2
    exit 1
fi
echo "$0: the signed package passed"

#!/bin/sh
# Remakes the 7z fixtures beside this script (needs 7z from p7zip-full).
# plain.7z: LZMA2, a file, a folder and a name outside ASCII.
# protected.7z: headers encrypted with the password "secret".
# encrypted.7z: names in clear, the data encrypted with the password "secret".
# crc.7z: stored (Copy) and then one byte of the file's data flipped, so that
# only the checksum at the entry's end tells the damage.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/src/sub"
printf 'hello from seven zip\n' > "$work/src/readme.txt"
printf 'unicode name\n' > "$work/src/sub/ünï.txt"
cd "$work/src"
rm -f "$here/plain.7z" "$here/protected.7z" "$here/encrypted.7z" "$here/crc.7z"
LANG=C.UTF-8 7z a -t7z -m0=lzma2 -mx=9 "$here/plain.7z" readme.txt sub >/dev/null
7z a -t7z -psecret -mhe=on "$here/protected.7z" readme.txt >/dev/null
7z a -t7z -psecret "$here/encrypted.7z" readme.txt >/dev/null
7z a -t7z -m0=Copy "$here/crc.7z" readme.txt >/dev/null
python3 - "$here/crc.7z" <<'PY'
import sys
p = sys.argv[1]
b = bytearray(open(p, 'rb').read())
b[b.find(b'hello')] ^= 0x20
open(p, 'wb').write(b)
PY

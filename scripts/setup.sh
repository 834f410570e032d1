#!/usr/bin/env bash
# Installs what the build and the tests need (Debian 12), then configures and
# builds into build/. Safe to run again: it installs only what is missing and
# rebuilds only what changed.
set -euo pipefail
cd "$(dirname "$0")/.."
# ccache hits across checkouts of the same tree in other folders.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1

PACKAGES=(
  # toolchain
  cmake ninja-build g++ pkg-config ccache clang-16 libclang-rt-16-dev
  # test and benchmark frameworks
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  # libraries
  librust-blake3-dev libsodium-dev libargon2-dev libssl-dev libzstd-dev libb2-dev
  libsqlite3-dev libicu-dev libfmt-dev libsecret-1-dev libarchive-dev zlib1g-dev
  libqrencode-dev libcurl4-openssl-dev libssh2-1-dev libmariadb-dev libasio-dev
  libavahi-client-dev
  # test-time services and tools (chromium: the web view's browser test)
  dbus gnome-keyring libsecret-tools chromium b3sum
  # invitation QR images rendered and read back by their tests
  librsvg2-bin zbar-tools
  # the device link's interoperability test: an independent Noise implementation
  python3-dissononce
  # LAN discovery: the mDNS responder, and a second browser for its tests
  avahi-daemon avahi-utils python3-zeroconf
  # the two-device tests: network namespaces and a veth pair (cli/tests/two_devices.sh)
  iproute2
  # the file transfer benchmark's comparison (bench/transfer_bench.sh)
  rsync
  # XML of the S3 and WebDAV backup targets' listings
  libxml2-dev
  # the WebDAV backup target's tests: Apache with mod_dav
  apache2
  # the MySQL store's tests run their own MariaDB server
  mariadb-server
  # FTP and SFTP backup targets: the SSH client library, and the servers
  # their tests start themselves
  libssh-dev
  vsftpd
  openssh-server
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" != 0 ]; then SUDO=sudo; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The S3 and WebDAV backup targets' tests run these npm servers, and the
# MS SQL Server target's tests check their scripted server with tedious, a
# TDS client written apart from ours; at fixed versions, outside the tree
# (Node and npm come with the machine).
NPM_DIR=${KESTRIN_TEST_NPM:-/opt/kestrin-test/npm}
NPM_PACKAGES=(s3rver@3.7.1 webdav-server@2.6.3 tedious@19.2.2)
npm_missing=()
for p in "${NPM_PACKAGES[@]}"; do
  name=${p%@*} version=${p##*@}
  json="$NPM_DIR/node_modules/$name/package.json"
  if ! [ -f "$json" ] || ! grep -q "\"version\": \"$version\"" "$json"; then npm_missing+=("$p"); fi
done
if ((${#npm_missing[@]})); then
  command -v npm >/dev/null 2>&1 || { echo "setup: npm is needed for ${npm_missing[*]}" >&2; exit 1; }
  echo "setup: installing ${npm_missing[*]} into $NPM_DIR"
  mkdir -p "$NPM_DIR"
  npm install --prefix "$NPM_DIR" --no-audit --no-fund "${NPM_PACKAGES[@]}"
fi

# The SFTP store's tests log in as this user, with this password, to an sshd
# they start themselves on 127.0.0.1 (SFTP only, chrooted into a temporary
# folder); no other service accepts it (its shell is nologin).
if [ "$(id -u)" = 0 ]; then
  if ! id kestrin-sftp >/dev/null 2>&1; then
    useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin kestrin-sftp
  fi
  if ! grep -q '^kestrin-sftp:\$' /etc/shadow; then
    echo 'kestrin-sftp:kestrin-sftp-test' | chpasswd
  fi
fi

BUILD_TYPE=${KESTRIN_BUILD_TYPE:-RelWithDebInfo}
launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
if [ ! -f build/build.ninja ]; then
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE="$BUILD_TYPE" "${launcher[@]}"
fi
cmake --build build

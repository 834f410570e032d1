#!/usr/bin/env bash
# Backup benchmark of the server target kinds other than SFTP: a vault of
# about 630 MB in some 65 files (30 random files of 20 MiB captured by a
# one-shot scan) is backed up, encrypted, to a server on 127.0.0.1 that the
# script starts, twice: a first run and a second one with nothing changed.
# Ours goes through the built programs as a user runs them (a running
# `watch`, the target set with `set_remotes`, its secret in a private Secret
# Service, each run started with `kestrin-cli backup-start` and timed until
# the job wrote its history line). Beside it, in the same round, `rclone
# sync` copies the same vault folder to the same server, twice. Kinds:
#   s3      s3rver (from /opt/kestrin-test/npm), rclone's s3 with provider Other
#   webdav  Apache with mod_dav over plain HTTP, rclone's webdav
#   ftps    vsftpd with explicit TLS (anonymous, pinned certificate), rclone's
#           ftp with explicit TLS
# Each round uses fresh remote folders; the figures are the medians of the
# rounds, with the load average at each.
#
# Usage: bench/remote_targets_bench.sh [kinds] [rounds] [files] [MiB per file]
#   kinds: a comma-separated list (default s3,webdav,ftps)
# Runs as root (Apache's workers run as www-data); installs rclone from
# Debian when missing (for this benchmark only); needs a configured build/.
# Work files go under $KESTRIN_BENCH_DIR (default build/) and are removed at
# the end.
set -euo pipefail
cd "$(dirname "$0")/.."
KINDS=${1:-s3,webdav,ftps}
ROUNDS=${2:-3}
FILES=${3:-30}
MIB=${4:-20}

if [ "$(id -u)" != 0 ]; then
  echo "remote_targets_bench: run as root (Apache's workers run as www-data)" >&2
  exit 1
fi
if [ "${KESTRIN_SECRET_SERVICE:-}" != private ]; then
  exec platform/tests/with_secret_service.sh "$PWD/bench/remote_targets_bench.sh" "$@"
fi
command -v rclone >/dev/null 2>&1 ||
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends rclone
# shellcheck source=bench/remote_bench_lib.sh
. bench/remote_bench_lib.sh
bench_start targets
NPM=${KESTRIN_TEST_NPM:-/opt/kestrin-test/npm}/node_modules
USER_NAME=kestrin
PASSWORD=kestrin-bench

make_vault
start_watch

# ---- the servers: each sets its kind's PORT_<kind> --------------------------------------------

start_s3() {
  local dir="$WORK/s3" line _
  mkdir -p "$dir/data"
  # Its listing tokens are DES-encrypted, which Node's OpenSSL 3 keeps in
  # the legacy provider.
  node --openssl-legacy-provider "$NPM/s3rver/bin/s3rver.js" -d "$dir/data" -a 127.0.0.1 \
    -p 0 --configure-bucket kestrin >"$dir/out.log" 2>"$dir/err.log" &
  BENCH_PIDS+=($!)
  for _ in $(seq 1 3000); do
    line=$(grep -m1 'listening on' "$dir/out.log" || true)
    [ -n "$line" ] && break
    sleep 0.02
  done
  PORT_s3=$(grep -o '[0-9]*$' <<<"$line")
  S3_DATA="$dir/data/kestrin"
}

start_webdav() {
  local d="$WORK/apache" m=/usr/lib/apache2/modules/ mod
  mkdir -p "$d/dav" "$d/run" "$d/www"
  # Apache's workers run as www-data: they pass through to the served
  # folder and the password file.
  chmod 711 "$WORK" "$d"
  chown 33:33 "$d/dav" "$d/run"
  printf '%s:{SHA}%s\n' "$USER_NAME" "$(printf %s "$PASSWORD" | openssl dgst -sha1 -binary | base64)" \
    >"$d/htpasswd"
  chmod 644 "$d/htpasswd"
  PORT_webdav=$(free_port)
  {
    echo "ServerName 127.0.0.1"
    echo "Listen 127.0.0.1:$PORT_webdav"
    echo "PidFile $d/run/httpd.pid"
    echo "DefaultRuntimeDir $d/run"
    echo "ErrorLog $d/error.log"
    echo "LogLevel warn"
    for mod in mpm_event authz_core authn_core authn_file auth_basic authz_user alias dav dav_fs; do
      echo "LoadModule ${mod}_module $m/mod_$mod.so"
    done
    echo "User www-data"
    echo "Group www-data"
    echo "DocumentRoot $d/www"
    echo "DavLockDB $d/run/davlock"
    echo "Alias /dav $d/dav"
    echo "<Directory $d/dav>"
    echo "  Dav On"
    echo "  AuthType Basic"
    echo "  AuthName kestrin-bench"
    echo "  AuthBasicProvider file"
    echo "  AuthUserFile $d/htpasswd"
    echo "  Require valid-user"
    echo "</Directory>"
  } >"$d/httpd.conf"
  /usr/sbin/apache2 -f "$d/httpd.conf" -DFOREGROUND >"$d/stdout.log" 2>"$d/stderr.log" &
  BENCH_PIDS+=($!)
  wait_port "$PORT_webdav"
  DAV_DATA="$d/dav"
}

start_ftps() {
  local d="$WORK/vsftpd"
  mkdir -p "$d/root/data" "$d/empty"
  chmod 755 "$d"
  chown ftp: "$d/root/data"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
    -subj /CN=localhost -keyout "$d/key.pem" -out "$d/cert.pem" >/dev/null 2>&1
  FTPS_PIN=$(openssl x509 -in "$d/cert.pem" -noout -fingerprint -sha256 | cut -d= -f2)
  PORT_ftps=$(free_port)
  cat >"$d/vsftpd.conf" <<EOF
listen=YES
listen_ipv6=NO
listen_address=127.0.0.1
listen_port=$PORT_ftps
background=NO
background=NO
anonymous_enable=YES
no_anon_password=YES
local_enable=NO
write_enable=YES
anon_upload_enable=YES
anon_mkdir_write_enable=YES
anon_other_write_enable=YES
anon_umask=022
anon_root=$d/root
secure_chroot_dir=$d/empty
pasv_enable=YES
connect_from_port_20=NO
seccomp_sandbox=NO
ssl_enable=YES
allow_anon_ssl=YES
force_anon_logins_ssl=YES
force_anon_data_ssl=YES
require_ssl_reuse=YES
ssl_tlsv1=YES
ssl_ciphers=HIGH
rsa_cert_file=$d/cert.pem
rsa_private_key_file=$d/key.pem
EOF
  /usr/sbin/vsftpd "$d/vsftpd.conf" >"$d/out.log" 2>&1 &
  BENCH_PIDS+=($!)
  wait_port "$PORT_ftps"
  FTPS_DATA="$d/root/data"
}

# ---- per kind: our target's fields and secret, rclone's remote, the folder ---------------------

# A target of its own for each kind and round: a state file of one kind's
# target names no catalog on another's server.
kind_target() { target_id $((100 * $1 + $2)); }

# target_json <kind> <kind's number> <round>
target_json() {
  local kind=$1 r=$3 id fields kind_id=$1
  id=$(kind_target "$2" "$r")
  case $kind in
    s3)
      store_secret "$id" secret_key S3RVER
      fields="{\"url\":\"http://127.0.0.1:$PORT_s3\",\"bucket\":\"kestrin\",\"access_key\":\"S3RVER\",\"folder\":\"/ours$r/\",\"timeout\":\"60\"}"
      ;;
    webdav)
      store_secret "$id" password "$PASSWORD"
      fields="{\"url\":\"http://127.0.0.1:$PORT_webdav/dav\",\"user\":\"$USER_NAME\",\"folder\":\"ours$r\",\"timeout\":\"60\"}"
      ;;
    ftps)
      kind_id=ftp
      store_secret "$id" password anonymous
      fields="{\"host\":\"127.0.0.1\",\"security\":\"ftps\",\"port\":\"$PORT_ftps\",\"user\":\"anonymous\",\"folder\":\"/data/ours$r\",\"tls_pin\":\"$FTPS_PIN\",\"timeout\":\"60\"}"
      ;;
  esac
  echo "{\"id\":\"$id\",\"name\":\"bench $kind $r\",\"kind\":\"$kind_id\",\"fields\":$fields,\"encrypt\":true,\"enabled\":true}"
}

# rclone's remote; a value with a colon is quoted.
rclone_remote() {
  case $1 in
    s3)
      echo ":s3,provider=Other,endpoint='http://127.0.0.1:$PORT_s3',access_key_id=S3RVER,secret_access_key=S3RVER:kestrin/rclone$2"
      ;;
    webdav)
      echo ":webdav,url='http://127.0.0.1:$PORT_webdav/dav',user=$USER_NAME,pass=$(rclone obscure "$PASSWORD"):rclone$2"
      ;;
    ftps)
      echo ":ftp,host=127.0.0.1,port=$PORT_ftps,user=anonymous,pass=$(rclone obscure anonymous),explicit_tls=true,no_check_certificate=true:data/rclone$2"
      ;;
  esac
}

# rclone_sync <remote>: the vault folder to it. The machine's CA bundle for
# AWS clients names no transport rclone's S3 client can take; loopback HTTP
# needs none.
rclone_sync() {
  env -u AWS_CA_BUNDLE rclone sync --config /dev/null "$WORK/vault" "$1" >/dev/null 2>"$WORK/rclone.log" ||
    { cat "$WORK/rclone.log" >&2; exit 1; }
}

# Where the server keeps a round's folder of ours.
remote_dir() {
  case $1 in
    s3) echo "$S3_DATA" ;;
    webdav) echo "$DAV_DATA" ;;
    ftps) echo "$FTPS_DATA" ;;
  esac
}

# ---- the rounds ---------------------------------------------------------------------------------
IFS=, read -r -a kind_list <<<"$KINDS"
for kind in "${kind_list[@]}"; do
  case $kind in
    s3 | webdav | ftps) "start_$kind" ;;
    *)
      echo "unknown kind: $kind" >&2
      exit 2
      ;;
  esac
done

for k in "${!kind_list[@]}"; do
  kind=${kind_list[$k]}
  remotes=()
  for r in $(seq 1 "$ROUNDS"); do remotes+=("$(target_json "$kind" "$k" "$r")"); done
  set_targets "[$(IFS=,; echo "${remotes[*]}")]"
  for r in $(seq 1 "$ROUNDS"); do
    T[load_${kind}_$r]=$(load)
    T[${kind}_ours1_$r]=$(ours_run "$(kind_target "$k" "$r")")
    T[${kind}_ours2_$r]=$(ours_run "$(kind_target "$k" "$r")")
    remote=$(rclone_remote "$kind" "$r")
    t0=$(now)
    rclone_sync "$remote"
    t1=$(now)
    rclone_sync "$remote"
    t2=$(now)
    T[${kind}_rclone1_$r]=$(elapsed "$t0" "$t1")
    T[${kind}_rclone2_$r]=$(elapsed "$t1" "$t2")
    echo "$kind round $r (load ${T[load_${kind}_$r]}): ours ${T[${kind}_ours1_$r]} /" \
      "${T[${kind}_ours2_$r]} s, rclone ${T[${kind}_rclone1_$r]} / ${T[${kind}_rclone2_$r]} s"
    rm -rf "$(remote_dir "$kind")/rclone$r"
  done
  echo "$kind: uploaded by ours (round 1): $(du -sb "$(remote_dir "$kind")/ours1" | cut -f1) bytes"
  print_medians "${kind}_ours:$kind ours" "${kind}_rclone:$kind rclone"
  echo "$kind ours/rclone: first $(ratio "$(median "${kind}_ours1")" "$(median "${kind}_rclone1")")," \
    "second $(ratio "$(median "${kind}_ours2")" "$(median "${kind}_rclone2")")"
done

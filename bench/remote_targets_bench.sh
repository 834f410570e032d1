#!/usr/bin/env bash
# Backup benchmark of the server target kinds other than SFTP: a vault of
# about 630 MB in some 65 files (30 random files of 20 MiB captured by a
# one-shot scan) is backed up, encrypted, to a server on 127.0.0.1 that the
# script starts, twice: a first run and a second one with nothing changed.
# Ours goes through the built programs as a user runs them (a running
# `watch`, the target set with `set_remotes`, its secret in a private Secret
# Service, each run started with `kestrin-cli backup-start` and timed until
# the job wrote its history line). Beside it, in the same round, a peer
# writes the same vault to the same server. Kinds:
#   s3      s3rver (from /opt/kestrin-test/npm); peer: rclone sync, s3 with
#           provider Other
#   webdav  Apache with mod_dav over plain HTTP; peer: rclone sync, webdav
#   ftps    vsftpd with explicit TLS (anonymous, self-signed certificate that
#           ours pins); peer: rclone sync, ftp with explicit TLS
#   mariadb MariaDB with TLS (self-signed certificate that ours pins), a
#           "mysql" target; peer: mariadb-import of the vault's files, cut
#           into rows as ours cuts objects, into a table of the same shape
#           (LOAD DATA LOCAL over TLS, one statement, so it runs once a round)
# Each round uses fresh remote folders or tables; the figures are the medians
# of the rounds, with the load average at each, and the ratio of the rates
# (the peer's time over ours: both write the same vault).
#
# Usage: bench/remote_targets_bench.sh [kinds] [rounds] [files] [MiB per file]
#   kinds: a comma-separated list (default s3,webdav,ftps,mariadb)
# Runs as root (Apache's workers run as www-data, mariadbd runs as root).
# Needs the Debian packages rclone (installed here when missing, for this
# benchmark only), apache2, vsftpd, mariadb-server and mariadb-client
# (mariadb-import), openssl, python3, nodejs with s3rver under
# /opt/kestrin-test/npm (scripts/setup.sh), and a configured build/.
# Work files go under $KESTRIN_BENCH_DIR (default build/) and are removed at
# the end.
set -euo pipefail
cd "$(dirname "$0")/.."
KINDS=${1:-s3,webdav,ftps,mariadb}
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

# db_sql <statements>: run as the bench user over TCP with TLS; tab-separated
# rows without a header.
db_sql() {
  mariadb --no-defaults --host=127.0.0.1 --port="$PORT_mariadb" --user="$USER_NAME" \
    --password="$PASSWORD" --ssl --batch --skip-column-names kestrin -e "$1"
}

# A server with the distribution's defaults (packet limit 16 MiB, buffer pool
# 128 MiB) and folders of its own for data, temporary files and socket; TLS
# with a self-signed certificate; a user with a password who owns the
# database kestrin.
start_mariadb() {
  local d="$WORK/mariadb" pid _
  mkdir -p "$d/tmp"
  chmod 700 "$d/tmp"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
    -subj /CN=localhost -keyout "$d/key.pem" -out "$d/cert.pem" >/dev/null 2>&1
  MARIADB_PIN=$(openssl x509 -in "$d/cert.pem" -noout -fingerprint -sha256 | cut -d= -f2)
  printf '%s\n' "CREATE DATABASE kestrin;" \
    "CREATE USER '$USER_NAME'@'127.0.0.1' IDENTIFIED BY '$PASSWORD';" \
    "GRANT ALL ON kestrin.* TO '$USER_NAME'@'127.0.0.1';" >"$d/init.sql"
  if ! mariadb-install-db --no-defaults --datadir="$d/data" --tmpdir="$d/tmp" --user=root \
    --auth-root-authentication-method=socket --skip-test-db >"$d/install.log" 2>&1; then
    tail -n 20 "$d/install.log" >&2
    exit 1
  fi
  PORT_mariadb=$(free_port)
  /usr/sbin/mariadbd --no-defaults --datadir="$d/data" --user=root --tmpdir="$d/tmp" \
    --bind-address=127.0.0.1 --port="$PORT_mariadb" --socket="$d/s.sock" \
    --pid-file="$d/mariadbd.pid" --log-error="$d/error.log" --skip-name-resolve \
    --ssl-cert="$d/cert.pem" --ssl-key="$d/key.pem" --init-file="$d/init.sql" \
    >"$d/server.log" 2>&1 &
  pid=$!
  BENCH_PIDS+=("$pid")
  # Ready when the bench user signs in (at most ~60 s).
  for _ in $(seq 1 600); do
    db_sql 'SELECT 1' >/dev/null 2>&1 && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "mariadbd did not answer; its log:" >&2
  tail -n 20 "$d/error.log" >&2
  exit 1
}

# The peer's input, made once before the rounds: the vault's files as rows
# of LOAD DATA's text format, cut as ours cuts an object (the chunk follows
# from the server's packet limit), and what a table loaded from it holds.
make_mariadb_rows() {
  local limit chunk
  limit=$(db_sql 'SELECT @@max_allowed_packet')
  chunk=$((limit - 65536 < 4194304 ? limit - 65536 : 4194304))
  MARIADB_ROWS="$WORK/mariadb/rows.txt"
  MARIADB_EXPECT=$(python3 bench/load_data_rows.py "$WORK/vault" "$chunk" "$MARIADB_ROWS")
}

# mariadb_import <round>: the rows into table peer<round>, made beforehand
# with the statement the "mysql" store makes its table with. mariadb-import
# names the table after the file.
mariadb_import() {
  local file="$WORK/mariadb/peer$1.txt"
  ln -f "$MARIADB_ROWS" "$file"
  mariadb-import --no-defaults --local --host=127.0.0.1 --port="$PORT_mariadb" \
    --user="$USER_NAME" --password="$PASSWORD" --ssl --default-character-set=binary \
    --columns=k,v kestrin "$file" >/dev/null 2>"$WORK/import.log" ||
    { cat "$WORK/import.log" >&2; exit 1; }
  rm -f "$file"
}

mariadb_table() {
  db_sql "CREATE TABLE \`$1\` (k VARCHAR(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin PRIMARY KEY,
    v LONGBLOB NOT NULL, created DATETIME(6) NOT NULL DEFAULT CURRENT_TIMESTAMP(6)) ENGINE=InnoDB"
}

# mariadb_check <round>: the imported table holds the vault's bytes.
mariadb_check() {
  local got
  got=$(db_sql "SELECT COUNT(*), SUM(OCTET_LENGTH(v)), SUM(CRC32(v)) FROM peer$1" | tr '\t' ' ')
  if [ "$got" != "$MARIADB_EXPECT" ]; then
    echo "mariadb-import round $1: the table holds $got (rows, bytes, CRC-32 sum)," \
      "the vault $MARIADB_EXPECT" >&2
    exit 1
  fi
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
    mariadb)
      kind_id=mysql
      store_secret "$id" password "$PASSWORD"
      fields="{\"host\":\"127.0.0.1\",\"port\":\"$PORT_mariadb\",\"database\":\"kestrin\",\"user\":\"$USER_NAME\",\"table\":\"ours$r\",\"tls_pin\":\"$MARIADB_PIN\",\"timeout\":\"60\"}"
      ;;
  esac
  echo "{\"id\":\"$id\",\"name\":\"bench $kind $r\",\"kind\":\"$kind_id\",\"fields\":$fields,\"encrypt\":true,\"enabled\":true}"
}

# rclone's remote; a value with a colon is quoted. Over FTPS rclone keeps to
# TLS 1.2: its client resumes the control connection's TLS 1.3 session on each
# data connection, and vsftpd refuses that resumption ("binder does not
# verify") and ends the transfer; rclone's disable_tls13 is its setting for
# such servers. The server stays as configured, session reuse required.
rclone_remote() {
  case $1 in
    s3)
      echo ":s3,provider=Other,endpoint='http://127.0.0.1:$PORT_s3',access_key_id=S3RVER,secret_access_key=S3RVER:kestrin/rclone$2"
      ;;
    webdav)
      echo ":webdav,url='http://127.0.0.1:$PORT_webdav/dav',user=$USER_NAME,pass=$(rclone obscure "$PASSWORD"):rclone$2"
      ;;
    ftps)
      echo ":ftp,host=127.0.0.1,port=$PORT_ftps,user=anonymous,pass=$(rclone obscure anonymous),explicit_tls=true,no_check_certificate=true,disable_tls13=true:data/rclone$2"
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
    s3 | webdav | ftps | mariadb) "start_$kind" ;;
    *)
      echo "unknown kind: $kind" >&2
      exit 2
      ;;
  esac
done
case ",$KINDS," in *,mariadb,*) make_mariadb_rows ;; esac

# peer_round <kind> <round>: the peer's first and second run, as
# T[<kind>_peer1_<round>] and T[<kind>_peer2_<round>]; mariadb-import has no
# run that finds the rows already there, so its second is "-".
peer_round() {
  local kind=$1 r=$2 remote t0 t1 t2
  if [ "$kind" = mariadb ]; then
    mariadb_table "peer$r"
    t0=$(now)
    mariadb_import "$r"
    t1=$(now)
    T[${kind}_peer1_$r]=$(elapsed "$t0" "$t1")
    T[${kind}_peer2_$r]=-
    mariadb_check "$r"
    db_sql "DROP TABLE peer$r"
    return
  fi
  remote=$(rclone_remote "$kind" "$r")
  t0=$(now)
  rclone_sync "$remote"
  t1=$(now)
  rclone_sync "$remote"
  t2=$(now)
  T[${kind}_peer1_$r]=$(elapsed "$t0" "$t1")
  T[${kind}_peer2_$r]=$(elapsed "$t1" "$t2")
  rm -rf "$(remote_dir "$kind")/rclone$r"
}

# The bytes ours wrote in round 1.
ours_bytes() {
  if [ "$1" = mariadb ]; then
    db_sql "SELECT SUM(OCTET_LENGTH(v)) FROM ours1"
  else
    du -sb "$(remote_dir "$1")/ours1" | cut -f1
  fi
}

for k in "${!kind_list[@]}"; do
  kind=${kind_list[$k]}
  peer=rclone
  [ "$kind" = mariadb ] && peer=mariadb-import
  remotes=()
  for r in $(seq 1 "$ROUNDS"); do remotes+=("$(target_json "$kind" "$k" "$r")"); done
  set_targets "[$(IFS=,; echo "${remotes[*]}")]"
  for r in $(seq 1 "$ROUNDS"); do
    T[load_${kind}_$r]=$(load)
    T[${kind}_ours1_$r]=$(ours_run "$(kind_target "$k" "$r")")
    T[${kind}_ours2_$r]=$(ours_run "$(kind_target "$k" "$r")")
    peer_round "$kind" "$r"
    echo "$kind round $r (load ${T[load_${kind}_$r]}): ours ${T[${kind}_ours1_$r]} /" \
      "${T[${kind}_ours2_$r]} s, $peer ${T[${kind}_peer1_$r]} / ${T[${kind}_peer2_$r]} s"
  done
  line="$kind: written by ours (round 1): $(ours_bytes "$kind") bytes"
  [ "$kind" = mariadb ] && line+=", by mariadb-import: $(cut -d' ' -f2 <<<"$MARIADB_EXPECT") bytes"
  echo "$line"
  print_medians "${kind}_ours:$kind ours" "${kind}_peer:$kind $peer"
  # Both write the same vault: the ratio of the rates is the peer's time
  # over ours.
  line="$kind ours' rate / $peer's: first $(ratio "$(median "${kind}_peer1")" "$(median "${kind}_ours1")")"
  [ "$kind" != mariadb ] &&
    line+=", second $(ratio "$(median "${kind}_peer2")" "$(median "${kind}_ours2")")"
  echo "$line"
done

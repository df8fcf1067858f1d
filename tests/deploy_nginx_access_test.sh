#!/usr/bin/env bash
# Restricted folders behind the shipped nginx, on loopback, both ways:
# the server checking credentials itself (deploy/nginx.conf), and nginx
# asking the server's /_auth (deploy/nginx-auth-request.conf in place of its
# /data/ location). A restricted answer must never come from the cache for
# another reader; zezavu get reads with a .netrc and with a token over TLS;
# a brute-force loop is refused; no password or token reaches a log.
# Everything started here is stopped by its PID.
#
# usage: deploy_nginx_access_test.sh ZEZAVU SOURCE_DIR
set -euo pipefail
zezavu=$1
src=$2
for tool in nginx openssl curl python3; do
  command -v "$tool" > /dev/null || { echo "SKIP: $tool is not installed" >&2; exit 77; }
done
work=$(mktemp -d /tmp/zezavu-nginx-access-XXXXXX)
pids=()
nginx_pids=()
cleanup() {
  for p in "${nginx_pids[@]}"; do kill -QUIT "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap "exit 1" TERM INT
fail() { echo "FAIL: $*" >&2; for f in "$work"/*.log; do echo "== $f" >&2; tail -5 "$f" >&2; done; exit 1; }

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
port=$(free_port); https=$(free_port); https2=$(free_port); http=$(free_port); http2=$(free_port)

# A public table and a restricted one; alice may read team/, bob may not.
alice_pw='alice-Pa55-word'
bob_pw='bob-Pa55-word'
mkdir -p "$work/data/team"
printf 'x,y\n1,2\n' > "$work/data/pub.csv"
printf 'x,y\n3,4\n' > "$work/data/team/a.csv"
printf 'read alice\n' > "$work/data/team/_access"
printf '%s\n' "$alice_pw" | "$zezavu" passwd "$work/users" alice 2> /dev/null
printf '%s\n' "$bob_pw" | "$zezavu" passwd "$work/users" bob 2> /dev/null
token=$("$zezavu" token "$work/tokens" alice --days 1)
grep -q "$alice_pw" "$work/users" && fail "the password file holds a password"
grep -q "$token" "$work/tokens" && fail "the tokens file holds a token"

"$zezavu" serve --no-demo --bind 127.0.0.1 --port "$port" --trust-proxy --max-age 300 \
  --access --users "$work/users" --tokens "$work/tokens" "$work/data" >> "$work/server.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do curl -sf "http://127.0.0.1:$port/healthz" > /dev/null && break; sleep 0.05; done

openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost -addext "subjectAltName=IP:127.0.0.1" \
  -keyout "$work/key.pem" -out "$work/cert.pem" 2> /dev/null
mkdir -p "$work/cache" "$work/cache2" "$work/temp"
configure() {  # name https http cache
  sed -e "s#^user .*;#user $(id -un);#" \
      -e "s#^pid .*;#pid $work/$1.pid;#" \
      -e "s#^error_log .*;#error_log $work/$1-error.log warn;#" \
      -e "s#access_log .*;#access_log $work/$1-access.log;#" \
      -e "s#/var/cache/nginx/zezavu#$work/$4#" \
      -e "s#127.0.0.1:8081#127.0.0.1:$port#; /127.0.0.1:8082/d" \
      -e "s#listen 80;#listen 127.0.0.1:$3;#; s#listen 443 ssl;#listen 127.0.0.1:$2 ssl;#" \
      -e "s#/etc/ssl/zezavu/#$work/#" \
      -e "s#rate=100r/s#rate=100000r/s#" \
      -e "s#^http {#http {\n    proxy_temp_path $work/temp/$1;\n    client_body_temp_path $work/temp/$1-body;#" \
      "$src/deploy/nginx.conf"
}
start_nginx() {  # name
  nginx -t -q -c "$work/$1.conf" -e "$work/$1-error.log" || fail "nginx refuses $1.conf"
  nginx -c "$work/$1.conf" -e "$work/$1-error.log"
  for _ in $(seq 100); do [ -s "$work/$1.pid" ] && break; sleep 0.05; done
  nginx_pids+=("$(cat "$work/$1.pid")")
}
configure nginx "$https" "$http" cache > "$work/nginx.conf"
# The second way: the /data/ location replaced by those of the snippet.
configure nginx-auth "$https2" "$http2" cache2 | python3 -c '
import sys
conf = sys.stdin.read()
snippet = open(sys.argv[1]).read()
snippet = "\n".join(l for l in snippet.splitlines() if not l.startswith("#")).strip("\n") + "\n"
start = conf.index("        location /data/ {")
end = conf.index("\n        }\n", start) + len("\n        }\n")
sys.stdout.write(conf[:start] + snippet + conf[end:])
' "$src/deploy/nginx-auth-request.conf" > "$work/nginx-auth.conf"
chmod -R a+rX "$work"
start_nginx nginx
start_nginx nginx-auth

status() { curl -sk --max-time 20 -o /dev/null -w '%{http_code}' "$@"; }
cache_status() { curl -sk --max-time 20 -D - -o /dev/null "$@" | tr -d '\r' | sed -n 's/^X-Cache-Status: //ip'; }

for base in "https://127.0.0.1:$https/data" "https://127.0.0.1:$https2/data"; do
  echo "through $base"
  # Paths by reader: 401 without or with a wrong credential, 403 for bob,
  # 200 for alice; a missing dataset as a restricted one.
  for p in team/a.csv team/a.csv.dds team/a.csv.dat team/a.csv.csv team/a.csv.html team/none.csv.dds team/_access; do
    [ "$(status "$base/$p")" = 401 ] || fail "$p without a credential: not 401"
    [ "$(status -H 'X-Remote-User: alice' "$base/$p")" = 401 ] || fail "$p with a made-up X-Remote-User: not 401"
    [ "$(status -u "bob:$bob_pw" "$base/$p")" = 403 ] || fail "$p for bob: not 403"
  done
  # One wrong password only: a few more and the address is refused (429).
  [ "$(status -u "alice:wrong" "$base/team/a.csv.dds")" = 401 ] || fail "a wrong password: not 401"
  curl -sk -D - -o /dev/null "$base/team/a.csv.dds" | tr -d '\r' | grep -qi '^WWW-Authenticate: Basic realm="zezavu"' ||
    fail "a 401 without its challenge"
  for p in team/a.csv team/a.csv.dds team/a.csv.dat team/a.csv.csv team/a.csv.html; do
    [ "$(status -u "alice:$alice_pw" "$base/$p")" = 200 ] || fail "$p for alice: not 200"
    [ "$(status -H "Authorization: Bearer $token" "$base/$p")" = 200 ] || fail "$p with alice's token: not 200"
  done
  [ "$(status -u "alice:$alice_pw" "$base/team/none.csv.dds")" = 403 ] || fail "a missing dataset for alice: not 403"
  curl -sk -u "alice:$alice_pw" "$base/catalog.json" | grep -q '"name": "team/a.csv"' || fail "alice's catalogue lacks team/a.csv"
  curl -sk "$base/catalog.json" | grep -q 'team/a.csv' && fail "the anonymous catalogue lists team/a.csv"

  # The cache: alice's answers are never kept nor handed out; a public
  # answer still is.
  for _ in 1 2 3; do
    s=$(cache_status -u "alice:$alice_pw" "$base/team/a.csv.dds?x")
    [ "$s" = BYPASS ] || fail "alice's answer has cache status '$s'"
  done
  [ "$(status "$base/team/a.csv.dds?x")" = 401 ] || fail "a cached restricted answer reached the anonymous"
  [ "$(status -u "bob:$bob_pw" "$base/team/a.csv.dds?x")" = 403 ] || fail "a cached restricted answer reached bob"
  cache_status "$base/pub.csv.dds" > /dev/null
  [ "$(cache_status "$base/pub.csv.dds")" = HIT ] || fail "public answers are no longer cached"
done
base="https://127.0.0.1:$https/data"

# zezavu get: a .netrc, a token from the environment and from a file.
printf 'machine 127.0.0.1\nlogin alice\npassword %s\n' "$alice_pw" > "$work/netrc"
chmod 600 "$work/netrc"
NETRC="$work/netrc" "$zezavu" get --ca-cert "$work/cert.pem" "$base/team/a.csv.dds" | grep -q 'Dataset' ||
  fail "zezavu get with a .netrc"
ZEZAVU_TOKEN=$token "$zezavu" get --ca-cert "$work/cert.pem" "$base/team/a.csv.dat" | grep -q '3' ||
  fail "zezavu get with ZEZAVU_TOKEN"
printf '%s\n' "$token" > "$work/token"
"$zezavu" get --ca-cert "$work/cert.pem" --token-file "$work/token" "$base/team/a.csv.csv" | grep -q '3' ||
  fail "zezavu get --token-file"
printf 'machine 127.0.0.1 login alice password not-%s\n' "$alice_pw" > "$work/netrc"
if NETRC="$work/netrc" "$zezavu" get --ca-cert "$work/cert.pem" "$base/team/a.csv.dds" > "$work/get.out" 2> "$work/get.err"; then
  fail "zezavu get with a wrong password succeeded"
fi
grep -q "$alice_pw" "$work/get.out" "$work/get.err" && fail "zezavu get printed the password"

# A brute-force loop from one address is refused (429) past a few tries.
refused=0
for i in $(seq 20); do
  [ "$(status -u "alice:guess$i" "$base/team/a.csv.dds")" = 429 ] && refused=$((refused + 1))
done
echo "$refused of 20 guesses refused with 429"
[ "$refused" -ge 10 ] || fail "only $refused of 20 guesses were refused"

# No secret in any log.
sleep 0.3
for secret in "$alice_pw" "$bob_pw" "$token" "$(printf 'alice:%s' "$alice_pw" | base64)"; do
  grep -rqF -- "$secret" "$work"/*.log && fail "a secret reached a log"
done
grep -q "wrong password for user 'alice'" "$work/server.log" || fail "failed sign-ins are not logged"
echo "PASS"

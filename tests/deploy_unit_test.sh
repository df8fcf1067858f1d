#!/usr/bin/env bash
# deploy/zezavu.service passes systemd-analyze verify, with the built
# program in place of the installed one (verify checks that it exists).
# usage: deploy_unit_test.sh ZEZAVU SOURCE_DIR
set -euo pipefail
command -v systemd-analyze > /dev/null || { echo "SKIP: systemd is not installed here" >&2; exit 77; }
work=$(mktemp -d /tmp/zezavu-unit-XXXXXX)
trap 'rm -rf "$work"' EXIT
sed "s#/usr/local/bin/zezavu#$1#" "$2/deploy/zezavu.service" > "$work/zezavu.service"
out=$(systemd-analyze verify "$work/zezavu.service" 2>&1) || { echo "$out" >&2; exit 1; }
# Warnings about the unit itself fail too; those about other units of the
# machine do not.
if echo "$out" | grep "zezavu.service"; then exit 1; fi
# The options it starts the server with are ones the server takes.
args=$(sed -n '/^ExecStart=/,/[^\\]$/p' "$work/zezavu.service" | tr -d '\\\n' | sed 's/^ExecStart=//')
set -- $args
# The help is read whole first: grep -q stops reading at its match, and a
# help longer than one pipe write would then end the program with SIGPIPE.
help=$("$1" serve --help)
for option in $args; do
  case $option in
    --*) grep -q -- "  $option" <<< "$help" || { echo "zezavu serve has no $option" >&2; exit 1; } ;;
  esac
done
echo PASS

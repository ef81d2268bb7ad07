#!/usr/bin/env bash
# orva-t9's JSON documents that need no device, checked against docs/orva-t9.schema.json; and the
# check itself shown to fail on documents that break the shape. Usage: json_documents.sh <build dir>
set -uo pipefail
CLI=$1/cli/orva-t9
CHECK=$(dirname "$0")/check_json.py
WORK=$(mktemp -d /tmp/orva-json-XXXXXX)
trap 'rm -rf "$WORK"' EXIT
export XDG_RUNTIME_DIR=$WORK  # instance slots of this test alone
# No MIDI server is reached: the documents say so.
export JACK_DEFAULT_SERVER=orva-t9-none PIPEWIRE_REMOTE=orva-t9-none

fail() { echo "FAIL: $*" >&2; exit 1; }
# run <name> <expected exit code> <args...>
run() {
  local name=$1 code=$2
  shift 2
  "$CLI" "$@" --json >"$WORK/$name.json" 2>"$WORK/$name.err"
  local got=$?
  [ "$got" = "$code" ] || fail "orva-t9 $* --json: exit $got, expected $code: $(cat "$WORK/$name.err")"
}
run images 0 images
run list 0 list
run usage 2 bogus
run no_device 3 update --wait 0
run version_no_device 3 version
run bad_trace 1 version --trace /nonexistent-folder/trace.txt
run all_no_device 3 update --all
run all_usage 2 version --all
"$CHECK" "$WORK"/*.json || fail "a document does not match the schema"

# The check fails on what breaks the shape.
printf '{"images": []}' >"$WORK/bad-no-schema.json"
printf '{"schema": "orva-t9/1", "result": "ok", "message": "", "exit_code": 3}' >"$WORK/bad-ok-code.json"
printf '{"schema": "orva-t9/1", "result": "usage", "message": "x", "exit_code": 2, "extra": 1}' >"$WORK/bad-extra.json"
printf '{"schema": "orva-t9/1", "result": "error", "message": "x", "exit_code": 7, "devices": [{"instance": 2, "device": "ORVA T9 (2)", "exit_code": 7, "message": "x", "seconds": 1, "run": {"images": []}}]}' >"$WORK/bad-all-run.json"
printf '{"schema": "orva-t9/1", "result": "error", "message": "x", "exit_code": 7, "devices": [{"device": "ORVA T9 (2)", "exit_code": 7, "message": "x", "seconds": 1}]}' >"$WORK/bad-all-no-instance.json"
for bad in "$WORK"/bad-*.json; do
  "$CHECK" "$bad" 2>/dev/null && fail "the check passed $(basename "$bad"): $(cat "$bad")"
done
echo "PASS: $(ls "$WORK"/*.json | grep -vc /bad-) documents match; $(ls "$WORK"/bad-*.json | wc -l) broken ones fail"

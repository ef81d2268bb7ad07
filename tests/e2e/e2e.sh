#!/usr/bin/env bash
# End-to-end cases over the private JACK server that scripts/test starts: the real orva-t9-sim and
# orva-t9 programs. Usage: e2e.sh <build dir> <case>
set -uo pipefail
BUILD=$1
CASE=$2
SIM=$BUILD/sim/orva-t9-sim
CLI=$BUILD/cli/orva-t9
# The private server is checked first, and restarted when it runs slow or no longer carries
# messages (scripts/test counts the restarts).
if [ -n "${ORVA_JACK_PURPOSE:-}" ]; then
  "$(dirname "$0")/../../scripts/testbed" jack check "$ORVA_JACK_PURPOSE" "$BUILD" || {
    echo "FAIL: the test bed's JACK server is not usable" >&2
    exit 1
  }
fi
WORK=$(mktemp -d /tmp/orva-e2e-XXXXXX)
export XDG_RUNTIME_DIR=$WORK/run  # instance slots of this test alone
mkdir -m 0700 "$XDG_RUNTIME_DIR"
SIM_PIDS=()

cleanup() {
  for p in "${SIM_PIDS[@]}"; do kill -INT "$p" 2>/dev/null; done
  for p in "${SIM_PIDS[@]}"; do wait "$p" 2>/dev/null; done
  rm -rf "$WORK"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  for f in "$WORK"/*.err "$WORK"/*.out; do [ -f "$f" ] && { echo "--- $f" >&2; tail -20 "$f" >&2; }; done
  exit 1
}

# start_sim <tag> [options...]: starts a simulator; its report goes to $WORK/<tag>.json on stop.
start_sim() {
  local tag=$1
  shift
  "$SIM" --report "$WORK/$tag.json" "$@" >"$WORK/$tag.sim.out" 2>"$WORK/$tag.sim.err" &
  SIM_PIDS+=($!)
  for _ in $(seq 1 100); do
    grep -q "is on" "$WORK/$tag.sim.err" 2>/dev/null && return 0
    sleep 0.05
  done
  fail "simulator $tag did not start"
}

# stop_sims: stops every simulator and waits for its report.
stop_sims() {
  for p in "${SIM_PIDS[@]}"; do kill -INT "$p" 2>/dev/null; done
  for p in "${SIM_PIDS[@]}"; do wait "$p" 2>/dev/null; done
  SIM_PIDS=()
}

report() { python3 -c "import json,sys; d=json.load(open('$WORK/$1.json')); print(eval(sys.argv[1]))" "$2"; }

main_image_sha() { "$CLI" images --json | python3 -c "import json,sys; print(json.load(sys.stdin)['images'][1]['sha256'])"; }

expect_eq() { [ "$1" = "$2" ] || fail "$3: expected [$2], got [$1]"; }

# check_json <file>...: each file holds one of orva-t9's documents, in the shape docs/ describes.
check_json() { "$(dirname "$0")/../cli/check_json.py" "$@" || fail "a JSON document does not match the schema"; }
json_field() { python3 -c "import json,sys; print(json.load(open(sys.argv[1]))[sys.argv[2]])" "$1" "$2"; }

# cli_exits <code> <argument>...: runs orva-t9 with the arguments, its output to cli.out and its
# errors to cli.err, and checks that it exits with code. cli_exits_json: also that cli.out holds
# one of its documents.
cli_exits() {
  local code=$1
  shift
  "$CLI" "$@" >"$WORK/cli.out" 2>"$WORK/cli.err"
  expect_eq "$?" "$code" "exit code"
}
cli_exits_json() {
  cli_exits "$@"
  check_json "$WORK/cli.out"
}

# update_and_signal <signal> <code> <message>: stops an update in the middle of the write with the
# signal; orva-t9 ends in order, with its code and its document, and leaves no client behind.
update_and_signal() {
  start_sim dev
  "$CLI" update --json >"$WORK/cli.out" 2>"$WORK/cli.err" &
  local cli=$!
  for _ in $(seq 1 400); do
    grep -q '%' "$WORK/cli.err" 2>/dev/null && break
    sleep 0.05
  done
  grep -q '%' "$WORK/cli.err" || fail "the write did not start"
  kill "-$1" "$cli"
  wait "$cli"
  expect_eq "$?" "$2" "exit code"
  check_json "$WORK/cli.out"
  expect_eq "$(json_field "$WORK/cli.out" message)" "$3" "message"
  expect_eq "$(json_field "$WORK/cli.out" exit_code)" "$2" "exit code in the document"
  jack_lsp 2>/dev/null | grep -q "t9cli-$cli" && fail "orva-t9's client is still on the server"
  stop_sims
  # The simulator took Write Blocks and then no more: the update did not finish.
  expect_eq "$(report dev "d['requests'].get('finish_update', 0)")" 0 "Finish Updates"
}

case $CASE in
  jack_ports)
    "$BUILD/tests/jack_ports_tests" >"$WORK/gtest.out" 2>&1 || fail "jack_ports_tests failed"
    ;;
  large_read)
    # Read Memory replies of every length, the longest 18,740 bytes, out of orva-t9-sim's port into
    # the host's (no orva-t9 command reads more than 4 bytes): each whole, in order, the flash's.
    head -c 3932160 /dev/urandom >"$WORK/flash.bin"
    start_sim dev --name "t9-large" --flash-in "$WORK/flash.bin"
    ORVA_E2E_DEVICE="t9-large" ORVA_E2E_FLASH="$WORK/flash.bin" \
      "$BUILD/tests/jack_ports_tests" --gtest_filter='SimOverJack.*' >"$WORK/gtest.out" 2>&1 ||
      fail "the read replies did not come whole: $(grep -m5 -E 'Failure|Expected|Which is' "$WORK/gtest.out")"
    grep -q "PASSED.*1 test" "$WORK/gtest.out" || fail "the read test did not run"
    stop_sims
    expect_eq "$(report dev "d['requests'].get('read_memory', 0)")" 5 "Read Memory requests"
    expect_eq "$(report dev "d['midi']['refused']")" 0 "sends the simulator's port refused"
    expect_eq "$(report dev "d['midi']['dropped']")" 0 "messages the simulator's port dropped"
    ;;
  full_update)
    start_sim dev
    "$CLI" update --json --trace "$WORK/trace.txt" >"$WORK/cli.out" 2>"$WORK/cli.err"
    code=$?
    expect_eq "$code" 0 "exit code"
    check_json "$WORK/cli.out"
    expect_eq "$(json_field "$WORK/cli.out" message)" "Version update completed." "message"
    expect_eq "$(json_field "$WORK/cli.out" written_bytes)" 3145728 "bytes written"
    grep -q "^orva-t9: wrote 3145728 bytes in [0-9.]* s (" "$WORK/cli.err" || fail "no closing line"
    # The trace: every Write Block out (F0 52 <device> 00 02 ...), at least once each.
    blocks=$(awk '$2 == "out" && $4 == "52" && $6 == "00" && $7 == "02"' "$WORK/trace.txt" | wc -l)
    expect_eq "$([ "$blocks" -ge 12288 ] && echo yes)" yes "Write Blocks in the trace ($blocks)"
    stop_sims
    expect_eq "$(report dev "d['main_sha256']")" "$(main_image_sha)" "main region SHA-256"
    # The test bed loses about one message in a thousand; a lost acknowledgement makes the block go
    # out again (and the updater resynchronise with an Identity Request), so count at least.
    expect_eq "$(report dev "d['requests']['write_block'] >= 12288 and d['blocks']['stored'] >= 12288")" True "Write Blocks"
    expect_eq "$(report dev "d['requests']['erase_range']")" 2 "Erase Ranges"
    expect_eq "$(report dev "d['requests']['identity_request'] >= 1")" True "Identity Requests"
    expect_eq "$(report dev "d['requests']['compatibility_check']")" 1 "Compatibility Checks"
    expect_eq "$(report dev "d['requests']['update_mode']")" 1 "Update Mode Requests"
    expect_eq "$(report dev "d['requests']['finish_update']")" 1 "Finish Updates"
    expect_eq "$(report dev "d['main_tag']")" 0110 "main tag"
    ;;
  version_text)
    start_sim dev --main-tag "$(printf '\xff\xff\xff\xff')"
    "$CLI" version >"$WORK/cli.out" 2>"$WORK/cli.err" || fail "version failed"
    printf 'BOOT:\t\t1.00         \nMAIN:\t\tErased -> 1.10 \n' >"$WORK/expected"
    cmp "$WORK/cli.out" "$WORK/expected" || fail "box text differs: $(od -c "$WORK/cli.out" | head)"
    ;;
  restart_resume)
    start_sim dev --restarts 1 --restart-ms 1500
    cli_exits 0 update --json
    grep -q "Ready for firmware update! Please restart the device." "$WORK/cli.err" || fail "no restart prompt"
    expect_eq "$(python3 -c "import json; print(json.load(open('$WORK/cli.out'))['restarts'])")" 1 "restarts"
    stop_sims
    expect_eq "$(report dev "d['restarts']")" 1 "device restarts"
    expect_eq "$(report dev "d['main_sha256']")" "$(main_image_sha)" "main region SHA-256"
    ;;
  restarts_for_ever)
    # The device asks for a restart after every restart: the update ends after the third.
    start_sim dev --restarts 100 --restart-ms 1500
    cli_exits_json 10 update --json
    msg="The device asked for a restart again after 3 restarts; the update stops."
    expect_eq "$(json_field "$WORK/cli.out" message)" "$msg" "message"
    expect_eq "$(json_field "$WORK/cli.out" restarts)" 3 "restarts"
    grep -qF "orva-t9: error: $msg" "$WORK/cli.err" || fail "no error line"
    stop_sims
    expect_eq "$(report dev "d['requests']['update_mode']")" 4 "Update Mode Requests"
    expect_eq "$(report dev "d['requests'].get('erase_range', 0)")" 0 "Erase Ranges"
    ;;
  refused_image)
    start_sim dev --compatibility 100
    cli_exits 5 update
    grep -q "^orva-t9: error: Cannot be updated to this version." "$WORK/cli.err" || fail "no refusal text"
    stop_sims
    expect_eq "$(report dev "d['requests'].get('erase_range', 0)")" 0 "Erase Ranges"
    ;;
  wrong_model)
    start_sim dev --model 3
    cli_exits 4 update
    grep -q "^orva-t9: error: Illegal device connected." "$WORK/cli.err" || fail "no illegal-device text"
    ;;
  no_device)
    cli_exits 3 update
    grep -q "^orva-t9: error: No device found." "$WORK/cli.err" || fail "no no-device text"
    "$CLI" update --json >"$WORK/cli.json" 2>"$WORK/cli.err"
    expect_eq "$?" 3 "exit code"
    check_json "$WORK/cli.json"
    ;;
  usage)
    cli_exits_json 2 bogus --json
    expect_eq "$(json_field "$WORK/cli.out" result)" usage "result"
    grep -q '^orva-t9: error: unknown subcommand "bogus"' "$WORK/cli.err" || fail "the word is not named"
    ;;
  timeout)
    # The device stops answering in the middle of the write.
    start_sim dev --silent-after 200
    cli_exits_json 6 update --json
    grep -q "^orva-t9: error: Time out error(" "$WORK/cli.err" || fail "no time-out text"
    ;;
  transfer_error)
    # The device refuses one block at every attempt.
    start_sim dev --refuse-blocks 300
    cli_exits_json 7 update --json
    expect_eq "$(json_field "$WORK/cli.out" message)" "Transfer error occurred." "message"
    grep -q "^orva-t9: error: Transfer error occurred." "$WORK/cli.err" || fail "no transfer-error text"
    stop_sims
    expect_eq "$(report dev "d['requests'].get('finish_update', 0)")" 0 "Finish Updates"
    ;;
  interrupt)
    update_and_signal INT 130 interrupted
    ;;
  terminate)
    update_and_signal TERM 143 terminated
    ;;
  two_devices)
    start_sim one --instance 1
    start_sim two --instance 2 --main-tag 0105
    "$CLI" version --instance 1 >"$WORK/one.cli.out" 2>"$WORK/one.cli.err"
    expect_eq "$?" 3 "instance 1 sees two devices"
    grep -q "Multiple devices found." "$WORK/one.cli.err" || fail "no multiple-devices text"
    "$CLI" version --instance 2 >"$WORK/cli.out" 2>"$WORK/cli.err" || fail "instance 2 failed"
    grep -q "1.05 -> 1.10" "$WORK/cli.out" || fail "instance 2 did not read its own device"
    # The list says so too, in a document of the documented shape.
    cli_exits_json 0 list --json
    expect_eq "$(python3 -c "import json; print(repr(json.load(open('$WORK/cli.out'))['devices'][0]['message']))")" \
      "'Multiple devices found. \\r\\nConnect only one device.'" "list: instance 1"
    ;;
  update_all)
    # Four devices, each updated by a copy of orva-t9 of its own, all at once.
    for n in 1 2 3 4; do start_sim "d$n" --instance "$n"; done
    cli_exits_json 0 update --all --json
    sha=$(main_image_sha)
    python3 - "$WORK/cli.out" <<'PY' || fail "update --all document: $(cat "$WORK/cli.out")"
import json, sys
d = json.load(open(sys.argv[1]))
assert d["result"] == "ok" and d["exit_code"] == 0, d["message"]
assert [x["instance"] for x in d["devices"]] == [1, 2, 3, 4], d["devices"]
assert [x["device"] for x in d["devices"]] == ["ORVA T9:", "ORVA T9 (2)", "ORVA T9 (3)", "ORVA T9 (4)"]
for x in d["devices"]:
    assert x["exit_code"] == 0 and x["run"]["message"] == "Version update completed.", x
    assert x["run"]["instance"] == x["instance"] and x["run"]["written_bytes"] == 3145728, x
PY
    grep -q '^instance 3 "ORVA T9 (3)": Version update completed. ([0-9.]* s)$' "$WORK/cli.err" || fail "no line for instance 3"
    stop_sims
    for n in 1 2 3 4; do
      expect_eq "$(report "d$n" "d['main_sha256']")" "$sha" "device $n's main region SHA-256"
    done
    # Instance 2 refuses the image: its code is the run's, and the others complete.
    start_sim r1 --instance 1
    start_sim r2 --instance 2 --compatibility 100
    start_sim r3 --instance 3
    cli_exits 5 update --all
    grep -q '^instance 2 "ORVA T9 (2)": Cannot be updated to this version. ([0-9.]* s), exit code 5$' "$WORK/cli.out" ||
      fail "no failure line for instance 2"
    grep -q '^  orva-t9: error: Cannot be updated to this version.' "$WORK/cli.out" || fail "no error line of instance 2"
    for n in 1 3; do
      grep -Eq "^ +$n  ORVA T9.* +[0-9.]+ +0  Version update completed.$" "$WORK/cli.out" ||
        fail "instance $n is not in the table as completed"
    done
    stop_sims
    for n in 1 3; do expect_eq "$(report "r$n" "d['main_sha256']")" "$sha" "device $n's main region SHA-256"; done
    expect_eq "$(report r2 "d['requests'].get('erase_range', 0)")" 0 "Erase Ranges of the refusing device"
    ;;
  independent_client)
    start_sim dev --name "t9-indep"
    python3 "$(dirname "$0")/independent_client.py" t9-indep >"$WORK/client.out" 2>"$WORK/client.err" ||
      fail "independent client: $(cat "$WORK/client.err")"
    ;;
  stalled_server)
    # A JACK server that does not answer a new client (here stopped; one that still waits for a
    # killed client does the same for seconds): orva-t9 counts it absent after its 30 s bound instead
    # of waiting for ever, the window shows at once, and a command started meanwhile finds the
    # device once the server goes on.
    start_sim dev
    jackd_pid=$(cat "$ORVA_JACK_STATE/jackd.pid")
    trap 'kill -CONT "$jackd_pid"; cleanup' EXIT  # never leave the test bed's server stopped
    kill -STOP "$jackd_pid"
    t0=$(date +%s%N)
    timeout 90 "$CLI" list >"$WORK/cli.out" 2>"$WORK/cli.err"
    code=$?
    listed_ms=$((($(date +%s%N) - t0) / 1000000))
    [ "$code" != 124 ] || fail "orva-t9 list waited for the stopped server"
    expect_eq "$code" 0 "exit code of list"
    grep -q "^  No device found." "$WORK/cli.out" || fail "list: no \"No device found.\""
    echo "orva-t9 list with the server stopped: exit $code after $listed_ms ms"
    if command -v xvfb-run >/dev/null && command -v xdotool >/dev/null; then
      # The window is shown while the server is still stopped; the time it took is printed, and its
      # picture left in the build folder.
      env -u QT_QPA_PLATFORM xvfb-run -a -s "-screen 0 640x480x24" bash -c '
        t0=$(date +%s%N)
        "$1/app/qt/orva-t9-updater" &
        win=$!
        for _ in $(seq 200); do
          xdotool search --onlyvisible --name "ORVA T9 System" >/dev/null 2>&1 && break
          sleep 0.05
        done
        xdotool search --onlyvisible --name "ORVA T9 System" >/dev/null 2>&1 || { kill "$win"; exit 1; }
        echo "window shown with the server stopped after $((($(date +%s%N) - t0) / 1000000)) ms"
        import -window root "$1/stalled-server-window.png"
        xdotool windowfocus --sync "$(xdotool search --onlyvisible --limit 1 --name "ORVA T9 System")" key Escape
        for _ in $(seq 100); do kill -0 "$win" 2>/dev/null || exit 0; sleep 0.05; done
        kill "$win"; exit 2' _ "$BUILD" >"$WORK/window.out" 2>"$WORK/window.err"
      code=$?
      cat "$WORK/window.out"
      [ "$code" = 0 ] || fail "the window was not shown ($code), or did not close"
    fi
    # Started while the server is stopped, the command finds the device once it goes on.
    "$CLI" version --wait 60 >"$WORK/version.out" 2>"$WORK/version.err" &
    cli=$!
    sleep 1
    kill -CONT "$jackd_pid"
    wait "$cli"
    expect_eq "$?" 0 "exit code of version, started while the server was stopped"
    grep -q "^BOOT:" "$WORK/version.out" || fail "no version text"
    ;;
  contention)
    # 25 copies at once, none with a device: 20 hold distinct slots while they wait, 5 are refused.
    # They need no MIDI server, and leave the test bed's alone (jackd2's or PipeWire's, whose libjack
    # takes the server from PIPEWIRE_REMOTE and ignores JACK_DEFAULT_SERVER).
    for i in $(seq 1 25); do
      JACK_DEFAULT_SERVER=orva-t9-none PIPEWIRE_REMOTE=orva-t9-none \
        "$CLI" update --wait 5 --json >"$WORK/c$i.json" 2>"$WORK/c$i.err" &
    done
    wait
    check_json "$WORK"/c*.json
    held=$(cat "$WORK"/c*.json | python3 -c "
import json, sys
docs = [json.loads(d) for d in sys.stdin.read().replace('}\n{', '}\x00{').split('\x00')]
slots = sorted(d['instance'] for d in docs if 'instance' in d)
refused = [d for d in docs if d['exit_code'] == 9]
assert slots == list(range(1, 21)), slots
assert len(refused) == 5, refused
assert all(d['message'] == 'It is forbidden to launch more than 20 instance of this application.' for d in refused)
print(len(slots))") || fail "contention: $held"
    expect_eq "$held" 20 "slots held"
    ;;
  *)
    fail "unknown case $CASE"
    ;;
esac
echo "PASS: $CASE"

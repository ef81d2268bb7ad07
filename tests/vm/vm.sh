#!/usr/bin/env bash
# Cases on the real Linux MIDI stack, inside the virtual machine of scripts/testbed vm (as root):
# the ALSA sequencer through RtMidi, and the simulator as a USB MIDI gadget on dummy_hcd, which
# the kernel's snd-usb-audio binds as it would the device. Usage: vm.sh <build dir> <case>
set -uo pipefail
BUILD=$(realpath "$1")
CASE=$2
SIM=$BUILD/sim/orva-t9-sim
CLI=$BUILD/cli/orva-t9
ROOT=$(realpath "$(dirname "$0")/../..")
if [ ! -d /sys/kernel/config/usb_gadget ] || [ ! -e /dev/snd/seq ]; then
  echo "FAIL: not inside the test machine (no USB gadgets or no ALSA sequencer): run scripts/testbed vm run" >&2
  exit 1
fi
WORK=$(mktemp -d /tmp/orva-vm-XXXXXX)
export XDG_RUNTIME_DIR=$WORK/run # instance slots of this case alone
mkdir -m 0700 "$XDG_RUNTIME_DIR"
SIM_PIDS=()
OTHERS=()
UPDATE_OPTIONS=()

cleanup() {
  # SIGTERM for the others: a background job of a script ignores SIGINT, unless it sets its own.
  for p in "${SIM_PIDS[@]}"; do kill -INT "$p" 2>/dev/null; done
  for p in "${OTHERS[@]}"; do kill -TERM "$p" 2>/dev/null; done
  for p in "${SIM_PIDS[@]}" "${OTHERS[@]}"; do wait "$p" 2>/dev/null; done
  [ -z "${ORVA_PW_STATE:-}" ] || "$ROOT/scripts/testbed" pipewire stop "$PW_PURPOSE" >/dev/null 2>&1
  rm -rf "$WORK"
}
PW_PURPOSE=vm-bridges
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  # The kernel's account of the USB devices and sound cards, for a failure on the real stack.
  [ ! -w /vm-out ] || dmesg >"/vm-out/dmesg-$CASE.txt" 2>/dev/null
  for f in "$WORK"/*.err "$WORK"/*.out; do [ -f "$f" ] && { echo "--- $f" >&2; tail -20 "$f" >&2; }; done
  # The ports as the sequencer and a JACK server (with their aliases) list them, where one runs.
  echo "--- aconnect -l" >&2
  aconnect -l >&2 2>&1
  if [ -n "${JACK_DEFAULT_SERVER:-}" ]; then
    echo "--- jack_lsp -A" >&2
    timeout 5 jack_lsp -A >&2 2>&1
  fi
  # What each simulator received, from its report.
  stop_sims
  for f in "$WORK"/*.json; do
    [ -f "$f" ] && echo "--- $f: requests $(python3 -c "import json,sys; print(json.load(open(sys.argv[1])).get('requests'))" "$f" 2>&1)" >&2
  done
  exit 1
}
# A figure of the case: printed, and kept for the host in the machine's output folder.
figure() {
  echo "vm: $*"
  [ ! -w /vm-out ] || echo "$CASE: $*" >>/vm-out/figures.txt
}
expect_eq() { [ "$1" = "$2" ] || fail "$3: expected [$2], got [$1]"; }
json_field() { python3 -c "import json,sys; print(json.load(open(sys.argv[1]))[sys.argv[2]])" "$1" "$2"; }
main_image_sha() { "$CLI" images --json | python3 -c "import json,sys; print(json.load(sys.stdin)['images'][1]['sha256'])"; }
report() { python3 -c "import json,sys; d=json.load(open('$WORK/$1.json')); print(eval(sys.argv[1]))" "$2"; }
# The USB address (bus-device) of the USB device whose product string is $1, or nothing.
usb_address() {
  local product
  for product in /sys/bus/usb/devices/*/product; do
    [ "$(cat "$product")" = "$1" ] || continue
    echo "$(cat "${product%/product}/busnum")-$(cat "${product%/product}/devnum")"
  done
}
# The sequencer's client number of the client named $1, or nothing.
client_number() { aconnect -l | sed -n "s/^client \([0-9]*\): '$1' .*/\1/p"; }

# start_sim <tag> [options...]: a simulator (its report to $WORK/<tag>.json when it stops); waits
# until it says where it is, and for a USB gadget until the host's sequencer lists the device.
start_sim() {
  local tag=$1
  shift
  "$SIM" --report "$WORK/$tag.json" "$@" >"$WORK/$tag.sim.out" 2>"$WORK/$tag.sim.err" &
  SIM_PIDS+=($!)
  for _ in $(seq 1 300); do
    grep -q "is on" "$WORK/$tag.sim.err" 2>/dev/null && return 0
    kill -0 "${SIM_PIDS[-1]}" 2>/dev/null || fail "simulator $tag ended: $(cat "$WORK/$tag.sim.err")"
    sleep 0.1
  done
  fail "simulator $tag did not start"
}
# wait_client <name>: until the sequencer lists a client of that name (snd-usb-audio has bound the
# gadget); up to 30 s, the machine being emulated.
wait_client() {
  for _ in $(seq 1 300); do
    [ -n "$(client_number "$1")" ] && return 0
    sleep 0.1
  done
  fail "no sequencer client '$1' appeared: $(aconnect -l)"
}
stop_sims() {
  for p in "${SIM_PIDS[@]}"; do kill -INT "$p" 2>/dev/null; done
  for p in "${SIM_PIDS[@]}"; do wait "$p" 2>/dev/null; done
  SIM_PIDS=()
}
flash_is_image() { expect_eq "$(report "$1" "d['main_sha256']")" "$(main_image_sha)" "$1: main region SHA-256"; }

# update_checked <tag> <restarts>: a whole update of the device on the sequencer, its document to
# <tag>.out; it completes with that many restarts.
update_checked() {
  local start=$EPOCHREALTIME
  "$CLI" update "${UPDATE_OPTIONS[@]}" --json >"$WORK/$1.out" 2>"$WORK/$1.err"
  expect_eq "$?" 0 "$1: exit code"
  expect_eq "$(json_field "$WORK/$1.out" message)" "Version update completed." "$1: message"
  expect_eq "$(json_field "$WORK/$1.out" restarts)" "$2" "$1: restarts"
  figure "$1: a whole update in $(python3 -c "print(f'{$EPOCHREALTIME - $start:.1f}')") s, $2 restart(s)," \
    "writing $(python3 -c "import json; print(f\"{json.load(open('$WORK/$1.out'))['write_seconds']:.1f}\")") s"
}

# --- The device behind each JACK bridge of it (case usb_bridges) ---
BRIDGE_PIDS=()
# start_bridge <tag> <program> [arguments...]: a bridge's process, its output to <tag>.err.
start_bridge() {
  local tag=$1
  shift
  "$@" >"$WORK/$tag.err" 2>&1 &
  BRIDGE_PIDS+=($!)
  OTHERS+=($!)
}
stop_bridges() {
  for p in "${BRIDGE_PIDS[@]}"; do kill -TERM "$p" 2>/dev/null; done
  for p in "${BRIDGE_PIDS[@]}"; do wait "$p" 2>/dev/null; done
  BRIDGE_PIDS=()
}
# The JACK server "default" (the one a2jmidid reaches), with jackd's arguments after the name.
start_jackd() {
  export JACK_DEFAULT_SERVER=default JACK_NO_AUDIO_RESERVATION=1 JACK_NO_START_SERVER=1
  start_bridge jackd jackd -n default --no-realtime "$@"
  # jackd's ALSA driver takes its time in the emulated machine on a busy host.
  for _ in $(seq 1 60); do
    # jack_wait -c exits 0 either way; it prints "running" or "not running".
    [ "$(timeout 5 jack_wait -c 2>/dev/null)" = running ] && return 0
    kill -0 "${BRIDGE_PIDS[-1]}" 2>/dev/null || break
    sleep 1
  done
  fail "no JACK server: $(cat "$WORK/jackd.err")"
}
# wait_jack_ports <pattern>: until the JACK server lists two ports, the device's each way, whose
# name or an alias matches the pattern (grep -E); up to 30 s.
wait_jack_ports() {
  for _ in $(seq 1 150); do
    [ "$(timeout 5 jack_lsp -A 2>/dev/null | grep -cE "$1")" -ge 2 ] && return 0
    sleep 0.2
  done
  fail "the bridge did not make the device's JACK ports ($1)"
}

# bridged_update <setup> <update|version>: the device (the simulator as a USB gadget) seen through a
# JACK bridge as well as on the sequencer: listed once, on its sequencer port, and updated (or its
# versions read). Where the bridge holds
# the device's raw MIDI port (jackd's -X raw), the sequencer's port cannot be opened: the update goes
# through the bridge's port, the listed port's twin.
bridged_update() {
  local setup=$1 command=$2 pattern through=jack
  # The emulated machine keeps up with long JACK cycles only: every JACK client runs in each one,
  # and where the device is reached through a twin, a version read needs few of them.
  local quiet_period=1024
  start_sim "$setup" --usb-gadget
  wait_client "ORVA T9"
  case $setup in
    a2jmidid)
      start_jackd -d dummy -r 48000 -p "$quiet_period"
      start_bridge a2j a2jmidid -e
      pattern="^a2j:ORVA T9 "
      through=sequencer
      ;;
    seq | raw)
      # jackd2 1.9.21 keeps the device's name in the aliases alone.
      start_jackd -d alsa -d hw:Dummy -r 48000 -p "$quiet_period" -n 2 -X "$setup"
      pattern="^ +(alsa_pcm:ORVA-T9/midi_|(in|out)-hw-[0-9]+-0-0-ORVA-T9-MIDI-1$)"
      [ "$setup" = raw ] || through=sequencer
      ;;
    alsarawmidi)
      # jackd2's raw MIDI backend beside the dummy driver: it too holds the raw MIDI port.
      start_jackd -X alsarawmidi -d dummy -r 48000 -p "$quiet_period"
      pattern="^ +system:[0-9]+-1 ORVA T9 1 (in|out)$"
      ;;
    pipewire)
      eval "$("$ROOT/scripts/testbed" pipewire env "$PW_PURPOSE")"
      ORVA_PW_SEQ_BRIDGE=1 ORVA_PW_QUANTUM=$quiet_period "$ROOT/scripts/testbed" pipewire start "$PW_PURPOSE" >"$WORK/pipewire.err" 2>&1 ||
        fail "no PipeWire server with the sequencer's bridge"
      pattern="^Midi-Bridge:.*ORVA T9 MIDI 1"
      through=sequencer
      ;;
  esac
  wait_jack_ports "$pattern"
  "$CLI" list --json >"$WORK/$setup.list.out" 2>"$WORK/$setup.list.err"
  python3 - "$WORK/$setup.list.out" "$setup" <<'PY' || fail "$setup: list: $(cat "$WORK/$setup.list.out")"
import json, re, sys
d = json.load(open(sys.argv[1]))
device = [p for p in d["in_ports"] + d["out_ports"] if "ORVA" in p]
bridges = [p for p in d["in_ports"] + d["out_ports"] if re.match(r"(a2j|Midi-Bridge|system):", p)]
print(f"vm: {sys.argv[2]}: the device's ports {device}; the bridges' ports listed {bridges}")
assert len(device) == 2 and all(re.match(r"ORVA T9:ORVA T9 MIDI 1 [0-9]+:0$", p) for p in device), \
    "the device is not listed once, on the sequencer"
assert not bridges, "a bridge's port of the device is listed"
assert [(x["in_port"], x["out_port"]) for x in d["devices"]] == [(device[0], device[1])]
PY
  if [ "$command" = update ]; then
    update_checked "$setup" 0
  else
    "$CLI" version --json >"$WORK/$setup.out" 2>"$WORK/$setup.err"
    expect_eq "$?" 0 "$setup: version: exit code"
  fi
  # What JACK's ports carried: nothing where the device was reached on the sequencer.
  local written
  written=$(python3 -c "import json; print(json.load(open('$WORK/$setup.out'))['link']['midi']['written'])")
  if [ "$through" = jack ]; then
    [ "$written" -gt 0 ] || fail "$setup: $command did not go through the bridge's JACK port"
  else
    expect_eq "$written" 0 "$setup: messages through JACK"
  fi
  figure "$setup: listed once, on the sequencer; $command through the $through ($written messages through JACK)"
  stop_sims
  [ "$command" != update ] || flash_is_image "$setup"
  stop_bridges
  [ "$setup" != pipewire ] || "$ROOT/scripts/testbed" pipewire stop "$PW_PURPOSE" >/dev/null 2>&1
}

case $CASE in
  alsa_sequencer)
    # Both programs are clients of the sequencer: the simulator on RtMidi's virtual ports, the
    # updater on RtMidi's ALSA ports, System Exclusive split and joined by the sequencer. The device
    # bears a name of its own, in which no instance's name occurs, so that it runs beside the USB
    # cases.
    name="T9 SEQUENCER"
    start_sim dev --name "$name" --restarts 1 --restart-ms 1500
    wait_client "$name"
    "$CLI" list >"$WORK/list.out" 2>&1
    [ "$(grep -c " $name:" "$WORK/list.out")" = 2 ] || fail "list: not one port each way: $(cat "$WORK/list.out")"
    UPDATE_OPTIONS=(--device "$name")
    update_checked update 1
    stop_sims
    flash_is_image dev
    ;;
  usb_update)
    # The device as the kernel's USB MIDI driver makes it: listed, its versions read, updated with
    # a restart that is a real unplug and plug (snd-usb-audio makes the ports anew).
    start_sim dev --usb-gadget --restarts 1 --restart-ms 1500
    wait_client "ORVA T9"
    before=$(client_number "ORVA T9")
    address=$(usb_address "ORVA T9")
    "$CLI" list --json >"$WORK/list.out" 2>"$WORK/list.err"
    expect_eq "$(python3 -c "import json; d=json.load(open('$WORK/list.out'))['devices']; print(len(d), d[0]['out_port'])")" \
      "1 ORVA T9:ORVA T9 MIDI 1 $before:0" "list: the device's ports"
    "$CLI" version >"$WORK/version.out" 2>"$WORK/version.err"
    expect_eq "$?" 0 "version: exit code"
    grep -q "^MAIN:.*1.00 -> 1.10" "$WORK/version.out" || fail "version: no versions: $(cat "$WORK/version.out")"
    update_checked update 1
    grep -q "ports gone" "$WORK/dev.sim.err" || fail "the device did not unplug for its restart"
    after=$(usb_address "ORVA T9")
    [ -n "$after" ] && [ "$after" != "$address" ] || fail "the restart did not enumerate a new USB device ($address, then $after)"
    figure "the restart re-enumerated the device: USB address $address, then $after;" \
      "sequencer client $before, then $(client_number "ORVA T9")"
    stop_sims
    flash_is_image dev
    ;;
  usb_unplug)
    # Pulled out in the middle of the write: the update ends with the time-out text within its bound
    # (docs/safety.md: the block in doubt is sent 32 times, each with 1 s, 0.1 s and a sync of at
    # most 2 s: 99 s after the unplug, here with 25 s to spare for the emulation); plugged in again, with what its flash then held, a new
    # update completes. The device bears a name of its own, in which no instance's name occurs, so
    # that this case's long wait runs beside the others.
    name="T9 UNPLUG"
    start_sim dev --usb-gadget --name "$name" --vanish-after 2000 --flash-out "$WORK/flash.bin"
    wait_client "$name"
    # The moment of the unplug, as the simulator reports it.
    (
      until grep -q "ports gone" "$WORK/dev.sim.err"; do sleep 0.1; done
      echo "$EPOCHSECONDS" >"$WORK/unplugged"
    ) &
    OTHERS+=($!)
    "$CLI" update --device "$name" --json >"$WORK/cut.out" 2>"$WORK/cut.err"
    code=$?
    [ -s "$WORK/unplugged" ] || fail "the device did not unplug"
    taken=$((EPOCHSECONDS - $(cat "$WORK/unplugged")))
    expect_eq "$code" 6 "unplugged: exit code"
    expect_eq "$(json_field "$WORK/cut.out" message)" "Time out error(4)" "unplugged: message"
    grep -q "^orva-t9: error: Time out error(4)" "$WORK/cut.err" || fail "unplugged: no time-out text"
    figure "unplugged at block 2000: \"$(json_field "$WORK/cut.out" message)\", exit $code, ${taken} s after the unplug," \
      "$(json_field "$WORK/cut.out" written_bytes) bytes acknowledged"
    [ "$taken" -le 125 ] || fail "the update took $taken s after the unplug to give up"
    stop_sims
    [ -z "$(client_number "$name")" ] || fail "the device is still listed after its simulator ended"
    start_sim again --usb-gadget --name "$name" --flash-in "$WORK/flash.bin"
    wait_client "$name"
    UPDATE_OPTIONS=(--device "$name" --no-verify)
    update_checked again 0
    stop_sims
    flash_is_image again
    ;;
  usb_four)
    # Four devices, each on a controller of its own: "ORVA T9" to "ORVA T9 (4)", all updated at
    # once by orva-t9 update --all (without the read-back, which usb_update runs over the same path).
    for n in 1 2 3 4; do start_sim "dev$n" --usb-gadget --instance "$n" --restarts 1 --restart-ms 1500; done
    for name in "ORVA T9" "ORVA T9 (2)" "ORVA T9 (3)" "ORVA T9 (4)"; do wait_client "$name"; done
    # As discovery sees them: instance 1's name is in all four, instances 2 to 4 have one each.
    "$CLI" list --json >"$WORK/list.out" 2>"$WORK/list.err"
    "$ROOT/tests/cli/check_json.py" "$WORK/list.out" || fail "list: the document does not match the schema"
    expect_eq "$(python3 -c "import json; print([d['instance'] for d in json.load(open('$WORK/list.out'))['devices']])")" \
      "[1, 2, 3, 4]" "list: the instances"
    start=$EPOCHREALTIME
    "$CLI" update --all --no-verify --json >"$WORK/all.out" 2>"$WORK/all.err"
    code=$?
    sed 's/^/vm: /' "$WORK/all.err"
    [ ! -w /vm-out ] || cp "$WORK/all.err" /vm-out/update-all.txt
    expect_eq "$code" 0 "update --all: exit code"
    expect_eq "$(python3 -c "import json; d=json.load(open('$WORK/all.out')); print(sorted(e['instance'] for e in d['devices']))")" \
      "[1, 2, 3, 4]" "update --all: the devices"
    figure "four devices updated at once in $(python3 -c "print(f'{$EPOCHREALTIME - $start:.1f}')") s"
    stop_sims
    for n in 1 2 3 4; do flash_is_image "dev$n"; done
    ;;
  usb_bridges)
    # The device beside each JACK bridge of the sequencer or of its raw MIDI port, in turn, each on
    # a fresh device (ORVA_VM_BRIDGES: some of them). a2jmidid reaches only the server named
    # "default", which the machine has to itself; JACK 1's alsa_midi driver is left out, as Debian's
    # jackd1 and jackd2 cannot be installed together.
    # Where the bridges leave the sequencer's port to the updater, the update takes the same path
    # whatever the bridge: one whole update (ORVA_VM_BRIDGE_UPDATES, default jackd's sequencer
    # driver) and the versions read for the others keep the case's time within CI's.
    # jackd2's two raw MIDI drivers hold the device's raw port: the device is reached through the
    # listed port's twin, whose versions are read. A whole update there runs at the emulated
    # machine's JACK cycles (half an hour in it); outside it, the twin is an ordinary JACK port.
    # PipeWire comes last: its environment (its libjack) stays in this shell. The whole update goes
    # without the read-back, which usb_update runs over the same sequencer port.
    UPDATE_OPTIONS=(--no-verify)
    for setup in ${ORVA_VM_BRIDGES:-a2jmidid seq raw alsarawmidi pipewire}; do
      case $setup in
        a2jmidid | seq | pipewire)
          if [[ " ${ORVA_VM_BRIDGE_UPDATES:-seq} " == *" $setup "* ]]; then
            bridged_update "$setup" update
          else
            bridged_update "$setup" version
          fi ;;
        raw | alsarawmidi) bridged_update "$setup" version ;;
        *) fail "unknown bridge $setup" ;;
      esac
    done
    ;;
  window)
    # The window over USB, as scripts/window check drives it: Enter runs the whole update (without
    # the read-back, which usb_update runs over the same path), with the device's restart, and Escape
    # closes it (the three copies are the window stage's, over JACK);
    # its pictures go where the machine hands them back to the host.
    out=${ORVA_VM_PICTURES:-/vm-out/window-usb}
    ORVA_WINDOW_DEVICE=usb ORVA_WINDOW_OPTIONS=--no-verify ORVA_BUILD_DIR=$BUILD "$ROOT/scripts/window" check "$out" ||
      fail "the window check failed"
    ;;
  bench)
    # Not a ctest case (scripts/bench vm): ORVA_VM_BENCH_RUNS whole updates with a restart over USB,
    # then as many over a JACK server in the same machine, each against a fresh simulator; and
    # link_bench's round trips over that JACK server.
    runs=${ORVA_VM_BENCH_RUNS:-5}
    # bench_runs <link> [simulator options...]: the runs over one link, each figure with its time per block.
    bench_runs() {
      local link=$1 run
      shift
      for run in $(seq 1 "$runs"); do
        start_sim "$link$run" --restarts 1 --restart-ms 1500 "$@"
        [ "$link" != usb ] || wait_client "ORVA T9"  # until snd-usb-audio has bound it
        update_checked "$link$run" 1
        stop_sims
        flash_is_image "$link$run"
        figure "$link$run: $(python3 -c "import json; d=json.load(open('$WORK/$link$run.out')); print(f\"{d['write_seconds'] / 12288 * 1000:.2f} ms a block while writing\")")"
      done
    }
    bench_runs usb --usb-gadget
    eval "$("$ROOT/scripts/testbed" jack env vmbench)"
    ORVA_THROUGH_BIN=$BUILD/sim/orva-t9-through "$ROOT/scripts/testbed" jack start vmbench "$BUILD" || fail "no JACK server"
    trap '"$ROOT/scripts/testbed" jack stop vmbench >/dev/null 2>&1; cleanup' EXIT
    bench_runs jack
    figure "link_bench over JACK, 3000 round trips: $("$BUILD/bench/link_bench" 3000 311 2>/dev/null | head -1) (seconds, losses)"
    ;;
  *)
    fail "unknown case $CASE"
    ;;
esac
echo "PASS: $CASE"

# The vm kind of scripts/testbed, sourced by it: Debian's own kernel under QEMU (software
# emulation, no KVM needed) with the real Linux MIDI stack: the ALSA sequencer, snd-usb-audio, and
# USB MIDI gadgets on dummy_hcd that the simulator serves. The guest sees the host's root read-only
# over 9p, under a writable layer in its memory, so the host's build runs inside unchanged.

# The modules the guest loads, each with its options; their dependencies come from modules.dep.
VM_MODULES=(
  "virtio_pci" "9pnet_virtio" "9p" "overlay" "configfs"
  "snd-seq" "snd-seq-midi" # the sequencer, and the kernel's clients for raw MIDI devices
  "snd-dummy" # a sound card with no MIDI, for jackd's ALSA driver (its -X seq and -X raw)
  "snd-usb-audio"
  "libcomposite" "usb_f_midi"
  "dummy_hcd num=${ORVA_VM_UDCS:-6}" # one USB device controller per gadget the tests plug in at once
)

vm_env() {
  export_var ORVA_VM_STATE "${ORVA_VM_STATE_ROOT:-/tmp}/orva-t9-vm-$(id -u)-$PURPOSE"
  STATE=$ORVA_VM_STATE
}

# The kernel package that linux-image-amd64 depends on: its name and version.
vm_kernel_package() { apt-cache depends linux-image-amd64 2>/dev/null | awk '/Depends: linux-image-[0-9]/ {print $2; exit}'; }

# Fetches the kernel (the package only; the image is kept in $ORVA_VM_CACHE), and builds the
# initramfs: busybox, the init, and the modules in the order they load.
vm_start() {
  local package cache kernel release tree initramfs
  package=$(vm_kernel_package)
  [ -n "$package" ] || { echo "testbed: no kernel package for linux-image-amd64 (apt-get update?)" >&2; return 1; }
  for tool in qemu-system-x86_64 busybox cpio depmod; do
    command -v "$tool" >/dev/null || { echo "testbed: $tool is missing; run scripts/install-deps" >&2; return 1; }
  done
  cache=${ORVA_VM_CACHE:-$ROOT/build/vm}
  kernel=$cache/$package
  release=${package#linux-image-}
  if [ ! -f "$kernel/boot/vmlinuz-$release" ]; then
    mkdir -p "$cache/download"
    rm -f "$cache/download/"*.deb
    # apt's own user cannot write into a folder of ours; the download is checked against the
    # archive's signed index all the same.
    (cd "$cache/download" && apt-get download -q "$package" 2>&1 | grep -v "unsandboxed" >&2) || true
    ls "$cache/download/${package}_"*.deb >/dev/null 2>&1 || { echo "testbed: apt-get download $package failed" >&2; return 1; }
    rm -rf "$kernel.new"
    dpkg-deb -x "$cache/download/${package}_"*.deb "$kernel.new"
    depmod -b "$kernel.new" "$release"
    rm -rf "$kernel" && mv "$kernel.new" "$kernel"
    rm -f "$cache/download/"*.deb
  fi
  mkdir -p "$STATE"
  tree=$STATE/initramfs
  rm -rf "$tree"
  mkdir -p "$tree"/{bin,modules,proc,sys,dev}
  cp "$(command -v busybox)" "$tree/bin/busybox"
  cp "$ROOT/scripts/testbed.d/vm-init" "$tree/init"
  chmod +x "$tree/init"
  local modules=$kernel/lib/modules/$release path options
  vm_module_order "$modules" >"$STATE/modules" || return 1
  while read -r path options; do
    cp "$modules/$path" "$tree/modules/"
    echo "$(basename "$path") $options"
  done <"$STATE/modules" >"$tree/modules/order"
  initramfs=$STATE/initramfs.cpio.gz
  (cd "$tree" && find . | cpio -o -H newc --quiet | gzip -1) >"$initramfs"
  ln -sf "$kernel/boot/vmlinuz-$release" "$STATE/vmlinuz"
  echo "testbed: guest ready: kernel $release, $(wc -l <"$tree/modules/order") modules, $(du -k "$initramfs" | cut -f1) KiB initramfs" >&2
}

# Where modules.dep puts a module (by its name, - and _ alike): the path under the modules' folder.
vm_module_path() {
  local pattern=${2//[-_]/[-_]}
  grep -oE "^[^:]*/$pattern\.ko" "$1/modules.dep" | head -1
}

# Every module of VM_MODULES after its dependencies, once each, as "path options". modules.dep
# lists a module's dependencies so that they load from the last to the first.
vm_module_order() {
  local dir=$1 entry name options path line seen=" "
  for entry in "${VM_MODULES[@]}"; do
    name=${entry%% *} options=
    [ "$name" = "$entry" ] || options=${entry#* }
    path=$(vm_module_path "$dir" "$name")
    [ -n "$path" ] || { echo "testbed: the kernel has no module $name" >&2; return 1; }
    line=$(grep -E "^$path:" "$dir/modules.dep")
    # shellcheck disable=SC2086
    for dep in $(echo ${line#*:} | tr ' ' '\n' | tac) "$path"; do
      [[ $seen == *" $dep "* ]] && continue
      seen+="$dep "
      if [ "$dep" = "$path" ]; then echo "$dep $options"; else echo "$dep"; fi
    done
  done
}

# Boots the guest, runs COMMAND... inside (in this folder, with the ORVA_*, PATH, QT_* and CTEST_*
# variables of this shell), prints what it prints, and returns its exit code. A guest that has not
# powered off after ORVA_VM_LIMIT seconds (default 1800) is killed: 124.
vm_run() {
  [ -f "$STATE/initramfs.cpio.gz" ] || vm_start || return 1
  local out=$STATE/out code
  rm -rf "$out" && mkdir -p "$out"
  {
    printf 'export ORVA_VM_CWD=%q HOME=/root TERM=dumb LANG=C.UTF-8\n' "$PWD"
    local name
    for name in $(compgen -e); do
      case $name in
        ORVA_* | PATH | QT_* | CTEST_* | JOBS) printf 'export %s=%q\n' "$name" "${!name}" ;;
      esac
    done
  } >"$out/env"
  printf '%q ' "$@" >"$out/command"
  echo >>"$out/command"
  : >"$STATE/qemu.log"
  local cpus=${ORVA_VM_CPUS:-2} memory=${ORVA_VM_MEMORY:-3072}
  timeout --kill-after=10 "${ORVA_VM_LIMIT:-1800}" qemu-system-x86_64 \
    -machine q35 -accel tcg,thread=multi -smp "$cpus" -m "$memory" -nodefaults -display none -vga none -serial stdio -no-reboot \
    -kernel "$STATE/vmlinuz" -initrd "$STATE/initramfs.cpio.gz" \
    -append "console=ttyS0 quiet loglevel=3 panic=-1 mitigations=off" \
    -virtfs local,path=/,mount_tag=host,security_model=none,readonly=on,multidevs=remap \
    -virtfs local,path="$out",mount_tag=out,security_model=none \
    -pidfile "$STATE/qemu.pid" </dev/null 2>"$STATE/qemu.log" | tr -d '\r'
  code=${PIPESTATUS[0]}
  rm -f "$STATE/qemu.pid"
  if [ "$code" = 124 ] || [ "$code" = 137 ]; then
    echo "testbed: the guest did not finish within ${ORVA_VM_LIMIT:-1800} s and was killed" >&2
    return 124
  fi
  if [ ! -f "$out/exit-code" ]; then
    echo "testbed: the guest ended without an exit code (qemu: $code); see $STATE/qemu.log" >&2
    cat "$STATE/qemu.log" >&2
    return 1
  fi
  return "$(cat "$out/exit-code")"
}

vm_stop() {
  stop_daemon --pidfile "$STATE/qemu.pid" --remove-pidfile --exec "$(command -v qemu-system-x86_64 || echo /usr/bin/qemu-system-x86_64)"
}

# The guest's stack as the tests need it: the sequencer, a gadget that snd-usb-audio binds.
vm_probe() {
  if ! vm_run true; then
    REASON="the guest does not run a command"
    return 1
  fi
  return 0
}

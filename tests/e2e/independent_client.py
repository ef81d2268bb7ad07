#!/usr/bin/env python3
"""A JACK MIDI client that shares no code with this project: it speaks to orva-t9-sim through
libjack directly (ctypes), builds its requests and checks the answers byte for byte, with its own
7-bit packing and a CRC from zlib. Usage: independent_client.py <simulator client name>"""
import ctypes, ctypes.util, queue, sys, threading, time, zlib

jack = ctypes.CDLL(ctypes.util.find_library("jack") or "libjack.so.0")
jack.jack_client_open.restype = ctypes.c_void_p
jack.jack_client_open.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.POINTER(ctypes.c_int)]
jack.jack_port_register.restype = ctypes.c_void_p
jack.jack_port_register.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_ulong, ctypes.c_ulong]
jack.jack_port_get_buffer.restype = ctypes.c_void_p
jack.jack_port_get_buffer.argtypes = [ctypes.c_void_p, ctypes.c_uint32]
jack.jack_midi_clear_buffer.argtypes = [ctypes.c_void_p]
jack.jack_midi_event_write.argtypes = [ctypes.c_void_p, ctypes.c_uint32, ctypes.c_char_p, ctypes.c_size_t]
jack.jack_midi_get_event_count.argtypes = [ctypes.c_void_p]
jack.jack_midi_get_event_count.restype = ctypes.c_uint32
jack.jack_activate.argtypes = [ctypes.c_void_p]
jack.jack_connect.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_char_p]
jack.jack_port_name.restype = ctypes.c_char_p
jack.jack_port_name.argtypes = [ctypes.c_void_p]
jack.jack_get_ports.restype = ctypes.POINTER(ctypes.c_char_p)
jack.jack_get_ports.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_ulong]
jack.jack_client_close.argtypes = [ctypes.c_void_p]
jack.jack_set_process_callback.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p]


class Event(ctypes.Structure):
    _fields_ = [("time", ctypes.c_uint32), ("size", ctypes.c_size_t), ("buffer", ctypes.POINTER(ctypes.c_ubyte))]


jack.jack_midi_event_get.argtypes = [ctypes.POINTER(Event), ctypes.c_void_p, ctypes.c_uint32]
PROCESS = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_uint32, ctypes.c_void_p)
MIDI = b"8 bit raw midi"
IS_INPUT, IS_OUTPUT, NO_START_SERVER = 0x1, 0x2, 0x01

outbox, inbox, lock = [], queue.Queue(), threading.Lock()


def process(nframes, _):
    out = jack.jack_port_get_buffer(out_port, nframes)
    jack.jack_midi_clear_buffer(out)
    with lock:
        while outbox:
            m = outbox.pop(0)
            jack.jack_midi_event_write(out, 0, m, len(m))
    buf = jack.jack_port_get_buffer(in_port, nframes)
    ev = Event()
    for i in range(jack.jack_midi_get_event_count(buf)):
        jack.jack_midi_event_get(ctypes.byref(ev), buf, i)
        inbox.put(bytes(ev.buffer[: ev.size]))
    return 0


callback = PROCESS(process)
status = ctypes.c_int(0)
client = jack.jack_client_open(b"independent-client", NO_START_SERVER, ctypes.byref(status))
assert client, "no JACK server"
out_port = jack.jack_port_register(client, b"out", MIDI, IS_OUTPUT, 0)
in_port = jack.jack_port_register(client, b"in", MIDI, IS_INPUT, 0)
jack.jack_set_process_callback(client, ctypes.cast(callback, ctypes.c_void_p), None)
assert jack.jack_activate(client) == 0


def ports(pattern, flags):
    p = jack.jack_get_ports(client, pattern, MIDI, flags)
    names, i = [], 0
    while p and p[i]:
        names.append(p[i]); i += 1
    return names


sim = sys.argv[1].encode()
sim_in = [n for n in ports(sim, IS_INPUT) if n.startswith(sim)]
sim_out = [n for n in ports(sim, IS_OUTPUT) if n.startswith(sim)]
assert sim_in and sim_out, f"simulator ports not found: {sim_in} {sim_out}"
assert jack.jack_connect(client, jack.jack_port_name(out_port), sim_in[0]) == 0
assert jack.jack_connect(client, sim_out[0], jack.jack_port_name(in_port)) == 0
time.sleep(0.2)


def ask(request, expect_answer=True):
    with lock:
        outbox.append(bytes(request))
    if not expect_answer:
        return None
    return inbox.get(timeout=5)


def w32(v): return bytes([v & 0x7F, (v >> 7) & 0x7F, (v >> 14) & 0x7F, (v >> 21) & 0x7F, (v >> 28) & 0x0F])
def w14(v): return bytes([v & 0x7F, (v >> 7) & 0x7F])
def jamcrc(d): return zlib.crc32(d) ^ 0xFFFFFFFF


def pack(d):
    out = bytearray()
    for g in range(0, len(d), 7):
        lead, body = 0, bytearray()
        for i, b in enumerate(d[g:g + 7]):
            lead |= (0x40 >> i) if b & 0x80 else 0
            body.append(b & 0x7F)
        out += bytes([lead]) + body
    return bytes(out)


def unpack(p):
    out = bytearray()
    for g in range(0, len(p), 8):
        lead = p[g]
        for i, b in enumerate(p[g + 1:g + 8]):
            out.append(b | (0x80 if lead & (0x40 >> i) else 0))
    return bytes(out)


STATUS0 = bytes([0xF0, 0x52, 0x00, 0x00, 0x00, 0x00, 0xF7])
H = bytes([0xF0, 0x52, 0x00, 0x00])
checks = 0


def check(what, got, expected):
    global checks
    assert got == expected, f"{what}: got {got.hex(' ') if got else got}, expected {expected.hex(' ')}"
    checks += 1
    print(f"ok  {what}")


check("identity", ask([0xF0, 0x7E, 0x00, 0x06, 0x01, 0xF7])[:10],
      bytes([0xF0, 0x7E, 0x00, 0x06, 0x02, 0x52, 0x74, 0x00, 0x02, 0x00]))
reply = ask(H + bytes([0x60, 0x30]) + w32(0x3BFFFC) + w32(4) + b"\xF7")
tag = b"0100"
check("main tag read", reply, H + bytes([0x60, 0x04, 0x30, 0x00, 0x00]) + w14(4) + pack(tag) + w32(jamcrc(tag)) + b"\xF7")
check("compatibility", ask(H + b"\x12" + w14(1) + b"\xF7"), STATUS0)
check("update mode", ask(H + b"\x01\xF7"), STATUS0)
check("erase", ask(H + b"\x0A" + w32(0xC0000) + w32(4096) + b"\xF7"), STATUS0)
data = bytes((i * 89 + 3) & 0xFF for i in range(256))
bad = H + b"\x02" + w32(0xC0000) + w14(256) + pack(data) + w32(jamcrc(data) ^ 1) + b"\xF7"
answer = ask(bad)
assert answer[:5] == H + b"\x00" and answer[5] != 0, f"a wrong CRC was acknowledged: {answer.hex(' ')}"
checks += 1
print("ok  write block with a wrong CRC is refused")
check("write block", ask(H + b"\x02" + w32(0xC0000) + w14(256) + pack(data) + w32(jamcrc(data)) + b"\xF7"), STATUS0)
reply = ask(H + bytes([0x60, 0x30]) + w32(0xC0000) + w32(256) + b"\xF7")
assert reply[9] | (reply[10] << 7) == 256
check("read-back", unpack(reply[11:11 + 293]), data)
# An Erase Range cut short (its fields missing): refused with a non-zero status, not fatal.
answer = ask(H + b"\x0A\x00\x00\xF7")
assert answer[:5] == H + b"\x00" and answer[5] != 0, f"a truncated request was accepted: {answer.hex(' ')}"
check("answers after a truncated request", ask(H + b"\x12" + w14(1) + b"\xF7"), STATUS0)
jack.jack_client_close(client)
print(f"PASS: {checks} byte-exact checks")

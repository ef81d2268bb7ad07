# A Standard MIDI File of N Note On events, one every tick (PPQ 480 at 500,000 us a quarter:
# about 1.04 ms), note = i % 128, velocity = 1 + (i // 128) % 127: the order shows every gap.
import struct, sys
n = int(sys.argv[1]); out = sys.argv[2]
def vlq(v):
    b = [v & 0x7F]; v >>= 7
    while v: b.insert(0, 0x80 | (v & 0x7F)); v >>= 7
    return bytes(b)
trk = bytearray(vlq(0) + b'\xFF\x51\x03' + (500000).to_bytes(3, 'big'))
for i in range(n):
    trk += vlq(1) + bytes([0x90, i % 128, 1 + (i // 128) % 127])
trk += vlq(0) + b'\xFF\x2F\x00'
with open(out, 'wb') as f:
    f.write(b'MThd' + struct.pack('>IHHH', 6, 0, 1, 480))
    f.write(b'MTrk' + struct.pack('>I', len(trk)) + trk)

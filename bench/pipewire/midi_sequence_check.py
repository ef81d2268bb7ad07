# Reads pw-mididump's text of a recording of mkmid.py's file (20,000 Note Ons, index =
# (velocity - 1) * 128 + note, wrapping at 16,256): counts distinct, lost inside, repeated.
import sys, re
names = ['C', 'C#', 'D', 'D#', 'E', 'F', 'F#', 'G', 'G#', 'A', 'A#', 'B']
W = 127 * 128
idx, base, prev = [], 0, None
for l in sys.stdin:
    m = re.search(r'note +([A-G]#?)(-?\d+), velocity +(\d+)', l)
    if not m:
        continue
    v = (int(m.group(3)) - 1) * 128 + names.index(m.group(1)) + 12 * (int(m.group(2)) + 1)
    if prev is not None and v < prev - W // 2:
        base += W
    prev = v
    idx.append(base + v)
seen = set(idx)
lo, hi = min(seen), max(seen)
print('received %d events, %d distinct (%d..%d); lost between them %d, repeated %d' %
      (len(idx), len(seen), lo, hi, (hi - lo + 1) - len(seen), len(idx) - len(seen)))

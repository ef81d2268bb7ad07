"""scripts/bench verify: the default update (read back) and --no-verify against the link's floor.

Reads, in the bench's scratch folder WORK: floor-writes, floor-reads, floor-syncs ("<seconds> <lost>"
from bench/link_bench), and for each run i the orva-t9 documents verify-default-i.json and
verify-plain-i.json with their simulators' reports (verify-*-i-sim.json). Prints one line per kind
of update and the floors.

    python3 bench/verify_figure.py WORK RUNS "$(uptime)"
"""
import json
import os
import statistics
import sys


def floor(work, name):
    seconds, lost = open(os.path.join(work, f"floor-{name}")).read().split()
    return float(seconds), int(lost)


def update(work, name):
    """(seconds, seconds without the protocol's pauses and the waits that ran out, text), or None."""
    doc = json.load(open(os.path.join(work, f"{name}.json")))
    if doc["result"] != "ok":
        return None, f"failed ({doc.get('message')})"
    sim = json.load(open(os.path.join(work, f"{name}-sim.json")))
    link = doc["link"]
    net = doc["seconds"] - link["paused_seconds"] - link["timed_out_seconds"]
    text = (f"{doc['seconds']:.2f} s ({link['requests']} requests, {link['read_backs']} reads back, "
            f"{link['timeouts']} waits ran out, verified {str(doc.get('verified')).lower()}, "
            f"{sim['blocks']['stored']} blocks stored)")
    return (doc["seconds"], net), text


def main():
    work, runs, load = sys.argv[1], int(sys.argv[2]), sys.argv[3].split("load average:")[-1].strip()
    writes, lost_writes = floor(work, "writes")
    reads, lost_reads = floor(work, "reads")
    syncs, lost_syncs = floor(work, "syncs")
    print(f"verify: link floor: 12,288 Write Blocks 311->7 {writes:.2f} s ({lost_writes} lost); "
          f"768 Read Memory 17->4,699 {reads:.2f} s ({lost_reads} lost); 768 syncs 6->15 {syncs:.2f} s "
          f"({lost_syncs} lost)")
    for kind, label in (("default", "default update (read back)"), ("plain", "--no-verify")):
        ratios, texts = [], []
        for i in range(1, runs + 1):
            times, text = update(work, f"verify-{kind}-{i}")
            texts.append(text)
            if times and writes > 0:
                ratios.append(times[1] / writes)
        median = f"{statistics.median(ratios):.3f}" if ratios else "-"
        print(f"verify: {label}: {median} x the floor of the Write Blocks (median of {len(ratios)}: "
              f"{', '.join(f'{r:.3f}' for r in ratios)}), without the protocol's 2.5 s of pauses; "
              f"runs: {'; '.join(texts)}")
    print(f"verify: target: the default update at most 1.10 x the floor (JACK dummy, period 32 at 48 kHz, "
          f"synchronous; orva-t9-sim; load average {load})")


if __name__ == "__main__":
    main()

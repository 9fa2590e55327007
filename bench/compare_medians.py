"""The side-by-side table of bench/compare.sh with BASE set: the medians of each tree's
runs (one JSON file per labelled program run, tree and round), in MB/s, and how the
tree's rate compares with the base's. Then to_cbor's one large record against its rows.

    python3 compare_medians.py RUN-DIR BASE-NAME THIS-NAME LOAD-AT-START LOAD-AT-END
"""

import glob
import json
import os
import statistics
import sys


def rates(run_dir, tree):
    """{(label, benchmark): [[MB/s of each repetition] per run of the program]} of one tree."""
    out = {}
    for path in sorted(glob.glob(os.path.join(run_dir, f"{tree}.*.json"))):
        program = os.path.basename(path).split(".")[1]
        runs = {}
        with open(path) as f:
            for b in json.load(f)["benchmarks"]:
                if b.get("run_type") != "iteration" or "bytes_per_second" not in b:
                    continue
                runs.setdefault(b["name"], []).append(b["bytes_per_second"] / 1e6)
        for name, samples in runs.items():
            out.setdefault((program, name), []).append(samples)
    return out


def medians(runs):
    """The median of all samples, and the lowest of the runs' own medians: a process
    whose memory got into a slow state shows there, however the others went."""
    if not runs:
        return 0.0, 0.0
    return statistics.median([x for run in runs for x in run]), min(statistics.median(run) for run in runs)


def main():
    run_dir, base_name, this_name, load_start, load_end = sys.argv[1:6]
    base, this = rates(run_dir, "base"), rates(run_dir, "this")
    runs = max((sum(len(r) for r in v) for v in this.values()), default=0)
    print(f"\nmedians of {runs} runs each, the trees in turns; load average {load_start} at the start, {load_end} at the end")
    print(f"  base: {base_name}\n  this: {this_name}")
    print(f"  {'':<53} {'median of all':^32} {'slowest run (its median)':^26}")
    print(f"  {'run':<22} {'benchmark':<30} {'base MB/s':>10} {'this MB/s':>10} {'this/base':>10} "
          f"{'base MB/s':>12} {'this MB/s':>12}")
    median = {}
    for key in sorted(set(base) | set(this)):
        (b, b_low), (t, t_low) = medians(base.get(key, [])), medians(this.get(key, []))
        median[key] = (b, t)
        ratio = f"{t / b:10.2f}" if b > 0 else f"{'-':>10}"
        print(f"  {key[0]:<22} {key[1]:<30} {b:10.1f} {t:10.1f} {ratio} {b_low:12.1f} {t_low:12.1f}")
    for label in ("content_hash", "to_cbor_alone"):
        large = median.get((label, "BM_ToCbor/1"))
        rows = median.get((label, "BM_ToCbor/0"))
        if large and rows and rows[0] > 0 and rows[1] > 0 and large[0] > 0:
            print(f"\n  to_cbor ({label}), one table against its rows one by one: base {large[0] / rows[0]:.2f}, "
                  f"this {large[1] / rows[1]:.2f}; one table, this against base: {large[1] / large[0]:.2f}")


if __name__ == "__main__":
    main()

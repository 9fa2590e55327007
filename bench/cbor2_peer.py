"""Times Python's cbor2 on the benchmark's bytes: decode and encode seconds per pass in
process CPU time (as the benchmarks' rates are, so that a loaded machine does not tilt
the ratios), and with --peak the peak memory of one decode. Prints key=value lines, the first naming
cbor2's version and whether its C extension (_cbor2) does the work, which changes its
speed several times over."""
import importlib.metadata
import resource
import sys
import time

import cbor2


def c_extension_in_use():
    try:
        import _cbor2
    except ImportError:
        return False
    return cbor2.loads is _cbor2.loads and cbor2.dumps is _cbor2.dumps


def seconds_per_pass(work):
    rounds = 0
    start = time.process_time()
    while time.process_time() - start < 1.0:
        work()
        rounds += 1
    return (time.process_time() - start) / rounds


def main():
    path = sys.argv[1]
    data = open(path, "rb").read()
    print(f"cbor2_version={importlib.metadata.version('cbor2')} c_extension={'yes' if c_extension_in_use() else 'no'}")
    if "--peak" in sys.argv:
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        obj = cbor2.loads(data)
        after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        print(f"peak_kib={after} input_bytes={len(data)} grown_kib={after - before}")
        return
    obj = cbor2.loads(data)
    decode = seconds_per_pass(lambda: cbor2.loads(data))
    encode = seconds_per_pass(lambda: cbor2.dumps(obj))
    print(f"decode_seconds={decode} encode_seconds={encode} bytes={len(data)}")


main()

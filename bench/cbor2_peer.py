"""Times Python's cbor2 (C extension) on the benchmark's bytes: decode and encode MB/s,
and with --peak the peak memory of one decode. Prints key=value lines."""
import resource
import sys
import time

import cbor2


def main():
    path = sys.argv[1]
    data = open(path, "rb").read()
    if "--peak" in sys.argv:
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        obj = cbor2.loads(data)
        after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        print(f"peak_kib={after} input_bytes={len(data)} grown_kib={after - before}")
        return
    obj = cbor2.loads(data)
    rounds = 0
    start = time.perf_counter()
    while time.perf_counter() - start < 1.0:
        cbor2.loads(data)
        rounds += 1
    decode = (time.perf_counter() - start) / rounds
    rounds = 0
    start = time.perf_counter()
    while time.perf_counter() - start < 1.0:
        cbor2.dumps(obj)
        rounds += 1
    encode = (time.perf_counter() - start) / rounds
    print(f"decode_seconds={decode} encode_seconds={encode} bytes={len(data)}")


main()

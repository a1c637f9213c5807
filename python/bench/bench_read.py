"""Benchmark (not a test): qfpsd.read against psd-tools and Pillow on a
6000 x 4000 RGB document, in one Python process.

    PYTHONPATH=build/python /usr/bin/python3 python/bench/bench_read.py [--repeat N] [--keep DIR]

Writes the documents with qfpsd.save (noise, which run-length encoding
cannot shorten, and smooth gradients, which it can), then for each reader
prints the best wall time of N runs and the peak resident memory above the
process's level before the call, sampled every millisecond by a thread.
The readers run in the order qfpsd (as it comes, then with the module's
worker threads off), Pillow, psd-tools, so that memory an earlier reader
left to the allocator cannot hide a later one's peak.  Last,
the same reads on 1 and on 4 threads at once, which show that decoding
releases the GIL.  Nothing here fails on a figure.
"""

import argparse
import gc
import os
import shutil
import tempfile
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np

import qfpsd

WIDTH, HEIGHT = 6000, 4000
MIB = 1 << 20


def resident():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


class PeakSampler:
    """The highest resident size seen while the block runs."""

    def __enter__(self):
        gc.collect()
        self.base = resident()
        self.peak = self.base
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()
        return self

    def _run(self):
        while not self._stop.is_set():
            self.peak = max(self.peak, resident())
            time.sleep(0.001)

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()
        self.peak = max(self.peak, resident())

    @property
    def above(self):
        return (self.peak - self.base) / MIB


def make_documents(folder):
    rng = np.random.default_rng(1)
    noisy = rng.integers(0, 256, (HEIGHT, WIDTH, 3), dtype=np.uint8)
    y = np.linspace(0, 255, HEIGHT, dtype=np.float32)[:, None]
    x = np.linspace(0, 255, WIDTH, dtype=np.float32)[None, :]
    smooth = np.dstack([np.broadcast_to(y, (HEIGHT, WIDTH)), np.broadcast_to(x, (HEIGHT, WIDTH)),
                        np.broadcast_to((x + y) / 2, (HEIGHT, WIDTH))]).astype(np.uint8)
    docs = {}
    for name, image in (("noise", noisy), ("gradients", smooth)):
        path = os.path.join(folder, "%s-%dx%d.psd" % (name, WIDTH, HEIGHT))
        qfpsd.save(path, image)
        docs[name] = (path, image)
    return docs


def read_on_one_thread(f):
    # The module reads QFPSD_LOAD_THREADS at every load.
    before = os.environ.get("QFPSD_LOAD_THREADS")
    os.environ["QFPSD_LOAD_THREADS"] = "1"
    try:
        return qfpsd.read(f)
    finally:
        if before is None:
            del os.environ["QFPSD_LOAD_THREADS"]
        else:
            os.environ["QFPSD_LOAD_THREADS"] = before


def readers():
    found = [("qfpsd.read", lambda f: qfpsd.read(f)),
             ("qfpsd.read 1 thread", read_on_one_thread)]
    try:
        from PIL import Image

        def pillow(f):
            # Decoded into Pillow's own image, as Image.open + load leaves it.
            with Image.open(f) as image:
                image.load()
                return image.im
        found.append(("Pillow open+load", pillow))
    except ImportError:
        print("(Pillow missing: python3-pil)")
    try:
        import logging
        import warnings
        from psd_tools import PSDImage
        logging.getLogger("psd_tools").setLevel(logging.CRITICAL)
        warnings.filterwarnings("ignore")
        found.append(("psd-tools numpy()", lambda f: PSDImage.open(f).numpy()))
    except ImportError:
        print("(psd-tools missing: python3-psd-tools)")
    return found


def measure(read, path, repeat):
    best = float("inf")
    peak = 0.0
    for _ in range(repeat):
        with PeakSampler() as sampler:
            start = time.perf_counter()
            result = read(path)
            best = min(best, time.perf_counter() - start)
        peak = max(peak, sampler.above)
        nbytes = getattr(result, "nbytes", None)
        if nbytes is None:  # a Pillow core image: its pixels, 4 bytes each
            nbytes = result.size[0] * result.size[1] * 4
        del result
    return best, peak, nbytes


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--keep", help="write the documents here and keep them")
    args = parser.parse_args()
    folder = args.keep or tempfile.mkdtemp(prefix="qfpsd-bench-")
    os.makedirs(folder, exist_ok=True)
    try:
        docs = make_documents(folder)
        found = readers()
        for name, (path, image) in docs.items():
            assert np.array_equal(qfpsd.read(path), image)
            print("\n%s: %.1f MiB file, %d x %d RGB (array %.1f MiB)" % (
                name, os.path.getsize(path) / MIB, WIDTH, HEIGHT, image.nbytes / MIB))
            print("%-20s %10s %16s %14s %8s" % ("reader", "best s", "peak MiB above", "result MiB",
                                                 "vs qfpsd"))
            ours = None
            for label, read in found:
                seconds, peak, nbytes = measure(read, path, args.repeat)
                ours = ours or seconds
                print("%-20s %10.4f %16.1f %14.1f %7.1fx" % (label, seconds, peak, nbytes / MIB,
                                                            seconds / ours))
        path = docs["noise"][0]
        print("\nthreads, 8 reads of the noise document:")
        for threads in (1, 4):
            with ThreadPoolExecutor(threads) as pool:
                start = time.perf_counter()
                list(pool.map(lambda _: qfpsd.read(path).shape, range(8)))
                print("  %d thread(s): %.3f s" % (threads, time.perf_counter() - start))
    finally:
        if not args.keep:
            shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()

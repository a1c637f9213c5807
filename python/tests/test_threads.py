"""Threads reading at once (the GIL is released while the module decodes)
get what one thread gets: the module keeps no state between calls."""

from concurrent.futures import ThreadPoolExecutor

import numpy as np

from conftest import corpus_files, sample_document
import qfpsd


def documents(folder):
    rng = np.random.default_rng(7)
    made = [sample_document(folder)]
    for n, depth in enumerate((24, 8, 1)):
        path = str(folder / ("made-%d.psd" % n))
        qfpsd.save(path, rng.integers(0, 256, (90 + n, 70, 3), dtype=np.uint8), depth=depth)
        made.append(path)
    # A few corpus documents of other modes and depths, where they are.
    wanted = ("cmyk8", "lab8", "grey16", "rgb16", "indexed8", "bitmap1")
    for path in corpus_files():
        name = path.rsplit("/", 1)[-1]
        if any(name.startswith(w) for w in wanted) and "layers" in name:
            made.append(path)
            wanted = tuple(w for w in wanted if not name.startswith(w))
    return made


def decode(path):
    """Everything one document gives: composite, render, layers, masks, or
    the error."""
    try:
        parts = [qfpsd.read(path), qfpsd.render(path)]
        for layer in qfpsd.layers(path):
            pixels, mask = qfpsd.read(path, layer=layer.index, mask=True)
            parts += [pixels, mask, layer.name]
        return parts
    except qfpsd.Error as e:
        return [type(e), e.status]


def same(a, b):
    if len(a) != len(b):
        return False
    for x, y in zip(a, b):
        if isinstance(x, np.ndarray):
            if not (isinstance(y, np.ndarray) and x.dtype == y.dtype and np.array_equal(x, y)):
                return False
        elif x != y:
            return False
    return True


def test_threads_get_what_one_thread_gets(tmp_path):
    paths = documents(tmp_path)
    alone = {p: decode(p) for p in paths}
    work = paths * 6
    with ThreadPoolExecutor(max_workers=8) as pool:
        results = list(pool.map(decode, work))
    for path, result in zip(work, results):
        assert same(result, alone[path]), path


def test_decoding_lets_other_threads_run(tmp_path, monkeypatch):
    """While one thread decodes a large composite, another runs Python code:
    the read does not hold the GIL."""
    import threading
    import time

    monkeypatch.setenv("QFPSD_LOAD_THREADS", "1")  # a longer decode
    path = str(tmp_path / "large.psd")
    rng = np.random.default_rng(3)
    image = rng.integers(0, 256, (4000, 4000, 3), dtype=np.uint8)
    qfpsd.save(path, image)

    def longest_wait():
        """The longest this thread waits for a turn during a read in another
        thread, and how long the read took."""
        done = threading.Event()
        result = {}

        def read():
            start = time.perf_counter()
            result["array"] = qfpsd.read(path)
            result["took"] = time.perf_counter() - start
            done.set()

        reader = threading.Thread(target=read)
        turns = [time.perf_counter()]
        reader.start()
        while not done.is_set():
            turns.append(time.perf_counter())
        reader.join()
        assert np.array_equal(result["array"], image)
        return max(b - a for a, b in zip(turns, turns[1:])), result["took"]

    # A held GIL would stop this thread for the whole decode; released, it
    # waits at most a switch interval (5 ms) at either end of the call.  The
    # best of three, for a busy machine.
    waits = [longest_wait() for _ in range(3)]
    assert any(took > 0.012 and wait < took / 2 for wait, took in waits), waits


def test_large_composites_are_the_same_on_any_number_of_threads(tmp_path, monkeypatch):
    """Composites large enough for the module's worker threads, RGB and RGBA
    (which is saved with a layer), decode to the saved pixels however many
    threads gather them; unset, the module chooses."""
    rng = np.random.default_rng(11)
    cases = []
    for channels, depth in ((3, 24), (4, 32)):
        image = rng.integers(0, 256, (1700, 1801, channels), dtype=np.uint8)
        image[:, 600:900] = 200  # runs that the run-length encoding shortens
        path = str(tmp_path / ("rgb%d.psd" % channels))
        qfpsd.save(path, image, depth=depth, layers=[(image[:9, :9],)] if channels == 4 else [])
        cases.append((path, image))
    for threads in ("1", "2", "7", ""):
        monkeypatch.setenv("QFPSD_LOAD_THREADS", threads)
        for path, image in cases:
            assert np.array_equal(qfpsd.read(path), image), (path, threads)

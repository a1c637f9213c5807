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

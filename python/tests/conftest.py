"""What the Python tests share: the package under test, the host tool they
compare against, the shared corpus, and PNG files read back as arrays.

ctest runs them with Debian's python3, PYTHONPATH=build/python and
QFPSD_TOOL set to the tool of the same build (python/CMakeLists.txt).
"""

import json
import os
import re
import shutil
import subprocess

import numpy as np
import pytest

import qfpsd

HERE = os.path.dirname(os.path.abspath(__file__))
# The shared folders lie beside the project's root.
SHARED = os.path.join(HERE, "..", "..", "..", "shared")
CORPUS = os.path.join(SHARED, "corpus")
FUZZ_FINDINGS = os.path.join(SHARED, "fuzz-findings")


def tool_path():
    tool = os.environ.get("QFPSD_TOOL") or os.path.join(HERE, "..", "..", "build", "bin", "qfpsd")
    if not os.access(tool, os.X_OK):
        pytest.skip("no qfpsd tool at %s (set QFPSD_TOOL)" % tool)
    return tool


def run_tool(*args, check=False):
    proc = subprocess.run([tool_path()] + [str(a) for a in args], capture_output=True,
                          text=True, errors="replace", timeout=300)
    if check and proc.returncode != 0:
        raise AssertionError("qfpsd %s: exit %d: %s" % (" ".join(map(str, args)),
                                                        proc.returncode, proc.stderr))
    return proc


def tool_status(stderr):
    """The status in the tool's failure line, or None."""
    found = re.search(r"\(status (-?\d+)\)", stderr)
    return int(found.group(1)) if found else None


def corpus_files():
    """The corpus documents, or [] when the corpus is absent."""
    manifest = os.path.join(CORPUS, "MANIFEST.tsv")
    if not os.path.isfile(manifest):
        return []
    with open(manifest, encoding="utf-8") as f:
        names = [line.split("\t", 1)[0] for line in f.read().splitlines()[1:] if line]
    return [os.path.join(CORPUS, n) for n in names if os.path.isfile(os.path.join(CORPUS, n))]


def need_corpus():
    if not corpus_files():
        pytest.skip("no corpus at %s (MANIFEST.tsv missing)" % os.path.normpath(CORPUS))


def sample_document(folder):
    """The tool's own sample: RGB, RLE, two layers with non-ASCII names."""
    path = os.path.join(str(folder), "sample.psd")
    run_tool("sample", path, check=True)
    return path


def _png_header(path):
    with open(path, "rb") as f:
        head = f.read(33)
    assert head[:8] == b"\x89PNG\r\n\x1a\n", path
    return (int.from_bytes(head[16:20], "big"), int.from_bytes(head[20:24], "big"),
            head[24], head[25])


def read_png(path):
    """A PNG file the tool wrote, as qfpsd.read and qfpsd.render shape their
    arrays: (height, width, channels), uint8 or uint16, palettes expanded
    to RGB, 1-bit grey as 0 or 255."""
    width, height, depth, colour = _png_header(path)
    if depth == 16 and colour in (2, 4, 6):
        # Pillow keeps only the high byte of 16-bit colour: ImageMagick reads it.
        convert = "/usr/bin/convert" if os.access("/usr/bin/convert", os.X_OK) else None
        convert = convert or shutil.which("convert")
        if convert is None:
            pytest.skip("16-bit colour PNG needs ImageMagick (imagemagick) to read back")
        layout = {2: "rgb", 4: "graya", 6: "rgba"}[colour]
        raw = subprocess.run([convert, "png:" + path, "-depth", "16", "-endian", "MSB",
                              layout + ":-"], capture_output=True, check=True).stdout
        channels = {2: 3, 4: 2, 6: 4}[colour]
        return np.frombuffer(raw, ">u2").reshape(height, width, channels).astype(np.uint16)
    from PIL import Image
    with Image.open(path) as image:
        image.load()
        if image.mode == "1":
            return (np.asarray(image).astype(np.uint8) * 255)[:, :, None]
        if image.mode == "P":
            image = image.convert("RGB")
        if image.mode in ("I", "I;16", "I;16B"):
            return np.asarray(image).astype(np.uint16)[:, :, None]
        pixels = np.asarray(image)
    return pixels[:, :, None] if pixels.ndim == 2 else pixels


def assert_same_pixels(got, want, what):
    assert got.dtype == want.dtype, "%s: dtype %s, the tool's PNG %s" % (what, got.dtype, want.dtype)
    assert got.shape == want.shape, "%s: shape %s, the tool's PNG %s" % (what, got.shape, want.shape)
    diff = np.argwhere(got != want)
    assert diff.size == 0, "%s: %d samples differ, first at %s: %s, the tool's %s" % (
        what, len(diff), tuple(diff[0]), got[tuple(diff[0])], want[tuple(diff[0])])


def tool_layers(path, folder):
    """`qfpsd layers` of a document: (exit code, index entries, folder)."""
    out = os.path.join(str(folder), "layers")
    proc = run_tool("layers", path, out)
    index = os.path.join(out, "index.json")
    if not os.path.isfile(index):
        return proc.returncode, None, out
    with open(index, encoding="utf-8") as f:
        return proc.returncode, json.load(f), out


def expect_same_failure(call, status, what):
    """`call` raises qfpsd.Error with the status the tool reported."""
    with pytest.raises(qfpsd.Error) as raised:
        call()
    assert raised.value.status == status, "%s: status %d, the tool's %d" % (
        what, raised.value.status, status)

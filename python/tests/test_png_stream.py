"""qfpsd.convert and qfpsd.render_png write their PNG files as the rows
arrive, through the tool's own writer: the same file as `qfpsd load` and
`qfpsd render --force` byte for byte, under a temporary name renamed into
place only once complete, and a process that does not hold the image."""

import os
import subprocess
import sys

import numpy as np
import pytest

from conftest import CORPUS, need_corpus, run_tool, sample_document, tool_status
import qfpsd

# One of each way the picture is made: streamed rows (bitmap, 16-bit grey,
# palettes, RGB, 16-bit RGBA, float, multichannel) and the whole image held
# first (grey transparency, CMYK and Lab un-matting, a short palette).
DOCUMENTS = [
    "bitmap1-rle-300x200-ps-cs6.psd",
    "grey8a-rle-1layer-ps-cs6.psd",
    "grey16-raw-nolayers-485x484.psd",
    "indexed8-rle-32x32-ps-cs6.psd",
    "indexed8-rle-transparent-res1047.psd",
    "rgb8-rle-30layers-masks-groups-900x600.psd",
    "rgba8-rle-29layers-empty-subgroups.psd",
    "rgba16-raw-2layers-affinity-1.8.5.psd",
    "rgb32-raw-5x5-3layers.psd",
    "cmyka8-rle-5ch-2layers-ps-cs2.psd",
    "cmyk16-raw-2layers-ziplayers-ps-cs2.psd",
    "laba8-rle-1layer-ps23.psd",
    "multich8-rle-4ch-ps24.psd",
    "malformed-short-packbits.psd",
]


def corpus_document(name):
    need_corpus()
    path = os.path.join(CORPUS, name)
    if not os.path.isfile(path):
        pytest.skip("%s is not in the corpus" % name)
    return path


def assert_same_file(ours, theirs, proc, call, what):
    """The tool's PNG and ours are one file, or both calls failed alike
    and neither left a file."""
    if proc.returncode != 0:
        with pytest.raises(qfpsd.Error) as raised:
            call()
        status = tool_status(proc.stderr)
        if status is not None:
            assert raised.value.status == status, what
        assert not ours.exists() and not theirs.exists(), what
        return None
    written = call()
    data = ours.read_bytes()
    assert data == theirs.read_bytes(), "%s: the PNG files differ" % what
    assert written["bytes"] == len(data), what
    return written


@pytest.mark.parametrize("name", DOCUMENTS)
@pytest.mark.parametrize("level", [6, 1])
def test_convert_writes_the_tools_file(name, level, tmp_path):
    path = corpus_document(name)
    theirs, ours = tmp_path / "tool.png", tmp_path / "ours.png"
    proc = run_tool("load", path, theirs, "--png-level", level)
    assert_same_file(ours, theirs, proc, lambda: qfpsd.convert(path, ours, level=level),
                     "convert %s" % name)


@pytest.mark.parametrize("name", DOCUMENTS)
def test_render_png_writes_the_tools_file(name, tmp_path):
    path = corpus_document(name)
    theirs, ours = tmp_path / "tool.png", tmp_path / "ours.png"
    proc = run_tool("render", path, theirs, "--force")
    written = assert_same_file(ours, theirs, proc, lambda: qfpsd.render_png(path, ours),
                               "render_png %s" % name)
    if written is not None:
        assert written["fromLayers"] == ("drawn from its layers" in proc.stdout), name


def test_matte_and_profile_options_write_the_tools_file(tmp_path):
    path = corpus_document("rgba8-rle-29layers-empty-subgroups.psd")
    theirs, ours = tmp_path / "tool.png", tmp_path / "ours.png"
    proc = run_tool("load", path, theirs, "--keep-matte")
    assert_same_file(ours, theirs, proc, lambda: qfpsd.convert(path, ours, matte=True),
                     "convert --keep-matte")


def test_a_failed_write_leaves_the_old_file_and_no_temporary(tmp_path):
    """Reads failing one after another: every convert that fails keeps what
    was at OUT, and no temporary file stays in its folder."""
    from qfpsd import _qfpsd
    doc = sample_document(tmp_path)
    folder = tmp_path / "out"
    folder.mkdir()
    out = folder / "picture.png"
    whole = qfpsd.convert(doc, out)
    good = out.read_bytes()
    out.write_bytes(b"old")
    read = 1
    _qfpsd._kernel_fail(read, 0)
    qfpsd.convert(doc, out)
    count = _qfpsd._kernel_operations(read)
    failures = 0
    try:
        for nth in range(1, count + 1):
            out.write_bytes(b"old")
            _qfpsd._kernel_fail(read, nth)
            try:
                qfpsd.convert(doc, out)
            except qfpsd.Error:
                failures += 1
                assert out.read_bytes() == b"old", nth
            else:
                assert out.read_bytes() == good, nth
            finally:
                _qfpsd._kernel_fail(read, 0)
            assert sorted(os.listdir(folder)) == ["picture.png"], nth
    finally:
        _qfpsd._kernel_fail(0, 0)
    assert failures > 0 and whole["bytes"] == len(good)


def test_an_output_that_cannot_be_created_is_named(tmp_path):
    doc = sample_document(tmp_path)
    out = tmp_path / "missing" / "out.png"
    for call in (lambda: qfpsd.convert(doc, out), lambda: qfpsd.render_png(doc, out)):
        with pytest.raises(qfpsd.Error) as raised:
            call()
        # kCannotCreate, naming the file asked for, not its temporary name.
        assert raised.value.status == -14, raised.value
        assert "out.png" in str(raised.value) and ".tmp" not in str(raised.value), raised.value
    assert not (tmp_path / "missing").exists()


# A generous bound, not a figure to meet: the process's peak grows by much
# less than the picture, which it would hold at least once if it were kept
# whole.  On the calling thread alone, so that the chunks the deflating
# helpers hold (one each, however many processors there are) stay out of
# it; measured as the interpreter's own peak (VmHWM), since ru_maxrss keeps
# the forked parent's across exec.  Named "grow" so that sanitizer builds
# leave it out, as they do the other resident-size tests.
PEAK_SCRIPT = """
import sys, qfpsd
def peak():
    with open("/proc/self/status") as f:
        return next(int(l.split()[1]) for l in f if l.startswith("VmHWM:"))
before = peak()
getattr(qfpsd, sys.argv[1])(sys.argv[2], sys.argv[3])
print(peak() - before)
"""


@pytest.mark.parametrize("call", ["convert", "render_png"])
def test_a_large_picture_does_not_grow_the_peak_by_its_size(call, tmp_path):
    if not os.path.exists("/proc/self/status"):
        pytest.skip("no /proc/self/status to read the peak from")
    width, height = 4000, 3000
    rng = np.random.default_rng(4)
    doc = tmp_path / "noise.psd"
    # Noise, which run-length encoding keeps large, in rows of a few
    # patterns so that the save is quick.
    rows = rng.integers(0, 256, (16, width, 3), dtype=np.uint8)
    qfpsd.save(doc, np.tile(rows, (height // 16, 1, 1)))
    env = dict(os.environ, QFPSD_LOAD_THREADS="1")
    proc = subprocess.run([sys.executable, "-c", PEAK_SCRIPT, call, str(doc),
                           str(tmp_path / "out.png")], capture_output=True, text=True,
                          timeout=300, env=env)
    assert proc.returncode == 0, proc.stderr
    grown_kib = int(proc.stdout.split()[-1])
    picture_kib = width * height * 3 // 1024
    assert grown_kib < picture_kib // 4, (grown_kib, picture_kib)

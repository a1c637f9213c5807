"""Failures: missing, truncated and malformed documents, bad requests and
the fuzzers' findings raise qfpsd.Error of the right kind, with the status
and the words the tool reports for the same file; nothing crashes, and
repeated calls do not grow the process."""

import os

import numpy as np
import pytest

from conftest import FUZZ_FINDINGS, run_tool, sample_document, tool_status
import qfpsd


@pytest.fixture(scope="module")
def sample(tmp_path_factory):
    return sample_document(tmp_path_factory.mktemp("sample"))


def patched(data, offset, replacement):
    return data[:offset] + replacement + data[offset + len(replacement):]


# name, how the sample becomes the bad file (None: no file at all).
BROKEN = [
    ("missing", None),
    ("empty", lambda d: b""),
    ("cut in the header", lambda d: d[:20]),
    ("cut in the layers", lambda d: d[:200]),
    ("cut in the image data", lambda d: d[:-40]),
    ("signature", lambda d: patched(d, 0, b"8BPX")),
    ("version 2", lambda d: patched(d, 4, b"\x00\x02")),
    ("depth 7", lambda d: patched(d, 22, b"\x00\x07")),
    ("colour mode 5", lambda d: patched(d, 24, b"\x00\x05")),
]


@pytest.mark.parametrize("name,make", BROKEN, ids=[b[0] for b in BROKEN])
def test_broken_documents_fail_as_the_tool_does(sample, tmp_path, name, make):
    path = str(tmp_path / "broken.psd")
    if make is not None:
        with open(sample, "rb") as f:
            data = f.read()
        with open(path, "wb") as f:
            f.write(make(data))
    failed = 0
    for command, call in ((["info"], lambda: qfpsd.info(path)),
                          (["load", "--null"], lambda: qfpsd.read(path))):
        proc = run_tool(command[0], path, *command[1:])
        if proc.returncode == 0:
            call()
            continue
        failed += 1
        status = tool_status(proc.stderr)
        with pytest.raises(qfpsd.Error) as raised:
            call()
        error = raised.value
        assert error.status == status, "%s: %s" % (name, command)
        # The tool prints "qfpsd COMMAND: " before the same words.
        assert "qfpsd %s: %s" % (command[0], error) == proc.stderr.strip()
        if status == -10:
            assert isinstance(error, qfpsd.FileError) and isinstance(error, OSError)
        else:
            assert isinstance(error, qfpsd.FormatError) and isinstance(error, ValueError)
            assert not isinstance(error, OSError)
        assert error.filename == path
    assert failed, "%s: the tool read the broken file" % name


def test_requests_the_document_cannot_answer(sample):
    cases = [
        (lambda: qfpsd.read(sample, layer=99), qfpsd.FormatError, -800),
        (lambda: qfpsd.read(sample, channel=99), qfpsd.FormatError, -1492),
        (lambda: qfpsd.read(sample + "\0.psd"), qfpsd.FileError, -10),
        (lambda: qfpsd.read(os.path.dirname(sample)), qfpsd.Error, None),
    ]
    for call, kind, status in cases:
        with pytest.raises(kind) as raised:
            call()
        if status is not None:
            assert raised.value.status == status
    for call in (lambda: qfpsd.read(sample, layer=0, channel=0),
                 lambda: qfpsd.read(sample, mask=True),
                 lambda: qfpsd.read(sample, layer=-1)):
        with pytest.raises(ValueError):
            call()


def test_every_kind_of_error_is_made_and_survives_pickling():
    import pickle
    for status, kind, builtin in ((-10, qfpsd.FileError, OSError),
                                  (-14, qfpsd.FileError, OSError),
                                  (-1, qfpsd.NoMemoryError, MemoryError),
                                  (-9, qfpsd.FormatError, ValueError),
                                  (-800, qfpsd.FormatError, ValueError),
                                  (1, qfpsd.Error, Exception)):
        made = qfpsd._errors.error_for(status, "a.psd", "words")
        error = pickle.loads(pickle.dumps(made))
        assert type(error) is kind and isinstance(error, builtin), status
        assert (error.status, error.filename, error.words) == (status, "a.psd", "words")
        assert str(error) == "a.psd: words (status %d)" % status


def test_fuzz_findings_raise_or_load():
    if not os.path.isdir(FUZZ_FINDINGS):
        pytest.skip("no fuzz findings at %s" % os.path.normpath(FUZZ_FINDINGS))
    files = [os.path.join(FUZZ_FINDINGS, n) for n in sorted(os.listdir(FUZZ_FINDINGS))
             if not n.endswith(".md")]
    for path in files:
        for call in (lambda: qfpsd.info(path), lambda: qfpsd.read(path),
                     lambda: [layer.pixels() for layer in qfpsd.layers(path)],
                     lambda: qfpsd.read(path, layer=0, mask=True)):
            try:
                call()
            except qfpsd.Error:
                pass


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def test_repeated_calls_do_not_grow_the_process(sample, tmp_path):
    missing = str(tmp_path / "missing.psd")
    cut = str(tmp_path / "cut.psd")
    with open(sample, "rb") as f, open(cut, "wb") as g:
        g.write(f.read()[:-40])

    # Large enough that a lost array shows: 300 of them are 50 MiB.
    big = str(tmp_path / "big.psd")
    picture = np.zeros((200, 300, 3), np.uint8)

    def round_of_calls():
        qfpsd.info(sample)
        qfpsd.read(sample, layer=1, mask=True)
        qfpsd.save(big, picture)
        qfpsd.read(big)
        for bad in (missing, cut):
            with pytest.raises(qfpsd.Error):
                qfpsd.read(bad)
            with pytest.raises(qfpsd.Error):
                qfpsd.read(bad, layer=0 if bad == missing else 9)

    for _ in range(20):
        round_of_calls()
    before = resident_bytes()
    for _ in range(300):
        round_of_calls()
    assert resident_bytes() - before < 4 << 20


def test_mutated_documents_raise_or_load(sample, tmp_path):
    # Bytes changed at random all over the sample: every call either
    # succeeds or raises qfpsd.Error, and what it returns has its shape.
    rng = np.random.default_rng(15)
    data = bytearray(open(sample, "rb").read())
    path = str(tmp_path / "mutated.psd")
    for _ in range(200):
        mutated = bytearray(data)
        for at in rng.integers(0, len(data), rng.integers(1, 5)):
            mutated[at] = int(rng.integers(0, 256))
        open(path, "wb").write(bytes(mutated))
        for call in (lambda: qfpsd.info(path), lambda: qfpsd.read(path),
                     lambda: qfpsd.read(path, layer=1, mask=True)[0],
                     lambda: qfpsd.render(path)):
            try:
                result = call()
            except qfpsd.Error:
                continue
            if isinstance(result, np.ndarray):
                assert result.ndim == 3 and result.flags["C_CONTIGUOUS"]


KINDS = {0: "allocation", 1: "read", 2: "write", 3: "seek"}


def test_kernel_faults_swept_leave_nothing_behind(sample, tmp_path):
    # The kernel stand-in fails its Nth allocation, read, write or seek; N
    # walks every operation a clean call makes.  Each call then succeeds
    # or raises qfpsd.Error, leaves no kernel block or file open, and a
    # failed save leaves no file.
    from qfpsd import _qfpsd
    out = tmp_path / "out.psd"
    picture = np.full((12, 10, 4), 90, np.uint8)
    calls = {
        "info": lambda: qfpsd.info(sample),
        "read": lambda: qfpsd.read(sample),
        "read layer and mask": lambda: qfpsd.read(sample, layer=1, mask=True),
        "render": lambda: qfpsd.render(sample),
        "save with layers": lambda: qfpsd.save(out, picture, depth=32,
                                               layers=[(picture[:5, :6], 2, 3, "x")]),
        "save indexed": lambda: qfpsd.save(out, picture[:, :, :3], depth=8),
    }
    clean = _qfpsd._kernel_stats()
    try:
        for name, call in calls.items():
            for kind in KINDS:
                _qfpsd._kernel_fail(kind, 0)
                call()
                count = _qfpsd._kernel_operations(kind)
                for nth in range(1, count + 1):
                    if out.exists():
                        out.unlink()
                    _qfpsd._kernel_fail(kind, nth)
                    try:
                        call()
                    except qfpsd.Error as e:
                        if name.startswith("save") and e.status != -14:
                            assert not out.exists(), (name, KINDS[kind], nth)
                        if kind == 0:
                            assert isinstance(e, (qfpsd.NoMemoryError, qfpsd.FormatError)), e
                    finally:
                        _qfpsd._kernel_fail(kind, 0)
                    assert _qfpsd._kernel_stats() == clean, (name, KINDS[kind], nth)
    finally:
        _qfpsd._kernel_fail(0, 0)


def test_a_small_file_claiming_a_huge_image_commits_no_memory(tmp_path):
    """A 30000 x 30000 RGB header in front of a few bytes: the read fails as
    malformed, and the process's peak memory hardly moves, although the
    image would be 2.5 GiB."""
    import struct
    import subprocess
    import sys

    path = tmp_path / "claims.psd"
    header = b"8BPS" + struct.pack(">H6xHIIHH", 1, 3, 30000, 30000, 8, 3)
    path.write_bytes(header + struct.pack(">III", 0, 0, 0) + struct.pack(">H", 0) + bytes(64))
    script = (
        "import resource, sys, qfpsd\n"
        "before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss\n"
        "try:\n"
        "    qfpsd.read(sys.argv[1])\n"
        "    print('read')\n"
        "except qfpsd.FormatError as e:\n"
        "    print(e.status)\n"
        "print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before)\n")
    proc = subprocess.run([sys.executable, "-c", script, str(path)], capture_output=True,
                          text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    status, grown_kib = proc.stdout.split()
    assert status == "-7"
    assert int(grown_kib) < 32 * 1024, grown_kib


# Headers that claim more than the file holds (the first two) or more than
# the format allows: what a composite read ends with.
CLAIMS = [
    ("30000 x 30000", 30000, 30000, -7),
    ("1 x 30000", 1, 30000, -7),
    ("1 x 2^31", 1, 2 ** 31, -16),
    ("4294901792 x 32767", 4294901792, 32767, -16),
]

# Each call a host makes, run in a fresh interpreter: its status (1 when it
# succeeds) and how far the process's peak grew, in KiB, once every call has
# run on the valid document first (the first arrays cost what they cost).
# The Dask batch's worker function is called as a worker calls it.
CLAIM_SCRIPT = """
import json, os, resource, sys, tempfile
import qfpsd
try:
    from qfpsd import batch
except ImportError:
    batch = None
out = os.path.join(tempfile.mkdtemp(), "out.png")
doc = sys.argv[2]
calls = {
    "info": lambda: qfpsd.info(doc),
    "read": lambda: qfpsd.read(doc),
    "read layer": lambda: qfpsd.read(doc, layer=0),
    "layer pixels": lambda: [l.pixels() for l in qfpsd.layers(doc)],
    "render": lambda: qfpsd.render(doc),
    "render_png": lambda: qfpsd.render_png(doc, out),
    "convert": lambda: qfpsd.convert(doc, out),
}
if batch is not None:
    for render in (False, True):
        def one(render=render):
            row = batch.convert_one((doc, out), render)
            if row["status"] != 1:
                raise qfpsd.Error(row["status"], doc, row["error"])
        calls["batch render" if render else "batch"] = one
for call in calls.values():
    call()
doc = sys.argv[1]
results = {}
for name, call in calls.items():
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    try:
        call()
        status = 1
    except qfpsd.Error as e:
        status = e.status
    results[name] = (status, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before)
print(json.dumps(results))
"""


@pytest.mark.parametrize("name,width,height,status", CLAIMS, ids=[c[0] for c in CLAIMS])
def test_a_header_claiming_more_than_the_file_holds_costs_nothing(tmp_path, name, width,
                                                                   height, status):
    """A small layered document whose header is made to claim more: every
    call ends with the status, and none sizes an output from the header
    before the module has read the data."""
    import json
    import struct
    import subprocess
    import sys

    small = tmp_path / "small.psd"
    pixels = np.full((3, 4, 4), 90, dtype=np.uint8)
    qfpsd.save(small, pixels[:, :, :3], layers=[(pixels, 0, 0, "one"), (pixels, 1, 1, "two")])
    data = bytearray(small.read_bytes())
    struct.pack_into(">II", data, 14, height, width)
    path = tmp_path / "claims.psd"
    path.write_bytes(bytes(data))
    proc = subprocess.run([sys.executable, "-c", CLAIM_SCRIPT, str(path), str(small)],
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    results = json.loads(proc.stdout)
    within = status == -7
    # fltInfo describes a header it takes; the layers themselves are whole.
    expected = {"info": 1 if within else status, "read layer": 1 if within else status,
                "layer pixels": 1 if within else status}
    for call, (got, grown_kib) in results.items():
        assert got == expected.get(call, status), (call, got)
        assert grown_kib < 32 * 1024, (call, grown_kib)

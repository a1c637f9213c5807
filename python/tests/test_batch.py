"""The Dask batch on a two-worker LocalCluster: the same PNG files as
`qfpsd load` (with --render, as `qfpsd render --force`), a broken and a
missing document reported in the table, and the command line's table and
exit status."""

import os
import shutil
import subprocess
import sys

import numpy as np
import pytest

from conftest import corpus_files, run_tool, sample_document
import qfpsd

pytest.importorskip("distributed", reason="the batch needs python3-distributed")
from qfpsd import batch  # noqa: E402


@pytest.fixture(scope="module")
def inputs(tmp_path_factory):
    folder = tmp_path_factory.mktemp("inputs")
    sample_document(folder)
    nested = folder / "nested"
    nested.mkdir()
    rng = np.random.default_rng(3)
    qfpsd.save(nested / "grey.psd", rng.integers(0, 256, (20, 30), dtype=np.uint8), depth=8)
    # The same name as the sample, in another folder.
    qfpsd.save(nested / "sample.psd", rng.integers(0, 256, (9, 11, 3), dtype=np.uint8), depth=1)
    (folder / "broken.psd").write_bytes(b"8BPS" + bytes(30))
    (folder / "notes.txt").write_text("not a document")
    extra = [p for p in corpus_files() if os.path.basename(p).startswith("cmyk8")][:1]
    return folder, extra


def test_batch_writes_what_the_tool_writes(inputs, tmp_path):
    folder, extra = inputs
    missing = str(tmp_path / "missing.psd")
    out = tmp_path / "out"
    rows = batch.run([str(folder), missing] + extra, str(out), workers=2)
    by_file = {os.path.relpath(r["file"], folder): r for r in rows}
    assert len(rows) == 5 + len(extra)
    assert sorted(os.listdir(out)) == sorted(
        ["sample.png", "grey.png", "sample-2.png"] +
        [os.path.basename(p)[:-4] + ".png" for p in extra])
    for r in rows:
        if r["error"] is not None:
            assert not os.path.exists(r["output"])
            continue
        assert r["status"] == 1 and r["seconds"] >= 0 and r["size"] == os.path.getsize(r["file"])
        reference = tmp_path / "tool.png"
        run_tool("load", r["file"], reference, check=True)
        with open(r["output"], "rb") as ours:
            assert ours.read() == reference.read_bytes(), r["file"]
    broken = by_file["broken.psd"]
    assert broken["status"] < 0 and broken["error"] and broken["size"] == 34
    gone = [r for r in rows if r["file"] == missing][0]
    assert gone["status"] == -10 and gone["size"] is None


def test_command_line_prints_the_table(inputs, tmp_path):
    folder, _ = inputs
    env = dict(os.environ)
    proc = subprocess.run([sys.executable, "-m", "qfpsd.batch", str(folder / "sample.psd"),
                           str(folder / "broken.psd"), "-o", str(tmp_path / "out"),
                           "--workers", "2", "--png-level", "0"], capture_output=True,
                          text=True, env=env, timeout=300)
    assert proc.returncode == 1, proc.stderr
    lines = proc.stdout.splitlines()
    assert lines[0].split() == list(batch.COLUMNS)
    assert "not a PSD file" in [l for l in lines if "broken.psd" in l][0]
    assert lines[-1].startswith("2 documents: 1 written, 1 failed")
    # Stored deflate blocks, as the tool writes them at level 0.
    reference = tmp_path / "tool.png"
    run_tool("load", folder / "sample.psd", reference, "--png-level", "0", check=True)
    assert (tmp_path / "out" / "sample.png").read_bytes() == reference.read_bytes()
    for bad in (["x.psd"], ["x.psd", "-o", str(tmp_path / "out"), "--png-level", "10"]):
        assert subprocess.run([sys.executable, "-m", "qfpsd.batch"] + bad,
                              capture_output=True, env=env).returncode == 2
    shutil.rmtree(tmp_path / "out")


def test_render_writes_what_the_tool_renders(inputs, tmp_path):
    folder, extra = inputs
    docs = [str(folder / "sample.psd"), str(folder / "broken.psd")] + extra
    rows = batch.run(docs, str(tmp_path / "out"), workers=2, render=True)
    assert [r["error"] is None for r in rows] == [True, False] + [True] * len(extra)
    for r in rows[:1] + rows[2:]:
        reference = tmp_path / "tool.png"
        run_tool("render", r["file"], reference, "--force", check=True)
        with open(r["output"], "rb") as ours:
            assert ours.read() == reference.read_bytes(), r["file"]


def test_runs_on_a_cluster_at_an_address(inputs, tmp_path):
    from distributed import LocalCluster
    folder, _ = inputs
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                      scheduler_port=0, dashboard_address=None) as cluster:
        rows = batch.run([str(folder / "sample.psd"), str(folder / "broken.psd")],
                         str(tmp_path / "out"), scheduler=cluster.scheduler_address)
    assert [r["status"] == 1 for r in rows] == [True, False]
    assert os.path.getsize(rows[0]["output"]) > 0

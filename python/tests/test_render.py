"""qfpsd.render on every corpus document against `qfpsd render --force`:
the same pixels as its PNG file, the same report of what was drawn, the
same status where it fails; and without force, the stored composite where
the file says it has one."""

import os
import re

import pytest

from conftest import (assert_same_pixels, corpus_files, expect_same_failure, need_corpus,
                      read_png, run_tool, sample_document, tool_status)
import qfpsd

DOCUMENTS = corpus_files() or ["(no corpus)"]


@pytest.mark.parametrize("path", DOCUMENTS, ids=os.path.basename)
def test_render_matches_the_tool(path, tmp_path):
    need_corpus()
    png = tmp_path / "render.png"
    proc = run_tool("render", path, png, "--force")
    if proc.returncode != 0:
        expect_same_failure(lambda: qfpsd.render(path), tool_status(proc.stderr), "render")
        return
    pixels, report = qfpsd.render(path, report=True)
    assert_same_pixels(pixels, read_png(str(png)), "render")
    drawn = "drawn from its layers" in proc.stdout.splitlines()[0]
    assert report["fromLayers"] == drawn
    skipped = [int(m.group(1)) for m in re.finditer(r"^skipped: (\d+) ", proc.stdout, re.M)]
    assert [s["recordIndex"] for s in report["skipped"]] == skipped


def test_without_force_the_stored_composite(tmp_path):
    path = sample_document(tmp_path)
    stored, report = qfpsd.render(path, force=False, report=True)
    assert not report["fromLayers"] and report["storesComposite"]
    assert_same_pixels(stored, qfpsd.read(path), "stored composite")
    assert qfpsd.render(path).shape[2] == 4

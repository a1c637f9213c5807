"""Every corpus document's layers through qfpsd.read, qfpsd.layers and
qfpsd.info against `qfpsd layers`: the same pixels and masks as its PNG
files, the same attributes as its index, the same statuses where a layer
fails."""

import os

import pytest

from conftest import (assert_same_pixels, corpus_files, expect_same_failure, need_corpus,
                      read_png, run_tool, tool_layers, tool_status)
import qfpsd

DOCUMENTS = corpus_files() or ["(no corpus)"]


@pytest.mark.parametrize("path", DOCUMENTS, ids=os.path.basename)
def test_layers_match_the_tool(path, tmp_path):
    need_corpus()
    code, index, folder = tool_layers(path, tmp_path)
    if index is None:
        status = tool_status(run_tool("layers", path, folder).stderr)
        expect_same_failure(lambda: list(qfpsd.layers(path)), status, "layers")
        return
    info_layers = qfpsd.info(path)["layers"]
    listed = list(qfpsd.layers(path))
    assert len(info_layers) == len(listed) == len(index)
    for entry, ours, layer in zip(index, info_layers, listed):
        n = entry["layer"]
        what = "layer %d" % n
        if entry["status"] != 1:
            assert ours["status"] == entry["status"], what
            expect_same_failure(lambda: qfpsd.read(path, layer=n), entry["status"], what)
            continue
        for key in ("recordIndex", "name", "left", "top", "width", "height", "bitsPerPixel",
                    "opacity", "clipping", "blendMode"):
            assert ours[key] == entry[key], "%s: %s is %r, the tool's %r" % (
                what, key, ours[key], entry[key])
        assert (layer.left, layer.top, layer.width, layer.height) == (
            entry["left"], entry["top"], entry["width"], entry["height"]), what
        if entry["file"] is None:
            assert qfpsd.read(path, layer=n).size == 0, what
            continue
        assert layer.name == entry["name"] and layer.blend_mode == entry["blendMode"], what
        pixels, mask = qfpsd.read(path, layer=n, mask=True)
        assert_same_pixels(pixels, read_png(os.path.join(folder, entry["file"])), what)
        if n < 3:  # the Layer objects decode through the same calls
            assert_same_pixels(layer.pixels(), pixels, what + " through Layer.pixels")
            assert (layer.mask() is None) == (mask is None), what
        if entry["mask"] is None:
            assert mask is None, what
        else:
            assert_same_pixels(mask, read_png(os.path.join(folder, entry["mask"])), what + " mask")
    assert (code != 0) == any(e["status"] != 1 or e["error"] for e in index)
    records = peer_records(path)
    if records is not None:
        for ours in info_layers:
            if ours["visible"] is not None:
                assert ours["visible"] == records[ours["recordIndex"]].flags.visible


def peer_records(path):
    """psd-tools' layer records, for their visibility flags, or None."""
    try:
        import logging
        import warnings
        from psd_tools import PSDImage
    except ImportError:
        return None
    logging.getLogger("psd_tools").setLevel(logging.CRITICAL)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            psd = PSDImage.open(path)
        except Exception:  # the peer's own limits
            return None
    info = psd._record.layer_and_mask_information.layer_info
    return None if info is None else info.layer_records

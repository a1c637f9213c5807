"""Every corpus document's composite and channels through qfpsd.read and
its fields through qfpsd.info against the host tool: the same pixels as the
PNG files `qfpsd load` writes, the same fields as `qfpsd info --json`, the
same status where the tool fails."""

import json
import os

import numpy as np
import pytest

from conftest import (assert_same_pixels, corpus_files, expect_same_failure, need_corpus,
                      read_png, run_tool, tool_status)
import qfpsd

DOCUMENTS = corpus_files() or ["(no corpus)"]


@pytest.mark.parametrize("path", DOCUMENTS, ids=os.path.basename)
def test_composite_and_info_match_the_tool(path, tmp_path):
    need_corpus()
    info = run_tool("info", path, "--json")
    fields = json.loads(info.stdout)
    if fields["status"] != 1:
        expect_same_failure(lambda: qfpsd.info(path), fields["status"], "info")
        return
    ours = qfpsd.info(path)
    layers = ours.pop("layers")
    # The tool gives the profile's size, the package its bytes.
    profile = ours.pop("iccProfile")
    assert (None if profile is None else len(profile)) == fields.pop("iccProfile", None)
    if ours["iccDescription"] is None:
        del ours["iccDescription"]
    assert ours == fields
    assert len(layers) == fields.get("layerCount", 0)

    png = tmp_path / "composite.png"
    load = run_tool("load", path, png)
    if load.returncode != 0:
        expect_same_failure(lambda: qfpsd.read(path), tool_status(load.stderr), "read")
        return
    assert_same_pixels(qfpsd.read(path), read_png(str(png)), "composite")


@pytest.mark.parametrize("path", DOCUMENTS, ids=os.path.basename)
def test_channels_match_the_tool(path, tmp_path):
    need_corpus()
    fields = json.loads(run_tool("info", path, "--json").stdout)
    channels = []
    for channel in range(min(fields.get("channelCount", 0), 6)):
        png = tmp_path / ("channel-%d.png" % channel)
        load = run_tool("load", path, png, "--channel", channel)
        what = "channel %d" % channel
        if load.returncode != 0:
            expect_same_failure(lambda: qfpsd.read(path, channel=channel),
                                tool_status(load.stderr), what)
            channels.append(None)
            continue
        ours = qfpsd.read(path, channel=channel)
        assert ours.shape[2] == 1, what
        assert_same_pixels(ours, read_png(str(png)), what)
        channels.append(ours)
    # 8-bit RGB and RGBA composites are gathered straight into the array's
    # memory; channels never are: the colours as stored are the channels.
    colours = fields.get("bitsPerPixel", 0) // 8
    if (fields.get("bitsPerPixel") in (24, 32) and fields.get("colorSpace") == 0
            and fields.get("realComposite") == 1 and len(channels) >= colours
            and all(c is not None for c in channels[:colours])):
        assert_same_pixels(qfpsd.read(path, matte=True), np.dstack(channels[:colours]),
                           "the composite against its channels")

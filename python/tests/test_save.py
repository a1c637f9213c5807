"""qfpsd.save: arrays saved through the module read back as they were (at
each depth, with layers), the same file as `qfpsd save` writes from the
same picture, and bad arguments or failed saves raise without leaving a
file."""


import numpy as np
import pytest

from conftest import assert_same_pixels, run_tool
import qfpsd

RNG = np.random.default_rng(14)


def luminance_dark(rgb):
    r, g, b = (rgb[..., i].astype(np.int64) for i in range(3))
    return 299 * r + 587 * g + 114 * b < 128000


def test_depths_read_back(tmp_path):
    colour = RNG.integers(0, 256, (37, 53, 3), dtype=np.uint8)
    grey = RNG.integers(0, 256, (37, 53), dtype=np.uint8)
    few = RNG.integers(0, 4, (37, 53, 1), dtype=np.uint8) * np.array([60, 10, 5], np.uint8)
    # image, depth, what read gives back
    cases = [
        (colour, 24, colour),
        (np.dstack([colour, grey]), 24, colour),  # the alpha is not saved
        (grey, 24, np.dstack([grey] * 3)),
        (grey[:, :, None], 8, grey[:, :, None]),
        (few, 8, few),
        (colour, 1, np.where(luminance_dark(colour), 0, 255).astype(np.uint8)[:, :, None]),
    ]
    for n, (image, depth, expected) in enumerate(cases):
        path = str(tmp_path / ("%d.psd" % n))
        qfpsd.save(path, image, depth=depth, resolution=150 + n)
        assert_same_pixels(qfpsd.read(path), expected, "case %d (depth %d)" % (n, depth))
        info = qfpsd.info(path)
        assert (info["xResolution"], info["yResolution"]) == (150 + n, 150 + n)


def test_layers_read_back_with_their_attributes(tmp_path):
    composite = RNG.integers(0, 256, (40, 60, 4), dtype=np.uint8)
    opaque = RNG.integers(0, 256, (10, 12, 3), dtype=np.uint8)
    see_through = RNG.integers(0, 256, (8, 9, 4), dtype=np.uint8)
    path = str(tmp_path / "layers.psd")
    qfpsd.save(path, composite, depth=32,
               layers=[(opaque,), (see_through, -3, 35, "naïve – layer")])
    assert_same_pixels(qfpsd.read(path), composite, "composite")
    layers = qfpsd.info(path)["layers"]
    assert [(e["left"], e["top"], e["width"], e["height"]) for e in layers] == [
        (0, 0, 12, 10), (-3, 35, 9, 8)]
    assert layers[1]["name"] == "naïve – layer"
    assert layers[0]["name"]  # the module names an unnamed layer
    assert [e["opacity"] for e in layers] == [255, 255]
    assert_same_pixels(qfpsd.read(path, layer=0)[:, :, :3], opaque, "opaque layer")
    assert_same_pixels(qfpsd.read(path, layer=1), see_through, "layer with alpha")
    assert [e["visible"] for e in layers] == [True, True]

    # The second record's flags byte, bit 1: hidden.  It follows the blend
    # key, the opacity and the clipping byte.
    data = bytearray(open(path, "rb").read())
    second = data.index(b"8BIMnorm", data.index(b"8BIMnorm") + 1)
    data[second + 10] |= 0x02
    hidden = str(tmp_path / "hidden.psd")
    open(hidden, "wb").write(bytes(data))
    assert [e["visible"] for e in qfpsd.info(hidden)["layers"]] == [True, False]
    assert [layer.visible for layer in qfpsd.layers(hidden)] == [True, False]


def test_the_same_file_as_the_tool_saves(tmp_path):
    from PIL import Image
    picture = RNG.integers(0, 256, (21, 34, 3), dtype=np.uint8)
    layer = RNG.integers(0, 256, (5, 7, 4), dtype=np.uint8)
    Image.fromarray(picture).save(tmp_path / "in.png")
    Image.fromarray(layer).save(tmp_path / "layer.png")
    for depth in (24, 8, 1):
        run_tool("save", tmp_path / "in.png", tmp_path / "tool.psd", "--depth", depth,
                 "--resolution", 96, check=True)
        qfpsd.save(tmp_path / "ours.psd", picture, depth=depth, resolution=96)
        assert (tmp_path / "ours.psd").read_bytes() == (tmp_path / "tool.psd").read_bytes(), depth
    run_tool("save", tmp_path / "in.png", tmp_path / "tool.psd", "--depth", 32,
             "--layer", "%s@4,-2:top" % (tmp_path / "layer.png"), check=True)
    qfpsd.save(tmp_path / "ours.psd", picture, depth=32, resolution=72,
               layers=[(layer, 4, -2, "top")])
    assert (tmp_path / "ours.psd").read_bytes() == (tmp_path / "tool.psd").read_bytes()


def test_bad_arguments_and_failed_saves(tmp_path):
    image = np.zeros((4, 5, 3), np.uint8)
    path = tmp_path / "out.psd"
    refused = [
        (lambda: qfpsd.save(path, image.astype(np.float32)), TypeError),
        (lambda: qfpsd.save(path, np.zeros((4, 5, 5), np.uint8)), ValueError),
        (lambda: qfpsd.save(path, np.zeros((0, 5, 3), np.uint8)), ValueError),
        (lambda: qfpsd.save(path, image, resolution=0), ValueError),
        (lambda: qfpsd.save(path, image, depth=8, layers=[(image,)]), ValueError),
        (lambda: qfpsd.save(path, image, layers=[(image, 1)]), ValueError),
        (lambda: qfpsd.save(path, image, layers=[(image, 0, 0, "x" * 260)]), ValueError),
        (lambda: qfpsd.save(path, image, layers=[(image.astype(np.int16),)]), TypeError),
    ]
    for call, kind in refused:
        with pytest.raises(kind):
            call()
        assert not path.exists()
    # Depths the module refuses: it leaves no file behind.
    for depth in (32, 16):
        with pytest.raises(qfpsd.FormatError) as raised:
            qfpsd.save(path, image, depth=depth)
        assert raised.value.status < 0
        assert not path.exists()
    with pytest.raises(qfpsd.FileError) as raised:
        qfpsd.save(tmp_path / "no-such-folder" / "out.psd", image)
    assert raised.value.status == -14
    # A non-contiguous view saves as its values.
    qfpsd.save(path, np.ascontiguousarray(np.zeros((8, 10, 3), np.uint8))[::2, ::2])
    assert qfpsd.read(path).shape == (4, 5, 3)

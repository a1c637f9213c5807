"""The composite as a picture through qfpsd.read, qfpsd.convert and
qfpsd.info: a transparent composite's colours freed of Photoshop's white
matte (matte=True keeps them), grey documents with their transparency, the
document's ICC profile reported and carried, and to_srgb against Pillow's
ImageCms."""

import os
import struct

import numpy as np
import pytest

from conftest import assert_same_pixels, read_png, run_tool
import qfpsd

ALPHAS = np.array([0, 1, 128, 254, 255])
ADOBE_RGB = "/usr/share/color/icc/ghostscript/a98.icc"
GREY = "/usr/share/color/icc/ghostscript/sgray.icc"


def write_psd(path, mode, planes, profile=None):
    """A document without layers: raw planes (height, width) of uint8 or
    uint16, and resource 1039 when a profile is given."""
    depth = 16 if planes[0].dtype == np.uint16 else 8
    height, width = planes[0].shape
    resources = b""
    if profile is not None:
        resources = b"8BIM" + struct.pack(">H", 1039) + b"\0\0" + struct.pack(">I", len(profile))
        resources += profile + (b"\0" if len(profile) % 2 else b"")
    data = b"".join(p.astype(">u2" if depth == 16 else "u1").tobytes() for p in planes)
    with open(path, "wb") as f:
        f.write(b"8BPS" + struct.pack(">H6xHIIHH", 1, len(planes), height, width, depth, mode))
        f.write(struct.pack(">I", 0) + struct.pack(">I", len(resources)) + resources)
        f.write(struct.pack(">I", 0) + struct.pack(">H", 0) + data)


def transparent(colours, depth):
    """True colours (3 rows, one colour each) over the alphas of ALPHAS,
    stored as Photoshop stores them: blended with white."""
    top = 65535 if depth == 16 else 255
    scale = 257 if depth == 16 else 1
    alpha = np.tile(ALPHAS * scale, (3, 1)).astype(np.float64)
    true = [np.repeat(np.array(c, np.float64)[:, None] * scale, len(ALPHAS), axis=1)
            for c in colours]
    stored = [np.rint(t * alpha / top + top - alpha) for t in true]
    kind = np.uint16 if depth == 16 else np.uint8
    return [s.astype(kind) for s in stored] + [alpha.astype(kind)], true


@pytest.mark.parametrize("mode,depth", [(3, 8), (3, 16), (1, 8), (1, 16)],
                         ids=["RGB 8", "RGB 16", "grey 8", "grey 16"])
def test_transparent_composites_lose_the_matte_as_the_tool_does(tmp_path, mode, depth):
    colours = [[0, 200, 255], [40, 13, 255], [255, 90, 0]][:3 if mode == 3 else 1]
    planes, true = transparent(colours, depth)
    doc = str(tmp_path / "doc.psd")
    write_psd(doc, mode, planes)
    png = tmp_path / "tool.png"
    run_tool("load", doc, png, check=True)
    picture = qfpsd.read(doc)
    assert_same_pixels(picture, read_png(str(png)), "composite")
    kept = qfpsd.read(doc, matte=True)
    assert np.array_equal(kept, np.stack(planes, axis=2)), "matte=True: the stored samples"

    top = 65535 if depth == 16 else 255
    alpha = picture[:, :, -1].astype(np.int64)
    assert np.array_equal(alpha, planes[-1])
    for c in range(len(colours)):
        got = picture[:, :, c].astype(np.int64)
        assert (got[alpha == 0] == 0).all()
        strong = alpha >= 128 * (257 if depth == 16 else 1)
        assert np.abs(got[strong] - true[c][strong]).max() <= 1, "channel %d" % c
        assert (got <= top).all()

    out = tmp_path / "convert.png"
    qfpsd.convert(doc, out)
    assert out.read_bytes() == png.read_bytes()
    qfpsd.convert(doc, out, matte=True)
    run_tool("load", doc, png, "--keep-matte", check=True)
    assert out.read_bytes() == png.read_bytes()


def profile_bytes(path):
    if not os.path.isfile(path):
        pytest.skip("no ICC profile at %s (libgs-common)" % path)
    with open(path, "rb") as f:
        return f.read()


def test_the_profile_is_reported_and_carried(tmp_path):
    profile = profile_bytes(ADOBE_RGB)
    Image = pytest.importorskip("PIL.Image")
    rng = np.random.default_rng(5)
    doc = str(tmp_path / "adobe.psd")
    write_psd(doc, 3, [rng.integers(0, 256, (6, 7), dtype=np.uint8) for _ in range(3)], profile)
    fields = qfpsd.info(doc)
    assert fields["iccProfile"] == profile
    assert fields["iccDescription"] == "Artifex Software A98 ICC Profile"
    out = tmp_path / "adobe.png"
    qfpsd.convert(doc, out)
    with Image.open(out) as image:
        assert image.info.get("icc_profile") == profile

    plain = str(tmp_path / "plain.psd")
    write_psd(plain, 3, [np.zeros((2, 2), np.uint8)] * 3)
    fields = qfpsd.info(plain)
    assert fields["iccProfile"] is None and fields["iccDescription"] is None
    # Text from the profile: the tool's JSON and the package agree.
    assert "icc" not in run_tool("info", plain, "--json", check=True).stdout


@pytest.mark.parametrize("path,mode", [(ADOBE_RGB, 3), (GREY, 1)], ids=["Adobe RGB", "grey"])
def test_to_srgb_agrees_with_imagecms(tmp_path, path, mode):
    profile = profile_bytes(path)
    ImageCms = pytest.importorskip("PIL.ImageCms")
    Image = pytest.importorskip("PIL.Image")
    rng = np.random.default_rng(9)
    planes = [rng.integers(0, 256, (16, 16), dtype=np.uint8) for _ in range(mode)]
    doc = str(tmp_path / "doc.psd")
    write_psd(doc, mode, planes, profile)
    ours = qfpsd.read(doc, to_srgb=True).astype(np.int64)
    source = Image.fromarray(np.stack(planes, axis=2) if mode == 3 else planes[0],
                             "RGB" if mode == 3 else "L")
    peer = ImageCms.profileToProfile(source, ImageCms.ImageCmsProfile(path),
                                     ImageCms.createProfile("sRGB"),
                                     renderingIntent=ImageCms.Intent.PERCEPTUAL, outputMode="RGB")
    peer = np.asarray(peer).astype(np.int64)
    # Grey stays grey: its one channel against each of the peer's three.
    for c in range(3):
        diff = np.abs(ours[:, :, c if mode == 3 else 0] - peer[:, :, c])
        assert diff.max() <= 1, "channel %d differs by up to %d" % (c, diff.max())
    out = tmp_path / "srgb.png"
    qfpsd.convert(doc, out, to_srgb=True)
    with Image.open(out) as image:
        assert "icc_profile" not in image.info and "srgb" in image.info

#!/usr/bin/env python3
"""Opens the layered documents `qfpsd save --layer` writes with independent
PSD readers.

    compare_saved_layers.py QFPSD [--keep DIR] [--skip-reason TEXT]

The script makes PNG layers with Pillow (RGBA with alpha from 0 to 255,
RGB, grey, grey with alpha, a palette with tRNS), places them at negative
offsets, inside and past the document's edges, names some of them (one
with characters beyond ASCII and outside the Basic Multilingual Plane)
and leaves others unnamed, and saves documents at 24 and 32 bits per
pixel.  Then:

  psd-tools    PSDImage.open(f): each layer's name, left, top, width,
               height, opacity, blend mode and clipping, and
               layer.topil() as RGBA, must equal the source layer exactly
               (an unnamed layer i is "NERU%3d" % i, the module's name; a
               name's surrogate pairs, which psd-tools leaves apart, are
               joined first);
               the composite's stored channels must equal the composite
               PNG (with its alpha at 32 bits);
  ImageMagick  `convert F png32:` gives the composite and the layers as
               images 1..n: each layer's pixels and alpha exactly, and
               `identify -format '%X %Y %w %h %l'` its offset, size and
               name; the composite's colours exactly.

A peer's known limit is skipped with its reason printed, never silently:
psd-tools' PSDImage.topil() takes the colours of a composite with
transparency as matted with white and removes the matte (its stored
channels are compared instead); ImageMagick 6 does not take the
composite's fourth channel as its alpha when the document has layers
(checked, and reported as a skip only when that is what it gives).

Exit status: 0 every comparison agrees, 1 any failure, 77 (skipped) when
Pillow, NumPy or psd-tools is missing or --skip-reason is given.
"""

import os
import sys

# peer_common.py stands beside the script; ctest runs it from the source
# tree, which gets no bytecode cache.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from peer_common import (SKIP, Verdicts, debian_program, differ_exactly,  # noqa: E402
                         import_picture_makers, parse_args, quiet_psd_tools, run,
                         skip_requested, tool_runs, work_folder)


# --- The documents ----------------------------------------------------------
class Layer:
    def __init__(self, image, left=None, top=None, name=""):
        self.image, self.left, self.top, self.name = image, left, top, name

    def argument(self, path):
        text = path
        if self.left is not None:
            text += "@%d,%d" % (self.left, self.top)
        if self.name:
            text += ":" + self.name
        return text


def make_documents(np, pil_image):
    """(name, depth, composite image, [Layer]) for each document."""
    rng = np.random.default_rng(20240611)

    def noise(h, w, channels):
        return rng.integers(0, 256, (h, w, channels), dtype=np.uint8)

    def rgba_partial(h, w):
        # Rows of fully transparent and fully opaque pixels beside noise.
        pixels = noise(h, w, 4)
        pixels[0, :, 3] = 0
        pixels[1, :, 3] = 255
        return pil_image.fromarray(pixels, "RGBA")

    def gradient_rgba(h, w):
        x = np.linspace(0, 255, w).round().astype(np.uint8)
        y = np.linspace(0, 255, h).round().astype(np.uint8)
        pixels = np.zeros((h, w, 4), np.uint8)
        pixels[:, :, 0] = x[None, :]
        pixels[:, :, 1] = y[:, None]
        pixels[:, :, 2] = 255 - x[None, :] // 2
        pixels[:, :, 3] = (x[None, :] // 2 + y[:, None] // 2)
        return pil_image.fromarray(pixels, "RGBA")

    def palette_trns(h, w):
        image = pil_image.fromarray(rng.integers(0, 16, (h, w), dtype=np.uint8), "P")
        image.putpalette([int(v) for v in rng.integers(0, 256, 48)])
        image.info["transparency"] = bytes([0, 60, 128, 255, 200])
        return image

    def mixed_layers():
        return [
            Layer(rgba_partial(9, 12), -5, -4, "Ünïcödé 层 \U0001F600"),
            Layer(pil_image.fromarray(noise(7, 10, 3), "RGB"), 3, 2),
            Layer(palette_trns(6, 8), 35, 27, "tRNS palette"),   # past the right and bottom edges
            Layer(pil_image.fromarray(noise(5, 5, 2), "LA"), None, None, "grey alpha"),
            Layer(pil_image.fromarray(noise(4, 6, 1)[:, :, 0], "L"), -6, 29),  # mostly outside
        ]

    composite = noise(30, 40, 4)
    return [
        ("mixed-24", 24, pil_image.fromarray(composite[:, :, :3], "RGB"), mixed_layers()),
        ("mixed-32", 32, pil_image.fromarray(composite, "RGBA"), mixed_layers()),
        ("large-32", 32, gradient_rgba(200, 300), [
            Layer(gradient_rgba(200, 300), 0, 0, "full size"),
            Layer(pil_image.fromarray(noise(80, 120, 3), "RGB"), -60, -40, "noise: a, b @ c"),
            Layer(rgba_partial(2, 1), 299, 198),
        ]),
    ]


def expected_name(layer, index):
    return layer.name if layer.name else "NERU%3d" % index


# --- The peers --------------------------------------------------------------
def check_psd_tools(np, psd_image, path, depth, composite, layers, report, label):
    psd = psd_image.open(path)
    found = list(psd)
    if len(found) != len(layers):
        report("FAIL", label + ", psd-tools", "%d layers, %d saved" % (len(found), len(layers)))
        return
    for i, (layer, want) in enumerate(zip(found, layers)):
        what = "%s layer %d, psd-tools" % (label, i)
        rgba = np.asarray(want.image.convert("RGBA"))
        # psd-tools 1.9 decodes the Unicode name unit by unit, so that a
        # character past U+FFFF comes out as its two surrogates: joined
        # here, which still checks every stored unit.
        name = layer.name.encode("utf-16-be", "surrogatepass").decode("utf-16-be", "replace")
        note = ", surrogates joined" if name != layer.name else ""
        attributes = (name, layer.left, layer.top, layer.width, layer.height,
                      layer.opacity, str(layer.blend_mode).split(".")[-1], bool(layer.clipping_layer))
        wanted = (expected_name(want, i), want.left or 0, want.top or 0, rgba.shape[1],
                  rgba.shape[0], 255, "NORMAL", False)
        if attributes != wanted:
            report("FAIL", what, "name, left, top, width, height, opacity, blend, clipping %r, "
                   "expected %r" % (attributes, wanted))
            continue
        shown = layer.topil()
        if shown is None:
            report("FAIL", what, "topil() gave nothing")
            continue
        problem = differ_exactly(np, np.asarray(shown.convert("RGBA")), rgba)
        if problem:
            report("FAIL", what, "topil(): " + problem)
        else:
            report("PASS", what, "%r%s at (%d, %d), %d x %d, %s pixels and alpha exact" % (
                attributes[0], note, attributes[1], attributes[2], attributes[3], attributes[4],
                shown.mode))

    # The composite as stored: topil() would remove a white matte.
    what = "%s composite, psd-tools" % label
    record = psd._record
    header = record.header
    channels = 4 if depth == 32 else 3
    if header.channels != channels or header.depth != 8 or int(header.color_mode) != 3:
        report("FAIL", what, "header %s, expected %d channels of 8-bit RGB" % (header, channels))
        return
    planes = [np.frombuffer(p, np.uint8).reshape(header.height, header.width)
              for p in record.image_data.get_data(header)]
    want = np.asarray(composite.convert("RGBA" if depth == 32 else "RGB"))
    problem = differ_exactly(np, np.stack(planes, axis=2), want)
    if problem:
        report("FAIL", what, "stored channels: " + problem)
    else:
        report("PASS", what, "stored %s channels exact" % ("RGBA" if depth == 32 else "RGB"))
    if depth == 32 and (want[:, :, 3] != 255).any():
        report("SKIP", what + " topil()",
               "psd-tools takes a composite with transparency as matted with white and "
               "removes the matte; the stored channels are compared above")


def check_imagemagick(np, pil_image, convert, identify, path, folder, composite, layers, report,
                      label):
    stem = os.path.join(folder, os.path.basename(path) + ".im")
    code, _, err = run([convert, path, "png32:" + stem + "-%d.png"])
    if code != 0:
        report("FAIL", label + ", ImageMagick", "convert exit %d: %s" % (code, err.strip()))
        return
    code, out, err = run([identify, "-format", "%X %Y %w %h %l\\n", path])
    if code != 0:
        report("FAIL", label + ", ImageMagick", "identify exit %d: %s" % (code, err.strip()))
        return
    frames = out.decode("utf-8", "replace").splitlines()
    if len(frames) != len(layers) + 1:
        report("FAIL", label + ", ImageMagick", "%d images, expected the composite and %d layers"
               % (len(frames), len(layers)))
        return

    def image(k):
        return np.asarray(pil_image.open("%s-%d.png" % (stem, k)).convert("RGBA"))

    for i, want in enumerate(layers):
        what = "%s layer %d, ImageMagick" % (label, i)
        rgba = np.asarray(want.image.convert("RGBA"))
        fields = frames[i + 1].split(" ", 4)
        try:
            geometry = (int(fields[0]), int(fields[1]), int(fields[2]), int(fields[3]))
        except (ValueError, IndexError):
            report("FAIL", what, "identify gave %r" % frames[i + 1])
            continue
        name = fields[4] if len(fields) > 4 else ""
        wanted = (want.left or 0, want.top or 0, rgba.shape[1], rgba.shape[0])
        if geometry != wanted or name != expected_name(want, i):
            report("FAIL", what, "offset, size, name %r %r, expected %r %r" % (
                geometry, name, wanted, expected_name(want, i)))
            continue
        problem = differ_exactly(np, image(i + 1), rgba)
        if problem:
            report("FAIL", what, problem)
        else:
            report("PASS", what, "%r at %+d%+d, %d x %d, pixels and alpha exact" % (
                name, geometry[0], geometry[1], geometry[2], geometry[3]))

    what = "%s composite, ImageMagick" % label
    got = image(0)
    want = np.asarray(composite.convert("RGBA"))
    problem = differ_exactly(np, got[:, :, :3], want[:, :, :3])
    if problem:
        report("FAIL", what, problem)
        return
    if (want[:, :, 3] == got[:, :, 3]).all():
        report("PASS", what, "colours and alpha exact")
    elif (got[:, :, 3] == 255).all():
        report("PASS", what, "colours exact")
        report("SKIP", what + " alpha", "ImageMagick 6 does not take the composite's fourth "
               "channel as alpha when the document has layers (it shows it opaque)")
    else:
        report("FAIL", what, "alpha: " + differ_exactly(np, got[:, :, 3:], want[:, :, 3:]))


# --- Driver -----------------------------------------------------------------
def main():
    args = parse_args(__doc__, "keep the pictures and documents in this folder")
    if skip_requested(args):
        return SKIP
    makers = import_picture_makers("the layers")
    if makers is None:
        return SKIP
    np, pil_image = makers
    try:
        from psd_tools import PSDImage as psd_image
    except ImportError as e:
        print("SKIP: psd-tools is not installed (%s; python3-psd-tools)" % e)
        return SKIP
    quiet_psd_tools()
    if not tool_runs(args.tool):
        return 1

    convert, identify = debian_program("convert"), debian_program("identify")
    if not (convert and identify):
        print("SKIP peer ImageMagick: no convert and identify (imagemagick)")

    report = Verdicts()
    with work_folder(args.keep, "qf-saved-layers-") as out_dir:
        for name, depth, composite, layers in make_documents(np, pil_image):
            label = "%s (%d bits, %d layers)" % (name, depth, len(layers))
            composite_png = os.path.join(out_dir, name + ".png")
            composite.save(composite_png)
            psd = os.path.join(out_dir, name + ".psd")
            cmd = [args.tool, "save", composite_png, psd, "--depth", str(depth)]
            for i, layer in enumerate(layers):
                png = os.path.join(out_dir, "%s-layer%d.png" % (name, i))
                layer.image.save(png)
                cmd += ["--layer", layer.argument(png)]
            code, out, err = run(cmd)
            if code != 0:
                report("FAIL", label, "qfpsd save exit %d: %s" % (code, err.strip()))
                continue
            print("     " + out.decode("utf-8", "replace").strip().replace("\n", "\n     "))
            try:
                check_psd_tools(np, psd_image, psd, depth, composite, layers, report, label)
            except Exception as e:  # the peer's own limits are reported, not hidden
                report("FAIL", label + ", psd-tools", "cannot read it: %r" % e)
            if convert and identify:
                try:
                    check_imagemagick(np, pil_image, convert, identify, psd, out_dir, composite,
                                      layers, report, label)
                except Exception as e:
                    report("FAIL", label + ", ImageMagick", "cannot read it: %r" % e)

    report.summary("compare_saved_layers")
    return report.exit_code("compare_saved_layers", "no peer compared anything", SKIP)


if __name__ == "__main__":
    sys.exit(main())

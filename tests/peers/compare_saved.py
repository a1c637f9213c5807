#!/usr/bin/env python3
"""Opens the documents `qfpsd save` writes with independent PSD readers.

    compare_saved.py QFPSD [--keep DIR] [--skip-reason TEXT]

The script makes PNG pictures with Pillow (noise, gradients, flat colour,
odd sizes from 1 x 1 to 300 x 200), saves each with `qfpsd save` at 24, 8
and 1 bits per pixel, and reads every document back with each peer:

  psd-tools    the header and the image data section as stored:
               PSDImage.open(f)._record (mode, depth, channels, the colour
               table and the decoded channel planes);
  Pillow       Image.open(f), the composite;
  ImageMagick  `convert F[0] -depth 8 rgb:-`, the composite (the first
               image of ImageMagick's PSD reader).

What must hold, compared as red, green, blue:

  24 bits      the source pixels exactly;
  8 bits       from a palette PNG, a grey PNG or a picture of 256 colours
               or fewer: the source colours exactly (psd-tools also: the
               stored indices are the palette PNG's own);
               from a picture of more colours (quantised): the colours
               `qfpsd load` gives for the same document, and each within
               a loose bound of the source;
  1 bit        black where 0.299 R + 0.587 G + 0.114 B < 128, else white,
               exactly.

A peer that is missing is skipped with the reason printed.  ImageMagick 6
refuses indexed documents altogether (its own as well); the script finds
that out by writing one with ImageMagick and skips it for 8 bits if so.

Exit status: 0 every comparison agrees, 1 any failure, 77 (skipped) when
Pillow or NumPy (needed to make the pictures) or every peer is missing.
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

# How far quantised colours may be from their source, as the mean over
# the pixels and channels: a fixed 6 x 7 x 6 palette averages about 11 on
# noise, libimagequant less; a wrong mapping (say, red and blue swapped)
# averages 60 and more.  No bound on single pixels: libimagequant spends
# its entries where most pixels are.  The loader's colours are the exact
# reference.
QUANTISED_MEAN_DIFF = 16.0


# --- The pictures -----------------------------------------------------------
def make_pictures(np, pil_image):
    """(name, Pillow image) pairs; the image's mode decides the PNG kind."""
    rng = np.random.default_rng(20240605)

    def noise(w, h):
        return rng.integers(0, 256, (h, w, 3), dtype=np.uint8)

    def gradient(w, h):
        x = np.linspace(0, 255, w).round().astype(np.uint8)
        y = np.linspace(0, 255, h).round().astype(np.uint8)
        rgb = np.zeros((h, w, 3), np.uint8)
        rgb[:, :, 0] = x[None, :]
        rgb[:, :, 1] = y[:, None]
        rgb[:, :, 2] = 255 - x[None, :] // 2
        return rgb

    def flat(w, h):
        rgb = np.zeros((h, w, 3), np.uint8)
        rgb[:, :] = (200, 90, 30)
        return rgb

    rgb = [
        ("noise-300x200", noise(300, 200)),
        ("gradient-300x200", gradient(300, 200)),
        ("flat-40x30", flat(40, 30)),
        ("noise-1x1", noise(1, 1)),
        ("noise-7x3", noise(7, 3)),
        ("gradient-33x17", gradient(33, 17)),
    ]
    pictures = []
    for name, pixels in rgb:
        image = pil_image.fromarray(pixels, "RGB")
        pictures.append((name + "-rgb", image))
        pictures.append((name + "-grey", image.convert("L")))
        # A palette PNG of fewer entries than its colours, as quantisers
        # make them.
        pictures.append((name + "-palette", image.quantize(colors=48)))
        pictures.append((name + "-bilevel", image.convert("L").point(lambda v: 255 if v >= 128 else 0)
                         .convert("1", dither=pil_image.Dither.NONE)))
    # An RGB picture of few colours: indexed exactly.
    few = rng.integers(0, 6, (30, 50), dtype=np.uint8)
    table = rng.integers(0, 256, (6, 3), dtype=np.uint8)
    pictures.append(("six-colours-50x30-rgb", pil_image.fromarray(table[few], "RGB")))
    return pictures


def source_rgb(np, image):
    return np.asarray(image.convert("RGB")).astype(np.int64)


def threshold_rgb(np, rgb):
    dark = 299 * rgb[:, :, 0] + 587 * rgb[:, :, 1] + 114 * rgb[:, :, 2] < 128000
    out = np.where(dark, 0, 255)
    return np.stack([out, out, out], axis=2)


# --- The peers --------------------------------------------------------------
class PsdToolsPeer:
    name = "psd-tools"

    def __init__(self, np, psd_image, rle_impl):
        self.np, self.psd_image, self.rle_impl = np, psd_image, rle_impl

    def bitmap_planes(self, record):
        """The run-length rows of a 1-bit document through psd-tools' own row
        decoder.  psd-tools 1.9 takes a 1-bit row for floor(width / 8)
        bytes and refuses every document whose width is not a multiple of 8;
        here the row is the ceil(width / 8) bytes it stores."""
        header, image_data = record.header, record.image_data
        if image_data.compression != 1:
            return image_data.get_data(header)
        row_bytes = (header.width + 7) // 8
        raw = image_data.data
        rows = header.height * header.channels
        counts = [int.from_bytes(raw[2 * i:2 * i + 2], "big") for i in range(rows)]
        at, out = 2 * rows, []
        for n in counts:
            out.append(self.rle_impl.decode(raw[at:at + n], row_bytes))
            at += n
        return [b"".join(out)]

    def read(self, path):
        """(RGB array, {"indices": the stored index plane of an indexed
        document, else None})."""
        np = self.np
        psd = self.psd_image.open(path)
        header = psd._record.header
        if header.depth == 1 and header.width % 8 != 0 and self.rle_impl is not None:
            data = self.bitmap_planes(psd._record)
        else:
            data = psd._record.image_data.get_data(header)
        h, w, mode = header.height, header.width, int(header.color_mode)
        planes = []
        for plane in data:
            if header.depth == 1:
                row_bytes = (w + 7) // 8
                bits = np.unpackbits(np.frombuffer(plane, np.uint8).reshape(h, row_bytes), axis=1)
                planes.append(bits[:, :w].astype(np.int64))
            else:
                planes.append(np.frombuffer(plane, np.uint8).reshape(h, w).astype(np.int64))
        if mode == 0:
            v = np.where(planes[0] == 1, 0, 255)  # a set bit is black
            return np.stack([v, v, v], axis=2), {"indices": None}
        if mode == 2:
            table = psd._record.color_mode_data.value
            if len(table) != 768:
                raise ValueError("a colour table of %d bytes" % len(table))
            table = np.frombuffer(table, np.uint8).astype(np.int64).reshape(3, 256).T
            return table[planes[0]], {"indices": planes[0]}
        if mode == 3:
            return np.stack(planes[:3], axis=2), {"indices": None}
        raise ValueError("colour mode %d" % mode)


class PillowPeer:
    name = "Pillow"

    def __init__(self, np, pil_image):
        self.np, self.pil_image = np, pil_image

    def read(self, path):
        np = self.np
        image = self.pil_image.open(path)
        image.load()
        if image.mode == "1":
            # Pillow keeps the stored bits: True is a set bit, black.
            v = np.where(np.asarray(image), 0, 255).astype(np.int64)
            return np.stack([v, v, v], axis=2), {}
        return np.asarray(image.convert("RGB")).astype(np.int64), {}


class ImageMagickPeer:
    name = "ImageMagick"

    def __init__(self, np, convert):
        self.np, self.convert = np, convert

    def read(self, path, width, height):
        code, out, err = run([self.convert, path + "[0]", "-depth", "8", "rgb:-"])
        if code != 0:
            raise ValueError(err.strip() or "exit %d" % code)
        if len(out) != width * height * 3:
            raise ValueError("%d bytes of RGB for %d x %d" % (len(out), width, height))
        np = self.np
        return np.frombuffer(out, np.uint8).reshape(height, width, 3).astype(np.int64), {}


def imagemagick_reads_indexed(convert, folder):
    """None when ImageMagick reads an indexed PSD it wrote itself, else why not."""
    probe = os.path.join(folder, "imagemagick-indexed-probe.psd")
    code, _, err = run([convert, "-size", "4x2", "xc:red", "xc:blue", "-append",
                        "-type", "Palette", probe])
    if code != 0:
        return "it cannot write an indexed PSD (%s)" % err.strip()
    code, _, err = run([convert, probe + "[0]", "-depth", "8", "rgb:-"])
    if code != 0:
        return ("it refuses indexed documents, its own as well (%s)" %
                (err.strip().splitlines() or ["exit %d" % code])[0])
    return None


# --- Comparisons ------------------------------------------------------------
def differ_on_average(np, got, want, bound):
    if got.shape != want.shape:
        return "shape %s, source %s" % (got.shape, want.shape)
    mean = float(np.abs(got - want).mean())
    if mean > bound:
        return "colours %.1f from their source on average (at most %.1f)" % (mean, bound)
    return None


def load_with_qfpsd(np, pil_image, tool, psd, folder):
    out = os.path.join(folder, os.path.basename(psd) + ".load.png")
    code, _, err = run([tool, "load", psd, out])
    if code != 0:
        raise ValueError("qfpsd load: " + err.strip())
    return np.asarray(pil_image.open(out).convert("RGB")).astype(np.int64)


# --- Driver -----------------------------------------------------------------
def main():
    args = parse_args(__doc__, "keep the pictures and documents in this folder")
    if skip_requested(args):
        return SKIP
    makers = import_picture_makers("the pictures")
    if makers is None:
        return SKIP
    np, pil_image = makers
    if not tool_runs(args.tool):
        return 1

    report = Verdicts()
    with work_folder(args.keep, "qf-saved-peers-") as out_dir:
        peers = []
        try:
            from psd_tools import PSDImage as psd_image
            quiet_psd_tools()
            try:
                from psd_tools.compression import rle_impl
            except ImportError:
                rle_impl = None
                print("note: psd-tools without its row decoder; 1-bit documents of widths that "
                      "are not a multiple of 8 fail there")
            peers.append(PsdToolsPeer(np, psd_image, rle_impl))
        except ImportError as e:
            print("SKIP peer psd-tools: not installed (%s; python3-psd-tools)" % e)
        peers.append(PillowPeer(np, pil_image))
        convert = debian_program("convert")
        magick_indexed = None
        if convert:
            peers.append(ImageMagickPeer(np, convert))
            magick_indexed = imagemagick_reads_indexed(convert, out_dir)
            if magick_indexed:
                print("SKIP peer ImageMagick for 8 bits: " + magick_indexed)
        else:
            print("SKIP peer ImageMagick: no convert (imagemagick)")

        for name, image in make_pictures(np, pil_image):
            png = os.path.join(out_dir, name + ".png")
            image.save(png)
            rgb = source_rgb(np, image)
            height, width = rgb.shape[:2]
            for depth in (24, 8, 1):
                label = "%s at %d bits" % (name, depth)
                psd = os.path.join(out_dir, "%s-%d.psd" % (name, depth))
                code, out, err = run([args.tool, "save", png, psd, "--depth", str(depth)])
                if code != 0:
                    report("FAIL", label, "qfpsd save exit %d: %s" % (code, err.strip()))
                    continue
                # "wrote F: W x H, HOW, N bytes"
                made = out.decode("utf-8", "replace").strip().split(", ")
                how = ", ".join(made[1:-1]) if len(made) > 2 else "?"
                quantised = depth == 8 and ("libimagequant" in how or "uniform" in how)
                if depth == 1:
                    want, exact = threshold_rgb(np, rgb), True
                elif quantised:
                    try:
                        want, exact = load_with_qfpsd(np, pil_image, args.tool, psd, out_dir), True
                    except ValueError as e:
                        report("FAIL", label, str(e))
                        continue
                    problem = differ_on_average(np, want, rgb, QUANTISED_MEAN_DIFF)
                    if problem:
                        report("FAIL", label, "qfpsd load: " + problem)
                        continue
                    how += ", mean |diff| %.1f" % float(np.abs(want - rgb).mean())
                else:
                    want, exact = rgb, True
                for peer in peers:
                    what = "%s, %s" % (label, peer.name)
                    if depth == 8 and isinstance(peer, ImageMagickPeer) and magick_indexed:
                        report.counts["SKIP"] += 1
                        continue
                    try:
                        if isinstance(peer, ImageMagickPeer):
                            got, extra = peer.read(psd, width, height)
                        else:
                            got, extra = peer.read(psd)
                    except Exception as e:  # the peer's own limits are reported, not hidden
                        report("FAIL", what, "cannot read it: %s" % e)
                        continue
                    problem = differ_exactly(np, got, want) if exact else None
                    indices = extra.get("indices")
                    if problem is None and indices is not None and image.mode == "P":
                        problem = differ_exactly(np, indices[:, :, None],
                                                 np.asarray(image).astype(np.int64)[:, :, None])
                        problem = problem and "indices: " + problem
                    if problem:
                        report("FAIL", what, problem)
                    else:
                        report("PASS", what, "%s%s" % (
                            how, ", same as qfpsd load" if quantised else ", exact"))

    report.summary("compare_saved")
    return report.exit_code("compare_saved", "no peer compared anything", SKIP)


if __name__ == "__main__":
    sys.exit(main())

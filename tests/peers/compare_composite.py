#!/usr/bin/env python3
"""Compares `qfpsd load` with an independent PSD decoder on the shared corpus.

    compare_composite.py QFPSD CORPUS_DIR [--keep DIR] [--skip-reason TEXT]

For every file of CORPUS_DIR/MANIFEST.tsv:

  * `qfpsd info --json` decides whether the module takes the file (status 1);
    files it refuses are skipped.
  * malformed-* files are loaded but their pixels are not compared: the load
    must end with exit 0 or 1, never a signal or a sanitizer report.
  * every other file is loaded to a PNG (--keep-matte: the colours as
    stored, which is what this compares), which is compared with the image
    data section (the composite the file carries, not a re-composite of the
    layers) as psd-tools decodes it: PSDImage.open(f)._record.image_data.
    get_data(header) gives the raw channel planes.  psd-tools' own topil()
    is not used: it reduces 16-bit samples to 8 bits and un-mattes images
    with alpha against white (compare_matte.py compares that).

What must hold:

  bitmap               exact (a set bit is black)
  grey, duotone        exact, 16-bit as 16-bit (duotone: the first channel)
  indexed              exact colours: PNG palette[PNG index] equals the
                       document's colour table at the document's index
  RGB 8 and 16         exact, alpha (the fourth channel) included; 16-bit PNG
                       files are read back at 16 bits through ImageMagick
                       where it is installed (Pillow reads them at 8 bits),
                       else both sides are compared at 8 bits (high byte)
  CMYK, Lab            within tolerances (below): the module converts CMYK
                       through an ICC profile (lcms2; the ink formula where
                       the build has no lcms2) and Lab by its own formula,
                       while the reference here is the naive ink product
                       R = C' K' / 255 (planes as stored, 255 = no ink) and
                       the CIE Lab (D50, Bradford to D65) to sRGB formula.
                       Alpha (the fifth CMYK, fourth Lab channel) is exact
                       for 8-bit documents and within 1 for 16-bit ones.

Where psd-tools cannot read a file (it refuses some valid run-length and
old raw files), Pillow's PSD reader is the peer for the 8-bit modes it has.

Exit status: 0 all compared files agree, 1 any failure, 77 (skipped) when
the corpus, psd-tools, Pillow or NumPy is missing.
"""

import json
import os
import shutil
import subprocess
import sys

# peer_common.py stands beside the script; ctest runs it from the source
# tree, which gets no bytecode cache.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from peer_common import (SKIP, Verdicts, corpus_manifest, crashed, exact,  # noqa: E402
                         import_corpus_peers, manifest_rows, parse_args, run_tool,
                         skip_requested, tool_runs, work_folder, float_to_16)

# --- Tolerances for the converted modes -------------------------------------
# Measured on the corpus against the references above (native build, lcms2
# and Ghostscript's default CMYK profile), per RGB channel:
#   CMYK 8/16: mean |diff| 7.7 .. 43.1, max up to 115, correlation 0.916 ..
#              0.993 (one flat white file: 0) -- a profile conversion is far
#              from the ink product in saturated colours but follows it;
#   Lab 8:     exact (max 1 with alpha);
#   Lab 16:    mean |diff| up to 5.2, max 17, in out-of-gamut colours where
#              the reduction to 8 bits and the clipping of the two sides part.
# Faults the bounds catch, measured by breaking the reference the same way:
# uninverted CMYK planes give correlations of -0.3 .. -0.9 and means of 58
# and more; red and blue swapped give correlations of 0.57 or less on those
# channels and means of 50 and more.  (Dropping K is not always caught: on
# light images it changes little.)  A maximum means nothing for a profile
# conversion, so CMYK has none.
TOLERANCE = {
    # mode: (minimum correlation per channel, maximum mean |diff| per
    #        channel, maximum |diff| anywhere)
    "CMYK": (0.90, 48.0, 255),
    "Lab": (0.95, 8.0, 24),
}
# A channel whose values hardly vary has no meaningful correlation; the mean
# bound alone applies to it.
FLAT_STDDEV = 2.0

MODE_NAMES = {0: "bitmap", 1: "grey", 2: "indexed", 3: "RGB", 4: "CMYK",
              7: "multichannel", 8: "duotone", 9: "Lab"}


# --- The peers --------------------------------------------------------------
class Decoded:
    """What a peer decoded: the header fields, the channel planes as
    (height, width) integer arrays and the colour table (256 red, 256 green,
    256 blue) of an indexed document."""

    def __init__(self, peer, mode, depth, width, height, planes, table=b""):
        self.peer, self.mode, self.depth = peer, mode, depth
        self.width, self.height, self.planes, self.table = width, height, planes, table


def decode_with_psd_tools(np, psd_image, path):
    psd = psd_image.open(path)
    header = psd._record.header
    data = psd._record.image_data.get_data(header)
    h, w, depth = header.height, header.width, header.depth
    planes = []
    for plane in data:
        if depth == 1:
            row_bytes = (w + 7) // 8
            bits = np.unpackbits(np.frombuffer(plane, np.uint8).reshape(h, row_bytes), axis=1)
            planes.append(bits[:, :w].astype(np.int64))
        elif depth == 16:
            planes.append(np.frombuffer(plane, ">u2").reshape(h, w).astype(np.int64))
        elif depth == 32:
            # Floats as the module delivers them: at 16 bits, colour through
            # the sRGB curve, the channels after it linear.
            colours = 3 if int(header.color_mode) == 3 else 1
            samples = np.frombuffer(plane, ">f4")[: w * h]
            planes.append(float_to_16(np, samples, len(planes) < colours).reshape(h, w))
        else:
            planes.append(np.frombuffer(plane, np.uint8).reshape(h, w).astype(np.int64))
    # Float documents are compared as the 16-bit ones they are delivered as.
    return Decoded("psd-tools", int(header.color_mode), 16 if depth == 32 else depth, w, h,
                   planes, psd._record.color_mode_data.value)


def decode_with_pillow(np, pil_image, path):
    """The second peer, for the 8-bit documents psd-tools cannot read."""
    image = pil_image.open(path)
    image.load()
    w, h = image.size
    if image.mode == "1":
        # Pillow keeps the document's bits as they are (a set bit, black,
        # shows as True, which Pillow elsewhere takes for white).
        return Decoded("Pillow", 0, 1, w, h, [np.asarray(image).astype(np.int64)])
    if image.mode == "L":
        return Decoded("Pillow", 1, 8, w, h, [np.asarray(image).astype(np.int64)])
    if image.mode == "P":
        pal = np.array(image.getpalette()[:768], dtype=np.uint8).reshape(-1, 3)
        pal = np.vstack([pal, np.zeros((256 - len(pal), 3), np.uint8)])
        return Decoded("Pillow", 2, 8, w, h, [np.asarray(image).astype(np.int64)],
                       pal.T.tobytes())
    if image.mode in ("RGB", "RGBA"):
        pixels = np.asarray(image).astype(np.int64)
        return Decoded("Pillow", 3, 8, w, h, [pixels[:, :, i] for i in range(pixels.shape[2])])
    raise ValueError("Pillow mode %s" % image.mode)


def decode(np, psd_image, pil_image, path):
    try:
        return decode_with_psd_tools(np, psd_image, path), ""
    except Exception as first:  # the peer's limits are not ours
        try:
            return decode_with_pillow(np, pil_image, path), ""
        except Exception as second:
            return None, "psd-tools: %s; Pillow: %s" % (first, second)


def naive_cmyk_to_rgb(np, planes, depth):
    # Planes as stored: 255 (65535) is no ink.
    top = 65535.0 if depth == 16 else 255.0
    c, m, y, k = (p.astype(np.float64) / top for p in planes[:4])
    return [np.rint(255.0 * x * k) for x in (c, m, y)]


def lab_to_srgb(np, planes, depth):
    if depth == 16:
        lum = planes[0] * (100.0 / 65535.0)
        a = planes[1] / 256.0 - 128.0
        b = planes[2] / 256.0 - 128.0
    else:
        lum = planes[0] * (100.0 / 255.0)
        a = planes[1] - 128.0
        b = planes[2] - 128.0
    fy = (lum + 16.0) / 116.0
    fx = fy + a / 500.0
    fz = fy - b / 200.0
    eps = 6.0 / 29.0

    def finv(t):
        return np.where(t > eps, t ** 3, 3 * eps * eps * (t - 4.0 / 29.0))

    d50 = (0.9642, 1.0, 0.8249)
    x, y, z = d50[0] * finv(fx), d50[1] * finv(fy), d50[2] * finv(fz)
    # Bradford-adapted D50 XYZ to linear sRGB.
    mat = np.array([[3.1338561, -1.6168667, -0.4906146],
                    [-0.9787684, 1.9161415, 0.0334540],
                    [0.0719453, -0.2289914, 1.4052427]])
    lin = [mat[i, 0] * x + mat[i, 1] * y + mat[i, 2] * z for i in range(3)]

    def encode(v):
        v = np.clip(v, 0.0, 1.0)
        return np.where(v <= 0.0031308, 12.92 * v, 1.055 * v ** (1 / 2.4) - 0.055)

    return [np.rint(255.0 * encode(v)) for v in lin]


# --- Our PNG ----------------------------------------------------------------
def png_header(path):
    with open(path, "rb") as f:
        head = f.read(33)
    if head[:8] != b"\x89PNG\r\n\x1a\n" or head[12:16] != b"IHDR":
        raise ValueError("not a PNG file")
    width = int.from_bytes(head[16:20], "big")
    height = int.from_bytes(head[20:24], "big")
    return width, height, head[24], head[25]  # bit depth, colour type


def read_png(np, pil_image, path):
    """(channels as int arrays, bit depth, palette or None, note)."""
    width, height, depth, ctype = png_header(path)
    if depth == 16 and ctype in (2, 6):
        convert = shutil.which("convert")
        layout = "rgb" if ctype == 2 else "rgba"
        if convert:
            raw = subprocess.run([convert, "png:" + path, "-depth", "16", "-endian", "MSB",
                                  layout + ":-"], capture_output=True, check=True).stdout
            pixels = np.frombuffer(raw, ">u2").reshape(height, width, len(layout))
            return [pixels[:, :, i].astype(np.int64) for i in range(len(layout))], 16, None, ""
        image = pil_image.open(path)  # Pillow keeps the high byte
        pixels = np.asarray(image.convert(layout.upper()))
        return ([pixels[:, :, i].astype(np.int64) for i in range(len(layout))], 8, None,
                " (16-bit compared at 8 bits: no ImageMagick)")
    image = pil_image.open(path)
    image.load()
    if image.mode == "1":
        return [np.asarray(image).astype(np.int64)], 1, None, ""
    if image.mode == "P":
        pal = image.getpalette()
        palette = np.array(pal, dtype=np.int64).reshape(-1, 3)
        return [np.asarray(image).astype(np.int64)], 8, palette, ""
    if image.mode in ("I", "I;16", "I;16B"):
        return [np.asarray(image).astype(np.int64)], 16, None, ""
    pixels = np.asarray(image).astype(np.int64)
    if pixels.ndim == 2:
        return [pixels], 8, None, ""
    return [pixels[:, :, i] for i in range(pixels.shape[2])], 8, None, ""


# --- Comparisons ------------------------------------------------------------
def compare_exact(np, doc, ours, depth, palette, bpp):
    mode, planes, table = doc.mode, doc.planes, doc.table
    if mode == 0:
        # A set bit is black; PNG grey (and Pillow's "1") has 0 black.
        return exact(np, ours[0], 1 - planes[0], "bitmap"), "exact"
    if mode in (1, 8):
        ref = planes[0]
        if depth == 8 and doc.depth == 16:
            ref = ref >> 8
        return exact(np, ours[0], ref, "grey"), "exact"
    if mode == 2:
        if palette is None:
            return "the PNG has no palette", ""
        if ours[0].max() >= len(palette):
            return "a PNG index past its palette", ""
        if len(table) < 768:
            return "the document's colour table has %d bytes" % len(table), ""
        # 256 red, 256 green, 256 blue -> 256 × (red, green, blue)
        table = np.frombuffer(table[:768], np.uint8).astype(np.int64).reshape(3, 256).T
        idx = planes[0]
        for c, name in enumerate(("red", "green", "blue")):
            problem = exact(np, palette[ours[0], c], table[idx, c], name)
            if problem:
                return problem, ""
        return None, "exact colours"
    # RGB
    count = 4 if bpp in (32, 64) else 3
    if len(ours) != count:
        return "%d PNG channels for %d bits per pixel" % (len(ours), bpp), ""
    for c in range(count):
        ref = planes[c]
        if depth == 8 and doc.depth == 16:
            ref = ref >> 8
        problem = exact(np, ours[c], ref, "RGBA"[c])
        if problem:
            return problem, ""
    return None, "exact" + (" at 16 bits" if depth == 16 else "")


def compare_converted(np, doc, ours, bpp):
    mode, planes = doc.mode, doc.planes
    name = "CMYK" if mode == 4 else "Lab"
    min_corr, max_mean, max_abs = TOLERANCE[name]
    ref = (naive_cmyk_to_rgb if mode == 4 else lab_to_srgb)(np, planes, doc.depth)
    alpha_index = 4 if mode == 4 else 3
    count = 4 if bpp == 32 else 3
    if len(ours) != count:
        return "%d PNG channels for %d bits per pixel" % (len(ours), bpp), ""
    means, maxes, corrs = [], [], []
    for c in range(3):
        diff = np.abs(ours[c] - ref[c])
        means.append(float(diff.mean()))
        maxes.append(int(diff.max()))
        a, b = ours[c].astype(np.float64).ravel(), ref[c].ravel()
        if a.std() < FLAT_STDDEV or b.std() < FLAT_STDDEV:
            corrs.append(None)
        else:
            corrs.append(float(np.corrcoef(a, b)[0, 1]))
    shown = "mean |diff| %s, max %s, correlation %s" % (
        "/".join("%.1f" % m for m in means), "/".join(str(m) for m in maxes),
        "/".join("flat" if r is None else "%.3f" % r for r in corrs))
    problems = []
    for c in range(3):
        if means[c] > max_mean:
            problems.append("channel %d mean %.1f > %.1f" % (c, means[c], max_mean))
        if maxes[c] > max_abs:
            problems.append("channel %d max %d > %d" % (c, maxes[c], max_abs))
        if corrs[c] is not None and corrs[c] < min_corr:
            problems.append("channel %d correlation %.3f < %.2f" % (c, corrs[c], min_corr))
    if count == 4:
        if len(planes) <= alpha_index:
            problems.append("an alpha channel the document does not have")
        else:
            alpha = planes[alpha_index]
            if doc.depth == 16:
                alpha_diff = int(np.abs(ours[3] - np.rint(alpha / 257.0)).max())
                if alpha_diff > 1:
                    problems.append("alpha differs by up to %d" % alpha_diff)
            else:
                problem = exact(np, ours[3], alpha, "alpha")
                if problem:
                    problems.append(problem)
            shown += ", alpha ok" if not problems else ""
    return ("; ".join(problems) if problems else None), shown


# --- Driver -----------------------------------------------------------------
def main():
    args = parse_args(__doc__, "keep the PNG files in this folder", corpus=True)
    if skip_requested(args):
        return SKIP
    manifest = corpus_manifest(args.corpus)
    if manifest is None:
        return SKIP
    peers = import_corpus_peers()
    if peers is None:
        return SKIP
    np, pil_image, psd_image = peers
    if not tool_runs(args.tool):
        return 1

    rows = manifest_rows(manifest)
    report = Verdicts(("PASS", "FAIL", "SKIP", "RAN"))
    with work_folder(args.keep, "qf-peers-") as out_dir:
        for row in rows:
            name = row["file"]
            path = os.path.join(args.corpus, name)
            if not os.path.isfile(path):
                report("SKIP", name, "not in the corpus folder")
                continue
            out = os.path.join(out_dir, name + ".png")
            if name.startswith("malformed-"):
                # Whatever fltInfo says, the load must end in an orderly way.
                code, _, err = run_tool(args.tool, ["info", "--json", path])
                reason = crashed(code, err)
                if not reason:
                    code, _, err = run_tool(args.tool, ["load", path, out])
                    reason = crashed(code, err)
                if reason:
                    report("FAIL", name, reason)
                else:
                    report("RAN", name, "load exit %d, pixels not compared%s" % (
                        code, (": " + err.strip()) if code else ""))
                continue

            code, text, err = run_tool(args.tool, ["info", "--json", path])
            reason = crashed(code, err)
            if reason:
                report("FAIL", name, "info: " + reason)
                continue
            try:
                info = json.loads(text)
            except ValueError:
                report("FAIL", name, "info printed no JSON: %r" % text)
                continue
            if info.get("status") != 1:
                report("SKIP", name, "fltInfo status %s" % info.get("status"))
                continue
            if info.get("realComposite") == 0:
                report("SKIP", name, "stores no real composite: loads draw the layers "
                       "(compare_render.py)")
                continue
            bpp = info["bitsPerPixel"]

            code, text, err = run_tool(args.tool, ["load", path, out, "--keep-matte"])
            if code != 0:
                report("FAIL", name, "load: " + (crashed(code, err) or err.strip()))
                continue
            doc, why = decode(np, psd_image, pil_image, path)
            if doc is None:
                report("SKIP", name, "no peer decodes it (%s)" % why)
                continue
            ours, depth, palette, note = read_png(np, pil_image, out)
            if ours[0].shape != (doc.height, doc.width):
                report("FAIL", name, "PNG is %s, document %d x %d" % (
                    ours[0].shape[::-1], doc.width, doc.height))
                continue
            if doc.mode in (4, 9):
                problem, shown = compare_converted(np, doc, ours, bpp)
            else:
                problem, shown = compare_exact(np, doc, ours, depth, palette, bpp)
            if doc.peer != "psd-tools":
                note += " (peer: %s)" % doc.peer
            label = "%s %d-bit, %d bpp" % (MODE_NAMES.get(doc.mode, str(doc.mode)), doc.depth,
                                           bpp)
            if problem:
                report("FAIL", name, "%s: %s" % (label, problem))
            else:
                report("PASS", name, "%s: %s%s" % (label, shown, note))

    report.summary("compare_composite", ", %d malformed files ran" % report.counts["RAN"])
    return report.exit_code("compare_composite", "nothing was compared", 1)


if __name__ == "__main__":
    sys.exit(main())

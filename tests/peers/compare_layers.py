#!/usr/bin/env python3
"""Compares the layers `qfpsd layers` writes with psd-tools on the shared corpus.

    compare_layers.py QFPSD CORPUS_DIR [--keep DIR] [--skip-reason TEXT]

For every file of CORPUS_DIR/MANIFEST.tsv with layers (the manifest's
"layers" column) that fltInfo takes (`qfpsd info --json`, status 1), not
malformed-*, and for a few layered documents that ImageMagick's `convert`
writes on the spot (when it is installed):

  * `qfpsd layers FILE OUTDIR` writes every non-empty layer and OUTDIR/
    index.json;
  * psd-tools (PSDImage.open) gives the layer records in file order and its
    layer tree; each leaf of the tree (group markers skipped) is matched to
    its record, and the record to our layer number by counting the non-empty
    records before it (a record is non-empty when its bottom and right are
    not 0, as a host counts layers).
  * for each leaf with a non-empty rectangle: the name (layer.name, its
    surrogate pairs joined and cut at a NUL unit as a NUL-terminated field
    holds it), left, top, width and height must be ours, and the pixels of the layer's own
    channels must be ours.  The reference is the raw channel data
    (layer._channels[i].get_data), not topil() or numpy(): those apply the
    layer's mask and, for CMYK, a conversion of their own, while the module
    delivers the channels as stored.  Only the shape of the leaf (pixel,
    type, shape, smartobject) differs between kinds; the channel data is
    compared alike for all.

What must hold:

  grey, duotone,    exact, alpha (the -1 channel, 255 where there is none)
  RGB 8-bit         included; grey layers with transparency come as RGBA
                    with red = green = blue = grey
  16-bit            grey and RGB layers that come as 16-bit PNG files:
                    exact at 16 bits (read through ImageMagick); those that
                    come at 8 bits (grey with transparency) reduced as the
                    module does (v * 255 // 65535); CMYK at the high byte
                    of the module's rows, which convert at 8 bits
  32-bit            psd-tools' floats clamped to 0..1 (NaN as 0), colour
                    encoded with the sRGB curve and alpha linear, at 16
                    bits, then as 16-bit ones
  every layer       also its blend key and opacity, and its pixel mask: the
                    real user mask (-3) where the layer has a vector mask
                    too, else -2, at the layer's size with the mask at its
                    offset from the layer and the background elsewhere
  CMYK              within the tolerances of compare_composite.py against
                    the naive ink product (the module converts through an
                    ICC profile); alpha exact (after the reduction)

Every layer of these documents must load: a refusal, a host fault, a name,
place, size or pixel that differs, or a crash is a failure.

Exit status: 0 all compared layers agree, 1 any failure, 77 (skipped) when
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
from compare_composite import lab_to_srgb  # noqa: E402

# Statuses a layer may be refused with and still pass (status: reason):
# none, since the loader reads every form the corpus holds.
REFUSED = {}

# The layer path converts CMYK through the same profile as the composite
# (see compare_composite.py), but single layers are small and often one
# saturated colour, so the bounds are wider than there.  Measured on the
# corpus' CMYK layers (native build, lcms2), per RGB channel: mean |diff|
# 1.6 .. 53.7, correlation 0.82 .. 1.00.  Faults measured by breaking the
# reference the same way: uninverted planes give means of 96 and more on
# every layer; red and blue swapped give a mean of 63 or more, or a
# correlation of 0.52 or less, on all layers but one (a large soft image
# where the swap stays at 31 and 0.89).
CMYK_TOLERANCE = (0.75, 60.0)  # minimum correlation, maximum mean |diff| per channel
# Lab layers go through the same formula as the composite's Lab rows, after
# the 8-bit reduction of 16-bit ones: as tight as there.
LAB_TOLERANCE = (0.95, 8.0)
FLAT_STDDEV = 2.0

MODE_NAMES = {1: "grey", 3: "RGB", 4: "CMYK", 8: "duotone", 9: "Lab"}


# --- The peer ---------------------------------------------------------------
def peer_name(layer):
    """psd-tools' name as the module can give it: psd-tools keeps the UTF-16
    units of a surrogate pair as two code points, and a NUL unit stored in
    the name, which a NUL-terminated field ends at."""
    name = layer.name.encode("utf-16-le", "surrogatepass").decode("utf-16-le", "replace")
    return name.split("\0", 1)[0]


def non_empty(record):
    return record.bottom != 0 and record.right != 0


def peer_layers(psd):
    """[(our layer number, psd-tools layer, record)] for the leaves of the
    tree, in record order, and the number of non-empty records."""
    leaves = {}
    for layer in psd.descendants():
        if layer.is_group():
            continue
        leaves[id(layer._record)] = layer
    found, count = [], 0
    for record, _channels in psd._record._iter_layers():
        if not non_empty(record):
            continue
        layer = leaves.get(id(record))
        if layer is not None:
            found.append((count, layer, record))
        count += 1
    return found, count


def samples_of(np, raw, count, depth, colour):
    """`count` samples of one channel's decoded bytes, at 8 bits for 8-bit
    documents and at 16 bits (as the module delivers them) for 16- and
    32-bit ones."""
    if depth == 16:
        return np.frombuffer(raw, ">u2")[:count].astype(np.int64)
    if depth == 32:
        return float_to_16(np, np.frombuffer(raw, ">f4")[:count], colour)
    return np.frombuffer(raw, np.uint8)[:count].astype(np.int64)


def to_8(np, plane, depth):
    """A plane of samples_of() reduced to 8 bits as the module reduces."""
    return plane * 255 // 65535 if depth in (16, 32) else plane


def channel_planes(np, layer, record, depth, version):
    """{channel id: (height, width) int array} of the colour and
    transparency channels, at 16 bits for 16- and 32-bit documents."""
    w, h = record.right - record.left, record.bottom - record.top
    planes = {}
    for info, data in zip(record.channel_info, layer._channels):
        cid = int(info.id)
        if cid < -1:
            continue
        plane = samples_of(np, data.get_data(w, h, depth, version), w * h, depth, cid >= 0)
        if plane.size != w * h:
            raise ValueError("channel %d has %d of %d samples" % (cid, plane.size, w * h))
        planes[cid] = plane.reshape(h, w)
    return planes


def mask_reference(np, layer, record, depth, version):
    """The pixel mask as the module delivers it, or None for no mask: the
    real user mask (-3) with the real fields where the layer has both, else
    the user mask (-2); the layer's size, the mask at its offset from the
    layer (its own coordinates when flagged relative), clipped, the
    background colour elsewhere; 8 bits."""
    md = record.mask_data
    if md is None:
        return None
    ids = [int(c.id) for c in record.channel_info]
    if md.real_flags is not None and -3 in ids:
        cid, flags, background = -3, md.real_flags, md.real_background_color
        top, left, bottom, right = md.real_top, md.real_left, md.real_bottom, md.real_right
    elif -2 in ids:
        cid, flags, background = -2, md.flags, md.background_color
        top, left, bottom, right = md.top, md.left, md.bottom, md.right
    else:
        return None
    mw, mh = right - left, bottom - top
    if mw <= 0 or mh <= 0:
        return None
    data = layer._channels[ids.index(cid)]
    raw = data.get_data(mw, mh, depth, version)
    mask = to_8(np, samples_of(np, raw, mw * mh, depth, False), depth)
    if mask.size != mw * mh:
        raise ValueError("mask channel has %d of %d samples" % (mask.size, mw * mh))
    mask = mask.reshape(mh, mw)
    lw, lh = record.right - record.left, record.bottom - record.top
    canvas = np.full((lh, lw), background, np.int64)
    x, y = (left, top) if flags.pos_relative_to_layer else (left - record.left, top - record.top)
    sx, sy = max(0, -x), max(0, -y)
    dx, dy = max(0, x), max(0, y)
    cw, ch = min(mw - sx, lw - dx), min(mh - sy, lh - dy)
    if cw > 0 and ch > 0:
        canvas[dy:dy + ch, dx:dx + cw] = mask[sy:sy + ch, sx:sx + cw]
    return canvas


# --- Our PNG ----------------------------------------------------------------
def read_png(np, pil_image, path):
    """(channels as (height, width) int arrays, bits): 16-bit files at 16
    bits, read through ImageMagick, since Pillow keeps only 8 bits of
    16-bit colour."""
    with open(path, "rb") as f:
        head = f.read(26)
    bits, colour_type = head[24], head[25]  # from IHDR
    image = pil_image.open(path)
    if bits == 16:
        kind, n = {0: ("gray", 1), 2: ("rgb", 3), 4: ("graya", 2), 6: ("rgba", 4)}[colour_type]
        raw = subprocess.run(["convert", path, "-depth", "16", "-endian", "MSB", kind + ":-"], check=True,
                             stdout=subprocess.PIPE).stdout
        w, h = image.size
        pixels = np.frombuffer(raw, ">u2").astype(np.int64).reshape(h, w, n)
        return [pixels[:, :, i] for i in range(n)], 16
    image.load()
    if image.mode == "P":
        image = image.convert("RGB")
    pixels = np.asarray(image).astype(np.int64)
    if pixels.ndim == 2:
        return [pixels], 8
    return [pixels[:, :, i] for i in range(pixels.shape[2])], 8


# --- Comparisons ------------------------------------------------------------
def alpha_reference(np, planes, shape, full=255):
    return planes[-1] if -1 in planes else np.full(shape, full, np.int64)


def compare_exact(np, mode, planes, ours, bits):
    """(problem or None).  `planes` are at the PNG's `bits`."""
    colours = [0] if mode in (1, 8) else [0, 1, 2]
    for cid in colours:
        if cid not in planes:
            return "the peer has no channel %d" % cid
    shape = planes[colours[0]].shape
    if mode in (1, 8) and len(ours) == 1:
        return exact(np, ours[0], planes[0], "grey")
    if len(ours) not in (3, 4):
        return "%d PNG channels" % len(ours)
    refs = [planes[0]] * 3 if mode in (1, 8) else [planes[c] for c in colours]
    for c, ref in enumerate(refs):
        problem = exact(np, ours[c], ref, "RGB"[c])
        if problem:
            return problem
    if len(ours) == 4:
        return exact(np, ours[3], alpha_reference(np, planes, shape, (1 << bits) - 1), "alpha")
    if -1 in planes:
        return "the layer has transparency, the PNG no alpha"
    return None


def compare_converted(np, mode, planes, ours):
    """(problem or None, what was measured): CMYK against the naive ink
    product, Lab against the CIE formula, within tolerances."""
    colours = 4 if mode == 4 else 3
    for cid in range(colours):
        if cid not in planes:
            return "the peer has no channel %d" % cid, ""
    if len(ours) not in (3, 4):
        return "%d PNG channels" % len(ours), ""
    if mode == 4:
        c, m, y, k = (planes[i].astype(np.float64) / 255.0 for i in range(4))
        ref = [np.rint(255.0 * v * k) for v in (c, m, y)]
        min_corr, max_mean = CMYK_TOLERANCE
    else:
        ref = lab_to_srgb(np, [planes[i] for i in range(3)], 8)
        min_corr, max_mean = LAB_TOLERANCE
    problems, means, corrs = [], [], []
    for i in range(3):
        mean = float(np.abs(ours[i] - ref[i]).mean())
        means.append(mean)
        a, b = ours[i].astype(np.float64).ravel(), ref[i].ravel()
        corr = None if a.size < 2 or a.std() < FLAT_STDDEV or b.std() < FLAT_STDDEV else float(
            np.corrcoef(a, b)[0, 1])
        corrs.append(corr)
        if mean > max_mean:
            problems.append("channel %d mean %.1f > %.1f" % (i, mean, max_mean))
        if corr is not None and corr < min_corr:
            problems.append("channel %d correlation %.3f < %.2f" % (i, corr, min_corr))
    if len(ours) == 4:
        problem = exact(np, ours[3], alpha_reference(np, planes, ours[3].shape), "alpha")
        if problem:
            problems.append(problem)
    elif -1 in planes:
        problems.append("the layer has transparency, the PNG no alpha")
    shown = "mean |diff| %s, correlation %s" % (
        "/".join("%.1f" % v for v in means),
        "/".join("flat" if r is None else "%.3f" % r for r in corrs))
    return ("; ".join(problems) if problems else None), shown


def compare_mask(np, pil_image, layer, record, depth, version, entry, out_dir):
    """(problem or None): our mask PNG against the peer's mask channel."""
    try:
        want = mask_reference(np, layer, record, depth, version)
    except Exception as e:  # the peer's limits are not ours
        return None
    if want is None:
        return None if entry.get("mask") is None else "a mask the peer does not have"
    if entry.get("mask") is None:
        return "no mask, the peer has one"
    ours, _ = read_png(np, pil_image, os.path.join(out_dir, entry["mask"]))
    return exact(np, ours[0], want, "mask")


# --- Driver -----------------------------------------------------------------
class Tally:
    def __init__(self):
        self.compared = self.exact = self.tolerance = self.refused = self.failed = 0


def compare_file(np, pil_image, psd_image, tool, path, out_dir, tally):
    """(verdict, text, lines about single layers)."""
    code, text, err = run_tool(tool, ["info", "--json", path], timeout=600)
    reason = crashed(code, err)
    if reason:
        return "FAIL", "info: " + reason, []
    try:
        info = json.loads(text)
    except ValueError:
        return "FAIL", "info printed no JSON: %r" % text, []
    if info.get("status") != 1:
        return "SKIP", "fltInfo status %s" % info.get("status"), []
    if not info.get("layerCount"):
        # 16-bit documents may keep their layers in an Lr16 block only,
        # which the module does not read.
        try:
            _, count = peer_layers(psd_image.open(path))
        except Exception:
            count = 0
        return "SKIP", "fltInfo counts no layers%s" % (
            " (psd-tools finds %d non-empty records)" % count if count else ""), []

    code, _, err = run_tool(tool, ["layers", path, out_dir], timeout=600)
    reason = crashed(code, err)
    if reason:
        return "FAIL", "layers: " + reason, []
    index_path = os.path.join(out_dir, "index.json")
    try:
        with open(index_path, encoding="utf-8") as f:
            index = json.load(f)
    except (OSError, ValueError) as e:
        return "FAIL", "no index.json (exit %d, %s): %s" % (code, e, err.strip()), []
    if len(index) != info["layerCount"]:
        return "FAIL", "index.json lists %d layers, fltInfo counts %d" % (
            len(index), info["layerCount"]), []

    try:
        psd = psd_image.open(path)
        header = psd._record.header
        layers, count = peer_layers(psd)
    except Exception as e:  # the peer's limits are not ours
        return "SKIP", "psd-tools cannot read it (%s)" % e, []
    if count != len(index):
        return "FAIL", "psd-tools has %d non-empty records, we list %d" % (count, len(index)), []
    mode, depth = int(header.color_mode), int(header.depth)
    lines, problems = [], 0
    compared = exact_n = within = refused = 0
    for number, layer, record in layers:
        entry = index[number]
        label = "layer %d %r (%s)" % (number, layer.name, layer.kind)
        if layer.width <= 0 or layer.height <= 0:
            continue  # nothing to compare: we must have written nothing
        status = entry.get("status")
        if status != 1 or entry.get("file") is None:
            if status in REFUSED and entry.get("file") is None:
                refused += 1
                lines.append("  refused %s: status %d, %s" % (label, status, REFUSED[status]))
            else:
                problems += 1
                lines.append("  FAIL %s: status %s, %s" % (label, status, entry.get("error")))
            continue
        blend = record.blend_mode.value.decode("latin-1")
        mismatch = [
            "%s %r, peer %r" % (key, entry.get(key), want)
            for key, want in (("name", peer_name(layer)), ("left", layer.left), ("top", layer.top),
                              ("width", layer.width), ("height", layer.height),
                              ("blendMode", blend), ("opacity", record.opacity))
            if entry.get(key) != want
        ]
        if mismatch:
            problems += 1
            lines.append("  FAIL %s: %s" % (label, "; ".join(mismatch)))
            continue
        try:
            planes = channel_planes(np, layer, record, depth, int(header.version))
        except Exception as e:
            lines.append("  not compared %s: psd-tools cannot decode it (%s)" % (label, e))
            continue
        ours, bits = read_png(np, pil_image, os.path.join(out_dir, entry["file"]))
        if mode in (4, 9) and bits == 16:
            # CMYK and Lab convert at 8 bits: 16-bit rows are those widened.
            ours, bits = [o >> 8 for o in ours], 8
        if bits == 8:  # 16- and 32-bit layers the module delivers at 8 bits
            planes = {cid: to_8(np, plane, depth) for cid, plane in planes.items()}
        compared += 1
        if mode in (4, 9):
            problem, shown = compare_converted(np, mode, planes, ours)
            if not problem:
                within += 1
        else:
            problem, shown = compare_exact(np, mode, planes, ours, bits), "exact"
            if not problem:
                exact_n += 1
        if not problem:
            problem = compare_mask(np, pil_image, layer, record, depth, int(header.version),
                                   entry, out_dir)
        if problem:
            problems += 1
            lines.append("  FAIL %s: %s" % (label, problem))
        elif mode in (4, 9):
            lines.append("  ok %s: %s" % (label, shown))
    tally.compared += compared
    tally.exact += exact_n
    tally.tolerance += within
    tally.refused += refused
    tally.failed += problems
    what = "%s %d-bit: %d layers compared (%d exact, %d within tolerance), %d refused" % (
        MODE_NAMES.get(mode, str(mode)), depth, compared, exact_n, within, refused)
    if problems:
        return "FAIL", "%s, %d failed" % (what, problems), lines
    if code != 0 and refused == 0:
        return "FAIL", "%s, but qfpsd layers exit %d: %s" % (what, code, err.strip()), lines
    return "PASS", what, lines


# Layered documents as ImageMagick writes them (its layer channels are
# ZIP-compressed), made from its own test pictures: RGB with transparency,
# 16-bit RGB, grey, and an indexed one.
IMAGEMAGICK_DOCUMENTS = [
    ("im-rgba8.psd", ["-size", "61x37", "gradient:red-blue", "-alpha", "set", "-channel", "A",
                      "-evaluate", "set", "60%", "+channel", "-depth", "8"]),
    ("im-rgb16.psd", ["-size", "53x41", "plasma:fractal", "-seed", "7", "-depth", "16"]),
    ("im-grey8.psd", ["-size", "47x29", "gradient:", "-colorspace", "Gray", "-depth", "8"]),
    ("im-indexed.psd", ["-size", "40x30", "xc:green"]),
]


def imagemagick_documents(folder):
    """[(name, path)] of the documents ImageMagick writes; none without it."""
    convert = shutil.which("convert")
    if convert is None:
        print("SKIP ImageMagick documents: no convert", flush=True)
        return []
    made = []
    for name, recipe in IMAGEMAGICK_DOCUMENTS:
        path = os.path.join(folder, name)
        # Two pictures: ImageMagick writes the second as a layer.
        done = subprocess.run([convert] + recipe + ["(", "+clone", ")", path],
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        if done.returncode == 0 and os.path.isfile(path):
            made.append((name, path))
        else:
            print("SKIP %s: convert failed: %s" % (name, done.stderr.decode().strip()), flush=True)
    return made


def main():
    args = parse_args(__doc__, "keep the written layers in this folder", corpus=True)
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
    tally = Tally()
    report = Verdicts()
    with work_folder(args.keep, "qf-layers-") as out_root:
        for row in rows:
            name = row["file"]
            if name.startswith("malformed-") or row.get("layers", "0") in ("0", ""):
                continue
            path = os.path.join(args.corpus, name)
            if not os.path.isfile(path):
                verdict, text, lines = "SKIP", "not in the corpus folder", []
            else:
                out_dir = os.path.join(out_root, name)
                shutil.rmtree(out_dir, ignore_errors=True)
                verdict, text, lines = compare_file(np, pil_image, psd_image, args.tool, path,
                                                    out_dir, tally)
            report(verdict, name, text)
            for line in lines:
                print(line, flush=True)
        for name, path in imagemagick_documents(out_root):
            out_dir = os.path.join(out_root, "out-" + name)
            verdict, text, lines = compare_file(np, pil_image, psd_image, args.tool, path,
                                                out_dir, tally)
            report(verdict, name, text)
            for line in lines:
                print(line, flush=True)

    print("compare_layers: %d files passed, %d failed, %d skipped" % (
        report.counts["PASS"], report.counts["FAIL"], report.counts["SKIP"]))
    print("compare_layers: %d layers compared: %d exact, %d within tolerance, %d failed; "
          "%d refused by the module" % (tally.compared, tally.exact, tally.tolerance,
                                        tally.failed, tally.refused))
    if tally.compared == 0 and tally.failed == 0:
        print("compare_layers: nothing was compared")
        return 1
    return 1 if report.counts["FAIL"] else 0


if __name__ == "__main__":
    sys.exit(main())

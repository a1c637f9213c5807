#!/usr/bin/env python3
"""Ground truth for `qfpsd render --force`: Photoshop's own composite.

    compare_render.py QFPSD CORPUS_DIR [--keep DIR] [--skip-reason TEXT]

A document whose version information (resource 1057) names Adobe Photoshop
as its writer and says it has real merged data carries Photoshop's own
rendering of its layers.  For every such document of CORPUS_DIR with layers
in a mode the renderer takes (grey, RGB; 8 or 16 bits):

  * `qfpsd render --force FILE OUT.png` draws it from the layers;
  * psd-tools' `composite(force=True)` draws it too, as the peer to beat;
  * both are compared with the stored composite (the image data section, as
    psd-tools decodes its raw planes): colours over white, since Photoshop
    stores the colours of a transparent composite matted with white; alpha
    where the stored composite has one (a negative layer count says the
    first extra channel is the transparency).  16-bit documents are
    compared in 8-bit levels.

It prints, per document, the share of pixels within 1 level on every
channel and the mean difference, ours beside psd-tools', then a table.

Documents whose version information says they store no real composite
(saved without "Maximize Compatibility") are loaded with `qfpsd load`,
which now draws their layers, and compared with psd-tools' drawing of the
same file: at least PEER_AGREEMENT of the pixels within 1 level, unless
the render reported skipped layers.

What must hold: every document reaches GOAL (99 % within 1 level) unless
the render reported skipped layers (adjustment layers, effects and the
like), whose pixels Photoshop drew and we do not; those are listed as
misses with the reasons the tool printed.  Also: no document may crash the
tool.  The script prints how many documents each side brings to the goal.

Exit status: 0 the goals are met, 1 any failure, 77 (skipped) when the
corpus, psd-tools, Pillow or NumPy is missing.
"""

import os
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from peer_common import (SKIP, Verdicts, corpus_manifest, crashed,  # noqa: E402
                         import_corpus_peers, manifest_rows, parse_args, run_tool,
                         skip_requested, tool_runs, work_folder)

GOAL = 0.99
PEER_AGREEMENT = 0.95
MODES = {1: 1, 3: 3}  # colour mode: colour channels


def photoshop_truth(psd):
    """True when Photoshop wrote the document and its real composite."""
    info = psd.image_resources.get_data(1057)
    if info is None:
        return False
    return bool(info.has_composite) and "Photoshop" in (info.writer or "")


def stored_composite(np, psd, nc):
    """(colour over white as (h, w, nc) floats 0..255, alpha or None)."""
    header = psd._record.header
    planes = psd._record.image_data.get_data(header)
    h, w, depth = header.height, header.width, header.depth
    dtype = ">u2" if depth == 16 else np.uint8
    scale = 257.0 if depth == 16 else 1.0
    arrays = [np.frombuffer(p, dtype).reshape(h, w).astype(np.float64) / scale for p in planes]
    colour = np.stack(arrays[:nc], axis=2)
    info = psd._record.layer_and_mask_information.layer_info
    transparent = info is not None and info.layer_count < 0 and len(arrays) > nc
    return colour, (arrays[nc] if transparent else None)


def over_white(np, rgba, nc):
    """(colour over white, alpha) of an (h, w, nc + 1) float picture 0..255."""
    alpha = rgba[:, :, nc:nc + 1] / 255.0
    colour = rgba[:, :, :nc] * alpha + 255.0 * (1.0 - alpha)
    return colour, rgba[:, :, nc]


def score(np, colour, alpha, want_colour, want_alpha):
    """(share of pixels within 1 level on every channel, mean difference).
    Colours over white are rounded to levels as Photoshop stores them; the
    levels of 16-bit documents are fractions, and so are both sides."""
    exact = np.all(want_colour == np.rint(want_colour))
    rounded = np.rint if exact else (lambda v: v)
    diff = np.abs(rounded(colour) - want_colour)
    if want_alpha is not None:
        diff = np.concatenate([diff, np.abs(rounded(alpha) - want_alpha)[:, :, None]], axis=2)
    within = (diff <= 1.0).all(axis=2)
    return float(within.mean()), float(diff.mean())


def read_png(np, pil_image, path, nc):
    """An (h, w, nc + 1) float picture 0..255 from our RGBA / grey+alpha PNG."""
    image = pil_image.open(path)
    image.load()
    if image.mode in ("I;16", "I;16B", "I"):
        raise ValueError("unexpected PNG mode %s" % image.mode)
    if image.mode not in ("RGBA", "LA"):
        image = image.convert("RGBA" if nc == 3 else "LA")
    return np.asarray(image).astype(np.float64)


def read_png_16(np, path):
    """16-bit PNG through ImageMagick's raw output, as 8-bit levels."""
    import subprocess
    proc = subprocess.run(["convert", path, "-depth", "16", "-endian", "MSB", "rgba:-"], capture_output=True,
                          timeout=300)
    if proc.returncode != 0:
        return None
    return np.frombuffer(proc.stdout, ">u2").astype(np.float64) / 257.0


def psd_tools_render(np, psd, nc):
    image = psd.composite(force=True)
    if image is None:
        return None
    image = image.convert("RGBA" if nc == 3 else "LA")
    return np.asarray(image).astype(np.float64)


def read_ours(np, pil_image, path, nc, depth, shape):
    """Our PNG as (h, w, channels) floats in 8-bit levels, or None."""
    if depth == 16:
        flat = read_png_16(np, path)
        if flat is None:
            return None
        ours = flat.reshape(shape[0], shape[1], 4)
        return ours[:, :, [0, 3]] if nc == 1 else ours
    return read_png(np, pil_image, path, nc)


def compare_load_with_peer(np, pil_image, psd, tool, path, name, nc, folder, report):
    """`qfpsd load` of a document without a real composite (fltLoad draws
    the layers) against psd-tools' drawing, both over white."""
    header = psd._record.header
    out = os.path.join(folder, name + ".load.png")
    code, _, err = run_tool(tool, ["load", path, out])
    reason = crashed(code, err)
    if reason or code != 0:
        report("FAIL", name, "load: " + (reason or err.strip()))
        return
    code, text, err = run_tool(tool, ["render", path, os.path.join(folder, name + ".png")])
    skipped = [line[len("skipped: "):] for line in text.splitlines()
               if line.startswith("skipped: ")]
    ours = read_ours(np, pil_image, out, nc, header.depth, (header.height, header.width))
    if ours is None:
        report("SKIP", name, "no ImageMagick to read the 16-bit PNG")
        return
    if ours.shape[2] == nc + 1:
        ours, _ = over_white(np, ours, nc)
    else:
        ours = ours[:, :, :nc]
    try:
        peer = psd_tools_render(np, psd, nc)
    except Exception as e:  # noqa: BLE001 - the peer's failure is its own
        report("SKIP", name, "psd-tools cannot draw it (%s)" % e)
        return
    peer_colour, _ = over_white(np, peer, nc)
    share, mean = score(np, ours, None, np.rint(peer_colour), None)
    text = "no real composite: the load draws the layers; %.2f%% within 1 of psd-tools, " \
           "mean %.3f" % (100 * share, mean)
    if share >= PEER_AGREEMENT:
        report("PASS", name, text)
    elif skipped:
        report("MISS", name, text + "; skipped layers: " + "; ".join(skipped))
    else:
        report("FAIL", name, text)


def main():
    args = parse_args(__doc__, "keep the rendered PNG files in DIR", corpus=True)
    if skip_requested(args):
        return SKIP
    peers = import_corpus_peers()
    if peers is None:
        return SKIP
    np, pil_image, psd_image = peers
    manifest = corpus_manifest(args.corpus)
    if manifest is None:
        return SKIP
    if not tool_runs(args.tool):
        return 1
    report = Verdicts(("PASS", "FAIL", "SKIP", "MISS"))
    table = []
    with work_folder(args.keep, "qfpsd-render-") as folder:
        for row in manifest_rows(manifest):
            name = row["file"]
            if name.startswith("malformed-") or not name.endswith(".psd"):
                continue
            path = os.path.join(args.corpus, name)
            try:
                psd = psd_image.open(path)
            except Exception as e:  # noqa: BLE001 - any refusal is a skip
                report("SKIP", name, "psd-tools cannot read it (%s)" % e)
                continue
            header = psd._record.header
            nc = MODES.get(int(header.color_mode))
            if nc is None or header.depth not in (8, 16):
                continue
            if len(list(psd)) == 0:  # layers in an "Lr16" block count too
                continue
            info = psd.image_resources.get_data(1057)
            if info is not None and not info.has_composite:
                compare_load_with_peer(np, pil_image, psd, args.tool, path, name, nc, folder,
                                       report)
                continue
            if not photoshop_truth(psd):
                continue
            out = os.path.join(folder, name + ".png")
            code, text, err = run_tool(args.tool, ["render", path, out, "--force"])
            reason = crashed(code, err)
            if reason or code != 0:
                report("FAIL", name, reason or "exit %d: %s" % (code, err.strip()))
                continue
            skipped = [line[len("skipped: "):] for line in text.splitlines()
                       if line.startswith("skipped: ")]
            ours = read_ours(np, pil_image, out, nc, header.depth, (header.height, header.width))
            if ours is None:
                report("SKIP", name, "no ImageMagick to read the 16-bit PNG")
                continue
            want_colour, want_alpha = stored_composite(np, psd, nc)
            colour, alpha = over_white(np, ours, nc)
            share, mean = score(np, colour, alpha, want_colour, want_alpha)
            try:
                peer = psd_tools_render(np, psd, nc)
            except Exception as e:  # noqa: BLE001 - the peer's failure is its own
                peer, peer_error = None, str(e)
            if peer is not None:
                pc, pa = over_white(np, peer, nc)
                peer_share, peer_mean = score(np, pc, pa, want_colour, want_alpha)
            else:
                peer_share, peer_mean = None, None
            table.append((name, share, mean, peer_share, peer_mean))
            text = "%.2f%% within 1, mean %.3f; psd-tools %s" % (
                100 * share, mean, "%.2f%% within 1, mean %.3f" % (100 * peer_share, peer_mean)
                if peer_share is not None else "failed (%s)" % peer_error)
            if share >= GOAL:
                report("PASS", name, text)
            elif skipped:
                report("MISS", name, text + "; skipped layers: " + "; ".join(skipped))
            else:
                report("FAIL", name, text + "; no layer was reported skipped")
    print()
    print("%-52s %9s %7s %9s %7s" % ("document", "ours<=1", "mean", "psd-tools", "mean"))
    for name, share, mean, peer_share, peer_mean in table:
        print("%-52s %8.2f%% %7.3f %s" % (
            name, 100 * share, mean, "%8.2f%% %7.3f" % (100 * peer_share, peer_mean)
            if peer_share is not None else "   failed"))
    ours_met = sum(1 for t in table if t[1] >= GOAL)
    peer_met = sum(1 for t in table if t[3] is not None and t[3] >= GOAL)
    print("documents at %.0f%% within 1 level: ours %d, psd-tools %d, of %d" % (
        100 * GOAL, ours_met, peer_met, len(table)))
    report.summary("compare_render", ", %d missed with skipped layers" % report.counts["MISS"])
    return report.exit_code("compare_render", "no document with Photoshop's composite", SKIP)


if __name__ == "__main__":
    sys.exit(main())

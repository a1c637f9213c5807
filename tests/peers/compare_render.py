#!/usr/bin/env python3
"""Ground truth for `qfpsd render --force`: Photoshop's own composite.

    compare_render.py QFPSD CORPUS_DIR... [--keep DIR] [--skip-reason TEXT]
                      [--expectations FILE] [--write-expectations FILE]

A document whose version information (resource 1057) names Adobe Photoshop
as its writer and says it has real merged data carries Photoshop's own
rendering of its layers.  For every such document of each CORPUS_DIR with
layers in a mode the renderer takes (grey, RGB; 8 or 16 bits):

  * `qfpsd render --force FILE OUT.png` draws it from the layers;
  * psd-tools' `composite(force=True)` draws it too, as the peer to beat;
  * both are compared with the stored composite (the image data section, as
    psd-tools decodes its raw planes): colours over white, since Photoshop
    stores the colours of a transparent composite matted with white; alpha
    where the stored composite has one (a negative layer count says the
    first extra channel is the transparency).  16-bit documents are
    compared in 8-bit levels.

It prints, per document, the share of pixels within 1 level on every
channel and the mean difference, ours beside psd-tools', then the table,
then per class (adjustments, fills, masks, blend modes: from the kinds,
adjustment keys and mask parameters a corpus's MANIFEST.tsv lists, or the
folder a document lies in) how many documents each side brings to GOAL.

Documents whose version information says they store no real composite
(saved without "Maximize Compatibility") are loaded with `qfpsd load`,
which now draws their layers, and compared with psd-tools' drawing of the
same file: at least PEER_AGREEMENT of the pixels within 1 level, unless
the render reported skipped layers.

What must hold, with the expectations file (render_expectations.tsv
beside this script: a document, named CORPUS/PATH by its corpus folder's
name, and "pass" or "known-miss" and why):
  * a document listed "pass" reaches GOAL (99 % within 1 level): one that
    falls below fails, whatever the render reported;
  * a document that misses GOAL without any layer reported skipped fails,
    unless it is listed as a known miss (drawn wrong, and not reported:
    the work of other issues); a listed one that now reaches GOAL is
    named so, to be listed "pass";
  * no document may crash the tool.
A document below GOAL whose render reported skipped layers (adjustments it
approximates or cannot draw, effects and the like) is a miss, listed with
the reasons the tool printed.  --write-expectations writes the list this
run supports (its passes and its unreported misses).

Exit status: 0 the goals are met, 1 any failure, 77 (skipped) when the
corpus, psd-tools, Pillow or NumPy is missing.
"""

import os
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import argparse  # noqa: E402

from peer_common import (SKIP, Verdicts, crashed, import_corpus_peers,  # noqa: E402
                         manifest_rows, run_tool, tool_runs, work_folder)

GOAL = 0.99
PEER_AGREEMENT = 0.95
MODES = {1: 1, 3: 3}  # colour mode: colour channels
CLASSES = ("adjustments", "fills", "masks", "blend modes")
EXPECTATIONS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "render_expectations.tsv")


def parse_command_line():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[1])
    parser.add_argument("tool")
    parser.add_argument("corpora", nargs="+")
    parser.add_argument("--keep", help="keep the rendered PNG files in DIR")
    parser.add_argument("--skip-reason", help="skip (77) at once, printing this reason")
    parser.add_argument("--expectations", default=EXPECTATIONS,
                        help="the documents that pass and the known misses (default: %(default)s)")
    parser.add_argument("--write-expectations", help="write the expectations this run supports")
    return parser.parse_args()


def read_expectations(path):
    """{document: ("pass" | "known-miss", reason)}; empty without the file."""
    expected = {}
    if not os.path.isfile(path):
        return expected
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if not line or line.startswith("#"):
                continue
            fields = line.split("\t")
            expected[fields[0]] = (fields[1], fields[2] if len(fields) > 2 else "")
    return expected


def classes_of(row, name):
    """The classes a manifest row puts a document in."""
    kinds = row.get("kinds", "") or ""
    keys = row.get("adjustment_keys", "-") or "-"
    found = []
    if keys not in ("-", "") or "adj:" in kinds:
        found.append("adjustments")
    if "fill:" in kinds:
        found.append("fills")
    if (row.get("mask_params", "no") == "yes" or row.get("feathered", "no") == "yes"
            or name.startswith("masks/") or "mask" in os.path.basename(name)):
        found.append("masks")
    if name.startswith("blend-modes/") or "blend" in os.path.basename(name):
        found.append("blend modes")
    return found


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


def compare_load_with_peer(np, pil_image, psd, tool, path, name, nc, folder, report, expected,
                           unreported):
    """`qfpsd load` of a document without a real composite (fltLoad draws
    the layers) against psd-tools' drawing, both over white."""
    header = psd._record.header
    flat = name.replace(os.sep, "_")
    out = os.path.join(folder, flat + ".load.png")
    code, _, err = run_tool(tool, ["load", path, out])
    reason = crashed(code, err)
    if reason or code != 0:
        report("FAIL", name, "load: " + (reason or err.strip()))
        return
    code, text, err = run_tool(tool, ["render", path, os.path.join(folder, flat + ".png")])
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
    verdict, why = expected.get(name, (None, ""))
    if share >= PEER_AGREEMENT:
        report("PASS", name, text)
    elif skipped:
        report("MISS", name, text + "; skipped layers: " + "; ".join(skipped))
    elif verdict == "known-miss":
        unreported.append(name)
        report("MISS", name, text + "; known miss, nothing reported: " + why)
    else:
        unreported.append(name)
        report("FAIL", name, text)


def main():
    args = parse_command_line()
    if args.skip_reason:
        print("SKIP: " + args.skip_reason)
        return SKIP
    peers = import_corpus_peers()
    if peers is None:
        return SKIP
    np, pil_image, psd_image = peers
    corpora = [c for c in args.corpora if os.path.isfile(os.path.join(c, "MANIFEST.tsv"))]
    if not corpora:
        print("SKIP: no corpus at %s (MANIFEST.tsv missing)" % ", ".join(args.corpora))
        return SKIP
    if not tool_runs(args.tool):
        return 1
    expected = read_expectations(args.expectations)
    report = Verdicts(("PASS", "FAIL", "SKIP", "MISS"))
    table = []
    unreported = []
    with work_folder(args.keep, "qfpsd-render-") as folder:
        for corpus in corpora:
            corpus_name = os.path.basename(os.path.normpath(corpus))
            for row in manifest_rows(os.path.join(corpus, "MANIFEST.tsv")):
                name = row["file"]
                if name.startswith("malformed-") or not name.endswith(".psd"):
                    continue
                label = corpus_name + "/" + name
                compare_one(np, pil_image, psd_image, args, corpus, name, label, row, folder, expected,
                            report, table, unreported)
    print()
    print("%-60s %9s %7s %9s %7s" % ("document", "ours<=1", "mean", "psd-tools", "mean"))
    for label, _, share, mean, peer_share, peer_mean in table:
        print("%-60s %8.2f%% %7.3f %s" % (
            label, 100 * share, mean, "%8.2f%% %7.3f" % (100 * peer_share, peer_mean)
            if peer_share is not None else "   failed"))
    print()
    print("%-14s %9s %11s %9s" % ("class", "documents", "ours at 99%", "psd-tools"))
    for cls in CLASSES + ("all",):
        rows = [t for t in table if cls == "all" or cls in t[1]]
        ours_met = sum(1 for t in rows if t[2] >= GOAL)
        peer_met = sum(1 for t in rows if t[4] is not None and t[4] >= GOAL)
        print("%-14s %9d %11d %9d" % (cls, len(rows), ours_met, peer_met))
    ours_met = sum(1 for t in table if t[2] >= GOAL)
    peer_met = sum(1 for t in table if t[4] is not None and t[4] >= GOAL)
    print("documents at %.0f%% within 1 level: ours %d, psd-tools %d, of %d" % (
        100 * GOAL, ours_met, peer_met, len(table)))
    if args.write_expectations:
        with open(args.write_expectations, "w", encoding="utf-8") as f:
            f.write("# compare_render.py's expectations: documents that reach 99 % within one level\n"
                    "# (\"pass\": falling below fails) and misses nothing reports (\"known-miss\").\n")
            for label, _, share, _, _, _ in sorted(table):
                if share >= GOAL:
                    f.write("%s\tpass\n" % label)
            for label in sorted(unreported):
                reason = expected.get(label, ("", "drawn wrong without a reported skip"))[1]
                f.write("%s\tknown-miss\t%s\n" % (label, reason or "drawn wrong without a reported skip"))
    report.summary("compare_render", ", %d missed with skipped layers, %d known misses unreported" % (
        report.counts["MISS"], len(unreported)))
    return report.exit_code("compare_render", "no document with Photoshop's composite", SKIP)


def compare_one(np, pil_image, psd_image, args, corpus, name, label, row, folder, expected, report,
                table, unreported):
    path = os.path.join(corpus, name)
    try:
        psd = psd_image.open(path)
    except Exception as e:  # noqa: BLE001 - any refusal is a skip
        report("SKIP", label, "psd-tools cannot read it (%s)" % e)
        return
    header = psd._record.header
    nc = MODES.get(int(header.color_mode))
    if nc is None or header.depth not in (8, 16):
        return
    if len(list(psd)) == 0:  # layers in an "Lr16" block count too
        return
    info = psd.image_resources.get_data(1057)
    if info is not None and not info.has_composite:
        compare_load_with_peer(np, pil_image, psd, args.tool, path, label, nc, folder, report, expected,
                               unreported)
        return
    if not photoshop_truth(psd):
        return
    out = os.path.join(folder, label.replace("/", "_") + ".png")
    code, text, err = run_tool(args.tool, ["render", path, out, "--force"])
    reason = crashed(code, err)
    if reason or code != 0:
        report("FAIL", label, reason or "exit %d: %s" % (code, err.strip()))
        return
    skipped = [line[len("skipped: "):] for line in text.splitlines()
               if line.startswith("skipped: ")]
    ours = read_ours(np, pil_image, out, nc, header.depth, (header.height, header.width))
    if ours is None:
        report("SKIP", label, "no ImageMagick to read the 16-bit PNG")
        return
    want_colour, want_alpha = stored_composite(np, psd, nc)
    colour, alpha = over_white(np, ours, nc)
    share, mean = score(np, colour, alpha, want_colour, want_alpha)
    peer_error = None
    try:
        peer = psd_tools_render(np, psd, nc)
    except Exception as e:  # noqa: BLE001 - the peer's failure is its own
        peer, peer_error = None, str(e)
    if peer is not None:
        pc, pa = over_white(np, peer, nc)
        peer_share, peer_mean = score(np, pc, pa, want_colour, want_alpha)
    else:
        peer_share, peer_mean = None, None
    table.append((label, classes_of(row, name), share, mean, peer_share, peer_mean))
    text = "%.2f%% within 1, mean %.3f; psd-tools %s" % (
        100 * share, mean, "%.2f%% within 1, mean %.3f" % (100 * peer_share, peer_mean)
        if peer_share is not None else "failed (%s)" % peer_error)
    verdict, why = expected.get(label, (None, ""))
    if share >= GOAL:
        note = "" if verdict == "pass" or not expected else "; not yet listed as passing"
        report("PASS", label, text + note)
    elif verdict == "pass":
        report("FAIL", label, text + "; it reached 99% before" +
               ("; skipped layers: " + "; ".join(skipped) if skipped else ""))
    elif skipped:
        report("MISS", label, text + "; skipped layers: " + "; ".join(skipped))
    elif verdict == "known-miss":
        unreported.append(label)
        report("MISS", label, text + "; known miss, nothing reported: " + why)
    else:
        unreported.append(label)
        report("FAIL", label, text + "; no layer was reported skipped")


if __name__ == "__main__":
    sys.exit(main())

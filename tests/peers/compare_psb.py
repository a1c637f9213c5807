#!/usr/bin/env python3
"""Compares qfpsd's reading of every large document (PSB, version 2) of the
corpora with psd-tools'.

    compare_psb.py QFPSD CORPUS_DIR... [--keep DIR] [--skip-reason TEXT]

Every *.psd and *.psb under each CORPUS_DIR whose header says version 2 is
read three ways, each beside psd-tools:

  info       `qfpsd info --json`: status 1, and width, height, channel count
             and the number of non-empty layer records equal to the header
             and the records psd-tools reads
  composite  `qfpsd load --keep-matte` against the image data section, as
             compare_composite.py compares it (skipped for a document that
             stores no real composite)
  layers     `qfpsd layers` against psd-tools' layer channels, as
             compare_layers.py compares them
  render     `qfpsd render --force` draws the layers into a picture of the
             document's size (the drawing itself is compare_render.py's)

Then `qfpsd save` writes two pictures to .psb names (one 40,000 pixels wide)
and psd-tools (and ImageMagick, for the narrow one) must read them back as
saved.  It prints one row per document, ours beside psd-tools, and exits 1
when any part differs, 77 when the peers or every corpus are missing.
"""

import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import compare_composite  # noqa: E402
import compare_layers  # noqa: E402
from peer_common import (SKIP, Verdicts, crashed, debian_program,  # noqa: E402
                         import_corpus_peers, parse_args, run, run_tool, skip_requested,
                         tool_runs, work_folder)


def large_documents(corpora):
    """[(name, path)] of the version-2 documents under the folders."""
    found = []
    for corpus in corpora:
        for folder, _dirs, files in os.walk(corpus):
            for name in sorted(files):
                if not name.lower().endswith((".psd", ".psb")):
                    continue
                path = os.path.join(folder, name)
                with open(path, "rb") as f:
                    head = f.read(6)
                if head[:4] == b"8BPS" and head[4:6] == b"\x00\x02":
                    found.append((os.path.relpath(path, os.path.dirname(corpus.rstrip("/"))),
                                  path))
    return sorted(found)


def compare_info(psd_image, tool, path):
    """(problem or None, our text, psd-tools' text, info)."""
    code, text, err = run_tool(tool, ["info", "--json", path])
    reason = crashed(code, err)
    if reason:
        return "info: " + reason, "", "", None
    info = json.loads(text)
    psd = psd_image.open(path)
    _, peer_count = compare_layers.peer_layers(psd)
    peer = "%dx%d %dch v%d, %d layers" % (psd.width, psd.height, psd.channels, psd.version,
                                          peer_count)
    if info.get("status") != 1:
        return "fltInfo status %s" % info.get("status"), "status %s" % info.get("status"), \
            peer, info
    ours = "%dx%d %dch, %d layers" % (info["width"], info["height"], info["channelCount"],
                                      info["layerCount"])
    channels = min(psd.channels, 5 if psd.color_mode == 4 else 4)
    if (info["width"], info["height"], info["channelCount"]) != (psd.width, psd.height,
                                                                  channels):
        return "header differs", ours, peer, info
    if info["layerCount"] != peer_count:
        return "layer count differs", ours, peer, info
    return None, ours, peer, info


def compare_composite_of(np, pil_image, psd_image, tool, path, info, out_dir):
    """(verdict, text)."""
    if info.get("realComposite") == 0:
        return "SKIP", "no real composite stored"
    out = os.path.join(out_dir, "composite.png")
    code, _, err = run_tool(tool, ["load", path, out, "--keep-matte"])
    if code != 0:
        return "FAIL", "load: " + (crashed(code, err) or err.strip())
    doc, why = compare_composite.decode(np, psd_image, pil_image, path)
    if doc is None:
        return "SKIP", "psd-tools does not decode it (%s)" % why
    ours, depth, palette, _note = compare_composite.read_png(np, pil_image, out)
    if ours[0].shape != (doc.height, doc.width):
        return "FAIL", "PNG is %s, document %d x %d" % (ours[0].shape[::-1], doc.width,
                                                         doc.height)
    bpp = info["bitsPerPixel"]
    if doc.mode in (4, 9):
        problem, shown = compare_composite.compare_converted(np, doc, ours, bpp)
    else:
        problem, shown = compare_composite.compare_exact(np, doc, ours, depth, palette, bpp)
    return ("FAIL", problem) if problem else ("PASS", shown)


def compare_saved(np, pil_image, psd_image, tool, out_root, report):
    """`qfpsd save` to a .psb name, read back by psd-tools and ImageMagick:
    one image wider than a PSD may be (ImageMagick's default policy caps
    widths at 16,000 pixels, so it reads the narrow one only) and one
    narrow."""
    for width, height in ((40000, 3), (300, 200)):
        name = "saved-%dx%d.psb" % (width, height)
        pixels = (np.arange(width * height * 3).reshape(height, width, 3) % 251).astype(np.uint8)
        png = os.path.join(out_root, name + ".png")
        psb = os.path.join(out_root, name)
        pil_image.fromarray(pixels).save(png)
        code, _, err = run_tool(tool, ["save", png, psb, "--depth", "24"])
        if code != 0:
            report("FAIL", name, "save: " + (crashed(code, err) or err.strip()))
            continue
        with open(psb, "rb") as f:
            version = f.read(6)[4:6]
        psd = psd_image.open(psb)
        peer = np.asarray(psd.topil().convert("RGB"))
        problems = []
        if version != b"\x00\x02":
            problems.append("header version %r" % version)
        if peer.shape != pixels.shape or (peer != pixels).any():
            problems.append("psd-tools reads other pixels")
        seen = "psd-tools"
        magick = debian_program("convert")
        if magick and width <= 16000:
            back = os.path.join(out_root, name + ".magick.png")
            code, _, err = run([magick, psb + "[0]", back])
            if code != 0:
                problems.append("ImageMagick: " + err.strip())
            elif (np.asarray(pil_image.open(back).convert("RGB")) != pixels).any():
                problems.append("ImageMagick reads other pixels")
            else:
                seen += " and ImageMagick"
        if problems:
            report("FAIL", name, "; ".join(problems))
        else:
            report("PASS", name, "version 2, %s read it as saved" % seen)


def compare_render_of(np, pil_image, tool, path, info, out_dir):
    """(verdict, text): the drawing from the layers has the document's size."""
    if not info.get("layerCount"):
        return "SKIP", "no layers"
    out = os.path.join(out_dir, "render.png")
    code, _, err = run_tool(tool, ["render", path, out, "--force"])
    if code != 0:
        return "FAIL", "render: " + (crashed(code, err) or err.strip())
    size = pil_image.open(out).size
    if size != (info["width"], info["height"]):
        return "FAIL", "drawn %dx%d" % size
    return "PASS", "drawn"


def main():
    args = parse_args(__doc__, "keep what qfpsd writes in this folder", corpora=True)
    if skip_requested(args):
        return SKIP
    corpora = [c for c in args.corpora if os.path.isdir(c)]
    if not corpora:
        print("SKIP: no corpus at %s" % ", ".join(args.corpora))
        return SKIP
    peers = import_corpus_peers()
    if peers is None:
        return SKIP
    np, pil_image, psd_image = peers
    if not tool_runs(args.tool):
        return 1
    documents = large_documents(corpora)
    if not documents:
        print("SKIP: no large document (version 2) in %s" % ", ".join(corpora))
        return SKIP

    report = Verdicts()
    tally = compare_layers.Tally()
    rows = []
    with work_folder(args.keep, "qf-psb-") as out_root:
        for name, path in documents:
            out_dir = os.path.join(out_root, name.replace("/", "_"))
            os.makedirs(out_dir, exist_ok=True)
            problem, ours, peer, info = compare_info(psd_image, args.tool, path)
            if problem:
                report("FAIL", name, "info: %s (ours %s; psd-tools %s)" % (problem, ours, peer))
                rows.append((name, ours, peer, "FAIL", "-", "-", "-"))
                continue
            composite, composite_text = compare_composite_of(np, pil_image, psd_image,
                                                             args.tool, path, info, out_dir)
            before = tally.compared
            layers, layers_text, lines = compare_layers.compare_file(
                np, pil_image, psd_image, args.tool, path, os.path.join(out_dir, "layers"),
                tally)
            drawn, drawn_text = compare_render_of(np, pil_image, args.tool, path, info, out_dir)
            verdict = "FAIL" if "FAIL" in (composite, layers, drawn) else "PASS"
            report(verdict, name, "info %s; composite %s (%s); layers %s (%s); render %s (%s)" % (
                ours, composite, composite_text, layers, layers_text, drawn, drawn_text))
            for line in lines:
                print(line, flush=True)
            rows.append((name, ours, peer, "same", composite,
                         "%s (%d)" % (layers, tally.compared - before), drawn))
        compare_saved(np, pil_image, psd_image, args.tool, out_root, report)

    print()
    print("%-46s %-28s %-28s %-5s %-9s %-18s %s" % ("document", "qfpsd info", "psd-tools",
                                                    "info", "composite", "layers (compared)",
                                                    "render"))
    for row in rows:
        print("%-46s %-28s %-28s %-5s %-9s %-18s %s" % row)
    print()
    report.summary("compare_psb", ", %d layers compared (%d exact, %d within tolerance)" % (
        tally.compared, tally.exact, tally.tolerance))
    return 1 if report.counts["FAIL"] else 0


if __name__ == "__main__":
    sys.exit(main())

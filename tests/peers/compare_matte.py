#!/usr/bin/env python3
"""The composite of transparent Photoshop documents without its white matte.

    compare_matte.py QFPSD CORPUS_DIR... [--keep DIR] [--skip-reason TEXT]

Photoshop stores a transparent document's merged colours blended with
white.  For every document under the CORPUS_DIRs that Photoshop wrote
(resource 1057) and whose composite has a transparency (more channels than
colours, and psd-tools takes the first extra one for transparency), grey or
RGB at 8 or 16 bits:

  * `qfpsd load` (the colours freed of the matte) drawn over white equals
    `qfpsd load --keep-matte` (the colours as stored) within one level;
  * for RGB documents, `qfpsd load` equals psd-tools' un-matted picture
    (PSDImage.numpy(), in floats) within one level where alpha is above 16
    (below, one level of the stored colour is many of the true one, and
    psd-tools keeps the stored colour where alpha is 0, which is made 0
    here).  psd-tools leaves grey documents matted: they are checked over
    white only.

16-bit files are read at 16 bits through ImageMagick where it is installed,
else at 8 bits, where the bound is two levels.  CMYK and Lab documents are
loaded and their distance over white printed, not bounded: the module
converts them to RGB first and that conversion is not linear, so taking the
matte out of the converted colours is near, not exact.

Exit status: 0 all agree, 1 any failure, 77 (skipped) when no corpus,
psd-tools, Pillow or NumPy.
"""

import os
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from compare_composite import read_png  # noqa: E402
from peer_common import (SKIP, Verdicts, import_corpus_peers, parse_args, run_tool,  # noqa: E402
                         skip_requested, tool_runs, work_folder)

COLOURS = {1: 1, 3: 3, 4: 4, 9: 3}


def documents(corpora):
    found = []
    for corpus in corpora:
        for root, dirs, files in os.walk(corpus):
            dirs.sort()
            found += [os.path.join(root, f) for f in sorted(files) if f.lower().endswith(".psd")]
    return found


def photoshop_wrote(psd):
    from psd_tools.constants import Resource
    try:
        info = psd.image_resources.get_data(Resource.VERSION_INFO)
    except Exception:
        return False
    return info is not None and str(getattr(info, "writer", "")).startswith("Adobe Photoshop")


def main():
    args = parse_args(__doc__, "keep the PNG files in this folder", corpora=True)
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
    from psd_tools.api.numpy_io import has_transparency
    if not tool_runs(args.tool):
        return 1
    report = Verdicts(("PASS", "FAIL", "SKIP", "RAN"))
    with work_folder(args.keep, "qf-matte-") as out_dir:
        for index, path in enumerate(documents(corpora)):
            name = os.path.relpath(path, os.path.dirname(corpora[0]))
            try:
                psd = psd_image.open(path)
                mode, depth = int(psd.color_mode), psd.depth
            except Exception:  # the peer's limits are not ours
                continue
            if (mode not in COLOURS or psd.channels <= COLOURS[mode] or not has_transparency(psd)
                    or not photoshop_wrote(psd)):
                continue
            if depth not in (8, 16):
                report("SKIP", name, "%d-bit: its colours are kept as stored" % depth)
                continue
            free = os.path.join(out_dir, "%d.png" % index)
            kept = os.path.join(out_dir, "%d-kept.png" % index)
            code1, _, err1 = run_tool(args.tool, ["load", path, free])
            code2, _, err2 = run_tool(args.tool, ["load", path, kept, "--keep-matte"])
            if code1 or code2:
                report("SKIP" if code1 == code2 == 1 else "FAIL", name,
                       "load: " + (err1 or err2).strip())
                continue
            ours, bits, _, note = read_png(np, pil_image, free)
            stored, _, _, _ = read_png(np, pil_image, kept)
            if len(ours) not in (2, 4):
                report("FAIL", name, "%d channels: no alpha" % len(ours))
                continue
            top = 65535.0 if bits == 16 else 255.0
            bound = 1 if bits == depth else 2
            alpha = ours[-1].astype(np.float64) / top
            over = [np.rint(c * alpha + top * (1 - alpha)) for c in ours[:-1]]
            distance = max(int(np.abs(o - s).max()) for o, s in zip(over, stored[:-1]))
            label = "%s %d-bit%s" % ({1: "grey", 3: "RGB", 4: "CMYK", 9: "Lab"}[mode], depth, note)
            if mode in (4, 9):
                report("RAN", name, "%s: over white within %d of the stored colours" %
                       (label, distance))
                continue
            problems = []
            if distance > bound:
                problems.append("over white %d levels from the stored colours" % distance)
            shown = "over white within %d" % distance
            if mode == 3:
                # psd-tools' float composite, un-matted at full precision.
                peer = np.rint(np.asarray(psd.numpy(), dtype=np.float64) * top).astype(np.int64)
                where = ours[3] > 16 * (257 if bits == 16 else 1)
                gap = max(int(np.abs(ours[c] - peer[:, :, c])[where].max(initial=0))
                          for c in range(3))
                if gap > 1:
                    problems.append("%d levels from psd-tools where alpha > 16" % gap)
                shown += ", psd-tools within %d" % gap
            report("FAIL" if problems else "PASS", name,
                   "%s: %s" % (label, "; ".join(problems) if problems else shown))
    report.summary("compare_matte", ", %d converted documents measured" % report.counts["RAN"])
    return report.exit_code("compare_matte", "no transparent Photoshop document was compared", SKIP)


if __name__ == "__main__":
    sys.exit(main())

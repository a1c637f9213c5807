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
else at 8 bits, where the bound is two levels.

CMYK and Lab documents are blended with white in their own space (no ink,
stored as 255; L = 100, a = b = 0, stored as 255, 128, 128) and the module
converts them to RGB, which is not linear.  Their reference is psd-tools'
stored planes freed of the matte here, in floats, in the document's space,
rounded, and converted by the module itself (an opaque document of those
planes, loaded by `qfpsd load`): `qfpsd load` equals it within one level
where alpha is above 16, and those planes drawn over white in the
document's space and converted give the stored composite back within one
level.  Drawn over white in RGB the picture is as far from the stored
composite as the conversion is from linear: that distance is printed, not
bounded.

Exit status: 0 all agree, 1 any failure, 77 (skipped) when no corpus,
psd-tools, Pillow or NumPy.
"""

import os
import struct
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from compare_composite import read_png  # noqa: E402
from peer_common import (SKIP, Verdicts, import_corpus_peers, parse_args, run_tool,  # noqa: E402
                         skip_requested, tool_runs, work_folder)

COLOURS = {1: 1, 3: 3, 4: 4, 9: 3}
# The stored white of each colour channel of the converted modes, out of 1.
WHITE = {4: (1.0, 1.0, 1.0, 1.0), 9: (1.0, 128 / 255, 128 / 255)}


def write_opaque_psd(path, mode, planes):
    """An 8-bit document of `planes` (channels, height, width), raw data,
    no resources and no layers."""
    channels, height, width = planes.shape
    with open(path, "wb") as f:
        f.write(b"8BPS" + struct.pack(">H6xHIIHH", 1, channels, height, width, 8, mode))
        f.write(struct.pack(">IIIH", 0, 0, 0, 0))
        f.write(planes.astype("u1").tobytes())


def converted_by_module(np, pil_image, tool, mode, planes, stem):
    """The RGB the module converts `planes` to, as (3, height, width)."""
    write_opaque_psd(stem + ".psd", mode, planes)
    code, _, err = run_tool(tool, ["load", stem + ".psd", stem + ".png"])
    if code:
        raise RuntimeError("load of the reference: " + err.strip())
    rgb, _, _, _ = read_png(np, pil_image, stem + ".png")
    return np.array(rgb[:3])


def check_converted(np, pil_image, tool, psd, mode, ours, stored, stem):
    """Problems of a CMYK or Lab picture against its reference, and what was
    measured."""
    planes = np.moveaxis(np.asarray(psd.numpy(), dtype=np.float64), 2, 0)
    colours, alpha = planes[:COLOURS[mode]], planes[COLOURS[mode]]
    white = np.array(WHITE[mode])[:, None, None]
    safe = np.where(alpha > 0, alpha, 1.0)
    freed = np.clip((colours - (1 - alpha) * white) / safe, 0.0, 1.0)
    freed_bytes = np.rint(freed * 255)
    back = np.rint((freed_bytes / 255 * alpha + (1 - alpha) * white) * 255)
    reference = converted_by_module(np, pil_image, tool, mode, freed_bytes, stem + "-freed")
    over_white = converted_by_module(np, pil_image, tool, mode, back, stem + "-back")
    where = ours[3] > 16
    gap = int(np.abs(np.array(ours[:3]) - reference)[:, where].max(initial=0))
    back_gap = int(np.abs(over_white - np.array(stored[:3]))[:, where].max(initial=0))
    problems = []
    if gap > 1:
        problems.append("%d levels from psd-tools' planes freed and converted where alpha > 16"
                        % gap)
    if back_gap > 1:
        problems.append("over white in the document's space %d levels from the stored colours"
                        % back_gap)
    return problems, "freed and converted within %d, over white in its space within %d" % (
        gap, back_gap)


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
    report = Verdicts(("PASS", "FAIL", "SKIP"))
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
                if depth != 8:
                    report("SKIP", name, "%s: the reference is built at 8 bits" % label)
                    continue
                try:
                    problems, shown = check_converted(np, pil_image, args.tool, psd, mode, ours,
                                                      stored, os.path.join(out_dir, str(index)))
                except RuntimeError as e:
                    problems, shown = [str(e)], ""
                report("FAIL" if problems else "PASS", name, "%s: %s; over white in RGB within %d"
                       % (label, "; ".join(problems) if problems else shown, distance))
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
    report.summary("compare_matte")
    return report.exit_code("compare_matte", "no transparent Photoshop document was compared", SKIP)


if __name__ == "__main__":
    sys.exit(main())

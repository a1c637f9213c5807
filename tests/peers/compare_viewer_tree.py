#!/usr/bin/env python3
"""Compares the layer tree of the viewer page `qfpsd layers` writes with psd-tools.

    compare_viewer_tree.py QFPSD CORPUS_DIR [--keep DIR] [--skip-reason TEXT]

For every .psd of CORPUS_DIR/MANIFEST.tsv with layers, not malformed-*, that
`qfpsd layers FILE OUTDIR` writes a page for: the data of OUTDIR/index.html
(the page's JSON) gives our tree, groups from the section dividers and
visibility from the records, both read by the host from the file.  psd-tools
gives its own tree (PSDImage, bottom first).  Its leaves are matched to our
layer numbers by counting the non-empty records before them, as
compare_layers.py does; leaves without pixels are left out of both trees.
Every group's name and nesting, and every node's visibility flag, must be
the same.  Documents whose layers the module does not count (their index
is empty: 16-bit layers stored elsewhere) are skipped.  Exit 0 all matched, 1 a difference or a crash, 77 skipped.
"""
import json
import os
import sys

import peer_common as pc
from compare_layers import non_empty, peer_name

DATA_START = 'id="document-data">'


def our_tree(page_path):
    with open(page_path, encoding="utf-8") as f:
        page = f.read()
    start = page.index(DATA_START) + len(DATA_START)
    end = page.index("</script>", start)
    return json.loads(page[start:end])["nodes"]


def our_shape(nodes):
    shape = []
    for node in nodes:
        if node["group"]:
            shape.append(("group", node["name"], node["visible"], our_shape(node["children"])))
        else:
            shape.append(("layer", node["layer"], node["visible"], []))
    return shape


def peer_numbers(psd):
    """{id(record): our layer number} for the non-empty records."""
    numbers, count = {}, 0
    for record, _channels in psd._record._iter_layers():
        if non_empty(record):
            numbers[id(record)] = count
            count += 1
    return numbers


def peer_shape(group, numbers):
    shape = []
    for layer in group:  # bottom first
        if layer.is_group():
            shape.append(("group", peer_name(layer), layer.visible, peer_shape(layer, numbers)))
        elif id(layer._record) in numbers:
            shape.append(("layer", numbers[id(layer._record)], layer.visible, []))
    return shape


def first_difference(ours, theirs, path="top"):
    if len(ours) != len(theirs):
        return "%s: %d entries, psd-tools %d" % (path, len(ours), len(theirs))
    for i, (a, b) in enumerate(zip(ours, theirs)):
        where = "%s/%d" % (path, i)
        if a[:3] != b[:3]:
            return "%s: ours %r, psd-tools %r" % (where, a[:3], b[:3])
        deeper = first_difference(a[3], b[3], where)
        if deeper:
            return deeper
    return None


def main():
    args = pc.parse_args(__doc__, "keep the pages here", corpus=True)
    if pc.skip_requested(args):
        return 77
    manifest = pc.corpus_manifest(args.corpus)
    if manifest is None:
        return 77
    peers = pc.import_corpus_peers()
    if peers is None:
        return 77
    _np, _pil, psd_image = peers
    if not pc.tool_runs(args.tool):
        return 1
    passed = failed = 0
    with pc.work_folder(args.keep, "qf-viewer-tree-") as work:
        for row in pc.manifest_rows(manifest):
            name = row["file"]
            if (name.startswith("malformed-") or not name.endswith(".psd")
                    or int(row.get("layers") or 0) == 0):
                continue
            path = os.path.join(args.corpus, name)
            out = os.path.join(work, name)
            code, _out, err = pc.run_tool(args.tool, ["layers", path, out])
            reason = pc.crashed(code, err)
            if reason:
                print("FAIL %s: layers: %s" % (name, reason))
                failed += 1
                continue
            page = os.path.join(out, "index.html")
            if not os.path.isfile(page):
                print("SKIP %s: no page (%s)" % (name, err.strip().splitlines()[-1] if err.strip() else code))
                continue
            with open(os.path.join(out, "index.json"), encoding="utf-8") as f:
                if json.load(f) == []:
                    print("SKIP %s: fltInfo counts no layers" % name)
                    continue
            try:
                psd = psd_image.open(path)
                theirs = peer_shape(psd, peer_numbers(psd))
            except Exception as e:  # psd-tools refuses some files we read
                print("SKIP %s: psd-tools: %s" % (name, e))
                continue
            difference = first_difference(our_shape(our_tree(page)), theirs)
            if difference:
                print("FAIL %s: %s" % (name, difference))
                failed += 1
            else:
                print("ok   %s" % name)
                passed += 1
    print("compare_viewer_tree: %d files matched, %d differed" % (passed, failed))
    if failed:
        return 1
    return 0 if passed else 77


if __name__ == "__main__":
    sys.exit(main())

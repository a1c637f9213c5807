"""Converts many documents to PNG on a Dask cluster.

    python3 -m qfpsd.batch INPUTS... -o OUTDIR [--scheduler ADDRESS] [--workers N] [--render]
                           [--keep-matte]

INPUTS are documents or folders (searched for *.psd and *.psb).  Each
document becomes OUTDIR/NAME.png, the composite written exactly as
`qfpsd load DOC OUT.png` writes it, or with --render the document drawn
from its layers as `qfpsd render DOC OUT.png --force` writes it (with
--keep-matte the stored colours of a transparent composite, as
`qfpsd load --keep-matte` writes them).  The paths form a Dask bag, one
document a partition; without --scheduler it runs on a LocalCluster of N
worker processes on this machine, with it on the cluster at ADDRESS (whose
workers must import qfpsd).  On a terminal it shows Dask's progress bar.
It prints a table of results, one row a document: file, size (its bytes),
seconds, status (the module's, 1 on success) and error.  A document that
fails is a row of the table, not the end of the batch; the exit status is
then 1.
"""

import argparse
import logging
import os
import sys
import time

import qfpsd

SUFFIXES = (".psd", ".psb")
COLUMNS = ("file", "size", "seconds", "status", "error")


def find_documents(inputs):
    """The documents named or found in folders, in a stable order."""
    found = []
    for item in inputs:
        if os.path.isdir(item):
            for root, dirs, files in os.walk(item):
                dirs.sort()
                found += [os.path.join(root, f) for f in sorted(files)
                          if f.lower().endswith(SUFFIXES)]
        else:
            found.append(item)  # a missing file fails as a result
    return found


def plan_outputs(documents, outdir):
    """(document, output) pairs; equal names get -2, -3, ... appended."""
    taken = set()
    jobs = []
    for doc in documents:
        stem = os.path.splitext(os.path.basename(doc))[0] or "document"
        name, n = stem, 1
        while name in taken:
            n += 1
            name = "%s-%d" % (stem, n)
        taken.add(name)
        jobs.append((doc, os.path.join(outdir, name + ".png")))
    return jobs


def convert_one(job, render=False, matte=False, level=6):
    """Runs on a worker: one document to PNG; every failure is a result."""
    doc, out = job
    row = {"file": doc, "output": out, "size": None, "seconds": 0.0, "status": 1, "error": None}
    start = time.perf_counter()
    try:
        row["size"] = os.path.getsize(doc)
        if render:
            qfpsd.render_png(doc, out, force=True, matte=matte, level=level)
        else:
            qfpsd.convert(doc, out, matte=matte, level=level)
    except qfpsd.Error as e:
        row.update(status=e.status, error=e.words)
    except OSError as e:
        row.update(status=-10, error=e.strerror or str(e))
    except Exception as e:  # a result, whatever it is
        row.update(status=None, error="%s: %s" % (type(e).__name__, e))
    row["seconds"] = round(time.perf_counter() - start, 4)
    if row["error"] is not None and os.path.exists(out):
        os.remove(out)
    return row


def run(inputs, outdir, *, scheduler=None, workers=None, render=False, matte=False,
        show_progress=None, level=6):
    """Converts the documents on Dask; returns the table as a list of dicts
    (file, output, size, seconds, status, error)."""
    import dask.bag
    from distributed import Client, LocalCluster, progress

    os.makedirs(outdir, exist_ok=True)
    jobs = plan_outputs(find_documents(inputs), outdir)
    if not jobs:
        return []
    if show_progress is None:
        show_progress = sys.stdout.isatty()
    workers = workers or min(4, os.cpu_count() or 1)
    if scheduler:
        cluster = None
        client = Client(scheduler)
    else:
        # Loopback only, no dashboard: nothing listens beyond this machine.
        cluster = LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                               host="127.0.0.1", scheduler_port=0, dashboard_address=None,
                               silence_logs=logging.ERROR)
        client = Client(cluster)
    try:
        bag = dask.bag.from_sequence(jobs, partition_size=1).map(convert_one, render=render,
                                                                 matte=matte, level=level)
        persisted = client.persist(bag)
        if show_progress:
            progress(persisted)
            print()
        return persisted.compute()
    finally:
        client.close()
        if cluster is not None:
            cluster.close()


def format_table(rows):
    """The results as aligned text, one line a document."""
    cells = [COLUMNS]
    for r in rows:
        cells.append((r["file"], "" if r["size"] is None else str(r["size"]),
                      "%.3f" % r["seconds"], str(r["status"]), r["error"] or ""))
    widths = [max(len(c[i]) for c in cells) for i in range(len(COLUMNS))]
    return "\n".join("  ".join(c[i].ljust(widths[i]) for i in range(len(COLUMNS))).rstrip()
                     for c in cells)


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python3 -m qfpsd.batch",
                                     description=__doc__.split("\n\n")[0])
    parser.add_argument("inputs", nargs="+", metavar="INPUT", help="documents or folders")
    parser.add_argument("-o", "--outdir", required=True, help="where the PNG files go")
    parser.add_argument("--scheduler", metavar="ADDRESS",
                        help="a running Dask scheduler (default: a LocalCluster)")
    parser.add_argument("--workers", type=int, metavar="N",
                        help="worker processes of the LocalCluster (default: up to 4)")
    parser.add_argument("--render", action="store_true",
                        help="draw each document from its layers (as qfpsd render --force)")
    parser.add_argument("--keep-matte", action="store_true",
                        help="keep a transparent composite's colours as stored, blended "
                             "with white (as qfpsd load --keep-matte)")
    parser.add_argument("--png-level", type=int, default=6, metavar="N",
                        help="deflate level of the PNG files, 0 (stored) to 9 (smallest); "
                             "default 6 (as qfpsd --png-level)")
    args = parser.parse_args(argv)
    if args.workers is not None and args.workers < 1:
        parser.error("--workers needs 1 or more")
    if not 0 <= args.png_level <= 9:
        parser.error("--png-level needs a level from 0 to 9")
    start = time.perf_counter()
    rows = run(args.inputs, args.outdir, scheduler=args.scheduler, workers=args.workers,
               render=args.render, matte=args.keep_matte, level=args.png_level)
    print(format_table(rows))
    failed = sum(1 for r in rows if r["error"] is not None)
    print("%d documents: %d written, %d failed in %.1f s" % (
        len(rows), len(rows) - failed, failed, time.perf_counter() - start))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

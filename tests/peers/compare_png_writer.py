#!/usr/bin/env python3
"""Reads the PNG files `qfpsd load` writes, deflated in chunks of rows on
several threads, with independent PNG readers.

    compare_png_writer.py QFPSD [--keep DIR] [--skip-reason TEXT]

The script makes pictures with NumPy (gradients and noise) at heights
around the writer's chunks of rows (one row; a chunk less one, a chunk, a
chunk and one; two chunks and one), saves each with `qfpsd save`, and
loads the document back to PNG with `qfpsd load` on 1, 2, 3 and 8 threads
(QFPSD_LOAD_THREADS) and at levels 0, 6 and 9.  What must hold:

  the files of one picture and level are the same bytes on every thread
  count;
  Pillow (Image.open) and ImageMagick (`convert F -depth 8 rgb:-`, or
  gray:-) decode them to the picture's pixels exactly.

Exit status: 0 every comparison agrees, 1 any failure, 77 (skipped) when
Pillow or NumPy (needed to make and read the pictures) are missing.
"""

import os
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from peer_common import (SKIP, Verdicts, debian_program, differ_exactly,  # noqa: E402
                         import_picture_makers, parse_args, run, skip_requested, tool_runs,
                         work_folder)

# The writer's chunks hold about this many bytes of filtered rows (a row
# and its filter byte each): png_deflate.h, kPngChunkBytes.
CHUNK_BYTES = 512 << 10
WIDTH = 100
THREADS = ("1", "2", "3", "8")


def chunk_rows(channels):
    return CHUNK_BYTES // (WIDTH * channels + 1)


def make_picture(np, height, channels, seed):
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:height, 0:WIDTH]
    smooth = np.dstack([(x * 2 + y) % 256, (y * 3) % 256, (x * y) % 256])[:, :, :channels]
    noise = rng.integers(0, 12, smooth.shape)
    return ((smooth + noise) % 256).astype(np.uint8)


def pictures(np):
    rgb = chunk_rows(3)
    grey = chunk_rows(1)
    for height in (1, rgb - 1, rgb, rgb + 1, 2 * rgb + 1):
        yield "rgb-%d" % height, make_picture(np, height, 3, height)
    for height in (grey - 1, grey, grey + 1):
        yield "grey-%d" % height, make_picture(np, height, 1, height)


def with_threads(threads):
    env = dict(os.environ)
    env["QFPSD_LOAD_THREADS"] = threads
    return env


def load(tool, psd, png, threads, level):
    import subprocess
    proc = subprocess.run([tool, "load", psd, png, "--png-level", str(level)],
                          capture_output=True, env=with_threads(threads), timeout=300)
    return proc.returncode, proc.stderr.decode("utf-8", "replace")


def main():
    args = parse_args(__doc__, "keep the pictures, documents and PNG files in this folder")
    if skip_requested(args):
        return SKIP
    makers = import_picture_makers("the pictures")
    if makers is None:
        return SKIP
    np, pil_image = makers
    if not tool_runs(args.tool):
        return 1
    convert = debian_program("convert")
    if not convert:
        print("SKIP peer ImageMagick: no convert (imagemagick)")

    report = Verdicts()
    with work_folder(args.keep, "qf-png-writer-peers-") as out_dir:
        for name, picture in pictures(np):
            grey = picture.shape[2] == 1
            source = os.path.join(out_dir, name + ".png")
            pil_image.fromarray(picture[:, :, 0] if grey else picture).save(source)
            psd = os.path.join(out_dir, name + ".psd")
            code, _, err = run([args.tool, "save", source, psd, "--depth", "8" if grey else "24"])
            if code != 0:
                report("FAIL", name, "qfpsd save exit %d: %s" % (code, err.strip()))
                continue
            for level in (0, 6, 9):
                label = "%s at level %d" % (name, level)
                files = {}
                for threads in THREADS:
                    png = os.path.join(out_dir, "%s-%d-%s.png" % (name, level, threads))
                    code, err = load(args.tool, psd, png, threads, level)
                    if code != 0:
                        report("FAIL", label, "qfpsd load on %s threads exit %d: %s" % (
                            threads, code, err.strip()))
                        break
                    with open(png, "rb") as f:
                        files[threads] = f.read()
                if len(files) != len(THREADS):
                    continue
                differing = [t for t in THREADS if files[t] != files["1"]]
                if differing:
                    report("FAIL", label, "threads %s write other bytes than 1 thread" %
                           ", ".join(differing))
                    continue
                png = os.path.join(out_dir, "%s-%d-1.png" % (name, level))
                with pil_image.open(png) as image:
                    decoded = np.asarray(image)
                if grey:
                    decoded = decoded[:, :, None]
                problem = differ_exactly(np, decoded, picture)
                if problem:
                    report("FAIL", label, "Pillow: " + problem)
                    continue
                if convert:
                    kind = "gray" if grey else "rgb"
                    code, out, err = run([convert, png, "-depth", "8", kind + ":-"])
                    if code != 0:
                        report("FAIL", label, "ImageMagick exit %d: %s" % (code, err.strip()))
                        continue
                    decoded = np.frombuffer(out, np.uint8).reshape(picture.shape) \
                        if len(out) == picture.size else np.frombuffer(out, np.uint8)[None, :, None]
                    problem = differ_exactly(np, decoded, picture)
                    if problem:
                        report("FAIL", label, "ImageMagick: " + problem)
                        continue
                report("PASS", label, "%d bytes, the same on %s threads; Pillow%s agree" % (
                    len(files["1"]), ", ".join(THREADS), " and ImageMagick" if convert else ""))
    report.summary("compare_png_writer.py")
    return report.exit_code("compare_png_writer.py", "nothing was compared", 1)


if __name__ == "__main__":
    sys.exit(main())

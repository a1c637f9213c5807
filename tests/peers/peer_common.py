"""What the peer comparisons share: the command line, the skips, running
qfpsd and the other programs, the verdict lines and their count.

The scripts import it from their own folder; ctest runs them with the
Debian python3 (see CMakeLists.txt).  Exit statuses: 0 all agree, 1 any
failure, SKIP (77) when what a comparison needs is missing.
"""

import argparse
import contextlib
import csv
import logging
import os
import shutil
import subprocess
import tempfile
import warnings

SKIP = 77


# --- The command line and the skips ---------------------------------------
def parse_args(doc, keep_help, corpus=False, corpora=False):
    """QFPSD [CORPUS_DIR | CORPUS_DIR...] [--keep DIR] [--skip-reason TEXT]."""
    parser = argparse.ArgumentParser(description=doc.split("\n")[0])
    parser.add_argument("tool")
    if corpus:
        parser.add_argument("corpus")
    if corpora:
        parser.add_argument("corpora", nargs="+")
    parser.add_argument("--keep", help=keep_help)
    parser.add_argument("--skip-reason", help="skip (77) at once, printing this reason")
    return parser.parse_args()


def skip_requested(args):
    """True, with the reason printed, when --skip-reason was given."""
    if args.skip_reason:
        print("SKIP: " + args.skip_reason)
        return True
    return False


def corpus_manifest(corpus):
    """The path of CORPUS_DIR/MANIFEST.tsv, or None (the skip printed)."""
    manifest = os.path.join(corpus, "MANIFEST.tsv")
    if not os.path.isfile(manifest):
        print("SKIP: no corpus at %s (MANIFEST.tsv missing)" % corpus)
        return None
    return manifest


def manifest_rows(manifest):
    with open(manifest, newline="", encoding="utf-8") as f:
        return list(csv.DictReader(f, delimiter="\t"))


def quiet_psd_tools():
    # psd-tools reports every block it does not know; the comparisons need
    # none of them.
    logging.getLogger("psd_tools").setLevel(logging.CRITICAL)
    warnings.filterwarnings("ignore")


def import_corpus_peers():
    """(numpy, PIL.Image, psd_tools.PSDImage), or None (the skip printed)."""
    try:
        import numpy as np
        from PIL import Image as pil_image
        from psd_tools import PSDImage as psd_image
        quiet_psd_tools()
    except ImportError as e:
        print("SKIP: the peer is missing (%s); install python3-psd-tools, python3-pil and "
              "python3-numpy (scripts/setup.sh --with-peers) and run with the Debian python3"
              % e)
        return None
    return np, pil_image, psd_image


def import_picture_makers(what):
    """(numpy, PIL.Image) to make `what` with, or None (the skip printed)."""
    try:
        import numpy as np
        from PIL import Image as pil_image
    except ImportError as e:
        print("SKIP: %s cannot be made (%s); install python3-pil and python3-numpy "
              "(scripts/setup.sh --with-peers) and run with the Debian python3" % (what, e))
        return None
    return np, pil_image


def tool_runs(tool):
    """False, with the failure printed, when QFPSD is not an executable."""
    if not os.access(tool, os.X_OK):
        print("FAIL: %s is not an executable" % tool)
        return False
    return True


def debian_program(program):
    # Debian's first: another program of that name on PATH may be anything.
    debian = "/usr/bin/" + program
    return debian if os.access(debian, os.X_OK) else shutil.which(program)


@contextlib.contextmanager
def work_folder(keep, prefix):
    """The --keep folder, else a temporary one removed at the end."""
    folder = keep or tempfile.mkdtemp(prefix=prefix)
    os.makedirs(folder, exist_ok=True)
    try:
        yield folder
    finally:
        if not keep:
            shutil.rmtree(folder, ignore_errors=True)


# --- Running ----------------------------------------------------------------
def tool_env():
    # A sanitizer build exits 1 on a report by default, which would pass for
    # an ordinary failure.
    env = dict(os.environ)
    env["ASAN_OPTIONS"] = (env.get("ASAN_OPTIONS", "") + ":exitcode=86").lstrip(":")
    env["UBSAN_OPTIONS"] = (env.get("UBSAN_OPTIONS", "") +
                            ":halt_on_error=1:exitcode=86").lstrip(":")
    return env


def run_tool(tool, args, timeout=300):
    """(exit code, stdout, stderr) of qfpsd, both as text."""
    proc = subprocess.run([tool] + args, capture_output=True, text=True,
                          errors="replace", env=tool_env(), timeout=timeout)
    return proc.returncode, proc.stdout, proc.stderr


def run(cmd, timeout=300):
    """(exit code, stdout as bytes, stderr as text) of any command."""
    proc = subprocess.run(cmd, capture_output=True, env=tool_env(), timeout=timeout)
    return proc.returncode, proc.stdout, proc.stderr.decode("utf-8", "replace")


def crashed(code, err):
    """A reason when a run ended other than by exit 0 or 1, else None."""
    if code < 0:
        return "killed by signal %d" % -code
    if "Sanitizer" in err or "runtime error:" in err:
        return "sanitizer report (exit %d): %s" % (code, err.strip().splitlines()[0])
    if code not in (0, 1):
        return "exit %d: %s" % (code, err.strip())
    return None


# --- Comparisons ------------------------------------------------------------
def exact(np, ours, reference, what):
    """None when two planes are equal, else where they part."""
    if ours.shape != reference.shape:
        return "%s: shape %s, peer %s" % (what, ours.shape, reference.shape)
    diff = ours != reference
    if diff.any():
        y, x = np.argwhere(diff)[0]
        return "%s: %d samples differ, first at (%d, %d): %d, peer %d" % (
            what, int(diff.sum()), x, y, ours[y, x], reference[y, x])
    return None


def differ_exactly(np, got, want):
    """None when two (height, width, channels) pictures are equal, else
    where they part."""
    if got.shape != want.shape:
        return "shape %s, source %s" % (got.shape, want.shape)
    diff = (got != want).any(axis=2)
    if diff.any():
        y, x = np.argwhere(diff)[0]
        return "%d pixels differ, first at (%d, %d): %s, expected %s" % (
            int(diff.sum()), x, y, tuple(int(v) for v in got[y, x]),
            tuple(int(v) for v in want[y, x]))
    return None


# --- Verdicts ---------------------------------------------------------------
class Verdicts:
    """Prints one line a verdict and counts them; called as report(verdict,
    name, text)."""

    def __init__(self, kinds=("PASS", "FAIL", "SKIP")):
        self.counts = {kind: 0 for kind in kinds}

    def __call__(self, verdict, name, text):
        self.counts[verdict] += 1
        print("%-4s %s: %s" % (verdict, name, text), flush=True)

    def summary(self, script, more=""):
        print("%s: %d passed, %d failed, %d skipped%s" % (
            script, self.counts["PASS"], self.counts["FAIL"], self.counts["SKIP"], more))

    def exit_code(self, script, nothing, nothing_code):
        """1 on any failure; `nothing_code`, with `nothing` printed, when
        nothing passed or failed; else 0."""
        if self.counts["PASS"] == 0 and self.counts["FAIL"] == 0:
            print("%s: %s" % (script, nothing))
            return nothing_code
        return 1 if self.counts["FAIL"] else 0


def float_to_16(np, samples, colour):
    """32-bit samples as the module delivers them: clamped to 0..1 (NaN as
    0), colour encoded with the sRGB curve, coverage linear, at 16 bits."""
    v = np.nan_to_num(samples.astype(np.float64), nan=0.0)
    v = np.clip(v, 0.0, 1.0)
    if colour:
        v = np.where(v <= 0.0031308, 12.92 * v, 1.055 * np.power(v, 1 / 2.4) - 0.055)
    return np.rint(v * 65535.0).astype(np.int64)

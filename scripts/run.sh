#!/usr/bin/env bash
# The main job: installs what is missing, builds the native build, writes the
# tool's embedded sample document, describes it through the module and loads
# its composite into a PNG, as an imaging host would.
#
#   scripts/run.sh [OUTDIR]     (default: build/sample)
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

scripts/setup.sh
scripts/build.sh native

tool="build/bin/qfpsd"
out="${1:-build/sample}"
mkdir -p "$out"

echo "run.sh: $tool sample $out/sample.psd"
"$tool" sample "$out/sample.psd"
echo "run.sh: $tool info $out/sample.psd"
"$tool" info "$out/sample.psd"
echo "run.sh: $tool info $out/sample.psd --layer 1 --json"
"$tool" info "$out/sample.psd" --layer 1 --json
echo "run.sh: $tool load $out/sample.psd $out/sample.png"
"$tool" load "$out/sample.psd" "$out/sample.png"
# The Python package, where this build has it (Debian's python3, see README).
if compgen -G "build/python/qfpsd/_qfpsd*.so" >/dev/null; then
  echo "run.sh: PYTHONPATH=build/python /usr/bin/python3 -c 'import qfpsd; ...read(...).shape'"
  PYTHONPATH=build/python /usr/bin/python3 -c \
    "import qfpsd, sys; print(qfpsd.read(sys.argv[1]).shape)" "$out/sample.psd"
fi
echo "run.sh: OK"

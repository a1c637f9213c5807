"""`pip install --no-build-isolation ./python` works offline, and the
package it installs imports and reads without the build tree: the module's
libraries travel with the extension."""

import os
import re
import subprocess
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
PACKAGE = os.path.dirname(HERE)


def test_pip_installs_a_package_that_works_on_its_own(tmp_path):
    if subprocess.run([sys.executable, "-m", "pip", "--version"], capture_output=True).returncode:
        pytest.skip("no pip for %s (python3-pip)" % sys.executable)
    site = tmp_path / "site"
    env = dict(os.environ)
    env.pop("PYTHONPATH", None)
    env.setdefault("QF_JOBS", str(os.cpu_count() or 1))
    proc = subprocess.run(
        [sys.executable, "-m", "pip", "install", "--no-build-isolation", "--no-deps", "--no-index",
         "--disable-pip-version-check", "--target", str(site), PACKAGE],
        capture_output=True, text=True, env=env, timeout=1200)
    assert proc.returncode == 0, proc.stdout[-3000:] + proc.stderr[-3000:]

    check = (
        "import numpy, qfpsd, sys\n"
        "assert qfpsd.__file__.startswith(sys.argv[1]), qfpsd.__file__\n"
        "image = numpy.arange(5 * 7 * 3, dtype=numpy.uint8).reshape(5, 7, 3)\n"
        "qfpsd.save(sys.argv[2], image)\n"
        "assert (qfpsd.read(sys.argv[2]) == image).all()\n"
        "print(qfpsd.info(sys.argv[2])['width'])\n")
    env["PYTHONPATH"] = str(site)
    proc = subprocess.run([sys.executable, "-c", check, str(site), str(tmp_path / "a.psd")],
                          capture_output=True, text=True, env=env, cwd=str(tmp_path), timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "7"


def test_package_version_is_the_project_version():
    # One release number: the wheel and the Debian package of the same source.
    root = os.path.dirname(PACKAGE)
    with open(os.path.join(root, "CMakeLists.txt"), encoding="utf-8") as f:
        project = re.search(r"project\(Qfpsdu VERSION (\S+)", f.read()).group(1)
    with open(os.path.join(PACKAGE, "pyproject.toml"), encoding="utf-8") as f:
        package = re.search(r'^version = "([^"]+)"', f.read(), re.M).group(1)
    assert package == project

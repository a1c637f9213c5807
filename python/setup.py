"""Builds the qfpsd package with the project's own CMake build: the
extension and the module's shared libraries, which go into the package
beside it and are found through the run path $ORIGIN.

    pip install --no-build-isolation ./python

needs nothing from the network: Debian's python3-setuptools, python3-wheel,
python3-pip, pybind11-dev, python3-dev and the project's build packages
(scripts/setup.sh).  QF_JOBS sets the build's parallel jobs.
"""

import glob
import os
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build_dir = os.path.abspath(os.path.join(self.build_temp, "cmake"))
        configure = ["cmake", "-S", ROOT, "-B", build_dir, "-DCMAKE_BUILD_TYPE=Release",
                     "-DQF_PYTHON=" + sys.executable, "-DQF_PYTHON_BUNDLE=ON",
                     # Every library finds the others beside itself.
                     "-DCMAKE_BUILD_WITH_INSTALL_RPATH=ON", "-DCMAKE_INSTALL_RPATH=$ORIGIN"]
        if shutil.which("ninja") and not os.path.exists(os.path.join(build_dir, "CMakeCache.txt")):
            configure += ["-G", "Ninja"]
        subprocess.check_call(configure)
        jobs = os.environ.get("QF_JOBS", str(os.cpu_count() or 1))
        subprocess.check_call(["cmake", "--build", build_dir, "--target", "qfpsd_python",
                               "--parallel", jobs])
        built = os.path.join(build_dir, "python", "qfpsd")
        target = self.get_ext_fullpath(ext.name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        extension = glob.glob(os.path.join(built, "_qfpsd*.so"))
        if len(extension) != 1:
            raise RuntimeError("the CMake build made no single extension in " + built)
        shutil.copyfile(extension[0], target)
        for library in glob.glob(os.path.join(built, "lib*.so*")):
            shutil.copyfile(library, os.path.join(os.path.dirname(target),
                                                  os.path.basename(library)))


setup(ext_modules=[Extension("qfpsd._qfpsd", sources=[])], cmdclass={"build_ext": CMakeBuild})

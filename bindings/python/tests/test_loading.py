"""Where the package finds the library: $QEL_NATIVE_LIBRARY, beside the
package, or the system loader path, in that order."""

import os
import shutil
import subprocess
import sys

import qel_native

PACKAGE = os.path.dirname(os.path.abspath(qel_native.__file__))
LIBRARY = qel_native.library_path
PROBE = "import qel_native; print(qel_native.library_path)"


def run(cwd, env_changes):
    env = {k: v for k, v in os.environ.items() if k not in ("QEL_NATIVE_LIBRARY",
                                                           "LD_LIBRARY_PATH")}
    env.update(env_changes)
    env["PYTHONPATH"] = cwd
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    return subprocess.run([sys.executable, "-c", PROBE], cwd=cwd, env=env,
                          capture_output=True, text=True, timeout=60)


def copy_package(tmp_path):
    shutil.copytree(PACKAGE, tmp_path / "qel_native",
                    ignore=shutil.ignore_patterns("*.so", "*.dll", "__pycache__"))
    return tmp_path / "qel_native"


def test_the_library_beside_the_package(tmp_path):
    package = copy_package(tmp_path)
    shutil.copy(LIBRARY, package / "libqel_native.so")
    r = run(str(tmp_path), {})
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == str(package / "libqel_native.so")


def test_the_variable_comes_first_and_must_name_a_file(tmp_path):
    package = copy_package(tmp_path)
    shutil.copy(LIBRARY, package / "libqel_native.so")
    r = run(str(tmp_path), {"QEL_NATIVE_LIBRARY": LIBRARY})
    assert r.returncode == 0 and r.stdout.strip() == LIBRARY, r.stderr
    r = run(str(tmp_path), {"QEL_NATIVE_LIBRARY": str(tmp_path / "missing.so")})
    assert r.returncode != 0 and "QEL_NATIVE_LIBRARY" in r.stderr


def test_the_loader_path_last(tmp_path):
    copy_package(tmp_path)
    r = run(str(tmp_path), {"LD_LIBRARY_PATH": os.path.dirname(LIBRARY)})
    assert r.returncode == 0 and r.stdout.strip() == "libqel_native.so", r.stderr
    r = run(str(tmp_path), {})
    assert r.returncode != 0 and "cannot load libqel_native.so" in r.stderr

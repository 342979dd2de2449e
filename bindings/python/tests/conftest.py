"""Shared fixtures. The package is imported from the source tree; the library
comes from $QEL_NATIVE_LIBRARY (CTest sets it to the build's library)."""

import os
import sys
import zlib

import numpy as np
import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import qel_native  # noqa: E402
from qel_native import _compute, _files, _gemv  # noqa: E402


@pytest.fixture
def rng(request):
    # One fixed stream per test, so a failure reproduces on its own.
    return np.random.default_rng(zlib.crc32(request.node.name.encode()))


class LibrarySpy:
    """Stands in for the loaded library: records each export called with its
    arguments, then calls the real one."""

    def __init__(self, lib):
        self._lib = lib
        self.calls = []

    def __getattr__(self, name):
        real = getattr(self._lib, name)

        def call(*args):
            self.calls.append((name, args))
            return real(*args)
        return call


@pytest.fixture
def spy(monkeypatch):
    s = LibrarySpy(qel_native._library.lib)
    for module in (_gemv, _compute, _files):
        monkeypatch.setattr(module, "_lib", s)
    return s

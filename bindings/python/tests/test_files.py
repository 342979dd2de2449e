"""File reads through the binding: UTF-16 paths, handles, closing."""

import gc
import threading

import numpy as np
import pytest

import qel_native as qel
from qel_native import _library

# Two-byte, three-byte and four-byte UTF-8 characters; the last is a
# surrogate pair in UTF-16.
NAME = "données_模型_\U0001F9EA.bin"


@pytest.fixture
def data_file(tmp_path, rng):
    data = rng.integers(0, 256, 3 * 4096 + 123, dtype=np.uint8)
    path = tmp_path / NAME
    path.write_bytes(data.tobytes())
    return path, data


def test_read_round_trip_on_a_non_ascii_path(data_file):
    path, data = data_file
    with qel.open(path) as f:
        assert f.id >= 1 and not f.closed
        assert (f.read_at(0, data.size) == data).all()
        assert (f.read_at(4096 + 5, 1000, chunk=4096, threads=3) == data[4101:5101]).all()
        # Into an array of another type: its bytes, all of them by default.
        floats = np.zeros(10, np.float32)
        assert f.read_at(8, out=floats) is floats
        assert floats.tobytes() == data[8:48].tobytes()
        # The range may end exactly at the end of the file.
        assert (f.read_at(data.size - 7, 7) == data[-7:]).all()
    assert f.closed
    got = qel.read_direct(str(path), 100, 5000)
    assert (got == data[100:5100]).all()
    assert (qel.read_direct(bytes(path), 0, data.size) == data).all()


def test_file_statuses_come_back_with_their_code(data_file, tmp_path):
    path, data = data_file
    with pytest.raises(qel.QelError) as e:
        qel.open(tmp_path / "missing.bin")
    assert (e.value.code, e.value.name, e.value.function) == (-8, "IoFailure", "qel_open")
    # A lone surrogate cannot name a file on disk: the library refuses it.
    with pytest.raises(qel.QelError) as e:
        qel.open(str(tmp_path) + "/bad\ud800.bin")
    assert e.value.code == qel.IO_FAILURE
    with qel.open(path) as f, pytest.raises(qel.QelError) as e:
        f.read_at(data.size - 7, 8)
    assert (e.value.code, e.value.name) == (-9, "PastEndOfFile")
    with pytest.raises(qel.QelError) as e:
        qel.read_direct(path, 1, data.size)
    assert (e.value.code, e.value.function) == (qel.PAST_END_OF_FILE, "qel_read_direct")


def test_a_handle_is_closed_exactly_once(data_file, spy):
    path, _ = data_file
    f = qel.open(path)
    handle = f.id
    f.close()
    f.close()
    closes = [args for name, args in spy.calls if name == "qel_close"]
    assert closes == [(handle,)]
    with pytest.raises(ValueError, match="file: read on a closed File"):
        f.read_at(0, 10)
    assert [name for name, _ in spy.calls] == ["qel_open", "qel_close"]
    # The library has forgotten it: closing the number again is refused.
    assert _library.lib.qel_close(handle) == qel.INVALID_ARGUMENT


def test_a_forgotten_file_is_closed_when_collected(data_file):
    path, _ = data_file
    f = qel.open(path)
    handle = f.id
    del f
    gc.collect()
    assert _library.lib.qel_close(handle) == qel.INVALID_ARGUMENT


def test_close_during_a_read_waits_for_it(data_file, monkeypatch):
    # The read in flight keeps the handle: close() from another thread leaves
    # the closing to the read, which then gets its bytes.
    path, data = data_file
    f = qel.open(path)
    handle = f.id
    inside, release = threading.Event(), threading.Event()
    real = _library.lib.qel_read_at
    closes = []

    class Lib:
        def qel_read_at(self, *args):
            inside.set()
            release.wait(10)
            return real(*args)

        def qel_close(self, handle):
            closes.append(handle)
            return _library.lib.qel_close(handle)

    from qel_native import _files
    monkeypatch.setattr(_files, "_lib", Lib())
    result = []
    reader = threading.Thread(target=lambda: result.append(f.read_at(0, 4096)))
    reader.start()
    assert inside.wait(10)
    f.close()
    assert f.closed and closes == []
    release.set()
    reader.join(10)
    assert (result[0] == data[:4096]).all()
    assert closes == [handle]


def test_handle_numbers_are_never_reused(data_file):
    path, _ = data_file
    with qel.open(path) as a:
        pass
    with qel.open(path) as b:
        assert b.id > a.id

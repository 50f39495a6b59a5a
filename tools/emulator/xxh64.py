"""Streaming xxHash64 (seed 0) through the system's libxxhash.

The service reports the hash of every assembled object as 16 lower-case hex
digits; hashing multi-gigabyte files in pure Python would be far too slow, so
this binds the C library directly.
"""

import ctypes
import ctypes.util

_CHUNK = 4 * 1024 * 1024


def _load():
    for name in ("libxxhash.so.0", ctypes.util.find_library("xxhash")):
        if not name:
            continue
        try:
            lib = ctypes.CDLL(name)
        except OSError:
            continue
        lib.XXH64_createState.restype = ctypes.c_void_p
        lib.XXH64_freeState.argtypes = [ctypes.c_void_p]
        lib.XXH64_reset.argtypes = [ctypes.c_void_p, ctypes.c_ulonglong]
        lib.XXH64_update.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t]
        lib.XXH64_digest.argtypes = [ctypes.c_void_p]
        lib.XXH64_digest.restype = ctypes.c_ulonglong
        return lib
    raise RuntimeError("libxxhash.so.0 not found (Debian package libxxhash0)")


_lib = _load()


class Hasher:
    """Incremental XXH64 with seed 0; feed bytes with update, read hexdigest."""

    def __init__(self):
        self._state = _lib.XXH64_createState()
        if not self._state:
            raise MemoryError("XXH64_createState failed")
        _lib.XXH64_reset(self._state, 0)

    def update(self, data):
        if data:
            _lib.XXH64_update(self._state, bytes(data), len(data))

    def hexdigest(self):
        return "%016x" % _lib.XXH64_digest(self._state)

    def __del__(self):
        state, self._state = getattr(self, "_state", None), None
        if state:
            _lib.XXH64_freeState(state)


def hash_bytes(data):
    h = Hasher()
    h.update(data)
    return h.hexdigest()


def hash_file(path, chunk=_CHUNK):
    h = Hasher()
    with open(path, "rb") as f:
        while True:
            block = f.read(chunk)
            if not block:
                break
            h.update(block)
    return h.hexdigest()

"""Writes the benchmarks' files and folders, so that every generated set is made the same way.

Each benchmark keeps its own names, sizes and seeds; this module only puts them on disk: a
folder (made with its parents, an existing one left as it is), a file of given bytes (its folder
made first), and a sparse file whose size is real while only the given pieces take space.
"""
import os


def folder(path):
    os.makedirs(path, exist_ok=True)
    return path


def write_file(path, data=b"", chunks=None):
    """Writes `data`, or each of `chunks` in turn so that a large file is never one buffer."""
    folder(os.path.dirname(path) or ".")
    with open(path, "wb") as f:
        if chunks is None:
            f.write(data)
        else:
            for c in chunks:
                f.write(c)
    return path


def sparse_file(path, size, pieces=()):
    """A file of `size` bytes, holes except for each (offset, bytes) of `pieces`."""
    folder(os.path.dirname(path) or ".")
    with open(path, "wb") as f:
        f.truncate(size)
        for offset, data in pieces:
            f.seek(offset)
            f.write(data)
    return path

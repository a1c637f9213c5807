"""The exceptions of qfpsd.

Every failure of the module or of the host is a ``qfpsd.Error`` carrying the
module's status and the words ``qfpsd`` (the tool) prints for it.  Files that
cannot be opened or written are also ``OSError``; malformed or unsupported
documents and requests the document cannot answer are also ``ValueError``;
a failed allocation is also ``MemoryError``.
"""

# Statuses of the kernel's file operations: the file, not the document.
_FILE_STATUSES = {-4, -5, -8, -10, -14}
_MEMORY_STATUSES = {-1}


class Error(Exception):
    """A load, save or query that failed.

    Attributes:
        status: the module's status (negative), as ``qfpsd`` reports it; a
            fault the host found in what the module delivered keeps the
            status the call ended with.
        words: what went wrong, in the words ``qfpsd`` prints.
        filename: the file concerned.
    """

    def __init__(self, status, filename, words):
        super().__init__(_message(status, filename, words))
        self.status = status
        self.words = words
        self.filename = filename

    def __str__(self):
        return _message(self.status, self.filename, self.words)

    def __reduce__(self):
        # Exceptions cross process boundaries (Dask workers) by pickling.
        return (type(self), (self.status, self.filename, self.words))


class FileError(Error, OSError):
    """The file cannot be opened, created, read through or written."""

    def __new__(cls, status, filename, words):
        # OSError would read several arguments as (errno, strerror, ...).
        return OSError.__new__(cls, _message(status, filename, words))


class FormatError(Error, ValueError):
    """The document is malformed, or holds what the module does not read."""


class NoMemoryError(Error, MemoryError):
    """An allocation failed."""


def _message(status, filename, words):
    return "%s: %s (status %d)" % (filename, words, status)


def error_for(status, filename, words):
    """The exception for a status (the extension raises what this returns)."""
    if status in _FILE_STATUSES:
        return FileError(status, filename, words)
    if status in _MEMORY_STATUSES:
        return NoMemoryError(status, filename, words)
    if status < 0:
        return FormatError(status, filename, words)
    return Error(status, filename, words)

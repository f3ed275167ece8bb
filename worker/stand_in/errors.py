"""The error whose message the user sees. Its own module so that the
embedding, which evidence.py imports, can raise it too."""


class WorkerError(Exception):
    """A failure whose message is shown to the user as it is."""

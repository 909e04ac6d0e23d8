"""Files that appear whole or not at all, and never over one of their sources.

Every writer in velquin writes to a temporary file beside its destination and
renames it into place only once the last byte is on disk; on any failure, or
an interrupt, the temporary file is removed and the destination stays as it
was (an existing file untouched, a new one never created)::

    with safe_output(destination, sources=paths) as temporary:
        write_everything_to(temporary)

A destination that is one of the sources (the same file by device and inode,
whatever the name, link or pattern that led to it) is refused before anything
is read or created.
"""

import contextlib
import errno
import os
import secrets
import signal
import stat
import threading


class Interrupted(KeyboardInterrupt):
    """A termination signal turned into an exception, so that cleanup runs as it
    does for Ctrl-C instead of the process vanishing with a temporary file left."""

    def __init__(self, signum):
        super().__init__(signal.Signals(signum).name)
        self.signum = signum


def _raise_interrupted(signum, frame):
    raise Interrupted(signum)


@contextlib.contextmanager
def terminate_as_interrupt(signals=(signal.SIGTERM, signal.SIGHUP)):
    """While inside, the given signals raise Interrupted (main thread only: the
    interpreter runs signal handlers there and nowhere else)."""
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    previous = {}
    for number in signals:
        if signal.getsignal(number) is signal.SIG_DFL:
            previous[number] = signal.signal(number, _raise_interrupted)
    try:
        yield
    finally:
        for number, handler in previous.items():
            signal.signal(number, handler)


def _identity(path):
    try:
        status = os.stat(path)
    except (OSError, ValueError):
        return None
    return status.st_dev, status.st_ino


def refuse_sources(destination, sources):
    """Raises ValueError when ``destination`` is the same file as one of ``sources``
    (paths; file objects and paths that do not exist are not files it could be)."""
    identity = _identity(destination)
    if identity is None:
        return
    for source in sources:
        if isinstance(source, (str, bytes, os.PathLike)) and _identity(source) == identity:
            raise ValueError(
                f"refusing to write {os.fsdecode(destination)} over one of its sources "
                f"({os.fsdecode(source)} is the same file)"
            )


def _as_destination_error(error, destination, temporary):
    """An OSError about the temporary file, told about the destination the caller named."""
    if not isinstance(error, OSError) or temporary is None:
        return error
    if not (temporary in (error.filename, error.filename2) or temporary in str(error)):
        return error
    code = error.errno if error.errno is not None else errno.EIO
    message = error.strerror or str(error).replace(temporary, os.fsdecode(destination))
    return type(error)(code, message, os.fsdecode(destination))


def _create_beside(target, destination):
    # Created exclusively with the usual permissions (the umask applies), in the
    # destination's directory so the final rename stays on one file system. The
    # name ends in the destination's own name, so writers that pick a compression
    # from the suffix (out.csv.gz) pick the same one.
    directory, name = os.path.split(target)
    for _ in range(100):
        candidate = os.path.join(directory, f".velquin-{secrets.token_hex(4)}-{name}")
        try:
            os.close(os.open(candidate, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666))
        except FileExistsError:
            continue
        except OSError as error:
            raise _as_destination_error(error, destination, candidate) from None
        return candidate
    raise FileExistsError(errno.EEXIST, "could not create a temporary file beside it", os.fsdecode(destination))


def _fsync_path(path, flags=os.O_RDONLY):
    descriptor = os.open(path, flags)
    try:
        os.fsync(descriptor)
    finally:
        os.close(descriptor)


def _keep_mode(existing, temporary):
    # Replacing a file keeps its permission bits, as writing into it would have.
    with contextlib.suppress(OSError):
        os.chmod(temporary, stat.S_IMODE(os.stat(existing).st_mode))


class SafeOutputs:
    """Several destinations committed together: all of them renamed into place
    once every one is written, or none of them."""

    def __init__(self, sources=()):
        self._sources = list(sources)
        self._pending = []  # (temporary, target, destination as given)

    def temporary_for(self, destination):
        """The path to write ``destination``'s content to; refuses a destination that
        is a directory or one of the sources before anything is created."""
        destination = os.fspath(destination)
        target = os.path.realpath(os.fsdecode(destination))
        if os.path.isdir(target):
            raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), os.fsdecode(destination))
        refuse_sources(target, self._sources)
        temporary = _create_beside(target, destination)
        self._pending.append((temporary, target, destination))
        return temporary

    def commit(self):
        directories = set()
        for temporary, target, destination in self._pending:
            try:
                _fsync_path(temporary)
                if os.path.exists(target):
                    _keep_mode(target, temporary)
            except OSError as error:
                raise _as_destination_error(error, destination, temporary) from None
        for temporary, target, _ in self._pending:
            os.replace(temporary, target)
            directories.add(os.path.dirname(target))
        self._pending = []
        for directory in directories:
            with contextlib.suppress(OSError):  # not every file system syncs a directory
                _fsync_path(directory)

    def discard(self):
        for temporary, _, _ in self._pending:
            with contextlib.suppress(OSError):
                os.unlink(temporary)
        self._pending = []

    def __enter__(self):
        return self

    def __exit__(self, kind, error, traceback):
        if kind is None:
            try:
                self.commit()
            except BaseException:
                self.discard()
                raise
            return False
        pending = self._pending
        self.discard()
        if isinstance(error, OSError):
            for temporary, _, destination in pending:
                mended = _as_destination_error(error, destination, temporary)
                if mended is not error:
                    raise mended from None
        return False


@contextlib.contextmanager
def safe_output(destination, sources=()):
    """The temporary path to write ``destination`` to, renamed into place when the
    block ends without an error and removed when it raises (see SafeOutputs)."""
    outputs = SafeOutputs(sources)
    temporary = outputs.temporary_for(destination)
    try:
        yield temporary
    except BaseException as error:
        outputs.discard()
        mended = _as_destination_error(error, destination, temporary)
        if mended is error:
            raise
        raise mended from None
    try:
        outputs.commit()
    except BaseException:
        outputs.discard()
        raise


class _NewFolder:
    """Files of a folder that does not exist yet: written into a hidden folder beside
    it, which is renamed into place once every file is on disk."""

    def __init__(self, target, destination):
        parent, name = os.path.split(target)
        self._folder = os.path.join(parent, f".velquin-{secrets.token_hex(4)}-{name}")
        try:
            os.mkdir(self._folder, 0o777)  # the umask applies, as to any new folder
        except OSError as error:
            code = error.errno if error.errno is not None else errno.EIO
            raise type(error)(code, error.strerror or os.strerror(code), os.fsdecode(destination)) from None
        self._target = target
        self._files = []

    def temporary_for(self, name):
        path = os.path.join(self._folder, name)
        self._files.append(path)
        return path

    def commit(self):
        for path in self._files:
            _fsync_path(path)
        os.rename(self._folder, self._target)
        with contextlib.suppress(OSError):
            _fsync_path(os.path.dirname(self._target) or ".")

    def discard(self):
        import shutil

        shutil.rmtree(self._folder, ignore_errors=True)


class _ExistingFolder:
    """Files of a folder that exists: each one replaced once all of them are written."""

    def __init__(self, target, sources):
        self._target = target
        self._outputs = SafeOutputs(sources)

    def temporary_for(self, name):
        return self._outputs.temporary_for(os.path.join(self._target, name))

    def commit(self):
        self._outputs.commit()

    def discard(self):
        self._outputs.discard()


@contextlib.contextmanager
def safe_folder(destination, sources=()):
    """An object whose ``temporary_for(name)`` gives the path to write the folder's file
    ``name`` to; when the block ends without an error every file is put in place
    together (a new folder appears whole), and when it raises none is."""
    destination = os.fspath(destination)
    target = os.path.realpath(os.fsdecode(destination))
    refuse_sources(target, sources)
    if os.path.exists(target) and not os.path.isdir(target):
        raise NotADirectoryError(errno.ENOTDIR, os.strerror(errno.ENOTDIR), os.fsdecode(destination))
    folder = _ExistingFolder(target, sources) if os.path.isdir(target) else _NewFolder(target, destination)
    try:
        yield folder
        folder.commit()
    except BaseException:
        folder.discard()
        raise

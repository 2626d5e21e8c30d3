"""Fork server for a test peer whose start-up is slow: it starts up once,
then forks a ready peer for each request, so that each test process still
gets a peer of its own, started as if anew.

A request is one connection to the Unix socket: a JSON line {"argv",
"env", "cwd"} sent with two file descriptors (SCM_RIGHTS) that become the
peer's stdout and stderr; {"stop": true} stops the server. The forked peer
takes the requester's environment and folder and parses argv as its own
command line; it answers "pid N" on the connection, and the connection is
then the requester's hold on it: the peer ends when the requester closes its
end or is gone (with --exit-with-parent). A request may name the test
that makes it ("timings"): with TRELMARK_TEST_TIMINGS in its environment,
the peer then adds "<test> peer-cpu <seconds>" to that file as it ends
(scripts/test_timings.sh). The server reaps its peers, so
that its CPU time includes theirs, and tells the sum when stopped. It
answers nothing and closes the connection when the files it started from
have changed since, and then ends: the requester starts its peer as before.
"""

import json
import os
import socket
import sys
import time

MAX_REQUEST = 4 * 1024 * 1024

# The test a forked peer serves, when its CPU is to be recorded.
_timing_name = None


def _stamps():
    """The files the peer runs, with their modification times."""
    here = os.path.dirname(os.path.abspath(__file__))
    return {name: os.stat(os.path.join(here, name)).st_mtime_ns
            for name in sorted(os.listdir(here)) if name.endswith(".py")}


def _read_request(connection):
    data, fds, _, _ = socket.recv_fds(connection, 65536, 2)
    while not data.endswith(b"\n"):
        more = connection.recv(65536)
        if not more or len(data) > MAX_REQUEST:
            for fd in fds:
                os.close(fd)
            raise ValueError("incomplete request")
        data += more
    return json.loads(data), fds


def _detach():
    """Forks into the background; the foreground process exits once the
    server listens (0) or could not start (1)."""
    ready_read, ready_write = os.pipe()
    if os.fork() > 0:
        os.close(ready_write)
        answer = os.read(ready_read, 64)
        sys.exit(0 if answer == b"ready" else 1)
    os.close(ready_read)
    os.setsid()
    null = os.open(os.devnull, os.O_RDWR)
    for fd in (0, 1, 2):
        os.dup2(null, fd)
    os.close(null)
    return ready_write


def run(path, idle_seconds, serve):
    """Serves fork requests on `path` until stopped, idle for `idle_seconds`,
    or the peer's files change. `serve(request, connection)` runs in each
    forked child and returns its exit status."""
    if len(os.fsencode(path)) >= 108:
        # No Unix socket takes so long a path: each test starts its own peer.
        print(f"fork server: {path} is too long for a Unix socket; none started", flush=True)
        return 0
    if _answers(path):
        # Another test run's: it serves this one too (a test process that
        # finds it gone starts its own peer).
        print(f"fork server: one serves on {path} already", flush=True)
        return 0
    stamps = _stamps()
    ready = _detach()
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass
    # Whoever connects has a process forked with the environment, folder and
    # descriptors it sends: the socket is its owner's alone, whatever the
    # umask, from the moment it exists.
    umask = os.umask(0o177)
    try:
        listener.bind(path)
        listener.listen(64)
    except OSError:
        os.write(ready, b"failed")
        return 1
    finally:
        os.umask(umask)
    os.write(ready, b"ready")
    os.close(ready)
    # Peers are reaped here, so that their CPU time counts in this process's.
    listener.settimeout(1)
    forked = 0
    idle_since = time.monotonic()
    while True:
        _reap()
        try:
            connection, _ = listener.accept()
        except socket.timeout:
            if time.monotonic() - idle_since > idle_seconds:
                break
            continue
        idle_since = time.monotonic()
        connection.settimeout(10)
        try:
            request, fds = _read_request(connection)
        except (OSError, ValueError):
            connection.close()
            continue
        done = request.get("stop") or _stamps() != stamps
        if done or len(fds) != 2:
            for fd in fds:
                os.close(fd)
            if request.get("stop"):
                _reap()
                used = os.times()
                cpu = used.user + used.system + used.children_user + used.children_system
                _send(connection, f"forked {forked} peers; CPU {cpu:.1f} s with theirs\n")
            connection.close()
            if done:
                break
            continue
        forked += 1
        pid = os.fork()
        if pid == 0:
            listener.close()
            os._exit(_child(request, fds, connection, serve))
        for fd in fds:
            os.close(fd)
        connection.close()
    listener.close()
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass
    return 0


def _answers(path):
    probe = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        probe.connect(path)
        return True
    except OSError:
        return False
    finally:
        probe.close()


def _reap():
    try:
        while os.waitpid(-1, os.WNOHANG)[0] > 0:
            pass
    except ChildProcessError:
        pass


def _send(connection, text):
    try:
        connection.sendall(text.encode())
    except OSError:
        pass


def _child(request, fds, connection, serve):
    try:
        os.dup2(fds[0], 1)
        os.dup2(fds[1], 2)
        for fd in fds:
            os.close(fd)
        os.chdir(request["cwd"])
        os.environ.clear()
        os.environ.update(request["env"])
        global _timing_name
        _timing_name = request.get("timings")
        connection.settimeout(None)
        connection.sendall(f"pid {os.getpid()}\n".encode())
        return serve(request, connection)
    except BaseException:  # noqa: B036 - the child must never return to the server's loop
        import traceback

        traceback.print_exc()
        return 1
    finally:
        sys.stdout.flush()
        sys.stderr.flush()


def watch(connection):
    """Ends the process once the requester closes its end of `connection`."""
    try:
        while connection.recv(4096):
            pass
    except OSError:
        pass
    _record_cpu()
    os._exit(0)


def _record_cpu():
    """The peer's CPU since its fork (a forked process's counters start at
    zero), as one line appended to the requester's timings file."""
    path = os.environ.get("TRELMARK_TEST_TIMINGS")
    if not _timing_name or not path:
        return
    import resource

    used = resource.getrusage(resource.RUSAGE_SELF)
    line = f"{_timing_name} peer-cpu {used.ru_utime + used.ru_stime:.3f}\n"
    try:
        with open(path, "a") as out:
            out.write(line)
    except OSError:
        pass


def stop(path):
    """Stops the server on `path`; 0 also when there is none."""
    connection = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        connection.settimeout(30)
        connection.connect(path)
        connection.sendall(b'{"stop": true}\n')
        print("fork server: " + connection.recv(4096).decode().strip(), flush=True)
    except OSError:
        print("fork server: none on " + path, flush=True)
    finally:
        connection.close()
    return 0

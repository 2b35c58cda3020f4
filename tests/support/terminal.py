"""The `quillon` command on a pseudo-terminal: what a user at a terminal sees,
keys included (Ctrl-C is the byte 0x03, which the terminal turns into SIGINT
for the command)."""
import os
import pty
import select
import signal
import time

from support.cli import LAUNCHER, clean_env


class Terminal:
    """Runs `quillon *argv` as the session leader of a new pseudo-terminal in
    `cwd`. Stops the command on exit from the `with` block."""

    def __init__(self, *argv, cwd, timeout=60):
        self.timeout = timeout
        self.seen = b""
        env = clean_env(TERM="xterm", INPUTRC=os.devnull)
        self.pid, self.fd = pty.fork()
        if self.pid == 0:  # the child: nothing but exec
            try:
                os.chdir(cwd)
                os.execve(LAUNCHER, [LAUNCHER, *argv], env)
            finally:
                os._exit(127)

    def send(self, data):
        os.write(self.fd, data.encode() if isinstance(data, str) else data)

    def expect(self, text, timeout=None):
        """Reads until `text` has appeared after what earlier calls consumed;
        returns what came before it."""
        wanted = text.encode() if isinstance(text, str) else text
        ends = time.monotonic() + (timeout or self.timeout)
        while wanted not in self.seen:
            left = ends - time.monotonic()
            if left <= 0:
                raise AssertionError(f"{text!r} did not appear; the terminal shows {self.seen[-2000:]!r}")
            ready, _, _ = select.select([self.fd], [], [], min(left, 0.2))
            if ready:
                try:
                    chunk = os.read(self.fd, 4096)
                except OSError:  # the command ended and closed the terminal
                    chunk = b""
                if not chunk:
                    raise AssertionError(f"the command ended before {text!r}; it showed {self.seen[-2000:]!r}")
                self.seen += chunk
        before, _, self.seen = self.seen.partition(wanted)
        return before.decode("utf-8", "replace")

    def wait(self, timeout=None):
        """The exit status once the command ends."""
        ends = time.monotonic() + (timeout or self.timeout)
        while time.monotonic() < ends:
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                self.pid = None
                return os.waitstatus_to_exitcode(status)
            try:
                if select.select([self.fd], [], [], 0.1)[0]:
                    self.seen += os.read(self.fd, 4096)
            except OSError:
                time.sleep(0.05)
        raise AssertionError("the command did not end")

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.pid:
            os.kill(self.pid, signal.SIGKILL)
            os.waitpid(self.pid, 0)
        os.close(self.fd)

"""The program soak's peers and helpers: the sound server it restarts, the clients that read
from the program (a scripted control TV, Motion-JPEG readers, a ranged file reader, the TV
receivers' status lines) and the process and memory readings (see program_soak.py).
Standard library only.
"""

import hashlib
import hmac
import json
import os
import random
import re
import signal
import socket
import subprocess
import threading
import time

SINKS = ["vornek_test_speakers", "vornek_test_wired"]
OUT_STREAM, CAPTURE_STREAM = "VORNEK EQ output", "VORNEK EQ capture"


def log(*parts):
    print(f"[{time.monotonic() - T0:7.1f}s]", *parts, flush=True)


T0 = time.monotonic()


class Counter:
    """Bytes and items a client received, by window of `window` seconds since the start."""

    def __init__(self, name, window):
        self.name, self.window = name, window
        self.bins = {}
        self.lock = threading.Lock()
        self.total_bytes = self.total_items = 0
        self.note = ""

    def add(self, nbytes, items=0):
        b = int((time.monotonic() - T0) // self.window)
        with self.lock:
            got = self.bins.setdefault(b, [0, 0])
            got[0] += nbytes
            got[1] += items
            self.total_bytes += nbytes
            self.total_items += items


# ---------------------------------------------------------------------------------------------
# Processes


class Procs:
    def __init__(self):
        self.procs = []

    def start(self, args, env=None, **kw):
        kw.setdefault("stdin", subprocess.DEVNULL)
        p = subprocess.Popen(args, env=env, start_new_session=True, **kw)
        self.procs.append(p)
        return p

    def stop_all(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                try:
                    os.killpg(p.pid, signal.SIGCONT)
                    os.killpg(p.pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
        for p in self.procs:
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                try:
                    os.killpg(p.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass


def descendants(pid):
    """The processes below `pid` (WebKitGTK's web and network processes)."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            except (OSError, ValueError, IndexError):
                continue
            children.setdefault(ppid, []).append(int(entry))
    out, todo = [], [pid]
    while todo:
        for c in children.get(todo.pop(), []):
            out.append(c)
            todo.append(c)
    return out


def children_rss_kib(pid):
    return sum(rss_kib(c) or 0 for c in descendants(pid))


def rss_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        return None
    return None


# ---------------------------------------------------------------------------------------------
# The sound server


class SoundServer:
    """A private server that can be restarted at the same address (scripts/start-pulse or
    scripts/start-pipewire on the same folder)."""

    def __init__(self, kind, source_dir, folder):
        self.kind, self.folder = kind, folder
        self.script = os.path.join(source_dir, "scripts",
                                   "start-pulse" if kind == "pulse" else "start-pipewire")
        self.pidfile = os.path.join(folder, "server.pid")
        self.env = {}

    def start(self):
        out = subprocess.run([self.script, os.path.join(self.folder, "srv"), self.pidfile],
                             capture_output=True, text=True, check=True).stdout
        for name, value in re.findall(r"(\w+)=(\S+)", out):
            self.env[name] = value

    def kill(self):
        try:
            with open(self.pidfile) as f:
                pids = [int(x) for x in f.read().split()]
        except OSError:
            return
        targets = pids
        for pid in targets:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        for pid in targets:
            for _ in range(50):
                try:
                    with open(f"/proc/{pid}/stat") as f:
                        if f.read().rsplit(")", 1)[1].split()[0] == "Z":
                            break
                except OSError:
                    break
                time.sleep(0.1)

    def restart(self):
        """Kills the server as a crash would and starts it again at the same address."""
        self.kill()
        if self.kind == "pipewire":
            # start-pipewire makes its microphone's FIFO and its private bus afresh.
            for leftover in ("mic.fifo", "runtime/bus"):
                try:
                    os.unlink(os.path.join(self.folder, "srv", leftover))
                except OSError:
                    pass
        self.start()

    def pactl(self, *args, env):
        e = dict(env, **self.env)
        r = subprocess.run(["pactl", *args], env=e, capture_output=True, text=True, timeout=10)
        return r.stdout if r.returncode == 0 else ""

    def route_running(self, env):
        if self.kind == "pipewire":
            # The native backend links nodes of its own; the program's status says.
            return True
        return self.pulse_route_running(env)

    def pulse_route_running(self, env):
        """Whether the program's output and capture streams are on the server, the output
        running (the capture is corked while nothing plays into the program's sink)."""
        streams = {}
        for kind in ("sink-inputs", "source-outputs"):
            block = None
            for line in self.pactl("list", kind, env=env).splitlines():
                s = line.strip()
                if s.startswith("Corked:"):
                    block = {"corked": s.endswith("yes")}
                m = re.match(r'media\.name = "(.*)"', s)
                if m and block is not None:
                    streams[m.group(1)] = not block["corked"]
        return streams.get(OUT_STREAM, False) and CAPTURE_STREAM in streams


# ---------------------------------------------------------------------------------------------
# Clients


def control_handshake(port, client_id, token, label="vornek.control"):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    f = s.makefile("rb")
    challenge = json.loads(f.readline())
    proof = hmac.new(token, f"{challenge['nonce']}:{label}".encode(), hashlib.sha256).hexdigest()
    hello = {"type": "hello", "clientId": client_id, "proof": proof}
    s.sendall((json.dumps(hello) + "\n").encode())
    return s, f


class ScriptedTv(threading.Thread):
    """A control TV that reads everything and sends commands: a state change every few seconds
    (so every reading TV has something to receive while the PCM TVs stop the telemetry) and the
    window share's stop and start."""

    def __init__(self, port, client_id, token, counter):
        super().__init__(daemon=True)
        self.port, self.client_id, self.token, self.counter = port, client_id, token, counter
        self.sock = None
        self.lock = threading.Lock()
        self.latest_state = None
        self.stopped = False

    def send(self, message):
        with self.lock:
            if self.sock:
                try:
                    self.sock.sendall((json.dumps(message) + "\n").encode())
                except OSError:
                    pass

    def run(self):
        while not self.stopped:
            try:
                self.sock, f = control_handshake(self.port, self.client_id, self.token)
                self.sock.settimeout(None)
                for line in f:
                    try:
                        doc = json.loads(line)
                    except ValueError:
                        doc = {}
                    is_state = isinstance(doc, dict) and doc.get("type") == "state"
                    self.counter.add(len(line), 1 if is_state else 0)
                    if is_state:
                        self.latest_state = doc
            except OSError as e:
                self.counter.note = f"reconnected after: {e}"
            if not self.stopped:
                log(f"{self.counter.name}: connection ended; connecting again")
                time.sleep(1)


class MjpegReader(threading.Thread):
    """Reads /live.mjpg and counts bytes and frames (JPEG end markers: 0xFF 0xD9 appears in a
    JPEG only as that marker). Connects again when the stream ends, as a TV does."""

    def __init__(self, url_fn, counter):
        super().__init__(daemon=True)
        self.url_fn, self.counter = url_fn, counter
        self.connects = 0
        self.stopped = False

    def run(self):
        while not self.stopped:
            target = self.url_fn()
            if not target:
                time.sleep(0.5)
                continue
            port, path = target
            try:
                s = socket.create_connection(("127.0.0.1", port), timeout=30)
                s.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
                self.connects += 1
                tail = b""
                while not self.stopped:
                    data = s.recv(65536)
                    if not data:
                        break
                    joined = tail + data
                    self.counter.add(len(data), joined.count(b"\xff\xd9"))
                    tail = data[-1:]
                s.close()
            except OSError:
                pass
            time.sleep(0.5)


class RangedFileClient(threading.Thread):
    """curl asking for random byte ranges of /file, one after another."""

    def __init__(self, url_fn, counter, size_fn):
        super().__init__(daemon=True)
        self.url_fn, self.counter, self.size_fn = url_fn, counter, size_fn
        self.codes = {}
        self.stopped = False

    def run(self):
        rnd = random.Random(7)
        while not self.stopped:
            target = self.url_fn()
            size = self.size_fn()
            if not target or not size:
                time.sleep(0.5)
                continue
            port, path = target
            start = rnd.randrange(0, max(1, size - 1))
            end = min(size - 1, start + rnd.randrange(1, 256 * 1024))
            try:
                r = subprocess.run(["curl", "-s", "-o", "/dev/null", "--max-time", "20",
                                    "-r", f"{start}-{end}", "-w", "%{http_code} %{size_download}",
                                    f"http://127.0.0.1:{port}{path}"],
                                   capture_output=True, text=True, timeout=30)
                code, got = r.stdout.split()
                self.codes[code] = self.codes.get(code, 0) + 1
                ok = code == "206" and int(got) == end - start + 1
                self.counter.add(int(got), 1 if ok else 0)
            except (subprocess.TimeoutExpired, ValueError):
                self.codes["fail"] = self.codes.get("fail", 0) + 1
            time.sleep(0.2)


def read_receiver(proc, counter, state):
    """A vornek-tv --json run: every line counts as received bytes; its "receiver" reports
    carry the audio packets played since the last report."""
    for line in proc.stdout:
        try:
            doc = json.loads(line)
        except ValueError:
            continue
        kind = doc.get("type")
        if kind == "receiver":
            # Frames taken from the network since the last report (float32 stereo: 8 bytes).
            frames = int(doc.get("framesIn", 0))
            got = frames - state.get("frames_in", 0)
            state["frames_in"] = frames
            counter.add(got * 8, got)
            state["last_receiver"] = doc
        elif kind in ("state", "telemetry"):
            counter.add(len(line), 1 if kind == "state" else 0)
        elif kind in ("error", "authorized", "pcmStarted", "pcmStopped"):
            state.setdefault("events", []).append((round(time.monotonic() - T0, 1), kind,
                                                   doc.get("message", "")))

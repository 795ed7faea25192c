#!/usr/bin/env python3
"""The whole program under load for a while, with every peer connected (see program_soak.sh).

Runs the real vornek-eq (window, page, engine, TV companion, video server) on a private sound
server, with paired TV receivers (vornek-tv), a scripted control TV, Motion-JPEG readers, a
ranged file reader (curl) and an MPRIS player (mpv) changing tracks, while the default output
is switched, the sound server restarted and the window share stopped and started.

Prints resident memory, every recovery time, what every reading client received per window,
and any sanitizer report; with --check, exits non-zero when a client starved, the program
died or a sanitizer reported (generous bounds only: the short variant runs in `make test`).
Standard library only.
"""

import argparse
import json
import os
import re
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
import uuid

from soak_clients import (  # noqa: E402  (beside this file)
    Counter,
    MjpegReader,
    Procs,
    RangedFileClient,
    SINKS,
    ScriptedTv,
    SoundServer,
    T0,
    children_rss_kib,
    control_handshake,
    descendants,
    log,
    read_receiver,
    rss_kib,
)

# ---------------------------------------------------------------------------------------------
# The run


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--program", required=True)
    ap.add_argument("--receiver", required=True)
    ap.add_argument("--source-dir", required=True)
    ap.add_argument("--base", required=True, help="an empty private folder")
    ap.add_argument("--seconds", type=float, default=600)
    ap.add_argument("--server", choices=["pulse", "pipewire"], default="pulse")
    ap.add_argument("--pcm-tvs", type=int, default=2)
    ap.add_argument("--mjpeg", type=int, default=4)
    ap.add_argument("--restarts", type=int, default=2)
    ap.add_argument("--switch-every", type=float, default=60)
    ap.add_argument("--track-every", type=float, default=20)
    ap.add_argument("--window", type=float, default=10, help="delivery window, seconds")
    ap.add_argument("--check", action="store_true", help="fail on starvation, crash or report")
    a = ap.parse_args()

    procs = Procs()
    base = a.base
    failures = []
    try:
        run(a, procs, base, failures)
    finally:
        procs.stop_all()
    if a.check and failures:
        print("program_soak: FAILED:\n  " + "\n  ".join(failures))
        return 1
    return 0


def run(a, procs, base, failures):
    for d in ("home", "config/vornek-eq", "data", "runtime", "media", "tvs"):
        os.makedirs(os.path.join(base, d), mode=0o700, exist_ok=True)
    os.chmod(os.path.join(base, "runtime"), 0o700)

    server = SoundServer(a.server, a.source_dir, os.path.join(base, "sound"))
    os.makedirs(server.folder, mode=0o700, exist_ok=True)
    server.start()
    # The receivers play on a server of their own, as a TV box by the TV does: the computer's
    # server restarts do not touch them.
    tv_server = SoundServer("pulse" if shutil.which("pulseaudio") else a.server, a.source_dir,
                            os.path.join(base, "tvsound"))
    os.makedirs(tv_server.folder, mode=0o700, exist_ok=True)
    tv_server.start()

    base_env = {k: v for k, v in os.environ.items()
                if not k.startswith(("PULSE_", "PIPEWIRE_"))}
    sound_env = dict(base_env, **server.env)

    # Media: three short videos for the player (its tracks are local video files, so the
    # program serves the playing one as /file) and a tone for system audio.
    media = os.path.join(base, "media")
    videos = []
    for i, freq in enumerate((330, 440, 550)):
        v = os.path.join(media, f"clip{i + 1}.mp4")
        subprocess.run(["ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i",
                        f"testsrc=size=320x240:rate=25:duration=40", "-f", "lavfi", "-i",
                        f"sine=frequency={freq}:duration=40", "-c:v", "libx264", "-preset",
                        "ultrafast", "-c:a", "aac", "-shortest", "-metadata", f"title=Clip {i + 1}",
                        "-metadata", "artist=Soak", v], check=True)
        videos.append(v)
    tone = os.path.join(media, "tone.wav")
    subprocess.run(["sox", "-n", "-r", "48000", "-c", "2", tone, "synth", "30", "sine", "440",
                    "vol", "0.2"], check=True)

    # Pairings stored beforehand on both sides, as after an approved pairing: the program takes
    # a token map an older version left in its preferences (and moves it to its credential
    # store), each receiver its pairing.json.
    mac_id = str(uuid.uuid4())
    # Every TV holds a control connection and the program serves four: the scripted TV, the
    # PCM TVs, control-only TVs that read, and the one that stops reading.
    if not 1 <= a.pcm_tvs <= 2:
        raise SystemExit("program_soak: --pcm-tvs is 1 or 2 (the program streams to two TVs)")
    n_tvs = 3  # vornek-tv runs besides the scripted TV
    tvs = []
    for i in range(n_tvs + 1):  # and the scripted TV
        tvs.append({"id": str(uuid.uuid4()), "token": secrets.token_bytes(32),
                    "dir": os.path.join(base, "tvs", f"tv{i}")})
    defaults = {"vornek.companion.macId": mac_id, "vornek.diagnostics": True,
                "vornek.companion.pairedTokens": {t["id"]: t["token"].hex() for t in tvs}}
    with open(os.path.join(base, "config", "vornek-eq", "defaults.json"), "w") as f:
        json.dump(defaults, f)
    for t in tvs:
        os.makedirs(t["dir"], mode=0o700)
        path = os.path.join(t["dir"], "pairing.json")
        with open(os.open(path, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
            json.dump({"clientId": t["id"], "tokens": json.dumps({mac_id: t["token"].hex()})}, f)

    prog_env = dict(sound_env, HOME=os.path.join(base, "home"),
                    XDG_CONFIG_HOME=os.path.join(base, "config"),
                    XDG_DATA_HOME=os.path.join(base, "data"),
                    XDG_RUNTIME_DIR=os.path.join(base, "runtime"),
                    WEBKIT_DISABLE_COMPOSITING_MODE="1",
                    WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS="1")
    san_log = os.path.join(base, "sanitizer")
    supp = os.path.join(a.source_dir, "tests", "lsan.supp")
    prog_env["ASAN_OPTIONS"] = f"log_path={san_log}:detect_leaks=1"
    prog_env["LSAN_OPTIONS"] = f"suppressions={supp}"
    prog_env["UBSAN_OPTIONS"] = f"log_path={san_log}:print_stacktrace=1"

    # A window to share that changes all the time, and a window manager as on a desktop.
    if shutil.which("openbox"):
        procs.start(["openbox", "--sm-disable"], env=base_env, stdout=subprocess.DEVNULL,
                    stderr=subprocess.DEVNULL)
    procs.start(["xterm", "-geometry", "100x30", "-title", "Soak Clock", "-e",
                 "top -d 0.5"], env=base_env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    # The player on the session bus, its tracks the three videos; no sound of its own.
    mpv = procs.start(["mpv", "--no-config", "--script=/usr/lib/mpv-mpris/mpris.so", "--ao=null",
                       "--vo=null", "--really-quiet", "--loop-playlist=inf", *videos],
                      env=base_env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    prog_log = open(os.path.join(base, "program.log"), "w")
    program = procs.start([a.program], env=prog_env, stdout=prog_log, stderr=subprocess.STDOUT)
    # System audio: a tone played again whenever the server has dropped it.
    def tone_loop():
        while program.poll() is None and not stop_event.is_set():
            subprocess.run(["paplay", "--client-name=Soak Tone", tone], env=sound_env,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(0.3)

    stop_event = threading.Event()
    threading.Thread(target=tone_loop, daemon=True).start()

    rss = {"start": None}
    diag = os.path.join(base, "runtime", "vornek-eq-diag.txt")

    def diag_running():
        try:
            return " running=true " in open(diag).read()
        except OSError:
            return False

    deadline = time.monotonic() + 120
    while time.monotonic() < deadline and program.poll() is None:
        if diag_running() and server.route_running(base_env):
            break
        time.sleep(0.2)
    else:
        failures.append("the program did not start its route within 120 s")
        print(open(os.path.join(base, "program.log"), errors="replace").read()[-4000:])
        print("diagnostics:", open(diag).read() if os.path.exists(diag) else "none")
        print(server.pactl("list", "sink-inputs", env=base_env))
        return
    rss["start"] = rss_kib(program.pid)
    rss["web_start"] = children_rss_kib(program.pid)
    log(f"program running (pid {program.pid}), RSS {rss['start']} KiB")

    ports = listening_ports(program.pid)
    control, pcm, video = identify_ports(ports, tvs[n_tvs])
    log(f"ports: control {control}, PCM {pcm}, video {video}")

    counters = []
    # The scripted TV first: it sends the commands.
    scripted_counter = Counter("control TV (scripted)", a.window)
    scripted = ScriptedTv(control, tvs[n_tvs]["id"], tvs[n_tvs]["token"], scripted_counter)
    scripted.start()
    counters.append(scripted_counter)
    time.sleep(1)

    def video_info():
        st = scripted.latest_state
        return (st or {}).get("video") or {}

    def video_target(path):
        def fn():
            v = video_info()
            if not v.get("port") or not v.get("token"):
                return None
            return v["port"], f"{path}?t={v['token']}"
        return fn

    # Start the window share (the program's own window is not shared).
    scripted.send({"type": "setVideoSource", "source": "window"})

    receivers = []
    tv_env = dict(base_env, **tv_server.env)
    for i in range(n_tvs):
        audio = i < a.pcm_tvs
        name = f"PCM TV {i + 1}" if audio else ("control TV (stalls)" if i == n_tvs - 1
                                                else "control TV")
        args = [a.receiver, "play", "--json", "--host", "127.0.0.1", "--port", str(control),
                "--pcm-port", str(pcm), "--data-dir", tvs[i]["dir"]]
        if not audio:
            args.append("--no-audio")
        p = procs.start(args, env=tv_env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                        text=True)
        c = Counter(name, a.window)
        st = {}
        threading.Thread(target=read_receiver, args=(p, c, st), daemon=True).start()
        receivers.append((p, c, st, audio))
        counters.append(c)
    stalled = receivers[-1]

    mjpegs = []
    for i in range(a.mjpeg):
        c = Counter(f"MJPEG client {i + 1}", a.window)
        r = MjpegReader(video_target("/live.mjpg"), c)
        r.start()
        mjpegs.append(r)
        counters.append(c)

    def file_size():
        name = video_info().get("fileName")
        path = os.path.join(media, name) if name else None
        return os.path.getsize(path) if path and os.path.exists(path) else None

    fc = Counter("ranged file client (curl)", a.window)
    files = RangedFileClient(video_target("/file"), fc, file_size)
    files.start()
    counters.append(fc)

    # The schedule.
    start = time.monotonic()
    end = start + a.seconds
    events = []
    for k in range(1, int(a.seconds // a.switch_every) + 1):
        events.append((k * a.switch_every, "switch"))
    for k in range(1, a.restarts + 1):
        # Between output switches, so each recovery is measured alone.
        events.append((a.seconds * k / (a.restarts + 1) + a.switch_every / 2, "restart"))
    events.append((a.seconds * 0.45, "share-stop"))
    events.append((a.seconds * 0.5, "share-start"))
    for k in range(1, int(a.seconds // a.track_every) + 1):
        events.append((k * a.track_every - 3, "track"))
    events.append((min(15, a.seconds / 4), "stall"))
    rss_at = min(60, a.seconds / 2)
    rss["early_at"] = rss_at
    events.append((rss_at, "rss-1min"))
    events.sort()
    recoveries = []
    share_gap = [None, None]
    tilt = 0
    next_change = start + 5
    sink_index = 0
    stall_at = stall_closed = None
    next_rss = start + 60
    next_probe = 0
    while time.monotonic() < end:
        now = time.monotonic() - start
        if program.poll() is not None:
            failures.append(f"the program exited ({program.returncode}) after {now:.0f} s")
            break
        if events and events[0][0] <= now:
            _, what = events.pop(0)
            if what == "switch":
                sink_index = (sink_index + 1) % len(SINKS)
                server.pactl("set-default-sink", SINKS[sink_index], env=base_env)
                log(f"default output -> {SINKS[sink_index]}")
            elif what == "restart":
                recoveries.append(restart_and_measure(server, base_env, diag, failures))
                sound_env.update(server.env)
            elif what == "share-stop":
                scripted.send({"type": "stopVideoCapture"})
                share_gap[0] = time.monotonic() - T0
                log("window share stopped")
            elif what == "share-start":
                scripted.send({"type": "setVideoSource", "source": "window"})
                share_gap[1] = time.monotonic() - T0
                log("window share started")
            elif what == "track":
                subprocess.run(["dbus-send", "--session", "--type=method_call",
                                "--dest=org.mpris.MediaPlayer2.mpv", "/org/mpris/MediaPlayer2",
                                "org.mpris.MediaPlayer2.Player.Next"], env=base_env)
            elif what == "stall":
                os.killpg(stalled[0].pid, signal.SIGSTOP)
                stall_at = time.monotonic()
                log("the last control TV stops reading")
            elif what == "rss-1min":
                rss["1min"] = rss_kib(program.pid)
                rss["web_1min"] = children_rss_kib(program.pid)
                log(f"RSS after {rss_at:.0f} s: {rss['1min']} KiB")
        if stall_at is not None and stall_closed is None and time.monotonic() >= next_probe:
            next_probe = time.monotonic() + 5
            if backlog_towards(stalled[0].pid, control) is None:
                stall_closed = time.monotonic() - stall_at
                log(f"the program closed the stalled TV's connection {stall_closed:.0f} s after "
                    "it stopped reading")
        if time.monotonic() >= next_rss:
            rss.setdefault("series", []).append(rss_kib(program.pid))
            next_rss += 60
        if time.monotonic() >= next_change:
            tilt = 0.5 if tilt == 0 else 0
            scripted.send({"type": "setTilt", "tiltDb": tilt})
            next_change += 5
        time.sleep(0.05)
    rss["end"] = rss_kib(program.pid) if program.poll() is None else None
    rss["web_end"] = children_rss_kib(program.pid) if program.poll() is None else None
    end_time = time.monotonic()
    stalled_backlog = backlog_towards(stalled[0].pid, control)
    stop_event.set()
    for r in mjpegs:
        r.stopped = True
    files.stopped = True
    scripted.stopped = True

    # Quit as a desktop session does (SIGTERM), so the sanitizer's exit checks run.
    if program.poll() is None:
        program.send_signal(signal.SIGTERM)
        try:
            program.wait(60)
        except subprocess.TimeoutExpired:
            failures.append("the program did not quit within 60 s of SIGTERM")
            program.kill()
    if program.returncode not in (0, None):
        failures.append(f"the program's exit status was {program.returncode}")

    report(a, rss, recoveries, counters, share_gap, start, end_time, receivers, files, mjpegs,
           failures, base, san_log)
    print("the stalled TV's control connection: " + (
        f"open, {stalled_backlog[0]} bytes unread by the TV, {stalled_backlog[1]} queued on the "
        "program's side" if stalled_backlog is not None
        else "closed by the program"))


def restart_and_measure(server, env, diag, failures):
    t0 = time.monotonic()
    server.restart()
    t_up = time.monotonic()
    t_up_wall = time.time()
    route = None
    diag_at = None
    while time.monotonic() - t_up < 30:
        if route is None and server.route_running(env) and \
                (server.kind == "pulse" or diag_at is not None):
            route = time.monotonic() - t_up
        try:
            # The once-a-second status line, written after the server was back.
            if diag_at is None and os.path.getmtime(diag) > t_up_wall and \
                    " running=true " in open(diag).read():
                diag_at = time.monotonic() - t_up
        except OSError:
            pass
        if route is not None and diag_at is not None:
            break
        time.sleep(0.1)
    r = {"kill_to_up": t_up - t0, "up_to_route": route, "up_to_status": diag_at}
    if route is None:
        failures.append("the route did not run again within 30 s of a sound server restart")
    log(f"sound server restarted in {r['kill_to_up']:.2f} s; route running again "
        f"{'after %.2f s' % route if route is not None else 'NOT within 30 s'}; status line "
        f"running after {'%.2f s' % diag_at if diag_at is not None else '-'}")
    return r


def backlog_towards(pid, server_port):
    """(the TV's Recv-Q, the program's Send-Q) of the connection process `pid` holds to
    `server_port`, or None when there is none."""
    out = subprocess.run(["ss", "-tnpH", "state", "established"], capture_output=True,
                         text=True).stdout
    for line in out.splitlines():
        f = line.split()
        if f"pid={pid}," in line and f[3].endswith(f":{server_port}"):
            client_port = f[2].rsplit(":", 1)[1]
            for other in out.splitlines():
                g = other.split()
                if g[2].endswith(f":{server_port}") and g[3].endswith(f":{client_port}"):
                    return int(f[0]), int(g[1])
    return None


def listening_ports(pid):
    out = subprocess.run(["ss", "-ltnpH"], capture_output=True, text=True).stdout
    ports = []
    for line in out.splitlines():
        if f"pid={pid}," in line:
            ports.append(int(line.split()[3].rsplit(":", 1)[1]))
    return sorted(set(ports))


def identify_ports(ports, tv):
    """Control, PCM and video ports among the program's listeners: the video server answers
    HTTP, the control channel authorises the scripted TV's hello, the PCM one closes on it."""
    control = pcm = video = None
    for p in ports:
        # A request head at once: the video server answers it, the TV channels send their
        # challenge first (and drop the connection on the head).
        s = socket.create_connection(("127.0.0.1", p), timeout=30)
        s.sendall(b"HEAD / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        try:
            first = s.recv(4096)
        except OSError:
            first = b""
        s.close()
        if first.startswith(b"HTTP/"):
            video = p
            continue
        try:
            s, f = control_handshake(p, tv["id"], tv["token"])
            s.settimeout(5)
            reply = f.readline()
            s.close()
        except OSError:
            reply = b""
        if b"authOK" in reply:
            control = p
        else:
            pcm = p
    if not (control and pcm and video):
        raise SystemExit(f"program_soak: cannot tell the program's ports apart: {ports}")
    return control, pcm, video


def report(a, rss, recoveries, counters, share_gap, start, end_time, receivers, files, mjpegs,
           failures, base, san_log):
    print("\n=== program soak: %s, %.0f s, load average %s ===" % (
        a.server, a.seconds, " ".join(open("/proc/loadavg").read().split()[:3])))
    s, m, e = rss.get("start"), rss.get("1min"), rss.get("end")
    print(f"resident memory: start {s} KiB, after {rss['early_at']:.0f} s {m} KiB, end {e} KiB",
          end="")
    if m and e:
        growth = (e - m) * 100.0 / m
        print(f" ({growth:+.1f} % since then; goal within +5 %)")
    else:
        print()
    if rss.get("series"):
        print(f"  each minute: {' '.join(str(x) for x in rss['series'])} KiB")
    print("  its child processes (WebKit's web and network processes, the tap guard): "
          f"start {rss.get('web_start')} KiB, after {rss['early_at']:.0f} s "
          f"{rss.get('web_1min')} KiB, end {rss.get('web_end')} KiB")
    for i, r in enumerate(recoveries, 1):
        up = r["up_to_route"]
        st = r["up_to_status"]
        print(f"recovery {i}: server killed and started again in {r['kill_to_up']:.2f} s; route "
              f"running {'%.2f s' % up if up is not None else 'never'} after the server was up "
              f"(goal <= 4 s), {'%.2f s' % (up + r['kill_to_up']) if up is not None else '-'} "
              f"after the kill; the program's once-a-second status line said running "
              f"{'%.2f s' % st if st is not None else 'never'} after the server was up")
    # Whole windows only, from the first with every client to the end of the schedule.
    first = int((start - T0) // a.window) + 1
    last = int((end_time - T0) // a.window)
    # Windows mostly spent with the share stopped (the capture may take a few seconds to
    # deliver again after it restarts) may go without frames; in a short run none is.
    gap = []
    if share_gap[0] and share_gap[1]:
        lo, hi = share_gap[0], share_gap[1] + 5
        for b in range(int(lo // a.window), int(hi // a.window) + 1):
            covered = min(hi, (b + 1) * a.window) - max(lo, b * a.window)
            if covered >= a.window / 2:
                gap.append(b)
    print(f"delivery per {a.window:.0f} s window (windows {first}..{last - 1}; the MJPEG "
          f"windows mostly spent with the share stopped, {gap}, are not counted as starved):")
    for c in counters:
        stalled_tv = c.name.endswith("(stalls)")
        starved = []
        items = []
        for b in range(first, last):
            got = c.bins.get(b, [0, 0])
            items.append(got[1])
            if stalled_tv:
                continue
            if got[1] == 0 and not (c.name.startswith("MJPEG") and b in gap):
                starved.append(b)
        per = "items"
        if c.name.startswith("PCM"):
            per = "frames"
        elif c.name.startswith("MJPEG"):
            per = "frames"
        elif c.name.startswith("ranged"):
            per = "full ranges"
        elif c.name.startswith("control"):
            per = "state documents"
        lo = min(items) if items else 0
        hi = max(items) if items else 0
        realtime = ""
        if per == "frames" and c.name.startswith("PCM"):
            realtime = f" ({lo * 100.0 / (48000 * a.window):.0f} % of real time at the lowest)"
        print(f"  {c.name:28s} {c.total_bytes / 1e6:9.2f} MB {c.total_items:7d} {per}; "
              f"per window min {lo} max {hi}{realtime}"
              + (f"; STARVED in windows {starved}" if starved else "")
              + (" (stopped reading on purpose)" if stalled_tv else ""))
        if starved:
            failures.append(f"{c.name} received nothing in windows {starved}")
    for p, c, st, audio in receivers:
        last_r = st.get("last_receiver")
        if audio and last_r:
            print(f"  {c.name}: underruns {last_r['underruns']} skips {last_r['skips']} "
                  f"latency median {last_r['latencyMs']['median']:.0f} ms")
        ev = [x for x in st.get("events", []) if x[1] == "error"]
        if ev:
            print(f"  {c.name} errors: {ev}")
    print(f"  file client answers: {files.codes}; MJPEG connections: "
          f"{[r.connects for r in mjpegs]}")
    # A log with only the summary of suppressions used is no finding.
    reports = [f for f in os.listdir(base) if f.startswith("sanitizer") and re.search(
        r"ERROR: \w+Sanitizer|runtime error:|WARNING: \w+Sanitizer",
        open(os.path.join(base, f), errors="replace").read())]
    if reports:
        for f in reports:
            text = open(os.path.join(base, f), errors="replace").read()
            print(f"sanitizer report {f}:\n{text[:6000]}")
        failures.append(f"sanitizer reports: {reports}")
    else:
        print("sanitizer reports: none")
    for f in failures:
        print("problem:", f)


if __name__ == "__main__":
    sys.exit(main())

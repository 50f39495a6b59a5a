"""The seeded soak runner: the real helper (and `tandrel`, where a person would use it) against
the emulator with faults drawn from a seed, checked by invariants.py after every phase.

A run: an emulator, a seeded tree of files, one helper process (resources sampled between
rounds), and per round: several upload jobs at once into folders of their own (one of them may
be canceled), the folders downloaded back job by job under each conflict rule in turn
(keep-both into an empty folder, keep-both again, skip and overwrite after some local files
changed), and a conform download through `tandrel` of names the round uploaded plus one that
does not exist. A chaos thread changes bandwidth, proxy and job order and expires URLs and
tokens meanwhile. Then every scenario_*.py module beside this one runs with the same seed.

Each run yields a dict of figures; `main` prints them as JSON lines and a Markdown table.
"""

import argparse
import glob
import importlib.util
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tools", "emulator"))
sys.path.insert(0, HERE)

from client import Emulator  # noqa: E402
import invariants as inv  # noqa: E402
from faultplan import FaultPlan  # noqa: E402
from workload import Chaos, Proxy, Session, Tree  # noqa: E402

# Sizes of a run. Short: a CI run of about three minutes; long: a tree of well over a thousand
# files (with its folders, uploads and four downloads each about ten thousand file transfers),
# one of a few hundred MiB.
PROFILES = {
    "short": {"files": 100, "max_size": 24 << 20, "big_share": 0.07, "large": 0, "rounds": 2,
              "job_timeout": 600},
    "long": {"files": 1500, "max_size": 48 << 20, "big_share": 0.015, "large": 1, "rounds": 2,
             "job_timeout": 3600},
}
UPLOAD_JOBS = 3
STALL_SECONDS = 2
# Peak resident memory of the helper, whatever the number and size of files. Sanitizer builds
# keep shadow memory and quarantines, hence their own bound.
RSS_BOUND = {"": 256 << 20, "asan": 1536 << 20, "tsan": 1536 << 20}
# What the chaos thread does as a host would: counted apart from the faults.
# Job-log reasons of a conform whose folder could not be searched.
UNSEARCHABLE = ("Could not read the folder tree to search: ", "Could not read the folder to search: ")
HOST_ACTIONS = ("job_canceled", "job_reordered", "bandwidth_changed", "proxy_changed")


class Run:
    def __init__(self, seed, helper_bin, cli_bin, workdir, profile, sanitizer, fault_scale,
                 open_findings=False):
        self.seed = seed
        self.rng = random.Random(seed)
        self.helper_bin, self.cli_bin = helper_bin, cli_bin
        self.workdir = workdir
        self.profile = PROFILES[profile]
        self.sanitizer = sanitizer
        self.plan = FaultPlan(seed, scale=fault_scale, stall_seconds=STALL_SECONDS,
                              open_findings=open_findings)
        self.v = inv.Violations()
        self.figures = {"seed": seed, "files": 0, "bytes": 0, "faults": {}, "restarts": 0,
                        "bad_inputs": 0, "lost": 0, "failed_reported": 0, "canceled": 0}
        self.state = os.path.join(workdir, "state")
        self.logs = os.path.join(workdir, "logs")
        os.makedirs(self.logs)

    # ----- the run --------------------------------------------------------------------------
    def run(self, emu):
        emu.settings(assembly_delay=0.05)
        account = emu.account()
        team = emu.team(account_id=account["id"])
        self.project = emu.project(name="Soak", team_id=team["id"])
        self.account_id = account["id"]
        self.emu = emu
        self.tree = Tree(self.rng, os.path.join(self.workdir, "src"), self.profile["files"],
                         self.profile["max_size"], self.profile["large"],
                         self.profile["big_share"])
        self.proxy = Proxy(os.path.join(self.workdir, "proxy.log"))
        try:
            self._rounds()
        finally:
            self.proxy.stop()
        counts = self._fault_counts()
        self.figures["faults"] = {k: n for k, n in counts.items() if k not in HOST_ACTIONS}
        self.figures["host_actions"] = {k: n for k, n in counts.items() if k in HOST_ACTIONS}
        self.figures["lost"] = len(self.v.items)
        try:
            self.v.raise_if_any()
        except AssertionError as e:
            e.figures = self.figures  # a failed run still tells what it did
            raise
        return self.figures

    def env(self):
        env = dict(self.emu.env())
        env.update({"TANDREL_TEST_UPLOAD_TIME_SCALE": "0.05",
                    "TANDREL_TEST_STALL_SECONDS": str(STALL_SECONDS),
                    "TANDREL_STATE_DIR": self.state})
        return env

    def _rounds(self):
        authz, refresh = self.emu.tokens()
        self.session = Session(self.helper_bin, self.env(), {})
        self.session.send("credentials", {"token": authz, "refreshToken": refresh})
        self.plan.install(self.emu)
        self.chaos_done = {}
        samples = [inv.sample_process(self.session.pid, "at start")]
        try:
            for n in range(self.profile["rounds"]):
                folders = self._upload_round(n)
                self._download_round(n, folders)
                self._conform_round(n, folders)
                time.sleep(1)  # connections and tasks of the round wind down
                samples.append(inv.sample_process(self.session.pid, "after round %d" % n))
                if n == 0:
                    samples.append(inv.sample_at_rest(self.session.pid, "at rest after round 0"))
            samples.append(inv.sample_at_rest(self.session.pid, "at rest at the end"))
        finally:
            pid = self.session.pid
            status = self.session.close()
            # What the host saw, for a failed run's post-mortem.
            with open(os.path.join(self.workdir, "events.jsonl"), "w", encoding="utf-8") as f:
                for e in self.session.snapshot():
                    f.write(json.dumps(e, ensure_ascii=False) + "\n")
        if status != 3:
            self.v.add("the helper exited with %s at the end of its input, not 3" % status)
        inv.check_resources(self.v, samples, RSS_BOUND[self.sanitizer])
        inv.check_process_gone(self.v, pid, self.helper_bin, self.state)
        self.figures["peak_rss_mib"] = max(s.peak_rss for s in samples) >> 20 if samples else None
        self.figures["resources"] = [s._asdict() for s in samples]

    def _chaos(self, transfer_type, jobs, cancel):
        chaos = Chaos(self.rng, self.session, self.emu, self.plan, self.proxy, transfer_type,
                      jobs, cancel)
        chaos.start()
        return chaos

    def _end_chaos(self, chaos):
        chaos.stop()
        for kind, n in chaos.done.items():
            self.chaos_done[kind] = self.chaos_done.get(kind, 0) + n

    def _wait(self, jobs):
        left = self.session.wait_jobs(jobs, self.profile["job_timeout"])
        for job in sorted(left):
            self.v.add("job %s did not end within %d s" % (job, self.profile["job_timeout"]))

    def _outcome(self, job_id, log_path):
        events = self.session.snapshot()
        out = inv.JobOutcome.from_events(job_id, events, log_path)
        inv.check_final_progress(self.v, out)
        if self.session.refused(job_id):
            out.refused = True
            self.figures["refused_jobs"] = self.figures.get("refused_jobs", 0) + 1
            inv.check_refused(self.v, out, [e["data"] for e in events if e["type"] == "message"])
        return out

    def _count(self, out, expected):
        for item in out.items.values():
            if item["state"] in inv.DONE_STATES:
                self.figures["bytes"] += item.get("size", 0)
            elif item["state"] == "error":
                self.figures["failed_reported"] += 1
            elif item["state"] == "canceled":
                self.figures["canceled"] += 1
        self.figures["files"] += len(expected)

    # ----- uploads --------------------------------------------------------------------------
    def _upload_round(self, n):
        """Several upload jobs at once, each into a folder of its own; returns {job: folder}."""
        round_folder = self.emu.folder(self.project["root_asset_id"], "round %d" % n)["id"]
        tops = self.tree.top_level()
        self.rng.shuffle(tops)
        groups = [tops[i::UPLOAD_JOBS] for i in range(UPLOAD_JOBS)]
        jobs = {}
        for i, paths in enumerate(groups):
            if not paths:
                continue
            job = "up-%d-%d" % (n, i)
            jobs[job] = (self.emu.folder(round_folder, job)["id"], paths)
        cancel = self.rng.choice(sorted(jobs)) if self.rng.random() < 0.5 else None
        chaos = self._chaos("upload", jobs, cancel)
        for job, (folder, paths) in jobs.items():
            self.session.upload(job, paths, folder, self.logs)
        self._wait(jobs)
        # An upload that could not start says "Please try again": the host does, once.
        again = {job + "-again": jobs[job] for job in sorted(jobs) if self.session.refused(job)}
        for job, (folder, paths) in again.items():
            self.session.upload(job, paths, folder, self.logs)
        self._wait(again)
        self._end_chaos(chaos)
        self.emu.wait_idle(120)
        assets = self.emu.assets(self.project["id"])
        for job in jobs:
            out = self._outcome(job, self.session.log_path(job, self.logs))
            if job + "-again" in again:
                continue  # its files are the retry's
            folder, paths = jobs[job]
            sources = {p: inv.digest_of(p) for p in self.tree.under(paths)}
            inv.check_upload(self.v, out, sources, assets, folder)
            self._count(out, sources)
        for job, (folder, paths) in again.items():
            out = self._outcome(job, self.session.log_path(job, self.logs))
            sources = {p: inv.digest_of(p) for p in self.tree.under(paths)}
            inv.check_upload(self.v, out, sources, assets, folder)
            self._count(out, sources)
        return {job: folder for job, (folder, _) in jobs.items()}

    # ----- downloads ------------------------------------------------------------------------
    def _expected(self, folder_id):
        """{asset id: Digest} of the stored files under a folder of the service."""
        assets = self.emu.assets(self.project["id"])
        return {a["id"]: inv.Digest(a["object"]["size"], a["object"]["xx_hash"])
                for a in inv.files_under(assets, folder_id) if a["object"] is not None}

    def _download_round(self, n, folders):
        dests = {job: os.path.join(self.workdir, "down-%d" % n, job) for job in folders}
        for dest in dests.values():
            os.makedirs(dest)
        for k, rule in enumerate(("keep-both", "keep-both", "skip", "overwrite")):
            if rule in ("skip", "overwrite"):
                self._change_some(dests.values())
            self.session.send("update-conflict-setting", rule)
            before = {job: inv.snapshot(dest) for job, dest in dests.items()}
            jobs = {}
            for job, folder in folders.items():
                down = "down-%d-%d-%s-%s" % (n, k, rule, job)
                jobs[down] = (job, folder)
            cancel = self.rng.choice(sorted(jobs)) if self.rng.random() < 0.25 else None
            chaos = self._chaos("download", jobs, cancel)
            for down, (job, folder) in jobs.items():
                self.session.download(down, [folder], dests[job], self.logs)
            self._wait(jobs)
            self._end_chaos(chaos)
            for down, (job, folder) in jobs.items():
                out = self._outcome(down, self.session.log_path(down, self.logs))
                expected = self._expected(folder)
                # An overwrite removes the old folder before it is made again (an open
                # finding: docs/RELIABILITY.md); with open findings asked for, it counts.
                removed_ok = rule == "overwrite" and not self.plan.open_findings
                inv.check_download(self.v, out, expected, before[job], dests[job], removed_ok,
                                   inv.ancestors_of(self.emu.assets(self.project["id"])))
                inv.check_no_partials(self.v, dests[job])
                self._count(out, expected)

    def _change_some(self, dests):
        """A few downloaded files changed locally: some keep their size, some do not."""
        for dest in sorted(dests):
            files = sorted(inv.snapshot(dest))
            for path in self.rng.sample(files, min(3, len(files))):
                size = os.path.getsize(path)
                with open(path, "r+b" if size else "wb") as f:
                    if size and self.rng.random() < 0.5:
                        f.write(b"\xff")           # same size, other bytes
                    else:
                        f.seek(0, os.SEEK_END)
                        f.write(b"grown")

    # ----- conform --------------------------------------------------------------------------
    def _conform_round(self, n, folders):
        """`tandrel conform` of some names this round uploaded, and one that does not exist."""
        assets = self.emu.assets(self.project["id"])
        round_folder = next(a["parent_id"] for a in assets if a["id"] in folders.values())
        # Names an edit list can carry: no colon (a clip name's colons are time-code
        # separators, dropped by the reader) and no space at either end.
        files = [a for a in inv.files_under(assets, round_folder) if a["object"] is not None
                 and a["name"] == a["name"].strip() and ":" not in a["name"]]
        chosen = self.rng.sample(files, min(8, len(files)))
        edl = os.path.join(self.workdir, "round %d.edl" % n)
        with open(edl, "w", encoding="utf-8") as f:
            f.write("TITLE: SOAK %d\nFCM: NON-DROP FRAME\n\n" % n)
            names = [a["name"] for a in chosen] + ["never uploaded %d.mov" % n]
            for i, name in enumerate(names):
                f.write("%03d  AX       V     C        00:00:00:00 00:00:01:00 01:00:00:00 "
                        "01:00:01:00\n* FROM CLIP NAME: %s\n\n" % (i + 1, name))
        dest = os.path.join(self.workdir, "conform-%d" % n)
        logs = os.path.join(self.logs, "conform-%d" % n)
        os.makedirs(dest)
        os.makedirs(logs)
        authz, refresh = self.emu.tokens()
        env = dict(self.env(), TANDREL_TOKEN=authz, TANDREL_REFRESH_TOKEN=refresh)
        proc = subprocess.run([self.cli_bin, "--helper", self.helper_bin, "conform", edl,
                               "--folder", round_folder, "--account", self.account_id,
                               "--to", dest, "--json", "--log-dir", logs],
                              env=env, stdin=subprocess.DEVNULL, capture_output=True,
                              timeout=self.profile["job_timeout"])
        events = []
        for line in proc.stdout.decode("utf-8", "replace").splitlines():
            try:
                events.append(json.loads(line))
            except ValueError:
                continue
        jobs = {e["data"]["jobId"] for e in events if e["type"] == "job-progress"}
        if len(jobs) != 1 or proc.returncode not in (0, 1):
            self.v.add("tandrel conform exited %d with jobs %s: %s" % (
                proc.returncode, sorted(jobs), proc.stderr.decode("utf-8", "replace")[-2000:]))
            return
        job = jobs.pop()
        log = sorted(glob.glob(os.path.join(logs, "*.log")))
        out = inv.JobOutcome.from_events(job, events, log[0] if len(log) == 1 else None)
        inv.check_final_progress(self.v, out)
        missing = [k for k in out.items if k.startswith("failed-")]
        if out.log_text and any(reason in out.log_text for reason in UNSEARCHABLE):
            # The folder could not be searched (a spoiled listing): nothing is downloaded and
            # every name is one failed item whose reason the job log gives.
            inv.check_download(self.v, out, {}, {}, dest)
            inv.check_no_partials(self.v, dest)
            if len(missing) != len(names) or any(out.items[k]["state"] != "error"
                                                 for k in missing):
                self.v.add("conform %s: a folder that could not be searched did not fail every "
                           "name: %s" % (job, {k: out.items[k]["state"] for k in out.items}))
            self._count(out, {})
            return
        expected = {a["id"]: inv.Digest(a["object"]["size"], a["object"]["xx_hash"])
                    for a in chosen}
        inv.check_download(self.v, out, expected, {}, dest)
        inv.check_no_partials(self.v, dest)
        if len(missing) != 1 or out.items[missing[0]]["state"] != "error":
            self.v.add("conform %s: the name never uploaded is not one failed item: %s" % (
                job, {k: out.items[k]["state"] for k in missing}))
        elif not out.logged_failure(out.items[missing[0]]["path"]):
            self.v.add("conform %s: the missing name's failure is not in the job log" % job)
        self._count(out, expected)

    def _fault_counts(self):
        counts = FaultPlan.counts(self.emu, self.plan.kinds)
        counts.update(self.chaos_done)
        return {k: v for k, v in sorted(counts.items()) if v}


def run_one(seed, helper_bin, cli_bin, workdir, profile="short", sanitizer="", fault_scale=1.0,
            files=None, open_findings=False, rounds=None):
    """One seeded run in `workdir`; the figures, or AssertionError on a broken invariant."""
    with Emulator() as emu:
        run = Run(seed, helper_bin, cli_bin, workdir, profile, sanitizer, fault_scale,
                  open_findings)
        if files:
            run.profile = dict(run.profile, files=files)
        if rounds:
            run.profile = dict(run.profile, rounds=rounds)
        return run.run(emu)


def scenario_modules():
    out = []
    for path in sorted(glob.glob(os.path.join(HERE, "scenario_*.py"))):
        name = os.path.splitext(os.path.basename(path))[0]
        found = importlib.util.spec_from_file_location(name, path)
        module = importlib.util.module_from_spec(found)
        found.loader.exec_module(module)
        if callable(getattr(module, "run", None)):
            out.append((name, module))
    return out


def run_all(seed, args, record):
    """The runner's own run and every scenario with one seed; calls record(name, figures or
    error) for each."""
    ok = True
    runs = [("faults", lambda workdir: run_one(seed, args.helper, args.cli, workdir,
                                               args.profile, args.sanitizer, args.fault_scale,
                                               args.files, args.open_findings, args.rounds))]
    if not args.no_scenarios:
        long = args.profile == "long"
        for name, module in scenario_modules():
            # A scenario that shows a fault not yet mended runs only when open findings are asked
            # for, as the runner's own open findings do.
            if getattr(module, "OPEN_FINDING", None) and not args.open_findings:
                continue
            runs.append((name, lambda workdir, m=module: m.run(seed, args.helper, workdir,
                                                               long=long)))
    for name, fn in runs:
        workdir = tempfile.mkdtemp(prefix="tandrel-faultrun-%s-%d-" % (name, seed))
        started = time.monotonic()
        try:
            figures = fn(workdir)
            error = None
        except AssertionError as e:
            figures, error = getattr(e, "figures", {}), str(e)
        except Exception:
            figures, error = {}, traceback.format_exc()
        figures = dict(figures or {}, seconds=round(time.monotonic() - started, 1))
        record(name, seed, figures, error)
        if error is None or not args.keep:
            shutil.rmtree(workdir, ignore_errors=True)
        else:
            print("kept %s" % workdir, file=sys.stderr)
        ok = ok and error is None
    return ok


def table(rows):
    """Markdown table of recorded runs."""
    head = ("| run | seed | minutes | files | bytes | faults injected | faults survived | "
            "host actions | restarts | bad inputs | lost | result |\n"
            "|---|---|---|---|---|---|---|---|---|---|---|---|")
    lines = [head]
    for r in rows:
        f = r["figures"]
        every = dict(f.get("faults") or {}, **(f.get("host_actions") or {}))
        faults = {k: n for k, n in every.items() if k not in HOST_ACTIONS}
        actions = {k: n for k, n in every.items() if k in HOST_ACTIONS}
        total = sum(faults.values())
        lines.append("| %s | %d | %.1f | %s | %s | %s | %s | %s | %s | %s | %s | %s |" % (
            r["name"], r["seed"], f.get("seconds", 0) / 60, f.get("files", "-"),
            f.get("bytes", "-"),
            "%d: %s" % (total, ", ".join("%s %d" % kv for kv in sorted(faults.items()))),
            total if r["error"] is None else "-",
            ", ".join("%s %d" % kv for kv in sorted(actions.items())) or "0",
            f.get("restarts", 0), f.get("bad_inputs", 0), f.get("lost", "-"),
            "ok" if r["error"] is None else "FAILED"))
    return "\n".join(lines)


def main(argv=None):
    p = argparse.ArgumentParser(prog="tests/soak/run", description=__doc__.split("\n\n")[0])
    p.add_argument("--long", dest="profile", action="store_const", const="long", default="short",
                   help="the long run: bigger trees, runs repeated until --minutes have passed")
    p.add_argument("--seed", type=int, help="the first seed (default: drawn and printed)")
    p.add_argument("--runs", type=int, default=1, help="runs of the short profile (seeds go up)")
    p.add_argument("--minutes", type=float, default=30, help="--long: keep running this long")
    p.add_argument("--helper", default=os.path.join(ROOT, "build", "src", "tandrel-transfer"))
    p.add_argument("--cli", default=None, help="tandrel (default: beside the helper)")
    p.add_argument("--sanitizer", choices=("", "asan", "tsan"), default="",
                   help="the helper is a sanitizer build (its memory bound is larger)")
    p.add_argument("--fault-scale", type=float, default=1.0, help="multiplies every fault rate")
    p.add_argument("--files", type=int, help="files in the tree (default: the profile's)")
    p.add_argument("--rounds", type=int, help="rounds in one helper (default: the profile's)")
    p.add_argument("--open-findings", action="store_true",
                   help="also the faults of findings still open (docs/RELIABILITY.md)")
    p.add_argument("--no-scenarios", action="store_true", help="only the runner's own run")
    p.add_argument("--keep", action="store_true", help="keep the folders of failed runs")
    p.add_argument("--out", help="append each run's figures to this file as JSON lines")
    p.add_argument("--table", metavar="JSONL", help="only print the table of a figures file")
    args = p.parse_args(argv)
    if args.table:
        with open(args.table, encoding="utf-8") as f:
            print(table([json.loads(line) for line in f if line.strip()]))
        return 0
    args.helper = os.path.abspath(args.helper)
    args.cli = os.path.abspath(args.cli or os.path.join(os.path.dirname(args.helper), "tandrel"))
    seed = args.seed if args.seed is not None else random.SystemRandom().randrange(1, 1 << 31)
    rows = []

    def record(name, seed, figures, error):
        row = {"name": name, "seed": seed, "profile": args.profile, "figures": figures,
               "error": error, "command": reproduce(args, seed)}
        rows.append(row)
        line = json.dumps(row, ensure_ascii=False)
        print(line, flush=True)
        if args.out:
            with open(args.out, "a", encoding="utf-8") as f:
                f.write(line + "\n")
        if error:
            print("FAILED %s seed %d: %s\nreproduce: %s" % (name, seed, error, row["command"]),
                  file=sys.stderr, flush=True)

    ok = True
    started = time.monotonic()
    n = 0
    while True:
        ok = run_all(seed + n, args, record) and ok
        n += 1
        if args.profile == "long":
            if time.monotonic() - started >= args.minutes * 60:
                break
        elif n >= args.runs:
            break
    print(table(rows))
    return 0 if ok else 1


def reproduce(args, seed):
    cmd = ["tests/soak/run"] + (["--long"] if args.profile == "long" else []) + \
        ["--seed", str(seed), "--helper", os.path.relpath(args.helper, ROOT)]
    if args.sanitizer:
        cmd += ["--sanitizer", args.sanitizer]
    if args.fault_scale != 1.0:
        cmd += ["--fault-scale", str(args.fault_scale)]
    if args.files:
        cmd += ["--files", str(args.files)]
    if args.open_findings:
        cmd.append("--open-findings")
    if args.rounds:
        cmd += ["--rounds", str(args.rounds)]
    if args.profile == "long":
        cmd += ["--minutes", "0"]
    return " ".join(cmd)


if __name__ == "__main__":
    sys.exit(main())

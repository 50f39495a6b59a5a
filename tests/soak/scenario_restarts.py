"""Restarts: the helper is killed with SIGKILL at seeded moments of a download and of an upload,
and the host issues the same command to a new helper each time. With resuming on (the default)
the last run ends with every file verified and byte-identical, one asset per file and folder at
the service, no numbered copies and no partial files. The helpers of scenario_resume_off run
with resuming off."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from scenario_common import MiB, Run, main

TIME_SCALE = {"TANDREL_TEST_UPLOAD_TIME_SCALE": "0.05"}
RATE = 3 * MiB  # storage bytes per second: slow enough to be killed mid-way


def sizes(long):
    small = [1, 40000, 300000, 2 * MiB]
    return small + ([21 * MiB, 9 * MiB] if long else [5 * MiB])


def kills(run):
    """The seeded moments of the kills, as shares of the bytes a run has left to move."""
    return [run.rng.uniform(0.05, 0.8) for _ in range(4 if run.long else 1)]


def kill_at(host, job, total, share):
    """Kills the helper once `share` of the bytes its job had left have moved; returns False
    when the job ended first (nothing is left to resume)."""
    if not host.until_moved(job, total, share):
        return False
    host.kill()
    return True


def download_with_kills(run, resume):
    """A seeded tree at the service, downloaded by helpers killed at seeded moments, then by
    one that runs to the end. Returns (destination, expected tree, last host, job ID)."""
    src = os.path.join(run.workdir, "dl-src-%s" % resume)
    tree = run.make_tree(src, 14 if run.long else 6, sizes(run.long))
    parent = run.emu.folder(run.root, "dl-%s" % resume)["id"]
    top = run.seed_service(tree, parent)
    dest = os.path.join(run.workdir, "dl-dest-%s" % resume)
    os.makedirs(dest)
    prefs = {} if resume else {"resume": False}
    request = {"destination": dest, "assetIds": top}
    run.emu.bandwidth(RATE)
    total = sum(os.path.getsize(p) for p in tree.values())
    for n, share in enumerate(kills(run)):
        host = run.host(prefs)
        job = "dl-%d" % n
        answer = host.request("download-assets", job, request)
        assert answer["error"] is None, answer
        if not kill_at(host, job, total, share):
            return dest, tree, host, job
    host = run.host(prefs)
    host.request("download-assets", "dl-last", request)
    return dest, tree, host, "dl-last"


def upload_with_kills(run, resume):
    """A seeded local tree uploaded by helpers killed at seeded moments, then by one that runs
    to the end. Returns (expected {path below the folder: local path}, folder ID, last host,
    job ID, log path)."""
    src = os.path.join(run.workdir, "up-src-%s" % resume)
    tree = run.make_tree(src, 14 if run.long else 6, sizes(run.long))
    folder = run.emu.folder(run.root, "up-%s" % resume)["id"]
    paths = sorted({os.path.join(src, rel.split(os.sep)[0]) for rel in tree})
    request = {"folderAssetId": folder, "paths": paths,
               "logFolderPath": os.path.join(run.workdir, "logs")}
    os.makedirs(request["logFolderPath"], exist_ok=True)
    prefs = {} if resume else {"resume": False}
    run.emu.bandwidth(RATE)
    total = sum(os.path.getsize(p) for p in tree.values())
    for n, share in enumerate(kills(run)):
        host = run.host(prefs, TIME_SCALE)
        job = "up-%d" % n
        answer = host.request("upload-paths", job, request)
        assert answer["error"] is None, answer
        if not kill_at(host, job, total, share):
            return tree, folder, host, job, answer.get("logPath")
    host = run.host(prefs, TIME_SCALE)
    answer = host.request("upload-paths", "up-last", request)
    return tree, folder, host, "up-last", answer.get("logPath")


def resumed(run):
    dest, tree, host, job = download_with_kills(run, True)
    final, states = run.check_job(host, job)
    assert final["isComplete"] and final["stats"]["verified"] == len(tree), final
    run.count(run.check_download(dest, tree, states))
    run.check_no_partials(dest)
    run.check_open_files(host, dest)
    run.end_host(host)

    tree, folder, host, job, log = upload_with_kills(run, True)
    final, states = run.check_job(host, job, log)
    assert final["isComplete"] and final["stats"]["verified"] == len(tree), final
    run.check_uploaded(tree, states, folder)
    run.count(tree.values())
    run.check_open_files(host, os.path.dirname(next(iter(tree.values()))))
    run.end_host(host)
    run.check_journals_gone()


def run(seed, helper_bin, workdir, long=False):
    with Run(seed, helper_bin, workdir, long) as r:
        resumed(r)
        r.fault("kill", r.figures["restarts"])
        return r.figures


if __name__ == "__main__":
    main(run)

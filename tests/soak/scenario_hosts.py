"""Hosts that misbehave: one that stops reading standard output for a while and then reads on
(the helper must neither lose an event nor stop taking commands), and one that closes standard
input mid-job (the helper finishes its clean-ups and exits with status 3; the same commands to
a new helper then finish the work)."""

import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from scenario_common import MiB, Run, main, read

TIME_SCALE = {"TANDREL_TEST_UPLOAD_TIME_SCALE": "0.05"}


def stalled_reader(run):
    """Many small files make more events than a pipe holds; the host stops reading right
    after the response and sends a second command while its output waits."""
    files = 120 if run.long else 50
    src = os.path.join(run.workdir, "stall-src")
    tree = run.make_tree(src, files, [1, 3000, 20000])
    parent = run.emu.folder(run.root, "stall-dl")["id"]
    top = run.seed_service(tree, parent)
    up_src = os.path.join(run.workdir, "stall-up")
    up_tree = run.make_tree(up_src, files // 5, [1, 5000])
    up_folder = run.emu.folder(run.root, "stall-up")["id"]
    dest = os.path.join(run.workdir, "stall-dest")
    os.makedirs(dest)
    run.emu.bandwidth(0)
    host = run.host(env=TIME_SCALE)
    for hold in range(3 if run.long else 1):
        job = "stall-%d" % hold
        host.request("download-assets", job, {"destination": dest, "assetIds": top})
        host.hold_output(run.rng.uniform(2, 4))
        if hold == 0:
            # Written while the helper's output is held back; read only once the host reads
            # again.
            host.send("upload-paths", {"responseEvent": "done-up", "data": {
                "jobId": "up", "folderAssetId": up_folder,
                "paths": sorted({os.path.join(up_src, r.split(os.sep)[0]) for r in up_tree}),
                "logFolderPath": run.workdir}})
        final, states = run.check_job(host, job)
        assert final["isComplete"] and final["stats"]["verified"] == files, final
        expected = tree if hold == 0 else {}
        if hold == 0:
            run.count(run.check_download(dest, expected, states))
        else:  # later rounds land as numbered copies beside the first ("keep-both")
            assert len(states) == files and set(states.values()) == {"verified"}, states
            for path in states:
                assert os.path.getsize(path) in (1, 3000, 20000), path
        run.fault("held-output")
    final, states = run.check_job(host, "up")
    assert final["stats"]["verified"] == len(up_tree), final
    run.check_uploaded(up_tree, states, up_folder)
    run.count(up_tree.values())
    run.check_no_partials(dest)
    run.check_open_files(host, dest, up_src)
    run.end_host(host)


def closed_input(run):
    """Standard input ends while a download and two uploads run, one of them canceled just
    before: the helper exits 3 within its 30 s of clean-ups, the canceled upload leaves no
    asset of an unfinished file, and the same commands to a new helper finish the rest."""
    src = os.path.join(run.workdir, "eof-src")
    tree = run.make_tree(src, 6, [30000, MiB, 4 * MiB])
    parent = run.emu.folder(run.root, "eof-dl")["id"]
    top = run.seed_service(tree, parent)
    dest = os.path.join(run.workdir, "eof-dest")
    os.makedirs(dest)
    uploads = {}
    for name in ("kept", "canceled"):
        up_src = os.path.join(run.workdir, "eof-up-" + name)
        up_tree = run.make_tree(up_src, 5, [20000, 2 * MiB, 6 * MiB])
        folder = run.emu.folder(run.root, "eof-" + name)["id"]
        uploads[name] = (up_tree, folder, {
            "folderAssetId": folder, "logFolderPath": run.workdir,
            "paths": sorted({os.path.join(up_src, r.split(os.sep)[0]) for r in up_tree})})
    run.emu.bandwidth(3 * MiB)
    download = {"destination": dest, "assetIds": top}

    host = run.host(env=TIME_SCALE)
    host.request("download-assets", "eof-dl", download)
    for name, (_, _, request) in uploads.items():
        host.request("upload-paths", "eof-" + name, request)
    total = sum(os.path.getsize(p) for p in tree.values())
    assert host.until_moved("eof-dl", total, run.rng.uniform(0.1, 0.6)), "ended too soon"
    host.send("cancel-upload-jobs", ["eof-canceled"])
    started = time.monotonic()
    status = host.close()
    took = time.monotonic() - started
    assert status == 3, "exit status %s" % status
    assert took < 35, "took %.1f s to exit" % took
    run.fault("closed-input")
    # The canceled job finished its clean-up before the exit: only whole files stay.
    up_tree, folder, _ = uploads["canceled"]
    run.emu.wait_idle()
    for rel, asset_id, kind in run.service_tree(folder):
        if kind == "file":
            obj = run.emu.asset(asset_id).get("object")
            src_path = up_tree.get(rel)
            assert obj and src_path and read(obj["path"]) == read(src_path), (
                "unfinished asset %s left by the canceled upload" % rel)
    # A new helper finishes the download and the kept upload where they stopped.
    run.emu.bandwidth(0)
    host = run.host(env=TIME_SCALE)
    host.request("download-assets", "eof-dl-2", download)
    up_tree, folder, request = uploads["kept"]
    log = host.request("upload-paths", "eof-kept-2", request).get("logPath")
    final, states = run.check_job(host, "eof-dl-2")
    assert final["stats"]["verified"] == len(tree), final
    run.count(run.check_download(dest, tree, states))
    final, states = run.check_job(host, "eof-kept-2", log)
    assert final["stats"]["verified"] == len(up_tree), final
    run.check_uploaded(up_tree, states, folder)
    run.count(up_tree.values())
    run.check_no_partials(dest)
    run.end_host(host)
    run.check_journals_gone()


def closed_input_without_resuming(run):
    """With resuming off no later run could pick the jobs up: standard input ending mid-job
    cancels them before the exit, leaving no partial file and no asset of an unfinished
    file."""
    src = os.path.join(run.workdir, "eof-off-src")
    tree = run.make_tree(src, 5, [30000, MiB, 4 * MiB])
    top = run.seed_service(tree, run.emu.folder(run.root, "eof-off-dl")["id"])
    dest = os.path.join(run.workdir, "eof-off-dest")
    os.makedirs(dest)
    up_src = os.path.join(run.workdir, "eof-off-up")
    up_tree = run.make_tree(up_src, 5, [20000, 2 * MiB, 6 * MiB])
    folder = run.emu.folder(run.root, "eof-off-up")["id"]
    run.emu.bandwidth(3 * MiB)
    host = run.host({"resume": False}, TIME_SCALE)
    host.request("download-assets", "off-dl", {"destination": dest, "assetIds": top})
    host.request("upload-paths", "off-up", {
        "folderAssetId": folder, "logFolderPath": run.workdir,
        "paths": sorted({os.path.join(up_src, r.split(os.sep)[0]) for r in up_tree})})
    total = sum(os.path.getsize(p) for p in tree.values())
    assert host.until_moved("off-dl", total, run.rng.uniform(0.1, 0.6)), "ended too soon"
    assert host.close() == 3
    run.fault("closed-input")
    final, states = run.check_job(host, "off-dl")
    assert final["isCanceled"], final
    run.count(run.check_download(dest, tree, states))
    run.check_no_partials(dest)
    final, states = run.check_job(host, "off-up")
    assert final["isCanceled"], final
    run.emu.wait_idle()
    for rel, asset_id, kind in run.service_tree(folder):
        obj = run.emu.asset(asset_id).get("object")
        assert kind == "folder" or (obj and read(obj["path"]) == read(up_tree[rel])), (
            "asset of the unfinished %s left at the service" % rel)


def run(seed, helper_bin, workdir, long=False):
    with Run(seed, helper_bin, workdir, long) as r:
        stalled_reader(r)
        closed_input(r)
        closed_input_without_resuming(r)
        return r.figures


if __name__ == "__main__":
    main(run)

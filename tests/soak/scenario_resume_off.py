"""Restarts with resuming off: the helper is killed with SIGKILL at seeded moments of a download
and of an upload, and the same command goes to a new helper, which starts afresh. Nothing the
killed run left may pass for a finished file once the second run has ended: a file under a final
name is whole, and every asset at the service is a complete upload (the new run deletes the
assets the killed one left unfinished)."""

import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from scenario_common import Run, main, read
from scenario_restarts import download_with_kills, upload_with_kills


def not_resumed(run):
    dest, tree, host, job = download_with_kills(run, False)
    final, _ = run.check_job(host, job)
    assert final["stats"]["verified"] == len(tree), final
    by_name = {os.path.basename(rel): src for rel, src in tree.items()}
    for folder, _, names in os.walk(dest):
        for name in names:
            if name.endswith(".log") or name.startswith(".tandrel-"):
                continue
            original = re.sub(r" \d+(\.bin)$", r"\1", name)
            path = os.path.join(folder, name)
            assert read(path) == read(by_name[original]), "half-written %s" % path
    run.end_host(host)

    tree, folder, host, job, log = upload_with_kills(run, False)
    final, _ = run.check_job(host, job, log)
    assert final["stats"]["verified"] == len(tree), final
    run.emu.wait_idle()
    for rel, asset_id, kind in run.service_tree(folder):
        if kind == "file":
            record = run.emu.asset(asset_id)
            obj = record.get("object")
            src = next(p for r, p in tree.items() if os.path.basename(r) == os.path.basename(rel))
            assert obj and read(obj["path"]) == read(src), (
                "asset %s (%s) of an unfinished file left at the service" % (asset_id, rel))
    run.end_host(host)


def run(seed, helper_bin, workdir, long=False):
    with Run(seed, helper_bin, workdir, long) as r:
        not_resumed(r)
        r.fault("kill", r.figures["restarts"])
        return r.figures


if __name__ == "__main__":
    main(run)

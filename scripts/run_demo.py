"""The README's demonstration: a small sample project of media generated at run time, moved by
the `tandrel` command-line host (which drives the helper) against the local service emulator:
an upload of a local folder, a download of that folder back, and a conform download of a sample
edit list. Each step shows the live progress; at the end the script says where everything landed.

Each step is a small function in STEPS. A step whose command the helper does not have yet
(tandrel exits with status 4) is skipped with a message, and the steps after it still run."""

import hashlib
import os
import random
import subprocess
import sys
import tempfile

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
sys.path.insert(0, os.path.join(ROOT, "tools", "emulator"))
from client import Emulator  # noqa: E402

BUILD = os.environ.get("TANDREL_BUILD_DIR", os.path.join(ROOT, "build"))
HELPER = os.environ.get("TANDREL_HELPER_BIN", os.path.join(BUILD, "src", "tandrel-transfer"))
CLI = os.environ.get("TANDREL_CLI_BIN", os.path.join(os.path.dirname(HELPER), "tandrel"))
UNSUPPORTED = 4  # tandrel's exit status when the helper does not know a command

# The sample project: paths inside the reel folder and their sizes.
MEDIA = [("intro.mov", 3 * 1024 * 1024), ("notes.txt", 2048),
         (os.path.join("Day 1", "take 1.mov"), 1536 * 1024),
         (os.path.join("Day 1", "take 2.mov"), 700 * 1024)]
REEL = "Demo Reel"
EDIT_LIST = """TITLE: Demo Cut
FCM: NON-DROP FRAME

001  AX       V     C        00:00:00:00 00:00:04:00 01:00:00:00 01:00:04:00
* FROM CLIP NAME: intro.mov
002  AX       V     C        00:00:10:00 00:00:12:00 01:00:04:00 01:00:06:00
* FROM CLIP NAME: take 2.mov
"""


class SkipStep(Exception):
    pass


class Demo:
    def __init__(self, emulator, work):
        self.emu = emulator
        self.work = work
        self.originals = os.path.join(work, "originals")
        self.account = emulator.account(display_name="Demo Account")
        team = emulator.team(account_id=self.account["id"], name="Demo Team")
        self.project = emulator.project(name="Demo Project", team_id=team["id"])
        self.authorization, refresh = emulator.tokens(ttl=3600)
        self.env = dict(os.environ, TANDREL_TOKEN=self.authorization,
                        TANDREL_REFRESH_TOKEN=refresh, **emulator.env())
        self.reel_id = None  # the reel folder at the service, once it is there
        self.landed = []     # (what, where)

    def tandrel(self, *args):
        print("\n$ tandrel " + " ".join(_quote(a) for a in args), flush=True)
        status = subprocess.run([CLI, "--helper", HELPER] + list(args), env=self.env).returncode
        if status == UNSUPPORTED:
            raise SkipStep("this tandrel-transfer does not support %s yet" % args[0])
        if status != 0:
            sys.exit("tandrel %s failed with status %d" % (args[0], status))

    def children(self, folder_id):
        api = self.emu.api(self.authorization)
        return api.get("/v2/assets/%s/children?page_size=500" % folder_id).json()

    def check_same(self, folder, names):
        """Every named file in `folder` holds the bytes of its original."""
        for rel in names:
            if _digest(os.path.join(folder, rel)) != _digest(os.path.join(self.originals, REEL,
                                                                          rel)):
                sys.exit("%s differs from its original" % os.path.join(folder, rel))
        print("checked: %d files identical to their originals" % len(names), flush=True)


def _quote(arg):
    return "'%s'" % arg if (" " in arg or not arg) else arg


def _digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def make_media(demo):
    """Generates the sample media: reproducible pseudo-random bytes."""
    for i, (rel, size) in enumerate(MEDIA):
        path = os.path.join(demo.originals, REEL, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(random.Random(i).randbytes(size))
    demo.landed.append(("sample media (generated)", os.path.join(demo.originals, REEL)))


def seed_reel(demo):
    """Puts the reel at the service through the emulator's control interface."""
    reel = demo.emu.folder(demo.project["root_asset_id"], REEL)
    folders = {"": reel["id"]}
    for rel, _ in MEDIA:
        parent = os.path.dirname(rel)
        if parent not in folders:
            folders[parent] = demo.emu.folder(reel["id"], parent)["id"]
        demo.emu.file(folders[parent], os.path.basename(rel),
                      source=os.path.join(demo.originals, REEL, rel))
    demo.emu.wait_idle()
    demo.reel_id = reel["id"]


def upload_step(demo):
    """Uploads the local reel into the project's root folder."""
    try:
        demo.tandrel("upload", os.path.join(demo.originals, REEL),
                     "--folder", demo.project["root_asset_id"],
                     "--log-dir", os.path.join(demo.work, "logs"))
    except SkipStep as why:
        seed_reel(demo)
        raise SkipStep("%s; the emulator holds the sample media instead" % why)
    demo.emu.wait_idle()
    demo.reel_id = [a for a in demo.children(demo.project["root_asset_id"])
                    if a["name"] == REEL][0]["id"]
    demo.landed.append(("upload's job log", os.path.join(demo.work, "logs")))


def download_step(demo):
    """Downloads the reel from the service into a local folder."""
    to = os.path.join(demo.work, "downloaded")
    demo.tandrel("download", demo.reel_id, "--to", to, "--job-name", REEL)
    demo.check_same(os.path.join(to, REEL), [rel for rel, _ in MEDIA])
    demo.landed.append(("download", to))


def conform_step(demo):
    """Finds the media of a sample edit list in the reel and downloads them."""
    edl = os.path.join(demo.work, "Demo Cut.edl")
    with open(edl, "w") as f:
        f.write(EDIT_LIST)
    to = os.path.join(demo.work, "conformed")
    demo.tandrel("conform", edl, "--folder", demo.reel_id, "--account", demo.account["id"],
                 "--to", to, "--job-name", "Demo Cut")
    demo.check_same(to, ["intro.mov"])
    demo.landed.append(("conform download of %s" % os.path.basename(edl), to))


STEPS = [upload_step, download_step, conform_step]


def main():
    work = tempfile.mkdtemp(prefix="tandrel-demo-")
    with Emulator() as emulator:
        print("emulator at %s" % emulator.base, flush=True)
        # A modest storage bandwidth, so that the live progress can be seen.
        emulator.bandwidth(2 * 1024 * 1024)
        demo = Demo(emulator, work)
        make_media(demo)
        skipped = []
        for step in STEPS:
            try:
                step(demo)
            except SkipStep as why:
                skipped.append(step.__name__)
                print("skipped %s: %s" % (step.__name__, why), flush=True)
        print("\nWhere everything landed:")
        for what, where in demo.landed:
            print("  %-34s %s" % (what, where))
        if skipped:
            print("Skipped until the helper has them: %s" % ", ".join(skipped))
        print("Stopping the emulator.", flush=True)


if __name__ == "__main__":
    main()

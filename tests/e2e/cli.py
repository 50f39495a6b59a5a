"""Runs the `tandrel` command-line host against the emulator, the way a person or a script does."""

import os
import subprocess

from helper import HELPER, STATE_DIR

CLI = os.environ.get("TANDREL_CLI_BIN", os.path.join(os.path.dirname(HELPER), "tandrel"))


def cli_env(emu, authorization=None, refresh=None, **extra):
    """The environment of a run: the emulator's address and certificate, the tokens, no colors
    from the caller's environment."""
    env = dict(os.environ)
    env.pop("NO_COLOR", None)
    env.setdefault("TANDREL_STATE_DIR", STATE_DIR)
    env.update(emu.env())
    if authorization is not None:
        env["TANDREL_TOKEN"] = authorization
    if refresh is not None:
        env["TANDREL_REFRESH_TOKEN"] = refresh
    env.update(extra)
    return env


def cli_args(*args, helper=None):
    return [CLI, "--helper", helper or HELPER] + list(args)


def run_cli(env, *args, timeout=120, helper=None):
    """Runs tandrel with its output piped; returns (status, stdout, stderr)."""
    proc = subprocess.run(cli_args(*args, helper=helper), env=env, stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=timeout)
    return (proc.returncode, proc.stdout.decode("utf-8", "replace"),
            proc.stderr.decode("utf-8", "replace"))


def helper_supports(emu, command, timeout=3):
    """Whether the helper knows `command`: a known transfer command answers its empty form with
    a notice; an unknown one is dropped without a word."""
    from helper import Helper
    h = Helper(emu.env())
    try:
        h.wakeup()
        h.send(None, raw='{"type":"%s"}' % command)
        try:
            h.next_event("message", timeout=timeout)
            return True
        except Exception:
            return False
    finally:
        h.close()

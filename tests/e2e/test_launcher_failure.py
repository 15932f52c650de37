"""A service whose launcher cannot start reports it to the server as a critical agent error."""

import os
import subprocess
import time

from agent_home import scratch_install

INVID = "8a5e0c2e-0000-4000-8000-000000000001"


def wait_for(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while not predicate():
        assert time.monotonic() < deadline, "timed out waiting for " + what
        time.sleep(0.2)


def test_a_trust_store_that_cannot_be_written_is_reported_at_level_50(tmp_path, build_dir, ref_server):
    home = scratch_install(str(tmp_path / "agent_home"), build_dir, ref_server.url, invid=INVID)
    # The trust store is copied to var/cacert.pem: a directory in its place fails the launcher
    # before it has a server client.
    os.makedirs(os.path.join(home, "var", "cacert.pem"))
    env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
    process = subprocess.Popen([os.path.join(home, "agent")], cwd=home, env=env, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    try:
        wait_for(lambda: ref_server.control.requests(path="/api/agent-error/"), 60, "the failure report")
        # the five-minute pause follows the report: the process is still there
        assert process.poll() is None
    finally:
        process.kill()
        process.wait()
    [report] = ref_server.control.requests(path="/api/agent-error/")
    assert report["json"]["level"] == 50
    assert report["json"]["agent_uuid"] == INVID
    assert report["json"]["message"].startswith("cannot copy ")
    assert ": holdra::FileError: cannot copy " in report["json"]["message"]
    with open(os.path.join(home, "var", "log_MainThread")) as f:
        log = f.read()
    assert "ERROR - Failed to run the agent." in log
    assert "Reporting without the local trust store" in log
    assert "Error starting agent" not in log

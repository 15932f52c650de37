"""A service whose launcher cannot start reports it to the server as a critical agent error."""

import os

from agent_home import log_text, running_service, scratch_install, wait_for

INVID = "8a5e0c2e-0000-4000-8000-000000000001"


def test_a_trust_store_that_cannot_be_written_is_reported_at_level_50(tmp_path, build_dir, ref_server):
    home = scratch_install(str(tmp_path / "agent_home"), build_dir, ref_server.url, invid=INVID)
    # The trust store is copied to var/cacert.pem: a directory in its place fails the launcher
    # before it has a server client.
    os.makedirs(os.path.join(home, "var", "cacert.pem"))
    with running_service(home) as process:
        wait_for(lambda: ref_server.control.requests(path="/api/agent-error/"), 60, "the failure report")
        # the five-minute pause follows the report: the process is still there
        assert process.poll() is None
    [report] = ref_server.control.requests(path="/api/agent-error/")
    assert report["json"]["level"] == 50
    assert report["json"]["agent_uuid"] == INVID
    assert report["json"]["message"].startswith("cannot copy ")
    assert ": holdra::FileError: cannot copy " in report["json"]["message"]
    log = log_text(home, "MainThread")
    assert "ERROR - Failed to run the agent." in log
    assert "Reporting without the local trust store" in log
    assert "Error starting agent" not in log

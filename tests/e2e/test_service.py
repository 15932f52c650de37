"""The agent started without options: the Linux service against the reference server."""

import json
import os
import re
import signal
import time

import pytest

from agent_home import log_text, logged, running_service, scratch_install, trust_test_maker_key, wait_for

LINE = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} - \d+ - (?P<thread>\S+) - ")


@pytest.fixture
def service_home(tmp_path, build_dir, ref_server):
    def make(**config):
        home = scratch_install(str(tmp_path / "agent_home"), build_dir, ref_server.url, config=config)
        trust_test_maker_key(home, ref_server)
        return home
    return make


def test_fresh_install_registers_reports_and_stops_on_sigterm(ref_server, service_home):
    home = service_home()
    with running_service(home) as process:
        wait_for(lambda: ref_server.control.requests(path="/api/inventory/"), 120, "the first report")
        assert len(ref_server.control.requests(path="/api/agent/")) == 1
        agents = ref_server.control.state()["agents"]
        wait_for(lambda: os.path.exists(os.path.join(home, "etc", "invid.conf")), 30, "the identifier")
        # The pass is over and the pause (minutes long) begins: the signal must end it.
        wait_for(lambda: logged(home, "query-inventory-thread", "The agent will run the main loop at"), 120,
                 "the pause after the pass")
        process.send_signal(signal.SIGTERM)
        assert process.wait(timeout=60) == 0
    with open(os.path.join(home, "etc", "invid.conf")) as f:
        assert json.load(f)["invid"] in agents
    main_log = log_text(home, "MainThread")
    assert "Shutdown done." in main_log
    assert "Ready" in main_log
    # Each thread's file holds only its own records.
    for name in ("MainThread", "query-inventory-thread"):
        threads = {m.group("thread") for m in map(LINE.match, log_text(home, name).splitlines()) if m}
        assert threads == {name}, (name, threads)
    assert "Inventory: report done at" in log_text(home, "query-inventory-thread")


# A minute of waiting: the plain build runs it; the restart logic itself is tested
# under the sanitizers with a controllable clock (test_runtime).
@pytest.mark.plain_build_only
def test_hard_restart_after_timeout_to_restart_minutes(ref_server, service_home):
    home = service_home(timeout_to_restart=1)
    started = time.monotonic()
    with running_service(home) as process:
        assert process.wait(timeout=150) == 0
    assert 55 <= time.monotonic() - started <= 120
    main_log = log_text(home, "MainThread")
    assert "The agent is going to hard restart." in main_log
    assert "Exiting the thread query-inventory-thread" in main_log
    assert "Shutdown done." in main_log

"""The agent's report cycle (`agent -s`) against a hostile server: answers that trickle, never
end, nest deeper than any document, redirect to plain HTTP or carry garbage after valid JSON.
The agent must come through each with a clear error (or the answer, when it is a good one sent
slowly), keep its identifier and keys as they were, and keep its memory bounded.

The deadline that cuts off a server trickling forever (minutes) is tested on a local server by
the session's unit tests; here the slow answer is a whole one, sent a byte at a time.
"""

import os
import subprocess
import threading

import pytest

from agent_home import agent_environment, scratch_install, trust_test_maker_key

STATE_FILES = ["etc/invid.conf", "etc/secret_key", "etc/server_public_key"]

# Peak resident memory of one report cycle, as the kernel counts it for the agent and the tools
# it runs. A normal cycle peaks near 40 MB in the plain build (the agent itself near 20 MB); an
# answer the agent reads whole adds at most its cap (4 MiB) a few times over. Before the caps,
# an endless answer grew until allocation failed.
MEMORY_BOUND_KB = 160 * 1024
# Under AddressSanitizer the resident size is mostly shadow memory and freed blocks held in
# quarantine (a normal cycle peaks above 250 MB there): the bound is checked in the plain build.
MEMORY_MEASURED = os.environ.get("HOLDRA_SANITIZED", "0") != "1"


def run_measured(home, *args, timeout=120):
    """Runs the agent; (exit status, standard error, peak resident memory in KiB). The peak comes
    from the kernel's account of the child (wait4), so it is exact whenever the child ends."""
    with open(os.path.join(home, "stderr.txt"), "w+") as err:
        process = subprocess.Popen([os.path.join(home, "agent"), *args], stdout=subprocess.DEVNULL,
                                   stderr=err, env=agent_environment(), cwd=home)
        killer = threading.Timer(timeout, process.kill)
        killer.start()
        try:
            _, status, usage = os.wait4(process.pid, 0)
        finally:
            killer.cancel()
        process.returncode = os.waitstatus_to_exitcode(status)
        err.seek(0)
        return process.returncode, err.read(), usage.ru_maxrss


def state_of(home):
    contents = {}
    for name in STATE_FILES:
        with open(os.path.join(home, name), "rb") as f:
            contents[name] = f.read()
    return contents


def reporting_home(tmp_path, build_dir, server, **config):
    """An installation that has reported twice to `server`: it holds an identifier and both keys."""
    home = scratch_install(str(tmp_path / "agent_home"), build_dir, server.url, inventory_conf={},
                           config=config)
    trust_test_maker_key(home, server)
    for _ in range(2):
        status, stderr, _ = run_measured(home, "-s")
        assert status == 0, stderr
    assert all(os.path.exists(os.path.join(home, name)) for name in STATE_FILES)
    server.control.reset()
    return home


CASES = [  # id, scripted answer to the upload, cycle succeeds, line the agent logs
    ("endless", {"hostile": "endless", "limit": 1 << 30}, False, "the answer is larger than 4194304 bytes"),
    ("endless and slow", {"hostile": "endless", "filler": "0," * 100000, "interval": 0.01, "limit": 1 << 30},
     False, "the answer is larger than 4194304 bytes"),
    ("deep", {"hostile": "deep"}, False, "nests objects and arrays deeper than 64 levels"),
    ("garbage after a valid answer", {"hostile": "garbage"}, False, "is not JSON"),
    # The signed answer, read a byte at a time, passes its check.
    ("slow, a byte at a time", {"hostile": "slow", "interval": 0.002}, True, "Tavrin public is validated"),
]


@pytest.mark.parametrize("answer,succeeds,logged", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_report_cycle_survives_a_hostile_answer(ref_server, tmp_path, build_dir, answer, succeeds, logged):
    home = reporting_home(tmp_path, build_dir, ref_server)
    before = state_of(home)
    ref_server.control.script("POST", "/api/inventory/", [answer])
    status, stderr, peak_kb = run_measured(home, "-s")

    assert status == (0 if succeeds else 1), stderr  # an exit of its own, not a signal
    assert logged in stderr
    [upload] = ref_server.control.requests(path="/api/inventory/")
    assert upload["response"]["hostile"] == answer["hostile"]
    assert state_of(home) == before
    if MEMORY_MEASURED:
        assert peak_kb < MEMORY_BOUND_KB, "peak resident memory %d KiB" % peak_kb


def test_redirect_to_plain_http_is_not_followed(ref_server_tls, ref_server, tmp_path, build_dir):
    home = reporting_home(tmp_path, build_dir, ref_server_tls, verify_certificates=False)
    before = state_of(home)
    ref_server_tls.control.script("POST", "/api/inventory/", [{
        "hostile": "redirect_http", "location": ref_server.url + "/api/inventory/"}])
    status, stderr, _ = run_measured(home, "-s")

    assert status == 1, stderr
    assert "API calls do not follow redirects" in stderr
    assert ref_server.control.requests() == []  # neither the token nor the inventory went there
    assert state_of(home) == before

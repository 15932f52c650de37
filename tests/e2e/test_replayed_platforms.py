"""A complete macOS document built here from a recording and uploaded with `agent -s`.

HOLDRA_TEST_REPLAY_INVENTORY=<platform>:<recording> (read by the Linux start-up
path only) makes -s and -j build the document with that platform's inventory
over the recording, never over this computer."""

import json
import os

from agent_home import agent_environment, scratch_install, trust_test_maker_key

import subprocess

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
RECORDING = os.path.join(REPO, "tests", "data", "darwin", "mac_apple_silicon", "calls.json")
EXPECTED = os.path.join(REPO, "tests", "data", "darwin", "mac_apple_silicon", "expected.json")


def run_replayed(home, value, *args, cwd=None):
    env = agent_environment()
    env["HOLDRA_TEST_REPLAY_INVENTORY"] = value
    return subprocess.run([os.path.join(home, "agent"), *args], capture_output=True, text=True, timeout=120,
                          env=env, cwd=cwd)


def test_a_replayed_mac_document_is_uploaded(ref_server, tmp_path, build_dir):
    home = scratch_install(str(tmp_path / "agent_home"), build_dir, ref_server.url)
    trust_test_maker_key(home, ref_server)
    result = run_replayed(home, "darwin:" + RECORDING, "-s")
    assert result.returncode == 0, result.stderr
    [upload] = ref_server.control.requests(path="/api/inventory/")
    document = upload["inventory"]["document"]
    assert list(document) == ["created_at", "platform", "agent_info", "hardware", "status", "software",
                              "operating_system"]
    assert document["platform"] == "darwin"
    with open(EXPECTED) as f:
        expected = json.load(f)
    # Everything but what belongs to this installation and this run.
    assert document["hardware"] == expected["hardware"]
    assert document["operating_system"] == expected["operating_system"]
    assert document["software"]["programs"][:-1] == expected["software"]["programs"][:-1]
    assert document["software"]["programs"][-1]["name"] == "Tavrin Ostrel Agent"
    assert {k: v for k, v in document["status"].items() if k not in ("public_ip", "timezone", "utc_offset")} == \
        {k: v for k, v in expected["status"].items() if k not in ("public_ip", "timezone", "utc_offset")}
    state = ref_server.control.state()
    assert len(state["agents"]) == 1


def test_a_bad_value_is_refused_and_nothing_is_sent(ref_server, tmp_path, build_dir):
    home = scratch_install(str(tmp_path / "agent_home"), build_dir, ref_server.url)
    for value in ["darwin", "plan9:" + RECORDING, "linux:" + RECORDING]:
        result = run_replayed(home, value, "-s")
        assert result.returncode != 0, value
    assert ref_server.control.requests(path="/api/inventory/") == []

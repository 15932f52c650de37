"""One report cycle (`agent -s`) against the reference server."""

import glob
import json
import os
import signal
import socket
import subprocess
import time

import pytest

from agent_home import agent_environment, run_agent, scratch_install, trust_test_maker_key

CATEGORIES = ["created_at", "platform", "agent_info", "hardware", "software", "operating_system", "status"]


def read_json(home, name):
    with open(os.path.join(home, "etc", name)) as f:
        return json.load(f)


def inventories(home):
    return sorted(glob.glob(os.path.join(home, "var", "inventory_*.json")))


@pytest.fixture
def home_for(tmp_path, build_dir):
    def make(server, invid=None, **inventory_conf):
        home = scratch_install(str(tmp_path / "agent_home"), build_dir, server.url, invid=invid,
                               inventory_conf=inventory_conf)
        trust_test_maker_key(home, server)
        return home
    return make


def test_first_upload_takes_identifier_counter_and_keys(ref_server, home_for):
    home = home_for(ref_server)
    result = run_agent(home, "-s")
    assert result.returncode == 0, result.stderr
    [upload] = ref_server.control.requests(path="/api/inventory/")
    assert "agent_uuid" not in upload["form"]
    assert upload["token"] == {"present": False}  # no keys, no token headers
    document = upload["inventory"]["document"]
    assert list(document) == CATEGORIES
    assert upload["inventory"]["members"] == [os.path.basename(inventories(home)[0])]
    assert upload["form"]["platform"] == "linux"
    assert upload["form"]["hostname"] == document["operating_system"]["hostname"]
    assert json.loads(upload["form"]["hash_info"]) == {
        "os_serial": None, "os_product_key": None, "chassis_serial": document["hardware"]["serials"]["chassis"],
        "bios_serial": document["hardware"]["serials"].get("bios"),
        "product_serial": document["hardware"]["serials"]["product"]}

    state = ref_server.control.state()
    [uuid] = list(state["agents"])
    invid = read_json(home, "invid.conf")
    assert invid["invid"] == uuid
    assert read_json(home, "inventory.conf")["report_counter"] == 1
    assert read_json(home, "inventory.conf")["sending_inventory_in_process"] is False
    # The key delivery of the answer was checked with the maker key: the secret is taken first,
    # the server public key with the next delivery.
    assert os.path.exists(os.path.join(home, "etc", "secret_key"))
    assert not os.path.exists(os.path.join(home, "etc", "server_public_key"))
    assert len(inventories(home)) == 1

    # The second cycle sends the identifier and a request token, and still leaves one inventory file.
    assert run_agent(home, "-s").returncode == 0
    second = ref_server.control.requests(path="/api/inventory/")[-1]
    assert second["form"]["agent_uuid"] == uuid
    assert second["form"]["agent_report_counter"] == "1"
    assert second["token"]["valid"] is True
    assert second["token"]["type"] == "tavrin"
    assert os.path.exists(os.path.join(home, "etc", "server_public_key"))
    assert read_json(home, "inventory.conf")["report_counter"] == 2
    assert len(inventories(home)) == 1


def test_encrypted_upload_decrypts_on_the_server(ref_server, home_for):
    ref_server.control.config(inventory_data={"encrypt_inventory": True})
    home = home_for(ref_server, invid="agent-7")
    assert run_agent(home, "-s").returncode == 0  # learns the flag and the keys
    assert read_json(home, "inventory.conf")["encrypt_inventory"] is True
    assert run_agent(home, "-s").returncode == 0
    upload = ref_server.control.requests(path="/api/inventory/")[-1]
    assert upload["form"]["encrypted"] == "true"
    assert upload["inventory"]["errors"] == {}
    assert list(upload["inventory"]["document"]) == CATEGORIES
    with open(inventories(home)[0], "rb") as f:
        assert b"hardware" not in f.read()


def test_answer_intervals_are_raised_to_their_floors(ref_server, home_for):
    ref_server.control.config(inventory_data={"query_interval": 10, "inventory_interval": 20,
                                              "max_random_time_failed_report": 120})
    home = home_for(ref_server, invid="agent-7")
    assert run_agent(home, "-s").returncode == 0
    conf = read_json(home, "inventory.conf")
    assert conf["query_interval"] == 3600
    assert conf["inventory_interval"] == 7200
    assert conf["max_random_time_failed_report"] == 120


def test_query_interval_without_inventory_interval_changes_no_interval(ref_server, home_for):
    ref_server.control.config(inventory_data={"query_interval": 5000, "metering_interval": 900},
                              inventory_data_omit=["inventory_interval"])
    home = home_for(ref_server, invid="agent-7", query_interval=4000, metering_interval=600)
    assert run_agent(home, "-s").returncode == 0
    conf = read_json(home, "inventory.conf")
    assert (conf["query_interval"], conf["metering_interval"]) == (4000, 600)


def test_failed_challenge_switches_deployment_off_and_changes_nothing_else(ref_server, home_for):
    ref_server.control.config(spoil_signatures=["challenge_response_public", "challenge_response_tavrin"],
                              inventory_data={"query_interval": 5000, "encrypt_inventory": True})
    home = home_for(ref_server, invid="agent-7", software_deployment_enabled=True, query_interval=4000)
    result = run_agent(home, "-s")
    assert result.returncode == 0, result.stderr
    conf = read_json(home, "inventory.conf")
    assert conf["software_deployment_enabled"] is False
    assert conf["query_interval"] == 4000
    assert conf["encrypt_inventory"] is False
    assert conf["sending_inventory_in_process"] is False
    assert read_json(home, "invid.conf")["invid"] == "agent-7"
    [error] = ref_server.control.requests(path="/api/agent-error/")
    assert error["json"]["level"] == 40
    assert not os.path.exists(os.path.join(home, "etc", "secret_key"))


def test_answer_without_data_clears_the_flag_only(ref_server, home_for):
    ref_server.control.script("POST", "/api/inventory/", [{"status": 200, "body": {"detail": "thanks"}}])
    home = home_for(ref_server, invid="agent-7", query_interval=4000)
    before = read_json(home, "inventory.conf")
    assert run_agent(home, "-s").returncode == 0
    after = read_json(home, "inventory.conf")
    assert after["sending_inventory_in_process"] is False
    assert {k: v for k, v in after.items() if k in before and k != "sending_inventory_in_process"} == \
        {k: v for k, v in before.items() if k != "sending_inventory_in_process"}
    assert read_json(home, "invid.conf") == {"invid": "agent-7", "report_counter": 3}


def test_same_alternative_urls_in_another_order_are_kept_as_they_are(ref_server, home_for):
    urls = ["https://b.invalid:443", "https://a.invalid:443"]
    ref_server.control.config(inventory_data={"alternative_urls": urls})
    home = home_for(ref_server, invid="agent-7", alternative_urls=list(reversed(urls)))
    assert run_agent(home, "-s").returncode == 0
    assert read_json(home, "inventory.conf")["alternative_urls"] == list(reversed(urls))


def test_unreachable_server_touches_no_file(tmp_path, build_dir):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    home = scratch_install(str(tmp_path / "agent_home"), build_dir, "http://127.0.0.1:%d" % port,
                           invid="agent-7", inventory_conf={})
    state_files = [os.path.join(home, "etc", name) for name in ("config", "invid.conf", "inventory.conf")]
    before = [(os.stat(p).st_mtime_ns, open(p).read()) for p in state_files]
    result = run_agent(home, "-s")
    assert result.returncode == 1
    assert "not sent" in result.stderr
    assert [(os.stat(p).st_mtime_ns, open(p).read()) for p in state_files] == before
    assert inventories(home) == []


def test_a_killed_upload_is_followed_by_a_resynchronisation(ref_server, home_for):
    home = home_for(ref_server, invid="agent-7")
    ref_server.control.script("POST", "/api/inventory/", [{"delay": 60}])
    env = agent_environment()
    process = subprocess.Popen([os.path.join(home, "agent"), "-s"], stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, env=env)
    try:
        deadline = time.monotonic() + 60
        while not ref_server.control.requests(path="/api/inventory/"):
            assert time.monotonic() < deadline, "the upload never started"
            time.sleep(0.1)
        process.send_signal(signal.SIGKILL)
    finally:
        process.wait(timeout=30)
    assert read_json(home, "inventory.conf")["sending_inventory_in_process"] is True

    ref_server.control.reset()
    assert run_agent(home, "-s").returncode == 0
    paths = [r["path"] for r in ref_server.control.requests() if r["path"].startswith("/api/")]
    assert paths == ["/api/agent-resync/", "/api/inventory/"]
    [resync] = ref_server.control.requests(path="/api/agent-resync/")
    assert resync["form"]["agent_uuid"] == "agent-7"
    assert read_json(home, "inventory.conf")["sending_inventory_in_process"] is False


def test_an_adopted_identifier_keeps_both_key_files_readable(ref_server, home_for):
    home = home_for(ref_server, invid="agent-7")
    assert run_agent(home, "-s").returncode == 0  # secret key
    assert run_agent(home, "-s").returncode == 0  # server public key
    assert ref_server.control.requests(path="/api/inventory/")[-1]["token"]["type"] == "tavrin"

    # The server answers with another identifier (a clone detected on its side): the agent adopts it.
    ref_server.control.config(inventory_data={"agent_uuid": "agent-8"})
    assert run_agent(home, "-s").returncode == 0
    assert read_json(home, "invid.conf")["invid"] == "agent-8"

    assert run_agent(home, "-s").returncode == 0
    last = ref_server.control.requests(path="/api/inventory/")[-1]
    assert last["form"]["agent_uuid"] == "agent-8"
    assert last["token"] == {**last["token"], "present": True, "valid": True, "type": "public"}


# The client's request loop, seen from the server.

def test_a_server_error_fails_over_and_is_tried_once_more(ref_server, home_for):
    ref_server.control.script("POST", "/api/inventory/", [{"status": 500, "body": {"detail": "busy"}}])
    home = home_for(ref_server, invid="agent-7")
    assert run_agent(home, "-s").returncode == 0
    assert len(ref_server.control.requests(path="/api/inventory/")) == 2


def test_a_second_server_error_within_the_window_is_the_answer(ref_server, home_for):
    ref_server.control.script("POST", "/api/inventory/", [{"status": 500}, {"status": 500}])
    home = home_for(ref_server, invid="agent-7")
    result = run_agent(home, "-s")
    assert result.returncode == 1
    assert len(ref_server.control.requests(path="/api/inventory/")) == 2
    # The refused upload leaves the flag: the next cycle resynchronises first.
    assert read_json(home, "inventory.conf")["sending_inventory_in_process"] is True


def test_a_refusal_without_a_message_is_logged_as_such(ref_server, home_for):
    ref_server.control.script("POST", "/api/inventory/", [{"status": 400, "body": []}], repeat=True)
    home = home_for(ref_server, invid="agent-7")
    assert run_agent(home, "-s").returncode == 1
    with open(os.path.join(home, "var", "log_MainThread")) as f:
        assert "Server message returned: Agent could not retrieve a proper error message" in f.read()

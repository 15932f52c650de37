"""Remote tasks end to end: the Linux service fetches the reference server's task list, downloads
each signed module, runs it in its embedded interpreter and reports pending, running, then failed
or done with the module's output."""

import json
import os
import signal

import pytest

from agent_home import log_text, logged, run_agent, running_service, scratch_install, wait_for
from conftest import SECRET_KEY

UUID = "5d0c3a4e-8f61-4b2a-9c7e-0e1f2a3b4c5d"
TASKS_PATH = "/api/task-execution/"
PENDING, RUNNING, FAILED, DONE = 1, 2, 3, 4
DOWNLOAD_FAILED = "Download failed! content or secret_key has changed"


def install(tmp_path, build_dir, server, name="home", server_key=True, config=None):
    """An installation with an identifier (its report is not due at once) and, unless told
    otherwise, the shared secret, the server public key and unsafe_deployment (the reference
    server is plain HTTP)."""
    home = scratch_install(str(tmp_path / name), build_dir, server_url=server.url, invid=UUID,
                           inventory_conf={}, config={"unsafe_deployment": True} if config is None else config)
    assert run_agent(home, "--secret-key", SECRET_KEY).returncode == 0
    if server_key:
        pem = server.control.keys()["server_public_key"]
        assert run_agent(home, "--server-public-key", pem.replace("\n", "\\n")).returncode == 0
    return home


def marking(marker, body):
    """A module whose run() appends a line to `marker` (the proof that it ran, and how often)."""
    return ("def run(config, task_data, get_headers_method, run_doctor, **params):\n"
            "    open(%r, 'a').write('ran\\n')\n" % marker) + "".join("    " + line + "\n" for line in body.splitlines())


def reports(server, pk):
    return [r["json"] for r in server.control.requests(path=TASKS_PATH + "%d/" % pk, method="PATCH")]


def finished(server, pks):
    def done():
        return all(reports(server, pk) and reports(server, pk)[-1]["status"] in (FAILED, DONE) for pk in pks)
    return done


def runs(marker):
    try:
        with open(marker) as f:
            return f.read().count("ran")
    except FileNotFoundError:
        return 0


def run_service_until(home, server, pks):
    with running_service(home) as process:
        wait_for(finished(server, pks), 120, "the tasks' last reports")
        process.send_signal(signal.SIGTERM)
        assert process.wait(timeout=60) == 0


def test_signed_modules_run_and_their_outcomes_are_reported(tmp_path, build_dir, ref_server):
    home = install(tmp_path, build_dir, ref_server)
    m = {name: str(tmp_path / name) for name in ("ok", "stderr", "unsigned", "tampered", "older", "typeerror")}
    add = ref_server.control.add_task
    ok = add(name="prints", params={"color": "blue", "count": 2}, module=marking(m["ok"], (
        "print('config', config.invid, 'task', task_data['name'], 'params', sorted(params.items()))\n"
        "print('client', get_headers_method()['Ostrel-Client'])")))["pk"]
    stderr = add(name="warns", module=marking(m["stderr"], (
        "import sys\nprint('partly')\nsys.stderr.write('something went wrong\\n')\nreturn 0")))["pk"]
    unsigned = add(name="unsigned", module=marking(m["unsigned"], "print('never')"), omit=["signature"])["pk"]
    tampered = add(name="tampered", module=marking(m["tampered"], "print('never')"),
                   hash_sha256="0" * 64)["pk"]
    older = add(name="older", params={"a": 1}, module=(
        "def run(config, task_data, run_doctor, a):\n"
        "    open(%r, 'a').write('ran\\n')\n"
        "    print('older module', a)\n" % m["older"]))["pk"]
    typeerror = add(name="raises", module=marking(m["typeerror"], "raise TypeError('inside the task')"))["pk"]
    null_params = add(name="null params", params=None, module=(
        "def run(**kwargs):\n    print(sorted(kwargs))\n"))["pk"]
    pks = [ok, stderr, unsigned, tampered, older, typeerror, null_params]

    run_service_until(home, ref_server, pks)

    for pk in pks:
        assert [r["status"] for r in reports(ref_server, pk)][:2] == [PENDING, RUNNING], pk
        assert all(r["agent_uuid"] == UUID for r in reports(ref_server, pk))
        assert len(reports(ref_server, pk)) == 3, pk
    last = {pk: reports(ref_server, pk)[-1] for pk in pks}
    assert last[ok] == {"status": DONE, "stdout": "config %s task prints params [('color', 'blue'), ('count', 2)]\n"
                        "client agent\n" % UUID, "stderr": "", "agent_uuid": UUID}
    assert last[stderr]["status"] == FAILED
    assert last[stderr]["stdout"] == "partly\n"
    assert last[stderr]["stderr"] == "something went wrong\n"
    for pk, marker in ((unsigned, m["unsigned"]), (tampered, m["tampered"])):
        assert last[pk]["status"] == FAILED
        assert last[pk]["stderr"] == DOWNLOAD_FAILED
        assert last[pk]["stdout"] is None
        assert runs(marker) == 0
    assert last[older]["status"] == DONE and last[older]["stdout"] == "older module 1\n"
    assert last[typeerror]["status"] == FAILED
    assert "TypeError: inside the task" in last[typeerror]["stderr"]
    assert last[null_params] == {"status": DONE, "stdout": "['config', 'get_headers_method', 'run_doctor', "
                                 "'task_data']\n", "stderr": "", "agent_uuid": UUID}
    assert runs(m["ok"]) == 1 and runs(m["stderr"]) == 1 and runs(m["older"]) == 1
    # A TypeError from inside run() is the task's own failure: run() is not called again.
    assert runs(m["typeerror"]) == 1
    log = log_text(home, "query-inventory-thread")
    assert "Agent has a public_key set but the task does not have a hash or a signature" in log
    assert "Looks like hash is correct" in log
    # Parameter values stay out of the log.
    assert "blue" not in log


def test_an_agent_without_the_server_key_runs_nothing(tmp_path, build_dir, ref_server):
    home = install(tmp_path, build_dir, ref_server, server_key=False)
    marker = str(tmp_path / "ran")
    pk = ref_server.control.add_task(module=marking(marker, "print('never')"))["pk"]
    run_service_until(home, ref_server, [pk])
    assert [r["status"] for r in reports(ref_server, pk)] == [PENDING, RUNNING, FAILED]
    assert reports(ref_server, pk)[-1]["stderr"] == DOWNLOAD_FAILED
    assert runs(marker) == 0
    assert "We have no public key, so we can't verify the task sent" in log_text(home, "query-inventory-thread")


def test_the_download_is_retried_once_through_the_active_url(tmp_path, build_dir, ref_server):
    home = install(tmp_path, build_dir, ref_server)
    # The list names an address where nothing answers; the same path at the server's own
    # address holds the module.
    task = ref_server.control.add_task(module="def run(**kwargs):\n    print('fetched')\n")
    assert task["url"].startswith("{base_url}/")
    moved = ref_server.control.add_task(name="unreachable host", url=task["url"].replace(
        "{base_url}", "http://127.0.0.1:9", 1), hash_sha256=task["hash_sha256"])["pk"]
    run_service_until(home, ref_server, [task["pk"], moved])
    assert reports(ref_server, moved)[-1]["status"] == DONE
    assert reports(ref_server, moved)[-1]["stdout"] == "fetched\n"
    log = log_text(home, "query-inventory-thread")
    assert "Error getting task module from url: http://127.0.0.1:9/" in log
    assert "Trying to get task module with active url: %s/" % ref_server.url in log


def test_the_agent_stopping_aborts_the_remaining_tasks(tmp_path, build_dir, ref_server):
    home = install(tmp_path, build_dir, ref_server)
    started, release = str(tmp_path / "started"), str(tmp_path / "release")
    first = ref_server.control.add_task(name="slow", module=(
        "import os, time\n"
        "def run(**kwargs):\n"
        "    open(%r, 'w').write('ran')\n"
        "    while not os.path.exists(%r):\n"
        "        time.sleep(0.05)\n" % (started, release)))["pk"]
    second_marker = str(tmp_path / "second")
    second = ref_server.control.add_task(name="never", module=marking(second_marker, "print('never')"))["pk"]
    with running_service(home) as process:
        wait_for(lambda: os.path.exists(started), 120, "the first task")
        process.send_signal(signal.SIGTERM)
        open(release, "w").close()
        assert process.wait(timeout=60) == 0
    assert [r["status"] for r in reports(ref_server, first)] == [PENDING, RUNNING, DONE]
    assert reports(ref_server, second) == []
    assert runs(second_marker) == 0
    assert "Aborting the remaining tasks..." in log_text(home, "query-inventory-thread")


def test_a_module_calling_run_doctor_gets_the_doctors_record(tmp_path, build_dir, ref_server):
    home = install(tmp_path, build_dir, ref_server)
    pk = ref_server.control.add_task(name="doctor", module=(
        "def run(run_doctor, **kwargs):\n"
        "    record = run_doctor()\n"
        "    print(list(record))\n"
        "    print(record['agent_id'], record['url'], record['config_files'])\n"))["pk"]
    run_service_until(home, ref_server, [pk])
    last = reports(ref_server, pk)[-1]
    assert last["status"] == DONE, last["stderr"]
    assert last["stdout"] == (
        "['service', 'config_files', 'free_space', 'url', 'is_main_url', 'recovery_tasks', 'agent_id', "
        "'last_report', 'next_report', 'operating_system', 'dmi_enabled']\n"
        "%s %s {'config': True, 'secret_key': True, 'public_key': True}\n" % (UUID, ref_server.url))
    with open(os.path.join(home, "var", "troubleshooting.json")) as f:
        assert json.load(f)["agent_id"] == UUID


UNSAFE_ROUTE = "Agent won't ask for tasks since we are running through an unsafe route!"


@pytest.mark.parametrize("route", ["plain HTTP", "HTTPS without certificate verification"])
def test_no_task_is_fetched_or_run_over_an_unsafe_route(tmp_path, build_dir, request, route):
    if route == "plain HTTP":
        server, config = request.getfixturevalue("ref_server"), {"unsafe_deployment": False}
    else:
        server = request.getfixturevalue("ref_server_tls")
        config = {"unsafe_deployment": False, "verify_certificates": False}
    home = install(tmp_path, build_dir, server, config=config)
    marker = str(tmp_path / "ran")
    pk = server.control.add_task(module=marking(marker, "print('never')"))["pk"]
    with running_service(home) as process:
        # Either way the test ends: the refusal, or the task's last report.
        wait_for(lambda: logged(home, "query-inventory-thread", UNSAFE_ROUTE) or finished(server, [pk])(), 120,
                 "the task step of the first pass")
        process.send_signal(signal.SIGTERM)
        assert process.wait(timeout=60) == 0
    assert runs(marker) == 0
    assert server.control.requests(path=TASKS_PATH, method="GET") == []
    assert server.control.requests(method="PATCH") == []
    assert logged(home, "query-inventory-thread", UNSAFE_ROUTE)


GOOD_IDS = [12, "abc_1"]
BAD_IDS = ["../agent-uninstall", "../x", "a/b", "%2e%2e", "", "x" * 300, "t\u00e2che"]


def test_a_task_whose_id_is_not_plain_is_neither_run_nor_reported(tmp_path, build_dir, ref_server):
    home = install(tmp_path, build_dir, ref_server)
    markers = {}
    for index, pk in enumerate(GOOD_IDS + BAD_IDS):
        markers[pk] = str(tmp_path / ("ran_%d" % index))
        ref_server.control.add_task(pk=pk, name="task %d" % index, module=marking(markers[pk], "print('ran')"))
    with running_service(home) as process:
        # The good ones are reported done; the bad ones come before the last of them.
        wait_for(lambda: _reports(ref_server, GOOD_IDS[-1])[-1:] and
                 _reports(ref_server, GOOD_IDS[-1])[-1]["status"] == DONE, 120, "the last good task")
        process.send_signal(signal.SIGTERM)
        assert process.wait(timeout=60) == 0
    for pk in GOOD_IDS:
        assert [r["status"] for r in _reports(ref_server, pk)] == [PENDING, RUNNING, DONE]
        assert runs(markers[pk]) == 1
    patched = {r["path"] for r in ref_server.control.requests(method="PATCH")}
    assert patched == {TASKS_PATH + "%s/" % pk for pk in GOOD_IDS}
    # Nothing went anywhere else on the agent's credentials.
    assert ref_server.control.requests(path="/api/agent-uninstall/") == []
    for pk in BAD_IDS:
        assert runs(markers[pk]) == 0, pk
    log = log_text(home, "query-inventory-thread")
    assert log.count("is neither an integer nor a plain identifier; it is not run and nothing is reported for "
                     "it") == len(BAD_IDS)
    assert 'Remote task refused: its id "../agent-uninstall" is neither' in log


def _reports(server, pk):
    return [r["json"] for r in server.control.requests(path=TASKS_PATH + "%s/" % pk, method="PATCH")]


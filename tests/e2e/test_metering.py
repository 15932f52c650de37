"""Background metering in the Linux service: Linux has no sampler, so the test gives the service one
that replays a recording (HOLDRA_TEST_METERING_RECORDING); a stop while the producer waits for its
next sample ends the service at once."""

import json
import os
import signal
import time

from agent_home import agent_environment, log_text, logged, running_service, scratch_install, trust_test_maker_key, wait_for


def write_recording(path, samples):
    calls = [{"call": "linux.metering.software_sample", "args": [], "kwargs": {}, "result": sample} for sample in samples]
    with open(path, "w") as f:
        json.dump({"platform": "linux", "calls": calls}, f)


def test_a_stop_while_a_producer_waits_ends_the_service_at_once(tmp_path, build_dir, ref_server):
    home = scratch_install(str(tmp_path / "agent_home"), build_dir, ref_server.url)
    trust_test_maker_key(home, ref_server)
    recording = str(tmp_path / "samples.json")
    write_recording(recording, [[["/usr/bin/editor", "1.0"], ["/usr/bin/shell", None]]])
    environment = dict(agent_environment(), HOLDRA_TEST_METERING_RECORDING=recording)
    thread = "software-metering-thread"
    with running_service(home, env=environment) as process:
        # The first sample is taken at once; the next one is five minutes away.
        wait_for(lambda: logged(home, thread, "Waiting 300 s for the next loop of " + thread), 120,
                 "the producer's wait")
        wait_for(lambda: logged(home, "query-inventory-thread", "The agent will run the main loop at"), 120,
                 "the task manager's pause")
        with open(os.path.join(home, "var", "in_process_sm.json")) as f:
            in_process = json.load(f)
        assert sorted(in_process["processes"]) == ["/usr/bin/editor", "/usr/bin/shell"]
        assert in_process["processes"]["/usr/bin/editor"]["version"] == "1.0"
        stopped = time.monotonic()
        process.send_signal(signal.SIGTERM)
        # Without an interruptible wait the join would last the 240 s it is allowed.
        assert process.wait(timeout=60) == 0
        print("service ended %.3f s after SIGTERM" % (time.monotonic() - stopped))
    own_log = log_text(home, thread)
    assert "Starting %s thread logging" % thread in own_log
    assert "%s is not running anymore" % thread in own_log
    main_log = log_text(home, "MainThread")
    assert "Metering(software) enabled? True".lower() in main_log.lower()
    assert "Joining to thread " + thread in main_log
    assert "The thread didnt respond." not in main_log
    assert "Shutdown done." in main_log


def test_without_a_recording_the_linux_service_meters_nothing(tmp_path, build_dir, ref_server):
    home = scratch_install(str(tmp_path / "agent_home"), build_dir, ref_server.url)
    trust_test_maker_key(home, ref_server)
    with running_service(home) as process:
        wait_for(lambda: logged(home, "MainThread", "Ready"), 120, "the start")
        process.send_signal(signal.SIGTERM)
        assert process.wait(timeout=60) == 0
    assert "Metering(" not in log_text(home, "MainThread")
    assert not os.path.exists(os.path.join(home, "var", "log_software-metering-thread"))
    assert not os.path.exists(os.path.join(home, "var", "in_process_sm.json"))

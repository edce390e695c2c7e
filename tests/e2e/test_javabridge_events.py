"""The JNI event bridge driven from Java (JDK 17, -Xcheck:jni) by several
threads against the fake dispatcher: every event arrives once, as built,
with the second value of a property set twice; null strings, handle 0,
forged and reported handles are refused without harm; with no dispatcher
the Java side sees no error."""
import re
import shutil
import subprocess

import pytest

from dispatcherlib import FakeDispatcher, settle
from jox_frames import MANAGEMENT, props_by_id
from testlib import BUILD, free_port

BRIDGE_DIR = BUILD / "Reporting" / "JavaBridge"
LIBRARY = BRIDGE_DIR / "libeventbridge.so"
JARS = [BRIDGE_DIR / "bw_eventreport.jar", BRIDGE_DIR / "test" / "bridge_driver.jar"]
JAVA = shutil.which("java")

# A sanitizer-built bridge cannot be loaded into a JVM that was not started
# with the sanitizer's runtime first, so the bridge is tested in the plain build.
SANITIZED = LIBRARY.exists() and b"__asan_init" in LIBRARY.read_bytes()

pytestmark = [
    pytest.mark.skipif(not (JAVA and LIBRARY.exists() and all(j.exists() for j in JARS)),
                       reason="the JNI bridge or a Java runtime is missing"),
    pytest.mark.skipif(SANITIZED, reason="a sanitizer-built bridge does not load into a plain JVM"),
]


def run_driver(cwd, port, threads, per_thread):
    """run_driver - the Java driver in cwd, whose ipcclient.cfg names port."""
    (cwd / "ipcclient.cfg").write_text(f"[General]\nServer=127.0.0.1\nCommunicationsPort={port}\n")
    return subprocess.run(
        [JAVA, "-Xcheck:jni", f"-Djava.library.path={BRIDGE_DIR}", "-cp", ":".join(map(str, JARS)),
         "BridgeDriver", str(threads), str(per_thread)],
        cwd=cwd, capture_output=True, text=True, timeout=120)


def jni_complaints(result):
    """jni_complaints - what -Xcheck:jni said about the native methods."""
    text = result.stdout + result.stderr
    return re.findall(r".*(?:WARNING in native method|FATAL ERROR in native method|JNI ).*", text)


def test_bridge_events_from_several_java_threads_arrive_once(tmp_path):
    threads, per_thread = 6, 40
    fake = FakeDispatcher(tmp_path)
    try:
        result = run_driver(tmp_path, fake.port, threads, per_thread)
        assert result.returncode == 0 and result.stdout.strip() == "ok", result.stdout + result.stderr
        assert not jni_complaints(result), result.stdout + result.stderr
        settle(lambda: len(fake.events()) >= threads * per_thread, what="all events")
    finally:
        fake.stop()
    events = fake.events()
    assert not fake.entries("damaged")
    seen = {}
    for ev in events:
        assert (ev["id"], ev["audience"], ev["severity"]) == (18100, 1, 16)
        assert ev["discriminant"] == MANAGEMENT
        assert (ev["subsystem"], ev["subsystem_version"]) == ("UI", "1.0")
        assert ev["computer"] == "" and ev["tm_gmt"] == 0  # host data are the dispatcher's
        props = props_by_id(ev)
        assert 1 not in props, "a null string set a value"
        rule = props[9].encode("latin-1").decode("utf-8")  # the bytes Java handed over
        m = re.fullmatch(r"t(\d+) i(\d+) \u00e9\u4e2d", rule)
        assert m, rule
        t, i = int(m.group(1)), int(m.group(2))
        assert props[12] == f"thread {t}"
        assert ev["reason"] == i % 10
        seen[(t, i)] = seen.get((t, i), 0) + 1
    assert seen == {(t, i): 1 for t in range(threads) for i in range(per_thread)}


def test_bridge_without_dispatcher_answers_as_usual(tmp_path):
    result = run_driver(tmp_path, free_port(), 2, 10)
    assert result.returncode == 0 and result.stdout.strip() == "ok", result.stdout + result.stderr
    assert not jni_complaints(result), result.stdout + result.stderr

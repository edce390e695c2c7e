"""The proxy process tree seen from outside: the test relay program, a
protocol program over the framework, started as a daemon (launcher,
watchdog, monitor, service children) in a session of its own, driven with
curl, socat and netcat against python3's http.server."""
import os
import signal
import socket
import subprocess

import pytest

from testlib import free_port, wait_for, wait_port
from zod_proc_tree import BODY, RELAY, Tree, Upstream, body, fetch, read_all


@pytest.fixture
def upstream(tmp_path):
    if not RELAY.exists():
        pytest.skip(f"relay not built: {RELAY}")
    up = Upstream(tmp_path)
    yield up
    up.stop()


@pytest.fixture
def make_tree(tmp_path, upstream):
    trees = []

    def make(lines=(), env=None, upstream_port=None):
        root = tmp_path / f"tree{len(trees)}"
        tree = Tree(root, upstream_port or upstream.port, lines, env)
        trees.append(tree)
        return tree
    yield make
    for tree in trees:
        tree.stop()
    for tree in trees:
        assert tree.sanitizer_reports() == []


def held(port, count):
    """held - count client connections that send nothing yet."""
    return [socket.create_connection(("127.0.0.1", port), timeout=10) for _ in range(count)]


def accept_queue(port):
    """accept_queue - connections waiting in the accept queue of the socket
    listening on 127.0.0.1:port (the receive queue of a listener in
    /proc/net/tcp), None when nothing listens there."""
    with open("/proc/net/tcp") as f:
        next(f)
        for line in f:
            fields = line.split()
            local, state, queues = fields[1], fields[3], fields[4]
            if state == "0A" and int(local.split(":")[1], 16) == port:
                return int(queues.split(":")[1], 16)
    return None


def wait_accepted(port):
    """wait_accepted - until the service child has accepted every connection
    made so far (the listener's accept queue is empty)."""
    wait_for(lambda: accept_queue(port) == 0, 15, what="the child to accept the connections")


def proc_status(pid):
    """proc_status - the fields of /proc/PID/status, split into words."""
    status = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            status[key] = value.split()
    return status


def test_good_start_relays_for_curl_socat_and_netcat(make_tree):
    tree = make_tree(["zod_proc_relay: accept-count 3"])
    result = tree.start()
    assert result.returncode == 0, result.stderr
    watchdog, monitor, children = tree.wait_children(3)
    assert watchdog and monitor
    request = b"GET /file HTTP/1.0\r\n\r\n"
    got = subprocess.run(["curl", "-s", "--max-time", "10", f"http://127.0.0.1:{tree.port}/file"],
                         capture_output=True, timeout=20)
    assert got.returncode == 0 and got.stdout == BODY
    got = subprocess.run(["socat", "-t", "5", "-", f"TCP:127.0.0.1:{tree.port}"],
                         input=request, capture_output=True, timeout=20)
    assert body(got.stdout) == BODY
    got = subprocess.run(["nc", "-N", "-w", "10", "127.0.0.1", str(tree.port)],
                         input=request, capture_output=True, timeout=20)
    assert body(got.stdout) == BODY
    # The tree is unchanged by the traffic.
    assert tree.roles() == (watchdog, monitor, children)


def test_version_prints_the_name_and_banner(make_tree):
    tree = make_tree()
    result = subprocess.run([str(RELAY) , "-version"], env=tree.env, capture_output=True,
                            text=True, timeout=10)
    assert result.returncode == 0
    assert result.stdout.startswith("zod_proc_rel / Brackwell r310 Appliance test relay 0")


@pytest.mark.parametrize("lines, args, reason", [
    (["zod_proc_relay: timeout 1 2"], [], "'timeout' needs argument"),
    ([], ["-as", "nobody_here"], "Missing bind-address rule(s)"),
    ([], ["-port"], "bad command line"),
    (["zod_proc_relay: userid no_such_user_zod"], [], "userid (no_such_user_zod) is invalid"),
    ([f"zod_proc_relay: bind-port {40000 + i}" for i in range(62)], [],
     "Fatal Error: Too many service sockets to listen on."),
])
def test_bad_start_fails_with_its_reason_and_leaves_nothing(make_tree, lines, args, reason):
    tree = make_tree(lines)
    result = tree.start(*args)
    assert result.returncode != 0
    assert reason in result.stderr
    wait_for(lambda: not tree.pids(), 10, what="the failed tree to end")


def test_port_in_use_fails_in_daemon_and_in_debug_mode(make_tree):
    tree = make_tree()
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", tree.port))
        taken.listen()
        for args in ([], ["-debug"]):
            result = tree.start(*args)
            assert result.returncode != 0
            assert "Address already in use" in result.stderr, result.stderr
            wait_for(lambda: not tree.pids(), 10, what="the failed tree to end")


def test_debug_with_port_keeps_level_and_binds_in_foreground(make_tree):
    tree = make_tree()
    other = free_port()
    proc = tree.start_foreground("-debug", "-port", str(other))
    _, monitor, children = tree.wait_children(1)
    assert monitor == proc.pid
    wait_port(other)
    assert body(fetch(other)) == BODY
    os.killpg(proc.pid, signal.SIGHUP)
    assert proc.wait(20) == 0


def test_killed_child_and_killed_monitor_are_replaced(make_tree):
    tree = make_tree(["zod_proc_relay: accept-count 2"])
    assert tree.start().returncode == 0
    watchdog, monitor, children = tree.wait_children(2)
    os.kill(children[0], signal.SIGKILL)
    _, monitor2, children2 = tree.wait_children(2, exclude=[children[0]])
    assert monitor2 == monitor and children[1] in children2
    assert body(fetch(tree.port)) == BODY

    os.kill(monitor, signal.SIGKILL)
    def new_monitor():
        w, m, c = tree.roles()
        return (w, m, c) if m and m != monitor and len(c) == 2 else None
    w3, m3, c3 = wait_for(new_monitor, 20, what="a new monitor with two children")
    assert w3 == watchdog
    # The orphaned children of the killed monitor have ended.
    wait_for(lambda: set(tree.pids()) == {w3, m3, *c3}, 15, what="the old children to end")
    assert body(fetch(tree.port)) == BODY


@pytest.mark.parametrize("sig", [signal.SIGSEGV, signal.SIGKILL])
def test_a_crashed_child_ends_alone_and_is_replaced(make_tree, sig):
    tree = make_tree(["zod_proc_relay: accept-count 2"])
    assert tree.start().returncode == 0
    watchdog, monitor, children = tree.wait_children(2)
    os.kill(children[0], sig)
    w2, m2, c2 = tree.wait_children(2, exclude=[children[0]])
    assert (w2, m2) == (watchdog, monitor) and children[1] in c2
    assert body(fetch(tree.port)) == BODY


def test_a_crashed_monitor_is_restarted_by_the_watchdog(make_tree):
    tree = make_tree()
    assert tree.start().returncode == 0
    watchdog, monitor, _ = tree.wait_children(1)
    os.kill(monitor, signal.SIGSEGV)
    def restarted():
        w, m, c = tree.roles()
        return (w, m) if m and m != monitor and len(c) == 1 else None
    w2, _ = wait_for(restarted, 20, what="a new monitor")
    assert w2 == watchdog
    assert body(fetch(tree.port)) == BODY


def test_children_take_the_configured_identity_without_root_groups(make_tree):
    if os.geteuid() != 0:
        pytest.skip("switching identity needs root")
    tree = make_tree(["zod_proc_relay: groupid 65534", "zod_proc_relay: userid 65534"])
    assert tree.start().returncode == 0
    _, monitor, (child,) = tree.wait_children(1)
    # The child switches identity just after the fork that made it visible.
    wait_for(lambda: proc_status(child)["Uid"] != ["0"] * 4, 15, what="the child to switch identity")
    status = proc_status(child)
    assert status["Uid"] == ["65534"] * 4
    assert status["Gid"] == ["65534"] * 4
    assert status["Groups"] in ([], ["65534"])
    assert body(fetch(tree.port)) == BODY


def test_sighup_drains_queued_connections_then_ends_everything(make_tree):
    # One worker: the first client keeps it busy while two more wait queued.
    tree = make_tree(["zod_proc_relay: max-connections 1"])
    assert tree.start().returncode == 0
    watchdog, _, _ = tree.wait_children(1)
    assert body(fetch(tree.port)) == BODY  # the child is accepting
    first = socket.create_connection(("127.0.0.1", tree.port), timeout=20)
    queued = held(tree.port, 2)
    for s in queued:
        s.sendall(b"GET /file HTTP/1.0\r\n\r\n")
    wait_accepted(tree.port)
    os.killpg(watchdog, signal.SIGHUP)
    # The tree stops listening once it has taken the signal; the first
    # client's request comes during the drain.
    wait_for(lambda: accept_queue(tree.port) is None, 15, what="the listener to close")
    first.sendall(b"GET /file HTTP/1.0\r\n\r\n")
    for s in [first, *queued]:
        assert body(read_all(s)) == BODY
        s.close()
    wait_for(lambda: not tree.pids(), 15, what="every process to end")


def test_refresh_rate_retires_a_child_after_its_fourth_connection(make_tree):
    tree = make_tree(["zod_proc_relay: proxy-refresh-rate 3"])
    assert tree.start().returncode == 0
    _, monitor, (child,) = tree.wait_children(1)
    for _ in range(4):
        assert body(fetch(tree.port)) == BODY
    assert tree.roles()[2] == [child]
    # The fifth finds the child aged: it ends and its replacement serves.
    assert body(fetch(tree.port)) == BODY
    _, monitor2, (child2,) = tree.wait_children(1, exclude=[child])
    assert monitor2 == monitor and child2 != child


def test_small_descriptor_budget_adds_a_child_that_leaves_when_idle(make_tree):
    # 25 descriptors, 2 per connection, 15 kept: the sixth connection finds
    # the child out of descriptors; max-connections 50 allows 5 children.
    # Once the load is gone and the first child has descriptors again, an
    # idle period makes the surplus child leave.
    tree = make_tree(["zod_proc_relay: max-connections 50", "zod_proc_relay: idle-timeout 1"],
                     env={"ZOD_PROC_RELAY_MAX_FDS": "25"})
    assert tree.start().returncode == 0
    _, monitor, (child,) = tree.wait_children(1)
    busy = held(tree.port, 5)
    wait_accepted(tree.port)
    sixth = socket.create_connection(("127.0.0.1", tree.port), timeout=20)
    sixth.sendall(b"GET /file HTTP/1.0\r\n\r\n")
    _, _, children = tree.wait_children(2)
    assert child in children
    assert body(read_all(sixth)) == BODY
    sixth.close()
    for s in busy:
        s.close()
    _, monitor2, left = tree.wait_children(1, timeout=20)
    assert monitor2 == monitor and len(left) == 1
    assert body(fetch(tree.port)) == BODY


def test_fifth_concurrent_connection_adds_a_temporary_worker(make_tree):
    tree = make_tree()
    assert tree.start().returncode == 0
    _, _, (child,) = tree.wait_children(1)
    # Two requests are served first, so that the child's workers and the
    # threads a served request starts lazily on its way out (its log record
    # goes after the reply) run before the idle count is read.
    assert body(fetch(tree.port)) == BODY
    assert body(fetch(tree.port)) == BODY
    # A worker counts its connection until it has torn it down, after the
    # client has its reply; counted then, the four below would look like
    # five and start the temporary worker early.  Twice in a row, so that
    # a worker between two sleeps is not missed.
    wait_for(lambda: tree.quiescent(child) and tree.quiescent(child), 30, what="the child to go idle")
    idle = tree.threads(child)
    four = held(tree.port, 4)
    wait_accepted(tree.port)
    assert tree.threads(child) == idle
    fifth = held(tree.port, 1)
    wait_for(lambda: tree.threads(child) == idle + 1, 10, what="a temporary worker")
    for s in four + fifth:
        s.sendall(b"GET /file HTTP/1.0\r\n\r\n")
        assert body(read_all(s)) == BODY
        s.close()


def test_a_failing_connection_costs_only_itself(make_tree, tmp_path):
    dead = free_port()
    tree = make_tree(upstream_port=dead)
    assert tree.start().returncode == 0
    _, _, (child,) = tree.wait_children(1)
    for _ in range(3):
        # The upstream refuses: the relay's connect throws inside Start().
        assert fetch(tree.port) == b""
    assert tree.roles()[2] == [child]
    late = Upstream(tmp_path / "late", port=dead)
    try:
        assert body(fetch(tree.port)) == BODY
        assert tree.roles()[2] == [child]
    finally:
        late.stop()

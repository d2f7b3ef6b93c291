"""The machine as `make run` starts it, on the slirp wire: DHCP from its start-up script, and UDP to a
listener on the host's loopback, which slirp puts at 10.0.2.2."""

import socket

from machine import BUILD


def test_make_run_gets_its_address_from_slirp_and_reaches_the_host(lab):
    disk = lab.copy(BUILD / "root.img")
    machine = lab.power_on(disk, options=["--net", "builtin=slirp"])
    machine.expect("dhcp: le0: bound to 10.0.2.15 (mask 255.255.255.0, router 10.0.2.2)", 120)
    machine.await_shell()
    listener = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        listener.bind(("127.0.0.1", 0))
        listener.settimeout(30)
        port = listener.getsockname()[1]
        machine.run("echo hello-host > /tmp/line")
        machine.run(f"nc -u -w 2 10.0.2.2 {port} < /tmp/line", seconds=60)
        data, _ = listener.recvfrom(100)
        assert data == b"hello-host\n"
    finally:
        listener.close()


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def test_tcp_reaches_the_host_and_a_host_forward_reaches_the_guest(lab):
    import threading

    forwarded = free_port()
    disk = lab.copy(BUILD / "root.img")
    machine = lab.power_on(disk, options=["--net", f"builtin=slirp,hostfwd=tcp:127.0.0.1:{forwarded}-:80"])
    machine.expect("dhcp: le0: bound to 10.0.2.15", 120)
    machine.await_shell()

    # The guest's nc to a listener on the host's loopback, which slirp calls 10.0.2.2.
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    listener.settimeout(60)
    got = []

    def take():
        connection, _ = listener.accept()
        with connection:
            connection.settimeout(30)
            got.append(b"".join(iter(lambda: connection.recv(100), b"")))

    taker = threading.Thread(target=take)
    taker.start()
    machine.run("echo hello-host > /tmp/line")
    machine.run(f"nc -N 10.0.2.2 {listener.getsockname()[1]} < /tmp/line", seconds=60)
    taker.join(60)
    listener.close()
    assert got == [b"hello-host\n"]

    # A connection to the forwarded port on the host reaches nc -l 80 in the guest; the machine runs while the
    # host speaks.
    machine.run("nc -l 80 < /dev/null > /tmp/forwarded &")
    machine.run_for(1)
    sent = []

    def give():
        with socket.create_connection(("127.0.0.1", forwarded), timeout=30) as connection:
            connection.sendall(b"hello-guest\n")
            connection.shutdown(socket.SHUT_WR)
            sent.append(connection.recv(100))

    giver = threading.Thread(target=give)
    giver.start()
    while giver.is_alive():
        machine.run_for(0.25)
    assert sent == [b""]
    assert machine.run("cat /tmp/forwarded") == "hello-guest\n"

"""The 802.11 requests on clones of the software radio: their edge cases, the statistics in both layouts, the
media list, scan results, what an unprivileged user may do, and the sysctl nodes
(tests/guest/wlan/requests.cpp)."""


def test_requests(lab):
    machine = lab.boot(kernel="TEST")
    machine.guest("wlan/requests")
    machine.halt()

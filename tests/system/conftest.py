import threading

import pytest

from decsim import Simulator
from machine import Lab


class PostMortems:
    """The threads' stacks of a lab's machines, for the report of a test that failed: a hang leaves the console
    quiet, and the stacks say where each thread waits. Each machine is asked once, since the asking leaves it in
    its debugger."""

    def __init__(self, lab):
        self.lab = lab
        self.taken = {}  # machine: what it showed
        self._lock = threading.Lock()  # the threads of one test may fail at once

    def take(self, machine):
        with self._lock:
            if machine in self.taken:
                return
            try:
                self.taken[machine] = f"--- threads of {machine.command_line[-1]}\n{machine.post_mortem()}"
            except Exception as error:  # a simulator that has died cannot be asked
                self.taken[machine] = f"--- no threads: {error!r}"

    def take_at_failure(self, machine):
        """As a machine of the lab fails, while all it runs beside (a hub, the peers on it) still lives: the
        test's own clean-up, which may end them, runs only once the failure has been raised. Not while another
        machine of the lab runs, which may be one that nobody drives meanwhile and that a hub keeps this one in
        lock step with."""
        running = [other for other in self.lab.machines() if other.state == "running"]
        if running == [machine]:
            self.take(machine)

    def report(self):
        for machine in self.lab.machines():
            self.take(machine)
        return "".join(self.taken.values())


@pytest.fixture
def lab(tmp_path, request, monkeypatch):
    made = Lab(tmp_path)
    post_mortems = request.node.post_mortems = PostMortems(made)
    plain_fail = Simulator.fail

    def fail(machine, why):
        try:
            plain_fail(machine, why)
        except AssertionError:  # its text holds the console as it was before the debugger was entered
            post_mortems.take_at_failure(machine)
            raise

    monkeypatch.setattr(Simulator, "fail", fail)
    yield made
    made.close()


@pytest.fixture
def machine(lab):
    """A 5000/200 at the shell's prompt."""
    return lab.boot()


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "long: takes minutes of real time; started first so the others run beside it")


def pytest_collection_modifyitems(items):
    # The workers take tests in collection order, so a long test collected last would run alone at the
    # end. Starting the long ones first lets the rest fill the other workers around them.
    items.sort(key=lambda item: item.get_closest_marker("long") is None)


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    # The report is made before any fixture is torn down, so the machines that have not been asked yet are
    # asked here, while those fixtures' hubs and peers still live.
    report = (yield).get_result()
    post_mortems = getattr(item, "post_mortems", None)
    if report.failed and call.when in ("setup", "call") and post_mortems is not None:
        report.sections.append(("threads of the machines", post_mortems.report()))

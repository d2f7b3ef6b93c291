import pytest

from machine import Lab


@pytest.fixture
def lab(tmp_path, request):
    made = Lab(tmp_path)
    yield made
    # A hang leaves the console quiet; the threads' stacks say where each one waits.
    report = getattr(request.node, "call_report", None)
    if report is not None and report.failed:
        for machine in made.machines():
            try:
                print(f"--- threads of {machine.command_line[-1]}\n{machine.post_mortem()}")
            except Exception as error:  # a simulator that has died cannot be asked
                print(f"--- no threads: {error!r}")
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
    outcome = yield
    if call.when == "call":
        item.call_report = outcome.get_result()

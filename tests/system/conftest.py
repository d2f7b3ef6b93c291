import os

import pytest

from machine import Lab


@pytest.fixture
def lab(tmp_path):
    made = Lab(tmp_path)
    yield made
    made.close()


@pytest.fixture
def machine(lab):
    """A 5000/200 at the shell's prompt."""
    return lab.boot()


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "long: takes minutes of real time; started first so the others run beside it")
    config.addinivalue_line(
        "markers", "every_profile: repeats a driver's longest checks on its further chip profiles; run only "
        "when ZORVIK_EVERY_PROFILE is set, since together they take more machine time than make test has")


def pytest_collection_modifyitems(config, items):
    if not os.environ.get("ZORVIK_EVERY_PROFILE"):
        skipped = [item for item in items if item.get_closest_marker("every_profile")]
        if skipped:
            config.hook.pytest_deselected(items=skipped)
            items[:] = [item for item in items if not item.get_closest_marker("every_profile")]
    # The workers take tests in collection order, so a long test collected last would run alone at the
    # end. Starting the long ones first lets the rest fill the other workers around them.
    items.sort(key=lambda item: item.get_closest_marker("long") is None)

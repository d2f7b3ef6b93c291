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


def pytest_collection_modifyitems(items):
    # The workers take tests in collection order, so a long test collected last would run alone at the
    # end. Starting the long ones first lets the rest fill the other workers around them.
    items.sort(key=lambda item: item.get_closest_marker("long") is None)

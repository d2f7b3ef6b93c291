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

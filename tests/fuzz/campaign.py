"""A campaign is one kind of abuse, run once for each of a range of seeds.

    @campaign(short=2, long=200)
    def hostile_calls(lab, seed):
        ...                       # fails by raising
        return {"calls": 5000}

`short` seeds run in `make test`, `long` ones in `make fuzz`. The figures returned are added up for the report,
except that of those named "most ..." or "least ..." the extreme is kept.
"""

from dataclasses import dataclass
from typing import Callable


@dataclass
class Campaign:
    run: Callable
    short: int
    long: int


CAMPAIGNS = {}


def campaign(short, long, name=None):
    def register(function):
        CAMPAIGNS[name or function.__name__] = Campaign(function, short, long)
        return function

    return register

"""The closing statistics of the guest's ping and ping6, which count a repeated reply apart from the received
ones: a test that wants each request answered once checks both figures."""

import re

STATISTICS = re.compile(r"(\d+) packets transmitted, (\d+) packets received, (?:\+(\d+) duplicates, )?-?\d+% packet loss")


def echoes(output):
    """(transmitted, received, duplicates) of each statistics line in `output`, in order."""
    return [(int(sent), int(received), int(repeated or 0)) for sent, received, repeated in STATISTICS.findall(output)]


def replies(output):
    """(received, duplicates) of each statistics line in `output`."""
    return [counts[1:] for counts in echoes(output)]

"""The keys of a bucket in a sorted index, kept up to date with the bucket.

`Keyed` is the mapping of a bucket's current objects: a dict whose keys also
stand, in UTF-8 byte order, in a sorted list that changes with every insert
and delete (a bisect and one list move, no sort). Listings and folder scans
read that list with bisect, so a page of a bucket with a million keys costs
what its entries cost, not a sort of the whole bucket. `add_many` stores
many new keys at once (the generated listings of tests): appended when they
all sort after the current last key, otherwise merged with one sort.

Python compares texts by code point, which orders UTF-8 the same way as its
bytes.
"""

from __future__ import annotations

import bisect
import itertools
from typing import Any, Iterable, Iterator, Optional


class Keyed(dict):
    def __init__(self) -> None:
        super().__init__()
        self._sorted: list[str] = []

    def __setitem__(self, key: str, value: Any) -> None:
        if key not in self:
            if not self._sorted or key > self._sorted[-1]:
                self._sorted.append(key)
            else:
                bisect.insort(self._sorted, key)
        super().__setitem__(key, value)

    def __delitem__(self, key: str) -> None:
        super().__delitem__(key)
        del self._sorted[bisect.bisect_left(self._sorted, key)]

    def pop(self, key: str, *default: Any) -> Any:
        if key in self:
            value = super().pop(key)
            del self._sorted[bisect.bisect_left(self._sorted, key)]
            return value
        if default:
            return default[0]
        raise KeyError(key)

    def clear(self) -> None:
        super().clear()
        self._sorted.clear()

    def setdefault(self, key: str, default: Any = None) -> Any:
        if key not in self:
            self[key] = default
        return self[key]

    def update(self, *args: Any, **kwargs: Any) -> None:
        for key, value in dict(*args, **kwargs).items():
            self[key] = value

    def popitem(self) -> tuple[str, Any]:
        raise TypeError("a keyed bucket has no last item; pop a key")

    def add_many(self, items: Iterable[tuple[str, Any]]) -> int:
        """Stores every (key, value); gives how many keys were new."""
        fresh: list[str] = []
        for key, value in items:
            if key not in self:
                fresh.append(key)
            dict.__setitem__(self, key, value)
        if fresh:
            ascending = all(fresh[i] < fresh[i + 1] for i in range(len(fresh) - 1))
            if ascending and (not self._sorted or fresh[0] > self._sorted[-1]):
                self._sorted.extend(fresh)
            else:
                self._sorted.extend(fresh)
                self._sorted.sort()
        return len(fresh)

    def sorted_keys(self) -> list[str]:
        """Every key in order. The list is the index itself: read it, never change it."""
        return self._sorted

    def keys_from(self, start: str) -> Iterator[str]:
        """The keys from the first one not below `start`, in order."""
        names = self._sorted
        index = bisect.bisect_left(names, start)
        while index < len(names):
            yield names[index]
            index += 1

    def first_from(self, start: str) -> Optional[str]:
        index = bisect.bisect_left(self._sorted, start)
        return self._sorted[index] if index < len(self._sorted) else None


def keys_below(keyed: Keyed, prefix: str) -> list[str]:
    """The keys that begin with `prefix`, in order."""
    return list(itertools.takewhile(lambda key: key.startswith(prefix), keyed.keys_from(prefix)))

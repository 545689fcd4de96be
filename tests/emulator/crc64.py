"""CRC-64/XZ (reflected ECMA-182 polynomial, init and xorout all ones).

The service reports this checksum as unsigned decimal text. Two paths give
the same values:

* a pure-Python one built on lookup tables (always available), which
  processes whole 128-byte blocks column-wise with ``bytes.translate`` and
  big-integer XOR so that the interpreter loop runs once per block, not once
  per byte;
* ISA-L through ``ctypes`` when ``libisal`` can be loaded, which makes large
  uploads to the emulator cost next to nothing.

Both chain: ``crc64(b, crc64(a)) == crc64(a + b)``, and ``crc64_combine``
joins the checksums of two adjacent ranges without their bytes.
"""

from __future__ import annotations

import ctypes
import ctypes.util
import os
from typing import Callable, Optional

POLY_REFLECTED = 0xC96C5795D7870F42
_MASK = (1 << 64) - 1
_BLOCK = 128


def _byte_table() -> list[int]:
    table = []
    for value in range(256):
        crc = value
        for _ in range(8):
            crc = (crc >> 1) ^ POLY_REFLECTED if crc & 1 else crc >> 1
        table.append(crc)
    return table


_TABLE = _byte_table()


def _position_tables() -> list[list[int]]:
    # _POSITION[p][b]: the register contribution of byte b at offset p of a
    # block, i.e. T[b] followed by (_BLOCK - 1 - p) zero bytes.
    tables: list[list[int]] = [[] for _ in range(_BLOCK)]
    tables[_BLOCK - 1] = _TABLE
    for p in range(_BLOCK - 2, -1, -1):
        tables[p] = [_TABLE[v & 0xFF] ^ (v >> 8) for v in tables[p + 1]]
    return tables


_POSITION = _position_tables()
# One translate table per (offset, output byte): the column of every block at
# offset p maps through it to byte j of that offset's contribution.
_TRANSLATE = [[bytes((v >> (8 * j)) & 0xFF for v in column) for j in range(8)]
              for column in _POSITION]
# Advancing the register over a whole block of zeros: the contribution of
# register byte i is the contribution of a data byte at offset i.
_SHIFT = _POSITION[:8]


def _blocks_contributions(body: bytes, count: int) -> memoryview:
    """For each of `count` blocks, the register value it yields from zero."""
    planes = [0] * 8
    for p in range(_BLOCK):
        column = body[p::_BLOCK]
        translate = _TRANSLATE[p]
        for j in range(8):
            planes[j] ^= int.from_bytes(column.translate(translate[j]), "little")
    interleaved = bytearray(8 * count)
    for j in range(8):
        interleaved[j::8] = planes[j].to_bytes(count, "little")
    return memoryview(interleaved).cast("Q")


def crc64_python(data: bytes | bytearray | memoryview, crc: int = 0) -> int:
    """CRC-64/XZ of `data`, continuing from the checksum `crc` of earlier bytes."""
    view = memoryview(data).cast("B")
    count = len(view) // _BLOCK
    register = crc ^ _MASK
    if count:
        split = count * _BLOCK
        body = data if isinstance(data, bytes) and len(data) == split else bytes(view[:split])
        s0, s1, s2, s3, s4, s5, s6, s7 = _SHIFT
        for block in _blocks_contributions(body, count):
            r = register
            register = (s0[r & 0xFF] ^ s1[(r >> 8) & 0xFF] ^ s2[(r >> 16) & 0xFF]
                        ^ s3[(r >> 24) & 0xFF] ^ s4[(r >> 32) & 0xFF] ^ s5[(r >> 40) & 0xFF]
                        ^ s6[(r >> 48) & 0xFF] ^ s7[r >> 56] ^ block)
        view = view[split:]
    table = _TABLE
    for byte in view:
        register = table[(register ^ byte) & 0xFF] ^ (register >> 8)
    return register ^ _MASK


def _load_isal() -> Optional[Callable[[bytes, int], int]]:
    if os.environ.get("YORV_EMULATOR_PURE_PYTHON_CRC"):
        return None
    name = ctypes.util.find_library("isal")
    if not name:
        return None
    try:
        function = ctypes.CDLL(name).crc64_ecma_refl
    except (OSError, AttributeError):
        return None
    function.restype = ctypes.c_uint64
    function.argtypes = [ctypes.c_uint64, ctypes.c_char_p, ctypes.c_uint64]

    def crc64_isal(data: bytes, crc: int = 0) -> int:
        if not isinstance(data, bytes):
            data = bytes(data)
        return function(crc, data, len(data))

    return crc64_isal


crc64_isal = _load_isal()
crc64: Callable[..., int] = crc64_isal or crc64_python


class Crc64:
    """Incremental CRC-64/XZ; small updates are batched for the Python path."""

    _BATCH = 1 << 20

    def __init__(self, initial: int = 0) -> None:
        """`initial` is the checksum of bytes before these (0: none)."""
        self._crc = initial
        self._pending: list[bytes] = []
        self._pending_size = 0

    def update(self, data: bytes) -> None:
        if crc64_isal is not None:
            self._crc = crc64_isal(data, self._crc)
            return
        self._pending.append(bytes(data))
        self._pending_size += len(data)
        if self._pending_size >= self._BATCH:
            self._flush()

    @property
    def value(self) -> int:
        self._flush()
        return self._crc

    def _flush(self) -> None:
        if self._pending:
            self._crc = crc64_python(b"".join(self._pending), self._crc)
            self._pending.clear()
            self._pending_size = 0


# Joining checksums: appending n zero bytes to a message acts on the CRC
# register as a linear operator over GF(2); one 64x64 matrix per power of two
# of n, built on first use by squaring, makes any shift a few matrix-vector
# products.

def _gf2_times(matrix: list[int], vector: int) -> int:
    total = 0
    row = 0
    while vector:
        if vector & 1:
            total ^= matrix[row]
        vector >>= 1
        row += 1
    return total


def _gf2_square(matrix: list[int]) -> list[int]:
    return [_gf2_times(matrix, column) for column in matrix]


def _one_zero_byte() -> list[int]:
    one_bit = [POLY_REFLECTED] + [1 << row for row in range(63)]
    operator = one_bit
    for _ in range(3):  # 1 -> 2 -> 4 -> 8 zero bits
        operator = _gf2_square(operator)
    return operator


_ZERO_BYTES: list[list[int]] = [_one_zero_byte()]  # [k]: 2**k zero bytes


def crc64_combine(crc_first: int, crc_second: int, second_length: int) -> int:
    """The CRC-64/XZ of A + B from crc64(A), crc64(B) and len(B)."""
    power = 0
    while second_length:
        if power == len(_ZERO_BYTES):
            _ZERO_BYTES.append(_gf2_square(_ZERO_BYTES[-1]))
        if second_length & 1:
            crc_first = _gf2_times(_ZERO_BYTES[power], crc_first)
        second_length >>= 1
        power += 1
    return crc_first ^ crc_second

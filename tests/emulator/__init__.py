"""Local emulator of the storage service, for tests and demos.

Run it with `python3 -m tests.emulator --port 0` from the repository root; it
prints "PORT <n>" and serves http://localhost:<n>, each bucket also as
http://BUCKET.localhost:<n>. Python tests drive it through
`tests.emulator.control.Emulator` (see the fixtures in tests/python/conftest.py),
C++ tests through tests/support/emulator_process.h.

Layout: server (process life), dispatch (per-request pipeline), routing
(host/path to bucket and key, operation registry), signature and credentials
(who may call, request signing), object_ops and bucket_ops (the operations),
conditions (conditional reads and writes), wire_values (enumerated header
texts), store (in-memory data), body and ranges (moving bytes), faults,
request_log and admin (the test controls), errors (failure answers), crc64
(the service's checksum).
"""

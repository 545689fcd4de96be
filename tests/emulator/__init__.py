"""Local emulator of the storage service, for tests and demos.

Run it with `python3 -m tests.emulator --port 0` from the repository root; it
prints "PORT <n>" and serves http://localhost:<n>, each bucket also as
http://BUCKET.localhost:<n>. Python tests drive it through
`tests.emulator.control.Emulator` (see the fixtures in tests/python/conftest.py),
C++ tests through tests/support/emulator_process.h.

Layout: server (process life), dispatch (per-request pipeline), routing
(host/path to bucket and key, operation registry), signature and credentials
(who may call, request signing); the operations: object_ops (put, get, head,
delete), append_ops (append, modify), copy_ops (copy, rename), status_ops
(file status, set metadata), tagging_ops, listing (list v2, versions),
multi_delete, multipart_ops, bucket_ops; what they share: object_wire (the
headers of uploads and answers), conditions, folders (hierarchical buckets),
tags, json_body (strict JSON request bodies), wire_values (enumerated header
texts), store, key_index (the sorted keys of a bucket) and content (in-memory
data), body and ranges (moving bytes), crc64 (the service's checksum); the
test controls: faults and chaos (faults at random), request_log, admin;
errors (failure answers). The in-house face (inhouse: its ports, dispatch
and control API; inhouse_ops, inhouse_signature, inhouse_wire) and the
discovery stand-ins (discovery) serve the same store on ports of their own.
"""

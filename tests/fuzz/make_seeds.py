#!/usr/bin/env python3
"""Writes the fuzz harnesses' seed corpora (tests/fuzz/corpus/NAME/) from the
string literals of the unit tests that feed the same parsers, plus a few
whole documents written here. Run it again when those tests change; the
seeds are committed and kept small (at most MAX_SEEDS files of at most
MAX_BYTES bytes per harness).

    python3 tests/fuzz/make_seeds.py
"""

from __future__ import annotations

import hashlib
import re
import shutil
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
CORPUS = ROOT / "tests" / "fuzz" / "corpus"
MAX_SEEDS = 120
MAX_BYTES = 4096

_RAW = re.compile(r'R"([^(\s]*)\((.*?)\)\1"', re.S)
_PLAIN = re.compile(r'(?<![A-Za-z0-9_R])"((?:[^"\\\n]|\\.)*)"')
_ESCAPES = {"n": "\n", "t": "\t", "r": "\r", "0": "\0", '"': '"', "\\": "\\", "'": "'"}


def _unescape(text: str) -> str:
    out, i = [], 0
    while i < len(text):
        c = text[i]
        if c == "\\" and i + 1 < len(text):
            nxt = text[i + 1]
            if nxt == "x":
                digits = re.match(r"[0-9a-fA-F]{1,2}", text[i + 2:])
                if digits:
                    out.append(chr(int(digits.group(0), 16)))
                    i += 2 + len(digits.group(0))
                    continue
            out.append(_ESCAPES.get(nxt, nxt))
            i += 2
            continue
        out.append(c)
        i += 1
    return "".join(out)


def literals(*files: str) -> list[bytes]:
    found = []
    for name in files:
        source = (ROOT / name).read_text(encoding="utf-8")
        for match in _RAW.finditer(source):
            found.append(match.group(2).encode("utf-8"))
        without_raw = _RAW.sub('""', source)
        for match in _PLAIN.finditer(without_raw):
            text = _unescape(match.group(1))
            found.append(text.encode("latin-1", errors="ignore")
                         if any(ord(c) < 256 and ord(c) > 127 for c in text)
                         else text.encode("utf-8"))
    return found


def _listing_page() -> bytes:
    entry = ('{"Key":"photos/a b.jpg","LastModified":"2024-01-02T03:04:05.123Z",'
             '"ETag":"\\"9b2cf535f27731c974343645a3985328\\"","Size":1048576,'
             '"Owner":{"ID":"owner-1","DisplayName":"owner"},"StorageClass":"STANDARD",'
             '"HashCrc64ecma":"12345678901234567890","UserMeta":[{"Key":"x-yorv-meta-a",'
             '"Value":"v%20w"}],"Type":"Normal","HashCrc32c":null}')
    return ('{"Name":"bkt","Prefix":"photos/","StartAfter":"","ContinuationToken":"",'
            '"MaxKeys":1000,"Delimiter":"/","IsTruncated":true,"EncodingType":"",'
            '"KeyCount":2,"NextContinuationToken":"token",'
            '"CommonPrefixes":[{"Prefix":"photos/2024/","LastModified":"2024-01-02T03:04:05Z"}],'
            f'"Contents":[{entry},{entry}]}}').encode()


def _versions_page() -> bytes:
    version = ('{"Key":"k","LastModified":"2024-01-02T03:04:05Z","ETag":"\\"e\\"",'
               '"IsLatest":true,"Size":3,"Owner":{"ID":"o"},"StorageClass":"STANDARD",'
               '"VersionId":"v1","HashCrc64ecma":"1","UserMeta":[],"Type":"Normal"}')
    marker = ('{"Key":"k","LastModified":"2024-01-02T03:04:05Z","IsLatest":false,'
              '"Owner":{"ID":"o"},"VersionId":"v0"}')
    return ('{"Name":"bkt","Prefix":"","KeyMarker":"","VersionIdMarker":"","MaxKeys":1000,'
            '"Delimiter":"","IsTruncated":false,"EncodingType":"","NextKeyMarker":"",'
            '"NextVersionIdMarker":"","CommonPrefixes":[],'
            f'"Versions":[{version}],"DeleteMarkers":[{marker}]}}').encode()


def _record_page() -> bytes:
    return (b'{"Name":"n","IsTruncated":false,"Contents":[{"Key":"k","Size":-3,"Parts":4,'
            b'"Small":-7,"Crc":18446744073709551615,"Flag":true,"Ratio":0.5,"Maybe":null,'
            b'"Tags":["a","b"],"Meta":{"m":"v"},"Counts":{"c":1},"Owner":{"ID":"o",'
            b'"Name":"p"}},["k2",1,2,3,4,false,1e3,7,[],{},{},["o"]]],"Owners":null}')


def _header_block() -> bytes:
    return (b"Content-Length: 1048576\nx-yorv-hash-crc64ecma:+0012345\n"
            b"Last-Modified: Tue, 02 Jan 2024 03:04:05 GMT\n"
            b"x-yorv-meta-name:caf%C3%A9\nx-yorv-request-id:abc\tdef\n"
            b"Date:2024-01-02T03:04:05.5+08:00\nx-yorv-next-append-offset: -1\n")


def _is_json(seed: bytes) -> bool:
    return seed.strip()[:1] in (b"{", b"[", b'"') or seed.strip() in (b"true", b"null", b"1")


SEEDS = {
    "json_parse": lambda: [s for s in literals("platform/tests/json/parse_test.cpp",
                                               "platform/tests/json/stream_test.cpp")
                           if _is_json(s)],
    "json_record": lambda: [_record_page()] + [
        s for s in literals("platform/tests/json/parse_test.cpp") if _is_json(s)],
    "listing": lambda: [_listing_page(), _versions_page()] + [
        s for s in literals("yorv-sdk/tests/object/list_test.cpp",
                            "yorv-sdk/tests/object/versions_test.cpp",
                            "yorv-sdk/tests/object/listing_decoder_test.cpp") if _is_json(s)],
    "url": lambda: [s for s in literals("platform/tests/text/url_test.cpp")
                    if re.match(rb"^[A-Za-z][A-Za-z0-9+.-]*:", s)],
    "time": lambda: [s for s in literals("platform/tests/text/time_test.cpp",
                                         "yorv-sdk/tests/request/value_readers_test.cpp")
                     if re.search(rb"\d", s) and len(s) < 80],
    "headers": lambda: [_header_block()] + [
        b"x-value:" + s for s in literals("yorv-sdk/tests/request/value_readers_test.cpp")
        if 0 < len(s) < 80 and b"\n" not in s],
    "content_range": lambda: [s for s in literals("yorvnativeclient-core/tests/read/read_faults_test.cpp")
                              if s.startswith((b"bytes", b"items"))],
    "codec": lambda: [s for s in literals("platform/tests/codec/encoding_test.cpp",
                                          "platform/tests/codec/crc_test.cpp")
                      if 0 < len(s) < 200],
}


def main() -> None:
    for name, make in SEEDS.items():
        seeds = []
        for seed in make():
            if len(seed) <= MAX_BYTES and seed not in seeds:
                seeds.append(seed)
        seeds = seeds[:MAX_SEEDS]
        folder = CORPUS / name
        shutil.rmtree(folder, ignore_errors=True)
        folder.mkdir(parents=True)
        for seed in seeds:
            (folder / hashlib.sha1(seed).hexdigest()[:16]).write_bytes(seed)
        print(f"{name}: {len(seeds)} seeds")


if __name__ == "__main__":
    main()

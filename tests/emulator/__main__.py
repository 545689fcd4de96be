"""Command line: python3 -m tests.emulator --port 0 [options]."""

from __future__ import annotations

import argparse

from .config import DEFAULT_SINGLE_COPY_MAX, EmulatorConfig, SeedObject, parse_seed
from .credentials import DEFAULT_MAX_SKEW, AuthSettings, Credentials
from .drell_auth import Keys
from .drell_server import DrellConfig
from .drell_server import run as run_drell
from .server import run


def _seed(text: str) -> SeedObject:
    try:
        return parse_seed(text)
    except ValueError as error:
        raise argparse.ArgumentTypeError(str(error)) from None


def parse_args(argv: list[str] | None = None) -> EmulatorConfig | DrellConfig:
    parser = argparse.ArgumentParser(prog="python3 -m tests.emulator",
                                     description="Local storage-service emulator for tests.")
    parser.add_argument("--host", default="127.0.0.1", help="address to bind")
    parser.add_argument("--port", type=int, default=0, help="port to bind; 0 picks a free one")
    parser.add_argument("--base-host", default="localhost",
                        help="service host name; a Host with more labels names a bucket")
    parser.add_argument("--bucket", action="append", default=[], metavar="NAME",
                        help="create an empty bucket at start (repeatable)")
    parser.add_argument("--seed-object", action="append", default=[], metavar="BUCKET/KEY=SIZE",
                        type=_seed,
                        help="bucket/key=SIZE (content: byte i is i %% 251; SIZE like 1048576 "
                             "or 5MiB) or bucket/key=@FILE (repeatable)")
    parser.add_argument("--request-log-limit", type=int, default=10000,
                        help="number of recent requests kept for /_emulator/requests")
    parser.add_argument("--single-copy-limit", type=int, default=DEFAULT_SINGLE_COPY_MAX,
                        metavar="BYTES",
                        help="largest source of a single copy request (default %(default)s); "
                             "also PUT /_emulator/limits")
    parser.add_argument("--exit-on-stdin-eof", action="store_true",
                        help="stop when stdin closes (the parent process went away)")
    parser.add_argument("--verbose", action="store_true", help="log every request to stderr")
    parser.add_argument("--inhouse-faces", type=int, default=0, metavar="N",
                        help="also serve the in-house protocol on N ports of their own")
    parser.add_argument("--discovery", action="store_true",
                        help="also run the discovery agent and naming service stand-ins")
    signing = parser.add_argument_group(
        "request signing", "Signatures are checked once an access key is configured here or "
        "through the admin API (PUT /_emulator/auth).")
    signing.add_argument("--ak", default="", help="access key of the one credential set")
    signing.add_argument("--sk", default="", help="its secret key")
    signing.add_argument("--token", default="", help="its security token (optional)")
    signing.add_argument("--no-auth", action="store_true",
                         help="serve every request without checking signatures")
    signing.add_argument("--allow-anonymous", action="store_true",
                         help="serve unsigned requests too; signed ones are still checked")
    signing.add_argument("--max-skew", type=float, default=DEFAULT_MAX_SKEW, metavar="SECONDS",
                         help="largest accepted distance between x-yorv-date and the clock "
                              "(default %(default)s)")
    signing.add_argument("--region", default=None,
                         help="region that signatures must name (default: any), also reported "
                              "by HeadBucket")
    drell = parser.add_argument_group(
        "Drell face", "--drell serves the Drell REST interface instead (drell_server.py).")
    drell.add_argument("--drell", action="store_true", help="serve the Drell face")
    drell.add_argument("--space", action="append", default=[], metavar="INSTANCE#SPACE",
                       help="create a Drell space at start (repeatable)")
    drell.add_argument("--oauth-refresh-token", default=None,
                       help="turn OAuth on with this valid refresh token")
    drell.add_argument("--oauth-lifetime", type=int, default=3600,
                       help="access token lifetime in seconds; 0: none stated")
    args = parser.parse_args(argv)
    if args.single_copy_limit < 0:
        parser.error("--single-copy-limit must not be negative")
    if bool(args.ak) != bool(args.sk) or (args.token and not args.ak):
        parser.error("--ak and --sk go together, and --token needs them")
    if args.drell:
        return drell_config(args)
    credentials = {args.ak: Credentials(args.ak, args.sk, args.token)} if args.ak else {}
    auth = AuthSettings(credentials=credentials, verify=not args.no_auth,
                        allow_anonymous=args.allow_anonymous, max_skew=args.max_skew,
                        region=args.region)
    return EmulatorConfig(host=args.host, port=args.port, base_host=args.base_host,
                          buckets=args.bucket, seeds=args.seed_object,
                          request_log_limit=args.request_log_limit,
                          exit_on_stdin_eof=args.exit_on_stdin_eof, verbose=args.verbose,
                          auth=auth, single_copy_max=args.single_copy_limit,
                          inhouse_faces=args.inhouse_faces, discovery=args.discovery)


def drell_config(args: argparse.Namespace) -> DrellConfig:
    keys = Keys(args.ak, args.sk, args.token or None) if args.ak else None
    return DrellConfig(host=args.host, port=args.port, spaces=args.space, keys=keys,
                       region=args.region, oauth_refresh_token=args.oauth_refresh_token,
                       oauth_lifetime=args.oauth_lifetime or None,
                       request_log_limit=args.request_log_limit,
                       exit_on_stdin_eof=args.exit_on_stdin_eof, verbose=args.verbose)


if __name__ == "__main__":
    config = parse_args()
    if isinstance(config, DrellConfig):
        run_drell(config)
    else:
        run(config)

"""The `quarvo` command line: one table of commands and their arguments, read
two ways.

`quick_parse` reads the usual command lines exactly, without argparse, whose
import and parser cost more than the rest of `quarvo status`: the global
options, the command, its positionals, then its options, each option spelled
in full. Anything else (help, --version, an abbreviation, "--", a value that
begins with "-", positionals after options, a mistake) gives None, and
`build_parser` builds the argparse parser of the same table to read it,
answer help and report errors. Both give the same names with the same
defaults; a test holds them to that. The shell completion scripts are
generated from the same parser (scripts/gen_completions.py).

Adding a command: a `Command` in COMMANDS names the module whose
cmd_NAME(args) runs it, its help and its arguments. A command that reports
a result gives `json=` what its document is ("the volume mounted"): it then
takes --json, and prints, through _output.report, one JSON document with
stable keys (documented in the README's JSON forms) instead of its text.
A positional that names an existing volume says complete="volume", and the
completion offers the home's volume names. Then run scripts/gen_completions.py
(the tests fail until the shipped scripts match the table).
"""

from __future__ import annotations

from quarvo import _native

TYPE_CHECKING = False
if TYPE_CHECKING:
    import argparse
    from collections.abc import Callable, Sequence
    from typing import Any


class Arg:
    """One argument: a positional (`nargs` None, "?", "+" or "*"), a flag
    (store_true) or an option taking one value, converted by `convert`, one
    of `choices` when given (with `repeat`, every value given, in a list).
    `complete` tells the shell completion what the value is: "volume" (a
    volume name of the home), "directory" or "file"; a `hidden` argument is
    left out of help and completion."""

    __slots__ = (
        "choices",
        "complete",
        "convert",
        "dest",
        "help",
        "hidden",
        "metavar",
        "names",
        "nargs",
        "repeat",
        "takes_value",
    )

    def __init__(
        self,
        *names: str,
        help: str | None = None,
        dest: str | None = None,
        metavar: str | None = None,
        nargs: str | None = None,
        takes_value: bool = False,
        convert: Callable[[str], Any] | None = None,
        choices: Sequence[str] | None = None,
        complete: str | None = None,
        hidden: bool = False,
        repeat: bool = False,
    ) -> None:
        self.names = names
        self.dest = dest or names[-1].lstrip("-").replace("-", "_")
        self.help = help
        self.metavar = metavar
        self.nargs = nargs
        self.takes_value = takes_value or repeat
        self.convert = convert
        self.choices = choices
        self.complete = complete
        self.hidden = hidden
        self.repeat = repeat

    @property
    def positional(self) -> bool:
        return not self.names[0].startswith("-")

    def default(self) -> Any:
        if self.positional:
            return [] if self.nargs in ("+", "*") else None
        if self.repeat:
            return []
        return None if self.takes_value else False


def _positional(
    dest: str, metavar: str = "NAME", nargs: str | None = None, help: str | None = None, **more: Any
) -> Arg:
    return Arg(dest, metavar=metavar, nargs=nargs, help=help, **more)


def _volumes(dest: str = "name", nargs: str | None = None) -> Arg:
    """A positional naming volumes of the home."""
    return _positional(dest, nargs=nargs, complete="volume")


def _flag(*names: str, help: str, hidden: bool = False) -> Arg:
    return Arg(*names, help=help, hidden=hidden)


def _value(
    *names: str, metavar: str, help: str, dest: str | None = None, convert: Any = None, complete: str | None = None
) -> Arg:
    return Arg(*names, metavar=metavar, help=help, dest=dest, takes_value=True, convert=convert, complete=complete)


def _values(*names: str, metavar: str, help: str, dest: str | None = None) -> Arg:
    """An option that may be given many times, its values in a list."""
    return Arg(*names, metavar=metavar, help=help, dest=dest, repeat=True)


def seconds(text: str) -> float:
    """A --timeout value: a positive, finite number of seconds."""
    try:
        value = float(text)
    except ValueError:
        value = 0.0
    if not 0 < value < float("inf"):  # also false for NaN
        import argparse

        raise argparse.ArgumentTypeError(f"must be a positive number of seconds, not {text!r}")
    return value


# Taken before the command or after it.
GLOBAL_ARGS = (
    _value(
        "--timeout",
        metavar="SECONDS",
        convert=seconds,
        help="bound every storage backend command (default: QUARVO_COMMAND_TIMEOUT, "
        f"command_timeout in config.toml, else {_native._DEFAULT_COMMAND_TIMEOUT:g} s; none for a foreground mount)",
    ),
    _flag("--show-secrets", help="print passwords in URLs instead of ****"),
)

_VOLUME_ARGS = (
    # The rule in the words of its owner, the native check of a new volume's name.
    _positional("name", help=f"volume name; a new one of {_native._BACKEND_NAME_RULE}"),
    _flag("--dev", help="a local development volume under the Quarvo home"),
    _value(
        "--metadata",
        metavar="URL",
        help="metadata engine URL (redis://, postgres://, sqlite3://, ...); a password in it (redis://:PASSWORD@host, "
        "postgres://user:PASSWORD@host/db or ?password=PASSWORD) never reaches a command line",
    ),
    _flag(
        "--metadata-password-stdin",
        help="read the metadata engine's password from the first line of standard input instead of the URL "
        "(META_PASSWORD in the environment gives it too); it is kept with the volume, as one in the URL is",
    ),
    _value("--store", metavar="URL", help="object store URL: file://, s3:// or gs://"),
    _value("--storage", metavar="KIND", help="object storage kind, given directly (with --bucket)"),
    _value("--bucket", metavar="BUCKET", help="bucket or endpoint, given directly (with --storage)"),
    _values("--set", dest="set", metavar="KEY=VALUE", help="a mount setting stored with the volume (see `config`)"),
)


class Command:
    """A command: the module of quarvo whose cmd_NAME runs it, its help, its
    arguments; with `json` (what its document holds) also --json."""

    __slots__ = ("args", "help", "module")

    def __init__(self, module: str, help: str, *args: Arg, json: str | None = None) -> None:
        self.module = module
        self.help = help
        self.args = (*args, _flag("--json", help=f"print {json} as JSON")) if json else args


# The shells `quarvo completion` writes a script for.
SHELLS = ("bash", "zsh", "fish")
# What `quarvo autostart` does.
AUTOSTART_ACTIONS = ("enable", "disable", "status")

# Every command, in the order of the help.
COMMANDS = {
    "doctor": Command(
        "cli",
        "check the storage backend and mount support",
        _flag("--install", help="install the storage backend into the Quarvo home"),
        _value("--from", dest="source", metavar="PATH", complete="file", help="with --install: the client to install"),
        json="the report",
    ),
    "init": Command("cli", "create a volume", *_VOLUME_ARGS, json="the volume"),
    "ensure": Command("cli", "create a volume unless it exists", *_VOLUME_ARGS, json="the volume"),
    "mount": Command(
        "_mounting",
        "mount a volume at a directory",
        _volumes(nargs="?"),
        _positional("path", "PATH", "?", "mountpoint directory, created when missing", complete="directory"),
        _flag("--all", help="mount again every volume whose recorded mountpoint is no longer mounted (after a reboot)"),
        _flag("--foreground", help="serve the mount from this process until unmounted"),
        _flag("--check-storage", help="have the backend check the object storage first"),
        _values("--set", dest="set", metavar="KEY=VALUE", help="a mount setting for this mount only (see `config`)"),
        _value(
            "--retry",
            metavar="SECONDS",
            convert=seconds,
            help="with --all: mount shared volumes that failed (their network may not be up yet) again "
            "until SECONDS have passed",
        ),
        json="the mount (with --all: every volume tried)",
    ),
    "flush": Command(
        "_mounting", "push a mounted volume's writes to its storage", _volumes(), json="the volume flushed"
    ),
    "unmount": Command(
        "_mounting",
        "unmount a volume",
        _volumes(),
        _flag("--force", help="unmount even when the volume is busy"),
        json="the volume unmounted",
    ),
    "config": Command(
        "_settings",
        "show or change a volume's mount settings",
        _volumes(),
        _positional("assignments", "KEY=VALUE", "*", f"a setting to store, of {', '.join(_native._SETTING_KEYS)}"),
        _values("--unset", metavar="KEY", help="drop a setting: its default applies again"),
        json="the settings",
    ),
    "autostart": Command(
        "_autostart",
        "mount this home's volumes again at login or boot (a systemd unit)",
        _positional("action", "ACTION", None, "enable, disable or status", choices=AUTOSTART_ACTIONS),
        _flag("--at-boot", help="with enable, for a user other than root: at boot, not only at login (lingering)"),
        json="the outcome",
    ),
    "status": Command("cli", "list volumes and their mount state", _volumes(nargs="?"), json="the volumes"),
    "rm": Command(
        "_lifecycle",
        "remove volumes: record, logs, cache, a development volume's data",
        _volumes("names", nargs="+"),
        _flag("--force", help="unmount a mounted volume first"),
        _flag("--destroy", help="also delete a shared volume's data on its engine and store, for every machine"),
        _flag("--yes", help="with --destroy: do not ask for the name again"),
        json="the volumes removed and those that failed",
    ),
    "inspect": Command(
        "_lifecycle",
        "show everything known about volumes (no backend needed)",
        _volumes("names", nargs="+"),
        json="a list, one object per volume",
    ),
    "prune": Command(
        "_lifecycle",
        "remove the development volumes that are not mounted",
        _flag("--yes", help="do not ask before removing"),
        json="the volumes removed and those that failed",
    ),
    "logs": Command(
        "_lifecycle",
        "show a volume's mount log (no backend needed)",
        _volumes(),
        _flag("-f", "--follow", help="keep printing what is appended"),
        _value("-n", "--lines", metavar="N", convert=int, help="only the last N lines"),
    ),
    "completion": Command(
        "_completion",
        'print the shell completion script: eval "$(quarvo completion bash)"',
        _positional("shell", "SHELL", "?", f"one of {', '.join(SHELLS)}", choices=SHELLS),
        # What the scripts ask for a volume name: the home's, one per line.
        _flag("--volumes", help="print the volume names of the home", hidden=True),
    ),
}


class Namespace:
    """The arguments read, as attributes (argparse's Namespace, without argparse)."""

    def __init__(self, **values: Any) -> None:
        self.__dict__.update(values)


def _take_option(options: dict[str, Arg], argv: Sequence[str], i: int, values: dict[str, Any]) -> int | None:
    """Reads the option at argv[i] into `values`; the index after it, or None
    when argparse must read it."""
    name, equals, attached = argv[i].partition("=")
    arg = options.get(name)
    if arg is None or (equals and not arg.takes_value):
        return None
    if not arg.takes_value:
        values[arg.dest] = True
        return i + 1
    if equals:
        text, after = attached, i + 1
    elif i + 1 < len(argv) and not argv[i + 1].startswith("-"):
        text, after = argv[i + 1], i + 2
    else:
        return None
    try:
        value = arg.convert(text) if arg.convert else text
    except Exception:  # ValueError, ArgumentTypeError: argparse says what is wrong
        return None
    values[arg.dest] = [*values[arg.dest], value] if arg.repeat else value
    return after


def quick_parse(argv: Sequence[str]) -> Namespace | None:
    """The arguments of a command line in the usual shape, else None."""
    global_options = {name: a for a in GLOBAL_ARGS for name in a.names}
    values: dict[str, Any] = {a.dest: a.default() for a in GLOBAL_ARGS}
    i = 0
    while i < len(argv) and argv[i].startswith("-"):
        after = _take_option(global_options, argv, i, values)
        if after is None:
            return None
        i = after
    if i == len(argv) or argv[i] not in COMMANDS:
        return None
    command = COMMANDS[argv[i]]
    values["command"] = argv[i]
    values.update((a.dest, a.default()) for a in command.args)
    options = {**global_options, **{name: a for a in command.args if not a.positional for name in a.names}}
    i += 1
    words: list[str] = []
    while i < len(argv) and not argv[i].startswith("-"):
        words.append(argv[i])
        i += 1
    while i < len(argv):
        after = None if not argv[i].startswith("-") else _take_option(options, argv, i, values)
        if after is None:
            return None  # also a positional after an option: argparse's reading differs by version
        i = after
    for a in (a for a in command.args if a.positional):
        if a.nargs in ("+", "*"):
            if not words and a.nargs == "+":
                return None
            values[a.dest], words = words, []
        elif words:
            if a.choices is not None and words[0] not in a.choices:
                return None  # argparse says which are
            values[a.dest] = words.pop(0)
        elif a.nargs is None:
            return None
    return None if words else Namespace(**values)


def build_parser() -> argparse.ArgumentParser:
    """The argparse parser of the whole table, with help and --version."""
    import argparse

    class VersionAction(argparse.Action):
        """--version, looked up only when asked: the lookup is slow to import."""

        def __init__(self, option_strings: Sequence[str], dest: str = argparse.SUPPRESS, **kwargs: Any) -> None:
            super().__init__(option_strings, dest, nargs=0, default=argparse.SUPPRESS, help="show the version and exit")

        def __call__(self, parser: argparse.ArgumentParser, *args: Any) -> None:
            print(f"quarvo {_version()}")
            parser.exit()

    def add(p: argparse.ArgumentParser, a: Arg, suppress: bool = False) -> argparse.Action:
        default = argparse.SUPPRESS if suppress else a.default()
        shown = argparse.SUPPRESS if a.hidden else a.help
        if a.positional:
            return p.add_argument(a.dest, metavar=a.metavar, nargs=a.nargs, choices=a.choices, help=shown)
        if a.repeat:
            return p.add_argument(
                *a.names, dest=a.dest, metavar=a.metavar, action="append", default=default, help=shown
            )
        if a.takes_value:
            return p.add_argument(*a.names, dest=a.dest, metavar=a.metavar, type=a.convert, default=default, help=shown)
        return p.add_argument(*a.names, dest=a.dest, action="store_true", default=default, help=shown)

    parser = argparse.ArgumentParser(
        prog="quarvo",
        description="Named POSIX volumes, served by JuiceFS, on a developer's machine.",
    )
    parser.add_argument("--version", action=VersionAction)
    # After the command the global options default to SUPPRESS, so that the
    # subcommand does not reset what was given before it.
    common = argparse.ArgumentParser(add_help=False)
    for a in GLOBAL_ARGS:
        add(parser, a)
        add(common, a, suppress=True)
    sub = parser.add_subparsers(dest="command", metavar="COMMAND")
    sub.required = True
    for name, command in COMMANDS.items():
        p = sub.add_parser(name, parents=[common], help=command.help)
        for a in command.args:
            # What the value is, for the completion scripts' generator.
            add(p, a).complete_as = a.complete  # type: ignore[attr-defined]
    return parser


def _version() -> str:
    import importlib.metadata

    try:
        return importlib.metadata.version("quarvo")
    except importlib.metadata.PackageNotFoundError:
        return "unknown"

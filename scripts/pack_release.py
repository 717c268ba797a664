"""Packs the release from programs already built (scripts/release.sh builds them, then calls this):
one zip per Windows architecture, vek-VERSION-ARCH.zip, holding one folder vek-VERSION-ARCH/ with
the three programs (stripped), the user guide as USER-GUIDE.html (rendered from
docs/user-guide.md by pandoc into scripts/guide_page.html) with every picture it shows beside it
(at the paths it names them by), Vek's licence as LICENSE.txt, and THIRD-PARTY-LICENSES.txt with
the licences of the libraries linked into the programs, each as the Debian copyright file of the
package it comes from; and SHA256SUMS over both zips, in sha256sum's format. Every text file has
Windows line ends.

The same programs and sources give the same bytes: every entry carries one time (the commit's,
or SOURCE_DATE_EPOCH), fixed permissions and no extra fields, in sorted order."""
import argparse
import hashlib
import os
import posixpath
import re
import subprocess
import sys
import tempfile
import time
import urllib.parse
import zipfile

# The libraries linked into the programs: what each is, the Debian package it was built from,
# and that package's copyright file, which holds its licence. {deps} is scripts/setup.sh's
# dependency folder, {cpu} the architecture as Debian's MinGW packages name it (i686, x86-64).
THIRD_PARTY = [
    ("libpng, which reads the dial's images", "libpng1.6 (source of libpng-dev)",
     "/usr/share/doc/libpng-dev/copyright"),
    ("zlib, which libpng decompresses with", "libz-mingw-w64-dev",
     "/usr/share/doc/libz-mingw-w64-dev/copyright"),
    ("cpp-httplib, the web gauge's HTTP server", "cpp-httplib (source)", "{deps}/cpp-httplib/copyright"),
    ("CLI11, which reads the programs' command lines", "libcli11-dev",
     "/usr/share/doc/libcli11-dev/copyright"),
    ("QR Code generator (Project Nayuki), the QR code in mirror.exe's status window",
     "qr-code-generator (source of libqrcodegencpp-dev)", "/usr/share/doc/libqrcodegencpp-dev/copyright"),
    ("The MinGW-w64 runtime, and winpthreads, the POSIX threads mirror.exe runs on",
     "mingw-w64-{cpu}-dev", "/usr/share/doc/mingw-w64-{cpu}-dev/copyright"),
    ("GCC's runtime libraries (libgcc, libstdc++), under the GCC Runtime Library Exception",
     "gcc-mingw-w64-base", "/usr/share/doc/gcc-mingw-w64-base/copyright"),
]

GUIDE = "docs/user-guide.md"
GUIDE_NAME = "USER-GUIDE.html"
GUIDE_PAGE = "scripts/guide_page.html"
PROGRAMS = ("vek.exe", "standin.exe", "mirror.exe")

# Markdown images: inline ![alt](target "title"), and by reference ![alt][label] (or ![label])
# with a [label]: target line.
INLINE_IMAGE = re.compile(r"!\[[^\]]*\]\(\s*(<[^>]*>|[^\s)]+)(?:\s+(?:\"[^\"]*\"|'[^']*'|\([^)]*\)))?\s*\)")
REFERENCE_IMAGE = re.compile(r"!\[([^\]]*)\](?:\[([^\]]*)\])?(?!\()")
REFERENCE = re.compile(r"^ {0,3}\[([^\]]+)\]:\s*(<[^>]*>|\S+)", re.M)


class PackError(Exception):
    pass


def guide_pictures(guide_text):
    """The pictures the guide shows, as paths relative to the guide's folder, sorted. A picture
    from elsewhere (the web, an absolute path, outside the guide's folder) can't ship beside it."""
    references = {label.strip().lower(): target for label, target in REFERENCE.findall(guide_text)}
    targets = [target for target in INLINE_IMAGE.findall(guide_text)]
    for alt, label in REFERENCE_IMAGE.findall(guide_text):
        key = (label or alt).strip().lower()
        if key in references:
            targets.append(references[key])
    pictures = set()
    for target in targets:
        target = target.strip("<>")
        parts = urllib.parse.urlsplit(target)
        path = urllib.parse.unquote(parts.path)
        normal = posixpath.normpath(path) if path else ""
        if parts.scheme or parts.netloc or not path or path.startswith("/") or normal.startswith(".."):
            raise PackError(f"{GUIDE} shows the picture {target}: only a file in its folder can ship beside it")
        pictures.add(normal)
    return sorted(pictures)


def guide_html(source, markdown):
    """The guide as one HTML page that any browser opens, Internet Explorer 8 included: GitHub's
    Markdown read by pandoc, written as HTML 4 into the page of our own (plain CSS, no script).
    Raw HTML in the Markdown is left as text, so the page holds only what pandoc writes."""
    title = next((line[2:].strip() for line in markdown.decode("utf-8").splitlines()
                  if line.startswith("# ")), "User guide")
    try:
        rendered = subprocess.run(
            ["pandoc", "--from", "gfm-raw_html", "--to", "html4", "--wrap=none",
             "--template", os.path.join(source, GUIDE_PAGE), "--metadata", f"pagetitle={title}"],
            input=markdown, capture_output=True, check=True, timeout=120)
    except FileNotFoundError as e:
        raise PackError("no pandoc to render the guide with (run scripts/setup.sh)") from e
    except subprocess.CalledProcessError as e:
        raise PackError(f"pandoc failed on {GUIDE}: {e.stderr.decode(errors='replace').strip()}") from e
    return crlf(rendered.stdout)


def crlf(text):
    """Text for Windows: Notepad before Windows 10 shows a file of bare line feeds as one line."""
    return text.replace(b"\r\n", b"\n").replace(b"\n", b"\r\n")


def third_party_licenses(version, arch, cpu, deps):
    parts = [f"Vek {version} ({arch}) links the libraries below into its programs. The licence of\n"
             f"each follows, as the copyright file of the Debian package it was built from.\n".encode()]
    for what, package, pattern in THIRD_PARTY:
        path = pattern.format(deps=deps, cpu=cpu)
        try:
            with open(path, "rb") as f:
                text = f.read()
        except OSError as e:
            raise PackError(f"no licence for {what.split(',')[0]}: {e} (run scripts/setup.sh)") from e
        rule = b"=" * 78
        heading = f"{what}\nDebian package: {package.format(cpu=cpu)}".encode()
        parts.append(b"\n" + rule + b"\n" + heading + b"\n" + rule + b"\n\n" + text.rstrip(b"\n") + b"\n")
    return crlf(b"".join(parts))


def zip_time(source):
    """The time every entry carries: SOURCE_DATE_EPOCH if set, else the checkout's commit's."""
    epoch = os.environ.get("SOURCE_DATE_EPOCH")
    if epoch is None:
        found = subprocess.run(["git", "log", "-1", "--format=%ct"], capture_output=True, text=True,
                               cwd=source)
        if found.returncode != 0 or not found.stdout.strip():
            raise PackError("no commit to take the files' time from: set SOURCE_DATE_EPOCH")
        epoch = found.stdout.strip()
    # A zip's times start in 1980.
    return max(time.gmtime(int(epoch))[:6], (1980, 1, 1, 0, 0, 0))


def write_zip(path, top, files, stamp):
    """The zip of `files` ({name in the folder: bytes}) under the folder `top`."""
    partial = path + ".part"
    with zipfile.ZipFile(partial, "w") as archive:
        for name in sorted(files):
            entry = zipfile.ZipInfo(f"{top}/{name}", date_time=stamp)
            entry.compress_type = zipfile.ZIP_DEFLATED
            entry.create_system = 3  # Unix, so the permissions below are read as such
            entry.external_attr = (0o100755 if name.endswith(".exe") else 0o100644) << 16
            archive.writestr(entry, files[name], compresslevel=6)
    os.replace(partial, path)


def pack(out, version, source, deps, arches):
    with open(os.path.join(source, GUIDE), "rb") as f:
        guide = f.read()
    shared = {GUIDE_NAME: guide_html(source, guide)}
    guide_folder = os.path.dirname(os.path.join(source, GUIDE))
    for picture in guide_pictures(guide.decode("utf-8")):
        try:
            with open(os.path.join(guide_folder, picture), "rb") as f:
                shared[picture] = f.read()
        except OSError as e:
            raise PackError(f"{GUIDE} shows {picture}, which can't be read: {e}") from e
    with open(os.path.join(source, "LICENSE"), "rb") as f:
        shared["LICENSE.txt"] = crlf(f.read())

    stamp = zip_time(source)
    os.makedirs(out, exist_ok=True)
    sums = []
    with tempfile.TemporaryDirectory(prefix="vek-pack-") as scratch:
        for arch, triple, *programs in arches:
            files = dict(shared)
            for name, built in zip(PROGRAMS, programs):
                stripped = os.path.join(scratch, f"{arch}-{name}")
                # strip writes a PE header of its own, with the time of the strip in it unless
                # SOURCE_DATE_EPOCH gives one: 0, as the link wrote (--no-insert-timestamp).
                subprocess.run([f"{triple}-strip", "-o", stripped, built], check=True,
                               env=dict(os.environ, SOURCE_DATE_EPOCH="0"))
                with open(stripped, "rb") as f:
                    files[name] = f.read()
            cpu = triple.split("-")[0].replace("_", "-")
            files["THIRD-PARTY-LICENSES.txt"] = third_party_licenses(version, arch, cpu, deps)
            top = f"vek-{version}-{arch}"
            write_zip(os.path.join(out, top + ".zip"), top, files, stamp)
            with open(os.path.join(out, top + ".zip"), "rb") as f:
                sums.append(f"{hashlib.sha256(f.read()).hexdigest()}  {top}.zip\n")
    with open(os.path.join(out, "SHA256SUMS"), "w", newline="\n") as f:
        f.writelines(sorted(sums, key=lambda line: line.split()[1]))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", required=True, help="the folder the zips and SHA256SUMS go to")
    parser.add_argument("--version", required=True)
    parser.add_argument("--source", default=os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    parser.add_argument("--deps", required=True, help="scripts/setup.sh's dependency folder")
    parser.add_argument("--arch", nargs=5, action="append", required=True,
                        metavar=("ARCH", "TRIPLE", "VEK", "STANDIN", "MIRROR"),
                        help="an architecture's name, its MinGW triple and its three programs as built")
    args = parser.parse_args()
    try:
        pack(args.out, args.version, args.source, args.deps, args.arch)
    except PackError as e:
        print(f"release: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

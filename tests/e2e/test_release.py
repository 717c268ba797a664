"""The release: two zips, one per Windows architecture, holding exactly the three programs, the
user guide as a page any browser opens (rendered from docs/user-guide.md, shown by headless
Chromium with every picture loaded and every link inside the page leading somewhere) with every
picture it shows, Vek's licence and the licences of what the programs link, every text file with
Windows line ends;
SHA256SUMS over both; the same bytes when packed again. Every program of the right machine type,
needing nothing but system DLLs, with no time in its PE header, carrying its own version
resource; mirror.exe and standin.exe saying their version; the gauge and the stand-in loadable on
Windows XP (no function newer than XP imported, a subsystem version XP accepts); mirror.exe
loadable on Windows 7, as the README and the guide say; the 64-bit gauge starts under Wine and
shows its window."""
import filecmp
import hashlib
import html.parser
import os
import re
import shutil
import struct
import subprocess
import tempfile
import time
import unittest
import zipfile

from browser import Browser
from harness import GAUGE_TITLE, VERSION, WINE, artifacts_dir, probe

SOURCE = os.environ.get("VEK_SOURCE", "")
DEPS = os.environ.get("VEK_DEPS_DIR", "")  # the build's dependency folder (tests/e2e/release.cmake)

PROTOCOL = 3
ARCHES = (("win32", "i686-w64-mingw32", "pei-i386", "i686"),
          ("win64", "x86_64-w64-mingw32", "pei-x86-64", "x86-64"))
# Each program's version resource: its description and file name; the rest is the product's.
PROGRAMS = {
    "vek.exe": "Vek propeller synchronisation gauge",
    "mirror.exe": "Vek mirror: the gauge on a second PC and on a tablet",
    "standin.exe": "Vek simulator stand-in",
}
# The licence of each library linked in: the copyright file of the Debian package it was built
# from, which must be among the third-party licences word for word. {cpu}: i686 or x86-64.
THIRD_PARTY = {
    "libpng": "/usr/share/doc/libpng-dev/copyright",
    "zlib": "/usr/share/doc/libz-mingw-w64-dev/copyright",
    "cpp-httplib": os.path.join(DEPS, "cpp-httplib/copyright"),
    "CLI11": "/usr/share/doc/libcli11-dev/copyright",
    "QR Code generator": "/usr/share/doc/libqrcodegencpp-dev/copyright",
    "MinGW-w64 runtime and winpthreads": "/usr/share/doc/mingw-w64-{cpu}-dev/copyright",
    "GCC runtime libraries": "/usr/share/doc/gcc-mingw-w64-base/copyright",
}
SYSTEM_DLLS = {
    "kernel32.dll", "user32.dll", "gdi32.dll", "winmm.dll", "msvcrt.dll", "advapi32.dll",
    "shell32.dll", "ole32.dll", "ws2_32.dll", "bcrypt.dll", "api-ms-win-crt-runtime-l1-1-0.dll",
    "iphlpapi.dll",  # mirror.exe's web gauge: the LAN addresses a tablet is shown
}

# Functions that Windows XP lacks (they came with Vista or later), which a runtime library linked
# into the programs could import: the loader refuses a program that imports any of them.
VISTA_AND_LATER = {
    "kernel32.dll": {
        "GetTickCount64",
        "InitializeConditionVariable", "SleepConditionVariableCS", "SleepConditionVariableSRW",
        "WakeConditionVariable", "WakeAllConditionVariable",
        "InitializeSRWLock", "AcquireSRWLockExclusive", "AcquireSRWLockShared",
        "ReleaseSRWLockExclusive", "ReleaseSRWLockShared", "TryAcquireSRWLockExclusive",
        "TryAcquireSRWLockShared",
        "InitOnceInitialize", "InitOnceExecuteOnce", "InitOnceBeginInitialize", "InitOnceComplete",
        "CreateEventExA", "CreateEventExW", "CreateMutexExA", "CreateMutexExW",
        "CreateSemaphoreExA", "CreateSemaphoreExW", "CreateWaitableTimerExA",
        "CreateWaitableTimerExW", "InitializeCriticalSectionEx",
        "FlsAlloc", "FlsFree", "FlsGetValue", "FlsSetValue",
        "GetSystemTimePreciseAsFileTime", "GetCurrentProcessorNumber", "GetThreadId",
        "GetProcessIdOfThread", "GetErrorMode", "GetThreadErrorMode", "SetThreadErrorMode",
        "QueryFullProcessImageNameA", "QueryFullProcessImageNameW",
        "GetFinalPathNameByHandleA", "GetFinalPathNameByHandleW",
        "CreateSymbolicLinkA", "CreateSymbolicLinkW", "GetFileInformationByHandleEx",
        "SetFileInformationByHandle", "CancelIoEx", "CreateThreadpoolWork",
        "CreateThreadpoolTimer", "InitializeProcThreadAttributeList",
        "GetLocaleInfoEx", "LCMapStringEx", "CompareStringEx", "GetUserDefaultLocaleName",
        "RegisterApplicationRestart", "QueryUnbiasedInterruptTime",
    },
    "user32.dll": {
        "SetProcessDPIAware", "IsProcessDPIAware", "ChangeWindowMessageFilter",
        "ChangeWindowMessageFilterEx", "AddClipboardFormatListener",
        "RegisterPowerSettingNotification", "ShutdownBlockReasonCreate",
        "SetProcessDpiAwarenessContext", "GetDpiForWindow",
    },
}

# The newest Windows each release must load on: XP (5.1), and XP x64 (5.2) for the 64-bit one.
OLDEST_WINDOWS = {"win32": (5, 1), "win64": (5, 2)}

# mirror.exe needs Windows 7 (6.1): CNG came with Vista, but the mirror uses what Windows 7 added
# to it (a hash object CNG allocates itself: BCryptCreateHash given no buffer of the caller's,
# which an import table does not show). Its CNG imports are these and no others, and it imports
# nothing that came after Windows 7.
MIRROR_OLDEST_WINDOWS = (6, 1)
MIRROR_CNG = {
    "BCryptOpenAlgorithmProvider", "BCryptCloseAlgorithmProvider", "BCryptGetProperty",
    "BCryptCreateHash", "BCryptHashData", "BCryptFinishHash", "BCryptDestroyHash",
    "BCryptGenRandom",
}
WINDOWS_8_AND_LATER = {
    "kernel32.dll": {
        "GetSystemTimePreciseAsFileTime", "CreateFile2", "GetCurrentThreadStackLimits",
        "GetOverlappedResultEx", "SetThreadInformation", "GetThreadInformation",
        "PrefetchVirtualMemory", "CreateFileMappingFromApp", "MapViewOfFileFromApp",
        "GetFirmwareType", "GetProcessMitigationPolicy", "SetProcessMitigationPolicy",
        "InitializeSynchronizationBarrier", "EnterSynchronizationBarrier",
        "DeleteSynchronizationBarrier", "GetSystemFirmwareTable", "CopyFile2",
        "GetPackageFullName", "GetCurrentPackageId",
    },
    "user32.dll": {
        "GetPointerType", "EnableMouseInPointer", "GetPointerInfo", "RegisterTouchHitTestingWindow",
        "SetProcessDpiAwarenessContext", "GetDpiForWindow", "AdjustWindowRectExForDpi",
        "GetSystemMetricsForDpi",
    },
    "ws2_32.dll": {"GetAddrInfoExCancel", "GetAddrInfoExOverlappedResult", "ProcessSocketNotifications"},
    "bcrypt.dll": {"BCryptKeyDerivation", "BCryptCreateMultiHash", "BCryptProcessMultiOperations",
                   "BCryptHash"},
}


def objdump(triple, *args):
    return subprocess.run([f"{triple}-objdump", *args], capture_output=True, text=True,
                          check=True, timeout=60).stdout


def pe_layout(data):
    """(the COFF header's time stamp, the resource table's file offset and size, the section
    table as (virtual address, virtual size, file offset) triples) of a PE file."""
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    assert data[pe:pe + 4] == b"PE\0\0"
    sections, stamp, _, _, optional_size = struct.unpack_from("<HIIIH", data, pe + 6)
    optional = pe + 24
    magic = struct.unpack_from("<H", data, optional)[0]
    directories = optional + (96 if magic == 0x10B else 112)
    rva, size = struct.unpack_from("<II", data, directories + 2 * 8)  # 2: the resource table
    table = []
    for i in range(sections):
        at = optional + optional_size + 40 * i
        vsize, vaddr, raw_size, raw_at = struct.unpack_from("<IIII", data, at + 8)
        table.append((vaddr, max(vsize, raw_size), raw_at))

    def offset(address):
        for vaddr, vsize, raw_at in table:
            if vaddr <= address < vaddr + vsize:
                return raw_at + address - vaddr
        raise AssertionError(f"address 0x{address:x} in no section")
    return stamp, (offset(rva) if size else None), offset


def version_resource(path):
    """(FILEVERSION's four numbers, {name: text} of the string table) of a program's version
    resource, read through its resource table; (None, {}) when it has none."""
    with open(path, "rb") as f:
        data = f.read()
    _, resources, offset = pe_layout(data)
    if resources is None:
        return None, {}

    def entries(directory):
        named, numbered = struct.unpack_from("<HH", data, resources + directory + 12)
        for i in range(named + numbered):
            ident, target = struct.unpack_from("<II", data, resources + directory + 16 + 8 * i)
            yield ident, target

    version = [target for ident, target in entries(0) if ident == 16]  # RT_VERSION
    if not version:
        return None, {}
    target = version[0]
    while target & 0x80000000:  # a directory (name, then language): take its first entry
        target = next(entries(target & 0x7FFFFFFF))[1]
    rva, size = struct.unpack_from("<II", data, resources + target)
    base = offset(rva)

    def blocks(start, end):
        """(key, value bytes, children's start, end) of each VS_VERSIONINFO-shaped block."""
        at = start
        while at + 6 <= end:
            length, value_length, kind = struct.unpack_from("<HHH", data, at)
            if length == 0:
                break
            key_end = at + 6
            while data[key_end:key_end + 2] != b"\0\0":
                key_end += 2
            key = data[at + 6:key_end].decode("utf-16-le")
            value_at = base + (key_end + 2 - base + 3) // 4 * 4
            value = data[value_at:value_at + (value_length * 2 if kind == 1 else value_length)]
            children = base + (value_at + len(value) - base + 3) // 4 * 4
            yield key, value, children, at + length
            at = base + (at + length - base + 3) // 4 * 4

    key, fixed, children, end = next(blocks(base, base + size))
    assert key == "VS_VERSION_INFO", key
    signature, _, ms, ls = struct.unpack_from("<IIII", fixed)
    assert signature == 0xFEEF04BD
    strings = {}
    for key, _, tables, tables_end in blocks(children, end):
        if key == "StringFileInfo":
            for _, _, values, values_end in blocks(tables, tables_end):
                for name, value, _, _ in blocks(values, values_end):
                    strings[name] = value.decode("utf-16-le").rstrip("\0")
    return (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF), strings


def link_time(path):
    with open(path, "rb") as f:
        return pe_layout(f.read())[0]


def guide_pictures():
    """The pictures docs/user-guide.md shows (Markdown images, inline or by reference), as
    paths relative to its folder."""
    with open(os.path.join(SOURCE, "docs/user-guide.md"), encoding="utf-8") as f:
        text = f.read()
    found = re.findall(r"!\[[^\]]*\]\(\s*<?([^\s)>]+)", text)
    references = dict((label.lower(), target) for label, target in
                      re.findall(r"^ {0,3}\[([^\]]+)\]:\s*<?([^\s>]+)", text, re.M))
    for alt, label in re.findall(r"!\[([^\]]*)\](?:\[([^\]]*)\])?(?!\()", text):
        if (label or alt).lower() in references:
            found.append(references[(label or alt).lower()])
    return {os.path.normpath(p) for p in found}


class PageParts(html.parser.HTMLParser):
    """What a page is made of: its elements' names, and every address it refers to."""

    def __init__(self):
        super().__init__()
        self.tags, self.addresses, self.links = set(), [], []

    def handle_starttag(self, tag, attrs):
        self.tags.add(tag)
        for name, value in attrs:
            if name in ("src", "href", "background", "data", "srcset") and value is not None:
                self.addresses.append(value)
                if tag == "a" and name == "href":
                    self.links.append(value)


def windows_text(text):
    return text.replace(b"\r\n", b"\n").replace(b"\n", b"\r\n")


def imports_of(dump):
    """{dll name in lower case: set of function names} from `objdump -p`."""
    imports, dll = {}, None
    for line in dump.splitlines():
        named = re.match(r"\s*DLL Name: (\S+)", line)
        if named:
            dll = named.group(1).lower()
            imports.setdefault(dll, set())
        elif dll and re.match(r"\s*$", line):
            dll = None
        elif dll:
            entry = re.match(r"\s+[0-9a-fA-F]+\s+\d+\s+(\S+)\s*$", line)
            if entry:
                imports[dll].add(entry.group(1))
    return imports


def header_version(dump, field):
    """(major, minor) of a PE header version: "Subsystem" or "OSystem" (operating system)."""
    major = re.search(rf"^Major{field}Version\s+(\d+)", dump, re.M)
    minor = re.search(rf"^Minor{field}Version\s+(\d+)", dump, re.M)
    return int(major.group(1)), int(minor.group(1))


def release(dist, *args):
    """scripts/release.sh writing to `dist`, started."""
    return subprocess.Popen(["bash", os.path.join(SOURCE, "scripts/release.sh"), *args],
                            env=dict(os.environ, VEK_DIST=dist), stdout=subprocess.DEVNULL)


class ReleaseTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.dist = tempfile.mkdtemp(prefix="vek-dist-")
        cls.unpacked = tempfile.mkdtemp(prefix="vek-unpacked-")
        cls.again = tempfile.mkdtemp(prefix="vek-dist-again-")
        cls.packing_again = None
        if release(cls.dist).wait(timeout=900) != 0:
            raise RuntimeError("scripts/release.sh failed")
        # The same programs packed a second time, without building, while the other checks run;
        # into a folder that holds a file of its own already, which stays.
        with open(os.path.join(cls.again, "kept.txt"), "w") as f:
            f.write("not the release's\n")
        cls.packing_again = release(cls.again, "--pack-only")
        for arch, *_ in ARCHES:
            with zipfile.ZipFile(cls.zip_path(arch)) as archive:
                archive.extractall(cls.unpacked)

    @classmethod
    def tearDownClass(cls):
        if cls.packing_again is not None and cls.packing_again.poll() is None:
            cls.packing_again.kill()
            cls.packing_again.wait()
        for folder in (cls.dist, cls.unpacked, cls.again):
            shutil.rmtree(folder, ignore_errors=True)

    @classmethod
    def zip_path(cls, arch):
        return os.path.join(cls.dist, f"vek-{VERSION}-{arch}.zip")

    def program(self, arch, name):
        return os.path.join(self.unpacked, f"vek-{VERSION}-{arch}", name)

    def test_each_zip_holds_one_folder_with_the_programs_the_guide_its_pictures_and_the_licences(self):
        self.assertEqual(sorted(os.listdir(self.dist)),
                         ["SHA256SUMS", f"vek-{VERSION}-win32.zip", f"vek-{VERSION}-win64.zip"])
        pictures = guide_pictures()
        self.assertTrue(pictures)
        for arch, _, _, cpu in ARCHES:
            top = f"vek-{VERSION}-{arch}"
            expected = {"vek.exe", "mirror.exe", "standin.exe", "USER-GUIDE.html", "LICENSE.txt",
                        "THIRD-PARTY-LICENSES.txt"} | pictures
            with zipfile.ZipFile(self.zip_path(arch)) as archive:
                names = archive.namelist()
                self.assertEqual(names, sorted(names))
                self.assertEqual(set(names), {f"{top}/{name}" for name in expected})
            folder = os.path.join(self.unpacked, top)
            for picture in pictures:
                self.assertTrue(filecmp.cmp(os.path.join(folder, picture),
                                            os.path.join(SOURCE, "docs", picture), shallow=False), picture)
            with open(os.path.join(folder, "LICENSE.txt"), "rb") as f:
                licence = f.read()
            with open(os.path.join(SOURCE, "LICENSE"), "rb") as f:
                self.assertEqual(licence, windows_text(f.read()))
            self.assertIn(b"MIT License", licence)
            self.assertIn(b"Copyright (c) 2026 the Vek developers", licence)
            with open(os.path.join(folder, "THIRD-PARTY-LICENSES.txt"), "rb") as f:
                others = f.read()
            for library, copyright_file in THIRD_PARTY.items():
                path = copyright_file.format(cpu=cpu)
                with open(path, "rb") as f:
                    self.assertTrue(windows_text(f.read()).rstrip() in others,
                                    f"{arch}: no licence of {library} ({path})")
            self.assertIn(b"winpthreads", others)

    def test_every_text_file_has_windows_line_ends(self):
        # Notepad before Windows 10 1809 shows a file of bare line feeds as one line.
        for arch, *_ in ARCHES:
            with zipfile.ZipFile(self.zip_path(arch)) as archive:
                texts = [n for n in archive.namelist() if n.endswith((".txt", ".html"))]
                self.assertEqual(len(texts), 3, texts)
                for name in texts:
                    data = archive.read(name)
                    self.assertTrue(b"\r\n" in data, f"{name}: no Windows line end")
                    self.assertEqual(data.count(b"\n"), data.count(b"\r\n"), f"{name}: a bare line feed")
                    self.assertFalse(b"\r\r" in data, f"{name}: a line end doubled")

    def test_the_guide_is_a_plain_page_with_its_pictures_beside_it(self):
        # What Internet Explorer 8 shows too: no script, no web fonts, no picture inside the page
        # as a data address (IE8 takes those only up to 32 KB), nothing fetched from elsewhere.
        pictures = guide_pictures()
        for arch, *_ in ARCHES:
            folder = os.path.join(self.unpacked, f"vek-{VERSION}-{arch}")
            with open(os.path.join(folder, "USER-GUIDE.html"), encoding="utf-8") as f:
                page = f.read()
            self.assertTrue(page.startswith("<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01//EN\""), page[:80])
            self.assertIn('charset=utf-8', page)
            parts = PageParts()
            parts.feed(page)
            self.assertFalse(parts.tags & {"script", "object", "embed", "iframe", "link", "svg", "video",
                                           "audio", "canvas", "section", "nav", "header", "figure"},
                             f"{arch}: an element IE8 does not show, or a script")
            self.assertNotRegex(page, r"(?i)@font-face|@import|url\(|javascript:|\son[a-z]+\s*=")
            for address in parts.addresses:
                self.assertNotRegex(address, r"(?i)^(data|https?|file|ftp):|^//|^/", address)
            shown = {os.path.normpath(a) for a in parts.addresses if a not in parts.links}
            self.assertEqual(shown, pictures, arch)
            # The guide is rendered from docs/user-guide.md: its sections are the page's.
            with open(os.path.join(SOURCE, "docs/user-guide.md"), encoding="utf-8") as f:
                headings = re.findall(r"^#{1,3} (.+)$", f.read(), re.M)
            self.assertGreater(len(headings), 10)
            self.assertEqual(len(re.findall(r"<h[123] id=", page)), len(headings), arch)

        browser = Browser()
        try:
            for arch, *_ in ARCHES:
                folder = os.path.join(self.unpacked, f"vek-{VERSION}-{arch}")
                page = browser.page(1024, 768)
                page.open("file://" + os.path.join(folder, "USER-GUIDE.html"))
                deadline = time.monotonic() + 60
                while page.evaluate("document.readyState") != "complete":
                    self.assertLess(time.monotonic(), deadline, f"{arch}: the guide did not load")
                    time.sleep(0.1)
                images = page.evaluate("Array.from(document.images).map(i => [i.getAttribute('src'), "
                                       "i.complete, i.naturalWidth, i.naturalHeight])")
                self.assertEqual({os.path.normpath(src) for src, *_ in images}, pictures, arch)
                for src, complete, width, height in images:
                    self.assertTrue(complete and width > 0 and height > 0, f"{arch}: {src} did not load")
                # Every link inside the page leads to an element of it; any other goes to a file
                # beside it.
                links = page.evaluate("Array.from(document.links).map(a => [a.getAttribute('href'), "
                                      "a.hash && a.pathname === location.pathname ? "
                                      "!!document.getElementById(decodeURIComponent(a.hash.slice(1))) : null])")
                inside = [href for href, _ in links if href.startswith("#")]
                self.assertGreaterEqual(len(inside), 5, f"{arch}: the guide's contents link to its sections")
                for href, found in links:
                    if href.startswith("#"):
                        self.assertTrue(found, f"{arch}: the link {href} leads nowhere in the page")
                    else:
                        self.assertTrue(os.path.isfile(os.path.join(folder, href.split("#")[0])),
                                        f"{arch}: the link {href} leads to no file beside the guide")
                self.assertEqual(page.problems(), [], arch)
                if arch == "win64":
                    page.screenshot(os.path.join(artifacts_dir("release"), "user-guide.png"))
                page.close()
        finally:
            browser.close()

    def test_sha256sums_covers_both_zips(self):
        with open(os.path.join(self.dist, "SHA256SUMS")) as f:
            lines = f.read().splitlines()
        expected = []
        for arch, *_ in ARCHES:
            with open(self.zip_path(arch), "rb") as f:
                expected.append(f"{hashlib.sha256(f.read()).hexdigest()}  vek-{VERSION}-{arch}.zip")
        self.assertEqual(lines, expected)
        check = subprocess.run(["sha256sum", "--check", "--strict", "SHA256SUMS"], cwd=self.dist,
                               capture_output=True, text=True)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)

    def test_packing_again_gives_the_same_bytes(self):
        # Every entry: the commit's time (or SOURCE_DATE_EPOCH's), fixed permissions, no extra
        # fields; so packing again, later, changes nothing.
        epoch = os.environ.get("SOURCE_DATE_EPOCH") or subprocess.run(
            ["git", "log", "-1", "--format=%ct"], cwd=SOURCE, capture_output=True, text=True,
            check=True).stdout.strip()
        stamp = time.gmtime(int(epoch))
        for arch, *_ in ARCHES:
            with zipfile.ZipFile(self.zip_path(arch)) as archive:
                for entry in archive.infolist():
                    self.assertEqual(entry.date_time[:5], tuple(stamp[:5]), entry.filename)
                    self.assertEqual(entry.date_time[5], stamp[5] // 2 * 2, entry.filename)
                    self.assertEqual(entry.extra, b"", entry.filename)
                    self.assertEqual(entry.compress_type, zipfile.ZIP_DEFLATED, entry.filename)
                    mode = 0o100755 if entry.filename.endswith(".exe") else 0o100644
                    self.assertEqual(entry.external_attr >> 16, mode, entry.filename)
        self.assertEqual(self.packing_again.wait(timeout=300), 0, "release.sh --pack-only failed")
        self.assertEqual(sorted(os.listdir(self.again)), sorted(os.listdir(self.dist) + ["kept.txt"]))
        for name in os.listdir(self.dist):
            self.assertTrue(filecmp.cmp(os.path.join(self.dist, name), os.path.join(self.again, name),
                                        shallow=False), name)

    def test_executables_are_self_contained_and_versioned(self):
        for arch, triple, fmt, _ in ARCHES:
            descriptions = set()
            for name, description in PROGRAMS.items():
                path = self.program(arch, name)
                self.assertTrue(os.path.isfile(path), path)
                self.assertIn(f"file format {fmt}", objdump(triple, "-f", path))
                dlls = {m.lower() for m in re.findall(r"DLL Name: (\S+)",
                                                      objdump(triple, "-p", path))}
                self.assertTrue(dlls, path)
                self.assertLessEqual(dlls, SYSTEM_DLLS, f"{path} imports {dlls - SYSTEM_DLLS}")
                # Linked without the time of the link, so a build again gives the same bytes.
                self.assertEqual(link_time(path), 0, path)
                fixed, strings = version_resource(path)
                self.assertEqual(fixed, (1, 0, 0, 0), path)
                self.assertEqual(strings.get("FileVersion"), VERSION, path)
                self.assertEqual(strings.get("ProductVersion"), VERSION, path)
                self.assertEqual(strings.get("ProductName"), "Vek", path)
                self.assertEqual(strings.get("OriginalFilename"), name, path)
                self.assertEqual(strings.get("FileDescription"), description, path)
                descriptions.add(strings["FileDescription"])
            self.assertEqual(len(descriptions), len(PROGRAMS))

    def test_mirror_and_standin_say_their_version(self):
        for name, said in (("mirror.exe", f"mirror.exe {VERSION} (protocol {PROTOCOL})"),
                           ("standin.exe", f"standin.exe {VERSION}")):
            # Output through a file: Wine helper processes started meanwhile may inherit a pipe
            # and hold it open long after the program has ended.
            with tempfile.TemporaryFile() as out:
                code = subprocess.run([WINE, self.program("win64", name), "--version"], stdout=out,
                                      stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                      timeout=120).returncode
                out.seek(0)
                text = out.read().decode("latin-1")
            self.assertEqual(code, 0, text)
            self.assertEqual(text.splitlines(), [said])

    def test_executables_load_on_windows_xp(self):
        for arch, triple, *_ in ARCHES:
            for name in ("vek.exe", "standin.exe"):
                path = self.program(arch, name)
                dump = objdump(triple, "-p", path)
                imports = imports_of(dump)
                self.assertIn("GetModuleHandleA", imports.get("kernel32.dll", set()), path)
                for dll, newer in VISTA_AND_LATER.items():
                    self.assertFalse(imports.get(dll, set()) & newer,
                                     f"{path} imports from {dll} what XP lacks")
                for field in ("Subsystem", "OSystem"):
                    self.assertLessEqual(header_version(dump, field), OLDEST_WINDOWS[arch],
                                         f"{path}: {field} version")

    def test_mirror_loads_on_windows_7(self):
        for arch, triple, *_ in ARCHES:
            path = self.program(arch, "mirror.exe")
            dump = objdump(triple, "-p", path)
            imports = imports_of(dump)
            self.assertIn("BCryptCreateHash", imports.get("bcrypt.dll", set()), path)
            self.assertLessEqual(imports["bcrypt.dll"], MIRROR_CNG, path)
            for dll, newer in WINDOWS_8_AND_LATER.items():
                self.assertFalse(imports.get(dll, set()) & newer,
                                 f"{path} imports from {dll} what Windows 7 lacks")
            for field in ("Subsystem", "OSystem"):
                self.assertLessEqual(header_version(dump, field), MIRROR_OLDEST_WINDOWS,
                                     f"{path}: {field} version")

    def test_64_bit_gauge_starts_and_shows_its_window(self):
        workdir = tempfile.mkdtemp(prefix="vek-release-")
        gauge = subprocess.Popen([WINE, self.program("win64", "vek.exe")],
                                 cwd=workdir, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
        try:
            info = probe("window", GAUGE_TITLE, 30000)
            self.assertEqual(info.get("found"), "1")
            # The window exists a moment before it is shown.
            for _ in range(100):
                if info.get("visible") == "1":
                    break
                time.sleep(0.1)
                info = probe("window", GAUGE_TITLE, 5000)
            self.assertEqual(info["visible"], "1")
            probe("close", GAUGE_TITLE)
            self.assertEqual(gauge.wait(timeout=30), 0)
        finally:
            if gauge.poll() is None:
                gauge.kill()
            shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()

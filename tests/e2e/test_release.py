"""The release: every executable, of the right machine type, needing nothing but system DLLs,
carrying their version resource; the gauge and the stand-in loadable on Windows XP (no function
newer than XP imported, a subsystem version XP accepts); mirror.exe loadable on Windows 7, as
the README and the guide say; the 64-bit gauge starts under Wine and shows its window."""
import os
import re
import shutil
import struct
import subprocess
import tempfile
import time
import unittest

from harness import GAUGE_TITLE, WINE, probe

SOURCE = os.environ.get("VEK_SOURCE", "")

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


def version_of(path):
    """The FILEVERSION of the fixed version info, and the FileVersion string."""
    with open(path, "rb") as f:
        data = f.read()
    at = data.find(struct.pack("<I", 0xFEEF04BD))
    if at < 0:
        return None, None
    ms, ls = struct.unpack_from("<II", data, at + 8)
    fixed = (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF)
    key = "FileVersion".encode("utf-16-le")
    k = data.find(key)
    text = None
    if k >= 0:
        tail = data[k + len(key):k + len(key) + 64]
        match = re.search(rb"((?:[0-9.]\x00)+)", tail)
        text = match.group(1).decode("utf-16-le") if match else None
    return fixed, text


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


class ReleaseTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.dist = tempfile.mkdtemp(prefix="vek-dist-")
        subprocess.run(["bash", os.path.join(SOURCE, "scripts/release.sh")], check=True,
                       env=dict(os.environ, VEK_DIST=cls.dist), stdout=subprocess.DEVNULL,
                       timeout=900)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dist, ignore_errors=True)

    def test_executables_are_self_contained_and_versioned(self):
        for arch, triple, fmt in (("win32", "i686-w64-mingw32", "pei-i386"),
                                  ("win64", "x86_64-w64-mingw32", "pei-x86-64")):
            for name in ("vek.exe", "standin.exe", "mirror.exe"):
                path = os.path.join(self.dist, f"vek-{arch}", name)
                self.assertTrue(os.path.isfile(path), path)
                self.assertIn(f"file format {fmt}", objdump(triple, "-f", path))
                dlls = {m.lower() for m in re.findall(r"DLL Name: (\S+)",
                                                      objdump(triple, "-p", path))}
                self.assertTrue(dlls, path)
                self.assertLessEqual(dlls, SYSTEM_DLLS, f"{path} imports {dlls - SYSTEM_DLLS}")
            fixed, text = version_of(os.path.join(self.dist, f"vek-{arch}", "vek.exe"))
            self.assertEqual(fixed, (1, 0, 0, 0))
            self.assertEqual(text, "1.00")
        self.assertTrue(os.path.isfile(os.path.join(self.dist, "USER-GUIDE.md")))

    def test_executables_load_on_windows_xp(self):
        for arch, triple in (("win32", "i686-w64-mingw32"), ("win64", "x86_64-w64-mingw32")):
            for name in ("vek.exe", "standin.exe"):
                path = os.path.join(self.dist, f"vek-{arch}", name)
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
        for arch, triple in (("win32", "i686-w64-mingw32"), ("win64", "x86_64-w64-mingw32")):
            path = os.path.join(self.dist, f"vek-{arch}", "mirror.exe")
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
        gauge = subprocess.Popen([WINE, os.path.join(self.dist, "vek-win64", "vek.exe")],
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

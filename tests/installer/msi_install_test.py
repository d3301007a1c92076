#!/usr/bin/env python3
"""The installer package under wine's msiexec, in a wine prefix of its own.

In order: a package of a lower version is installed, then the build's
package upgrades it (one product left, the new files); the stand-in
Outlook finds the installed add-in through the registry, loads it from
Program Files and scans a mail against the stand-in service; a second
build of the same version never lands beside the installed one and the
lower version is refused; a deleted
file is repaired; the package is removed, taking every file and key it
wrote (in both registry views) and leaving the keys it did not; and the
registry rows it wrote are those regsvr32 writes for a library in the same
place. Both add-ins are installed: norvella_x64.dll registered in the
64-bit view, norvella_x86.dll in the 32-bit view, where the 32-bit
stand-in Outlook (of the win32 tree) finds it and scans with it. Without
the security service the package refuses to install, unless told to; the
add-in can be installed without the console client.

Usage: msi_install_test.py ROOT BUILD   (the source tree, the win64 build;
the win32 tree is BUILD/../win32)
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import uuid

ROOT = BUILD = WIN32 = None
UPGRADE_CODE = uuid.UUID("6B0F2C1E-5E2B-4C57-9B8B-1D5A4E0C7A11")
CLSID = "{D57E5681-D0E1-4337-8125-DD613A2BACF9}"
KEYS = [r"HKCR\CLSID" + "\\" + CLSID, r"HKCR\norvella.Connect",
        r"HKLM\Software\Microsoft\Office\Outlook\Addins\norvella.Connect"]
INSTALLED = "Program Files/Zelvok/ombrix Clients"
EICAR = b"X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*"


def product_code(version):
    return "{%s}" % str(uuid.uuid5(UPGRADE_CODE, "tarvix-clients " + version)).upper()


def winpath(path):
    return "Z:" + path.replace("/", "\\")


class MsiInstallTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="msi-install-", dir=BUILD)
        cls.prefix = os.path.join(cls.work, "prefix")
        cls.env = dict(os.environ, TARVIX_WINEPREFIX=cls.prefix)
        cls.msi = os.path.join(BUILD, "installer", "tarvix-clients-1.0.0-x64.msi")
        cls.files = os.path.join(BUILD, "installer", "files")
        cls.older = cls.package("0.9.0", "older")
        cls.again = cls.package("1.0.0", "again")  # the same version, built once more
        cls.reg("add", r"HKLM\SOFTWARE\Zelvok\tarvix", "/v", "ProductName", "/t", "REG_SZ",
                "/d", "ZELVOK ombrix", "/f")
        # Another add-in's key, which no step may touch.
        cls.reg("add", r"HKLM\Software\Microsoft\Office\Outlook\Addins\other.Addin", "/v",
                "LoadBehavior", "/t", "REG_DWORD", "/d", "3", "/f")

    @classmethod
    def tearDownClass(cls):
        subprocess.run([os.path.join(ROOT, "cmake", "wine-prefix.sh"), cls.prefix, "--stop"],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        shutil.rmtree(cls.work, ignore_errors=True)

    @classmethod
    def package(cls, version, name):
        folder = os.path.join(cls.work, name)
        shutil.copytree(cls.files, folder)
        msi = os.path.join(folder, "tarvix-clients-%s-x64.msi" % version)
        files = []
        for name in os.listdir(cls.files):
            files += ["--file", os.path.join(cls.files, name)]
        env = dict(os.environ)
        env.pop("TARVIX_SIGN_PFX", None)
        subprocess.run([sys.executable, os.path.join(ROOT, "installer", "make_msi.py"),
                        "--wxs", os.path.join(ROOT, "installer", "tarvix-clients.wxs"),
                        "--version", version,
                        "--product-code", product_code(version).strip("{}"), "--out", msi,
                        "--stage", os.path.join(folder, "stage"), "--no-strip"] + files,
                       check=True, env=env, stdout=subprocess.DEVNULL)
        return msi

    @classmethod
    def wine(cls, *args, timeout=300):
        r = subprocess.run([os.path.join(ROOT, "cmake", "wine-run.sh")] + list(args),
                           env=cls.env, cwd=cls.work, capture_output=True, timeout=timeout)
        return r.returncode, r.stdout.decode("utf-8", "replace").replace("\r", "")

    @classmethod
    def reg(cls, *args, view="/reg:64"):
        return cls.wine("reg", *args, view)

    def msiexec(self, *args):
        return self.wine("msiexec", *args, "/qn")[0]

    def installed(self, name):
        return os.path.join(self.prefix, "drive_c", INSTALLED, name)

    def rows(self, view="/reg:64"):
        """The values under the add-in's keys in a registry view, as (key,
        name, value) rows."""
        rows = []
        for key in KEYS:
            code, out = self.reg("query", key, "/s", view=view)
            if code != 0:
                continue
            current = None
            for line in out.splitlines():
                if line.startswith("HKEY_"):
                    current = line.strip()
                elif line.startswith("    ") and current:
                    parts = line.strip().split(None, 2)
                    rows.append((current.upper(), parts[0], parts[2] if len(parts) > 2 else ""))
        return sorted(rows)

    def products(self):
        """DisplayName and DisplayVersion of our entries in "Apps & features"."""
        code, out = self.reg("query", r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall",
                             "/s")
        entries, current = {}, None
        for line in out.splitlines():
            if line.startswith("HKEY_"):
                current = line.strip()
            elif current and line.strip().startswith(("DisplayName", "DisplayVersion",
                                                      "Publisher")):
                parts = line.strip().split(None, 2)
                entries.setdefault(current, {})[parts[0]] = parts[2] if len(parts) > 2 else ""
        return [e for e in entries.values() if "ombrix" in e.get("DisplayName", "")]

    def same_bytes(self, installed, built):
        with open(installed, "rb") as a, open(built, "rb") as b:
            return a.read() == b.read()

    def test_the_package_installs_upgrades_repairs_and_goes_without_a_trace(self):
        # The build's package is the product the test's own builds of 1.0.0
        # and 0.9.0 are compared with.
        properties = subprocess.run(["msiinfo", "export", self.msi, "Property"], check=True,
                                    capture_output=True, text=True).stdout
        self.assertIn("ProductCode\t" + product_code("1.0.0") + "\n", properties.replace("\r", ""))
        # A lower version first, then the build's package over it.
        self.assertEqual(self.msiexec("/i", winpath(self.older)), 0)
        self.assertEqual([p["DisplayVersion"] for p in self.products()], ["0.9.0"])
        self.assertEqual(self.msiexec("/i", winpath(self.msi)), 0)
        products = self.products()
        self.assertEqual(len(products), 1, products)
        self.assertEqual(products[0]["DisplayVersion"], "1.0.0")
        self.assertEqual(products[0].get("Publisher"), "Zelvok")
        for name in ("norvella_x64.dll", "vexal-client.exe"):
            self.assertTrue(self.same_bytes(self.installed(name), os.path.join(self.files, name)),
                            name)
        rows = self.rows()
        dll = "C:\\" + INSTALLED.replace("/", "\\") + "\\norvella_x64.dll"
        self.assertIn(("HKEY_CLASSES_ROOT\\CLSID\\" + CLSID + "\\INPROCSERVER32", "(Default)", dll),
                      rows)
        addin_key = r"HKEY_LOCAL_MACHINE\SOFTWARE\MICROSOFT\OFFICE\OUTLOOK\ADDINS\NORVELLA.CONNECT"
        self.assertIn((addin_key, "Description", "ZELVOK ombrix Add-in"), rows)
        self.assertIn((addin_key, "LoadBehavior", "0x3"), rows)
        # The x86 add-in's rows, in the 32-bit view only.
        self.assertTrue(self.same_bytes(self.installed("norvella_x86.dll"),
                                        os.path.join(self.files, "norvella_x86.dll")))
        rows32 = self.rows("/reg:32")
        dll32 = dll.replace("norvella_x64.dll", "norvella_x86.dll")
        self.assertIn(("HKEY_CLASSES_ROOT\\CLSID\\" + CLSID + "\\INPROCSERVER32", "(Default)", dll32),
                      rows32)
        self.assertIn((addin_key, "Description", "ZELVOK ombrix Add-in"), rows32)
        self.assertIn((addin_key, "LoadBehavior", "0x3"), rows32)
        self.assertNotIn(("HKEY_CLASSES_ROOT\\CLSID\\" + CLSID + "\\INPROCSERVER32", "(Default)", dll32),
                         rows)

        # A second build of the same version is the same product (its product
        # code follows the version): Windows refuses it with 1638 ("Another
        # version of this product is already installed"); wine's msiexec
        # treats it as the installed product. Either way it never lands
        # beside the installed one. An older version is refused.
        self.assertIn(self.msiexec("/i", winpath(self.again)), (0, 1638))
        self.assertNotEqual(self.msiexec("/i", winpath(self.older)), 0)
        self.assertEqual([p["DisplayVersion"] for p in self.products()], ["1.0.0"])

        # Outlook finds the add-in where the package put it and scans with
        # it: 64-bit Outlook the x64 add-in, 32-bit Outlook the x86 one.
        self.scan_a_mail_with_the_installed_addin(BUILD)
        self.scan_a_mail_with_the_installed_addin(WIN32)

        # A file gone is put back by a repair (REINSTALLMODE "a": every file;
        # wine's msiexec knows the properties, not the /fa switch).
        os.remove(self.installed("norvella_x64.dll"))
        self.assertEqual(self.msiexec("/i", winpath(self.msi), "REINSTALL=ALL",
                                      "REINSTALLMODE=amus"), 0)
        self.assertTrue(os.path.exists(self.installed("norvella_x64.dll")))

        # Removed: every file and every key it wrote; the others stay.
        self.assertEqual(self.msiexec("/x", winpath(self.msi)), 0)
        self.assertEqual(self.products(), [])
        for name in ("norvella_x64.dll", "norvella_x86.dll", "vexal-client.exe"):
            self.assertFalse(os.path.exists(self.installed(name)), name)
        self.assertEqual(self.rows(), [])
        self.assertEqual(self.rows("/reg:32"), [])
        self.assertEqual(self.reg("query", r"HKLM\SOFTWARE\Zelvok\tarvix", "/v", "ProductName")[0], 0)
        self.assertEqual(self.reg("query", r"HKLM\Software\Microsoft\Office\Outlook\Addins\other.Addin")[0], 0)

        # What regsvr32 writes for the library in the same place is what the
        # package wrote, row by row.
        os.makedirs(os.path.dirname(self.installed("norvella_x64.dll")), exist_ok=True)
        shutil.copy(os.path.join(self.files, "norvella_x64.dll"), self.installed("norvella_x64.dll"))
        self.assertEqual(self.wine("regsvr32", "/s", dll)[0], 0)
        self.assertEqual(self.rows(), rows)
        self.assertEqual(self.wine("regsvr32", "/s", "/u", dll)[0], 0)
        self.assertEqual(self.rows(), [])

    def test_without_the_service_it_refuses_and_the_addin_installs_alone(self):
        key = r"HKLM\SOFTWARE\Zelvok\tarvix"
        # Whatever another test left in the folder goes first.
        shutil.rmtree(os.path.dirname(self.installed("norvella_x64.dll")), ignore_errors=True)
        self.assertEqual(self.reg("delete", key, "/v", "ProductName", "/f")[0], 0)
        try:
            # The launch condition: a failure (Windows says 1603; wine's
            # msiexec another code), nothing installed.
            self.assertNotEqual(self.msiexec("/i", winpath(self.msi)), 0)
            self.assertEqual(self.products(), [])
            self.assertEqual(self.rows(), [])
            self.assertEqual(self.rows("/reg:32"), [])
            self.assertFalse(os.path.exists(self.installed("norvella_x64.dll")))
            # Told to, it installs ahead of the service; the add-in alone
            # brings no console client, and still has a name.
            self.assertEqual(self.msiexec("/i", winpath(self.msi), "SKIPSERVICECHECK=1",
                                          "ADDLOCAL=Addin"), 0)
            self.assertTrue(os.path.exists(self.installed("norvella_x64.dll")))
            self.assertTrue(os.path.exists(self.installed("norvella_x86.dll")))
            self.assertFalse(os.path.exists(self.installed("vexal-client.exe")))
            addin_key = r"HKEY_LOCAL_MACHINE\SOFTWARE\MICROSOFT\OFFICE\OUTLOOK\ADDINS\NORVELLA.CONNECT"
            for view in ("/reg:64", "/reg:32"):
                self.assertIn((addin_key, "Description", "ZELVOK ombrix Add-in"), self.rows(view))
            self.assertEqual(self.msiexec("/x", winpath(self.msi)), 0)
            self.assertEqual(self.rows(), [])
            self.assertEqual(self.rows("/reg:32"), [])
        finally:
            self.reg("add", key, "/v", "ProductName", "/t", "REG_SZ", "/d", "ZELVOK ombrix", "/f")

    def scan_a_mail_with_the_installed_addin(self, host_build):
        # The library of the host's width is the one loaded.
        dll = "norvella_x86.dll" if host_build == WIN32 else "norvella_x64.dll"
        mail = os.path.join(self.work, "mail.msgtxt")
        with open(mail, "w") as f:
            f.write("message\nprop 0x0037001F %s\nprop 0x0E070003 1\nattach\nprop 0x37050003 1\n"
                    "prop 0x3707001F %s\nprop 0x37010102 %s\nend\nend\n" %
                    (b"Installed".hex(), b"eicar.com".hex(), EICAR.hex()))
        script = os.path.join(self.work, "script.txt")
        with open(script, "w") as f:
            f.write("mail m1 file=%s\nconnect\nnewmail m1\ncan-unload %s\ndisconnect\n" %
                    (winpath(mail), dll))
        service = subprocess.Popen(
            [os.path.join(ROOT, "cmake", "wine-run.sh"),
             os.path.join(BUILD, "standin", "service", "tarvix-service-standin.exe"), "--register"],
            env=self.env, cwd=self.work, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT)
        try:
            out = ""
            # The add-in sees no service until its pipe is there: a few tries.
            for _ in range(10):
                code, out = self.wine(
                    os.path.join(host_build, "standin", "outlook", "outlook-standin.exe"),
                    winpath(script))
                if "attachment 0" not in out.split("what became of the mails:")[-1]:
                    break
        finally:
            served = service.communicate(b"", timeout=120)[0].decode("utf-8", "replace")
        self.assertEqual(code, 0, out)
        self.assertIn("add-in norvella.Connect: OnConnection 0x00000000", out)
        self.assertIn("can-unload %s: S_FALSE" % dll, out)
        report = out.split("what became of the mails:")[-1]
        self.assertNotIn("eicar.com", report, "the threat was deleted by the installed add-in")
        self.assertIn("SCAN_EMAIL FILE=eicar.com", served)


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    ROOT, BUILD = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    WIN32 = os.path.abspath(sys.argv[3] if len(sys.argv) > 3 else os.path.join(BUILD, "..", "win32"))
    unittest.main(argv=sys.argv[:1], verbosity=2)

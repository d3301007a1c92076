#!/usr/bin/env python3
"""The installer package's tables, read back with msiinfo (msitools).

Builds the package from installer/tarvix-clients.wxs with wixl, the files
stood in for by small ones (the tables do not depend on their bytes), and
checks what Windows Installer will do with it: the components and files
under the 64-bit Program Files, the registry rows (exactly those the
add-in's own registration writes), the product name looked up at install
time, the upgrade rules and the entries of "Apps & features".

Usage: msi_tables_test.py SOURCE_ROOT
"""
import os
import re
import struct
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = None
CLSID = "{D57E5681-D0E1-4337-8125-DD613A2BACF9}"
ADDIN_KEY = r"Software\Microsoft\Office\Outlook\Addins\norvella.Connect"
PRODUCT_CODE = "{11111111-2222-3333-4444-555555555555}"


def fake_binary(path, version=(1, 0, 0, 0), language=0x409):
    """A small stand-in for a built binary: a PE signature and a version
    resource's fixed part and Translation block, as the tables read them."""
    pe = b"MZ" + b"\0" * 0x3A + struct.pack("<I", 0x40) + b"PE\0\0" + b"\0" * 20
    ms, ls = version[0] << 16 | version[1], version[2] << 16 | version[3]
    fixed = struct.pack("<IIII", 0xFEEF04BD, 0x10000, ms, ls) + b"\0" * 36
    key = "Translation\0".encode("utf-16-le")
    var = struct.pack("<HHH", 6 + len(key) + 2 + 4, 4, 0) + key + b"\0\0" + struct.pack("<HH", language, 1200)
    with open(path, "wb") as f:
        f.write(pe + fixed + var)


BINARIES = ("norvella_x64.dll", "norvella_x86.dll", "vexal-client.exe")


def build(directory, version, finish=True):
    """The package, built as the win64 build does (make_msi.py), or by wixl
    alone (finish False) as the tables were before they were finished."""
    sources = os.path.join(directory, "sources")
    os.makedirs(sources, exist_ok=True)
    for name in BINARIES:
        fake_binary(os.path.join(sources, name))
    shutil.copy(os.path.join(ROOT, "addin", "norvella.ico"), sources)
    msi = os.path.join(directory, "clients-%s.msi" % version)
    if not finish:
        subprocess.run(["wixl", "-a", "x64", "-D", "ProductVersion=" + version,
                        "-D", "ProductCode=" + PRODUCT_CODE,
                        "-o", msi, os.path.join(ROOT, "installer", "tarvix-clients.wxs")],
                       check=True, cwd=sources, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        return msi
    files = []
    for name in BINARIES + ("norvella.ico",):
        files += ["--file", os.path.join(sources, name)]
    env = dict(os.environ)
    env.pop("TARVIX_SIGN_PFX", None)
    subprocess.run([sys.executable, os.path.join(ROOT, "installer", "make_msi.py"),
                    "--wxs", os.path.join(ROOT, "installer", "tarvix-clients.wxs"),
                    "--version", version, "--product-code", PRODUCT_CODE, "--out", msi,
                    "--stage", os.path.join(directory, "files"), "--no-strip"] + files,
                   check=True, env=env, stdout=subprocess.DEVNULL)
    return msi


def table(msi, name):
    """The rows of a table as lists of texts (the three header lines dropped)."""
    # A table with binary columns also leaves its streams in the working
    # folder: the package's own.
    text = subprocess.run(["msiinfo", "export", msi, name], check=True, capture_output=True,
                          text=True, cwd=os.path.dirname(msi)).stdout
    return [line.split("\t") for line in text.replace("\r", "").splitlines()[3:] if line]


SHORT = re.compile(r"^[A-Z0-9_$~!#%&'(){}^@`-]{1,8}(\.[A-Z0-9_$~!#%&'(){}^@`-]{1,3})?$")


def table_faults(msi):
    """What Windows Installer's validation would reject in the tables that
    the package's binaries and names depend on:
      ICE03-type: a File or Directory name that is not 8.3 without its
                  short|long pair, or a short part that is not 8.3;
      ICE60-type: a versioned file (a PE binary: .dll, .exe) without
                  File.Version or File.Language;
      a versioned file with an MsiFileHash row (hashes are for unversioned
                  files only), and an unversioned one with a Version."""
    faults = []

    def name_fault(where, name):
        short, bar, long = name.partition("|")
        if bar and not SHORT.match(short):
            faults.append("%s: short name %r is not 8.3" % (where, short))
        elif not bar and not SHORT.match(name):
            faults.append("%s: long name %r without its short name" % (where, name))

    for row in table(msi, "File"):
        name_fault("File " + row[0], row[2])
        versioned = row[2].split("|")[-1].lower().endswith((".dll", ".exe"))
        if versioned and not (row[4] and row[5]):
            faults.append("File %s: versioned, but Version %r Language %r" % (row[0], row[4], row[5]))
        if not versioned and row[4]:
            faults.append("File %s: unversioned, but Version %r" % (row[0], row[4]))
    hashed = {row[0] for row in table(msi, "MsiFileHash")}
    for row in table(msi, "File"):
        if row[4] and row[0] in hashed:
            faults.append("File %s: versioned and hashed" % row[0])
    for row in table(msi, "Directory"):
        for side in row[2].split(":"):
            if side not in (".", "SourceDir"):
                name_fault("Directory " + row[0], side)
    return faults


class MsiTablesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.msi = build(cls.tmp.name, "1.2.3")

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_files_go_under_the_64_bit_program_files_with_a_component_per_width(self):
        dirs = {row[0]: (row[1], row[2]) for row in table(self.msi, "Directory")}
        self.assertEqual(dirs["ProgramFiles64Folder"][0], "TARGETDIR")
        self.assertEqual(dirs["ZelvokFolder"], ("ProgramFiles64Folder", "ZELVOK|Zelvok"))
        self.assertEqual(dirs["INSTALLFOLDER"][0], "ZelvokFolder")
        self.assertTrue(dirs["INSTALLFOLDER"][1].endswith("|ombrix Clients"), dirs["INSTALLFOLDER"])
        components = {row[0]: row for row in table(self.msi, "Component")}
        self.assertEqual(set(components), {"AddinLibrary", "AddinLibraryX86", "ConsoleClient"})
        for row in components.values():
            self.assertEqual(row[2], "INSTALLFOLDER")
        # msidbComponentAttributes64bit: the x64 add-in's rows go to the
        # 64-bit view, the x86 add-in's to the 32-bit view.
        self.assertTrue(int(components["AddinLibrary"][3]) & 256)
        self.assertTrue(int(components["ConsoleClient"][3]) & 256)
        self.assertFalse(int(components["AddinLibraryX86"][3]) & 256)
        files = {row[0]: row for row in table(self.msi, "File")}
        for file_id, component, name in (("AddinDll", "AddinLibrary", "norvella_x64.dll"),
                                         ("AddinDllX86", "AddinLibraryX86", "norvella_x86.dll"),
                                         ("ClientExe", "ConsoleClient", "vexal-client.exe")):
            self.assertEqual(files[file_id][1], component)
            self.assertTrue(files[file_id][2].endswith("|" + name), files[file_id])
            self.assertEqual(components[component][5], file_id, "the file is the key path")

    def test_registry_rows_are_those_of_the_addins_own_registration_in_each_view(self):
        rows = sorted((r[1], r[2], r[3], r[4], r[5]) for r in table(self.msi, "Registry"))
        # Root 0 HKEY_CLASSES_ROOT, 2 HKEY_LOCAL_MACHINE; the view is the
        # component's.
        expected = []
        for component, file_id in (("AddinLibrary", "AddinDll"), ("AddinLibraryX86", "AddinDllX86")):
            expected += [
                ("0", "CLSID\\" + CLSID, "", "ZELVOK Scanner Add-In", component),
                ("0", "CLSID\\" + CLSID + "\\InprocServer32", "", "[#%s]" % file_id, component),
                ("0", "CLSID\\" + CLSID + "\\InprocServer32", "ThreadingModel", "Apartment",
                 component),
                ("0", "CLSID\\" + CLSID + "\\DefaultIcon", "", "[#%s],0" % file_id, component),
                ("0", "norvella.Connect", "", "Connect Class", component),
                ("0", "norvella.Connect\\CLSID", "", CLSID, component),
                ("2", ADDIN_KEY, "Description", "[ZELVOKPRODUCTNAME] Add-in", component),
                ("2", ADDIN_KEY, "FriendlyName", "[ZELVOKPRODUCTNAME] Add-in", component),
                ("2", ADDIN_KEY, "LoadBehavior", "#3", component),
            ]
        self.assertEqual(rows, sorted(expected))
        # Nothing registered by running code: no self-registration, and the
        # only custom actions set properties (type 51).
        for row in table(self.msi, "CustomAction"):
            self.assertEqual(int(row[1]) & 0x3F, 51, row)
        tables = subprocess.run(["msiinfo", "tables", self.msi], check=True, capture_output=True,
                                text=True).stdout.split()
        self.assertTrue("SelfReg" not in tables or table(self.msi, "SelfReg") == [])

    def test_the_product_name_is_looked_up_at_install_time_in_the_64_bit_view(self):
        search = table(self.msi, "AppSearch")
        self.assertEqual([row[0] for row in search], ["ZELVOKPRODUCTNAME"])
        locator = {row[0]: row for row in table(self.msi, "RegLocator")}
        row = locator[search[0][1]]
        self.assertEqual(row[1:4], ["2", "SOFTWARE\\Zelvok\\tarvix", "ProductName"])
        self.assertEqual(int(row[4]) & 16, 16, "msidbLocatorType64bit")

    def test_without_the_service_the_package_refuses_unless_told_otherwise(self):
        launch = {row[0]: row[1] for row in table(self.msi, "LaunchCondition")}
        self.assertIn("Installed OR ZELVOKPRODUCTNAME OR SKIPSERVICECHECK", launch)
        message = launch["Installed OR ZELVOKPRODUCTNAME OR SKIPSERVICECHECK"]
        self.assertIn("security service", message)
        self.assertIn("SKIPSERVICECHECK=1", message)
        # Installed ahead of the service, the add-in is not named " Add-in".
        actions = {row[0]: row for row in table(self.msi, "CustomAction")}
        self.assertEqual(actions["DefaultProductName"][2:4], ["ZELVOKPRODUCTNAME", "ZELVOK ombrix"])
        for sequence in ("InstallExecuteSequence", "InstallUISequence"):
            steps = {row[0]: row for row in table(self.msi, sequence)}
            self.assertEqual(steps["DefaultProductName"][1], "NOT ZELVOKPRODUCTNAME")
            # After the launch conditions: set before them, it would satisfy
            # the condition that asks for the service.
            self.assertLess(int(steps["AppSearch"][2]), int(steps["LaunchConditions"][2]))
            self.assertLess(int(steps["LaunchConditions"][2]), int(steps["DefaultProductName"][2]))

    def test_the_addin_and_the_console_client_are_features_of_their_own(self):
        features = {row[0] for row in table(self.msi, "Feature")}
        self.assertEqual(features, {"Addin", "ConsoleClient"})
        pairs = sorted((row[0], row[1]) for row in table(self.msi, "FeatureComponents"))
        self.assertEqual(pairs, [("Addin", "AddinLibrary"), ("Addin", "AddinLibraryX86"),
                                 ("ConsoleClient", "ConsoleClient")])

    def test_apps_and_features_and_restarts(self):
        properties = dict((row[0], row[1]) for row in table(self.msi, "Property"))
        self.assertEqual(properties["ARPNOMODIFY"], "1")
        self.assertEqual(properties["MSIRESTARTMANAGERCONTROL"], "Disable")
        actions = {row[0]: row for row in table(self.msi, "CustomAction")}
        self.assertEqual(actions["SetInstallLocation"][2:4], ["ARPINSTALLLOCATION", "[INSTALLFOLDER]"])
        steps = {row[0]: int(row[2]) for row in table(self.msi, "InstallExecuteSequence")}
        # Set once costing resolved the folder, before the product is registered.
        self.assertLess(steps["CostFinalize"], steps["SetInstallLocation"])
        self.assertLess(steps["SetInstallLocation"], steps["RegisterProduct"])

    def test_the_installation_folder_is_locked_to_administrators_and_system(self):
        locks = table(self.msi, "MsiLockPermissionsEx")
        self.assertEqual(len(locks), 1, locks)
        self.assertEqual(locks[0][1:3], ["INSTALLFOLDER", "CreateFolder"])
        sddl = locks[0][3]
        # Protected (nothing inherited from a folder users may write to),
        # inherited by files and folders in it.
        self.assertTrue(sddl.startswith("D:PAI"), sddl)
        aces = re.findall(r"\(([^)]*)\)", sddl)
        self.assertEqual(sorted(aces), sorted(["A;OICI;FA;;;SY", "A;OICI;FA;;;BA",
                                               "A;OICI;0x1200a9;;;BU"]))
        self.assertIn("INSTALLFOLDER", {row[0] for row in table(self.msi, "CreateFolder")})

    def test_the_table_checker_finds_nothing_in_the_package(self):
        self.assertEqual(table_faults(self.msi), [])
        files = {row[0]: row for row in table(self.msi, "File")}
        for file_id in ("AddinDll", "AddinDllX86", "ClientExe"):
            self.assertEqual(files[file_id][4:6], ["1.0.0.0", "1033"], files[file_id])
        self.assertEqual({row[0] for row in table(self.msi, "MsiFileHash")}, set())

    def test_the_table_checker_finds_what_wixl_alone_leaves(self):
        with tempfile.TemporaryDirectory() as other:
            faults = table_faults(build(other, "1.2.3", finish=False))
        text = "\n".join(faults)
        self.assertIn("File AddinDll: long name 'norvella_x64.dll' without its short name", text)
        self.assertIn("Directory INSTALLFOLDER: long name 'ombrix Clients' without its short name", text)
        self.assertIn("File AddinDllX86: versioned, but Version", text)
        self.assertIn("File ClientExe: versioned, but Version", text)

    def test_upgrades_replace_older_versions_and_refuse_newer_ones(self):
        properties = dict((row[0], row[1]) for row in table(self.msi, "Property"))
        self.assertEqual(properties["ProductVersion"], "1.2.3")
        self.assertEqual(properties["ProductCode"], PRODUCT_CODE)
        upgrade_code = properties["UpgradeCode"]
        rows = table(self.msi, "Upgrade")
        by_property = {row[6]: row for row in rows}
        older = by_property["WIX_UPGRADE_DETECTED"]
        newer = by_property["WIX_DOWNGRADE_DETECTED"]
        self.assertEqual(older[0], upgrade_code)
        self.assertEqual((older[1], older[2]), ("", "1.2.3"))
        self.assertEqual(int(older[4]) & 2, 0, "older versions are removed, not only detected")
        self.assertEqual((newer[1], newer[2]), ("1.2.3", ""))
        self.assertEqual(int(newer[4]) & 2, 2, "newer versions are only detected")
        actions = {row[0] for row in table(self.msi, "InstallExecuteSequence")}
        self.assertIn("RemoveExistingProducts", actions)
        self.assertIn("FindRelatedProducts", actions)
        launch = table(self.msi, "LaunchCondition")
        self.assertTrue(any("WIX_DOWNGRADE_DETECTED" in row[0] for row in launch), launch)
        self.assertEqual(properties["ALLUSERS"], "1", "installed per machine")

    def test_apps_and_features_show_the_publisher_the_help_link_and_the_icon(self):
        properties = dict((row[0], row[1]) for row in table(self.msi, "Property"))
        self.assertEqual(properties["Manufacturer"], "Zelvok")
        self.assertTrue(properties["ARPHELPLINK"].startswith("https://"))
        self.assertEqual(properties["ARPPRODUCTICON"], "ProductIcon")
        self.assertEqual([row[0] for row in table(self.msi, "Icon")], ["ProductIcon"])

    def test_the_version_comes_from_the_build(self):
        with tempfile.TemporaryDirectory() as other:
            msi = build(other, "2.0.7")
            properties = dict((row[0], row[1]) for row in table(msi, "Property"))
            self.assertEqual(properties["ProductVersion"], "2.0.7")
            info = subprocess.run(["msiinfo", "suminfo", msi], check=True, capture_output=True,
                                  text=True).stdout
            self.assertIn("x64", info)


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    ROOT = os.path.abspath(sys.argv[1])
    unittest.main(argv=sys.argv[:1], verbosity=2)

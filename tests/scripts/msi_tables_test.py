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
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = None
CLSID = "{D57E5681-D0E1-4337-8125-DD613A2BACF9}"
ADDIN_KEY = r"Software\Microsoft\Office\Outlook\Addins\norvella.Connect"
PRODUCT_CODE = "{11111111-2222-3333-4444-555555555555}"


def build(directory, version):
    """The package, built as the win64 build does: the files in one folder."""
    for name in ("norvella_x64.dll", "vexal-client.exe"):
        with open(os.path.join(directory, name), "wb") as f:
            f.write(b"MZ" + name.encode())
    shutil.copy(os.path.join(ROOT, "addin", "norvella.ico"), directory)
    msi = os.path.join(directory, "clients-%s.msi" % version)
    subprocess.run(["wixl", "-a", "x64", "-D", "ProductVersion=" + version,
                    "-D", "ProductCode=" + PRODUCT_CODE,
                    "-o", msi, os.path.join(ROOT, "installer", "tarvix-clients.wxs")],
                   check=True, cwd=directory, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    return msi


def table(msi, name):
    """The rows of a table as lists of texts (the three header lines dropped)."""
    # A table with binary columns also leaves its streams in the working
    # folder: the package's own.
    text = subprocess.run(["msiinfo", "export", msi, name], check=True, capture_output=True,
                          text=True, cwd=os.path.dirname(msi)).stdout
    return [line.split("\t") for line in text.replace("\r", "").splitlines()[3:] if line]


class MsiTablesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.msi = build(cls.tmp.name, "1.2.3")

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_files_go_under_the_64_bit_program_files(self):
        dirs = {row[0]: (row[1], row[2]) for row in table(self.msi, "Directory")}
        self.assertEqual(dirs["ProgramFiles64Folder"][0], "TARGETDIR")
        self.assertEqual(dirs["ZelvokFolder"], ("ProgramFiles64Folder", "Zelvok"))
        self.assertEqual(dirs["INSTALLFOLDER"][0], "ZelvokFolder")
        self.assertTrue(dirs["INSTALLFOLDER"][1].endswith("ombrix Clients"), dirs["INSTALLFOLDER"])
        components = {row[0]: row for row in table(self.msi, "Component")}
        self.assertEqual(set(components), {"AddinLibrary", "ConsoleClient"})
        for row in components.values():
            self.assertEqual(row[2], "INSTALLFOLDER")
            self.assertTrue(int(row[3]) & 256, "msidbComponentAttributes64bit: %s" % row)
        files = {row[0]: row for row in table(self.msi, "File")}
        self.assertEqual(files["AddinDll"][1], "AddinLibrary")
        self.assertTrue(files["AddinDll"][2].endswith("norvella_x64.dll"))
        self.assertEqual(files["ClientExe"][1], "ConsoleClient")
        self.assertTrue(files["ClientExe"][2].endswith("vexal-client.exe"))
        self.assertEqual(components["AddinLibrary"][5], "AddinDll", "the file is the key path")

    def test_registry_rows_are_those_of_the_addins_own_registration(self):
        rows = sorted((r[1], r[2], r[3], r[4], r[5]) for r in table(self.msi, "Registry"))
        # Root 0 HKEY_CLASSES_ROOT, 2 HKEY_LOCAL_MACHINE (64-bit: the
        # component is).
        expected = sorted([
            ("0", "CLSID\\" + CLSID, "", "ZELVOK Scanner Add-In", "AddinLibrary"),
            ("0", "CLSID\\" + CLSID + "\\InprocServer32", "", "[#AddinDll]", "AddinLibrary"),
            ("0", "CLSID\\" + CLSID + "\\InprocServer32", "ThreadingModel", "Apartment",
             "AddinLibrary"),
            ("0", "CLSID\\" + CLSID + "\\DefaultIcon", "", "[#AddinDll],0", "AddinLibrary"),
            ("0", "norvella.Connect", "", "Connect Class", "AddinLibrary"),
            ("0", "norvella.Connect\\CLSID", "", CLSID, "AddinLibrary"),
            ("2", ADDIN_KEY, "Description", "[ZELVOKPRODUCTNAME] Add-in", "AddinLibrary"),
            ("2", ADDIN_KEY, "FriendlyName", "[ZELVOKPRODUCTNAME] Add-in", "AddinLibrary"),
            ("2", ADDIN_KEY, "LoadBehavior", "#3", "AddinLibrary"),
        ])
        self.assertEqual(rows, expected)
        # Nothing registered by running code: no self-registration table rows
        # and no custom action.
        self.assertEqual(table(self.msi, "CustomAction"), [])

    def test_the_product_name_is_looked_up_at_install_time_in_the_64_bit_view(self):
        search = table(self.msi, "AppSearch")
        self.assertEqual([row[0] for row in search], ["ZELVOKPRODUCTNAME"])
        locator = {row[0]: row for row in table(self.msi, "RegLocator")}
        row = locator[search[0][1]]
        self.assertEqual(row[1:4], ["2", "SOFTWARE\\Zelvok\\tarvix", "ProductName"])
        self.assertEqual(int(row[4]) & 16, 16, "msidbLocatorType64bit")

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

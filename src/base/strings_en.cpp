#include "base/string_table_data.h"

namespace string_tables {
namespace {

const Entry kEntries[] = {
    {118, "Kova Install in Progress"},
    {119,
     "Another Kova installation is in progress. \nYou must complete that installation before "
     "\nyou can run this installer."},
    {120,
     "Kova %s requires a newer version of Windows. You may continue with the installation, but "
     "for Kova to work as specified we recommend upgrading your computer's operating system. "
     "Please refer to " KOVA_SYSTEM_REQUIREMENTS_URL "."},
    {2003,
     "Usage: %s {[/h]|[/installurl=URL of configuration file or msi file] [/lang=language id]} "
     "[/s] [cmdline options for msi installer] "},
    {2004, "Error - Kova Installer"},
    {2005, "Unable to download %s for installation."},
    {2006, "Warning - Kova Installer"},
    {2007, "Estimated time left: %d hours %d min %.0f sec"},
    {2008, "Estimated time left: %d hour %d min %.0f sec"},
    {2009, "Estimated time left: %d min %.0f sec"},
    {2010, "Estimated time left: %.0f sec"},
    {2022, "\nPlease resolve these issues before reinstalling this product."},
    {2024, "This machine does not have enough disk space to install this product.\n\n"},
    {2029,
     "The installer cannot proceed with the current Internet Connection settings. Please visit "
     "the following web site for more information."},
    {2034, KOVA_DOWNLOAD_HELP_URL},
    {2047,
     "Unable to reinstall this version of Kova. Uninstall the version (Static=1) currently on "
     "your system and try again."},
    {2048,
     "A newer build of this version of Kova already exists on your system. It is not possible "
     "to install an older build. Click OK to exit this installation."},
    {2049, "A Newer Version of this Product Already Exists"},
    {2050, "Unable to Reinstall"},
    {3073, "Kova Installation Not Completed"},
    {3074,
     "Unable to install Kova\n\nThe path to the install configuration file is too long.\nCheck "
     "that the path is correct."},
    {3075,
     "Unable to install Kova\n\nUnable to open file %s.\nCheck that the configuration file "
     "exists and that the path to the file is correct."},
    {3076,
     "Unable to install Kova\n\nConfiguration file %s is not in plain text.\nCheck formatting "
     "and try again."},
    {3077,
     "Unable to install Kova\n\nThe path to the install configuration file is invalid.\nCheck "
     "that the path is correct."},
    {3078,
     "Unable to install Kova\n\nCannot read configuration file %s due to invalid "
     "permissions.\nCheck that you have sufficient permissions to read this file."},
    {3079,
     "Unable to install Kova\n\nConfiguration file %s is malformed in line %s.\nCheck data and "
     "formatting of the file."},
    {3080,
     "Unable to install Kova\n\nWriting to the runtime configuration file failed.\nCheck "
     "permissions and settings."},
    {3081,
     "Unable to install Kova\n\nAn error occurred while reading file %s.\nCheck that the file "
     "is valid and that all settings are correct."},
    {3082,
     "Unable to install Kova\n\nAn internal error occurred.\nCheck that configuration files "
     "are valid and that all settings are correct."},
    {3083, "Unable to install Kova\n\nUnexpected status 308 while processing %s."},
    {3084, "Unable to install Kova\n\nUnexpected status 309 while processing %s."},
    {3086, "The path to the install configuration file %s is empty."},
    {3087,
     "Unable to install Kova\n\nThe path to the install configuration file is not in plain "
     "text.\nCheck that the path is correct."},
    {3088,
     "Unable to install Kova\n\nConfiguration file %s is too long.\nCheck that the file is "
     "correct."},
    {3089,
     "Unable to install Kova\n\nThere are errors in the following switches:\n%s.\n\nCheck that "
     "the commands are valid and try again."},
    {3500, "Kova Setup"},
    {3501, "Are you sure you want to cancel Kova %s installation?"},
    {3510, "Change Destination Folder\nKova will be installed in the selected folder."},
    {3511, "Choose a folder on one of this computer's drives."},
    {3520, "Kova Setup - Restart Browser"},
    {3521,
     "Your browser must be restarted to complete the installation. Otherwise the installation "
     "will be completed only the next time you restart your computer.\n\nSave your work and "
     "click OK to restart the browser now."},
    // Button labels of the boxes and the folder chooser.
    {3530, "&Yes"},
    {3531, "&No"},
    {3532, "OK"},
    {3533, "Cancel"},
};

}  // namespace

const Table kEnglish = {"en", kEntries, sizeof kEntries / sizeof kEntries[0]};

}  // namespace string_tables
